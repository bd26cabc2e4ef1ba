// The line parsers: JSON application lines, nginx access lines and syslog lines.
//
// The patterns are RE2 (linear time: log lines are written by whoever can reach sshd, and a
// backtracking engine would let a crafted line stall the agent), compiled in Latin-1 mode.
// Every literal and class of these patterns is ASCII, so the groups come out exactly as in
// UTF-8 mode, and a byte that is not valid UTF-8 counts as one character instead of making
// the whole line fail to match.
#include "logs/parsers.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/strings.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/journal_entry.h"
#include "logs/json_object.h"
#include "logs/sources.h"
#include "logs/text.h"
#include "logs/timestamps.h"

namespace quillmere::logs {

const RE2& compilePattern(const char* name, std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()), options);  // never freed
  if (!re->ok()) {
    std::fprintf(stderr, "quillmere-agent: pattern %s does not compile: %s\n", name,
                 re->error().c_str());
    std::abort();
  }
  return *re;
}

namespace {

// RE2 decides whether a line matches, with its DFA alone; the groups are then found by a
// walk over the matched line. Asking RE2 for the groups would run its capturing engines,
// several times slower than the DFA (they are most of the cost of a parse), and for these two
// patterns nothing is left to search for once the line is known to match: every group
// boundary is fixed by the characters around it (see the walks below). The unit tests check
// the walks against RE2's own groups on tricky and on random lines.
//
// The syslog pattern ends in `:\s*(.*)$`, which only says that no line break follows the
// blanks after the colon. RE2 decides the part before it, which stops at that colon (a match
// with no groups ends as early as it can), and the rest is one memchr: the DFA then reads
// about a third of a typical line instead of all of it.
constexpr std::string_view kSyslogTail = R"(\s*(.*)$)";
static_assert(kSyslogLinePattern.ends_with(kSyslogTail));
const RE2& syslogHeadPattern =
    compilePattern("syslogHeadPattern",
                   kSyslogLinePattern.substr(0, kSyslogLinePattern.size() - kSyslogTail.size()));
const RE2& nginxAccessPattern = compilePattern("nginxAccessPattern", kNginxAccessPattern);

// RE2's \s in Latin-1 mode.
constexpr bool isRegexSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
constexpr bool isRegexDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A position in a line that matched; each step moves over one element of the pattern.
class Walk {
 public:
  explicit Walk(std::string_view text) : text_(text) {}

  std::size_t pos() const noexcept { return pos_; }
  char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip(std::size_t n) noexcept { pos_ = std::min(pos_ + n, text_.size()); }
  template <class Pred>
  void skipWhile(Pred pred) noexcept {
    while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
  }
  void skipSpaces() noexcept { skipWhile(isRegexSpace); }
  void skipToken() noexcept {
    skipWhile([](char c) { return !isRegexSpace(c); });
  }
  // Moves to the next of `chars` (or to the end).
  void skipTo(std::string_view chars) noexcept {
    pos_ = std::min(text_.find_first_of(chars, pos_), text_.size());
  }
  std::string_view since(std::size_t from) const noexcept {
    return text_.substr(from, pos_ - from);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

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
  // The shortest digits that read back, in scientific form: "-1.2345e+06".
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
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  digits += mantissa.front();
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip "d."
  const int intDigits = exponent + 1;                          // may be <= 0
  if (intDigits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-intDigits), '0');
    out += digits;
  } else if (static_cast<std::size_t>(intDigits) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(intDigits) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(intDigits));
    out += '.';
    out.append(digits, static_cast<std::size_t>(intDigits));
  }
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

std::string trimmedText(std::string_view s) { return std::string(trimSpace(s)); }

// The first of `keys` whose member's text form, passed through `clean`, is not empty.
template <std::size_t N, class Clean>
std::string firstMemberText(const JsonObject& object, const std::array<const char*, N>& keys,
                            Clean clean) {
  for (const char* key : keys) {
    const JsonValue* member = object.find(key);
    if (member == nullptr) continue;
    std::string text = clean(member->text);
    if (!text.empty()) return text;
  }
  return {};
}

// "<38>" and similar at the start of a line: the integer between the brackets and the text
// after them.
struct PriorityPrefix {
  std::int64_t value;
  std::string_view rest;
};

std::optional<PriorityPrefix> readPriorityPrefix(std::string_view text) {
  if (text.empty() || text.front() != '<') return std::nullopt;
  const std::size_t close = text.find('>');
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  std::string_view number = trimSpace(text.substr(1, close - 1));
  if (!number.empty() && number.front() == '+') {  // from_chars knows only the minus
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-' || number.front() == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return PriorityPrefix{value, trimSpace(text.substr(close + 1))};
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

bool applyJSONParser(Event& event) {
  std::optional<JsonObject> payload = decodeJSONObject(event.Message);
  if (!payload) return false;
  // The members' texts are read first and then moved into Fields, never copied.
  const std::optional<Time> t = parseJSONTimestamp(*payload);
  constexpr std::array<const char*, 3> kMessageKeys = {"message", "msg", "log"};
  std::string message = firstMemberText(*payload, kMessageKeys, compactWhitespace);
  if (event.Username.empty()) {
    constexpr std::array<const char*, 2> kUserKeys = {"username", "user"};
    event.Username = firstMemberText(*payload, kUserKeys, trimmedText);
  }
  if (event.SourceIP.empty()) {
    constexpr std::array<const char*, 4> kAddressKeys = {"source_ip", "ip", "remote_addr",
                                                         "client_ip"};
    event.SourceIP = firstMemberText(*payload, kAddressKeys, trimmedText);
  }
  for (JsonMember& member : payload->members) {
    const std::string_view key = trimSpace(member.name);
    if (key.empty()) continue;
    std::string field;
    field.reserve(5 + key.size());
    field.append("json.").append(key);
    event.Fields.insert_or_assign(std::move(field), std::move(member.value.text));
  }
  if (t) maybeSetParsedTimestamp(event, *t);
  if (!message.empty()) event.Message = std::move(message);
  return true;
}

// Why the walk finds RE2's groups (and why the head of the pattern ends in one place only):
// `\d+\s+` and `(\S+)\s+` end where their class ends, and so does every `\s+` that a non-blank
// element follows. Group 3 cannot hold "[" or ":", so it ends at the first of them; it starts after
// the blanks that follow the host, except when a
// "[" or ":" comes right after those blanks: then `\s+` gives back its last blank, which is
// group 3. `(?:\[(\d+)\])?:` can then only be "[digits]:" or ":", and since `.` does not
// match a line break and `$` is the end of the text, group 5 is what follows the leading
// blanks, which may contain line breaks; a line break after them fails the whole pattern.
std::optional<SyslogLine> matchSyslogLine(std::string_view text) {
  if (!syslogHeadPattern.Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
    return std::nullopt;
  }
  SyslogLine line;
  Walk w(text);
  w.skip(3);  // month
  w.skipSpaces();
  w.skipWhile(isRegexDigit);
  w.skipSpaces();
  w.skip(8);  // hh:mm:ss
  line.timestamp = w.since(0);
  w.skipSpaces();
  const std::size_t host = w.pos();
  w.skipToken();
  line.host = w.since(host);
  w.skipSpaces();
  const std::size_t identifier = w.peek() == '[' || w.peek() == ':' ? w.pos() - 1 : w.pos();
  w.skipTo("[:");
  line.identifier = w.since(identifier);
  if (w.peek() == '[') {
    w.skip(1);
    const std::size_t pid = w.pos();
    w.skipWhile(isRegexDigit);
    line.pid = w.since(pid);
    w.skip(1);  // ']'
  }
  w.skip(1);  // ':'
  w.skipSpaces();
  line.message = text.substr(w.pos());
  if (line.message.find('\n') != std::string_view::npos) return std::nullopt;  // `.` and `$`
  return line;
}

// The nginx pattern has one way through a matching line: every token and blank run ends where
// its class ends, the bracketed time at the first "]", the protocol at the first double
// quote, and the status after exactly three digits (a blank must follow).
std::optional<NginxAccessLine> matchNginxAccessLine(std::string_view text) {
  if (!nginxAccessPattern.Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
    return std::nullopt;
  }
  NginxAccessLine line;
  Walk w(text);
  w.skipToken();
  line.client = w.since(0);
  for (int skipped = 0; skipped < 2; ++skipped) {
    w.skipSpaces();
    w.skipToken();
  }
  w.skipSpaces();
  w.skip(1);  // '['
  const std::size_t time = w.pos();
  w.skipTo("]");
  line.timeLocal = w.since(time);
  w.skip(1);
  w.skipSpaces();
  w.skip(1);  // '"'
  const std::size_t method = w.pos();
  w.skipWhile([](char c) { return c >= 'A' && c <= 'Z'; });
  line.method = w.since(method);
  w.skipSpaces();
  const std::size_t path = w.pos();
  w.skipWhile([](char c) { return !isRegexSpace(c) && c != '"'; });
  line.path = w.since(path);
  w.skipSpaces();
  w.skip(5);  // "HTTP/"
  w.skipTo("\"");
  w.skip(1);
  w.skipSpaces();
  const std::size_t status = w.pos();
  w.skip(3);
  line.status = w.since(status);
  w.skipSpaces();
  const std::size_t size = w.pos();
  w.skipToken();
  line.bodyBytes = w.since(size);
  return line;
}

bool applyNginxAccessParser(Event& event) {
  const std::optional<NginxAccessLine> line = matchNginxAccessLine(event.Message);
  if (!line) return false;
  if (const std::optional<Time> t = parseCommonLogTimestamp(line->timeLocal)) {
    maybeSetParsedTimestamp(event, *t);
  }
  if (event.SourceIP.empty()) event.SourceIP = trimSpace(line->client);
  event.Fields.insert_or_assign("nginx.time_local", std::string(line->timeLocal));
  event.Fields.insert_or_assign("nginx.method", std::string(line->method));
  event.Fields.insert_or_assign("nginx.path", std::string(line->path));
  event.Fields.insert_or_assign("nginx.status", std::string(line->status));
  event.Fields.insert_or_assign("nginx.body_bytes_sent", std::string(line->bodyBytes));
  if (event.EventType.empty() || event.EventType == "file.line" || event.EventType == "system") {
    event.EventType = "http.access";
  }
  if (event.Category == "system") event.Category = "access";
  return true;
}

namespace {

// `text` becomes its part `part` (a view into it), compacted; it stays as it is when that part
// compacts to nothing. A part that is already compact, as most are, is kept in place.
void keepCompactPart(std::string& text, std::string_view part) {
  if (isCompactASCII(part)) {
    if (part.empty()) return;
    const auto start = static_cast<std::size_t>(part.data() - text.data());
    text.erase(start + part.size());
    text.erase(0, start);
    return;
  }
  std::string compact = compactWhitespace(part);
  if (!compact.empty()) text = std::move(compact);
}

}  // namespace

bool applySyslogParser(Event& event) {
  std::string_view text = trimSpace(event.Message);
  if (text.empty()) return false;
  if (const std::optional<PriorityPrefix> priority = readPriorityPrefix(text)) {
    // A priority is facility * 8 + severity; the remainder keeps the sign, as for "<-3>".
    if (event.Priority.empty()) event.Priority = std::to_string(priority->value % 8);
    text = priority->rest;
  }
  const std::optional<SyslogLine> line = matchSyslogLine(text);
  if (!line) return false;

  const std::string_view identifier = trimSpace(line->identifier);
  const std::string_view pid = trimSpace(line->pid);
  if (const std::optional<Time> t = parseSyslogTimestamp(line->timestamp, Now())) {
    maybeSetParsedTimestamp(event, *t);
  }
  if (event.Hostname.empty()) event.Hostname = trimSpace(line->host);
  if (!identifier.empty()) event.Fields.insert_or_assign("syslog_identifier", identifier);
  if (!pid.empty()) event.Fields.insert_or_assign("syslog_pid", pid);
  if (event.SourceName.empty()) event.SourceName = identifier;
  // Last: the views of the line point into Message.
  keepCompactPart(event.Message, line->message);
  if (event.SourceIP.empty() || event.Username.empty()) {
    ParsedMessage parsed = parseMessage(event.Category, event.Message);
    if (event.Username.empty()) event.Username = std::move(parsed.username);
    if (event.SourceIP.empty()) event.SourceIP = std::move(parsed.sourceIP);
  }
  return true;
}

bool applyNormalizedParser(Event& event, std::string_view parser) {
  if (parser == "json") return applyJSONParser(event);
  if (parser == "syslog") return applySyslogParser(event);
  if (parser == "nginx_access") return applyNginxAccessParser(event);
  return false;
}

bool applyParser(Event& event, std::string_view parser) {
  return applyNormalizedParser(event, normalizeParser(parser));
}

}  // namespace quillmere::logs
