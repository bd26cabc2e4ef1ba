// Turning a journal entry into an event: the classic syslog-shaped message, a few journal
// attributes, the category and the SSH login and session classification.
#include <array>
#include <utility>

#include "common/strings.h"
#include "logs/internal.h"

namespace quillmere::logs {
namespace {

// Journal field -> key in Event::Fields.
constexpr std::array<std::pair<std::string_view, const char*>, 7> kAttributeFields = {{
    {"_BOOT_ID", "boot_id"},
    {"_TRANSPORT", "transport"},
    {"_COMM", "comm"},
    {"_EXE", "exe"},
    {"_PID", "pid"},
    {"_UID", "uid"},
    {"_GID", "gid"},
}};

struct sshPhrase {
  std::string_view phrase;  // searched in the lower-cased message
  const char* eventType;
  std::string_view userStart, userEnd;
  std::string_view addressStart, addressEnd;  // empty: no address
};

constexpr std::array<sshPhrase, 4> kSSHPhrases = {{
    {"accepted", "ssh.login.success", "for ", " from", "from ", " port"},
    {"failed password", "ssh.login.fail", "for ", " from", "from ", " port"},
    {"session opened", "ssh.session.open", "for user ", " by", "", ""},
    {"session closed", "ssh.session.close", "for user ", " by", "", ""},
}};

}  // namespace

std::string_view JournalEntry::field(std::string_view name) const noexcept {
  const auto it = Fields.find(name);
  return it == Fields.end() ? std::string_view() : std::string_view(it->second);
}

// Every line of every source passes through here, and nearly all of them are ASCII: those are
// compacted in one pass without decoding. Text with other bytes takes the Unicode path, which
// knows the no-break and other wide spaces.
namespace {

enum class ByteClass : unsigned char { Word, Space, NonASCII };
constexpr std::array<ByteClass, 256> kByteClasses = [] {
  std::array<ByteClass, 256> classes{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) classes[c] = ByteClass::Space;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = ByteClass::NonASCII;
  return classes;
}();

ByteClass classOf(char c) noexcept { return kByteClasses[static_cast<unsigned char>(c)]; }

}  // namespace

std::string compactWhitespace(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const ByteClass cls = classOf(value[i]);
    if (cls == ByteClass::NonASCII) return strings::CompactWhitespace(value);
    if (cls == ByteClass::Space) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < value.size() && classOf(value[end]) == ByteClass::Word) ++end;
    if (!out.empty()) out += ' ';
    out.append(value.data() + i, end - i);
    i = end;
  }
  return out;
}

std::string compactJournalLine(std::string_view identifier, std::string_view pid,
                               std::string_view message) {
  const std::string text = compactWhitespace(message);
  const std::string_view ident = strings::TrimSpace(identifier);
  const std::string_view id = strings::TrimSpace(pid);
  std::string line;
  if (text.empty()) {
    line.append(ident);
    if (!ident.empty() && !id.empty()) line.append("[").append(id).append("]");
    return line;
  }
  if (ident.empty()) return text;
  line.append(ident);
  if (!id.empty()) line.append("[").append(id).append("]");
  line.append(": ").append(text);
  return line;
}

FieldMap compactJournalFields(const JournalEntry& entry) {
  FieldMap fields;
  if (!entry.Cursor.empty()) fields.emplace("journal_cursor", entry.Cursor);
  for (const auto& [journalField, key] : kAttributeFields) {
    const std::string_view value = strings::TrimSpace(entry.field(journalField));
    if (!value.empty()) fields.emplace(key, value);
  }
  return fields;
}

std::string extractBetween(std::string_view msg, std::string_view start, std::string_view end) {
  const std::size_t at = msg.find(start);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = msg.substr(at + start.size());
  return std::string(strings::TrimSpace(rest.substr(0, rest.find(end))));
}

parsedMessage parseMessage(std::string_view category, std::string_view msg) {
  if (msg.empty() || category != "access") return {};
  const std::string lower = strings::ToLower(msg);
  for (const sshPhrase& row : kSSHPhrases) {
    if (lower.find(row.phrase) == std::string::npos) continue;
    parsedMessage out;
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
      event = NewEvent(*ts);
    }
  }
  const std::string_view unit = entry.field("_SYSTEMD_UNIT");
  const std::string_view message = strings::TrimSpace(entry.field("MESSAGE"));
  const std::string_view identifier = entry.field("SYSLOG_IDENTIFIER");
  event.Message = compactJournalLine(identifier, entry.field("_PID"), message);
  if (!message.empty() && message != event.Message) event.Raw = message;
  event.Priority = entry.field("PRIORITY");
  event.Hostname = entry.field("_HOSTNAME");
  event.Unit = unit;
  event.Fields = compactJournalFields(entry);
  event.Category = categorize(unit, identifier);
  parsedMessage parsed = parseMessage(event.Category, message);
  event.EventType =
      parsed.eventType.empty() ? defaultEventType(event.Category) : std::move(parsed.eventType);
  event.Username = std::move(parsed.username);
  event.SourceIP = std::move(parsed.sourceIP);
  event.SessionID = std::move(parsed.sessionID);
  return event;
}

}  // namespace quillmere::logs
