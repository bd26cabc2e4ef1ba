// The journal entry translation (logs/journal_entry) and the journal event of a source
// (classification, compaction, parser): whatever an entry holds, the event is one the server
// can be sent, compaction is its own fixed point, and the event encoded straight into a batch
// is byte for byte the record's encoding, with the record's key, whether it comes from the
// entry or from a reader's visit of its items.
//
// Input: parts separated by the byte 0x1e: the cursor, the realtime timestamp in decimal
// microseconds, the source's parser, then the entry's data items "NAME=value".
#include <charconv>

#include "logs/batch.h"
#include "logs/collect/dedup.h"
#include "logs/collect/sources.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/journal.h"
#include "logs/journal/journal_entry.h"
#include "logs/journal/journal_source.h"
#include "logs/shared/text.h"
#include "logs_support.h"

namespace {

using namespace quillmere;

constexpr std::string_view kSeparator = "\x1e";

logs::JournalEntry entryOf(const std::vector<std::string_view>& parts) {
  logs::JournalEntry entry;
  entry.Cursor = std::string(parts[0]);
  const std::string_view micros = parts[1];
  std::from_chars(micros.data(), micros.data() + micros.size(), entry.RealtimeMicros);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;  // the journal layer refuses such an item
    entry.Fields.insert_or_assign(std::string(parts[i].substr(0, eq)),
                                  std::string(parts[i].substr(eq + 1)));
  }
  return entry;
}

// The entry's items as a reader's visit hands them over, kept for `source`.
void visitInto(logs::EntryFields& fields, const std::vector<std::string_view>& parts) {
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const std::size_t eq = parts[i].find('=');
    if (eq != std::string_view::npos) fields.field(parts[i].substr(0, eq), parts[i].substr(eq + 1));
  }
}

void checkCompaction(std::string_view text) {
  const std::string compact = logs::compactWhitespace(text);
  FUZZ_CHECK_DETAIL(logs::compactWhitespace(compact) == compact, text);
  if (logs::isCompactASCII(text)) FUZZ_CHECK_DETAIL(compact == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = fuzz::Split(fuzz::Text(data, size), kSeparator);
  if (parts.size() < 3) return 0;
  const logs::JournalEntry entry = entryOf(parts);

  const logs::Event event = logs::fromEntry(entry);
  // Only an instant past year 9999, which RFC 3339 cannot write, leaves the time empty.
  const bool writable =
      entry.RealtimeMicros < static_cast<std::uint64_t>(logs::kEndUnixSeconds) * 1'000'000;
  FUZZ_CHECK(event.Timestamp.empty() != writable);
  fuzz::CheckEncodable(event);
  checkCompaction(entry.field("MESSAGE"));

  logs::JournalSource source = logs::defaultJournalSource();
  source.Parser = logs::normalizeParser(parts[2]);
  const logs::Event parsed = logs::buildJournalEvent(entry, source);
  fuzz::CheckEncodable(parsed);
  FUZZ_CHECK(parsed.Timestamp == event.Timestamp);  // journal events keep the journal's time
  logs::EventBatch batch;
  logs::JournalEncoder(source).add(batch, entry);
  const logs::Event records[] = {parsed};
  FUZZ_CHECK(batch.key(0) == logs::eventDedupKey(parsed));
  logs::EventBatch visitedBatch;
  logs::EntryFields visited(logs::matchedFieldNames(source));
  visitInto(visited, parts);
  const logs::JournalStamp stamp{.Cursor = entry.Cursor, .RealtimeMicros = entry.RealtimeMicros};
  logs::JournalEncoder(source).add(visitedBatch, stamp, visited);
  FUZZ_CHECK(visitedBatch.key(0) == batch.key(0));
  const std::string encoded = std::move(batch).take();
  FUZZ_CHECK(encoded == logs::EncodeEvents(records));
  FUZZ_CHECK(std::move(visitedBatch).take() == encoded);

  // A source that asks for this entry's own unit and identifier takes it.
  source.Unit = std::string(entry.field("_SYSTEMD_UNIT"));
  source.IncludeMatches = {{"SYSLOG_IDENTIFIER", {std::string(entry.field("SYSLOG_IDENTIFIER"))}}};
  const bool matches = logs::journalEntryMatchesSource(entry.Fields, source, false, "");
  logs::EntryFields kept(logs::matchedFieldNames(source));
  visitInto(kept, parts);
  FUZZ_CHECK(logs::journalEntryMatchesSource(kept, source, false, "") == matches);
  const bool identified = !logs::trimSpace(entry.field("SYSLOG_IDENTIFIER")).empty();
  if (identified) FUZZ_CHECK(matches);
  (void)logs::parseMessage("access", entry.field("MESSAGE"));
  return 0;
}
