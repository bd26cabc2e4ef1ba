// The state store of log collection: the per-source read positions and their state file, the
// fingerprint of the source list they were taken from, the spool of undelivered batches, and
// the reset that empties them all. Its files are named in logs/filename.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "logs/source_config.h"

namespace quillmere::logs {

// The read position of one source.
struct SourceState {
  std::string Cursor;
  std::int64_t Offset = 0;
  std::uint64_t Inode = 0;
  // A file source's fingerprint of the file it read: the SHA-256 (hex) of its first HeadBytes
  // bytes. A file whose first bytes no longer match is another file, whatever its inode.
  // 0 and empty: none taken (state files of older agents), and nothing is compared.
  std::int64_t HeadBytes = 0;
  std::string HeadSHA256 = {};

  friend bool operator==(const SourceState&, const SourceState&) = default;
  void writeJson(json::Writer& w) const;
};

// Source identity -> read position.
using StateMap = std::map<std::string, SourceState>;

// Stores one undelivered batch in `dir` as "<unix nanoseconds>.json" (written as ".tmp",
// fsynced, renamed, directory fsynced).
Status SaveSpool(const std::string& dir, std::string_view payload);

// What a drain's send did with one batch.
enum class SendOutcome {
  Sent,      // delivered: the spool file is deleted
  Keep,      // not delivered now: the drain stops, this and later files stay
  Rejected,  // refused for good: the file moves to `dir`/rejected/ and the drain goes on
};
struct SendResult {
  SendOutcome outcome = SendOutcome::Sent;
  std::optional<Error> error;  // why the batch was kept or rejected
};
using SpoolSend = std::function<SendResult(std::string_view payload)>;

// A batch that a drain moved into the rejected directory.
struct RejectedBatch {
  std::string path;  // its new path below `dir`/rejected/
  Error error;       // what the send said
};

// Sends the spooled batches oldest first. A missing `dir` is no error. Leftover ".tmp" files
// of interrupted saves are removed, not sent. Returns the Keep error of the batch that
// stopped the drain, or a file error; `rejected` (when given) receives the quarantined
// batches in drain order.
Status DrainSpool(const std::string& dir, const SpoolSend& send,
                  std::vector<RejectedBatch>* rejected = nullptr);

// How many of the newest batches the server refused for good the rejected directory keeps
// (rejectedSpoolDir).
inline constexpr std::size_t kMaxRejectedBatches = 20;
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

// ---- Log source change detection ---------------------------------------------------------

// The signature of a source list: the SHA-256 (hex) of its sources' normalised texts, sorted.
// It ignores the order of the sources, white space around their fields and the letter case of
// Kind and Parser.
std::string logSourceSignature(const std::vector<SourceConfig>& sources);

// Why reconcileLogState set the stored positions aside.
enum class LogStateReset {
  None,
  SourcesChanged,    // the stored signature is not the one of the sources
  SignatureMissing,  // positions are stored, but no signature beside them
};

// The positions to collect from (empty after a reset), why they were reset, and the error of
// reading or writing the signature file; with an error the positions are the given ones.
struct ReconciledState {
  StateMap state;
  LogStateReset reset = LogStateReset::None;
  std::optional<Error> err;
};

// Compares the signature of `sources` with the one stored in `stateDir` and then stores it,
// in every case (a file already holding it is left alone): read positions only make sense for
// the sources they were taken from. Only the signature file is written; the positions reach
// the state file with the next delivery.
ReconciledState reconcileLogState(const std::string& stateDir, const StateMap& state,
                                  const std::vector<SourceConfig>& sources);

// ---- Reset ---------------------------------------------------------------------------------

// Removes every file of the store in `stateDir` (the read positions, the source signature,
// the files of older agents, the spool with everything in it) and creates an empty spool
// again: read positions and spooled batches belong to the identity they were collected under.
// Stops at the first failure; what was removed stays removed.
Status resetLogState(const std::string& stateDir);

}  // namespace quillmere::logs
