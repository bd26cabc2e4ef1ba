// The status file: written after every cycle, read by -status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cycle.h"
#include "common/error.h"
#include "config/config.h"

namespace quillmere::agent {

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

}  // namespace quillmere::agent
