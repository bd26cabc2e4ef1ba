// Turning a journal entry into an event: the classic syslog-shaped message, a few journal
// attributes, the category and the SSH login and session classification.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/strings.h"
#include "logs/internal.h"

namespace quillmere::logs {
namespace {

// Journal field -> key in Event::Fields, in the keys' byte order with the cursor's key in its
// place (empty journal field), so that every pair is added at the end of the fields.
constexpr std::array<std::pair<std::string_view, const char*>, 8> kAttributeFields = {{
    {"_BOOT_ID", "boot_id"},
    {"_COMM", "comm"},
    {"_EXE", "exe"},
    {"_GID", "gid"},
    {"", "journal_cursor"},
    {"_PID", "pid"},
    {"_TRANSPORT", "transport"},
    {"_UID", "uid"},
}};
static_assert(std::is_sorted(kAttributeFields.begin(), kAttributeFields.end(),
                             [](const auto& a, const auto& b) {
                               return std::string_view(a.second) < std::string_view(b.second);
                             }));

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

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// 0x80 in every byte of `x` that is zero, 0 in the others (no carry crosses a byte).
constexpr std::uint64_t zeroBytes(std::uint64_t x) noexcept {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// True when `value` holds only printable ASCII words split by single spaces, with no space at
// either end: it is then its own compact form, which most log lines are. Eight bytes are
// tested at a time; any control byte or byte above 0x7F sends the text down the full path.
bool isCompactASCII(std::string_view value) noexcept {
  if (value.empty()) return true;
  if (value.front() == ' ' || value.back() == ' ') return false;
  const char* p = value.data();
  const std::size_t n = value.size();
  std::uint64_t spaceBefore = 0;  // 0x80 when the previous block ended with a space
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::memcpy(&x, p + i, 8);
    // A byte below 0x20 sets its high bit in x - 0x20...; a borrow only follows such a byte.
    const std::uint64_t notPrintable = (x | (x - 0x20 * kEachByte)) & kHighBits;
    const std::uint64_t spaces = zeroBytes(x ^ (' ' * kEachByte));
    if (notPrintable != 0 || (spaces & ((spaces << 8) | spaceBefore)) != 0) return false;
    spaceBefore = spaces >> 56;
  }
  bool space = spaceBefore != 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || (c == ' ' && space)) return false;
    space = c == ' ';
  }
  return true;
}

bool isASCII(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string compactWhitespace(std::string_view value) {
  if (isCompactASCII(value)) return std::string(value);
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
  const std::string_view ident = trimSpace(identifier);
  const std::string_view id = trimSpace(pid);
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
  fields.reserve(kAttributeFields.size());
  for (const auto& [journalField, key] : kAttributeFields) {
    if (journalField.empty()) {
      if (!entry.Cursor.empty()) fields.emplace(key, entry.Cursor);
      continue;
    }
    const std::string_view value = trimSpace(entry.field(journalField));
    if (!value.empty()) fields.emplace(key, value);
  }
  return fields;
}

std::string extractBetween(std::string_view msg, std::string_view start, std::string_view end) {
  const std::size_t at = msg.find(start);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = msg.substr(at + start.size());
  return std::string(trimSpace(rest.substr(0, rest.find(end))));
}

parsedMessage parseMessage(std::string_view category, std::string_view msg) {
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
  const std::string_view message = trimSpace(entry.field("MESSAGE"));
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
