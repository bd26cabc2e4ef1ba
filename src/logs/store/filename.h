// Every file of the log collection store, named here and nowhere else: one function per
// file, in the manner of LevelDB's db/filename.h. The entries of the state directory are the
// directory and the name joined by a single "/", as the configuration's path methods join them
// (config cannot include logs nor logs config; a test of the agent holds the two together).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/strings.h"

namespace quillmere::logs {

// The per-source read positions: <stateDir>/log.state.json.
inline std::string LogStatePath(std::string_view stateDir) {
  return std::string(stateDir) + "/log.state.json";
}

// The fingerprint of the source list the positions were taken from:
// <stateDir>/log.sources.sha256.
inline std::string logSourceStatePath(std::string_view stateDir) {
  return std::string(stateDir) + "/log.sources.sha256";
}

// The spool of undelivered batches: <stateDir>/spool.
inline std::string LogSpoolDir(std::string_view stateDir) {
  return std::string(stateDir) + "/spool";
}

// A spooled batch saved at `unixNanos` since the epoch: "<unixNanos>.json". The names of one
// width sort in the order the batches were saved.
inline std::string spoolFileName(std::int64_t unixNanos) {
  return std::to_string(unixNanos) + ".json";
}

// A spool file while it is written: <path>.tmp.
inline std::string spoolTempPath(std::string_view path) { return std::string(path) + ".tmp"; }
inline bool isSpoolTempName(std::string_view name) { return strings::HasSuffix(name, ".tmp"); }

// The batches the server refused for good: <spoolDir>/rejected.
inline constexpr std::string_view kRejectedDirName = "rejected";
inline std::string rejectedSpoolDir(const std::string& spoolDir) {
  return files::JoinClean(spoolDir, kRejectedDirName);
}

// Files of older agents: never written any more, removed by the reset.
// <stateDir>/journal.cursor and <stateDir>/log.offsets.json.
inline std::string LogCursorPath(std::string_view stateDir) {
  return std::string(stateDir) + "/journal.cursor";
}
inline std::string LogOffsetsPath(std::string_view stateDir) {
  return std::string(stateDir) + "/log.offsets.json";
}

}  // namespace quillmere::logs
