// The collection pass: at most a batch of new events from journal and file sources, read
// from the stored positions, with the positions they reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logs/batch.h"
#include "logs/journal.h"
#include "logs/source_config.h"
#include "logs/store.h"

namespace quillmere::logs {

class KeptFiles;

// What a collection pass gave: the events, encoded (newest first per source, at most the limit
// and the byte budget), the next state map and, when the pass failed or was cancelled, why.
// `full`: the batch closed at the limit or at the budget, so more may be waiting.
struct CollectResult {
  EventBatch events;
  StateMap state;
  std::optional<Error> err;
  bool full = false;
};

// The default number of events per pass.
inline constexpr std::int64_t kDefaultCollectLimit = 500;

// One collection pass over journal and file sources. What persists is the state map the caller
// stores; beside it only the open files of `keptFiles`. The first two members say where the
// system is read: the one seam of the pass, which tests and benchmarks point elsewhere.
struct Collector {
  // Opens the journal for each journal source.
  JournalOpener openJournal;
  // Where the running boot's identity is read.
  std::string bootIDPath;
  // The most bytes of text an event carries, and of JSON a batch takes.
  std::size_t maxEventBytes = kDefaultMaxEventBytes;
  std::size_t maxBatchBytes = kDefaultBatchMaxBytes;
  // Where the batch's memory is kept between passes; none: fresh memory each pass.
  BatchMemory* batchMemory = nullptr;
  // The files that file sources read last, held open from one pass to the next so that a
  // rotated file's rest is read; null: none held, the rotated file is looked for in its
  // directory only.
  std::shared_ptr<KeptFiles> keptFiles = nullptr;

  // The host's own: the local machine's journal and "/proc/sys/kernel/random/boot_id".
  static Collector Real();

  // At most `limit` (below 1: kDefaultCollectLimit) new events from `sources` (none usable:
  // the default journal source), in at most maxBatchBytes of JSON, read from the positions in
  // `state`, which is not changed.
  // A journal error fails the whole pass (no events, `state` as given); a file error only
  // when nothing was gathered; cancellation returns what the finished sources gave.
  CollectResult Collect(const Context& ctx, std::int64_t limit,
                        const std::vector<SourceConfig>& sources, const StateMap& state) const;
};

}  // namespace quillmere::logs
