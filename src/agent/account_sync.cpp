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

std::vector<accounts::AccessUser> accessUsers(const std::vector<client::AccountAccess>& list) {
  // The listed keys are not passed on: access is by certificate only.
  std::vector<accounts::AccessUser> users;
  users.reserve(list.size());
  for (const client::AccountAccess& entry : list) {
    users.push_back(accounts::AccessUser{.UserID = entry.UserID,
                                         .Username = entry.Username,
                                         .Email = entry.Email,
                                         .SystemUsername = entry.SystemUsername});
  }
  return users;
}

client::SyncReportRequest syncReport(const accounts::Result& result, const Status& syncStatus) {
  client::SyncReportRequest report;
  report.AppliedCount = result.Applied;
  report.RevokedCount = result.Revoked;
  if (!syncStatus) report.Message = syncStatus.error().text();
  report.Accounts.reserve(result.Accounts.size());
  for (const accounts::ReportAccount& account : result.Accounts) {
    report.Accounts.push_back(client::AccountSyncEntry{.UserID = account.UserID,
                                                       .SystemUsername = account.SystemUser,
                                                       .Present = account.Present});
  }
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
  ASSIGN_OR_RETURN(const std::vector<client::AccountAccess> access,
                   apiClient.FetchAccountAccess(ctx));

  auto [result, syncStatus] =
      accounts::Sync(ctx, cfg.AccountPolicy, cfg.StateDir, accessUsers(access), budget);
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
