// The host's local time zone, which the timestamp reader takes for texts that carry no zone of
// their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::logs {

// Re-reads the host's local zone (tzset) and drops every cached offset: call it after
// changing TZ. The zone is read once when the program starts.
void ReloadLocalZone() noexcept;

// The instant of a local wall time, given as its seconds read as if it were UTC.
std::int64_t localToUnix(std::int64_t wallSeconds) noexcept;
// The offset east of UTC, in seconds, that the local zone gives the abbreviation `name`
// around `approx`; nullopt when the local zone does not use that name then.
std::optional<std::int64_t> localAbbreviationOffset(std::string_view name,
                                                    std::int64_t approx) noexcept;
// The local calendar year that holds the instant.
std::int64_t localYear(std::int64_t unixSeconds) noexcept;

}  // namespace quillmere::logs
