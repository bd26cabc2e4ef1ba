// Turning a journal entry into an event: the classic syslog-shaped message, a few journal
// attributes, the category and the SSH login and session classification.
#include "logs/journal_entry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/strings.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/journal.h"
#include "logs/sources.h"
#include "logs/text.h"

namespace quillmere::logs {
namespace {

// The journal fields an event is built from, in byte order: one walk over an entry's sorted
// fields finds them all (an entry has a few dozen; a lookup each cost more than the walk).
enum EntryField : std::size_t {
  kMessage,
  kPriority,
  kSyslogIdentifier,
  kBootID,
  kComm,
  kExe,
  kGID,
  kHostname,
  kPID,
  kSystemdUnit,
  kTransport,
  kUID,
  kEntryFieldCount,
};
constexpr std::array<std::string_view, kEntryFieldCount> kEntryFieldNames = {
    "MESSAGE",   "PRIORITY", "SYSLOG_IDENTIFIER", "_BOOT_ID",   "_COMM", "_EXE", "_GID",
    "_HOSTNAME", "_PID",     "_SYSTEMD_UNIT",     "_TRANSPORT", "_UID",
};
static_assert(std::is_sorted(kEntryFieldNames.begin(), kEntryFieldNames.end()));

using EntryValues = std::array<std::string_view, kEntryFieldCount>;

// The values of kEntryFieldNames in `entry` (empty when it lacks one).
EntryValues readEntryFields(const JournalEntry& entry) {
  EntryValues values{};
  auto it = entry.Fields.begin();
  std::size_t want = 0;
  while (it != entry.Fields.end() && want < kEntryFieldCount) {
    const int order = std::string_view(it->first).compare(kEntryFieldNames[want]);
    if (order < 0) {
      ++it;
    } else if (order > 0) {
      ++want;
    } else {
      values[want++] = (it++)->second;
    }
  }
  return values;
}

// Journal field -> key in Event::Fields, in the keys' byte order with the cursor's key in its
// place (kEntryFieldCount), so that every pair is added at the end of the fields.
constexpr std::array<std::pair<std::size_t, const char*>, 8> kAttributeFields = {{
    {kBootID, "boot_id"},
    {kComm, "comm"},
    {kExe, "exe"},
    {kGID, "gid"},
    {kEntryFieldCount, "journal_cursor"},
    {kPID, "pid"},
    {kTransport, "transport"},
    {kUID, "uid"},
}};
static_assert(std::is_sorted(kAttributeFields.begin(), kAttributeFields.end(),
                             [](const auto& a, const auto& b) {
                               return std::string_view(a.second) < std::string_view(b.second);
                             }));

FieldMap attributeFields(const EntryValues& values, const std::string& cursor) {
  FieldMap fields;
  fields.reserve(kAttributeFields.size());
  for (const auto& [field, key] : kAttributeFields) {
    if (field == kEntryFieldCount) {
      if (!cursor.empty()) fields.emplace(key, cursor);
      continue;
    }
    const std::string_view value = trimSpace(values[field]);
    if (!value.empty()) fields.emplace(key, value);
  }
  return fields;
}

struct SshPhrase {
  std::string_view phrase;  // searched in the lower-cased message
  const char* eventType;
  std::string_view userStart, userEnd;
  std::string_view addressStart, addressEnd;  // empty: no address
};

constexpr std::array<SshPhrase, 4> kSSHPhrases = {{
    {"accepted", "ssh.login.success", "for ", " from", "from ", " port"},
    {"failed password", "ssh.login.fail", "for ", " from", "from ", " port"},
    {"session opened", "ssh.session.open", "for user ", " by", "", ""},
    {"session closed", "ssh.session.close", "for user ", " by", "", ""},
}};

bool isASCII(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The message is compacted straight into the line, which is sized once for it: every journal
// event builds one, and a separate compact copy was an allocation each.
std::string compactJournalLine(std::string_view identifier, std::string_view pid,
                               std::string_view message) {
  const std::string_view ident = trimSpace(identifier);
  const std::string_view id = trimSpace(pid);
  std::string line;
  line.reserve(ident.size() + id.size() + message.size() + 4);
  line.append(ident);
  if (!ident.empty() && !id.empty()) line.append("[").append(id).append("]");
  const std::size_t prefix = line.size();
  if (!ident.empty()) line.append(": ");
  const std::size_t textStart = line.size();
  appendCompactWhitespace(line, message);
  if (line.size() == textStart) line.resize(prefix);  // no text: the identifier and pid alone
  return line;
}

FieldMap compactJournalFields(const JournalEntry& entry) {
  return attributeFields(readEntryFields(entry), entry.Cursor);
}

std::string extractBetween(std::string_view msg, std::string_view start, std::string_view end) {
  const std::size_t at = msg.find(start);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = msg.substr(at + start.size());
  return std::string(trimSpace(rest.substr(0, rest.find(end))));
}

ParsedMessage parseMessage(std::string_view category, std::string_view msg) {
  if (msg.empty() || category != "access") return {};
  // Nearly every message is short ASCII text: lowered on the stack. Other text is lowered by
  // the Unicode rules (a non-ASCII letter such as the Kelvin sign may lower to an ASCII one).
  char buffer[512];
  std::string heapLower;
  std::string_view lower;
  if (msg.size() <= sizeof buffer && isASCII(msg)) {
    std::transform(msg.begin(), msg.end(), buffer, [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    lower = std::string_view(buffer, msg.size());
  } else {
    heapLower = strings::ToLower(msg);
    lower = heapLower;
  }
  for (const SshPhrase& row : kSSHPhrases) {
    if (lower.find(row.phrase) == std::string::npos) continue;
    ParsedMessage out;
    out.eventType = row.eventType;
    out.username = extractBetween(msg, row.userStart, row.userEnd);
    if (!row.addressStart.empty()) {
      out.sourceIP = extractBetween(msg, row.addressStart, row.addressEnd);
    }
    return out;
  }
  return {};
}

Event fromEntry(const JournalEntry& entry) {
  Event event;
  // Realtime microseconds beyond year 9999 cannot be written; such an entry keeps an empty
  // timestamp rather than a wrapped one.
  if (entry.RealtimeMicros <= static_cast<std::uint64_t>(INT64_MAX)) {
    if (const std::optional<Time> ts =
            TimeFromUnixMicros(static_cast<std::int64_t>(entry.RealtimeMicros))) {
      AppendRFC3339(event.Timestamp, *ts);  // as NewEvent writes it
    }
  }
  const EntryValues values = readEntryFields(entry);
  const std::string_view unit = values[kSystemdUnit];
  const std::string_view message = trimSpace(values[kMessage]);
  const std::string_view identifier = values[kSyslogIdentifier];
  event.Message = compactJournalLine(identifier, values[kPID], message);
  if (!message.empty() && message != event.Message) event.Raw = message;
  event.Priority = values[kPriority];
  event.Hostname = values[kHostname];
  event.Unit = unit;
  event.Fields = attributeFields(values, entry.Cursor);
  event.Category = categorize(unit, identifier);
  ParsedMessage parsed = parseMessage(event.Category, message);
  event.EventType =
      parsed.eventType.empty() ? defaultEventType(event.Category) : std::move(parsed.eventType);
  event.Username = std::move(parsed.username);
  event.SourceIP = std::move(parsed.sourceIP);
  event.SessionID = std::move(parsed.sessionID);
  return event;
}

}  // namespace quillmere::logs
