// Package-internal (logs and its tests): turning a journal entry into an event.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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
// Appends the entry's time in RFC 3339 (nothing for a time that form cannot hold).
void appendEntryTimestamp(std::string& out, std::uint64_t realtimeMicros);
// Appends the classic syslog-shaped line: "identifier[pid]: message", compacted.
void appendJournalLine(std::string& out, std::string_view identifier, std::string_view pid,
                       std::string_view message);
std::string compactJournalLine(std::string_view identifier, std::string_view pid,
                               std::string_view message);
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

}  // namespace quillmere::logs
