// The account synchronisation step of a cycle: the one place where the server API and the
// local account management meet.
#include "accounts/accounts.h"
#include "agent/internal.h"
#include "client/client.h"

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

}  // namespace

Status SyncAccounts(const Context& ctx, client::Client& apiClient, const config::Config& cfg,
                    AccountCounts& counts) {
  StatusOr<client::UserCAResponse> ca = apiClient.FetchUserCA(ctx);
  if (!ca) return Fail(ca.error());
  if (Status s = accounts::EnsureCA(ca->PublicKey); !s) return s;
  StatusOr<std::vector<client::AccountAccess>> access = apiClient.FetchAccountAccess(ctx);
  if (!access) return Fail(access.error());

  auto [result, syncStatus] =
      accounts::Sync(ctx, cfg.AccountPolicy, cfg.StateDir, accessUsers(*access));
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
