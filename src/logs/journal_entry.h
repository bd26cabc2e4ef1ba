// Package-internal (logs and its tests): turning a journal entry into an event.
#pragma once

#include <string>
#include <string_view>

#include "logs/event.h"
#include "logs/journal.h"

namespace quillmere::logs {

Event fromEntry(const JournalEntry& entry);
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
