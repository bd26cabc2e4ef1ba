// The log shipping step of a cycle: send what earlier cycles spooled, choose the sources,
// then collect a batch, send it and commit the read positions once nothing can be lost, and
// again at once while the batches come back full.
#include "agent/log_shipping.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/retry.h"
#include "agent/startup.h"
#include "client/client.h"
#include "client/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "logs/collector.h"
#include "logs/event.h"
#include "logs/source_config.h"
#include "logs/store.h"

namespace quillmere::agent {
namespace {

using logs::SourceConfig;

constexpr std::chrono::seconds kNoEventsNoticeInterval(60);

SourceConfig fallbackFile(const char* path, const char* category) {
  SourceConfig s;
  s.Kind = "file";
  s.Name = path;
  s.FilePath = path;
  s.Parser = "syslog";
  s.Category = category;
  s.EventType = "file.line";
  return s;
}

// Statuses that say the batch itself is unacceptable: sending the same bytes again cannot
// succeed, so the batch is set aside instead of blocking every later one.
bool refusedForGood(const Error& err) {
  const client::HTTPStatusError* status = err.find<client::HTTPStatusError>();
  if (status == nullptr) return false;
  switch (status->StatusCode) {
    case 400:
    case 413:
    case 415:
    case 422:
      return true;
    default:
      return false;
  }
}

// Said once in every cycle whose sources no longer match the stored positions.
void logStateReset(logs::LogStateReset reset) {
  switch (reset) {
    case logs::LogStateReset::None:
      return;
    case logs::LogStateReset::SourcesChanged:
      log::Print("log sources changed; resetting per-source state for fresh collection");
      return;
    case logs::LogStateReset::SignatureMissing:
      log::Print("log state signature missing; resetting per-source state for fresh collection");
      return;
  }
}

void logQuarantined(const std::string& path, const Error& err) {
  log::Warnf("log batch refused by the server ({}); quarantined as {}", err.text(), path);
}

std::string fileAvailability(const std::string& path) {
  // A log line cites a path cut: it may have come from outside.
  const std::string cited = strings::Clip(path);
  StatusOr<files::FileInfo> st = files::Stat(path);
  if (!st) {
    if (st.error().is(Errc::NotExist)) return cited + ": missing";
    return cited + ": " + Error::FromErrno(st.error().sysErrno(), "stat", cited).text();
  }
  if (st->isDir) return cited + ": is directory";
  // O_NONBLOCK: a FIFO at the path must not stall the cycle.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return cited + ": " + Error::FromErrno(errno, "open", cited).text();
  return cited + ": " + std::to_string(st->size) + " bytes readable";
}

// The sources of this cycle, or the fetch error when there is nothing to fall back on.
StatusOr<std::vector<SourceConfig>> chooseSources(const Context& ctx, const LogShippingDeps& deps,
                                                  const config::Config& cfg) {
  std::vector<SourceConfig> local = toLogSourcesFromConfig(cfg);
  StatusOr<std::vector<client::LogSourceConfig>> remote = deps.fetchLogConfig(ctx);
  if (!remote) {
    if (local.empty()) return Fail(remote.error());
    log::Warnf("log config fetch failed; using local log_sources fallback: {}",
               remote.error().text());
    return local;
  }
  std::vector<SourceConfig> sources = toLogSources(*remote, cfg.LogFileRootsOrDefault());
  // An empty answer from the server means "no sources", not "use the local ones".
  if (!sources.empty()) sources.insert(sources.end(), local.begin(), local.end());
  return sources;
}

// The pass over `sources`, with the fallback log files when the default journal fails or
// yields nothing. A failure is the failed pass's result, with its error set.
logs::CollectResult collectBatch(const Context& ctx, const LogShippingDeps& deps,
                                 const config::Config& cfg,
                                 const std::vector<SourceConfig>& sources,
                                 const logs::StateMap& state) {
  const std::int64_t limit = cfg.LogBatchSize;
  logs::Collector collector = deps.collector;
  collector.maxEventBytes = static_cast<std::size_t>(cfg.LogMaxEventBytesOrDefault());
  collector.maxBatchBytes = static_cast<std::size_t>(cfg.LogBatchMaxBytesOrDefault());
  logs::CollectResult got = collector.Collect(ctx, limit, sources, state);
  if (got.err) {
    if (!sources.empty()) return got;
    log::Warnf("default journald collection failed; falling back to file monitors: {}",
               got.err->text());
    got = collector.Collect(ctx, limit, deps.fallbackSources, state);
    if (got.err) return got;
  }
  if (got.events.empty() && sources.empty()) {
    log::Print(log::Priority::Debug, "default journald yielded no events; trying file monitors");
    got = collector.Collect(ctx, limit, deps.fallbackSources, got.state);
  }
  return got;
}

// Sends one batch with the step's retries, counting its bytes.
struct BatchSender {
  const Context& ctx;
  const LogShippingDeps& deps;
  ShippingCounts& counts;

  Status operator()(std::string_view batch) const {
    counts.batchBytes += batch.size();
    return retry(ctx, deps.retryDelays, [&] { return deps.sendLogBatch(ctx, batch); });
  }
};

// Sends what earlier cycles spooled, oldest first; a batch refused for good is set aside.
Status drainSpool(const logs::Store& store, const BatchSender& send) {
  std::vector<logs::RejectedBatch> rejected;
  Status drained = store.Drain(
      [&](std::string_view batch) -> logs::SendResult {
        Status sent = send(batch);
        if (sent) {
          ++send.counts.spooledBatchesSent;
          return {logs::SendOutcome::Sent, std::nullopt};
        }
        return {
            refusedForGood(sent.error()) ? logs::SendOutcome::Rejected : logs::SendOutcome::Keep,
            sent.error()};
      },
      rejected);
  for (const logs::RejectedBatch& r : rejected) logQuarantined(r.path, r.error);
  return drained;
}

// Sends the pass's batch and commits the positions it reached once nothing can be lost: once
// sent, or set aside as refused for good; else the batch is spooled and the positions stay.
Status deliver(const logs::Store& store, const BatchSender& send, logs::CollectResult& collected,
               ShippingCounts& counts) {
  const auto eventCount = static_cast<std::int64_t>(collected.events.size());
  // Sent and spooled from the batch's own memory, which goes back for the next pass.
  const std::string_view batch = collected.events.json();
  Status sent = send(batch);
  if (sent) {
    counts.eventsShipped += eventCount;
    return store.Commit(collected.state);
  }
  if (refusedForGood(sent.error())) {
    // The same positions would give the same refused batch in every cycle: set it aside and
    // move on, still reporting the refusal.
    StatusOr<std::string> path = store.Quarantine(batch);
    if (!path) return Fail(path.error());
    logQuarantined(*path, sent.error());
    if (Status written = store.Commit(collected.state); !written) return written;
    return sent;
  }
  if (Status spooled = store.Spool(batch); !spooled) return spooled;
  return sent;
}

// One step's passes over the sources it chose: each pass collects one batch from where the
// last delivered one left off, then delivers it.
class LogPasses {
 public:
  // `stored`: what the state file holds; `from`: where the first pass collects from.
  LogPasses(const Context& ctx, const LogShippingDeps& deps, const config::Config& cfg,
            const logs::Store& store, const BatchSender& send,
            const std::vector<SourceConfig>& sources, ShippingCounts& counts, logs::StateMap stored,
            logs::StateMap from)
      : ctx_(ctx),
        deps_(deps),
        cfg_(cfg),
        store_(store),
        send_(send),
        sources_(sources),
        counts_(counts),
        written_(std::move(stored)),
        from_(std::move(from)) {}

  // Passes until one comes back short, the step's time budget (half the interval) is spent
  // or a stop is requested; a pass that fails ends the step with its error.
  Status run() {
    const std::chrono::steady_clock::time_point start = deps_.now();
    const std::chrono::steady_clock::duration budget = syncInterval(cfg_) / 2;
    for (bool first = true;; first = false) {
      StatusOr<bool> more = pass(first);
      if (!more) return Fail(more.error());
      if (!*more || ctx_.done() || deps_.now() - start >= budget) return {};
    }
  }

 private:
  Status commit(const logs::StateMap& state) {
    if (Status written = store_.Commit(state); !written) return written;
    committed(state);
    return {};
  }
  // The state file now holds `state`, and the next pass collects from there.
  void committed(logs::StateMap state) {
    written_ = state;
    from_ = std::move(state);
  }

  // One batch collected and delivered: whether it closed full (more may be waiting).
  StatusOr<bool> pass(bool first) {
    logs::CollectResult collected = collectBatch(ctx_, deps_, cfg_, sources_, from_);
    if (collected.err) {
      // A source that fails in every cycle (unreadable, refused) must not hold the others
      // back: what they passed over without an event is kept, as after a pass without events.
      // Else a run of lines without events longer than one pass reads would be read again,
      // and never got past, in every cycle.
      if (collected.events.empty() && collected.state != from_) {
        if (Status written = commit(collected.state); !written) return Fail(written.error());
      }
      return Fail(*collected.err);
    }

    if (collected.events.empty()) {
      if (first && deps_.noEventsNotice(sources_.size()) && sources_.empty()) {
        log::Debugf("log shipping file fallback probe: {}",
                    describeFileSourceAvailability(deps_.fallbackSources));
      }
      // Nothing was due to be sent, so committing loses nothing; without it a journal source
      // whose matches rarely hit would walk every entry since the last sent batch each cycle.
      if (collected.state != written_) {
        if (Status written = commit(collected.state); !written) return Fail(written.error());
      }
      return collected.full;
    }

    if (Status delivered = deliver(store_, send_, collected, counts_); !delivered) {
      return Fail(delivered.error());
    }
    committed(std::move(collected.state));
    return collected.full;
  }

  const Context& ctx_;
  const LogShippingDeps& deps_;
  const config::Config& cfg_;
  const logs::Store& store_;
  const BatchSender& send_;
  const std::vector<SourceConfig>& sources_;
  ShippingCounts& counts_;
  logs::StateMap written_;  // what the state file holds
  logs::StateMap from_;     // where the next pass collects from
};

}  // namespace

std::vector<SourceConfig> toLogSourcesFromConfig(const config::Config& cfg) {
  return cfg.EnabledLogSources();
}

std::vector<SourceConfig> toLogSources(const std::vector<client::LogSourceConfig>& sources,
                                       const std::vector<std::string>& fileRoots) {
  std::vector<SourceConfig> out = sources;
  for (SourceConfig& s : out) s.FileRoots = fileRoots;
  return out;
}

std::vector<SourceConfig> defaultFileFallbackSources() {
  return {fallbackFile("/var/log/auth.log", "auth"), fallbackFile("/var/log/secure", "auth"),
          fallbackFile("/var/log/syslog", "system"), fallbackFile("/var/log/messages", "system")};
}

bool NoEventsNotice::maybeLog(std::size_t sourceCount, std::chrono::steady_clock::time_point now) {
  if (last && now - *last < kNoEventsNoticeInterval) return false;
  log::Debugf("log shipping: no events collected ({})",
              sourceCount < 1 ? "default journald (current boot)" : "configured sources");
  last = now;
  return true;
}

bool maybeLogNoEventsNotice(std::size_t sourceCount) {
  // The one process-wide notice time; only the run cycle's thread touches it.
  static NoEventsNotice lastNoEventsNotice;
  return lastNoEventsNotice.maybeLog(sourceCount, std::chrono::steady_clock::now());
}

std::string describeFileSourceAvailability(const std::vector<SourceConfig>& sources) {
  std::string out;
  for (const SourceConfig& source : sources) {
    std::string path(strings::TrimSpace(source.FilePath));
    if (path.empty()) path = strings::TrimSpace(source.Name);
    if (path.empty()) continue;
    if (!out.empty()) out += "; ";
    out += fileAvailability(path);
  }
  return out.empty() ? "no file sources" : out;
}

Status shipLogs(const Context& ctx, const LogShippingDeps& deps, const config::Config& cfg,
                ShippingCounts& counts) {
  counts = {};
  const logs::Store store(cfg.StateDir);
  const BatchSender send{ctx, deps, counts};
  if (Status drained = drainSpool(store, send); !drained) return drained;

  StatusOr<logs::StateMap> stored = store.Positions();
  if (!stored) return Fail(stored.error());
  StatusOr<std::vector<SourceConfig>> sources = chooseSources(ctx, deps, cfg);
  if (!sources) return Fail(sources.error());
  const logs::ReconciledState reconciled = store.Reconcile(*stored, *sources);
  logStateReset(reconciled.reset);
  if (reconciled.err) return Fail(*reconciled.err);
  return LogPasses(ctx, deps, cfg, store, send, *sources, counts, std::move(*stored),
                   reconciled.state)
      .run();
}

Status shipLogs(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                logs::KeptAcrossPasses& kept, ShippingCounts& counts) {
  LogShippingDeps deps{
      .fetchLogConfig = [&](const Context& c) { return apiClient.FetchLogConfig(c); },
      .sendLogBatch = [&](const Context& c,
                          std::string_view batch) { return apiClient.SendLogBatch(c, batch); },
      .retryDelays = kRetryDelays,
      .collector = logs::Collector::Real(kept),
      .fallbackSources = defaultFileFallbackSources(),
      .noEventsNotice = maybeLogNoEventsNotice,
  };
  return shipLogs(ctx, deps, cfg, counts);
}

}  // namespace quillmere::agent
