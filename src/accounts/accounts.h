// Managed accounts: the local accounts of the users the server lists, members of the group
// "quillmere", which sshd lets in only with a certificate from the server's user CA.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The outcome for one listed user.
struct ReportAccount {
  std::int64_t UserID = 0;
  std::string SystemUser;  // the local name that was ensured
  bool Present = false;    // the account exists after the attempt, even if a later step failed
};

struct Result {
  std::int64_t Applied = 0;
  std::int64_t Revoked = 0;
  std::vector<ReportAccount> Accounts;
};

// Brings the local accounts into line with `users`, revokes the users recorded in
// <stateDir>/accounts.json who are no longer listed, and records the new set. The Result
// describes everything attempted and comes back also beside an error (the first one). A stop
// of `ctx` is honoured between users: the sync then ends with the cancellation error, and
// the state file records what was done.
std::pair<Result, Status> Sync(const Context& ctx, const config::AccountPolicy& policy,
                               const std::string& stateDir, const std::vector<AccessUser>& users);

// Installs the user-CA public key and has sshd trust it for the managed group only,
// reloading sshd when a file changed.
Status EnsureCA(std::string_view publicKey);

}  // namespace quillmere::accounts
