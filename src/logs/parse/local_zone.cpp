// The host's local time zone, through libc so that tests can set TZ. The parsers ask for it
// on every line that carries no zone of its own, so offsets and the current year are cached
// over the stretch of time they hold for.
#include "logs/parse/local_zone.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "logs/instant.h"

namespace quillmere::logs {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

// Bumped when the zone is reloaded, so every cache below notices.
std::atomic<unsigned> zoneGeneration{1};

bool localTm(std::int64_t unixSeconds, struct tm& out) noexcept {
  const time_t t = static_cast<time_t>(unixSeconds);
  return localtime_r(&t, &out) != nullptr;
}

std::int64_t rawLocalOffset(std::int64_t unixSeconds) noexcept {
  struct tm tm {};
  return localTm(unixSeconds, tm) ? tm.tm_gmtoff : 0;
}

// How far the cache trusts one offset on either side of a reading: no zone changes its
// offset twice within a day, so agreeing readings a day apart mean no change in between.
constexpr std::int64_t kOffsetProbe = kSecondsPerDay;

// Narrows the gap between a second whose offset is `base` and one whose offset differs
// (in either direction) to neighbouring seconds; returns {same, differ}.
std::pair<std::int64_t, std::int64_t> findTransition(std::int64_t same, std::int64_t differ,
                                                     std::int64_t base) noexcept {
  while (differ - same > 1 || same - differ > 1) {
    const std::int64_t mid = same + (differ - same) / 2;
    if (rawLocalOffset(mid) == base) {
      same = mid;
    } else {
      differ = mid;
    }
  }
  return {same, differ};
}

// The local offset, cached over the stretch between transitions around the last reading:
// the parsers ask for it on every line and localtime_r takes a lock and reads the zone
// state each time.
struct OffsetCache {
  unsigned generation = 0;
  std::int64_t from = 0;  // the offset holds on [from, to)
  std::int64_t to = 0;
  std::int64_t offset = 0;
};

std::int64_t localOffset(std::int64_t unixSeconds) noexcept {
  thread_local OffsetCache cache;
  const unsigned generation = zoneGeneration.load(std::memory_order_relaxed);
  if (cache.generation == generation && unixSeconds >= cache.from && unixSeconds < cache.to) {
    return cache.offset;
  }
  const std::int64_t offset = rawLocalOffset(unixSeconds);
  std::int64_t from = unixSeconds - kOffsetProbe;
  std::int64_t to = unixSeconds + kOffsetProbe;
  if (rawLocalOffset(from) != offset) from = findTransition(unixSeconds, from, offset).first;
  if (rawLocalOffset(to) != offset) to = findTransition(unixSeconds, to, offset).second;
  cache = {generation, from, to, offset};
  return offset;
}

// The start of the local year that holds `unixSeconds`, and of the next one, cached: the
// syslog parser needs the current year on every line.
struct YearCache {
  unsigned generation = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t year = 0;
};

struct ZoneInit {
  ZoneInit() noexcept { tzset(); }
};
const ZoneInit zoneInit;

}  // namespace

void ReloadLocalZone() noexcept {
  tzset();
  zoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

// A local wall time as an instant: take it as if UTC, subtract the offset in effect near
// it, and look again at the result in case a transition lies in between (in a gap or an
// overlap one of the two offsets is taken).
std::int64_t localToUnix(std::int64_t wallSeconds) noexcept {
  const std::int64_t offset = localOffset(wallSeconds);
  const std::int64_t guess = wallSeconds - offset;
  const std::int64_t actual = localOffset(guess);
  return wallSeconds - actual;
}

// The offset the local zone gives the abbreviation `name` at the instant near `approx`, or
// else a season away (summer and winter names), if the local zone uses it then. Half a year
// alone would miss the winter name in October: April lies in summer time on both sides.
std::optional<std::int64_t> localAbbreviationOffset(std::string_view name,
                                                    std::int64_t approx) noexcept {
  constexpr std::int64_t kHalfYear = 182 * kSecondsPerDay;
  constexpr std::int64_t kSeason = 91 * kSecondsPerDay;
  for (const std::int64_t t :
       {approx, approx + kHalfYear, approx - kHalfYear, approx + kSeason, approx - kSeason}) {
    struct tm tm {};
    if (localTm(t, tm) && tm.tm_zone != nullptr && name == tm.tm_zone) return tm.tm_gmtoff;
  }
  return std::nullopt;
}

std::int64_t localYear(std::int64_t unixSeconds) noexcept {
  thread_local YearCache cache;
  const unsigned generation = zoneGeneration.load(std::memory_order_relaxed);
  if (cache.generation == generation && unixSeconds >= cache.from && unixSeconds < cache.to) {
    return cache.year;
  }
  const std::int64_t wall = unixSeconds + localOffset(unixSeconds);
  const chr::year year =
      chr::year_month_day{chr::floor<chr::days>(chr::sys_seconds{chr::seconds{wall}})}.year();
  const std::int64_t from = localToUnix(UnixSecondsOf(year / 1 / 1));
  const std::int64_t to = localToUnix(UnixSecondsOf((year + chr::years{1}) / 1 / 1));
  if (unixSeconds >= from && unixSeconds < to) {
    cache = {generation, from, to, static_cast<int>(year)};
  }
  return static_cast<int>(year);
}

}  // namespace quillmere::logs
