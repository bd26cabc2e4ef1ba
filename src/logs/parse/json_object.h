// A JSON line decoded into the members the JSON parser and the timestamp reader need, each with its
// text form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::logs {

// A decoded JSON value as the parsers use it: its kind, its text form ("1.7e+09", "<nil>",
// "[a b]", "map[k:v]") and, for a number, its value (every JSON number is a double here).
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;
  double number = 0;
};
struct JsonMember {
  std::string name;
  JsonValue value;
};
// A decoded JSON object: its members in the order of the text.
struct JsonObject {
  std::vector<JsonMember> members;
  // The member named exactly `name` (of a repeated name the last), or nullptr.
  const JsonValue* find(std::string_view name) const noexcept;
};
// A whole text that is a JSON object (or null: no members), read with the rules of common/json
// (invalid UTF-8 and unpaired surrogate escapes become U+FFFD, more than 10 000 levels of
// nesting are not JSON); nullopt for anything else.
std::optional<JsonObject> decodeJSONObject(std::string_view text);
// The number form of jsonValueText: the fewest digits that read back, plain when the first
// significant digit's power of ten is -4..5, otherwise d.ddde+XX.
std::string formatJSONNumber(double value);

}  // namespace quillmere::logs
