// Reading one journal source, oldest first from its stored cursor, or from the newest entry
// back on its first pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "logs/batch.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/journal.h"
#include "logs/journal/journal_entry.h"
#include "logs/store.h"

namespace quillmere::logs {

using JournalFields = decltype(JournalEntry::Fields);

// One pass over `source` with a journal from `openJournal`; with `currentBootOnly` only the
// entries of the boot whose identity `bootIDPath` holds (none readable: every boot).
SourceResult collectJournalSource(const JournalOpener& openJournal, const std::string& bootIDPath,
                                  const Context& ctx, const JournalSource& source,
                                  const SourceState& state, std::int64_t limit,
                                  bool currentBootOnly, DedupKeys keys,
                                  const EventBounds& bounds = {});
// The entries after the stored cursor, oldest first up to `limit` and the byte budget (the
// batch lists them newest first), from `j` just moved by seekCursor to that cursor. The new
// cursor is the last entry walked, matched or not; `full` says the walk stopped at the limit
// or the budget.
SourceResult collectJournalAfterCursor(const Context& ctx, JournalReader& j,
                                       const JournalSource& source, const SourceState& state,
                                       std::int64_t limit, bool currentBootOnly,
                                       std::string_view bootID, DedupKeys keys,
                                       const EventBounds& bounds = {});
// The newest entries up to `limit`, back to the stored cursor: a source's first pass.
SourceResult collectJournalFromTail(const Context& ctx, JournalReader& j,
                                    const JournalSource& source, const SourceState& state,
                                    std::int64_t limit, bool currentBootOnly,
                                    std::string_view bootID, DedupKeys keys,
                                    const EventBounds& bounds = {});
bool journalEntryMatchesSource(const JournalFields& fields, const JournalSource& source,
                               bool currentBootOnly, std::string_view bootID);
bool journalEntryMatchesSource(const EntryFields& fields, const JournalSource& source,
                               bool currentBootOnly, std::string_view bootID);
// The fields the source's include and exclude matches test.
std::vector<std::string> matchedFieldNames(const JournalSource& source);
bool fieldMatchesAny(std::string_view fieldValue, const std::vector<std::string>& values);
Event buildJournalEvent(const JournalEntry& entry, const JournalSource& source);

// Encodes the events of one journal source's entries into a batch, each exactly as
// buildJournalEvent's record would be encoded. Entries of a source without a parser (every
// journal source by default) are written straight from the entry's values; the others, and
// an entry without a cursor to key it by, go through the record. Every value an event takes
// from the entry, and its message, is cut to `maxTextBytes` (never inside a UTF-8 character),
// and the event's fields then say how long the longest of them was ("truncated"); the cursor
// is never cut.
class JournalEncoder {
 public:
  explicit JournalEncoder(const JournalSource& source,
                          std::size_t maxTextBytes = kDefaultMaxEventBytes);
  // False when the batch's budget refused the event.
  bool add(EventBatch& batch, const JournalEntry& entry);
  // The same from the fields a reader's visit left in `fields` (which keeps what the source's
  // matches and the event need: an EntryFields of matchedFieldNames).
  bool add(EventBatch& batch, const JournalStamp& stamp, const EntryFields& fields);
  // The same before the batch's events: a walk that reads oldest first lists them newest first
  // as it goes.
  bool addFirst(EventBatch& batch, const JournalStamp& stamp, const EntryFields& fields);

 private:
  bool add(EventBatch& batch, const JournalStamp& stamp, const EntryFields& fields, bool first);
  bool addDirect(EventBatch& batch, EntryView view, std::uint64_t realtimeMicros,
                 std::string_view cursor, bool first);
  bool addRecord(EventBatch& batch, const JournalEntry& entry, bool first);

  const JournalSource& source_;
  const std::size_t maxTextBytes_;
  const bool direct_;
  std::string sourceMembers_;  // "source_kind" and "source_name", encoded once
  // Reused from entry to entry, so that an entry needs no allocation of its own.
  std::string timestamp_, line_, key_;
  JournalEntry record_;  // the record path's entry, from a visit's fields
  JournalEntry cut_;     // an entry of the record path with its long values cut
};
// The running boot's identity as the journal writes it (no dashes), or "" when unreadable.
std::string currentBootID(const std::string& path);

}  // namespace quillmere::logs
