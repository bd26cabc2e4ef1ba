// The account package's own functions, for its sources and its tests. The system files
// they read or write are parameters, so tests use fixtures: the public entry points pass the
// host's own (HostPaths::Real()), nothing below them names a host file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/accounts.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace quillmere::accounts {

// The files of the host that account management reads and writes: the one seam of the
// package.
struct HostPaths {
  std::string passwd;
  std::string group;
  std::string loginDefs;
  std::string caKeyFile;
  std::string dropInDir;
  std::string dropInFile;
  std::string sshdConfig;

  // The host's own files: "/etc/passwd", "/etc/group", "/etc/login.defs",
  // "/etc/ssh/quillmere_user_ca.pub", "/etc/ssh/sshd_config.d", its "quillmere.conf" and
  // "/etc/ssh/sshd_config".
  static HostPaths Real();
  // The same layout below `root` (root + "/etc/passwd", ...), for tests.
  static HostPaths Under(std::string_view root);
};

// ---- users.cpp: local users and groups ------------------------------------------------

inline constexpr std::int64_t kDefaultUidMin = 1000;
inline constexpr std::int64_t kDefaultUidMax = 60000;
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

struct passwdEntry {
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string Home;
};

// The guard in front of every tool: a name a tool could take for an option or that no
// account database accepts never reaches a tool.
Status checkName(std::string_view name);

StatusOr<bool> userExists(std::string_view username);
Status createUser(std::string_view username, const config::AccountPolicy& policy);
Status enforceCertificateOnly(std::string_view username, const config::AccountPolicy& policy);
Status disableAccount(std::string_view username);
Status ensureGroup(std::string_view name, const std::string& groupFile);
StatusOr<bool> groupExists(std::string_view name, const std::string& groupFile);
Status ensureGroupMembership(std::string_view username, std::string_view group);
StatusOr<passwdEntry> lookupUser(std::string_view username, const std::string& passwdFile);

// The user IDs the account tools give to ordinary accounts: the only ones the agent manages.
struct UidRange {
  std::int64_t min = kDefaultUidMin;
  std::int64_t max = kDefaultUidMax;
};

// UID_MIN and UID_MAX of login.defs, the last setting of each winning; the default for one
// that is missing or unusable, and for both when the file is.
UidRange readUidRange(const std::string& loginDefsFile);

// Marks an account the agent refuses to manage at all (an invalid name, an account outside
// the managed range): an error payload, so a revocation refused for that reason is not tried
// again, since the agent never changed that account.
struct RefusedAccount {};

// Fails for an existing account whose user ID is 0 or outside `range`: the agent never takes
// over a system account, nor one above UID_MAX such as nobody. An account that /etc/passwd
// does not know passes (the tools then decide, as for any other account).
Status refuseUnmanagedAccount(std::string_view username, const UidRange& range,
                              const std::string& passwdFile);

// ---- ssh.cpp: user-CA trust, sshd configuration, authorized_keys -----------------------

// The certificate-only block for the managed group, trusting `caKeyFile` inside it.
std::string trustBlock(std::string_view caKeyFile);
// The line that marks a main sshd configuration as done.
std::string trustLine(std::string_view caKeyFile);
inline constexpr std::string_view kMainConfigMarker = "\n# Quillmere managed users\n";

// Accepts exactly one trusted-keys line "<type> <base64> [comment]", without surrounding
// white space (EnsureCA trims that first): a known CA key type, canonical base64 whose key
// blob names the same type, and a comment of printable characters. Anything else (a second
// line with sshd directives, an options prefix, a certificate, a PEM block, NUL bytes) fails
// with "user ca key invalid: <reason>". Pure, so a fuzz target can call it.
Status checkUserCAKey(std::string_view key);

Status ensureCA(std::string_view publicKey, const HostPaths& paths);
StatusOr<bool> writeCAKeyIfChanged(std::string_view key, const std::string& keyFile);
StatusOr<bool> ensureSSHDConfig(const HostPaths& paths);
Status reloadSSHD();
Status writeAuthorizedKeys(std::string_view username, const std::vector<std::string>& keys,
                           const std::string& passwdFile);

// ---- sync.cpp: reconciliation and the state file ---------------------------------------

struct managedAccount {
  std::int64_t UserID = 0;
  std::string SystemUser;
};

inline constexpr const char* kStateFileName = "accounts.json";

// Entries by the key text of the file.
StatusOr<std::map<std::string, managedAccount>> loadState(const std::string& path);
// Writes `accounts`, keyed by the decimal user ID; the map keeps the keys in byte order.
Status saveState(const std::string& path, const std::vector<managedAccount>& accounts);
std::string encodeState(const std::vector<managedAccount>& accounts);

std::string renderUsername(std::string_view tmpl, std::string_view username, std::int64_t userID);
std::string sanitizeUsername(std::string_view raw);

// The values one Sync works with besides the policy: the host files and the managed range
// read once at its start.
struct SyncHost {
  HostPaths paths;
  UidRange uids;
};

// Whether the account is present after the attempt, and the first error.
std::pair<bool, Status> ensureAccount(std::string_view username,
                                      const config::AccountPolicy& policy, const SyncHost& host);
Status revokeUser(std::string_view username, const config::AccountPolicy& policy,
                  const SyncHost& host);

// Sync with the host files under `paths`.
std::pair<Result, Status> syncWith(const Context& ctx, const config::AccountPolicy& policy,
                                   const std::string& stateDir,
                                   const std::vector<AccessUser>& users, const HostPaths& paths);

}  // namespace quillmere::accounts
