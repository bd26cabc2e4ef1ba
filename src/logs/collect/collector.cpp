// The collection pass: journal sources read from the newest entry back to the stored cursor,
// then file sources, de-duplicated across sources and cut at the limit.
#include "logs/collector.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/strings.h"
#include "logs/collect/dedup.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/file/file_source.h"
#include "logs/file/previous_file.h"
#include "logs/journal.h"
#include "logs/journal/journal_source.h"
#include "logs/source_config.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

std::set<std::string> fileSourceIDs(const std::vector<FileSource>& files) {
  std::set<std::string> ids;
  for (const FileSource& source : files) ids.insert(source.ID);
  return ids;
}

// `more`: a source stopped at its share of the limit or at its own read budget, so it has
// more waiting although the batch may have room for the others' events.
CollectResult finished(CollectResult out, std::size_t limit, bool more) {
  if (more || out.events.size() >= limit) out.full = true;
  return out;
}

}  // namespace

KeptAcrossPasses::KeptAcrossPasses(std::size_t batchMaxBytes, JournalOpener openJournal)
    : batchMemory(batchMaxBytes),
      journal(std::move(openJournal)),
      files(std::make_unique<KeptFiles>()) {}

KeptAcrossPasses KeptAcrossPasses::ForHost(std::size_t batchMaxBytes) {
  return {batchMaxBytes, [] { return OpenLocalJournal(SystemJournalLibrary()); }};
}

KeptAcrossPasses::~KeptAcrossPasses() = default;

Collector Collector::Real() {
  return Collector{.openJournal = [] { return OpenLocalJournal(SystemJournalLibrary()); },
                   .bootIDPath = "/proc/sys/kernel/random/boot_id"};
}

Collector Collector::Real(KeptAcrossPasses& kept) {
  // Opening the journal reads the header of every journal file, so the handle is kept from
  // pass to pass; the kept journal closes it after a walk that read much, whose pages it would
  // otherwise keep mapped (500 entries of 1 MiB left the agent at 262 MiB).
  Collector collector = Real();
  collector.openJournal = [&journal = kept.journal] { return journal.open(); };
  collector.batchMemory = &kept.batchMemory;
  collector.keptFiles = kept.files.get();
  return collector;
}

CollectResult Collector::Collect(const Context& ctx, std::int64_t limit,
                                 const std::vector<SourceConfig>& sources,
                                 const StateMap& state) const {
  NormalizedSources normalized = normalizeSources(sources);
  if (limit < 1) limit = kDefaultCollectLimit;
  const auto max = static_cast<std::size_t>(limit);
  const bool collectJournalByDefault = normalized.journal.empty() && normalized.files.empty();
  if (collectJournalByDefault) normalized.journal.push_back(defaultJournalSource());
  // Every key within one source is unique (a cursor, a file position), so a pass over a
  // single source has nothing to de-duplicate, keeps no keys and takes the source's batch as
  // it is.
  const bool singleSource = normalized.journal.size() + normalized.files.size() == 1;
  const DedupKeys keys = singleSource ? DedupKeys::Dropped : DedupKeys::Kept;
  const EventBounds passBounds{.eventBytes = maxEventBytes,
                               .batchBytes = maxBatchBytes,
                               .usedBytes = 0,
                               .memory = batchMemory};
  CollectResult out{.events = EventBatch(keys, passBounds), .state = state, .err = std::nullopt};
  // The next source's share of the batch: what the sources before it left.
  auto bounds = [&] { return passBounds.after(out.events); };
  auto closed = [&] { return out.events.size() >= max || out.full; };

  SeenKeys seen;
  auto remaining = [&] { return limit - static_cast<std::int64_t>(out.events.size()); };
  auto stateOf = [&](const std::string& id) {
    auto it = out.state.find(id);
    return it == out.state.end() ? SourceState{} : it->second;
  };
  bool more = false;
  auto take = [&](const std::string& id, SourceResult&& got) {
    out.state[id] = std::move(got.state);
    more = more || got.full;
    if (got.events.full()) out.full = true;
    if (singleSource && out.events.empty()) {
      out.events = std::move(got.events);
      return;
    }
    appendUniqueEvents(out.events, std::move(got.events), seen, max);
  };

  for (const JournalSource& source : normalized.journal) {
    if (closed()) break;
    if (ctx.done()) {
      out.err = ctx.err();
      return out;
    }
    SourceResult got =
        collectJournalSource(openJournal, bootIDPath, ctx, source, stateOf(source.ID), remaining(),
                             collectJournalByDefault, keys, bounds());
    if (got.err) {
      return CollectResult{.events = EventBatch(keys), .state = state, .err = std::move(got.err)};
    }
    take(source.ID, std::move(got));
  }

  if (collectJournalByDefault && out.events.empty()) {
    const JournalSource& source = normalized.journal.front();
    if (stateOf(source.ID).Cursor.empty()) {
      // A first pass found nothing in the running boot: read the whole journal once, so a
      // host whose boot restriction cannot match (a container, a restored journal) still
      // delivers its recent entries.
      SourceResult got =
          collectJournalSource(openJournal, bootIDPath, ctx, source, stateOf(source.ID), limit,
                               /*currentBootOnly=*/false, keys, bounds());
      if (!got.err) take(source.ID, std::move(got));
    }
  }

  if (keptFiles) keptFiles->keepOnly(fileSourceIDs(normalized.files));
  if (closed() || normalized.files.empty()) return finished(std::move(out), max, more);

  std::optional<Error> firstFileError;
  for (const FileSource& source : normalized.files) {
    if (closed()) break;
    if (ctx.done()) {
      out.err = ctx.err();
      return out;
    }
    SourceResult got = collectFileSource(ctx, source, stateOf(source.ID), remaining(),
                                         kMaxFileBytesPerPass, keys, bounds(), keptFiles);
    if (got.err) {
      if (!firstFileError) {
        firstFileError =
            Error::Wrap("collect file source " + strings::Clip(source.Path), std::move(*got.err));
      }
      continue;
    }
    take(source.ID, std::move(got));
  }
  if (out.events.empty() && firstFileError) out.err = std::move(firstFileError);
  return finished(std::move(out), max, more);
}

}  // namespace quillmere::logs
