// The account synchronisation step of a cycle: the one place where the server API and the
// local account management meet.
#include "accounts/accounts.h"
#include "client/client.h"

namespace quillmere::client {
namespace {

std::vector<accounts::AccessUser> accessUsers(const std::vector<AccountAccess>& list) {
  // The listed keys are not passed on: access is by certificate only.
  std::vector<accounts::AccessUser> users;
  users.reserve(list.size());
  for (const AccountAccess& entry : list) {
    users.push_back(accounts::AccessUser{.UserID = entry.UserID,
                                         .Username = entry.Username,
                                         .Email = entry.Email,
                                         .SystemUsername = entry.SystemUsername});
  }
  return users;
}

// Also used after a failed sync: the counts and accounts are then whatever result holds, and the
// failure's text goes into Message, which is otherwise not set.
SyncReportRequest syncReport(const accounts::Result& result, const Status& syncStatus) {
  SyncReportRequest report;
  report.AppliedCount = result.Applied;
  report.RevokedCount = result.Revoked;
  if (!syncStatus) report.Message = syncStatus.error().text();
  report.Accounts.reserve(result.Accounts.size());
  for (const accounts::ReportAccount& account : result.Accounts) {
    report.Accounts.push_back(AccountSyncEntry{.UserID = account.UserID,
                                               .SystemUsername = account.SystemUser,
                                               .Present = account.Present});
  }
  return report;
}

}  // namespace

Status Client::SyncAccounts(const Context& ctx, const config::Config& cfg) const {
  StatusOr<UserCAResponse> ca = FetchUserCA(ctx, cfg.ServerID);
  if (!ca) return Fail(ca.error());
  // Runs before the access list is fetched: if this fails, accounts::Sync is not reached and no
  // report is sent.
  if (Status s = accounts::EnsureCA(ca->PublicKey); !s) return s;
  StatusOr<std::vector<AccountAccess>> access = FetchAccountAccess(ctx, cfg.ServerID);
  if (!access) return Fail(access.error());

  auto [result, syncStatus] =
      accounts::Sync(ctx, cfg.AccountPolicy, cfg.StateDir, accessUsers(*access));
  // Sent whether or not the sync succeeded, so the server also learns of a failed one.
  Status reportStatus = SendSyncReport(ctx, cfg.ServerID, syncReport(result, syncStatus));
  // With both failed, the text joins the two so that neither is lost from the log; the error
  // object handed on is the report's, while the sync error survives as text only.
  if (!reportStatus && !syncStatus) {
    const Error& reportError = reportStatus.error();
    return Fail(Error("sync report failed: " + reportError.text() +
                          " (sync error: " + syncStatus.error().text() + ")",
                      reportError));
  }
  // At most one of the two has failed here. A failed report fails the step even though the
  // accounts were synced.
  if (!reportStatus) return reportStatus;
  return syncStatus;
}

}  // namespace quillmere::client
