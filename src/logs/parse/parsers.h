// The line parsers (JSON, nginx access, syslog) and the package's fixed patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logs/event.h"
#include "logs/instant.h"

namespace re2 {
class RE2;
}

namespace quillmere::logs {

class SyslogStamps;

// Compiles one of the package's fixed patterns (Latin-1, see parsers.cpp). A pattern that
// does not compile is a defect of the build: the program stops at start with a message.
const re2::RE2& compilePattern(const char* name, std::string_view pattern);

// Runs the parser named `parser` (normalised first: "json", "syslog", "nginx_access";
// anything else runs nothing) over event.Message. True when it recognised the message.
bool applyParser(Event& event, std::string_view parser);
// applyParser for a name normalizeParser already gave, such as a normalised source's Parser:
// a pass names the same parser for every event of a source.
bool applyNormalizedParser(Event& event, std::string_view parser);
bool applyJSONParser(Event& event);
// The parsers' patterns (RE2 syntax, compiled in Latin-1 mode).
inline constexpr std::string_view kSyslogLinePattern =
    R"(^([A-Z][a-z]{2}\s+\d+\s+\d\d:\d\d:\d\d)\s+(\S+)\s+([^\[:]+)(?:\[(\d+)\])?:\s*(.*)$)";
inline constexpr std::string_view kNginxAccessPattern =
    R"re(^(\S+)\s+\S+\s+\S+\s+\[([^\]]+)\]\s+"([A-Z]+)\s+([^\s"]+)\s+HTTP/[^"]+"\s+(\d{3})\s+(\S+))re";

// The groups of kSyslogLinePattern in a line, as views into it (a group that took no part
// is empty), or nullopt when the line does not match.
struct SyslogLine {
  std::string_view timestamp, host, identifier, pid, message;
};
std::optional<SyslogLine> matchSyslogLine(std::string_view text);
// The groups of kNginxAccessPattern, likewise.
struct NginxAccessLine {
  std::string_view client, timeLocal, method, path, status, bodyBytes;
};
std::optional<NginxAccessLine> matchNginxAccessLine(std::string_view text);
// What the syslog parser reads in a message, as views into it: the severity of a priority
// prefix (set even when the rest does not match), and when the rest matches, the groups
// trimmed and the time its stamp gives. nullopt for a blank message.
struct ParsedSyslog {
  std::optional<std::int64_t> severity;
  bool matched = false;
  std::optional<Time> time;
  std::string_view host, identifier, pid;
  std::string_view message;  // as it stands in the line, not compacted
};
std::optional<ParsedSyslog> parseSyslog(std::string_view message, const Time& now);
// The same, with the stamps of the lines read at the same time as `message`.
std::optional<ParsedSyslog> parseSyslog(std::string_view message, SyslogStamps& stamps);
// The compact form of a message part: `part` itself when it already is compact, else its
// compact form in `scratch`. Empty when the part compacts to nothing.
std::string_view compactMessagePart(std::string_view part, std::string& scratch);
bool applySyslogParser(Event& event);
bool applyNginxAccessParser(Event& event);

}  // namespace quillmere::logs
