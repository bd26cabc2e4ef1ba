// Package-internal (logs and its tests): reading one journal source, from the newest entry
// back to the stored cursor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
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
// The running boot's identity as the journal writes it (no dashes), or "" when unreadable.
std::string currentBootID(const std::string& path);

}  // namespace quillmere::logs
