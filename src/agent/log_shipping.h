// The log shipping step: which sources it reads, and what it works with.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cycle.h"
#include "client/api.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "logs/collector.h"
#include "logs/source_config.h"

namespace quillmere::agent {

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

// What the log shipping step works with; shipLogs(ctx, client, cfg, kept, counts) fills every
// member with the client and the real host, tests with fakes.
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
