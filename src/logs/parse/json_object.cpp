// A JSON line decoded into its top-level members, each with the text form the JSON parser
// stores ("1.7e+09", "<nil>", "[a b]", "map[k:v]").
#include "logs/parse/json_object.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace quillmere::logs {
namespace {

void appendNumberText(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Whole numbers below 10^6 are their digits; -0 keeps its sign below.
  if (std::fabs(value) < 1e6 && value == std::trunc(value) &&
      !(value == 0 && std::signbit(value))) {
    char digits[16];
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(value));
    out.append(digits, end);
    return;
  }
  // The shortest digits that read back, in scientific form ("-1.2345e+06") outside the
  // powers of ten from -4 to 5, plain decimal inside them.
  char sci[32];
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -4 || exponent > 5) {
    out.append(text);  // already d.ddde+XX with at least two exponent digits
    return;
  }
  char plain[json::kPlainDecimalRoom];
  out.append(plain, json::WritePlainDecimal(plain, value));
}

// Decodes a JSON line straight into the members the parser needs, each with its text form:
// no document tree is built. nlohmann reads the text (it refuses invalid UTF-8 and unpaired
// surrogate escapes, and on its own would take any depth, so the depth is counted here); a
// text that it refuses is read again as common/json mends it.
//
// A top-level member's scalar is its own text. The text of a nested value is built once, in
// one buffer, whatever its shape: copying each closed container's text into its parent made a
// line cost its depth times its length (seconds of CPU for one hostile line). Brackets,
// separators, keys and scalars are appended in the order of the line, so an array's text, and
// an object's whose keys come in ascending order, is already in place when it closes; such an
// object collapses into one piece of the buffer. An object whose keys need sorting (or whose
// repeated keys must be dropped) keeps its members as references to their pieces, in key
// order, and the member's text is written in one walk over the pieces when its value closes.
class ObjectDecoder {
 public:
  using Kind = JsonValue::Kind;
  enum class Outcome { Object, NotAnObject, TooDeep, SyntaxError };

  ObjectDecoder() { object_.members.reserve(16); }

  Outcome outcome() const noexcept { return outcome_; }
  JsonObject take() { return std::move(object_); }

  // nlohmann's SAX interface.
  bool null() { return scalar(Kind::Null, "<nil>"); }
  bool boolean(bool v) { return scalar(Kind::Bool, v ? "true" : "false"); }
  bool number_integer(json::Value::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(json::Value::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(json::Value::number_float_t v, const std::string&) { return number(v); }
  bool string(std::string& v) { return scalar(Kind::String, v); }
  bool binary(json::Value::binary_t&) { return fail(Outcome::SyntaxError); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& k);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail(Outcome::SyntaxError);
  }

 private:
  static constexpr int kMaxDepth = 10000;  // the reading rules: deeper is not JSON
  static constexpr std::size_t kText = static_cast<std::size_t>(-1);
  static constexpr std::size_t kInlineObject = kText - 1;

  // A run of the buffer (`object` == kText), or where an object starts: kInlineObject when its
  // own text follows in place, else the index in objects_ of an object written from its
  // sorted members (its pieces in place are then passed over).
  struct Piece {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t object = kText;
  };
  // An object's member: its key in the buffer and its value's pieces [first, last).
  struct Member {
    std::size_t keyOffset = 0;
    std::size_t keySize = 0;
    std::size_t first = 0;
    std::size_t last = 0;
  };
  // An object written from its members: members_[firstMember, firstMember + count), in key
  // order, and the first piece after its own.
  struct Object {
    std::size_t firstMember = 0;
    std::size_t count = 0;
    std::size_t endPiece = 0;
  };
  // An open nested container.
  struct Open {
    bool object = false;
    bool empty = true;            // no element yet
    bool inPlace = true;          // its text is its pieces in order, with no object written apart
    bool joinable = false;        // objects: whether text before it could be extended
    std::size_t marker = 0;       // objects: its Piece
    std::size_t textStart = 0;    // objects: where its text starts in the buffer
    std::size_t firstMember = 0;  // objects: its first member in pending_
  };

  bool fail(Outcome outcome) {
    outcome_ = outcome;
    return false;
  }

  std::string_view keyOf(const Member& m) const {
    return std::string_view(buf_).substr(m.keyOffset, m.keySize);
  }

  // Records what was appended to the buffer from `from` on as text.
  void appended(std::size_t from) {
    if (joinable_ && !pieces_.empty() && pieces_.back().object == kText &&
        pieces_.back().offset + pieces_.back().size == from) {
      pieces_.back().size += buf_.size() - from;
    } else {
      pieces_.push_back(Piece{from, buf_.size() - from, kText});
    }
    joinable_ = true;
  }
  void append(std::string_view text) {
    const std::size_t from = buf_.size();
    buf_.append(text);
    appended(from);
  }

  // The separator in front of an array's element.
  void beginElement() {
    if (frames_.empty() || frames_.back().object) return;
    if (!frames_.back().empty) append(" ");
    frames_.back().empty = false;
  }

  bool scalar(Kind kind, std::string_view text, double number = 0) {
    if (depth_ == 0) return kind == Kind::Null ? true : fail(Outcome::NotAnObject);
    if (depth_ == 1) {
      object_.members.push_back(
          JsonMember{std::move(name_), JsonValue{kind, std::string(text), number}});
      return true;
    }
    beginElement();
    append(text);
    return true;
  }

  bool number(double v) {
    if (depth_ == 1) {
      std::string text;
      appendNumberText(text, v);
      return scalar(Kind::Number, text, v);
    }
    if (depth_ == 0) return fail(Outcome::NotAnObject);
    beginElement();
    const std::size_t from = buf_.size();
    appendNumberText(buf_, v);
    appended(from);
    return true;
  }

  bool open(bool object);
  bool close();
  void closeObject(Open& frame);
  void finishMember(Kind kind);
  void render(std::string& out);

  Outcome outcome_ = Outcome::Object;
  int depth_ = 0;
  std::string name_;  // the pending top-level member name
  JsonObject object_;
  // The nested value of the current top-level member.
  std::string buf_;
  bool joinable_ = false;  // whether the next text may extend the last piece
  std::vector<Piece> pieces_;
  std::vector<Open> frames_;
  std::vector<Member> pending_;  // members of the open objects
  std::vector<Member> members_;  // members of the objects written apart, in key order
  std::vector<Object> objects_;
};

bool ObjectDecoder::open(bool object) {
  if (++depth_ > kMaxDepth) return fail(Outcome::TooDeep);
  if (depth_ == 1) return object ? true : fail(Outcome::NotAnObject);
  beginElement();
  if (!object) {
    append("[");
    frames_.push_back(Open{});
    return true;
  }
  frames_.push_back(Open{.object = true,
                         .joinable = joinable_,
                         .marker = pieces_.size(),
                         .textStart = buf_.size(),
                         .firstMember = pending_.size()});
  pieces_.push_back(Piece{0, 0, kInlineObject});
  append("map[");
  return true;
}

bool ObjectDecoder::key(std::string& k) {
  if (frames_.empty()) {
    name_ = k;
    return true;
  }
  Open& frame = frames_.back();
  // The pieces of a member's value are its own: the separator, key and colon never extend
  // them, nor they the key's.
  joinable_ = false;
  if (!frame.empty) {
    pending_.back().last = pieces_.size();
    append(" ");
  }
  frame.empty = false;
  const std::size_t keyOffset = buf_.size();
  buf_.append(k);
  buf_ += ':';
  appended(keyOffset);
  joinable_ = false;
  pending_.push_back(Member{keyOffset, k.size(), pieces_.size(), 0});
  return true;
}

bool ObjectDecoder::close() {
  --depth_;
  if (frames_.empty()) return true;  // the top-level object
  Open frame = frames_.back();
  frames_.pop_back();
  if (frame.object) {
    closeObject(frame);
  } else {
    append("]");
  }
  if (frames_.empty()) {
    finishMember(frame.object ? Kind::Object : Kind::Array);
  } else if (!frame.inPlace) {
    frames_.back().inPlace = false;
  }
  return true;
}

void ObjectDecoder::closeObject(Open& frame) {
  if (!frame.empty) pending_.back().last = pieces_.size();
  joinable_ = false;
  append("]");
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
  const auto byKey = [this](const Member& a, const Member& b) { return keyOf(a) < keyOf(b); };
  const bool ascending =
      std::adjacent_find(first, pending_.end(), [&](const Member& a, const Member& b) {
        return !byKey(a, b);
      }) == pending_.end();
  if (ascending) {
    if (frame.inPlace) {
      // All of it is the text in place: one piece, joined to the text before when it may be.
      pieces_.resize(frame.marker);
      joinable_ = frame.joinable;
      appended(frame.textStart);
    }
    pending_.resize(frame.firstMember);
    return;
  }
  // Ascending byte order of the keys; of a repeated key the last value counts. Members of one
  // object start at increasing pieces, which orders a repeated key's values as the line does
  // (std::sort, since libstdc++ 12's stable_sort uses a deprecated buffer that clang refuses).
  std::sort(first, pending_.end(), [&](const Member& a, const Member& b) {
    return byKey(a, b) || (!byKey(b, a) && a.first < b.first);
  });
  const std::size_t written = members_.size();
  for (auto it = first; it != pending_.end(); ++it) {
    if (it + 1 != pending_.end() && keyOf(it[1]) == keyOf(*it)) continue;
    members_.push_back(*it);
  }
  pieces_[frame.marker].object = objects_.size();
  objects_.push_back(Object{written, members_.size() - written, pieces_.size()});
  pending_.resize(frame.firstMember);
  frame.inPlace = false;
  joinable_ = false;  // what follows lies past the end piece, which the walk jumps to
}

void ObjectDecoder::finishMember(Kind kind) {
  std::string text;
  render(text);
  object_.members.push_back(JsonMember{std::move(name_), JsonValue{kind, std::move(text), 0}});
  buf_.clear();
  pieces_.clear();
  members_.clear();
  objects_.clear();
  joinable_ = false;
}

// One walk over the pieces, each written once; an object written apart is entered through its
// members and left at its end piece. The walk keeps its own stack: the nesting may be deep.
void ObjectDecoder::render(std::string& out) {
  struct Step {
    std::size_t object;  // kText: pieces [next, end); else members [next, end) of that object
    std::size_t next;
    std::size_t end;
  };
  std::vector<Step> steps{Step{kText, 0, pieces_.size()}};
  while (!steps.empty()) {
    Step& step = steps.back();
    if (step.next == step.end) {
      if (step.object != kText) out += ']';
      steps.pop_back();
      continue;
    }
    if (step.object == kText) {
      const Piece& piece = pieces_[step.next++];
      if (piece.object == kText) {
        out.append(buf_, piece.offset, piece.size);
      } else if (piece.object != kInlineObject) {
        const Object& o = objects_[piece.object];
        step.next = o.endPiece;
        out += "map[";
        steps.push_back(Step{piece.object, o.firstMember, o.firstMember + o.count});
      }
      continue;
    }
    const Member& m = members_[step.next];
    if (step.next != objects_[step.object].firstMember) out += ' ';
    ++step.next;
    out.append(keyOf(m)).append(":");
    steps.push_back(Step{kText, m.first, m.last});
  }
}

}  // namespace

std::string formatJSONNumber(double value) {
  std::string out;
  appendNumberText(out, value);
  return out;
}

const JsonValue* JsonObject::find(std::string_view name) const noexcept {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

std::optional<JsonObject> decodeJSONObject(std::string_view text) {
  ObjectDecoder decoder;
  try {
    if (json::Value::sax_parse(text.data(), text.data() + text.size(), &decoder)) {
      // nlohmann stops at a NUL byte as at the end of the text (one inside a string fails).
      if (text.find('\0') != std::string_view::npos) return std::nullopt;
      return decoder.take();
    }
    if (decoder.outcome() != ObjectDecoder::Outcome::SyntaxError) return std::nullopt;
    const std::optional<std::string> mended = json::Mend(text);
    if (!mended) return std::nullopt;
    ObjectDecoder again;
    if (!json::Value::sax_parse(mended->data(), mended->data() + mended->size(), &again)) {
      return std::nullopt;
    }
    return again.take();
  } catch (const std::exception&) {
    return std::nullopt;  // nlohmann's own failure: not JSON
  }
}

}  // namespace quillmere::logs
