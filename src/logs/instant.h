// Instants and calendar time for log events. An instant is seconds since the Unix epoch plus
// nanoseconds; only instants whose UTC year lies in 0001..9999 exist here, because that is
// all the RFC 3339 output form can hold. Every conversion that could leave that range gives
// "no time" (std::nullopt) instead of overflowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::logs {

// Seconds since the epoch of midnight UTC at the start of `date`. Days past the end of a
// month carry into the next: 29 February of a common year is 1 March.
constexpr std::int64_t UnixSecondsOf(std::chrono::year_month_day date) noexcept {
  return std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count();
}

// Seconds since 1970-01-01T00:00:00Z of 0001-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
inline constexpr std::int64_t kMinUnixSeconds = -62135596800;
inline constexpr std::int64_t kEndUnixSeconds = 253402300800;
static_assert(UnixSecondsOf(std::chrono::year{1} / 1 / 1) == kMinUnixSeconds);
static_assert(UnixSecondsOf(std::chrono::year{10000} / 1 / 1) == kEndUnixSeconds);

struct Time {
  std::int64_t unixSeconds = kMinUnixSeconds;  // within [kMinUnixSeconds, kEndUnixSeconds)
  std::int32_t nanos = 0;                      // within [0, 1e9)

  // The zero time, 0001-01-01T00:00:00Z, which counts as "no time".
  bool isZero() const noexcept { return unixSeconds == kMinUnixSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// The instant `seconds` + `nanos` after the epoch (either may be negative or exceed a second);
// nullopt when it falls outside years 0001..9999 or the sum overflows.
std::optional<Time> TimeFromUnix(std::int64_t seconds, std::int64_t nanos = 0) noexcept;
// The instant `micros` microseconds after the epoch (the journal's realtime clock).
std::optional<Time> TimeFromUnixMicros(std::int64_t micros) noexcept;

// The current wall-clock time.
Time Now() noexcept;

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, the point left out
// for a whole second, and "Z": 2024-05-06T07:08:09.25Z.
std::string FormatRFC3339(const Time& t);
// The same, appended to `out`.
void AppendRFC3339(std::string& out, const Time& t);

}  // namespace quillmere::logs
