// Turning a journal entry into an event: the classic syslog-shaped message, a few journal
// attributes, the category and the SSH login and session classification.
#include "logs/journal/journal_entry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "common/strings.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/journal.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

// The fields of kEntryFieldNames by place: one walk over an entry's sorted fields finds them
// all (an entry has a few dozen; a lookup each cost more than the walk).
enum EntryField : std::size_t {
  FieldMessage,
  FieldPriority,
  FieldSyslogIdentifier,
  FieldBootID,
  FieldComm,
  FieldExe,
  FieldGID,
  FieldHostname,
  FieldPID,
  FieldSystemdUnit,
  FieldTransport,
  FieldUID,
  EntryFieldCount,
};
static_assert(EntryFieldCount == kEntryFieldNames.size());
static_assert(std::is_sorted(kEntryFieldNames.begin(), kEntryFieldNames.end()));

using EntryValues = std::array<std::string_view, EntryFieldCount>;

// The values of kEntryFieldNames in `entry` (empty when it lacks one).
EntryValues readEntryFields(const JournalEntry& entry) {
  EntryValues values{};
  auto it = entry.Fields.begin();
  std::size_t want = 0;
  while (it != entry.Fields.end() && want < EntryFieldCount) {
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
// place (EntryFieldCount), so that every pair is added at the end of the fields.
constexpr std::array<std::size_t, kAttributeKeys.size()> kAttributeSources = {
    FieldBootID, FieldComm, FieldExe, FieldGID, EntryFieldCount, FieldPID, FieldTransport, FieldUID,
};
static_assert(std::is_sorted(kAttributeKeys.begin(), kAttributeKeys.end()));

FieldMap attributeFields(const EntryView& view) {
  FieldMap fields;
  fields.reserve(kAttributeKeys.size());
  for (std::size_t i = 0; i < kAttributeKeys.size(); ++i) {
    if (!view.attributes[i].empty()) fields.emplace(kAttributeKeys[i], view.attributes[i]);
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

EntryView viewOfValues(const EntryValues& values, std::string_view cursor) {
  EntryView view{.unit = values[FieldSystemdUnit],
                 .priority = values[FieldPriority],
                 .hostname = values[FieldHostname],
                 .message = trimSpace(values[FieldMessage]),
                 .identifier = values[FieldSyslogIdentifier],
                 .pid = values[FieldPID],
                 .attributes = {}};
  for (std::size_t i = 0; i < kAttributeSources.size(); ++i) {
    view.attributes[i] =
        kAttributeSources[i] == EntryFieldCount ? cursor : trimSpace(values[kAttributeSources[i]]);
  }
  return view;
}

}  // namespace

EntryView viewOf(const JournalEntry& entry) {
  return viewOfValues(readEntryFields(entry), entry.Cursor);
}

bool mayBeFromSSHD(const EntryView& view) noexcept {
  constexpr auto kUID = static_cast<std::size_t>(
      std::find(kAttributeKeys.begin(), kAttributeKeys.end(), "uid") - kAttributeKeys.begin());
  static_assert(kUID < kAttributeKeys.size());
  const std::string_view uid = view.attributes[kUID];  // trimmed
  return uid.empty() || uid == "0";
}

template <class Self>
auto* EntryFields::slotIn(Self& self, std::string_view name) noexcept {
  // Every field of every entry comes through here: a scan that compares lengths first finds
  // a name with one comparison of its bytes, where a binary search made four.
  const auto* it = std::find(kEntryFieldNames.begin(), kEntryFieldNames.end(), name);
  if (it != kEntryFieldNames.end()) {
    return &self.used_[static_cast<std::size_t>(it - kEntryFieldNames.begin())];
  }
  for (auto& [kept, value] : self.matched_) {
    if (kept == name) return &value;
  }
  return static_cast<decltype(&self.used_[0])>(nullptr);
}

EntryFields::EntryFields(const std::vector<std::string>& matchNames) {
  for (const std::string& name : matchNames) {
    if (slotIn(*this, name) == nullptr) matched_.emplace_back(name, std::string());
  }
}

void EntryFields::clear() noexcept {
  for (std::string& value : used_) value.clear();
  for (auto& [name, value] : matched_) value.clear();
}

// The last value read wins for a name that occurs more than once, as in the reader's map.
void EntryFields::field(std::string_view name, std::string_view value) {
  if (std::string* kept = slotIn(*this, name)) kept->assign(value);
}

std::string_view EntryFields::value(std::string_view name) const noexcept {
  const std::string* kept = slotIn(*this, name);
  return kept == nullptr ? std::string_view() : std::string_view(*kept);
}

EntryView EntryFields::view(std::string_view cursor) const {
  EntryValues values;
  std::copy(used_.begin(), used_.end(), values.begin());
  return viewOfValues(values, cursor);
}

void EntryFields::copyTo(decltype(JournalEntry::Fields)& fields) const {
  auto put = [&](std::string_view name, const std::string& text) {
    if (text.empty()) return;
    if (auto it = fields.find(name); it == fields.end()) {
      fields.emplace(std::string(name), text);
    } else {
      it->second.assign(text);
    }
  };
  // Nodes of names that stay are kept: a walk over similar entries allocates none.
  std::erase_if(fields, [&](const auto& item) { return value(item.first).empty(); });
  for (std::size_t i = 0; i < used_.size(); ++i) put(kEntryFieldNames[i], used_[i]);
  for (const auto& [name, text] : matched_) put(name, text);
}

void appendEntryTimestamp(std::string& out, std::uint64_t realtimeMicros) {
  // Realtime microseconds beyond year 9999 cannot be written; such an entry keeps an empty
  // timestamp rather than a wrapped one.
  if (realtimeMicros > static_cast<std::uint64_t>(INT64_MAX)) return;
  if (const std::optional<Time> ts =
          TimeFromUnixMicros(static_cast<std::int64_t>(realtimeMicros))) {
    AppendRFC3339(out, *ts);  // as NewEvent writes it
  }
}

// The message is compacted straight into the line: every journal event builds one, and a
// separate compact copy was an allocation each.
void appendJournalLine(std::string& out, std::string_view identifier, std::string_view pid,
                       std::string_view message) {
  const std::string_view ident = trimSpace(identifier);
  const std::string_view id = trimSpace(pid);
  out.append(ident);
  if (!ident.empty() && !id.empty()) out.append("[").append(id).append("]");
  const std::size_t prefix = out.size();
  if (!ident.empty()) out.append(": ");
  const std::size_t textStart = out.size();
  appendCompactWhitespace(out, message);
  if (out.size() == textStart) out.resize(prefix);  // no text: the identifier and pid alone
}

std::string compactJournalLine(std::string_view identifier, std::string_view pid,
                               std::string_view message) {
  std::string line;
  line.reserve(identifier.size() + pid.size() + message.size() + 4);
  appendJournalLine(line, identifier, pid, message);
  return line;
}

FieldMap compactJournalFields(const JournalEntry& entry) { return attributeFields(viewOf(entry)); }

std::string_view extractBetween(std::string_view msg, std::string_view start,
                                std::string_view end) {
  const std::size_t at = msg.find(start);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = msg.substr(at + start.size());
  return trimSpace(rest.substr(0, rest.find(end)));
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
  appendEntryTimestamp(event.Timestamp, entry.RealtimeMicros);
  const EntryView view = viewOf(entry);
  event.Message = compactJournalLine(view.identifier, view.pid, view.message);
  if (!view.message.empty() && view.message != event.Message) event.Raw = view.message;
  event.Priority = view.priority;
  event.Hostname = view.hostname;
  event.Unit = view.unit;
  event.Fields = attributeFields(view);
  event.Category = categorize(view.unit, view.identifier);
  const ParsedMessage parsed =
      mayBeFromSSHD(view) ? parseMessage(event.Category, view.message) : ParsedMessage{};
  event.EventType = parsed.eventType.empty() ? defaultEventType(event.Category) : parsed.eventType;
  event.Username = parsed.username;
  event.SourceIP = parsed.sourceIP;
  event.SessionID = parsed.sessionID;
  return event;
}

}  // namespace quillmere::logs
