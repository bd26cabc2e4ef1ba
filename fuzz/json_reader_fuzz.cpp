// The JSON reader (common/json): whole texts (files, log lines) and first values (answers).
#include "common/json.h"
#include "fuzz_support.h"

namespace {

using namespace quillmere;

// Error texts name the offset and what was expected, never the input: nothing in them can be
// a byte that the input brought.
bool isPlainText(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  }
  return true;
}

void checkError(const Error& e) {
  FUZZ_CHECK(e.is(Errc::Decode));
  FUZZ_CHECK_DETAIL(isPlainText(e.text()), e.text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const StatusOr<json::Value> whole = json::Parse(text);
  const StatusOr<json::Value> first = json::ParseFirst(text);
  if (!whole) checkError(whole.error());
  if (!first) checkError(first.error());
  // A whole text that reads is also its own first value.
  if (whole) {
    FUZZ_CHECK(first);
    FUZZ_CHECK(*first == *whole);
  }
  // Whatever follows the first value is ignored, however hostile.
  if (first) {
    const std::string doubled = std::string(text) + " " + std::string(text);
    const StatusOr<json::Value> again = json::ParseFirst(doubled);
    FUZZ_CHECK_DETAIL(again, again ? "" : again.error().text());
    FUZZ_CHECK(*again == *first);
  }
  // The field readers on whatever was read.
  if (first && first->is_object()) {
    std::string s;
    std::int64_t i = 0;
    bool b = false;
    std::optional<bool> ob;
    std::optional<std::int64_t> oi;
    std::vector<std::string> list;
    std::map<std::string, std::vector<std::string>> map;
    for (const auto& [key, value] : first->items()) {
      (void)json::ReadString(*first, key, s);
      (void)json::ReadInt64(*first, key, i);
      (void)json::ReadBool(*first, key, b);
      (void)json::ReadOptionalBool(*first, key, ob);
      (void)json::ReadOptionalInt64(*first, key, oi);
      (void)json::ReadStringList(*first, key, list);
      (void)json::ReadStringListMap(*first, key, map);
      FUZZ_CHECK(json::Member(*first, key) == &value);
    }
  }
  return 0;
}
