// The warnings of start-up and the certificate's expiry, and the time texts they show.
#include "agent/notices.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using test::LogCapture;

// Falls back to the epoch after recording the failure, so a bad literal fails the test without
// dereferencing an empty optional.
sys_seconds at(std::string_view text) {
  std::optional<sys_seconds> t = parseUTC(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(sys_seconds{});
}

TEST(TimeText, UTCToTheSecondBothWays) {
  // Covers the epoch, a leap day in a century year divisible by 400, an ordinary time, and the
  // last second that fits a four-digit year.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709647629, "2024-03-05T14:07:09Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (auto [secs, text] : cases) {
    EXPECT_EQ(formatUTC(sys_seconds(std::chrono::seconds(secs))), text);
    EXPECT_EQ(parseUTC(text), sys_seconds(std::chrono::seconds(secs))) << text;
  }
  // Parsing accepts one fixed form. Refused are a missing Z, a blank for the T, a short or signed
  // field, dates that do not exist such as 29 February 2023, out-of-range times including second
  // 60, fractions and numeric offsets.
  for (const char* bad :
       {"", "2024-03-05T14:07:09", "2024-03-05 14:07:09Z", "2024-3-05T14:07:09Z",
        "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z",
        "2024-03-05T24:00:00Z", "2024-03-05T14:60:00Z", "2024-03-05T14:07:60Z",
        "2024-03-05T14:07:09.5Z", "2024-03-05T14:07:09+00:00", "+024-03-05T14:07:09Z"}) {
    EXPECT_EQ(parseUTC(bad), std::nullopt) << bad;
  }
}

TEST(TimeText, AgesAndDays) {
  // An age shows at most two units and drops the rest: 11040 s is 3 h and 4 min, hence "3h4m ago".
  // A negative age, as after a clock step, shows as zero.
  const std::pair<std::int64_t, const char*> ages[] = {
      {-5, "0s ago"},      {0, "0s ago"},         {12, "12s ago"},      {59, "59s ago"},
      {60, "1m0s ago"},    {252, "4m12s ago"},    {3599, "59m59s ago"}, {3600, "1h0m ago"},
      {11040, "3h4m ago"}, {86399, "23h59m ago"}, {86400, "1d0h ago"},  {183600, "2d3h ago"},
  };
  for (auto [secs, want] : ages) EXPECT_EQ(formatAge(std::chrono::seconds(secs)), want) << secs;

  const sys_seconds now = at("2026-03-05T12:00:00Z");
  // Days are rounded down, not towards zero: 29 days and 23 hours give 29, and one second past the
  // end gives -1, which keeps "just expired" apart from "less than a day left".
  EXPECT_EQ(daysUntil(now + 29 * 24h + 23h, now), 29);
  EXPECT_EQ(daysUntil(now + 1s, now), 0);
  EXPECT_EQ(daysUntil(now, now), 0);
  EXPECT_EQ(daysUntil(now - 1s, now), -1);
  EXPECT_EQ(daysText(1), "1 day");
  EXPECT_EQ(daysText(0), "0 days");
  EXPECT_EQ(daysText(30), "30 days");
}

TEST(StartupWarnings, AnHttpServerAndEveryUnknownKey) {
  config::Config cfg;
  cfg.ServerURL = "https://mgmt.example/api/v1";
  // The second key holds a real line feed; it must appear escaped in the message so that one key
  // stays one log line. An empty suggestion leaves out the question.
  const std::vector<config::UnknownKey> keys = {
      {.key = "sync_interval_secnds", .suggestion = "sync_interval_seconds"},
      {.key = "colour\n", .suggestion = ""},
  };
  {
    // The scope ends this capture before the next one begins. An https address with no unknown
    // keys logs nothing.
    LogCapture capture;
    logStartupWarnings(cfg, {});
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});
  }
  LogCapture capture;
  // The capitals check that the scheme is matched without regard to case.
  cfg.ServerURL = "HTTP://mgmt.example:8080";
  logStartupWarnings(cfg, keys);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "server_url uses http: the enrollment token, the certificate request and every "
          "call travel in clear text, and there is no mutual TLS; use https",
          R"(unknown configuration key "sync_interval_secnds" ignored; did you mean "sync_interval_seconds"?)",
          R"(unknown configuration key "colour\n" ignored)"}));
}

TEST(CertificateExpiryNotice, WarnsUnderThirtyDaysAndErrsOnceExpired) {
  const sys_seconds now = at("2026-03-05T12:00:00Z");
  struct Case {
    sys_seconds notAfter;
    const char* want;  // nullptr: nothing is due
  };
  // Walks the limits: exactly 30 days is not yet due, 29 days and 23 hours is, and a certificate
  // whose end equals the present moment already counts as expired.
  const Case cases[] = {
      {now + 30 * 24h, nullptr},
      {now + 29 * 24h + 23h,
       "client certificate expires in 29 days (2026-04-04T11:00:00Z); re-enroll with -f and a "
       "new enrollment token"},
      {now + 36h,
       "client certificate expires in 1 day (2026-03-07T00:00:00Z); re-enroll with -f and a new "
       "enrollment token"},
      {now + 1s,
       "client certificate expires in 0 days (2026-03-05T12:00:01Z); re-enroll with -f and a new "
       "enrollment token"},
      {now,
       "client certificate has expired (2026-03-05T12:00:00Z); re-enroll with -f and a new "
       "enrollment token"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    // A new notice with an empty last for each case, since otherwise the daily limit would silence
    // the later ones.
    CertificateExpiryNotice notice{.notAfter = c.notAfter, .last = {}};
    EXPECT_EQ(notice.maybeLog(now, std::chrono::steady_clock::now()), c.want != nullptr);
    EXPECT_EQ(capture.lines(),
              c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{});
  }
}

// The wall clock decides whether a notice is due and what it says; the steady clock spaces the
// notices 24 hours apart. Both are passed in, so the test moves them separately.
TEST(CertificateExpiryNotice, AtMostOnceADayAndAtOnceWhenItFirstFallsDue) {
  const sys_seconds wall = at("2026-03-05T12:00:00Z");
  const auto mono = std::chrono::steady_clock::now();
  LogCapture capture;
  CertificateExpiryNotice notice{.notAfter = wall + 30 * 24h + 1h, .last = {}};
  EXPECT_FALSE(notice.maybeLog(wall, mono));  // 30 days and an hour: not yet
  // 29 days and 23 hours remain, so the first notice comes now. The earlier call that logged
  // nothing did not start the daily wait.
  EXPECT_TRUE(notice.maybeLog(wall + 2h, mono + 2h));
  EXPECT_FALSE(notice.maybeLog(wall + 3h, mono + 3h));
  // 23 hours after the last notice is too soon; at 26 h the gap is 24 hours and 28 days remain.
  EXPECT_FALSE(notice.maybeLog(wall + 25h, mono + 25h));
  EXPECT_TRUE(notice.maybeLog(wall + 26h, mono + 26h));
  // Once expired, the error comes on the same daily rhythm.
  EXPECT_FALSE(notice.maybeLog(wall + 31 * 24h, mono + 40h));
  // The wall clock is the same as in the call before; just the steady clock moved, from 14 to 24
  // hours after the last notice.
  EXPECT_TRUE(notice.maybeLog(wall + 31 * 24h, mono + 50h));
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("client certificate expires in 29 days ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("client certificate expires in 28 days ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("client certificate has expired ")) << lines[2];
}

}  // namespace
}  // namespace quillmere::agent
