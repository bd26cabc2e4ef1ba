// Reading JSON: a pre-scan that mends what must not fail a document (invalid UTF-8 and
// unpaired surrogate escapes inside strings) and refuses hostile nesting, then nlohmann,
// then the field readers with the agent's reading rules.
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/strings.h"

namespace quillmere::json {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kNulStandIn = "\x01";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `pos`, or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t pos) noexcept {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Collects the mended text; it copies nothing until the first change.
class Mender {
 public:
  explicit Mender(std::string_view text) : text_(text) {}

  void replace(std::size_t pos, std::size_t length, std::string_view with) {
    copy_.append(text_, flushed_, pos - flushed_);
    copy_.append(with);
    flushed_ = pos + length;
    changed_ = true;
  }

  std::string_view finish() {
    if (!changed_) return text_;
    copy_.append(text_, flushed_);
    return copy_;
  }

 private:
  std::string_view text_;
  std::string copy_;
  std::size_t flushed_ = 0;
  bool changed_ = false;
};

// Scans the inside of a string from `pos` (just after the opening quote) and returns the
// position after the closing quote (or the end of the text).
std::size_t scanString(std::string_view text, std::size_t pos, Mender& mender) {
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') return pos + 1;
    if (c == '\\') {
      const long unit = escapedUnit(text, pos);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, pos + 6))) {
        pos += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        mender.replace(pos, 6, kReplacementEscape);
        pos += 6;
      } else {
        pos += 2;  // any other escape: the parser checks it
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++pos;
      continue;
    }
    const strings::Rune r = strings::DecodeRune(text.substr(pos));
    if (r.size == 1) mender.replace(pos, 1, kReplacementUtf8);
    pos += r.size;
  }
  return pos;
}

struct Prepared {
  std::string_view text;
  std::string storage;  // holds the mended copy when one was needed
};

bool isJSONSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte of a number or of true, false and null.
bool startsScalar(char c) noexcept {
  return c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// With `firstValueOnly` the scan ends with the first top-level value, whatever its kind: what
// follows it is never parsed, so it can neither be mended nor refuse the answer. A top-level
// number or literal holds nothing to mend or count, so the scan ends where it starts (after
// the byte-order mark that nlohmann skips, and blanks).
//
// nlohmann's lexer takes a NUL byte for the end of the input (it reads C strings too), which
// would accept anything after one. Outside strings it becomes a byte that no JSON token holds,
// so the parser fails right there with its own message and offset; inside a string it is an
// unescaped control character, refused as it is.
Status prepare(std::string_view text, bool firstValueOnly, std::size_t maxDepth, Prepared& out) {
  Mender mender(text);
  std::size_t depth = 0;
  bool valueStarted = false;
  for (std::size_t pos = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
       pos < text.size();) {
    const char c = text[pos];
    if (firstValueOnly && !valueStarted && !isJSONSpace(c)) {
      valueStarted = true;
      if (startsScalar(c)) break;
    }
    if (c == '"') {
      pos = scanString(text, pos + 1, mender);
      if (firstValueOnly && depth == 0) break;
      continue;
    }
    if (c == '\0') mender.replace(pos, 1, kNulStandIn);
    ++pos;
    if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        return Fail(DecodeError("syntax error at offset " + std::to_string(pos) +
                                ": nesting deeper than 10000 levels"));
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (--depth == 0 && firstValueOnly) break;
    }
  }
  const std::string_view mended = mender.finish();
  if (mended.data() == text.data()) {
    out.text = text;
  } else {
    out.storage.assign(mended);
    out.text = out.storage;
  }
  return {};
}

// Turns nlohmann's message into ours: the position, the context and what was expected are
// kept; the "last read" part, which quotes the input, is dropped.
std::string describeParseError(std::size_t position, const std::string& lastToken,
                               const nlohmann::detail::exception& error) {
  const std::string offset = " at offset " + std::to_string(position);
  if (error.id == 406) return "number out of range" + offset;
  std::string message = error.what();
  const std::string quoted = "; last read: '" + lastToken + "'";
  if (const std::size_t at = message.find("; last read: '"); at != std::string::npos) {
    if (message.compare(at, quoted.size(), quoted) == 0) {
      message.erase(at, quoted.size());
    } else {
      message.erase(at);  // unexpected layout: drop everything that may quote the input
    }
  }
  const std::size_t syntax = message.find("syntax error ");
  if (syntax == std::string::npos) return "syntax error" + offset;
  const std::string detail = message.substr(syntax + std::strlen("syntax error "));
  if (detail.find("unexpected end of input") != std::string::npos) {
    return std::string(kEndOfInput) + offset;
  }
  return "syntax error" + offset + " " + detail;
}

// The DOM builder of nlohmann, keeping our own record of a parse error.
class DomSax {
 public:
  explicit DomSax(Value& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Value::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Value::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Value::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) {
    message_ = describeParseError(position, lastToken, error);
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::string message_;
};

// Runs `sax` over `text` as the reading rules say (mended, nesting counted; with `strict` off
// only the first value), with the errors of a parse.
template <class Sax>
Status saxParse(std::string_view text, bool strict, Sax& sax) {
  if (strings::TrimSpace(text).empty()) return Fail(DecodeError(std::string(kEndOfInput)));
  Prepared prepared;
  if (Status s = prepare(text, !strict, kMaxDepth, prepared); !s) return s;
  try {
    const bool ok = Value::sax_parse(prepared.text.begin(), prepared.text.end(), &sax,
                                     Value::input_format_t::json, strict);
    if (!ok) return Fail(DecodeError(sax.message().empty() ? "syntax error" : sax.message()));
    return {};
  } catch (const std::exception&) {
    // nlohmann's texts may quote the input, so none of them is passed on.
    return Fail(DecodeError("invalid JSON"));
  }
}

StatusOr<Value> parse(std::string_view text, bool strict) {
  Value root;
  DomSax sax(root);
  if (Status s = saxParse(text, strict, sax); !s) return Fail(s.error());
  return root;
}

// The handler of ForEachRecord. The list's elements go one at a time to nlohmann's DOM
// builder, and of each only what its shape reads: a member no decoder looks at is skipped
// unread, and a container where a plain value belongs is kept empty, since only its kind
// can matter. After the first element that does not decode, nothing more is kept: the rest
// of the value is only parsed, for a syntax error that would come first.
class RecordSax {
 public:
  RecordSax(std::string_view what, const RecordShape& shape,
            const std::function<Status(const Value&)>& element, std::size_t maxValues)
      : what_(what), shape_(shape), element_(element), maxValues_(maxValues) {}

  bool null() {
    return scalar([](Dom& d) { return d.null(); }, "null");
  }
  bool boolean(bool v) {
    return scalar([v](Dom& d) { return d.boolean(v); }, "boolean");
  }
  bool number_integer(Value::number_integer_t v) {
    return scalar([v](Dom& d) { return d.number_integer(v); }, "number");
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    return scalar([v](Dom& d) { return d.number_unsigned(v); }, "number");
  }
  bool number_float(Value::number_float_t v, const std::string& s) {
    return scalar([v, &s](Dom& d) { return d.number_float(v, s); }, "number");
  }
  bool string(std::string& v) {
    return scalar([&v](Dom& d) { return d.string(v); }, "string");
  }
  bool binary(Value::binary_t&) { return false; }  // no JSON text holds one
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool key(std::string& k) {
    if (swallowed_ > 0) return true;
    if (frames_.back().kind == Slot::Kind::ListMap) {
      next_ = Slot{.kind = Slot::Kind::PlainList, .shape = nullptr};
      return dom_.key(k);
    }
    next_ = Slot{.kind = Slot::Kind::Skip, .shape = nullptr};
    for (const RecordShape::Member& m : frames_.back().shape->members) {
      if (!strings::EqualFold(m.key, k)) continue;
      next_ = m.records != nullptr ? Slot{.kind = Slot::Kind::List, .shape = m.records}
              : m.listMap          ? Slot{.kind = Slot::Kind::ListMap, .shape = nullptr}
                                   : Slot{.kind = Slot::Kind::Plain, .shape = nullptr};
      return dom_.key(k);
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) {
    message_ = describeParseError(position, lastToken, error);
    return false;
  }

  const std::string& message() const { return message_; }

  // After the parse: the kind error of a first value that is no list, else the first
  // element's decode error.
  Status result() const {
    if (!notAList_.empty()) {
      return Fail(DecodeError("cannot decode " + notAList_ + " into " + std::string(what_) +
                              " (expected an array)"));
    }
    if (failed_) return Fail(*failed_);
    return {};
  }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<Value>;

  // What the value that comes next is to its container. A ListMap is an object of PlainLists,
  // a PlainList a list of Plain values.
  struct Slot {
    enum class Kind { Skip, Plain, List, Record, ListMap, PlainList } kind;
    const RecordShape* shape;
  };
  // A container that is kept: an object of `shape`'s members (Record) or of lists (ListMap),
  // a list of `shape` records (List) or of plain values (PlainList).
  struct Frame {
    const RecordShape* shape;
    bool object;
    Slot::Kind kind;
  };

  // The slot of a value starting now.
  Slot slot() {
    if (frames_.empty()) return Slot{.kind = Slot::Kind::Record, .shape = &shape_};
    const Frame& frame = frames_.back();
    if (frame.object) return next_;
    if (frame.kind == Slot::Kind::PlainList)
      return Slot{.kind = Slot::Kind::Plain, .shape = nullptr};
    return Slot{.kind = Slot::Kind::Record, .shape = frame.shape};
  }

  static bool keeps(Slot::Kind kind, bool object) {
    using enum Slot::Kind;
    return object ? kind == Record || kind == ListMap : kind == List || kind == PlainList;
  }

  // Whether a value starting now opens the next element (else: the top-level value, or a part
  // of an element, or of what is no longer kept).
  bool startsElement() const { return inList_ && frames_.empty() && swallowed_ == 0; }

  // The builder is one for all elements: each leaves it as it found it, every container it
  // opened closed again.
  void beginElement() { root_ = Value(); }

  bool endElement() {
    if (Status s = element_(root_); !s) failed_ = s.error();
    root_ = Value();
    return true;
  }

  template <class Forward>
  bool scalar(Forward forward, std::string_view kind) {
    if (swallowed_ > 0) return true;
    if (!started_) {
      started_ = true;
      if (kind != "null") notAList_ = kind;
      return true;
    }
    if (startsElement()) {
      if (failed_) return true;
      beginElement();
      if (!counted()) return abandonElement(0);
      forward(dom_);
      return endElement();
    }
    if (slot().kind == Slot::Kind::Skip) return true;
    if (!counted()) return abandonElement(0);
    return forward(dom_);
  }

  bool open(bool object) {
    if (swallowed_ > 0) {
      ++swallowed_;
      return true;
    }
    if (!started_) {
      started_ = true;
      if (!object) {
        inList_ = true;
        return true;
      }
      notAList_ = "object";
      return swallow(false);
    }
    if (startsElement()) {
      if (failed_) return swallow(false);
      beginElement();
    }
    const Slot s = slot();
    if (s.kind == Slot::Kind::Skip) return swallow(false);
    if (!counted()) return abandonElement(1);
    if (!(object ? dom_.start_object(std::size_t(-1)) : dom_.start_array(std::size_t(-1)))) {
      return false;
    }
    // An object where an object belongs, a list where a list belongs: kept.
    if (keeps(s.kind, object)) {
      frames_.push_back(Frame{.shape = s.shape, .object = object, .kind = s.kind});
      return true;
    }
    return swallow(true);  // refused for its kind alone
  }

  bool close(bool object) {
    if (swallowed_ > 0) {
      if (--swallowed_ > 0 || !closeSwallowed_) return true;
      return closeKept(object);
    }
    if (frames_.empty()) {
      inList_ = false;  // the end of the list: the parse ends here
      return true;
    }
    frames_.pop_back();
    return closeKept(object);
  }

  // Closes a container that the element's document holds; the element ends with its last.
  bool closeKept(bool object) {
    if (!(object ? dom_.end_object() : dom_.end_array())) return false;
    if (frames_.empty()) return endElement();
    return true;
  }

  // Whether one more value fits in what the elements' documents may hold; past that, the
  // element being read fails.
  bool counted() {
    if (maxValues_ == 0 || ++values_ <= maxValues_) return true;
    failed_ =
        DecodeError("more than " + std::to_string(maxValues_) + " values in " + std::string(what_));
    return false;
  }

  // Drops the element being read, its document freed and the rest of it read past like a
  // member no decoder looks at: the `open` containers it holds, and `opening` more that
  // start now. The builder is not used again, for nothing is kept after a failed element.
  bool abandonElement(std::size_t opening) {
    root_ = Value();
    swallowed_ = frames_.size() + opening;
    closeSwallowed_ = false;
    frames_.clear();
    return true;
  }

  // Reads past a container; with `keepEmpty` its start went to the document, and its end
  // follows it there.
  bool swallow(bool keepEmpty) {
    swallowed_ = 1;
    closeSwallowed_ = keepEmpty;
    return true;
  }

  std::string_view what_;
  const RecordShape& shape_;
  const std::function<Status(const Value&)>& element_;
  Value root_;
  Dom dom_{root_, false};
  std::vector<Frame> frames_;
  Slot next_{.kind = Slot::Kind::Skip, .shape = nullptr};
  std::size_t swallowed_ = 0;  // depth inside a container read past
  bool closeSwallowed_ = false;
  bool started_ = false;
  bool inList_ = false;
  std::string notAList_;  // the kind of a first value that is neither a list nor null
  std::optional<Error> failed_;
  std::string message_;
  std::size_t maxValues_;   // 0: no limit
  std::size_t values_ = 0;  // kept so far, in all elements
};

std::string kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return v.type_name();
  }
}

Error wrongKind(const Value& v, std::string_view key, std::string_view expected) {
  return DecodeError("cannot decode " + kindName(v) + " into \"" + std::string(key) +
                     "\" (expected " + std::string(expected) + ")");
}

// A number that is an integer in the signed 64-bit range, as written: 1.0 and 1e3 are
// floats to the parser and so refused, like 2.5 and 2^63.
bool asInt64(const Value& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

constexpr std::string_view kIntegerExpected = "an integer in the signed 64-bit range";

Status readStrings(const Value& list, std::string_view key, std::vector<std::string>& out) {
  if (!list.is_array()) return Fail(wrongKind(list, key, "an array of strings"));
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const Value& item : list) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return Fail(wrongKind(item, key, "a string"));
    }
  }
  out = std::move(items);
  return {};
}

}  // namespace

Error DecodeError(std::string text) { return Error(std::move(text), Errc::Decode); }

std::optional<std::string> Mend(std::string_view text) {
  Prepared prepared;
  if (!prepare(text, false, std::numeric_limits<std::size_t>::max(), prepared) ||
      prepared.text.data() == text.data()) {
    return std::nullopt;
  }
  return std::move(prepared.storage);
}

Status ForEachRecord(std::string_view text, std::string_view what, const RecordShape& shape,
                     const std::function<Status(const Value&)>& element, std::size_t maxValues) {
  RecordSax sax(what, shape, element, maxValues);
  if (Status s = saxParse(text, false, sax); !s) return s;
  return sax.result();
}

StatusOr<Value> Parse(std::string_view text) { return parse(text, true); }
StatusOr<Value> ParseFirst(std::string_view text) { return parse(text, false); }

// With several members that match only when case is ignored, the first in key order wins.
const Value* Member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const Value::object_t&>();
  if (auto exact = members.find(key); exact != members.end()) return &exact->second;
  for (const auto& [name, value] : members) {
    if (strings::EqualFold(name, key)) return &value;
  }
  return nullptr;
}

Status ExpectObject(const Value& value, std::string_view what) {
  if (value.is_null() || value.is_object()) return {};
  return Fail(DecodeError("cannot decode " + kindName(value) + " into " + std::string(what) +
                          " (expected an object)"));
}

Status ReadString(const Value& object, std::string_view key, std::string& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(wrongKind(*v, key, "a string"));
  out = v->get<std::string>();
  return {};
}

Status ReadInt64(const Value& object, std::string_view key, std::int64_t& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!asInt64(*v, out)) return Fail(wrongKind(*v, key, kIntegerExpected));
  return {};
}

Status ReadBool(const Value& object, std::string_view key, bool& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(wrongKind(*v, key, "a boolean"));
  out = v->get<bool>();
  return {};
}

// Null clears an optional: it is the "unset" of a pointer-like field.
Status ReadOptionalBool(const Value& object, std::string_view key, std::optional<bool>& out) {
  const Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_boolean()) return Fail(wrongKind(*v, key, "a boolean"));
  out = v->get<bool>();
  return {};
}

Status ReadOptionalInt64(const Value& object, std::string_view key,
                         std::optional<std::int64_t>& out) {
  const Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  std::int64_t n = 0;
  if (!asInt64(*v, n)) return Fail(wrongKind(*v, key, kIntegerExpected));
  out = n;
  return {};
}

// A null list is an empty one; a null element is an empty string.
Status ReadStringList(const Value& object, std::string_view key, std::vector<std::string>& out) {
  const Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  return readStrings(*v, key, out);
}

// A null map is an empty one; a null list inside it is an empty list.
Status ReadStringListMap(const Value& object, std::string_view key,
                         std::map<std::string, std::vector<std::string>>& out) {
  const Value* v = Member(object, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return Fail(wrongKind(*v, key, "an object of string lists"));
  std::map<std::string, std::vector<std::string>> decoded;
  for (const auto& [name, list] : v->items()) {
    std::vector<std::string>& items = decoded[name];
    if (list.is_null()) continue;
    if (Status s = readStrings(list, key, items); !s) return s;
  }
  out = std::move(decoded);
  return {};
}

}  // namespace quillmere::json
