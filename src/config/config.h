// The agent's configuration file: the record, loading (with the first boot), defaults,
// environment overrides, validation, saving, and the layout of the state directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log_source.h"
#include "common/state_dir.h"

namespace quillmere::config {

inline constexpr const char* kDefaultConfigPath = "/etc/quillmere/agent.json";
inline constexpr const char* kDefaultStateDir = "/var/lib/quillmere-agent";
// Where the files of server-named file sources must lie when log_file_roots is absent.
inline constexpr const char* kDefaultLogFileRoot = "/var/log";

struct AccountPolicy {
  std::string UsernameTemplate;
  std::string DefaultShell;
  std::string AdminGroup;
  bool CreateHome = false;
  bool LockOnRevoke = false;
  // Whether an existing local account the server lists is taken over. Absent (the first-boot
  // file has none, and a save writes none) means true.
  std::optional<bool> AdoptExistingAccounts = std::nullopt;

  bool AdoptsExistingAccounts() const { return AdoptExistingAccounts.value_or(true); }
};

// A source of log_sources (the one log source record of the agent).
using LogSource = quillmere::LogSource;

struct Config {
  std::string ServerURL;
  std::string ServerID;
  std::string AgentAPIToken;
  std::string ServerCAPath;
  std::int64_t SyncIntervalSeconds = 0;
  std::int64_t LogBatchSize = 0;
  // The most bytes of text one log event carries, and of JSON one log batch takes; 0 or
  // less means the default (not filled in by the defaults, so that the first-boot file stays
  // as it always was).
  std::int64_t LogMaxEventBytes = 0;
  std::int64_t LogBatchMaxBytes = 0;
  std::vector<LogSource> LogSources;
  // The directories a file source of the server's log configuration must lie in; absent
  // (the first-boot file has none) means kDefaultLogFileRoot alone.
  std::optional<std::vector<std::string>> LogFileRoots;
  std::string StateDir;
  config::AccountPolicy AccountPolicy;  // qualified: the member shares the type's name
  // Each host's ticks after the first cycle shift by an offset below this many seconds,
  // fixed per server id; 0 (the default) shifts nothing.
  std::int64_t SyncSplaySeconds = 0;
  // "none" (also when empty, the default) or "gzip": how log batches are sent.
  std::string LogCompression;

  // The entries of StateDir the rest of the agent opens (all of them: common/state_dir.h).
  std::string ClientKeyPath() const { return statedir::ClientKeyPath(StateDir); }
  std::string ClientCertPath() const { return statedir::ClientCertPath(StateDir); }
  std::string CACertPath() const { return statedir::CACertPath(StateDir); }
  std::string LogSpoolDir() const { return statedir::LogSpoolDir(StateDir); }
  std::string StatusPath() const { return statedir::StatusPath(StateDir); }

  // The sources whose Enabled is absent or true, in file order.
  std::vector<LogSource> EnabledLogSources() const;
  // LogMaxEventBytes and LogBatchMaxBytes, or their defaults (65536, 8 MiB) when below 1.
  std::int64_t LogMaxEventBytesOrDefault() const;
  std::int64_t LogBatchMaxBytesOrDefault() const;
  // log_compression says "gzip" (letter case and blanks aside).
  bool GzipLogBatches() const;
  // LogFileRoots, or the default when absent.
  std::vector<std::string> LogFileRootsOrDefault() const;
};

// A key of the file that names no field: ignored, and worth a warning, since it is most
// likely a misspelt one whose setting silently does not apply.
struct UnknownKey {
  // Where it stands, as written: "sync_interval_secnds", "account_policy.create_hom",
  // "log_sources[1].parsr".
  std::string key;
  // The known key of the same object it most resembles (at most two edits away, letter case
  // aside), or empty.
  std::string suggestion;
};

// What a load gives: the record, and the keys of the file it ignored (in ascending order
// per object).
struct Loaded {
  Config cfg;
  std::vector<UnknownKey> unknownKeys;
};

// Loads the file at `path` (empty: kDefaultConfigPath), or on the first boot creates it from
// `serverURL` and the environment; applies the environment overrides and the defaults and
// validates. Never rewrites an existing file.
StatusOr<Loaded> LoadOrInit(const std::string& path, const std::string& serverURL);

// Loads the existing file at `path` as LoadOrInit does, and creates nothing: a missing file is
// "read config: open PATH: No such file or directory". For the checks that change nothing.
StatusOr<Loaded> Load(const std::string& path);

// Writes the whole record to `path` (two-space indented JSON), atomically.
Status Save(const std::string& path, const Config& cfg);

}  // namespace quillmere::config
