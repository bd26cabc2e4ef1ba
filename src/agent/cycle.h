// The cycle: its three steps, always all three, in this order, and what each one did.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace quillmere::client {
class Client;
}  // namespace quillmere::client
namespace quillmere::logs {
class KeptAcrossPasses;
}  // namespace quillmere::logs

namespace quillmere::agent {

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
// `logState`: what the log step keeps from one cycle to the next, the run's own.
CycleReport runOnce(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                    logs::KeptAcrossPasses& logState);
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
Status syncAccounts(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                    AccountCounts& counts);
// How long the account reconciliation of one cycle may run before it stops between users and
// leaves the rest to the next cycle: half the interval, so that a first sync of many users
// holds back neither the log shipping of its cycle nor the next tick by much.
inline constexpr std::chrono::seconds kMinAccountSyncBudget{10};
std::chrono::seconds accountSyncBudget(std::chrono::seconds interval);
// The account step's lines for what it changed, one per change of who can log in, so the
// journal tells since when: the CA key and the sshd configuration, then each account.
void logTrustChange(const accounts::TrustChange& change);
void logAccessChanges(const std::vector<accounts::AccessChange>& changes);
Status shipLogs(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                logs::KeptAcrossPasses& kept, ShippingCounts& counts);

}  // namespace quillmere::agent
