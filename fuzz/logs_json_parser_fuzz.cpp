// The JSON line parser (logs/parsers): a line is recognised exactly when the reader reads it
// whole as an object (or null), and each member's text form is the one its value's tree gives.
#include <algorithm>

#include "logs/event.h"
#include "logs/parse/json_object.h"
#include "logs/parse/parsers.h"
#include "logs_support.h"

namespace {

using namespace quillmere;

// The text form as the rules state it, from the reader's tree (whose objects hold each key
// once, the last value, in ascending byte order).
std::string textForm(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::null:
      return "<nil>";
    case json::Value::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += textForm(v[i]);
      }
      out += ']';
      return out;
    }
    case json::Value::value_t::object: {
      std::string out = "map[";
      for (const auto& [key, member] : v.items()) {
        if (out.size() > 4) out += ' ';
        out.append(key).append(":").append(textForm(member));
      }
      out += ']';
      return out;
    }
    default:
      return logs::formatJSONNumber(v.get<double>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fuzz::Text(data, size);
  const StatusOr<json::Value> tree = json::Parse(line);
  const bool isObject = tree && (tree->is_object() || tree->is_null());
  const std::optional<logs::JsonObject> decoded = logs::decodeJSONObject(line);
  FUZZ_CHECK_DETAIL(decoded.has_value() == isObject, line);
  // The reference walks the tree recursively: only for shallow lines.
  const auto brackets =
      std::count_if(line.begin(), line.end(), [](char c) { return c == '[' || c == '{'; });
  if (decoded && tree->is_object() && brackets < 200) {
    for (const auto& [key, value] : tree->items()) {
      const logs::JsonValue* member = decoded->find(key);
      FUZZ_CHECK_DETAIL(member != nullptr, key);
      FUZZ_CHECK_DETAIL(member->text == textForm(value), member->text);
    }
  }
  logs::Event e = fuzz::FileEvent(line);
  FUZZ_CHECK(logs::applyJSONParser(e) == isObject);
  fuzz::CheckEncodable(e);
  return 0;
}
