// What the agent tells an operator before it is too late: the warnings of start-up (a server
// URL in clear text, settings that do not apply) and the client certificate's expiry; and the
// time texts these, the status and the checks show.
#include "agent/notices.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "client/client.h"
#include "common/log.h"
#include "common/strings.h"

namespace quillmere::agent {
namespace {

using std::chrono::sys_seconds;

// The comparison is strict: with exactly 30 days left there is no warning yet, one second later
// there is.
constexpr std::chrono::days kExpiryWarningWindow{30};
constexpr std::chrono::hours kExpiryNoticeInterval{24};

constexpr std::string_view kReenrollAdvice = "re-enroll with -f and a new enrollment token";

}  // namespace

sys_seconds wallClockNow() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The fallback for a time gmtime_r cannot break down has the usual shape, but parseUTC refuses it
// because month 0 is not a valid date.
std::string formatUTC(sys_seconds t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm utc {};
  if (::gmtime_r(&secs, &utc) == nullptr) return "0000-00-00T00:00:00Z";
  char text[32];
  const int n =
      std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string(text, static_cast<std::size_t>(n));
}

std::optional<sys_seconds> parseUTC(std::string_view text) {
  // Only the form formatUTC writes: 20 characters, digits where it puts them.
  constexpr std::string_view kShape = "9999-99-99T99:99:99Z";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '9' in the shape stands for any digit; every other character must match exactly, so a
    // lowercase "t" or an offset such as "+00:00" is refused.
    if (kShape[i] == '9' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  // Needs the shape check above: it subtracts '0' without looking, so it may only be given
  // positions known to hold digits.
  const auto number = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // ok() refuses dates that do not exist, such as 2023-02-29. A leap second written as 60 is
  // refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// Shows at most the two largest units and cuts off the rest: 3725 seconds give "1h2m ago", 90061
// give "1d1h ago". A negative age, as after the clock was set back, shows as "0s ago".
std::string formatAge(std::chrono::seconds age) {
  const std::int64_t s = std::max<std::int64_t>(age.count(), 0);
  if (s < 60) return std::to_string(s) + "s ago";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s ago";
  if (s < 86400) return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m ago";
  return std::to_string(s / 86400) + "d" + std::to_string(s % 86400 / 3600) + "h ago";
}

// Rounds down, not towards zero: 36 hours ahead is 1, 12 hours ahead is 0, and one second past is
// already -1.
std::int64_t daysUntil(sys_seconds t, sys_seconds now) {
  return std::chrono::floor<std::chrono::days>(t - now).count();
}

std::string daysText(std::int64_t n) { return std::to_string(n) + (n == 1 ? " day" : " days"); }

std::string unknownKeyWarning(const config::UnknownKey& key) {
  std::string line =
      "unknown configuration key " + strings::Quote(strings::Clip(key.key)) + " ignored";
  if (!key.suggestion.empty()) line += "; did you mean " + strings::Quote(key.suggestion) + "?";
  return line;
}

// A URL that EndpointOf cannot parse gives no warning here; the unknown keys are still reported.
void logStartupWarnings(const config::Config& cfg,
                        const std::vector<config::UnknownKey>& unknownKeys) {
  if (StatusOr<client::Endpoint> endpoint = client::EndpointOf(cfg.ServerURL);
      endpoint && endpoint->scheme == "http") {
    log::Print(log::Priority::Warning,
               "server_url uses http: the enrollment token, the certificate request and every "
               "call travel in clear text, and there is no mutual TLS; use https");
  }
  for (const config::UnknownKey& key : unknownKeys) {
    log::Print(log::Priority::Warning, unknownKeyWarning(key));
  }
}

// Expiry is judged by the wall clock, the interval by the steady clock, so setting the system time
// neither silences nor repeats the notice. Returns true only when a line was logged.
bool CertificateExpiryNotice::maybeLog(sys_seconds wallNow,
                                       std::chrono::steady_clock::time_point now) {
  if (last && now - *last < kExpiryNoticeInterval) return false;
  const std::string date = formatUTC(notAfter);
  // The very second of notAfter already counts as expired, so the branch below always has time
  // left, though its text may say "0 days".
  if (notAfter <= wallNow) {
    log::Errorf("client certificate has expired ({}); {}", date, kReenrollAdvice);
  } else if (notAfter - wallNow < kExpiryWarningWindow) {
    log::Warnf("client certificate expires in {} ({}); {}", daysText(daysUntil(notAfter, wallNow)),
               date, kReenrollAdvice);
  } else {
    return false;
  }
  // Reached only after a notice, so calls made before the window opens do not delay the first
  // warning. Both messages share this time: a certificate that expires just after a warning is
  // reported as expired once the 24 hours are over.
  last = now;
  return true;
}

}  // namespace quillmere::agent
