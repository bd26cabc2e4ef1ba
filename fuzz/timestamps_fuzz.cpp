// The timestamp functions (logs/timestamps): every text layout, the numeric forms, syslog
// times against a clock, and the conversions from integers and doubles. Whatever reads is an
// instant in years 0001..9999 whose RFC 3339 form reads back as the same instant.
//
// Input: one byte choosing the local zone, one choosing the clock, then the text (whose first
// eight bytes are also read as an integer and as a double).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/json.h"
#include "fuzz_support.h"
#include "logs/instant.h"
#include "logs/parse/json_object.h"
#include "logs/parse/local_zone.h"
#include "logs/parse/timestamps.h"

namespace {

using namespace quillmere;

// Zones with summer time, half- and quarter-hour offsets, and a day skipped at the date line.
constexpr std::array<const char*, 7> kZones = {
    "UTC",          "Europe/Berlin",    "America/St_Johns", "Australia/Lord_Howe", "Asia/Kathmandu",
    "Pacific/Apia", "America/Sao_Paulo"};

// 2024-01-01, 2023-03-01 (after a common February), 2024-02-29, 2011-12-30 (Apia's missing
// day), 9999-12-31T23:59:59 and 0001-01-01.
constexpr std::array<std::int64_t, 6> kClocks = {1704067200, 1677628800,   1709164800,
                                                 1325203200, 253402300799, -62135596800};

void useZone(std::size_t index) {
  static std::size_t current = static_cast<std::size_t>(-1);
  if (index == current) return;
  ::setenv("TZ", kZones[index], 1);
  logs::ReloadLocalZone();
  current = index;
}

void check(const std::optional<logs::Time>& t, std::string_view input) {
  if (!t) return;
  FUZZ_CHECK_DETAIL(
      t->unixSeconds >= logs::kMinUnixSeconds && t->unixSeconds < logs::kEndUnixSeconds, input);
  FUZZ_CHECK_DETAIL(t->nanos >= 0 && t->nanos < 1'000'000'000, input);
  const std::string formatted = logs::FormatRFC3339(*t);
  const std::optional<logs::Time> back = logs::parseTimestampString(formatted);
  FUZZ_CHECK_DETAIL(back && *back == *t, formatted);
}

// The text a JSON number's time is read from: plain decimal (no exponent) that reads back to
// the same double with no more significant digits than the shortest "%.*e" form that does.
void checkPlainDecimal(double d, std::string_view input) {
  char plain[json::kPlainDecimalRoom];
  const std::string text(plain, json::WritePlainDecimal(plain, d));
  FUZZ_CHECK_DETAIL(text.find_first_of("eE") == std::string::npos, text);
  FUZZ_CHECK_DETAIL(std::strtod(text.c_str(), nullptr) == d, text);
  int shortest = 17;
  for (int digits = 1; digits < 17; ++digits) {
    char scientific[64];
    std::snprintf(scientific, sizeof scientific, "%.*e", digits - 1, d);
    if (std::strtod(scientific, nullptr) == d) {
      shortest = digits;
      break;
    }
  }
  std::string significant;
  for (const char c : text) {
    if (c >= '0' && c <= '9' && !(c == '0' && significant.empty())) significant += c;
  }
  while (!significant.empty() && significant.back() == '0') significant.pop_back();
  FUZZ_CHECK_DETAIL(static_cast<int>(significant.size()) <= std::max(shortest, 1), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  useZone(data[0] % kZones.size());
  const logs::Time now = *logs::TimeFromUnix(kClocks[data[1] % kClocks.size()]);
  const std::string_view text = fuzz::Text(data + 2, size - 2);

  check(logs::parseTimestampString(text), text);
  check(logs::parseNumericTimestamp(text), text);
  check(logs::parseCommonLogTimestamp(text), text);
  check(logs::parseSyslogTimestamp(text, now), text);
  check(
      logs::parseTimestampValue(logs::JsonValue{logs::JsonValue::Kind::String, std::string(text)}),
      text);

  if (text.size() >= 8) {
    std::int64_t i = 0;
    double d = 0;
    std::memcpy(&i, text.data(), sizeof i);
    std::memcpy(&d, text.data(), sizeof d);
    check(logs::parseUnixIntTimestamp(i), text);
    check(logs::parseUnixFloatTimestamp(d), text);
    check(logs::TimeFromUnix(i, data[1]), text);
    check(logs::TimeFromUnixMicros(i), text);
    if (std::isfinite(d)) {
      checkPlainDecimal(d, text);
      const logs::JsonValue number{logs::JsonValue::Kind::Number, logs::formatJSONNumber(d), d};
      check(logs::parseTimestampValue(number), text);
    }
  }
  return 0;
}
