// The host's local time zone, through libc so that tests can set TZ. The parsers ask for it
// on every line that carries no zone of its own, so offsets and the current year are cached
// over the stretch of time they hold for: an offset until the zone's next transition.
#include "logs/parse/local_zone.h"

#include <time.h>

#include <array>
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

// How far apart two readings may lie and still show every change between them: no zone
// changes its offset twice within a day, so agreeing readings a day apart mean no change in
// between.
constexpr std::int64_t kOffsetProbe = kSecondsPerDay;
// How far the cache looks for the transitions around a reading: more than a year, so a zone
// without summer time (UTC, most servers) is asked once a year at most.
constexpr std::int64_t kMaxProbes = 400;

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

// One stretch of time over which the local offset does not change: [from, to).
struct OffsetSpan {
  unsigned generation = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t offset = 0;

  bool holds(std::int64_t unixSeconds, unsigned current) const noexcept {
    return generation == current && unixSeconds >= from && unixSeconds < to;
  }
};

// The last second before `unixSeconds` (step < 0) or after it (step > 0) up to which the
// offset stays `offset`, walking a day at a time to the next transition: the span's
// inclusive start going back, its exclusive end going forward.
std::int64_t spanEdge(std::int64_t unixSeconds, std::int64_t step, std::int64_t offset) noexcept {
  std::int64_t same = unixSeconds;
  for (std::int64_t i = 0; i < kMaxProbes; ++i) {
    const std::int64_t next = same + step;
    if (rawLocalOffset(next) != offset) {
      const auto [last, first] = findTransition(same, next, offset);
      return step < 0 ? last : first;
    }
    same = next;
  }
  return step < 0 ? same : same + 1;
}

OffsetSpan spanAround(std::int64_t unixSeconds, unsigned generation) noexcept {
  const std::int64_t offset = rawLocalOffset(unixSeconds);
  return {generation, spanEdge(unixSeconds, -kOffsetProbe, offset),
          spanEdge(unixSeconds, kOffsetProbe, offset), offset};
}

// The local offset, cached from one transition of the zone to the next: the parsers ask for
// it on every line and localtime_r takes a lock and reads the zone state each time. Two spans
// are kept, since a syslog stamp is first placed in the clock's year and, when that lies
// ahead, in the year before: one line may ask about two dates months apart.
std::int64_t localOffset(std::int64_t unixSeconds) noexcept {
  thread_local std::array<OffsetSpan, 2> cache;
  const unsigned generation = zoneGeneration.load(std::memory_order_relaxed);
  if (cache[0].holds(unixSeconds, generation)) return cache[0].offset;
  if (cache[1].holds(unixSeconds, generation)) {
    std::swap(cache[0], cache[1]);
    return cache[0].offset;
  }
  cache[1] = cache[0];
  cache[0] = spanAround(unixSeconds, generation);
  return cache[0].offset;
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
