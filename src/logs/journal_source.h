// Package-internal (logs and its tests): reading one journal source, from the newest entry
// back to the stored cursor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "logs/batch.h"
#include "logs/collector.h"
#include "logs/event.h"
#include "logs/journal.h"
#include "logs/source_result.h"
#include "logs/sources.h"
#include "logs/store.h"

namespace quillmere::logs {

using JournalFields = decltype(JournalEntry::Fields);

SourceResult collectJournalSource(const Collector& collector, const Context& ctx,
                                  const journalSource& source, const SourceState& state,
                                  std::int64_t limit, bool currentBootOnly, DedupKeys keys);
SourceResult collectJournalFromTail(const Context& ctx, JournalReader& j,
                                    const journalSource& source, const SourceState& state,
                                    std::int64_t limit, bool currentBootOnly,
                                    std::string_view bootID, DedupKeys keys);
bool journalEntryMatchesSource(const JournalFields& fields, const journalSource& source,
                               bool currentBootOnly, std::string_view bootID);
bool fieldMatchesAny(std::string_view fieldValue, const std::vector<std::string>& values);
Event buildJournalEvent(const JournalEntry& entry, const journalSource& source);

// Encodes the events of one journal source's entries into a batch, each exactly as
// buildJournalEvent's record would be encoded. Entries of a source without a parser (every
// journal source by default) are written straight from the entry's values; the others, and
// an entry without a cursor to key it by, go through the record.
class JournalEncoder {
 public:
  explicit JournalEncoder(const journalSource& source);
  void add(EventBatch& batch, const JournalEntry& entry);

 private:
  void addDirect(EventBatch& batch, const JournalEntry& entry, std::string_view cursor);

  const journalSource& source_;
  const bool direct_;
  std::string sourceMembers_;  // "source_kind" and "source_name", encoded once
  // Reused from entry to entry, so that an entry needs no allocation of its own.
  std::string timestamp_, line_, key_;
};
// The running boot's identity as the journal writes it (no dashes), or "" when unreadable.
std::string currentBootID(const std::string& path);

}  // namespace quillmere::logs
