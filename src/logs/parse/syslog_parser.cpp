// The syslog parser: an optional priority prefix, the time stamp, the host, the identifier
// with its process ID, and the message.
#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logs/event.h"
#include "logs/instant.h"
#include "logs/journal/journal_entry.h"
#include "logs/parse/line_walk.h"
#include "logs/parse/parsers.h"
#include "logs/parse/timestamps.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

// The syslog pattern ends in `:\s*(.*)$`, which only says that no line break follows the
// blanks after the colon. RE2 decides the part before it, which stops at that colon (a match
// with no groups ends as early as it can), and the rest is one memchr: the DFA then reads
// about a third of a typical line instead of all of it.
constexpr std::string_view kSyslogTail = R"(\s*(.*)$)";
static_assert(kSyslogLinePattern.ends_with(kSyslogTail));
const RE2& syslogHeadPattern =
    compilePattern("syslogHeadPattern",
                   kSyslogLinePattern.substr(0, kSyslogLinePattern.size() - kSyslogTail.size()));

// "<38>" and similar at the start of a line: the integer between the brackets and the text
// after them.
struct PriorityPrefix {
  std::int64_t value;
  std::string_view rest;
};

std::optional<PriorityPrefix> readPriorityPrefix(std::string_view text) {
  if (text.empty() || text.front() != '<') return std::nullopt;
  const std::size_t close = text.find('>');
  if (close == std::string_view::npos || close < 2) return std::nullopt;
  std::string_view number = trimSpace(text.substr(1, close - 1));
  if (!number.empty() && number.front() == '+') {  // from_chars knows only the minus
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-' || number.front() == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return PriorityPrefix{value, trimSpace(text.substr(close + 1))};
}

}  // namespace

std::string_view compactMessagePart(std::string_view part, std::string& scratch) {
  if (isCompactASCII(part)) return part;
  scratch.clear();
  appendCompactWhitespace(scratch, part);
  return scratch;
}

// Why the walk finds RE2's groups (and why the head of the pattern ends in one place only):
// `\d+\s+` and `(\S+)\s+` end where their class ends, and so does every `\s+` that a non-blank
// element follows. Group 3 cannot hold "[" or ":", so it ends at the first of them; it starts after
// the blanks that follow the host, except when a
// "[" or ":" comes right after those blanks: then `\s+` gives back its last blank, which is
// group 3. `(?:\[(\d+)\])?:` can then only be "[digits]:" or ":", and since `.` does not
// match a line break and `$` is the end of the text, group 5 is what follows the leading
// blanks, which may contain line breaks; a line break after them fails the whole pattern.
std::optional<SyslogLine> matchSyslogLine(std::string_view text) {
  if (!syslogHeadPattern.Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
    return std::nullopt;
  }
  SyslogLine line;
  Walk w(text);
  w.skip(3);  // month
  w.skipSpaces();
  w.skipWhile(isRegexDigit);
  w.skipSpaces();
  w.skip(8);  // hh:mm:ss
  line.timestamp = w.since(0);
  w.skipSpaces();
  const std::size_t host = w.pos();
  w.skipToken();
  line.host = w.since(host);
  w.skipSpaces();
  const std::size_t identifier = w.peek() == '[' || w.peek() == ':' ? w.pos() - 1 : w.pos();
  w.skipTo("[:");
  line.identifier = w.since(identifier);
  if (w.peek() == '[') {
    w.skip(1);
    const std::size_t pid = w.pos();
    w.skipWhile(isRegexDigit);
    line.pid = w.since(pid);
    w.skip(1);  // ']'
  }
  w.skip(1);  // ':'
  w.skipSpaces();
  line.message = text.substr(w.pos());
  if (line.message.find('\n') != std::string_view::npos) return std::nullopt;  // `.` and `$`
  return line;
}

std::optional<ParsedSyslog> parseSyslog(std::string_view message, const Time& now) {
  SyslogStamps stamps(now);
  return parseSyslog(message, stamps);
}

std::optional<ParsedSyslog> parseSyslog(std::string_view message, SyslogStamps& stamps) {
  std::string_view text = trimSpace(message);
  if (text.empty()) return std::nullopt;
  ParsedSyslog out;
  if (const std::optional<PriorityPrefix> priority = readPriorityPrefix(text)) {
    // A priority is facility * 8 + severity; the remainder keeps the sign, as for "<-3>".
    out.severity = priority->value % 8;
    text = priority->rest;
  }
  const std::optional<SyslogLine> line = matchSyslogLine(text);
  if (!line) return out;
  out.matched = true;
  if (const std::optional<Time> t = stamps.read(line->timestamp)) out.time = *t;
  out.host = trimSpace(line->host);
  out.identifier = trimSpace(line->identifier);
  out.pid = trimSpace(line->pid);
  out.message = line->message;
  return out;
}

bool applySyslogParser(Event& event) {
  const std::optional<ParsedSyslog> parsed = parseSyslog(event.Message, Now());
  if (!parsed) return false;
  if (parsed->severity && event.Priority.empty())
    event.Priority = std::to_string(*parsed->severity);
  if (!parsed->matched) return false;

  if (parsed->time) maybeSetParsedTimestamp(event, *parsed->time);
  if (event.Hostname.empty()) event.Hostname = parsed->host;
  if (!parsed->identifier.empty()) {
    event.Fields.insert_or_assign("syslog_identifier", parsed->identifier);
  }
  if (!parsed->pid.empty()) event.Fields.insert_or_assign("syslog_pid", parsed->pid);
  if (event.SourceName.empty()) event.SourceName = parsed->identifier;
  // Last: the views of the line point into Message. A part that compacts to nothing leaves
  // the whole message.
  std::string scratch;
  if (const std::string_view part = compactMessagePart(parsed->message, scratch); !part.empty()) {
    event.Message.assign(part);
  }
  if (event.SourceIP.empty() || event.Username.empty()) {
    const ParsedMessage fromMessage = parseMessage(event.Category, event.Message);
    if (event.Username.empty()) event.Username = fromMessage.username;
    if (event.SourceIP.empty()) event.SourceIP = fromMessage.sourceIP;
  }
  return true;
}

}  // namespace quillmere::logs
