#include "config/config.h"

#include "common/files.h"
#include "common/process.h"
#include "common/strings.h"
#include "config/internal.h"

namespace quillmere::config {
namespace {

constexpr std::int64_t kDefaultSyncIntervalSeconds = 30;
constexpr std::int64_t kDefaultLogBatchSize = 500;
constexpr std::int64_t kDefaultLogMaxEventBytes = 65536;
constexpr std::int64_t kDefaultLogBatchMaxBytes = std::int64_t{8} << 20;
constexpr const char* kDefaultUsernameTemplate = "{{username}}_{{user_id}}";
constexpr const char* kDefaultShell = "/bin/bash";
constexpr const char* kDefaultAdminGroup = "sudo";
// Readable by the owner only, because the record saved here includes the agent token.
constexpr mode_t kConfigFileMode = 0600;
constexpr mode_t kConfigDirMode = 0755;

StatusOr<Loaded> firstBoot(const std::string& path, const std::string& serverURL) {
  if (serverURL.empty()) return Fail("server url required for first boot");
  Config cfg;
  cfg.ServerURL = serverURL;
  cfg.AgentAPIToken = process::Getenv("QUILLMERE_AGENT_API_TOKEN");
  cfg.ServerCAPath = process::Getenv("QUILLMERE_SERVER_CA_PATH");
  applyDefaults(cfg);
  // validate trims the token in place and runs before Save, so the file gets the trimmed token,
  // and a refused record leaves no file that would end the first boot.
  if (Status s = validate(cfg); !s) return Fail(s.error());
  if (Status s = Save(path, cfg); !s) return Fail(s.error());
  return Loaded{.cfg = std::move(cfg), .unknownKeys = {}};
}

// A CA path from the file wins over the environment; a token from the environment wins
// over the file.
void applyEnvironment(Config& cfg) {
  // Trimmed before the emptiness test below, so a variable of spaces alone counts as unset and
  // leaves the file's token standing.
  const std::string token =
      std::string(strings::TrimSpace(process::Getenv("QUILLMERE_AGENT_API_TOKEN")));
  if (cfg.ServerCAPath.empty()) cfg.ServerCAPath = process::Getenv("QUILLMERE_SERVER_CA_PATH");
  if (!token.empty()) cfg.AgentAPIToken = token;
}

// An existing file's text, read into the record that the run uses.
StatusOr<Loaded> fromText(std::string_view text) {
  StatusOr<json::Value> root = json::Parse(text);
  if (!root) return FailWrap("parse config", root.error());
  StatusOr<Config> cfg = decodeRecord(*root);
  if (!cfg) return FailWrap("parse config", cfg.error());
  applyEnvironment(*cfg);
  applyDefaults(*cfg);
  if (Status s = validate(*cfg); !s) return Fail(s.error());
  return Loaded{.cfg = std::move(*cfg), .unknownKeys = unknownKeys(*root)};
}

}  // namespace

std::vector<LogSource> Config::EnabledLogSources() const {
  std::vector<LogSource> enabled;
  for (const LogSource& s : LogSources) {
    if (s.Enabled.value_or(true)) enabled.push_back(s);
  }
  return enabled;
}

std::int64_t Config::LogMaxEventBytesOrDefault() const {
  return LogMaxEventBytes < 1 ? kDefaultLogMaxEventBytes : LogMaxEventBytes;
}

std::int64_t Config::LogBatchMaxBytesOrDefault() const {
  return LogBatchMaxBytes < 1 ? kDefaultLogBatchMaxBytes : LogBatchMaxBytes;
}

bool Config::GzipLogBatches() const {
  return strings::ToLower(strings::TrimSpace(LogCompression)) == "gzip";
}

std::vector<std::string> Config::LogFileRootsOrDefault() const {
  // Only an absent list falls back: one that is present but empty comes back empty.
  return LogFileRoots.value_or(std::vector<std::string>{kDefaultLogFileRoot});
}

void applyDefaults(Config& cfg) {
  // Zero and negative values count as unset. An interval of -7 becomes 30, while 3 is kept and
  // then refused by validate.
  if (cfg.SyncIntervalSeconds < 1) cfg.SyncIntervalSeconds = kDefaultSyncIntervalSeconds;
  if (cfg.LogBatchSize < 1) cfg.LogBatchSize = kDefaultLogBatchSize;
  if (cfg.StateDir.empty()) cfg.StateDir = kDefaultStateDir;
  AccountPolicy& p = cfg.AccountPolicy;
  if (p.UsernameTemplate.empty()) p.UsernameTemplate = kDefaultUsernameTemplate;
  if (p.DefaultShell.empty()) p.DefaultShell = kDefaultShell;
  if (p.AdminGroup.empty()) p.AdminGroup = kDefaultAdminGroup;
}

StatusOr<Loaded> LoadOrInit(const std::string& path, const std::string& serverURL) {
  const std::string configPath = path.empty() ? std::string(kDefaultConfigPath) : path;
  StatusOr<std::string> contents = files::ReadFile(configPath, files::kMaxSmallFileBytes);
  if (!contents) {
    if (contents.error().is(Errc::NotExist)) return firstBoot(configPath, serverURL);
    return FailWrap("read config", contents.error());
  }
  return fromText(*contents);
}

StatusOr<Loaded> Load(const std::string& path) {
  StatusOr<std::string> contents = files::ReadFile(
      path.empty() ? std::string(kDefaultConfigPath) : path, files::kMaxSmallFileBytes);
  if (!contents) return FailWrap("read config", contents.error());
  return fromText(*contents);
}

Status Save(const std::string& path, const Config& cfg) {
  const std::string data = encode(cfg);
  if (Status s = files::MakeDirs(files::ParentDir(path), kConfigDirMode); !s) {
    return FailWrap("create config dir", s.error());
  }
  if (Status s = files::ReplaceFile(path, data, kConfigFileMode); !s) {
    return FailWrap("write config", s.error());
  }
  return {};
}

}  // namespace quillmere::config
