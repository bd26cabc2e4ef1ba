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

// What the passes of one run keep from one to the next beside the state map the caller
// stores: the batch's block, the files that file sources read last and the journal handle.
// The run makes one and hands it to every cycle's log step; passes use it one at a time.
class KeptAcrossPasses {
 public:
  // `batchMaxBytes`: the budget of the run's batches, the most of the block it keeps;
  // `openJournal`: how the kept journal handle is opened afresh.
  KeptAcrossPasses(std::size_t batchMaxBytes, JournalOpener openJournal);
  // The host's: its local machine's journal.
  static KeptAcrossPasses ForHost(std::size_t batchMaxBytes);
  ~KeptAcrossPasses();
  KeptAcrossPasses(const KeptAcrossPasses&) = delete;
  KeptAcrossPasses& operator=(const KeptAcrossPasses&) = delete;

  BatchMemory batchMemory;
  KeptJournal journal;
  const std::unique_ptr<KeptFiles> files;
};

// One collection pass over journal and file sources. What persists is the state map the caller
// stores; beside it only what the pointers below keep. The first two members say where the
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
  KeptFiles* keptFiles = nullptr;

  // The host's own: the local machine's journal, opened afresh each pass, and
  // "/proc/sys/kernel/random/boot_id"; nothing kept between passes.
  static Collector Real();
  // The same, keeping in `kept` what the passes of a run share: the journal is read through
  // the handle kept there (opened as `kept` opens it).
  static Collector Real(KeptAcrossPasses& kept);

  // At most `limit` (below 1: kDefaultCollectLimit) new events from `sources` (none usable:
  // the default journal source), in at most maxBatchBytes of JSON, read from the positions in
  // `state`, which is not changed.
  // A journal error fails the whole pass (no events, `state` as given); a file error only
  // when nothing was gathered; cancellation returns what the finished sources gave.
  CollectResult Collect(const Context& ctx, std::int64_t limit,
                        const std::vector<SourceConfig>& sources, const StateMap& state) const;
};

}  // namespace quillmere::logs
