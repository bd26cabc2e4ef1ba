// Managed accounts: the local accounts of the users the server lists, members of the group
// "quillmere", which sshd lets in only with a certificate from the server's user CA.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace quillmere::accounts {

// Every managed account is a member of this group; the sshd block restricts it.
inline constexpr const char* kManagedGroup = "quillmere";

// One user who should have access.
struct AccessUser {
  std::int64_t UserID = 0;
  std::string Username;        // server-side name, only used to render a local name
  std::string Email;           // carried, not used
  std::string SystemUsername;  // the local name the server asks for; may be empty
};

// A listed user's account: the user ID and the local name a sync ensures for it, as the
// state file records it.
struct ManagedAccount {
  std::int64_t UserID = 0;
  std::string SystemUser;
};

// The accounts a list of users asks for: the local name of each user ID, in the order the IDs
// were first listed; a later entry with an ID listed before takes that entry's place. Built
// one user at a time, so that a long list is not held twice, once as the server gave it and
// once as the sync reads it.
class DesiredAccounts {
 public:
  explicit DesiredAccounts(const config::AccountPolicy& policy);

  void add(const AccessUser& user);
  // The accounts, in order; the builder is empty afterwards.
  std::vector<ManagedAccount> take();

 private:
  const config::AccountPolicy* policy_;
  std::vector<ManagedAccount> accounts_;
  std::unordered_map<std::int64_t, std::size_t> byUserID_;
};

// The outcome for one listed user.
struct ReportAccount {
  std::int64_t UserID = 0;
  std::string SystemUser;  // the local name that was ensured
  bool Present = false;    // the account exists after the attempt, even if a later step failed
};

// One change of who can log in here, made by a Sync: what the agent's log tells an operator.
// Only changes known to have happened are listed; a sync that finds everything in place lists
// none.
struct AccessChange {
  enum class Kind {
    Created,           // the account was made (useradd), a member of the managed group
    AddedToGroup,      // an existing account that was not a member joined the managed group
    ExpiryCleared,     // an account with an expiry date set has none any more (chage -E -1)
    RevokedLocked,     // the user left the list: password locked, account expired
    RevokedNotLocked,  // the user left the list; without lock_on_revoke only authorized_keys
                       // is emptied: certificates already issued work until they expire
    TakenOver,         // a local account the agent had not made or recorded is managed now:
                       // its password locked, its authorized_keys replaced
  };
  Kind What = Kind::Created;
  std::int64_t UserID = 0;
  std::string SystemUser;
  // TakenOver: the account's own user ID, when /etc/passwd has it.
  std::optional<std::int64_t> LocalUID = std::nullopt;
};

struct Result {
  std::int64_t Applied = 0;
  std::int64_t Revoked = 0;
  std::vector<ReportAccount> Accounts;
  std::vector<AccessChange> Changes;  // in the order they were made; not reported
};

// What EnsureCA changed, also beside an error (a key written stays written).
struct TrustChange {
  std::string InstalledKey;   // "TYPE SHA256:FINGERPRINT" of a newly written CA key, else empty
  std::string UpdatedConfig;  // the sshd file written (drop-in or sshd_config), else empty
  std::string ReloadedWith;   // the command that reloaded sshd ("systemctl reload ssh"), else
                              // empty (nothing written, or no reload succeeded)
};

// How long one Sync may run: once `end` has passed, it stops between users as for a stop
// request, after at least one user so that every call gets on. The clock is a member so that
// tests need not wait.
struct SyncBudget {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::time_point::max();
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

  bool spent() const { return end != std::chrono::steady_clock::time_point::max() && now() >= end; }
};

// Brings the local accounts into line with `users`, revokes the users recorded in
// <stateDir>/accounts.json who are no longer listed, and records the new set. The Result
// describes everything attempted and comes back also beside an error (the first one). A stop
// of `ctx` is honoured between users: the sync then ends with the cancellation error, and
// the state file records what was done. A spent `budget` ends it the same way, with an error
// of kind DeadlineExceeded that says how much is left for the next call.
std::pair<Result, Status> Sync(const Context& ctx, const config::AccountPolicy& policy,
                               const std::string& stateDir, DesiredAccounts users,
                               const SyncBudget& budget = {});

// Installs the user-CA public key and has sshd trust it for the managed group only,
// reloading sshd when a file changed; says what it changed. A stop request on `ctx` ends the
// reload, and the call then returns the cancellation error.
std::pair<TrustChange, Status> EnsureCA(const Context& ctx, std::string_view publicKey);

}  // namespace quillmere::accounts
