// The store as a whole, on the files of store/files.h. Log source change detection: read positions
// only make sense for the sources they were taken from, so a fingerprint of the source list is kept
// beside them and a changed list makes the cycle collect from an empty state. And the reset that a
// new identity of the host calls for.
#include "logs/store.h"

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/state_dir.h"
#include "common/strings.h"
#include "logs/collect/sources.h"
#include "logs/shared/text.h"
#include "logs/store/files.h"

namespace quillmere::logs {
namespace {

constexpr mode_t kSpoolDirMode = 0700;

// The source's SourceID, trimmed, before the text that gives it its identity.
std::string sourceSignatureText(const SourceConfig& source) {
  std::string text(strings::TrimSpace(source.SourceID));
  text += '\x1f';
  text += sourceIdentityText(source);
  return text;
}

}  // namespace

std::string logSourceSignature(const std::vector<SourceConfig>& sources) {
  std::vector<std::string> texts;
  texts.reserve(sources.size());
  for (const SourceConfig& source : sources) texts.push_back(sourceSignatureText(source));
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\x1e';
    joined += texts[i];
  }
  return sha256Hex(joined);
}

ReconciledState reconcileLogState(const std::string& stateDir, const StateMap& state,
                                  const std::vector<SourceConfig>& sources) {
  const std::string path = statedir::LogSourcesPath(stateDir);
  std::optional<std::string> stored;
  std::string previous;
  if (StatusOr<std::string> content = files::ReadFile(path, files::kMaxSmallFileBytes)) {
    previous = strings::TrimSpace(*content);
    stored = std::move(*content);
  } else if (!content.error().is(Errc::NotExist)) {
    return ReconciledState{.state = state, .reset = LogStateReset::None, .err = content.error()};
  }

  const std::string current = logSourceSignature(sources);
  LogStateReset reset = LogStateReset::None;
  if (!previous.empty()) {
    if (previous != current) reset = LogStateReset::SourcesChanged;
  } else if (!state.empty()) {
    reset = LogStateReset::SignatureMissing;
  }

  if (Status s = files::ReplaceOwnFileIfChanged(path, current + "\n", 0600, stored); !s) {
    return ReconciledState{.state = state, .reset = reset, .err = s.error()};
  }
  return ReconciledState{.state = reset == LogStateReset::None ? state : StateMap{},
                         .reset = reset,
                         .err = std::nullopt};
}

Status resetLogState(const std::string& stateDir) {
  for (const std::string& path :
       {statedir::OldJournalCursorPath(stateDir), statedir::OldLogOffsetsPath(stateDir),
        statedir::LogStatePath(stateDir), statedir::LogSourcesPath(stateDir)}) {
    if (Status s = files::RemoveIfExists(path); !s) return s;
  }
  const std::string spool = statedir::LogSpoolDir(stateDir);
  if (Status s = files::RemoveAll(spool); !s) return s;
  return files::MakeDirs(spool, kSpoolDirMode);
}

Store::Store(std::string_view stateDir)
    : stateDir_(stateDir),
      statePath_(statedir::LogStatePath(stateDir)),
      spoolDir_(statedir::LogSpoolDir(stateDir)) {}

StatusOr<StateMap> Store::Positions() const { return ReadState(statePath_); }

ReconciledState Store::Reconcile(const StateMap& stored,
                                 const std::vector<SourceConfig>& sources) const {
  return reconcileLogState(stateDir_, stored, sources);
}

Status Store::Commit(const StateMap& state) const { return WriteState(statePath_, state); }

Status Store::Drain(const SpoolSend& send, std::vector<RejectedBatch>& rejected) const {
  return DrainSpool(spoolDir_, send, &rejected);
}

Status Store::Spool(std::string_view batch) const { return SaveSpool(spoolDir_, batch); }

StatusOr<std::string> Store::Quarantine(std::string_view batch) const {
  return SaveRejected(spoolDir_, batch);
}

Status Store::Reset() const { return resetLogState(stateDir_); }

}  // namespace quillmere::logs
