// Reading the times that log lines carry.
//
// The layouts are read by one small scanner driven by a table of layout strings instead of
// strptime: strptime normalises impossible dates, ignores the locale's case rules and cannot
// say "the whole text was consumed". Arithmetic is checked throughout: an instant outside
// years 0001..9999 is "no time", whatever the input.
#include "logs/parse/timestamps.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/json.h"
#include "common/strings.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/parse/json_object.h"
#include "logs/parse/local_zone.h"
#include "logs/parse/parsers.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kSecondsPerDay = 86400;

// A wall-clock reading: a date and a time of day, not yet tied to a zone.
struct WallTime {
  std::int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;

  // The date, whether or not it exists (the fields are small: the scanner reads at most two
  // digits for each but the year).
  chr::year_month_day date() const noexcept {
    return chr::year{static_cast<int>(year)} / chr::month{static_cast<unsigned>(month)} /
           chr::day{static_cast<unsigned>(day)};
  }
  // The wall time read as if it were UTC (days past the end of the month carry over).
  std::int64_t asUnixSeconds() const noexcept {
    return UnixSecondsOf(date()) +
           (chr::hours{hour} + chr::minutes{minute} + chr::seconds{second}).count();
  }
};

// The layout scanner. A layout is a string of tokens; every other character must appear
// literally:
//   Y four-digit year      y two-digit year (69..99 -> 19xx, 00..68 -> 20xx)
//   M two-digit month      b English month abbreviation, any case
//   D two-digit day        d day of one or two digits    _ the same, optionally space-padded
//   h m two-digit hour and minute
//   s two-digit second, optionally followed by "." or "," and a fraction (nine digits used)
//   a English weekday abbreviation, any case             A full English weekday name
//   Z "Z" or a numeric zone with colon (+02:00)          z numeric zone without colon (+0200)
//   N zone abbreviation: three to five capital letters, or "GMT" and a signed hour count

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr char lowerASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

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
    scan_.offset =
        (sign == '-' ? -1 : 1) * (std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60);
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
    scan_.offset = (sign == '-' ? -1 : 1) * std::int64_t{hours} * 3600;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Scan scan_;
};

bool validWallTime(const WallTime& w) noexcept {
  return w.year >= 0 && w.date().ok() && w.hour <= 23 && w.minute <= 59 && w.second <= 59;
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
  if (magnitude >= 1'000'000'000'000'000'000ULL) return TimeFromUnix(0, value);
  if (magnitude >= 1'000'000'000'000'000ULL) return TimeFromUnixMicros(value);
  // Below 10^15 milliseconds the count of microseconds still fits.
  if (magnitude >= 1'000'000'000'000ULL) return TimeFromUnixMicros(value * 1000);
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
  if (!std::isfinite(value.number)) return std::nullopt;
  char buf[json::kPlainDecimalRoom];
  const char* const end = json::WritePlainDecimal(buf, value.number);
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
  // Most stamps are their own compact form ("Dec 22 00:00:00"): read as they stand, with no
  // copy made for every line.
  std::string compacted;
  std::string_view text = value;
  if (!isCompactASCII(value)) {
    compacted = compactWhitespace(value);
    text = compacted;
  }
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

std::optional<Time> SyslogStamps::read(std::string_view stamp) {
  // A zero time reads each stamp against the clock of its own moment: nothing to keep.
  if (now_.isZero()) return parseSyslogTimestamp(stamp, now_);
  if (last_.empty() || stamp != last_) {
    lastTime_ = parseSyslogTimestamp(stamp, now_);
    last_.assign(stamp);
  }
  return lastTime_;
}

void maybeSetParsedTimestamp(Event& event, const Time& timestamp) {
  if (timestamp.isZero()) return;
  if (!event.SourceKind.empty() && event.SourceKind != "file") return;
  event.Timestamp.clear();
  AppendRFC3339(event.Timestamp, timestamp);
}

}  // namespace quillmere::logs