// Instants: seconds since the epoch plus nanoseconds, made only through checked arithmetic,
// and their RFC 3339 form. The calendar is std::chrono's.
#include "logs/instant.h"

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::logs {
namespace {

namespace chr = std::chrono;

// Turns second and microsecond counts and the system clock into Time values, and writes these as
// UTC text. The conversions meet in TimeFromUnix, which carries surplus or negative nanoseconds
// into the seconds and then checks the range. AppendRFC3339 relies on that range and does not
// check it again.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// `value` = quotient * `perSecond` + remainder with 0 <= remainder < `perSecond`, computed
// without forming quotient * perSecond (which overflows near the ends of the range).
struct Split {
  std::int64_t quotient;
  std::int64_t remainder;
};
// Division truncates toward zero, so a negative remainder borrows one unit: -1 split by 1,000,000
// gives quotient -1 and remainder 999,999.
constexpr Split splitFloor(std::int64_t value, std::int64_t perSecond) noexcept {
  const std::int64_t r = value % perSecond;
  return r < 0 ? Split{value / perSecond - 1, r + perSecond} : Split{value / perSecond, r};
}

}  // namespace

std::optional<Time> TimeFromUnix(std::int64_t seconds, std::int64_t nanos) noexcept {
  const Split carry = splitFloor(nanos, kNanosPerSecond);
  std::int64_t total = 0;
  if (__builtin_add_overflow(seconds, carry.quotient, &total)) return std::nullopt;
  if (total < kMinUnixSeconds || total >= kEndUnixSeconds) return std::nullopt;
  return Time{total, static_cast<std::int32_t>(carry.remainder)};
}

std::optional<Time> TimeFromUnixMicros(std::int64_t micros) noexcept {
  const Split s = splitFloor(micros, 1'000'000);
  // The product is at most 999,999,000, so it cannot overflow or carry another second.
  return TimeFromUnix(s.quotient, s.remainder * 1000);
}

Time Now() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeFromUnix(ts.tv_sec, ts.tv_nsec).value_or(Time{});
}

void AppendRFC3339(std::string& out, const Time& t) {
  const chr::sys_seconds instant{chr::seconds{t.unixSeconds}};
  // Rounding down matters before 1970: second -1 belongs to the day before the epoch, at 23:59:59.
  const chr::sys_days day = chr::floor<chr::days>(instant);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss<chr::seconds> time{instant - day};
  char buf[32];
  // Fills digits from the right, padding with zeros: value 7 at width 2 gives "07".
  auto put = [&buf](int pos, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      buf[pos + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<int>(date.year()), 4);
  buf[4] = '-';
  put(5, static_cast<unsigned>(date.month()), 2);
  buf[7] = '-';
  put(8, static_cast<unsigned>(date.day()), 2);
  buf[10] = 'T';
  put(11, time.hours().count(), 2);
  buf[13] = ':';
  put(14, time.minutes().count(), 2);
  buf[16] = ':';
  put(17, time.seconds().count(), 2);
  int len = 19;
  if (t.nanos != 0) {
    buf[19] = '.';
    // Nanos of 120,000,000 are written as "120000000" and trimmed to "12"; being nonzero, they
    // leave a digit that stops the trimming.
    put(20, t.nanos, 9);
    len = 29;
    while (buf[len - 1] == '0') --len;
  }
  buf[len++] = 'Z';
  out.append(buf, static_cast<std::size_t>(len));
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

}  // namespace quillmere::logs
