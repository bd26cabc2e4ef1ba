// The files of the store one by one, as Store uses them and the tests and fuzzers reach them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "logs/store.h"

namespace quillmere::logs {

// Stores one undelivered batch in `dir` as "<unix nanoseconds>.json" (written as ".tmp",
// fsynced, renamed, directory fsynced).
Status SaveSpool(const std::string& dir, std::string_view payload);

// Sends the spooled batches oldest first. A missing `dir` is no error. Leftover ".tmp" files
// of interrupted saves are removed, not sent. Returns the Keep error of the batch that
// stopped the drain, or a file error; `rejected` (when given) receives the quarantined
// batches in drain order.
Status DrainSpool(const std::string& dir, const SpoolSend& send,
                  std::vector<RejectedBatch>* rejected = nullptr);

// Writes a fresh batch that the server refused for good into `dir`/rejected/ (as SaveSpool
// does), prunes that directory to its newest kMaxRejectedBatches files and returns the path.
StatusOr<std::string> SaveRejected(const std::string& dir, std::string_view payload);

// Reads the state file; a missing or empty file (or null) is an empty map.
StatusOr<StateMap> ReadState(const std::string& path);
// Replaces the state file atomically with the compact JSON of `state` (mode 0600 when new),
// unless the file already holds exactly those bytes.
Status WriteState(const std::string& path, const StateMap& state);
// The compact JSON form of a state map ("{}" when empty).
std::string EncodeState(const StateMap& state);

// Log source change detection.

// The signature of a source list: the SHA-256 (hex) of its sources' normalised texts, sorted.
// It ignores the order of the sources, white space around their fields and the letter case of
// Kind and Parser.
std::string logSourceSignature(const std::vector<SourceConfig>& sources);

// Compares the signature of `sources` with the one stored in `stateDir` and then stores it,
// in every case (a file already holding it is left alone): read positions only make sense for
// the sources they were taken from. Only the signature file is written; the positions reach
// the state file with the next delivery.
ReconciledState reconcileLogState(const std::string& stateDir, const StateMap& state,
                                  const std::vector<SourceConfig>& sources);

// Removes every file of the store in `stateDir` (the read positions, the source signature,
// the files of older agents, the spool with everything in it) and creates an empty spool
// again: read positions and spooled batches belong to the identity they were collected under.
// Stops at the first failure; what was removed stays removed.
Status resetLogState(const std::string& stateDir);

}  // namespace quillmere::logs
