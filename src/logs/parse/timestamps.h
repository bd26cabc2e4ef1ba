// The times that log lines carry, read in the many forms log lines use, and when a parsed time
// replaces an event's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logs/event.h"
#include "logs/instant.h"
#include "logs/parse/json_object.h"

namespace quillmere::logs {

void maybeSetParsedTimestamp(Event& event, const Time& timestamp);
// The members that may hold an event's time, in the order they are tried.
inline constexpr std::array<std::string_view, 7> kJSONTimestampKeys = {
    "@timestamp", "timestamp", "time", "ts", "datetime", "date", "event_time"};
std::optional<Time> parseJSONTimestamp(const JsonObject& payload);
std::optional<Time> parseTimestampValue(const JsonValue& value);
std::optional<Time> parseTimestampString(std::string_view value);
std::optional<Time> parseNumericTimestamp(std::string_view value);
std::optional<Time> parseUnixIntTimestamp(std::int64_t value);
std::optional<Time> parseUnixFloatTimestamp(double value);
std::optional<Time> parseSyslogTimestamp(std::string_view value, const Time& now);
// The syslog stamps of lines read at one time `now`. A busy log writes many lines a second,
// each with the stamp of the line before it, which is then read once.
class SyslogStamps {
 public:
  explicit SyslogStamps(const Time& now) : now_(now) {}
  std::optional<Time> read(std::string_view stamp);

 private:
  Time now_;
  std::string last_;  // the stamp read last, empty before the first
  std::optional<Time> lastTime_;
};
// The common-log time of access lines: 10/Oct/2023:13:55:36 +0200.
std::optional<Time> parseCommonLogTimestamp(std::string_view value);

}  // namespace quillmere::logs
