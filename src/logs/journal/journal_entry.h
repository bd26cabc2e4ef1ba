// Turning a journal entry into an event.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/event.h"
#include "logs/journal.h"

namespace quillmere::logs {

Event fromEntry(const JournalEntry& entry);

// The keys of the journal attributes an event's fields hold, in byte order.
inline constexpr std::array<std::string_view, 8> kAttributeKeys = {
    "boot_id", "comm", "exe", "gid", "journal_cursor", "pid", "transport", "uid",
};
// What an event takes from a journal entry, as views into it: the values as they stand, the
// message trimmed, and the attributes of kAttributeKeys trimmed (the cursor as it is; empty
// when the entry lacks one).
struct EntryView {
  std::string_view unit, priority, hostname, message, identifier, pid;
  std::array<std::string_view, kAttributeKeys.size()> attributes;
};
EntryView viewOf(const JournalEntry& entry);
// Whether the entry's sender may be sshd: journald records the sending process's user ID in
// "_UID", which no client can set, and sshd logs its logins and sessions as root. Any local
// user can name an entry "sshd", so one whose recorded sender is not root is never an SSH
// login or session; an entry without a recorded sender (an imported journal) keeps its word.
bool mayBeFromSSHD(const EntryView& view) noexcept;

// The journal fields an event is built from, in byte order.
inline constexpr std::array<std::string_view, 12> kEntryFieldNames = {
    "MESSAGE",   "PRIORITY", "SYSLOG_IDENTIFIER", "_BOOT_ID",   "_COMM", "_EXE", "_GID",
    "_HOSTNAME", "_PID",     "_SYSTEMD_UNIT",     "_TRANSPORT", "_UID",
};

// The fields of one entry that its event and its source's matches need, kept from a reader's
// visit (whose views end with each field) in storage reused from entry to entry: no map of
// every field is built. A field the entry lacks reads as empty, as in JournalEntry.
class EntryFields final : public JournalFieldSink {
 public:
  // `matchNames`: the fields a source's include and exclude matches test, kept too.
  explicit EntryFields(const std::vector<std::string>& matchNames);
  // Forgets the last entry's values; call before each visit.
  void clear() noexcept;
  void field(std::string_view name, std::string_view value) override;
  std::string_view value(std::string_view name) const noexcept;
  // The event's view of these fields, with `cursor` as the entry's cursor.
  EntryView view(std::string_view cursor) const;
  // The kept fields that have a value into `fields`, in place of what it held.
  void copyTo(decltype(JournalEntry::Fields)& fields) const;

 private:
  // The storage of field `name` in `self` (const or not), null when it is not kept.
  template <class Self>
  static auto* slotIn(Self& self, std::string_view name) noexcept;

  std::array<std::string, kEntryFieldNames.size()> used_;
  std::vector<std::pair<std::string, std::string>> matched_;  // names outside kEntryFieldNames
};
// Appends the entry's time in RFC 3339 (nothing for a time that form cannot hold).
void appendEntryTimestamp(std::string& out, std::uint64_t realtimeMicros);
// Appends the classic syslog-shaped line: "identifier[pid]: message", compacted.
void appendJournalLine(std::string& out, std::string_view identifier, std::string_view pid,
                       std::string_view message);
std::string compactJournalLine(std::string_view identifier, std::string_view pid,
                               std::string_view message);
FieldMap compactJournalFields(const JournalEntry& entry);

// What an SSH message says: views of the message it was parsed from (the event type of a
// static text), valid while that message is.
struct ParsedMessage {
  std::string_view eventType;
  std::string_view username;
  std::string_view sourceIP;
  std::string_view sessionID;
  friend bool operator==(const ParsedMessage&, const ParsedMessage&) = default;
};
ParsedMessage parseMessage(std::string_view category, std::string_view msg);
// The text of `msg` between the first `start` and the `end` after it, trimmed (a view of it).
std::string_view extractBetween(std::string_view msg, std::string_view start, std::string_view end);

}  // namespace quillmere::logs
