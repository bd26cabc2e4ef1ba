#include "agent/runtime.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/check.h"
#include "agent/cycle.h"
#include "agent/enrollment.h"
#include "agent/flags.h"
#include "agent/notices.h"
#include "agent/startup.h"
#include "agent/status_file.h"
#include "agent/ticker.h"
#include "client/client.h"
#include "client/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/state_dir.h"
#include "common/strings.h"
#include "logs/collector.h"
#include "version/version.h"

namespace quillmere::agent {
namespace {

constexpr mode_t kStateDirMode = 0700;
constexpr mode_t kLockFileMode = 0600;
constexpr int kExitFatal = 1;
constexpr int kExitUsage = 2;
// A cycle frees several times its log batches' bytes (the lines read, the batch's reserve,
// TLS records); below this much batch a trim gains little and costs the page faults of
// refilling it. A default batch (500 events, about 250 KiB) is above it.
constexpr std::size_t kTrimAboveBatchBytes = std::size_t{64} * 1024;

constexpr std::string_view kStateDirError = "state dir error";
constexpr std::string_view kHangupIgnored =
    "SIGHUP ignored: the configuration is read once at start; restart the service to apply "
    "changes";

constexpr std::string_view kUnauthorizedHint =
    "agent auth failed (401): runtime auth is mTLS-first; verify this agent is using the "
    "enrolled client cert/key, server_id matches enrollment, and traffic is routed through "
    "nginx /api/v1/agent/ so TLS client-cert headers are forwarded. Bearer agent_api_token is "
    "optional compatibility metadata, not the primary auth path.";

// How a step's failure is logged. A step without a deferred form logs every failure as an
// error, retriable or not.
struct StepMessages {
  std::string_view error;
  std::string_view deferred;  // empty: no deferred form
};

StepResult runStep(const std::function<Status()>& step, const StepMessages& messages) {
  const Status status = step();
  if (status) return {};
  const Error& err = status.error();
  if (!messages.deferred.empty() && client::IsRetriable(err)) {
    log::Warnf("{}: {}", messages.deferred, err.text());
    return {.outcome = StepOutcome::Deferred, .message = err.text()};
  }
  log::Errorf("{}: {}", messages.error, err.text());
  logAgentUnauthorizedHint(err);
  return {.outcome = StepOutcome::Error, .message = err.text()};
}

int fatal(std::string_view what, const Error& err) {
  log::Errorf("{}: {}", what, err.text());
  return kExitFatal;
}

// The usage and version texts: a failing standard output or error has nowhere to be reported.
void writeAll(int fd, std::string_view text) { (void)files::WriteAll(fd, text, {}); }

// One line per SIGHUP, on the main thread: the handler only counted them.
void reportHangups(HangupNotices& hangups) {
  for (std::uint64_t n = hangups.take(); n > 0; --n)
    log::Print(log::Priority::Warning, kHangupIgnored);
}

// The loop: a cycle, then the next tick or the stop request, until the stop request. A
// SIGHUP is reported at once while the loop waits, or when the cycle it came in has ended.
Status runLoop(const Context& ctx, Ticker& ticker, HangupNotices& hangups,
               const std::function<void()>& cycle) {
  for (;;) {
    cycle();
    for (;;) {
      reportHangups(hangups);
      StatusOr<Ticker::Wake> wake = ticker.wait(ctx, hangups.fd());
      if (!wake) return Fail(wake.error());
      if (*wake == Ticker::Wake::Stop) return {};
      if (*wake == Ticker::Wake::Tick) break;
    }
  }
}

}  // namespace

std::string pickServerURL(std::string_view flagValue) {
  return flagValue.empty() ? process::Getenv("QUILLMERE_SERVER_URL") : std::string(flagValue);
}

std::string pickEnrollToken(std::string_view flagValue) {
  return flagValue.empty() ? process::Getenv("QUILLMERE_ENROLL_TOKEN") : std::string(flagValue);
}

Status ensureDirs(const config::Config& cfg) {
  if (Status s = files::MakeDirs(cfg.StateDir, kStateDirMode, files::Links::NoFollow); !s) {
    return s;
  }
  return files::MakeDirs(cfg.LogSpoolDir(), kStateDirMode, files::Links::NoFollow);
}

StatusOr<files::UniqueFd> lockStateDir(const config::Config& cfg) {
  const std::string path = statedir::LockPath(cfg.StateDir);
  StatusOr<files::UniqueFd> opened =
      files::Open(path, O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode, files::Links::NoFollow);
  if (!opened) return Fail(opened.error());
  files::UniqueFd fd = std::move(*opened);
  int rc = 0;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return Fail("lock " + path + ": another quillmere-agent is running on this state directory");
    }
    return Fail(Error::FromErrno(errno, "lock", path));
  }
  return fd;
}

// Looked at again before every step that writes there: the checks of start-up say nothing
// about a link put in the place of either directory while the agent runs.
Status inOwnStateDir(const config::Config& cfg, bool withSpool,
                     const std::function<Status()>& step) {
  Status own = withSpool ? ensureDirs(cfg)
                         : files::MakeDirs(cfg.StateDir, kStateDirMode, files::Links::NoFollow);
  if (!own) return FailWrap(kStateDirError, own.error());
  return step();
}

std::chrono::seconds syncInterval(const config::Config& cfg) {
  constexpr auto kLongest =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max());
  return std::chrono::seconds(std::min<std::int64_t>(cfg.SyncIntervalSeconds, kLongest.count()));
}

std::string formatDuration(std::chrono::seconds d) {
  const std::int64_t total = d.count();
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = total % 3600 / 60;
  const std::int64_t seconds = total % 60;
  if (hours != 0) return fmt::format("{}h{}m{}s", hours, minutes, seconds);
  if (minutes != 0) return fmt::format("{}m{}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

void logAgentUnauthorizedHint(const Error& err) {
  const client::HTTPStatusError* status = err.find<client::HTTPStatusError>();
  // Part of the error report it follows, so it shows where errors are looked for.
  if (status != nullptr && status->StatusCode == 401) {
    log::Print(log::Priority::Error, kUnauthorizedHint);
  }
}

bool CycleOutcome::allOk() const {
  return hostReport.outcome == StepOutcome::Ok && accountSync.outcome == StepOutcome::Ok &&
         logShipping.outcome == StepOutcome::Ok;
}

bool CycleOutcome::anyError() const {
  return hostReport.outcome == StepOutcome::Error || accountSync.outcome == StepOutcome::Error ||
         logShipping.outcome == StepOutcome::Error;
}

CycleOutcome runOnce(const CycleSteps& steps) {
  CycleOutcome out;
  out.hostReport =
      runStep(steps.reportHost, {"host update error", "host update deferred; will retry"});
  out.accountSync = runStep(steps.syncAccounts, {"sync accounts error", ""});
  out.logShipping =
      runStep(steps.shipLogs, {"log shipping error", "log shipping deferred; will retry"});
  return out;
}

CycleReport runOnce(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                    logs::KeptAcrossPasses& logState) {
  CycleReport report;
  report.started = wallClockNow();
  report.outcome = runOnce({
      .reportHost = [&] { return reportHost(ctx, apiClient); },
      .syncAccounts =
          [&] {
            return inOwnStateDir(
                cfg, false, [&] { return syncAccounts(ctx, apiClient, cfg, report.accounts); });
          },
      .shipLogs =
          [&] {
            return inOwnStateDir(cfg, true, [&] {
              return shipLogs(ctx, apiClient, cfg, logState, report.shipping);
            });
          },
  });
  report.ended = wallClockNow();
  return report;
}

namespace {

// What follows every cycle: its status file, then the certificate's notice when one is due.
struct AfterCycle {
  const config::Config& cfg;
  StatusKeeper status;
  CertificateExpiryNotice expiry;

  void operator()(const CycleReport& report) {
    Status written = inOwnStateDir(cfg, false, [&] { return status.write(report); });
    if (!written) log::Errorf("status file error: {}", written.error().text());
    (void)expiry.maybeLog(wallClockNow(), std::chrono::steady_clock::now());
    // A cycle's buffers (a log batch, its encoding, TLS records) are freed by now; without
    // this the freed pages between live blocks stay resident until the next cycle. What the
    // batches weighed says whether much was freed: asking the heap (mallinfo2) walks every
    // free chunk, which after a large batch cost as much as the trim itself.
    if (report.shipping.batchBytes > kTrimAboveBatchBytes) malloc_trim(0);
  }
};

// The run itself, once the start-up is done: from here on the first SIGINT or SIGTERM
// cancels the run context and SIGHUP is ignored. The ticker is made before the warnings and
// the start line, so that nothing can end the start fatally once they are out; it stops
// before the signal handling is released. With `once` there is one cycle and no ticker:
// exit status 0 when all three steps succeeded.
int serve(client::Client& apiClient, const config::Config& cfg,
          const std::vector<config::UnknownKey>& unknownKeys, bool once) {
  Context ctx;
  SignalCancellation signals(ctx);
  HangupNotices hangups;

  const std::chrono::seconds interval = syncInterval(cfg);
  std::optional<Ticker> ticker;
  if (!once) {
    StatusOr<Ticker> started = Ticker::Start(
        interval, SplayOffset(cfg.ServerID, std::chrono::seconds(cfg.SyncSplaySeconds)));
    if (!started) return fatal("ticker error", started.error());
    ticker.emplace(std::move(*started));
  }
  const std::chrono::sys_seconds notAfter = apiClient.ClientCertificate().notAfter;
  AfterCycle afterCycle{.cfg = cfg,
                        .status = StatusKeeper::Open(cfg, notAfter),
                        .expiry = CertificateExpiryNotice{.notAfter = notAfter, .last = {}}};
  // Made once for the run: the batch's block, the followed files and the journal handle are
  // kept from cycle to cycle; the configuration, and with it the batch budget, is fixed.
  logs::KeptAcrossPasses logState =
      logs::KeptAcrossPasses::ForHost(static_cast<std::size_t>(cfg.LogBatchMaxBytesOrDefault()));
  logStartupWarnings(cfg, unknownKeys);
  (void)afterCycle.expiry.maybeLog(wallClockNow(), std::chrono::steady_clock::now());
  log::Printf("quillmere-agent started: server_id={} interval={}", cfg.ServerID,
              formatDuration(interval));

  if (once) {
    const CycleReport report = runOnce(ctx, apiClient, cfg, logState);
    afterCycle(report);
    reportHangups(hangups);
    return report.outcome.allOk() ? 0 : kExitFatal;
  }
  const Status loop =
      runLoop(ctx, *ticker, hangups, [&] { afterCycle(runOnce(ctx, apiClient, cfg, logState)); });
  if (!loop) return fatal("ticker error", loop.error());
  log::Print("shutdown requested");
  ticker->stop();
  return 0;
}

std::string configPathOf(const Options& opts) {
  return opts.ConfigPath.empty() ? std::string(config::kDefaultConfigPath) : opts.ConfigPath;
}

// Everything after the command line, in the order the steps depend on each other.
int startAndServe(const Options& opts) {
  // The configuration path stays the one given here for the whole run.
  const std::string serverURL = pickServerURL(opts.ServerURL);
  const std::string configPath = configPathOf(opts);
  StatusOr<config::Loaded> loaded = config::LoadOrInit(configPath, serverURL);
  if (!loaded) return fatal("config error", loaded.error());
  config::Config& cfg = loaded->cfg;

  // The lock keeps a second agent off the state directory for as long as this one runs.
  if (Status s = ensureDirs(cfg); !s) return fatal(kStateDirError, s.error());
  StatusOr<files::UniqueFd> stateLock = lockStateDir(cfg);
  if (!stateLock) return fatal(kStateDirError, stateLock.error());

  // Enrollment comes before the client is built: it may change ServerID and AgentAPIToken
  // and saves the configuration.
  const std::string enrollToken = pickEnrollToken(opts.EnrollToken);
  if (Status s = bootstrapIfNeeded(cfg, configPath, enrollToken, opts.ForceEnroll); !s) {
    return fatal("bootstrap error", s.error());
  }

  // Built once for the whole run; its calls share one connection, one call at a time.
  StatusOr<client::Client> apiClient = client::Client::New(cfg);
  if (!apiClient) return fatal("client error", apiClient.error());
  return serve(*apiClient, cfg, loaded->unknownKeys, opts.Once);
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const ParsedFlags parsed = ParseFlags(args);
  if (parsed.outcome == ParsedFlags::Outcome::Help) {
    writeAll(STDERR_FILENO, Usage());
    return 0;
  }
  if (parsed.outcome == ParsedFlags::Outcome::Error) {
    // Under systemd the journal takes the error line at its priority; the listing is help.
    const std::string errorLine = log::StderrIsJournal()
                                      ? log::FormatJournalLine(log::Priority::Error, parsed.error)
                                      : parsed.error + "\n";
    writeAll(STDERR_FILENO, errorLine + Usage());
    return kExitUsage;
  }
  const Options& opts = parsed.options;
  // The version line needs nothing read or created.
  if (opts.Version) {
    writeAll(STDOUT_FILENO, version::Line() + "\n");
    return 0;
  }
  // Name checks, match keys and kinds compare with Unicode case rules; without the C.UTF-8
  // tables they would silently fold ASCII only.
  if (!strings::CaseMappingAvailable()) {
    log::Print(log::Priority::Error,
               "locale error: the C.UTF-8 case mapping tables are not available");
    return kExitFatal;
  }
  // The two reports change nothing and take no lock, so they run beside the service.
  if (opts.Check) return runChecks(configPathOf(opts), pickServerURL(opts.ServerURL));
  if (opts.ShowStatus) return showStatus(configPathOf(opts), opts.JSON);
  return startAndServe(opts);
}

}  // namespace quillmere::agent
