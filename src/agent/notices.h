// Notices: the warnings of start-up and the certificate's expiry, and the time texts they
// and the status file are written in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quillmere::agent {

// Whole seconds of the wall clock now.
std::chrono::sys_seconds wallClockNow();
// RFC 3339 in UTC to the second ("2026-03-05T14:07:09Z"), and back; nullopt for any other
// text.
std::string formatUTC(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> parseUTC(std::string_view text);
// How long ago, for people: "12s ago", "4m12s ago", "3h4m ago", "2d3h ago" (a time in the
// future reads "0s ago").
std::string formatAge(std::chrono::seconds age);
// Whole days from `now` until `t` (negative once it is past), rounded towards the past.
std::int64_t daysUntil(std::chrono::sys_seconds t, std::chrono::sys_seconds now);
// "1 day", "0 days", "12 days".
std::string daysText(std::int64_t n);

// The warnings logged right before the start line: a server URL whose scheme is http, and
// every key of the configuration file that names no setting.
void logStartupWarnings(const config::Config& cfg,
                        const std::vector<config::UnknownKey>& unknownKeys);
// The unknown key's warning, with the known key it most resembles.
std::string unknownKeyWarning(const config::UnknownKey& key);

// The client certificate's expiry, told at start and then at most once a day: a warning
// when fewer than 30 days are left, an error once it has expired.
struct CertificateExpiryNotice {
  std::chrono::sys_seconds notAfter{};
  std::optional<std::chrono::steady_clock::time_point> last;

  // Logs what is due at `wallNow`, unless a notice was logged less than a day before
  // `now`; true when it logged.
  bool maybeLog(std::chrono::sys_seconds wallNow, std::chrono::steady_clock::time_point now);
};

}  // namespace quillmere::agent
