// Internal functions of the agent package: the start-up pieces, the cycle and its steps.
#pragma once

#include <chrono>
#include <cstddef>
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
#include "logs/collector.h"
#include "logs/source_config.h"

namespace quillmere::client {
class Client;
struct CertificateFacts;
}  // namespace quillmere::client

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

// How one step of a cycle ended, as its log line said: the error's text unless it succeeded.
enum class StepOutcome { Ok, Deferred, Error };
struct StepResult {
  StepOutcome outcome = StepOutcome::Ok;
  std::string message;

  friend bool operator==(const StepResult&, const StepResult&) = default;
};
struct CycleOutcome {
  StepResult hostReport, accountSync, logShipping;

  // True when all three steps succeeded (-once exits 0).
  bool allOk() const;
  // True when a step ended in an error (a deferred step is none).
  bool anyError() const;
};

// What the account sync and the log shipping step did, for the status file. A batch sent
// again from the spool is counted as a batch: its events are not read back to count them.
struct AccountCounts {
  std::int64_t applied = 0;
  std::int64_t revoked = 0;
};
struct ShippingCounts {
  std::int64_t eventsShipped = 0;
  std::int64_t spooledBatchesSent = 0;
  // Bytes of the batches the step built or read back from the spool, sent or not: about what
  // it freed at its end. Not in the status file; it tells the cycle's end whether to trim.
  std::size_t batchBytes = 0;
};

// One cycle, as the status file records it.
struct CycleReport {
  std::chrono::sys_seconds started{};
  std::chrono::sys_seconds ended{};
  CycleOutcome outcome;
  AccountCounts accounts;
  ShippingCounts shipping;
};

// One cycle: the three steps, always all three, in this order; their errors are logged.
CycleReport runOnce(const Context& ctx, client::Client& apiClient, const config::Config& cfg);
// runOnce with the steps handed in, so tests can see the order, the logging and the outcome.
struct CycleSteps {
  std::function<Status()> reportHost;
  std::function<Status()> syncAccounts;
  std::function<Status()> shipLogs;
};
CycleOutcome runOnce(const CycleSteps& steps);

// The cycle's steps, side by side: host_report.cpp, account_sync.cpp, log_shipping.cpp.
Status reportHost(const Context& ctx, client::Client& apiClient);
// Installs the server's user CA, reconciles the local accounts with the server's access list
// and reports the outcome. The CA and list fetches end the step at once; a failed
// reconciliation is still reported, and both failing is "sync report failed: %w (sync
// error: %v)". `counts` gets the reconciliation's counts once it ran.
Status SyncAccounts(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                    AccountCounts& counts);
// The account step's lines for what it changed, one per change of who can log in, so the
// journal tells since when: the CA key and the sshd configuration, then each account.
void logTrustChange(const accounts::TrustChange& change);
void logAccessChanges(const std::vector<accounts::AccessChange>& changes);
Status shipLogs(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                ShippingCounts& counts);

// Notices (notices.cpp): the warnings of start-up and the certificate's expiry.

// Whole seconds of the wall clock now.
std::chrono::sys_seconds wallClockNow();
// RFC 3339 in UTC to the second ("2026-03-05T14:07:09Z"), and back; nullopt for any other
// text.
std::string formatUTC(std::chrono::sys_seconds t);
std::optional<std::chrono::sys_seconds> parseUTC(std::string_view text);
// How long ago, for people: "12s ago", "4m12s ago", "3h4m ago", "2d3h ago" (a time in the
// future reads "0s ago").
std::string formatAge(std::chrono::seconds age);
// Whole days from `now` until `t` (negative once it is past), rounded towards the past.
std::int64_t daysUntil(std::chrono::sys_seconds t, std::chrono::sys_seconds now);
// "1 day", "0 days", "12 days".
std::string daysText(std::int64_t n);

// The warnings logged right before the start line: a server URL whose scheme is http, and
// every key of the configuration file that names no setting.
void logStartupWarnings(const config::Config& cfg,
                        const std::vector<config::UnknownKey>& unknownKeys);
// The unknown key's warning, with the known key it most resembles.
std::string unknownKeyWarning(const config::UnknownKey& key);

// The client certificate's expiry, told at start and then at most once a day: a warning
// when fewer than 30 days are left, an error once it has expired.
struct CertificateExpiryNotice {
  std::chrono::sys_seconds notAfter{};
  std::optional<std::chrono::steady_clock::time_point> last;

  // Logs what is due at `wallNow`, unless a notice was logged less than a day before
  // `now`; true when it logged.
  bool maybeLog(std::chrono::sys_seconds wallNow, std::chrono::steady_clock::time_point now);
};

// The status file (status.cpp): written after every cycle, read by -status.

struct StepStatus {
  StepResult result;
  std::optional<std::chrono::sys_seconds> lastSuccess;
};
struct StatusRecord {
  std::string agentVersion;
  std::chrono::sys_seconds cycleStarted{};
  std::chrono::sys_seconds cycleEnded{};
  StepStatus hostReport, accountSync, logShipping;
  AccountCounts accounts;
  ShippingCounts shipping;
  std::int64_t spoolBatches = 0;     // waiting in spool/
  std::int64_t rejectedBatches = 0;  // kept in spool/rejected/
  std::chrono::sys_seconds clientCertificateExpires{};
};

// The file's bytes (two-space indented JSON, a line end at the end) and the record read back
// from them. Errors name the member and what was expected.
std::string encodeStatus(const StatusRecord& record);
StatusOr<StatusRecord> decodeStatus(std::string_view text);

// The record for people, one line per step, with ages counted back from `now`.
std::string describeStatus(const StatusRecord& record, std::chrono::sys_seconds now);

// How many batch files `dir` holds: its regular files but those of an unfinished save (a
// missing directory holds none).
std::int64_t countBatches(const std::string& dir);

// Keeps the status file of a running agent: each cycle's record, with the time of each
// step's last success carried from cycle to cycle (and from the file an earlier run left).
struct StatusKeeper {
  std::string path;
  std::string spoolDir;
  std::chrono::sys_seconds clientCertificateExpires{};
  std::optional<std::chrono::sys_seconds> lastSuccess[3];
  std::string written;  // the bytes last written, so an unchanged record is not written again

  // Seeds the last successes from the file at cfg.StatusPath(), when one is there and reads.
  static StatusKeeper Open(const config::Config& cfg,
                           std::chrono::sys_seconds clientCertificateExpires);
  // The record of `report`, with the last successes brought up to date.
  StatusRecord record(const CycleReport& report);
  // Replaces the file with the record of `report` (atomically, 0600, never through a link)
  // unless its bytes are those written last.
  Status write(const CycleReport& report);
};

// -status: prints the status file for people (or, with `json`, as it is) to standard output.
// Returns 0 when the last cycle had no error, 1 when it had, 3 when there is no status to
// read (reported on standard error).
int showStatus(const std::string& configPath, bool json);

// -check (check.cpp): runs the checks, one line each on standard output; 0 when all passed.
// Before the first start (no configuration file yet) the server of `firstBootURL` (the
// -server-url option or QUILLMERE_SERVER_URL) is resolved and connected to.
int runChecks(const std::string& configPath, const std::string& firstBootURL);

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

// Log shipping (log_shipping.cpp).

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

// What the log shipping step works with; shipLogs(ctx, client, cfg) fills every member with
// the client and the real host, tests with fakes.
struct LogShippingDeps {
  std::function<StatusOr<std::vector<client::LogSourceConfig>>(const Context&)> fetchLogConfig;
  std::function<Status(const Context&, std::string_view batch)> sendLogBatch;
  std::span<const std::chrono::milliseconds> retryDelays;
  logs::Collector collector;
  std::vector<logs::SourceConfig> fallbackSources;
  std::function<bool(std::size_t sourceCount)> noEventsNotice;
  // The clock of the step's time budget.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};
Status shipLogs(const Context& ctx, const LogShippingDeps& deps, const config::Config& cfg,
                ShippingCounts& counts);

}  // namespace quillmere::agent
