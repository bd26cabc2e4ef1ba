// Package-internal functions of logs; only the package and its tests include this header.
#pragma once

#include <sys/stat.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "logs/collector.h"
#include "logs/event.h"
#include "logs/journal.h"
#include "logs/source_config.h"
#include "logs/store.h"
#include "logs/timestamps.h"

namespace re2 {
class RE2;
}

namespace quillmere::logs {

// Compiles one of the package's fixed patterns (Latin-1, see parsers.cpp). A pattern that
// does not compile is a defect of the build: the program stops at start with a message.
const re2::RE2& compilePattern(const char* name, std::string_view pattern);

// strings::TrimSpace, with the common case decided by two bytes: text that starts and ends with
// an ASCII byte that is not white space is returned as it is (no rune is decoded).
inline std::string_view trimSpace(std::string_view s) noexcept {
  auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u != ' ' && (u < '\t' || u > '\r');
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return strings::TrimSpace(s);
}

// ---- Sources -----------------------------------------------------------------------------

// A normalised source read from the system journal (kinds "journal" and "service").
struct journalSource {
  std::string ID;
  std::string Kind;
  std::string Unit;
  std::string Name;
  std::string Parser;
  std::string Category;
  std::string EventType;
  MatchMap IncludeMatches;
  MatchMap ExcludeMatches;
  friend bool operator==(const journalSource&, const journalSource&) = default;
};

// A normalised source read from a log file.
struct fileSource {
  std::string ID;
  std::string Path;
  std::string Name;
  std::string Parser;
  std::string Category;
  std::string EventType;
  // The directories the file must resolve into; absent: any file (SourceConfig::FileRoots).
  std::optional<std::vector<std::string>> Roots = std::nullopt;
  friend bool operator==(const fileSource&, const fileSource&) = default;
};

// The source read when no configured source is usable.
journalSource defaultJournalSource();

struct NormalizedSources {
  std::vector<journalSource> journal;
  std::vector<fileSource> files;
};
NormalizedSources normalizeSources(const std::vector<SourceConfig>& sources);

std::string sourceStateID(const SourceConfig& source);
std::string normalizeParser(std::string_view parser);
MatchMap normalizeMatches(const MatchMap& in);
std::vector<std::string> appendUniqueStrings(const std::vector<std::string>& base,
                                             const std::vector<std::string>& values);
std::string encodeMatchMap(const MatchMap& in);
std::string defaultEventType(std::string_view category);
std::string defaultCategoryForService(std::string_view unit);
// The category of a journal entry from its unit and syslog identifier (exact, with case).
std::string categorize(std::string_view unit, std::string_view identifier);

// ---- De-duplication ----------------------------------------------------------------------

using SeenKeys = std::set<std::string, std::less<>>;
std::string eventDedupKey(const Event& event);
// Appends the events of `src` whose key is new (or who have none) until `dst` holds `limit`.
void appendUniqueEvents(std::vector<Event>& dst, std::vector<Event> src, SeenKeys& seen,
                        std::size_t limit);

// ---- Journal entry translation -----------------------------------------------------------

Event fromEntry(const JournalEntry& entry);
std::string compactJournalLine(std::string_view identifier, std::string_view pid,
                               std::string_view message);
std::string compactWhitespace(std::string_view value);
// True when `value` is printable ASCII words split by single blanks, with none at either end:
// its own compact form. False for anything else, even text that is compact by other rules.
bool isCompactASCII(std::string_view value) noexcept;
FieldMap compactJournalFields(const JournalEntry& entry);

struct ParsedMessage {
  std::string eventType;
  std::string username;
  std::string sourceIP;
  std::string sessionID;
  friend bool operator==(const ParsedMessage&, const ParsedMessage&) = default;
};
ParsedMessage parseMessage(std::string_view category, std::string_view msg);
std::string extractBetween(std::string_view msg, std::string_view start, std::string_view end);

// ---- Line parsers ------------------------------------------------------------------------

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
bool applySyslogParser(Event& event);
bool applyNginxAccessParser(Event& event);
// A decoded JSON value as the parsers use it: its kind, its text form ("1.7e+09", "<nil>",
// "[a b]", "map[k:v]") and, for a number, its value (every JSON number is a double here).
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;
  double number = 0;
};
struct JsonMember {
  std::string name;
  JsonValue value;
};
// A decoded JSON object: its members in the order of the text.
struct JsonObject {
  std::vector<JsonMember> members;
  // The member named exactly `name` (of a repeated name the last), or nullptr.
  const JsonValue* find(std::string_view name) const noexcept;
};
// A whole text that is a JSON object (or null: no members), read with the rules of common/json
// (invalid UTF-8 and unpaired surrogate escapes become U+FFFD, more than 10 000 levels of
// nesting are not JSON); nullopt for anything else.
std::optional<JsonObject> decodeJSONObject(std::string_view text);
// The number form of jsonValueText: the fewest digits that read back, plain when the first
// significant digit's power of ten is -4..5, otherwise d.ddde+XX.
std::string formatJSONNumber(double value);

// ---- Timestamps --------------------------------------------------------------------------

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
// The common-log time of access lines: 10/Oct/2023:13:55:36 +0200.
std::optional<Time> parseCommonLogTimestamp(std::string_view value);

// ---- Spool -------------------------------------------------------------------------------

// The spool file name for an instant: "<nanoseconds>.json".
std::string spoolFileName(std::int64_t unixNanos);

// ---- Collection: file tailing, journal sources ------------------------------------------

// What one source gave in a pass: its events (newest first), its new position and, when it
// failed, why; the pass then keeps neither the events nor the position.
struct SourceResult {
  std::vector<Event> events;
  SourceState state;
  std::optional<Error> err;
};

// A first read of a file starts this far before its end.
inline constexpr std::int64_t kFirstReadWindow = 1048576;
// A line is read whole up to this many bytes; the rest of a longer one is skipped, so a file
// that grows without a newline cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 1048576;
// One pass reads at most this many bytes of a file source and goes on from there in the next,
// so a file that grows faster than lines can be turned into events cannot hold the cycle.
inline constexpr std::int64_t kMaxFileBytesPerPass = 64 * 1048576;
// How many of a file's first bytes its fingerprint covers (SourceState::HeadBytes).
inline constexpr std::int64_t kHeadPrintBytes = 1024;
// A pass reserves room for at most this many events up front and grows as needed, whatever
// limit the configuration asks for.
inline constexpr std::size_t kMaxEventReserve = 4096;

// The lines appended to the source's file since `state`: at most `limit` events from at most
// about `maxBytes` bytes (a line that starts within them is read whole, up to kMaxLineBytes),
// stopping when `ctx` is cancelled. Only a regular file is read; with `source.Roots`, only one
// whose resolved path lies in one of them.
SourceResult collectFileSource(const Context& ctx, const fileSource& source,
                               const SourceState& state, std::int64_t limit,
                               std::int64_t maxBytes = kMaxFileBytesPerPass);
// The inode number of a file status record.
std::uint64_t fileInode(const struct stat& st) noexcept;
// The path of the file an open descriptor holds, as the kernel reports it.
StatusOr<std::string> openedPath(int fd);

using JournalFields = decltype(JournalEntry::Fields);

SourceResult collectJournalSource(const Collector& collector, const Context& ctx,
                                  const journalSource& source, const SourceState& state,
                                  std::int64_t limit, bool currentBootOnly);
SourceResult collectJournalFromTail(const Context& ctx, JournalReader& j,
                                    const journalSource& source, const SourceState& state,
                                    std::int64_t limit, bool currentBootOnly,
                                    std::string_view bootID);
bool journalEntryMatchesSource(const JournalFields& fields, const journalSource& source,
                               bool currentBootOnly, std::string_view bootID);
bool fieldMatchesAny(std::string_view fieldValue, const std::vector<std::string>& values);
Event buildJournalEvent(const JournalEntry& entry, const journalSource& source);
// The running boot's identity as the journal writes it (no dashes), or "" when unreadable.
std::string currentBootID(const std::string& path);

}  // namespace quillmere::logs
