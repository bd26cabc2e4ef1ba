/*
 * Checks how timestamp strings, Unix numbers, JSON values and year-less syslog stamps become UTC
 * times, starting with the range and formatting of the time type itself and ending with the event
 * field that receives a parsed time. Results are mostly compared as RFC 3339 text, with a refused
 * input shown as "none", so one table can hold both accepted and refused inputs. Text without a
 * zone is read in the local zone, so tests that depend on it declare a LocalZone before the first
 * parse. Local offsets are cached between calls, and several tests check that neither a zone
 * change nor the order of inputs lets a stale offset show in an answer.
 */
#include "logs/parse/timestamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "local_zone.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/parse/json_object.h"

namespace quillmere::logs {
namespace {

using testing::LocalZone;

// The RFC 3339 text of an optional time, or "none".
std::string text(const std::optional<Time>& t) { return t ? FormatRFC3339(*t) : "none"; }

// Calling value() on an out-of-range time throws, so a bad constant in a test fails at once
// instead of being compared as "none".
Time at(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimeFromUnix(seconds, nanos).value();
}

// A want of "none" means that the parser must return no time at all.
struct Case {
  std::string input;
  std::string want;
};

// The lower bound is inclusive and the upper bound exclusive, and both are tested after the
// nanoseconds have been carried into the seconds.
TEST(TimeTest, RangeIsYearsOneToNineThousandNineHundredNinetyNine) {
  EXPECT_EQ(text(TimeFromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(text(TimeFromUnix(kMinUnixSeconds)), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(TimeFromUnix(kMinUnixSeconds)->isZero());
  // The last nanosecond before the exclusive end is still a valid time.
  EXPECT_EQ(text(TimeFromUnix(kEndUnixSeconds - 1, 999'999'999)), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(text(TimeFromUnix(kMinUnixSeconds - 1)), "none");
  EXPECT_EQ(text(TimeFromUnix(kEndUnixSeconds)), "none");
  // A full second of nanoseconds carries, turning the last valid second into kEndUnixSeconds
  // itself, which is refused.
  EXPECT_EQ(text(TimeFromUnix(kEndUnixSeconds - 1, 1'000'000'000)), "none");
  // Carrying one second into the largest 64-bit value would overflow, so this has to be refused
  // without the sum wrapping round to a valid time.
  EXPECT_EQ(text(TimeFromUnix(std::numeric_limits<std::int64_t>::max(), 1'000'000'000)), "none");
  EXPECT_EQ(text(TimeFromUnix(0, -1)), "1969-12-31T23:59:59.999999999Z");
  // Negative nanoseconds borrow whole seconds until the fraction is between 0 and 1: 10 s less 2.5
  // s is stored as 7 s plus 500,000,000 ns.
  EXPECT_EQ(text(TimeFromUnix(10, -2'500'000'000)), "1970-01-01T00:00:07.5Z");
}

// The fraction is written with as many digits as it needs: 250,000,000 ns gives .25, a single
// nanosecond keeps all nine digits, and a whole second has no point at all.
TEST(TimeTest, FormatDropsTrailingFractionZeros) {
  EXPECT_EQ(FormatRFC3339(at(1700000000)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(at(1715000000 - 1)), "2024-05-06T12:53:19Z");
  EXPECT_EQ(FormatRFC3339(at(1700000000, 250'000'000)), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(FormatRFC3339(at(1700000000, 120'000'000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339(at(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
  // 2000 is divisible by 400, so it has a 29 February although it is a century year.
  EXPECT_EQ(FormatRFC3339(at(951782400)), "2000-02-29T00:00:00Z");
}

TEST(TimeTest, Microseconds) {
  EXPECT_EQ(text(TimeFromUnixMicros(1700000000123456)), "2023-11-14T22:13:20.123456Z");
  // Division has to round down, not towards zero: -1 microsecond is second -1 plus 999,999
  // microseconds.
  EXPECT_EQ(text(TimeFromUnixMicros(-1)), "1969-12-31T23:59:59.999999Z");
  // A 64-bit count of microseconds reaches some 292,000 years to either side of 1970, far beyond
  // the years 1 to 9999, so both extremes are refused.
  EXPECT_EQ(text(TimeFromUnixMicros(std::numeric_limits<std::int64_t>::max())), "none");
  EXPECT_EQ(text(TimeFromUnixMicros(std::numeric_limits<std::int64_t>::min())), "none");
}

// One table covers the accepted layouts, the leniencies they share and the refusals. UTC as the
// local zone makes zone-less rows come out with their wall time unchanged.
TEST(ParseTimestampStringTest, LayoutsInUTC) {
  LocalZone zone("UTC");
  // Some rows fix choices that are easy to break. An unknown abbreviation such as XYZ counts as
  // offset zero, while GMT+3 is subtracted as three hours. Two-digit years turn at 69: 69 is 1969
  // and 68 is 2068. A weekday must be a real name but need not fit the date, so "mon" passes for
  // 10 October 2023, a Tuesday. The year limits apply after the offset: 0001-01-01T00:00:00+01:00
  // falls one hour before the minimum and is refused.
  const Case cases[] = {
      // With a zone of their own.
      {"2023-10-10T13:55:36.123456789+02:00", "2023-10-10T11:55:36.123456789Z"},
      {"2023-10-10T13:55:36+02:00", "2023-10-10T11:55:36Z"},
      {"2023-10-10T13:55:36Z", "2023-10-10T13:55:36Z"},
      {"2023-10-10T13:55:36-05:30", "2023-10-10T19:25:36Z"},
      {"2023-10-10 13:55:36.5+02:00", "2023-10-10T11:55:36.5Z"},
      {"2023-10-10 13:55:36Z", "2023-10-10T13:55:36Z"},
      {"10/Oct/2023:13:55:36 +0200", "2023-10-10T11:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 +0200", "2023-10-10T11:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 UTC", "2023-10-10T13:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 GMT", "2023-10-10T13:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 XYZ", "2023-10-10T13:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 GMT+3", "2023-10-10T10:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 GMT-11", "2023-10-11T00:55:36Z"},
      {"10 Oct 23 13:55 +0200", "2023-10-10T11:55:00Z"},
      {"10 Oct 23 13:55 UTC", "2023-10-10T13:55:00Z"},
      {"Tuesday, 10-Oct-23 13:55:36 UTC", "2023-10-10T13:55:36Z"},
      {"Tue Oct 10 13:55:36 +0200 2023", "2023-10-10T11:55:36Z"},
      {"Tue Oct 10 13:55:36 UTC 2023", "2023-10-10T13:55:36Z"},
      {"Tue Oct  3 13:55:36 UTC 2023", "2023-10-03T13:55:36Z"},
      {"Tue Oct 3 13:55:36 UTC 2023", "2023-10-03T13:55:36Z"},
      // Without: the local zone, UTC here.
      {"2023-10-10 13:55:36.123", "2023-10-10T13:55:36.123Z"},
      {"2023-10-10 13:55:36,123", "2023-10-10T13:55:36.123Z"},
      {"2023-10-10 13:55:36", "2023-10-10T13:55:36Z"},
      {"2023-10-10T13:55:36.123", "2023-10-10T13:55:36.123Z"},
      {"2023-10-10T13:55:36", "2023-10-10T13:55:36Z"},
      {"2023-10-10", "2023-10-10T00:00:00Z"},
      {"Tue Oct 10 13:55:36 2023", "2023-10-10T13:55:36Z"},
      {"Tue Oct  3 13:55:36 2023", "2023-10-03T13:55:36Z"},
      // Common rules.
      {"  2023-10-10T13:55:36Z \n", "2023-10-10T13:55:36Z"},
      {"10/OCT/2023:13:55:36 +0200", "2023-10-10T11:55:36Z"},
      {"mon, 10 oct 2023 13:55:36 +0200", "2023-10-10T11:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36.75 +0200", "2023-10-10T11:55:36.75Z"},
      {"2023-10-10T13:55:36,25Z", "2023-10-10T13:55:36.25Z"},
      {"2023-10-10T13:55:36.1234567891234Z", "2023-10-10T13:55:36.123456789Z"},
      {"10 Oct 69 13:55 UTC", "1969-10-10T13:55:00Z"},
      {"10 Oct 68 13:55 UTC", "2068-10-10T13:55:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      // Dates and times that do not exist, and texts that are not fully consumed.
      {"2023-04-31", "none"},
      {"2023-02-29", "none"},
      {"1900-02-29T00:00:00Z", "none"},
      {"2023-13-01", "none"},
      {"2023-00-10", "none"},
      {"2023-10-00", "none"},
      {"2023-10-10T24:00:00Z", "none"},
      {"2023-10-10T13:60:00Z", "none"},
      {"2023-10-10T13:55:60Z", "none"},
      {"2023-10-10T13:55:36Zjunk", "none"},
      {"2023-10-10T13:55:36+0200", "none"},
      {"2023-10-10T13:55:36+24:00", "none"},
      {"2023-10-10T13:55:36.+02:00", "none"},
      {"2023-10-10T13:55", "none"},
      {"Foo, 10 Oct 2023 13:55:36 UTC", "none"},
      {"Tue, 10 Oct 2023 13:55:36 UT", "none"},
      {"Tue, 10 Oct 2023 13:55:36 ABCDEF", "none"},
      {"Tue, 10 Oct 2023 13:55:36 +2500", "none"},
      {"10/Oct/2023:13:55:36", "none"},
      {"13:55:36", "none"},
      {"yesterday", "none"},
      {"", "none"},
      {" \t ", "none"},
      // The edges of what can be written.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00+01:00", "none"},
      {"0000-06-01T00:00:00Z", "none"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-01:00", "none"},
      // Numeric texts go through the numeric path first.
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000.5", "2023-11-14T22:13:20.5Z"},
      {"-1", "1969-12-31T23:59:59Z"},
      {"99999999999999999999", "none"},
      {"99999999999999999999999.5", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(parseTimestampString(c.input)), c.want) << "input: " << c.input;
  }
}

TEST(ParseTimestampStringTest, ZoneLessLayoutsUseTheLocalZone) {
  LocalZone zone("Etc/GMT-2");  // two hours east of UTC
  // Only rows without a zone of their own move by two hours. The last two straddle the minimum:
  // 02:00:00 local is exactly the first representable second in UTC, and one second earlier there
  // is nothing to return.
  const Case cases[] = {
      {"2023-10-10 13:55:36,123", "2023-10-10T11:55:36.123Z"},
      {"2023-10-10T13:55:36", "2023-10-10T11:55:36Z"},
      {"2023-10-10", "2023-10-09T22:00:00Z"},
      {"Tue Oct 10 13:55:36 2023", "2023-10-10T11:55:36Z"},
      {"2023-10-10T13:55:36+02:00", "2023-10-10T11:55:36Z"},
      {"2023-10-10T13:55:36Z", "2023-10-10T13:55:36Z"},
      {"0001-01-01 02:00:00", "0001-01-01T00:00:00Z"},
      {"0001-01-01 01:59:59", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(parseTimestampString(c.input)), c.want) << "input: " << c.input;
  }
}

// An abbreviation that belongs to the local zone brings its own offset, even in the wrong season:
// 13:55:36 CEST in January is read at +02:00 and gives 11:55:36Z, although Berlin is then at
// +01:00. EST is not a name of this zone, so it counts as offset zero.
TEST(ParseTimestampStringTest, LocalZoneAbbreviationsAndTransitions) {
  LocalZone zone("Europe/Berlin");
  // Around the transitions, wall times an hour apart can be one second apart in UTC and the
  // reverse. In March 01:59:59 is 00:59:59Z and 03:00:00 is 01:00:00Z; in October the same two
  // readings are 23:59:59Z and 02:00:00Z, two hours and a second apart.
  const Case cases[] = {
      {"Tue, 10 Oct 2023 13:55:36 CEST", "2023-10-10T11:55:36Z"},
      {"Tue, 10 Jan 2023 13:55:36 CET", "2023-01-10T12:55:36Z"},
      // The other name of the zone, as used half a year away.
      {"Tue, 10 Jan 2023 13:55:36 CEST", "2023-01-10T11:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 CET", "2023-10-10T12:55:36Z"},
      {"Tue, 10 Oct 2023 13:55:36 EST", "2023-10-10T13:55:36Z"},
      // Local wall times on both sides of the transitions of 2023.
      {"2023-03-26 01:59:59", "2023-03-26T00:59:59Z"},
      {"2023-03-26 03:00:00", "2023-03-26T01:00:00Z"},
      {"2023-10-29 01:59:59", "2023-10-28T23:59:59Z"},
      {"2023-10-29 03:00:00", "2023-10-29T02:00:00Z"},
      {"2023-07-01", "2023-06-30T22:00:00Z"},
      {"2023-12-01", "2023-11-30T23:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(parseTimestampString(c.input)), c.want) << "input: " << c.input;
  }
}

TEST(ParseTimestampStringTest, ReloadingTheZoneDropsCachedOffsets) {
  {
    // The inner scope ends this zone before the next one is set. Parsing here fills the offset
    // cache, so the same text read below would still give 13:55:36Z if the cache outlived the
    // change.
    LocalZone zone("UTC");
    EXPECT_EQ(text(parseTimestampString("2023-10-10 13:55:36")), "2023-10-10T13:55:36Z");
  }
  LocalZone zone("Etc/GMT-2");
  EXPECT_EQ(text(parseTimestampString("2023-10-10 13:55:36")), "2023-10-10T11:55:36Z");
}

// The unit follows from the absolute value: seconds below 10^12, milliseconds from there,
// microseconds from 10^15 and nanoseconds from 10^18. Negative values use the same thresholds, so
// -1000000000000 is milliseconds while -1500 is 25 minutes before 1970. The smallest 64-bit value
// is in the table because its absolute value does not fit the type and cannot be had by plain
// negation.
TEST(ParseUnixTimestampTest, IntegerUnitsByMagnitude) {
  const struct {
    std::int64_t value;
    std::string want;
  } cases[] = {
      {1700000000, "2023-11-14T22:13:20Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {1700000000123456, "2023-11-14T22:13:20.123456Z"},
      {1700000000123456789, "2023-11-14T22:13:20.123456789Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1500, "1969-12-31T23:35:00Z"},
      {999999999999, "none"},  // seconds: the year 33658
      {1000000000000, "2001-09-09T01:46:40Z"},
      {999999999999999, "none"},  // milliseconds: the year 33658 again
      {1000000000000000, "2001-09-09T01:46:40Z"},
      {1000000000000000000, "2001-09-09T01:46:40Z"},
      {-1000000000000, "1938-04-24T22:13:20Z"},
      {-1000000000123, "1938-04-24T22:13:19.877Z"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(parseUnixIntTimestamp(c.value)), c.want) << "value: " << c.value;
  }
}

TEST(ParseUnixTimestampTest, FloatingPointUnitsRoundAsDoubles) {
  const struct {
    double value;
    std::string want;
  } cases[] = {
      {1700000000.123, "2023-11-14T22:13:20.122999906Z"},
      {1700000000.5, "2023-11-14T22:13:20.5Z"},
      {1.7e9, "2023-11-14T22:13:20Z"},
      {-1.5, "1969-12-31T23:59:58.5Z"},
      {1e12, "2001-09-09T01:46:40Z"},
      {1700000000123.5, "2023-11-14T22:13:20.123500032Z"},     // times 1e6 rounds
      {1700000000123456.7, "2023-11-14T22:13:20.123456768Z"},  // times 1e3 rounds
      {1.7e18, "2023-11-14T22:13:20Z"},
      {9.3e18, "none"},
      {-9.3e18, "none"},
      {1e300, "none"},
      {std::numeric_limits<double>::infinity(), "none"},
      {std::numeric_limits<double>::quiet_NaN(), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(parseUnixFloatTimestamp(c.value)), c.want) << "value: " << c.value;
  }
}

// The grammar is narrower than that of JSON numbers: surrounding spaces, one sign, digits and a
// decimal fraction are accepted, but no exponent, digit separator or hexadecimal.
// 9223372036854775808 is one past the 64-bit maximum and is refused.
TEST(ParseUnixTimestampTest, NumericText) {
  const Case cases[] = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {" +1700000000 ", "2023-11-14T22:13:20Z"},
      {"-1700000000123", "1916-02-18T01:46:39.877Z"},
      {"1700000000.123", "2023-11-14T22:13:20.122999906Z"},
      {"9223372036854775807", "2262-04-11T23:47:16.854775807Z"},
      {"9223372036854775808", "none"},
      {"+-1", "none"},
      {"--1", "none"},
      {"1_000", "none"},
      {"17e8", "none"},
      {"0x10", "none"},
      {"", "none"},
      {"+", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(parseNumericTimestamp(c.input)), c.want) << "input: " << c.input;
  }
}

// JSON numbers are read as doubles, so an integer can lose digits that parseUnixIntTimestamp would
// keep: 1700000000123456789 ends in .1234568 here and in .123456789 there. Strings take the text
// rules, and booleans, null, objects and arrays give no time.
TEST(ParseTimestampValueTest, ByKind) {
  LocalZone zone("UTC");
  const Case cases[] = {
      {R"(1700000000)", "2023-11-14T22:13:20Z"},
      {R"(1.7e9)", "2023-11-14T22:13:20Z"},
      {R"(1700000000123)", "2023-11-14T22:13:20.123Z"},
      {R"(1700000000123456)", "2023-11-14T22:13:20.123456Z"},
      {R"(1700000000.5)", "2023-11-14T22:13:20.5Z"},
      {R"(1e19)", "none"},  // plain "10000000000000000000" is not a 64-bit integer
      // A double's shortest digits, not its exact value: 1700000000123456789 is the double
      // 1700000000123456768, whose shortest form is 1700000000123456800.
      {R"(1700000000123456789)", "2023-11-14T22:13:20.1234568Z"},
      {R"(1700000000123456789.0)", "2023-11-14T22:13:20.1234568Z"},
      {R"(4258915004106101664)", "2104-12-16T23:56:44.106102Z"},
      {R"(-1533153804216532423)", "1921-06-02T03:56:35.7834675Z"},
      {R"(1.7e18)", "2023-11-14T22:13:20Z"},
      {R"(9.007199254740993e15)", "2255-06-05T23:47:34.740992Z"},
      // Each side of each magnitude threshold (seconds below 10^12 run past year 9999).
      {R"(999999999999)", "none"},
      {R"(1e12)", "2001-09-09T01:46:40Z"},
      {R"(999999999999999)", "none"},
      {R"(1e15)", "2001-09-09T01:46:40Z"},
      {R"(999999999999999872)", "none"},                  // 9.999999999999999e17: microseconds
      {R"(999999999999999999)", "2001-09-09T01:46:40Z"},  // the double 1e18: nanoseconds
      {R"(1e18)", "2001-09-09T01:46:40Z"},
      {R"(-1e18)", "1938-04-24T22:13:20Z"},
      {R"(1.5e-7)", "1970-01-01T00:00:00.00000015Z"},
      {R"("1700000000.5")", "2023-11-14T22:13:20.5Z"},
      {R"("2023-10-10T13:55:36+02:00")", "2023-10-10T11:55:36Z"},
      {R"(true)", "none"},
      {R"(null)", "none"},
      {R"({"ts":1700000000})", "none"},
      {R"([1700000000])", "none"},
  };
  for (const Case& c : cases) {
    // The value is wrapped in an object with a single member, so it arrives through the same
    // decoder as a real payload and members.at(0) is the value under test.
    const std::optional<JsonObject> decoded = decodeJSONObject(R"({"v":)" + c.input + "}");
    // An assertion that stops the test is needed here, as the next line dereferences the optional.
    ASSERT_TRUE(decoded) << c.input;
    EXPECT_EQ(text(parseTimestampValue(decoded->members.at(0).value)), c.want)
        << "value: " << c.input;
  }
}

// The order of preference is the parser's own, not the payload's: datetime wins although it comes
// last in its row. A member that cannot be read is passed over for the next one, but year 1 is a
// readable time and ends the search even though it equals the zero time. Names are matched by
// exact case, so "Time" is not found. A null payload decodes successfully and simply has no
// members.
TEST(ParseJSONTimestampTest, FirstReadableMemberInOrder) {
  LocalZone zone("UTC");
  const Case cases[] = {
      {R"({"ts":1700000000})", "2023-11-14T22:13:20Z"},
      {R"({"@timestamp":"garbage","time":"2023-10-10T13:55:36+02:00"})", "2023-10-10T11:55:36Z"},
      {R"({"event_time":"2023-10-10","date":"2023-10-11","datetime":"2023-10-12"})",
       "2023-10-12T00:00:00Z"},
      {R"({"timestamp":true,"ts":1700000000})", "2023-11-14T22:13:20Z"},
      {R"({"timestamp":null,"time":{"a":1},"date":"2023-10-10"})", "2023-10-10T00:00:00Z"},
      {R"({"@timestamp":"0001-01-01T00:00:00Z","time":"2023-10-10"})", "0001-01-01T00:00:00Z"},
      {R"({"Time":"2023-10-10"})", "none"},
      {R"({"when":"2023-10-10"})", "none"},
      {R"({"ts":"garbage","ts":1700000000})", "2023-11-14T22:13:20Z"},
      {R"(null)", "none"},
  };
  for (const Case& c : cases) {
    const std::optional<JsonObject> decoded = decodeJSONObject(c.input);
    ASSERT_TRUE(decoded) << c.input;
    EXPECT_EQ(text(parseJSONTimestamp(*decoded)), c.want) << "payload: " << c.input;
  }
}

// The stamp first gets the year of now and drops back one year if that puts it more than a day
// ahead. With now at 1 January 2024, "Jan 2 00:00:00" is exactly a day ahead and stays in 2024,
// while one second later becomes 2023. The date is checked in the year of now before the step
// back: 29 February is refused in 2023, but read in January 2024 it is valid, then moves to 2023
// and comes out as 1 March.
TEST(ParseSyslogTimestampTest, YearFromTheClockWithRollback) {
  LocalZone zone("UTC");
  // These reference times carry a Z, so they do not depend on the local zone.
  const Time newYear = parseTimestampString("2024-01-01T00:00:00Z").value();
  const Time midJanuary = parseTimestampString("2024-01-15T00:00:00Z").value();
  const Time march2024 = parseTimestampString("2024-03-01T00:00:00Z").value();
  const Time june2023 = parseTimestampString("2023-06-01T00:00:00Z").value();
  const struct {
    std::string input;
    Time now;
    std::string want;
  } cases[] = {
      {"Oct 3 10:00:00", newYear, "2023-10-03T10:00:00Z"},
      {"Oct  3 10:00:00", newYear, "2023-10-03T10:00:00Z"},
      {"Jan 1 12:00:00", newYear, "2024-01-01T12:00:00Z"},
      {"Jan 2 00:00:00", newYear, "2024-01-02T00:00:00Z"},  // exactly a day ahead
      {"Jan 2 00:00:01", newYear, "2023-01-02T00:00:01Z"},
      {"Dec 31 23:59:59", newYear, "2023-12-31T23:59:59Z"},
      {"Feb 29 12:00:00", june2023, "none"},
      {"Feb 29 12:00:00", march2024, "2024-02-29T12:00:00Z"},
      {"Feb 29 12:00:00", midJanuary, "2023-03-01T12:00:00Z"},
      {"oct 3 10:00:00", newYear, "2023-10-03T10:00:00Z"},
      {"Oct 3 10:00:00.250", newYear, "2023-10-03T10:00:00.25Z"},
      {"Oct 3 10:00", newYear, "none"},
      {"Oct 3 10:00:00 2023", newYear, "none"},
      {"Oct 32 10:00:00", newYear, "none"},
      {"   ", newYear, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(parseSyslogTimestamp(c.input, c.now)), c.want)
        << "input: " << c.input << " now: " << FormatRFC3339(c.now);
  }
}

TEST(ParseSyslogTimestampTest, LocalZoneTwoHoursEast) {
  LocalZone zone("Etc/GMT-2");
  const Time newYear = parseTimestampString("2024-01-01T00:00:00Z").value();
  EXPECT_EQ(text(parseSyslogTimestamp("Oct 3 10:00:00", newYear)), "2023-10-03T08:00:00Z");
  // 23:00 UTC on 31 December is already 2024 on the local calendar.
  const Time lateEvening = parseTimestampString("2023-12-31T23:00:00Z").value();
  // Taking the year from UTC would give 2023 and an answer a whole year too early.
  EXPECT_EQ(text(parseSyslogTimestamp("Jan 1 00:30:00", lateEvening)), "2023-12-31T22:30:00Z");
}

// The cached offsets answer as a fresh reading of the zone would, in whatever order the
// lines come: a year apart (a December stamp read in January is tried in both years), on both
// sides of a transition, and back again.
TEST(ParseSyslogTimestampTest, CachedOffsetsAnswerAsAFreshZoneInAnyOrder) {
  LocalZone zone("Europe/Berlin");
  const Time january = parseTimestampString("2027-01-03T07:00:00Z").value();
  const Time april = parseTimestampString("2027-04-02T12:00:00Z").value();
  // The January lines are tried in 2027 and then in 2026, which puts offsets of both years in
  // play. 31 October is a transition day in 2027 but an ordinary winter day in 2026, so an offset
  // kept from the first try would be wrong for the second. 28 March 2027 is the spring transition,
  // read on both sides.
  const struct {
    std::string input;
    Time now;
  } lines[] = {
      {"Dec 22 00:00:00", january}, {"Jan  2 23:59:59", january}, {"Dec 22 00:00:01", january},
      {"Mar 28 01:59:59", april},   {"Mar 28 03:00:00", april},   {"Oct 31 02:30:00", january},
      {"Oct 31 03:00:00", january}, {"Mar 28 01:00:00", april},   {"Dec 31 23:59:59", january},
  };
  // This pass runs to the end before any reload, so each line meets whatever offsets the earlier
  // ones left behind.
  std::vector<std::string> warm;
  for (const auto& line : lines) warm.push_back(text(parseSyslogTimestamp(line.input, line.now)));
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    ReloadLocalZone();  // every cached offset dropped: the zone is read afresh
    EXPECT_EQ(warm[i], text(parseSyslogTimestamp(lines[i].input, lines[i].now)))
        << "input: " << lines[i].input;
  }
  // Comparing the two passes would not notice an error common to both, so a few answers are fixed
  // as text.
  EXPECT_EQ(warm[0], "2026-12-21T23:00:00Z");
  EXPECT_EQ(warm[3], "2027-03-28T00:59:59Z");
  EXPECT_EQ(warm[4], "2027-03-28T01:00:00Z");
  EXPECT_EQ(warm[6], "2026-10-31T02:00:00Z");
}

// One reading time's stamps read through the kept last stamp answer as each read alone, in
// runs of the same stamp, after stamps that read as nothing, and back to an earlier one.
TEST(SyslogStampsTest, AnswersAsEachStampReadAlone) {
  LocalZone zone("Europe/Berlin");
  const Time january = parseTimestampString("2027-01-03T07:00:00Z").value();
  // Repeats exercise the kept answer, including a kept failure for "Feb 30". "Jan  3" and "Jan 3"
  // differ as text but must give the same time. "Jan  4 08:00:00" is exactly a day after the
  // January reading time, 08:00 in Berlin, and so stays in 2027.
  const std::string stamps[] = {
      "Dec 22 00:00:00", "Dec 22 00:00:00", "Dec 22 00:00:01",
      "Feb 30 10:00:00", "Feb 30 10:00:00", "Dec 22 00:00:01",
      "Jan  3 08:00:00", "Jan 3 08:00:00",  "",
      "Jan  4 08:00:00", "Dec 22 00:00:00", "Dec 22 00:00:00",
  };
  // The second round passes the zero time, which stands for the current clock.
  for (const Time& now : {january, Time{}}) {
    SyslogStamps kept(now);
    for (const std::string& stamp : stamps) {
      EXPECT_EQ(text(kept.read(stamp)), text(parseSyslogTimestamp(stamp, now)))
          << "stamp: " << stamp << " now: " << FormatRFC3339(now);
    }
  }
  SyslogStamps kept(january);
  EXPECT_EQ(text(kept.read("Dec 22 00:00:00")), "2026-12-21T23:00:00Z");
  EXPECT_EQ(text(kept.read("Dec 22 00:00:00")), "2026-12-21T23:00:00Z");
  EXPECT_EQ(text(kept.read("Jan  3 08:00:00")), "2027-01-03T07:00:00Z");
  // A failure after a success must replace the kept answer; otherwise the time of the previous
  // stamp would be returned.
  EXPECT_EQ(text(kept.read("Feb 30 10:00:00")), "none");
}

TEST(ParseSyslogTimestampTest, ZeroNowMeansTheClock) {
  LocalZone zone("UTC");
  // Taken literally, the zero time would put the stamp in year 1; the bounds below show that the
  // real clock was used.
  const std::optional<Time> t = parseSyslogTimestamp("Jan 1 00:00:00", Time{});
  ASSERT_TRUE(t.has_value());
  // The clock is read after the parse, so it is not behind the reading the parser used and the
  // upper bound holds even if a second passes between them.
  const Time now = Now();
  // 1 January of this year, or of the last one when the clock reads 1 January itself.
  EXPECT_LE(t->unixSeconds, now.unixSeconds + 86400);
  // At the end of a leap year 1 January lies almost 366 days back; 367 leaves a day to spare.
  EXPECT_GT(t->unixSeconds, now.unixSeconds - 367 * 86400);
  // Dropping the four digits of the year lets the check hold in whatever year the test runs.
  EXPECT_EQ(FormatRFC3339(*t).substr(4), "-01-01T00:00:00Z");
}

// A parsed time is taken only for an empty source kind or exactly "file"; "File" does not match. A
// zero time never overwrites what the event already has. The word "kept" is no timestamp, so
// finding it afterwards proves that the field was left alone.
TEST(MaybeSetParsedTimestampTest, OnlyFileEventsTakeParsedTimes) {
  const Time parsed = at(1700000000, 500'000'000);
  const struct {
    std::string sourceKind;
    bool zero;
    std::string want;
  } cases[] = {
      {"", false, "2023-11-14T22:13:20.5Z"},
      {"file", false, "2023-11-14T22:13:20.5Z"},
      {"journal", false, "kept"},
      {"service", false, "kept"},
      {"File", false, "kept"},
      {"file", true, "kept"},
  };
  for (const auto& c : cases) {
    Event event;
    event.Timestamp = "kept";
    event.SourceKind = c.sourceKind;
    maybeSetParsedTimestamp(event, c.zero ? Time{} : parsed);
    EXPECT_EQ(event.Timestamp, c.want) << "source kind: " << c.sourceKind;
  }
}

}  // namespace
}  // namespace quillmere::logs
