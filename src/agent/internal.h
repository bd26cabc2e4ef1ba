// Internal functions of the agent package: the start-up pieces, the cycle and its steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "agent/retry.h"
#include "client/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "config/config.h"
#include "logs/logs.h"

namespace quillmere::client {
class Client;
}

namespace quillmere::agent {

// The flag's value when it is not empty, else QUILLMERE_SERVER_URL / QUILLMERE_ENROLL_TOKEN.
std::string pickServerURL(std::string_view flagValue);
std::string pickEnrollToken(std::string_view flagValue);

// Creates StateDir and its spool directory (with missing parents, mode 0700); existing ones
// are accepted as they are, a symbolic link in the place of either is refused. The first
// failure is returned unchanged.
Status ensureDirs(const config::Config& cfg);

// Takes an exclusive lock on StateDir + "/agent.lock" for as long as the returned
// descriptor lives, so that a second agent on the same state directory stops at once
// instead of racing the first on the account state, the spool and the system tools.
StatusOr<files::UniqueFd> lockStateDir(const config::Config& cfg);

// Runs `step` (the account sync, or with `withSpool` the log shipping) only while the state
// directory, and with `withSpool` its spool, are still directories of the agent's own and
// not links put in their place since start-up; otherwise "state dir error: %w".
Status inOwnStateDir(const config::Config& cfg, bool withSpool,
                     const std::function<Status()>& step);

// The ticker period: SyncIntervalSeconds, clamped to what a nanosecond count can hold.
std::chrono::seconds syncInterval(const config::Config& cfg);

// Hours, minutes and seconds with their unit letters, leading zero units left out:
// 30s, 5m0s, 1h30m0s.
std::string formatDuration(std::chrono::seconds d);

// Logs the 401 hint when `err` or a cause in its chain is a status 401.
void logAgentUnauthorizedHint(const Error& err);

// One cycle: the three steps, always all three, in this order; their errors are logged.
void runOnce(const Context& ctx, client::Client& apiClient, const config::Config& cfg);
// runOnce with the steps handed in, so tests can see the order and the logging.
struct CycleSteps {
  std::function<Status()> reportHost;
  std::function<Status()> syncAccounts;
  std::function<Status()> shipLogs;
};
void runOnce(const CycleSteps& steps);

// The cycle's steps, side by side: host_report.cpp, account_sync.cpp, log_shipping.cpp.
Status reportHost(const Context& ctx, client::Client& apiClient);
// Installs the server's user CA, reconciles the local accounts with the server's access list
// and reports the outcome. The CA and list fetches end the step at once; a failed
// reconciliation is still reported, and both failing is "sync report failed: %w (sync
// error: %v)".
Status SyncAccounts(const Context& ctx, client::Client& apiClient, const config::Config& cfg);
// The account step's lines for what it changed, one per change of who can log in, so the
// journal tells since when: the CA key and the sshd configuration, then each account.
void logTrustChange(const accounts::TrustChange& change);
void logAccessChanges(const std::vector<accounts::AccessChange>& changes);
Status shipLogs(const Context& ctx, client::Client& apiClient, const config::Config& cfg);

// Enrollment (enrollment.cpp).

// Enrolls when the host has no identity yet, its identity files are missing or
// `forceEnroll` asks for a new certificate; on success `cfg` holds the identity and is
// saved to `configPath`. Enrollment runs under a context that is never cancelled.
Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll);

// bootstrapIfNeeded with the enrollment call handed in, so tests can answer it; the real
// one is client::Enroll.
struct EnrollmentDeps {
  std::function<StatusOr<client::EnrollResponse>(const Context&, std::string_view serverURL,
                                                 const client::EnrollRequest&)>
      enroll;
};
Status bootstrapIfNeeded(config::Config& cfg, const std::string& configPath,
                         const std::string& enrollToken, bool forceEnroll,
                         const EnrollmentDeps& deps);

// True when `path`, following symbolic links, can be examined and is not a directory.
bool fileExists(const std::string& path);
// Removes the log collection state (cursor, offsets, per-source state, source signature,
// spool) and creates an empty spool directory again. Stops at the first failure.
Status resetLogState(const config::Config& cfg);

// BEGIN LOGS-COLLECT declarations (log_state.cpp, log_shipping.cpp)
// Log source change detection: the signature file, the signature of a source list, and the
// state to collect from (empty when the sources changed or the signature went missing).
std::string logSourceStatePath(const config::Config& cfg);
std::string logSourceSignature(const std::vector<logs::SourceConfig>& sources);
StatusOr<logs::StateMap> reconcileLogState(const config::Config& cfg, const logs::StateMap& state,
                                           const std::vector<logs::SourceConfig>& sources);

// The enabled configured sources and the server's sources as the collector takes them. The
// server's file sources are held to `fileRoots` (the configuration's log_file_roots); the
// configured ones are the operator's own and go anywhere, as do the fallback files.
std::vector<logs::SourceConfig> toLogSourcesFromConfig(const config::Config& cfg);
std::vector<logs::SourceConfig> toLogSources(const std::vector<client::LogSourceConfig>& sources,
                                             const std::vector<std::string>& fileRoots);
// The four log files read when the default journal fails or yields nothing.
std::vector<logs::SourceConfig> defaultFileFallbackSources();
// "path: missing", "path: N bytes readable", ... joined by "; ".
std::string describeFileSourceAvailability(const std::vector<logs::SourceConfig>& sources);

// When the no-events notice was last logged, on the monotonic clock.
struct NoEventsNotice {
  std::optional<std::chrono::steady_clock::time_point> last;
  // Logs the notice unless it was logged less than a minute before `now`.
  bool maybeLog(std::size_t sourceCount, std::chrono::steady_clock::time_point now);
};
// The process-wide notice, at the current time.
bool maybeLogNoEventsNotice(std::size_t sourceCount);

// What the log shipping step works with; shipLogs(ctx, client, cfg) fills it from the client,
// tests with fakes.
struct LogShippingDeps {
  std::function<StatusOr<std::vector<client::LogSourceConfig>>(const Context&)> fetchLogConfig;
  std::function<Status(const Context&, std::string_view batch)> sendLogBatch;
  std::span<const std::chrono::milliseconds> retryDelays = kRetryDelays;
  logs::Collector collector;
  std::vector<logs::SourceConfig> fallbackSources = defaultFileFallbackSources();
  std::function<bool(std::size_t sourceCount)> noEventsNotice = maybeLogNoEventsNotice;
};
Status shipLogs(const Context& ctx, const LogShippingDeps& deps, const config::Config& cfg);
// END LOGS-COLLECT declarations

}  // namespace quillmere::agent
