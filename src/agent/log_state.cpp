// Log source change detection: read positions only make sense for the sources they were
// taken from, so a fingerprint of the source list is kept beside them and a changed list
// makes the cycle collect from an empty state.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "agent/internal.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "logs/filename.h"

namespace quillmere::agent {
namespace {

std::string trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }
std::string trimmedLower(std::string_view s) { return strings::ToLower(strings::TrimSpace(s)); }

// Every field keeps its fixed place, even when empty, so a value that moves from Name to
// ServiceUnit changes the text. Kind and Parser are lowercased, so "File" and "file" count as the
// same. FileRoots is not part of the text, so a change of roots alone resets nothing.
std::string sourceSignatureText(const logs::SourceConfig& source) {
  const std::array<std::string, 10> parts = {trimmed(source.SourceID),
                                             trimmedLower(source.Kind),
                                             trimmed(source.Name),
                                             trimmed(source.ServiceUnit),
                                             trimmed(source.FilePath),
                                             trimmedLower(source.Parser),
                                             trimmed(source.Category),
                                             trimmed(source.EventType),
                                             logs::EncodeMatchMap(source.IncludeMatches),
                                             logs::EncodeMatchMap(source.ExcludeMatches)};
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps field borders visible: without it "ab" then "c" would read the same as
    // "a" then "bc".
    if (i > 0) text += '\x1f';
    text += parts[i];
  }
  return text;
}

}  // namespace

std::string logSourceStatePath(const config::Config& cfg) {
  return logs::logSourceStatePath(cfg.StateDir);
}

std::string logSourceSignature(const std::vector<logs::SourceConfig>& sources) {
  std::vector<std::string> texts;
  texts.reserve(sources.size());
  for (const logs::SourceConfig& source : sources) texts.push_back(sourceSignatureText(source));
  // Sorting makes the signature independent of list order, so the same sources in another order
  // keep their positions. Duplicates still count: listing a source twice gives another signature
  // than listing it once.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\x1e';
    joined += texts[i];
  }
  return logs::SHA256Hex(joined);
}

StatusOr<logs::StateMap> reconcileLogState(const config::Config& cfg, const logs::StateMap& state,
                                           const std::vector<logs::SourceConfig>& sources) {
  const std::string path = logSourceStatePath(cfg);
  std::string previous;
  if (StatusOr<std::string> content = files::ReadFile(path)) {
    // Trimming drops the newline written below, which would otherwise make every comparison fail.
    // A blank file counts as a missing signature.
    previous = trimmed(*content);
  } else if (!content.error().is(Errc::NotExist)) {
    return Fail(content.error());
  }

  const std::string current = logSourceSignature(sources);
  bool reset = false;
  // With no signature and no positions, as on a first run, neither branch applies: nothing is
  // reset or logged.
  if (!previous.empty()) {
    reset = previous != current;
    if (reset) log::Print("log sources changed; resetting per-source state for fresh collection");
  } else if (!state.empty()) {
    reset = true;
    log::Print("log state signature missing; resetting per-source state for fresh collection");
  }

  // Rewritten on every call, changed or not. If it fails, the caller gets the error and no state
  // to collect from.
  if (Status s = files::ReplaceFile(path, current + "\n", 0600, files::Links::NoFollow); !s) {
    return Fail(s.error());
  }
  return reset ? logs::StateMap{} : state;
}

}  // namespace quillmere::agent
