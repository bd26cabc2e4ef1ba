// The account synchronisation step of a cycle: the one place where the server API and the
// local account management meet.
#include <algorithm>
#include <chrono>
#include <string>

#include "accounts/accounts.h"
#include "agent/cycle.h"
#include "agent/startup.h"
#include "client/client.h"
#include "common/log.h"
#include "common/strings.h"

namespace quillmere::agent {
namespace {

// The accounts the list asks for, the list given up as they are taken from it: a list at its
// ceiling is not held twice.
accounts::DesiredAccounts desiredAccounts(std::vector<client::AccountAccess> list,
                                          const config::AccountPolicy& policy) {
  accounts::DesiredAccounts desired(policy);
  // The listed keys are not passed on: access is by certificate only.
  for (client::AccountAccess& entry : list) {
    desired.add(accounts::AccessUser{.UserID = entry.UserID,
                                     .Username = std::move(entry.Username),
                                     .Email = std::move(entry.Email),
                                     .SystemUsername = std::move(entry.SystemUsername)});
  }
  return desired;
}

// The report of the sync, which takes the outcome of each user from `result`: a list at its
// ceiling is not held twice before it is encoded.
client::SyncReportRequest syncReport(accounts::Result& result, const Status& syncStatus) {
  client::SyncReportRequest report;
  report.AppliedCount = result.Applied;
  report.RevokedCount = result.Revoked;
  if (!syncStatus) report.Message = syncStatus.error().text();
  report.Accounts.reserve(result.Accounts.size());
  for (accounts::ReportAccount& account : result.Accounts) {
    report.Accounts.push_back(
        client::AccountSyncEntry{.UserID = account.UserID,
                                 .SystemUsername = std::move(account.SystemUser),
                                 .Present = account.Present});
  }
  result.Accounts = {};
  return report;
}

std::string accessChangeLine(const accounts::AccessChange& change) {
  const std::string name = strings::Clip(change.SystemUser);
  using Kind = accounts::AccessChange::Kind;
  switch (change.What) {
    case Kind::Created:
      return fmt::format("account {} created for user {}", name, change.UserID);
    case Kind::AddedToGroup:
      return fmt::format("account {} added to group {}", name, accounts::kManagedGroup);
    case Kind::ExpiryCleared:
      return fmt::format("account {} expiry cleared for user {}", name, change.UserID);
    case Kind::RevokedLocked:
      return fmt::format("account {} revoked (locked and expired)", name);
    case Kind::RevokedNotLocked:
      return fmt::format(
          "account {} revoked (not locked: certificates already issued work until they expire)",
          name);
    case Kind::TakenOver:
      return fmt::format(
          "account {} taken over: existing local account (user ID {}); password locked, "
          "authorized_keys replaced",
          name, change.LocalUID ? std::to_string(*change.LocalUID) : "unknown");
  }
  return fmt::format("account {} changed", name);
}

}  // namespace

// A reload is told only as part of the configuration line, so a change of the key alone logs just
// the key.
void logTrustChange(const accounts::TrustChange& change) {
  if (!change.InstalledKey.empty()) log::Print("user CA key installed: " + change.InstalledKey);
  if (change.UpdatedConfig.empty()) return;
  // Without a reload the failure follows as the step's error.
  if (change.ReloadedWith.empty()) {
    log::Printf("sshd configuration updated ({})", change.UpdatedConfig);
  } else {
    log::Printf("sshd configuration updated ({}); sshd reloaded with {}", change.UpdatedConfig,
                change.ReloadedWith);
  }
}

void logAccessChanges(const std::vector<accounts::AccessChange>& changes) {
  for (const accounts::AccessChange& change : changes) log::Print(accessChangeLine(change));
}

std::chrono::seconds accountSyncBudget(std::chrono::seconds interval) {
  return std::max(interval / 2, kMinAccountSyncBudget);
}

Status syncAccounts(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                    AccountCounts& counts) {
  const accounts::SyncBudget budget{
      .end = std::chrono::steady_clock::now() + accountSyncBudget(syncInterval(cfg)),
      .now = std::chrono::steady_clock::now};
  ASSIGN_OR_RETURN(const client::UserCAResponse ca, apiClient.FetchUserCA(ctx));
  auto [trust, trustStatus] = accounts::EnsureCA(ctx, ca.PublicKey);
  logTrustChange(trust);
  if (!trustStatus) return trustStatus;
  ASSIGN_OR_RETURN(std::vector<client::AccountAccess> access, apiClient.FetchAccountAccess(ctx));

  // A statement of its own, so that the list is gone before the sync begins.
  accounts::DesiredAccounts desired = desiredAccounts(std::move(access), cfg.AccountPolicy);
  auto [result, syncStatus] =
      accounts::Sync(ctx, cfg.AccountPolicy, cfg.StateDir, std::move(desired), budget);
  logAccessChanges(result.Changes);
  counts = {.applied = result.Applied, .revoked = result.Revoked};
  Status reportStatus = apiClient.SendSyncReport(ctx, syncReport(result, syncStatus));
  if (!reportStatus && !syncStatus) {
    const Error& reportError = reportStatus.error();
    return Fail(Error("sync report failed: " + reportError.text() +
                          " (sync error: " + syncStatus.error().text() + ")",
                      reportError));
  }
  if (!reportStatus) return reportStatus;
  return syncStatus;
}

}  // namespace quillmere::agent
