// JSON with the agent's rules. Reading goes through nlohmann into records with the helpers
// below, which implement the reading rules once. Writing uses JsonWriter, a small
// streaming writer with the exact wire rules (nlohmann's writer differs from them).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillmere::json {

using Value = nlohmann::json;

// ---- Reading ---------------------------------------------------------------------------
//
// Invalid UTF-8 and unpaired surrogate escapes inside strings become U+FFFD; nesting deeper
// than 10 000 levels is a decode error. Decode errors (Errc::Decode) name the position and
// what was expected, never the input itself.

// The whole text must be one JSON value (files, log lines).
StatusOr<Value> Parse(std::string_view text);
// Exactly one value is read; anything after it is ignored (not even checked); an empty or
// blank body is an "unexpected end of JSON input" error (server answers).
StatusOr<Value> ParseFirst(std::string_view text);

// `text` as Parse hands it to nlohmann, for readers that run their own SAX handler over a
// text that nlohmann refused as it was: invalid UTF-8 and unpaired surrogate escapes inside
// strings become U+FFFD, and a NUL byte outside strings (which nlohmann's lexer takes for the
// end of the input) a byte that no JSON token holds, so the text fails where it stood. Nesting
// is not counted. nullopt when nothing needed mending.
std::optional<std::string> Mend(std::string_view text);

// The member `key` of `object`: an exact match first, else one that ignores case (simple
// case folding). nullptr when absent or when `object` is not an object.
const Value* Member(const Value& object, std::string_view key);

// Field readers. `object` must be an object (checked by the caller through ExpectObject).
// An absent member leaves `out` as it is (records start empty); null leaves a plain field
// as it is and empties an optional, a list or a map; a null element of a string list is "".
// A value of the wrong kind is a decode error naming `key`. For integers any number that is
// not an integer within the signed 64-bit range (1.0, 1e3, 2.5, 2^63) is a decode error too.
Status ReadString(const Value& object, std::string_view key, std::string& out);
Status ReadInt64(const Value& object, std::string_view key, std::int64_t& out);
Status ReadBool(const Value& object, std::string_view key, bool& out);
Status ReadOptionalBool(const Value& object, std::string_view key, std::optional<bool>& out);
Status ReadOptionalInt64(const Value& object, std::string_view key,
                         std::optional<std::int64_t>& out);
Status ReadStringList(const Value& object, std::string_view key, std::vector<std::string>& out);
Status ReadStringListMap(const Value& object, std::string_view key,
                         std::map<std::string, std::vector<std::string>>& out);

// Checks that `value` is an object (null counts as an empty one): a decode error naming
// `what` otherwise.
Status ExpectObject(const Value& value, std::string_view what);

// A list member whose elements are records: null or absent gives an empty list; each
// element goes through `decode(const Value&, T&) -> Status`.
template <class T, class Decode>
Status ReadList(const Value& object, std::string_view key, std::vector<T>& out, Decode decode);
// A top-level list (answers that are JSON arrays; null gives an empty list).
template <class T, class Decode>
Status DecodeList(const Value& value, std::string_view what, std::vector<T>& out, Decode decode);

Error DecodeError(std::string text);  // Errc::Decode

// What of a record's object its decoder reads: the members whose keys match one of `members`
// when case is ignored. A member with `records` holds a list of records of that shape; one
// with `listMap` an object of lists of plain values (a map of string lists), every member of
// it read; any other holds a plain value (a string, a number, a boolean), of which a
// container is only ever refused for its kind, as is one where a list or its element belongs.
struct RecordShape {
  struct Member {
    std::string_view key;
    const RecordShape* records = nullptr;
    bool listMap = false;
  };
  std::vector<Member> members;
};

// The elements of an answer that must be a list of records (null: none), each handed to
// `element` as it ends, as a document of just what `shape` reads: what DecodeList of
// ParseFirst's value would see of it, with the same errors (a syntax error anywhere in the
// first value before the first element's error, and nothing handed on after one), but with
// memory for one element at a time. `element` returns the element's decode error.
// With `maxValues`, the documents of all elements together hold at most that many values (each
// scalar and container kept counts, a member's later duplicate too): the element that would
// hold one more fails, with "more than <maxValues> values in <what>", before it is handed on.
Status ForEachRecord(std::string_view text, std::string_view what, const RecordShape& shape,
                     const std::function<Status(const Value&)>& element, std::size_t maxValues = 0);

// ---- Writing ---------------------------------------------------------------------------
//
// Compact (indent 0) or indented by `indent` blanks per level, no final newline; an empty
// object or array is "{}" / "[]" in both forms. Strings: \" \\ \n \r \t \b \f short, other
// control characters as \u00xx (lower-case hex), "<" ">" "&" U+2028 U+2029 as \u003c
// \u003e \u0026 \u2028 \u2029, each invalid UTF-8 byte as \ufffd, everything else as its
// own UTF-8. The writer does not sort: callers write map keys in ascending byte order
// (std::map does that).
class Writer {
 public:
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void int64(std::int64_t v);
  void boolean(bool v);
  void null();
  // A number with the fewest digits that read back (like a generic value's number).
  void number(double v);
  // A generic value (nlohmann), objects in ascending key order.
  void value(const Value& v);

  // member(k, v) == key(k) then the value.
  void member(std::string_view k, std::string_view v) { key(k), string(v); }
  void member(std::string_view k, const char* v) { key(k), string(v); }
  void member(std::string_view k, std::int64_t v) { key(k), int64(v); }
  void member(std::string_view k, bool v) { key(k), boolean(v); }
  // A map of string lists, keys ascending.
  void member(std::string_view k, const std::map<std::string, std::vector<std::string>>& m);
  void member(std::string_view k, const std::vector<std::string>& list);

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;      // no element yet in the current container
  bool afterKey_ = false;  // a key was written and awaits its value
};

// Appends `s` as a JSON string (quotes included) with the escapes above. `s` must not lie
// in `out`, which may move as it grows.
void AppendQuoted(std::string& out, std::string_view s);

// The most bytes the JSON string of `size` bytes of text can take: six a byte (an escape such
// as \u0000 or \ufffd) and the two quotes.
constexpr std::size_t QuotedSizeBound(std::size_t size) noexcept { return 6 * size + 2; }
// AppendQuoted's string written at `out`, for encoders that measure the room of what they
// write once: `out` must have room for QuotedSizeBound(s.size()) bytes, any of which may be
// written. Returns the end of the string.
char* WriteQuoted(char* out, std::string_view s) noexcept;

// The most bytes WritePlainDecimal writes: a sign, "0." and 323 zeros before the 17 digits of
// the smallest subnormal, or the 309 digits of the largest double.
inline constexpr std::size_t kPlainDecimalRoom = 350;
// `v` (finite) with the fewest significant digits that read back to the same double, in plain
// decimal notation without an exponent, a trailing point or trailing fraction zeros:
// 1.7e9 is "1700000000", 1700000000123456789 is "1700000000123456800" (not the double's exact
// "1700000000123456768": a fixed-notation conversion ties on length and prints every digit).
// `out` must have room for kPlainDecimalRoom bytes. Returns the end of the text.
char* WritePlainDecimal(char* out, double v) noexcept;

// ---- template definitions --------------------------------------------------------------

template <class T, class Decode>
Status DecodeList(const Value& value, std::string_view what, std::vector<T>& out, Decode decode) {
  out.clear();
  if (value.is_null()) return {};
  if (!value.is_array()) {
    return Fail(DecodeError("cannot decode " + std::string(value.type_name()) + " into " +
                            std::string(what) + " (expected an array)"));
  }
  out.reserve(value.size());
  for (const Value& element : value) {
    T item{};
    if (Status s = decode(element, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}

template <class T, class Decode>
Status ReadList(const Value& object, std::string_view key, std::vector<T>& out, Decode decode) {
  const Value* member = Member(object, key);
  if (member == nullptr) return {};
  return DecodeList(*member, key, out, decode);
}

}  // namespace quillmere::json
