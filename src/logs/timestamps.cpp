// Reading the times that log lines carry, and writing instants as RFC 3339.
//
// The layouts are read by one small scanner driven by a table of layout strings instead of
// strptime: strptime normalises impossible dates, ignores the locale's case rules and cannot
// say "the whole text was consumed". Arithmetic is checked throughout: an instant outside
// years 0001..9999 is "no time", whatever the input.
#include "logs/timestamps.h"

#include <re2/re2.h>
#include <time.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "common/strings.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/json_object.h"
#include "logs/parsers.h"
#include "logs/text.h"

namespace quillmere::logs {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// ---- Calendar ----------------------------------------------------------------------------

constexpr bool isLeapYear(std::int64_t y) noexcept {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr int daysInMonth(std::int64_t year, int month) noexcept {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date; months and days outside their usual
// range carry over (day 29 of February in a common year is 1 March).
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, std::int64_t d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + (d - 1);
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

constexpr CivilDate civilFromDays(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {era * 400 + yoe + (m <= 2), m, d};
}

static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == kMinUnixSeconds);
static_assert(daysFromCivil(10000, 1, 1) * kSecondsPerDay == kEndUnixSeconds);

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// `value` = quotient * `perSecond` + remainder with 0 <= remainder < `perSecond`, computed
// without forming quotient * perSecond (which overflows near the ends of the range).
struct Split {
  std::int64_t quotient;
  std::int64_t remainder;
};
constexpr Split splitFloor(std::int64_t value, std::int64_t perSecond) noexcept {
  const std::int64_t r = value % perSecond;
  return r < 0 ? Split{value / perSecond - 1, r + perSecond} : Split{value / perSecond, r};
}

// A wall-clock reading: a date and a time of day, not yet tied to a zone.
struct WallTime {
  std::int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;

  // The wall time read as if it were UTC (days carry over; the fields are small).
  std::int64_t asUnixSeconds() const noexcept {
    return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  }
};

// ---- The local zone ----------------------------------------------------------------------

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

// The start of the local year that holds `unixSeconds`, and of the next one, cached: the
// syslog parser needs the current year on every line.
struct YearCache {
  unsigned generation = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t year = 0;
};

std::int64_t localYear(std::int64_t unixSeconds) noexcept {
  thread_local YearCache cache;
  const unsigned generation = zoneGeneration.load(std::memory_order_relaxed);
  if (cache.generation == generation && unixSeconds >= cache.from && unixSeconds < cache.to) {
    return cache.year;
  }
  const std::int64_t wall = unixSeconds + localOffset(unixSeconds);
  const std::int64_t year = civilFromDays(floorDiv(wall, kSecondsPerDay)).year;
  const std::int64_t from = localToUnix(daysFromCivil(year, 1, 1) * kSecondsPerDay);
  const std::int64_t to = localToUnix(daysFromCivil(year + 1, 1, 1) * kSecondsPerDay);
  if (unixSeconds >= from && unixSeconds < to) cache = {generation, from, to, year};
  return year;
}

struct ZoneInit {
  ZoneInit() noexcept { tzset(); }
};
const ZoneInit zoneInit;

}  // namespace

void ReloadLocalZone() noexcept {
  tzset();
  zoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

// ---- Instants ----------------------------------------------------------------------------

std::optional<Time> TimeFromUnix(std::int64_t seconds, std::int64_t nanos) noexcept {
  const Split carry = splitFloor(nanos, kNanosPerSecond);
  std::int64_t total = 0;
  if (__builtin_add_overflow(seconds, carry.quotient, &total)) return std::nullopt;
  if (total < kMinUnixSeconds || total >= kEndUnixSeconds) return std::nullopt;
  return Time{total, static_cast<std::int32_t>(carry.remainder)};
}

std::optional<Time> TimeFromUnixMicros(std::int64_t micros) noexcept {
  const Split s = splitFloor(micros, 1'000'000);
  return TimeFromUnix(s.quotient, s.remainder * 1000);
}

Time Now() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimeFromUnix(ts.tv_sec, ts.tv_nsec).value_or(Time{});
}

void AppendRFC3339(std::string& out, const Time& t) {
  const std::int64_t days = floorDiv(t.unixSeconds, kSecondsPerDay);
  const std::int64_t secOfDay = t.unixSeconds - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);
  char buf[32];
  auto put = [&buf](int pos, std::int64_t value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      buf[pos + i] = static_cast<char>('0' + value % 10);
  };
  put(0, date.year, 4);
  buf[4] = '-';
  put(5, date.month, 2);
  buf[7] = '-';
  put(8, date.day, 2);
  buf[10] = 'T';
  put(11, secOfDay / 3600, 2);
  buf[13] = ':';
  put(14, secOfDay / 60 % 60, 2);
  buf[16] = ':';
  put(17, secOfDay % 60, 2);
  int len = 19;
  if (t.nanos != 0) {
    buf[19] = '.';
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

// ---- The layout scanner ------------------------------------------------------------------
//
// A layout is a string of tokens; every other character must appear literally:
//   Y four-digit year      y two-digit year (69..99 -> 19xx, 00..68 -> 20xx)
//   M two-digit month      b English month abbreviation, any case
//   D two-digit day        d day of one or two digits    _ the same, optionally space-padded
//   h m two-digit hour and minute
//   s two-digit second, optionally followed by "." or "," and a fraction (nine digits used)
//   a English weekday abbreviation, any case             A full English weekday name
//   Z "Z" or a numeric zone with colon (+02:00)          z numeric zone without colon (+0200)
//   N zone abbreviation: three to five capital letters, or "GMT" and a signed hour count

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char lowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool equalFoldASCII(std::string_view text, std::string_view lowerName) noexcept {
  if (text.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lowerASCII(text[i]) != lowerName[i]) return false;
  }
  return true;
}

enum class ZoneKind { None, Offset, Abbreviation };

struct Scan {
  WallTime wall;
  ZoneKind zone = ZoneKind::None;
  std::int64_t offset = 0;  // for ZoneKind::Offset, seconds east of UTC
  std::string_view abbreviation;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads the whole text with `layout`.
  std::optional<Scan> read(std::string_view layout) {
    for (const char token : layout) {
      if (!step(token)) return std::nullopt;
    }
    if (pos_ != text_.size()) return std::nullopt;
    return scan_;
  }

 private:
  bool step(char token) {
    WallTime& w = scan_.wall;
    switch (token) {
      case 'Y':
        return digits(4, w.year);
      case 'y': {
        std::int64_t yy = 0;
        if (!digits(2, yy)) return false;
        w.year = yy >= 69 ? 1900 + yy : 2000 + yy;
        return true;
      }
      case 'M':
        return digitsInt(2, w.month);
      case 'b':
        return month();
      case 'D':
        return digitsInt(2, w.day);
      case '_':
        if (peek() == ' ') ++pos_;
        return oneOrTwoDigits(w.day);
      case 'd':
        return oneOrTwoDigits(w.day);
      case 'h':
        return digitsInt(2, w.hour);
      case 'm':
        return digitsInt(2, w.minute);
      case 's':
        return digitsInt(2, w.second) && fraction();
      case 'a':
        return weekday(false);
      case 'A':
        return weekday(true);
      case 'Z':
        if (peek() == 'Z') {
          ++pos_;
          scan_.zone = ZoneKind::Offset;
          scan_.offset = 0;
          return true;
        }
        return numericZone(true);
      case 'z':
        return numericZone(false);
      case 'N':
        return zoneAbbreviation();
      default:
        if (peek() != token) return false;
        ++pos_;
        return true;
    }
  }

  char peek() const noexcept { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  bool digits(int count, std::int64_t& out) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    std::int64_t value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    out = value;
    return true;
  }

  bool digitsInt(int count, int& out) {
    std::int64_t value = 0;
    if (!digits(count, value)) return false;
    out = static_cast<int>(value);
    return true;
  }

  bool oneOrTwoDigits(int& out) {
    if (!isDigit(peek())) return false;
    out = peek() - '0';
    ++pos_;
    if (isDigit(peek())) {
      out = out * 10 + (peek() - '0');
      ++pos_;
    }
    return true;
  }

  bool fraction() {
    if ((peek() != '.' && peek() != ',') || pos_ + 1 >= text_.size() || !isDigit(text_[pos_ + 1])) {
      return true;
    }
    ++pos_;
    std::int32_t nanos = 0;
    int used = 0;
    for (; isDigit(peek()); ++pos_) {
      if (used < 9) {
        nanos = nanos * 10 + (peek() - '0');
        ++used;
      }
    }
    for (; used < 9; ++used) nanos *= 10;
    scan_.wall.nanos = nanos;
    return true;
  }

  bool month() {
    if (text_.size() - pos_ < 3) return false;
    const std::string_view name = text_.substr(pos_, 3);
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (equalFoldASCII(name, kMonths[i])) {
        scan_.wall.month = static_cast<int>(i) + 1;
        pos_ += 3;
        return true;
      }
    }
    return false;
  }

  bool weekday(bool full) {
    for (const std::string_view day : kWeekdays) {
      const std::string_view name = full ? day : day.substr(0, 3);
      if (text_.size() - pos_ >= name.size() &&
          equalFoldASCII(text_.substr(pos_, name.size()), name)) {
        pos_ += name.size();
        return true;
      }
    }
    return false;
  }

  bool numericZone(bool withColon) {
    const char sign = peek();
    if (sign != '+' && sign != '-') return false;
    ++pos_;
    int hours = 0;
    int minutes = 0;
    if (!digitsInt(2, hours)) return false;
    if (withColon) {
      if (peek() != ':') return false;
      ++pos_;
    }
    if (!digitsInt(2, minutes) || hours > 23 || minutes > 59) return false;
    scan_.zone = ZoneKind::Offset;
    scan_.offset = (sign == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
  }

  bool zoneAbbreviation() {
    std::size_t end = pos_;
    while (end < text_.size() && end - pos_ < 5 && text_[end] >= 'A' && text_[end] <= 'Z') ++end;
    const std::string_view name = text_.substr(pos_, end - pos_);
    if (name.size() < 3) return false;
    if (name == "GMT" && (peek2(end) == '+' || peek2(end) == '-')) return gmtOffset(end);
    pos_ = end;
    scan_.zone = ZoneKind::Abbreviation;
    scan_.abbreviation = name;
    return true;
  }

  char peek2(std::size_t at) const noexcept { return at < text_.size() ? text_[at] : '\0'; }

  // "GMT+3", "GMT-11": GMT and a signed count of hours.
  bool gmtOffset(std::size_t signAt) {
    const char sign = text_[signAt];
    pos_ = signAt + 1;
    int hours = 0;
    if (!oneOrTwoDigits(hours) || hours > 23) return false;
    scan_.zone = ZoneKind::Offset;
    scan_.offset = (sign == '-' ? -1 : 1) * hours * 3600;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Scan scan_;
};

bool validWallTime(const WallTime& w) noexcept {
  return w.year >= 0 && w.month >= 1 && w.month <= 12 && w.day >= 1 &&
         w.day <= daysInMonth(w.year, w.month) && w.hour <= 23 && w.minute <= 59 && w.second <= 59;
}

// The instant of a scanned text; zone-less texts are local wall time.
std::optional<Time> resolve(const Scan& scan) {
  if (!validWallTime(scan.wall)) return std::nullopt;
  const std::int64_t wall = scan.wall.asUnixSeconds();
  std::int64_t unixSeconds = 0;
  switch (scan.zone) {
    case ZoneKind::None:
      unixSeconds = localToUnix(wall);
      break;
    case ZoneKind::Offset:
      unixSeconds = wall - scan.offset;
      break;
    case ZoneKind::Abbreviation:
      if (scan.abbreviation == "UTC" || scan.abbreviation == "GMT") {
        unixSeconds = wall;
      } else {
        unixSeconds =
            wall - localAbbreviationOffset(scan.abbreviation, localToUnix(wall)).value_or(0);
      }
      break;
  }
  return TimeFromUnix(unixSeconds, scan.wall.nanos);
}

std::optional<Time> readLayouts(std::string_view text, std::span<const std::string_view> layouts) {
  for (const std::string_view layout : layouts) {
    if (std::optional<Scan> scan = Scanner(text).read(layout)) return resolve(*scan);
  }
  return std::nullopt;
}

// The layouts with a zone of their own, in the order they are tried. Seconds take an optional
// fraction everywhere, so the forms "with optional fraction" and "without fraction" of RFC
// 3339 are one layout each.
constexpr std::array<std::string_view, 10> kLayoutsWithZone = {
    "Y-M-DTh:m:sZ",      // RFC 3339 (with or without fraction)
    "Y-M-D h:m:sZ",      // RFC 3339 with a space for the "T"
    "D/b/Y:h:m:s z",     // common log format
    "a, D b Y h:m:s z",  // RFC 1123, numeric zone
    "a, D b Y h:m:s N",  // RFC 1123, zone abbreviation
    "D b y h:m z",       // RFC 822, numeric zone
    "D b y h:m N",       // RFC 822, zone abbreviation
    "A, D-b-y h:m:s N",  // RFC 850
    "a b D h:m:s z Y",   // weekday, month, day, time, numeric zone, year
    "a b _ h:m:s N Y",   // Unix date
};

// The layouts read in the local zone, in order: "date time" (fraction after a point or a
// comma, or none), "dateTtime", the date alone (local midnight), the ANSI C form.
constexpr std::array<std::string_view, 4> kLayoutsWithoutZone = {
    "Y-M-D h:m:s",
    "Y-M-DTh:m:s",
    "Y-M-D",
    "a b _ h:m:s Y",
};

constexpr std::array<std::string_view, 1> kCommonLogLayout = {"D/b/Y:h:m:s z"};

// Compiled when the program starts, with the parsers' patterns.
const RE2& numericTimePattern = compilePattern("numericTimePattern", R"(^-?\d+(?:\.\d+)?$)");

// A double truncated toward zero as a count, or nullopt when it is out of range.
std::optional<std::int64_t> truncateToInt64(double v) noexcept {
  // 2^63 is exactly representable; every double below it in magnitude fits.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(v > -kLimit && v < kLimit)) return std::nullopt;  // also refuses NaN
  return static_cast<std::int64_t>(v);
}

std::optional<Time> fromUnixNanosDouble(double nanos) noexcept {
  const std::optional<std::int64_t> n = truncateToInt64(nanos);
  if (!n) return std::nullopt;
  return TimeFromUnix(0, *n);
}

}  // namespace

std::optional<Time> parseCommonLogTimestamp(std::string_view value) {
  return readLayouts(strings::TrimSpace(value), kCommonLogLayout);
}

std::optional<Time> parseTimestampString(std::string_view value) {
  const std::string_view text = strings::TrimSpace(value);
  if (text.empty()) return std::nullopt;
  // Only digits, points and minus signs can match; most texts are dates and fail here,
  // without a call into RE2.
  if (text.find_first_not_of("0123456789.-") == std::string_view::npos &&
      RE2::FullMatch(text, numericTimePattern)) {
    if (std::optional<Time> t = parseNumericTimestamp(text)) return t;
  }
  if (std::optional<Time> t = readLayouts(text, kLayoutsWithZone)) return t;
  return readLayouts(text, kLayoutsWithoutZone);
}

std::optional<Time> parseNumericTimestamp(std::string_view value) {
  const std::string_view text = strings::TrimSpace(value);
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // A plus sign is allowed; from_chars knows only the minus.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '+' || *first == '-') return std::nullopt;
  }
  if (text.find('.') == std::string_view::npos) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end != last) return std::nullopt;
    return parseUnixIntTimestamp(n);
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || end != last) return std::nullopt;
  return parseUnixFloatTimestamp(d);
}

std::optional<Time> parseUnixIntTimestamp(std::int64_t value) {
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  auto split = [value](std::int64_t perSecond) {
    const Split s = splitFloor(value, perSecond);
    return TimeFromUnix(s.quotient, s.remainder * (kNanosPerSecond / perSecond));
  };
  if (magnitude >= 1'000'000'000'000'000'000ULL) return split(kNanosPerSecond);
  if (magnitude >= 1'000'000'000'000'000ULL) return split(1'000'000);
  if (magnitude >= 1'000'000'000'000ULL) return split(1000);
  return TimeFromUnix(value, 0);
}

std::optional<Time> parseUnixFloatTimestamp(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e18) return fromUnixNanosDouble(value);
  if (magnitude >= 1e15) return fromUnixNanosDouble(value * 1000);
  if (magnitude >= 1e12) return fromUnixNanosDouble(value * 1000000);
  const double whole = std::trunc(value);  // |value| < 1e12: fits, and so does the fraction
  const double fraction = value - whole;
  return TimeFromUnix(static_cast<std::int64_t>(whole),
                      static_cast<std::int64_t>(fraction * 1000000000));
}

std::optional<Time> parseTimestampValue(const JsonValue& value) {
  if (value.kind == JsonValue::Kind::String) return parseTimestampString(value.text);
  if (value.kind != JsonValue::Kind::Number) return std::nullopt;
  // The shortest plain decimal that reads back: 1.7e9 is "1700000000" and takes the
  // integer path, 1700000000.5 keeps its point and takes the floating-point one.
  char buf[512];
  const auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value.number, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return parseNumericTimestamp(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::optional<Time> parseJSONTimestamp(const JsonObject& payload) {
  for (const std::string_view key : kJSONTimestampKeys) {
    const JsonValue* value = payload.find(key);
    if (value == nullptr) continue;
    if (std::optional<Time> t = parseTimestampValue(*value)) return t;
  }
  return std::nullopt;
}

std::optional<Time> parseSyslogTimestamp(std::string_view value, const Time& now) {
  const std::string text = compactWhitespace(value);
  if (text.empty()) return std::nullopt;
  const Time current = now.isZero() ? Now() : now;
  std::optional<Scan> scan = Scanner(text).read("b d h:m:s");
  if (!scan) return std::nullopt;
  scan->wall.year = localYear(current.unixSeconds);
  std::optional<Time> t = resolve(*scan);
  if (!t) return std::nullopt;
  // A stamp more than a day ahead of the clock was written last year (a December line read
  // in January); the same wall time a year earlier, 29 February carrying to 1 March.
  if (t->unixSeconds - current.unixSeconds > kSecondsPerDay ||
      (t->unixSeconds - current.unixSeconds == kSecondsPerDay && t->nanos > current.nanos)) {
    scan->wall.year -= 1;
    const std::int64_t wall = scan->wall.asUnixSeconds();
    return TimeFromUnix(localToUnix(wall), scan->wall.nanos);
  }
  return t;
}

void maybeSetParsedTimestamp(Event& event, const Time& timestamp) {
  if (timestamp.isZero()) return;
  if (!event.SourceKind.empty() && event.SourceKind != "file") return;
  event.Timestamp.clear();
  AppendRFC3339(event.Timestamp, timestamp);
}

}  // namespace quillmere::logs
