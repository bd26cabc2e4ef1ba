// The state store of log collection: the per-source read positions and their state file, the
// fingerprint of the source list they were taken from, the spool of undelivered batches and
// the batches the server refused, and the reset that empties them all.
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

// How many of the newest batches the server refused for good the rejected directory keeps
// (statedir::RejectedSpoolDir).
inline constexpr std::size_t kMaxRejectedBatches = 20;

// Why a reconciliation set the stored positions aside.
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

// The log state of one state directory, opened once on it: the one owner of its files (named
// in common/state_dir.h), which it reads, reconciles, commits and resets.
class Store {
 public:
  // Opening touches no file.
  explicit Store(std::string_view stateDir);

  // The stored read positions; a missing or empty state file is none.
  StatusOr<StateMap> Positions() const;
  // The positions to collect `sources` from: `stored` unless they were taken from other
  // sources (see ReconciledState). Stores the signature of `sources` in every case.
  ReconciledState Reconcile(const StateMap& stored, const std::vector<SourceConfig>& sources) const;
  // Stores the positions a pass reached; a file already holding them is left alone.
  Status Commit(const StateMap& state) const;

  // Sends the spooled batches oldest first (see SendOutcome); `rejected` receives the batches
  // set aside, in drain order. Returns the error of the batch that stopped the drain.
  Status Drain(const SpoolSend& send, std::vector<RejectedBatch>& rejected) const;
  // Keeps an undelivered batch for the next drain.
  Status Spool(std::string_view batch) const;
  // Sets aside a fresh batch the server refused for good and returns its path.
  StatusOr<std::string> Quarantine(std::string_view batch) const;

  // Removes the read positions, the source signature, the files of older agents and the
  // spool with everything in it, and creates an empty spool again: read positions and spooled
  // batches belong to the identity they were collected under. Stops at the first failure;
  // what was removed stays removed.
  Status Reset() const;

 private:
  std::string stateDir_;
  std::string statePath_;
  std::string spoolDir_;
};

}  // namespace quillmere::logs
