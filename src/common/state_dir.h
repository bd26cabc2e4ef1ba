// Every entry of the agent's state directory, named here and nowhere else (the README's table
// of the state directory lists the same). An entry's path is the directory and its name
// joined by a single "/", as given: the paths the agent logs and reports keep the directory
// as it was configured.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/strings.h"

namespace quillmere::statedir {

// Held locked by the running agent; empty.
inline constexpr std::string_view kLockFile = "agent.lock";
// The agent's private key, the client certificate and the server's CA certificate.
inline constexpr std::string_view kClientKeyFile = "agent.key";
inline constexpr std::string_view kClientCertFile = "agent.crt";
inline constexpr std::string_view kCACertFile = "ca.crt";
// The managed accounts the agent created.
inline constexpr std::string_view kAccountsFile = "accounts.json";
// The per-source read positions of log collection.
inline constexpr std::string_view kLogStateFile = "log.state.json";
// The fingerprint of the log source list the positions were taken from.
inline constexpr std::string_view kLogSourcesFile = "log.sources.sha256";
// The log batches not yet delivered, and below it those the server refused for good.
inline constexpr std::string_view kSpoolDir = "spool";
inline constexpr std::string_view kRejectedDir = "rejected";
// The last cycle's status.
inline constexpr std::string_view kStatusFile = "status.json";
// Files of older agents: never written any more, removed by the log store's reset.
inline constexpr std::string_view kOldJournalCursorFile = "journal.cursor";
inline constexpr std::string_view kOldLogOffsetsFile = "log.offsets.json";

// Every entry above, the spool's rejected directory as "spool/rejected".
inline constexpr std::array<std::string_view, 12> kEntries{
    kLockFile,        kClientKeyFile, kClientCertFile,       kCACertFile,
    kAccountsFile,    kLogStateFile,  kLogSourcesFile,       kSpoolDir,
    "spool/rejected", kStatusFile,    kOldJournalCursorFile, kOldLogOffsetsFile};

// <stateDir>/<name>.
inline std::string Entry(std::string_view stateDir, std::string_view name) {
  std::string path(stateDir);
  path += '/';
  path += name;
  return path;
}

inline std::string LockPath(std::string_view stateDir) { return Entry(stateDir, kLockFile); }
inline std::string ClientKeyPath(std::string_view stateDir) {
  return Entry(stateDir, kClientKeyFile);
}
inline std::string ClientCertPath(std::string_view stateDir) {
  return Entry(stateDir, kClientCertFile);
}
inline std::string CACertPath(std::string_view stateDir) { return Entry(stateDir, kCACertFile); }
inline std::string LogStatePath(std::string_view stateDir) {
  return Entry(stateDir, kLogStateFile);
}
inline std::string LogSourcesPath(std::string_view stateDir) {
  return Entry(stateDir, kLogSourcesFile);
}
inline std::string LogSpoolDir(std::string_view stateDir) { return Entry(stateDir, kSpoolDir); }
inline std::string StatusPath(std::string_view stateDir) { return Entry(stateDir, kStatusFile); }
inline std::string OldJournalCursorPath(std::string_view stateDir) {
  return Entry(stateDir, kOldJournalCursorFile);
}
inline std::string OldLogOffsetsPath(std::string_view stateDir) {
  return Entry(stateDir, kOldLogOffsetsFile);
}

// Within the spool. A batch saved at `unixNanos` since the epoch: "<unixNanos>.json"; the
// names of one width sort in the order the batches were saved.
inline std::string SpoolFileName(std::int64_t unixNanos) {
  return std::to_string(unixNanos) + ".json";
}
// A spool file while it is written: <path>.tmp.
inline std::string SpoolTempPath(std::string_view path) { return std::string(path) + ".tmp"; }
inline bool IsSpoolTempName(std::string_view name) { return strings::HasSuffix(name, ".tmp"); }
// The batches the server refused for good: <spoolDir>/rejected.
inline std::string RejectedSpoolDir(std::string_view spoolDir) {
  return files::JoinClean(spoolDir, kRejectedDir);
}

}  // namespace quillmere::statedir
