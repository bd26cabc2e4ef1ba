// The account package's own functions, for its sources and its tests. The system files
// they read or write are parameters, so tests use fixtures: the public entry points pass the
// host's own (HostPaths::Real()), nothing below them names a host file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  std::string shadow;
  std::string loginDefs;
  std::string caKeyFile;
  std::string dropInDir;
  std::string dropInFile;
  std::string sshdConfig;

  // The host's own files: "/etc/passwd", "/etc/group", "/etc/shadow", "/etc/login.defs",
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
// A group line lists every member, and the managed group has one per managed account: 100 000
// names of 32 bytes (an access list at its ceiling) fit with room to spare.
inline constexpr std::size_t kMaxGroupLineBytes = std::size_t{8} << 20;

struct PasswdEntry {
  std::int64_t UID = 0;
  std::int64_t GID = 0;
  std::string Home;
};

// The guard in front of every tool: a name a tool could take for an option or that no
// account database accepts never reaches a tool.
Status checkName(std::string_view name);
// useradd's own limit on a login name.
inline constexpr std::size_t kMaxPortableNameBytes = 32;
// The guard in front of every account a sync is asked to manage: checkName, then only
// portable login names (ASCII letters, digits, "_", ".", "-", at most 32 bytes). A name
// that reads like another one to a person (a zero-width space, a right-to-left override, a
// Cyrillic letter in the place of a Latin one) never reaches a tool. Revocations check only
// checkName: an account recorded under an older, looser rule is still revoked.
Status checkPortableName(std::string_view name);

// What the host's files say for sure about one account: the state each tool of the
// certificate-only state and of a revocation would change (see AccountFiles::facts).
struct AccountFacts {
  bool inManagedGroup = false;  // listed as a member of "quillmere" in /etc/group
  bool passwordLocked = false;  // usermod -L would change nothing
  std::string shell;            // the passwd entry's login shell
  std::string expiry;           // the shadow entry's expiry field: "" none, "0" expired
};

StatusOr<bool> userExists(std::string_view username);
Status createUser(std::string_view username, const config::AccountPolicy& policy);
// The tools run only for a change `known` does not show in place; without facts, all of them.
Status enforceCertificateOnly(std::string_view username, const config::AccountPolicy& policy,
                              const std::optional<AccountFacts>& known);
Status disableAccount(std::string_view username, const std::optional<AccountFacts>& known);
// Whether enforceCertificateOnly, or disableAccount, would run no tool for these facts.
bool certificateOnlyInPlace(const std::optional<AccountFacts>& known,
                            const config::AccountPolicy& policy);
bool disabledInPlace(const std::optional<AccountFacts>& known);
// `exists` answers whether the group is there (groupExists, or the files read for a sync).
Status ensureGroup(std::string_view name, const StatusOr<bool>& exists);
StatusOr<bool> groupExists(std::string_view name, const std::string& groupFile);
Status ensureGroupMembership(std::string_view username, std::string_view group);
StatusOr<PasswdEntry> lookupUser(std::string_view username, const std::string& passwdFile);
// What lookupUser says of a name that passwd has no entry for.
Error userNotFound(std::string_view username);
// The entry of one passwd line split into its seven fields, as lookupUser reads it.
StatusOr<PasswdEntry> passwdEntryOf(std::string_view username,
                                    const std::vector<std::string_view>& fields);
// An empty line or a comment ("#" first) of an account file: no entry.
bool skippedLine(std::string_view line);
// The fields of `line` split at ":", the last one holding the rest when there are more
// than `maxFields`.
std::vector<std::string_view> splitFields(std::string_view line, std::size_t maxFields);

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
Status refuseUnmanagedAccount(std::string_view username, const StatusOr<PasswdEntry>& entry,
                              const UidRange& range);

// ---- account_files.cpp: the host's account files, read once per sync ---------------------

// Lets an unordered container of strings be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// One colon-separated account file as it was when read: the first line of every name (the
// first field), without its line end, and the names that have more than one line or a line
// with fewer than `minFields` fields. Reading stops at the first line longer than
// `maxLineBytes` or a read error; the file then counts as not read whole.
class AccountFile {
 public:
  static AccountFile Read(const std::string& path, std::size_t minFields, std::size_t maxLineBytes);

  bool readWhole() const { return readWhole_; }
  // The first line for `name` read, if any.
  std::optional<std::string_view> line(std::string_view name) const;
  // The line for `name` when the file was read whole and it is the name's only line: the one
  // every tool reads and changes.
  std::optional<std::string_view> onlyLine(std::string_view name) const;

 private:
  friend class FollowedFile;
  // Takes in one line (without its line end) of a file of `minFields` fields.
  void add(std::string_view line, std::size_t minFields);

  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> lines_;
  std::set<std::string, std::less<>> doubtful_;
  bool readWhole_ = false;
};

// An account file followed while the tools of a sync change it: read whole at the first look,
// then only what was appended since, so that a sync that creates thousands of accounts does
// not scan passwd from its start for each new one. It is read whole again when it was
// replaced (another file in its place, as the real tools leave it), shrank, or no longer holds
// the bytes the last read ended with; never past the ceiling of the account files.
class FollowedFile {
 public:
  FollowedFile(std::string path, std::size_t minFields, std::size_t maxLineBytes);

  // Brings the lines up to the file as it is now. False when it could not be read whole (it
  // cannot be opened, a line is too long, a read failed): its lines then say nothing.
  bool refresh();
  const AccountFile& file() const { return file_; }

 private:
  // Whether the file at `fd` still ends its first offset_ bytes with tail_, a line end last.
  bool endsAsLastRead(int fd) const;
  // Takes in the bytes from offset_ to `size`.
  bool readFrom(int fd, std::size_t size);
  bool takeIn(std::string_view data);

  std::string path_;
  std::size_t minFields_;
  std::size_t maxLineBytes_;
  AccountFile file_;
  bool followed_ = false;  // offset_ and the identity describe what file_ holds
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::size_t offset_ = 0;
  std::string tail_;  // the last bytes read
};

// passwd, group and shadow as they were at the start of a sync, so a converged host costs
// three reads instead of a scan per lookup and a tool run per setting. What they say about an
// account holds until a tool of this sync runs for it; from then on its lookups scan the files
// again and it has no facts, so its later steps run exactly as without this snapshot.
class AccountFiles {
 public:
  // Without `withAccounts` only the group file is read (a sync that names no account).
  static AccountFiles Read(const HostPaths& paths, bool withAccounts);

  // lookupUser, answered from the snapshot for an untouched name it holds, else from passwd as
  // it is now, followed (FollowedFile) rather than scanned while it can be read whole.
  StatusOr<PasswdEntry> lookup(std::string_view username);
  // groupExists, answered from the snapshot when it holds the group.
  StatusOr<bool> groupExists(std::string_view name) const;
  // The facts of an untouched account when all three files were read whole and the account
  // has exactly one passwd line (with numeric IDs), one shadow line of nine fields and the
  // managed group one line; nothing otherwise (a name only a directory service knows, an
  // unreadable shadow, a duplicate entry), and then every tool runs as it always did.
  std::optional<AccountFacts> facts(std::string_view username) const;
  // A tool ran for `username`: what the snapshot says about it may be stale.
  void touched(std::string_view username);

 private:
  HostPaths paths_;
  AccountFile passwd_;
  FollowedFile currentPasswd_{"", 0, 0};
  AccountFile group_;
  AccountFile shadow_;
  // The managed group's member list, indexed once: its line holds every managed account, so a
  // scan of it per account would make a sync quadratic in the list. In doubt when the group has
  // more than one line or a line of too few fields; no members when it has none.
  bool managedGroupDoubtful_ = false;
  StringSet managedMembers_;
  std::set<std::string, std::less<>> touched_;
};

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

std::pair<TrustChange, Status> ensureCA(const Context& ctx, std::string_view publicKey,
                                        const HostPaths& paths);
StatusOr<bool> writeCAKeyIfChanged(std::string_view key, const std::string& keyFile);
// The path of the file written, or empty when both were in place already.
StatusOr<std::string> ensureSSHDConfig(const HostPaths& paths);
// The command that reloaded sshd ("systemctl reload sshd", ...). A stop request ends the
// attempt under way: during a shutdown a reload waits on a job that will never run.
StatusOr<std::string> reloadSSHD(const Context& ctx);
// "TYPE SHA256:FINGERPRINT" of a key accepted by checkUserCAKey, the fingerprint as
// ssh-keygen -l shows it (unpadded base64 of the SHA-256 of the key blob).
std::string caKeyFingerprint(std::string_view key);
// `owner` is the account's passwd entry as lookupUser gives it; its error is returned as it is.
Status writeAuthorizedKeys(std::string_view username, const std::vector<std::string>& keys,
                           const StatusOr<PasswdEntry>& owner);

// ---- state_file.cpp: the state file ---------------------------------------------------

// The entries of a state file by the key text of the file.
using StateEntries = std::map<std::string, ManagedAccount>;
// The state file as read: its entries, and its bytes (nothing when it is missing), which a
// save compares with.
struct StateFile {
  StateEntries accounts;
  std::optional<std::string> bytes;
};
// The entries of a state file's text: an object whose "users" maps keys to the entries
// {"user_id": N, "system_username": "NAME"}.
StatusOr<StateEntries> decodeState(std::string_view text);
// decodeState as one document of the whole text.
StatusOr<StateEntries> decodeStateDocument(std::string_view text);
// decodeState one entry at a time, for the shape the agent writes (UsualState in
// state_file.cpp); nothing for any other, which decodeStateDocument reads.
std::optional<StatusOr<StateEntries>> decodeUsualState(std::string_view text);
StatusOr<StateFile> readStateFile(const std::string& path);
StatusOr<std::map<std::string, ManagedAccount>> loadState(const std::string& path);
// Writes `accounts`, keyed by the decimal user ID; the map keeps the keys in byte order.
Status saveState(const std::string& path, const std::vector<ManagedAccount>& accounts);
// saveState unless `current`, the file's bytes as read, already holds exactly that: a
// converged cycle writes nothing.
Status saveStateIfChanged(const std::string& path, const std::vector<ManagedAccount>& accounts,
                          const std::optional<std::string>& current);
std::string encodeState(const std::vector<ManagedAccount>& accounts);

// ---- sync.cpp: reconciliation --------------------------------------------------------

std::string renderUsername(std::string_view tmpl, std::string_view username, std::int64_t userID);
std::string sanitizeUsername(std::string_view raw);

// The values one Sync works with besides the policy: the host files, the managed range and
// the account files read once at its start.
struct SyncHost {
  HostPaths paths;
  UidRange uids;
  AccountFiles files;
  // Accounts this sync locked and expired: one listed again under a new user ID is enabled
  // again by the ensure that follows, and that is a change to report too.
  std::set<std::string, std::less<>> expiredHere;
  // The names recorded in the state file, and those this sync made or took over: an existing
  // account under any other name is one the agent would take over.
  std::set<std::string, std::less<>> ownAccounts;
};

// What ensureAccount did: whether the account is present after the attempt, the first error,
// and the changes of who can log in it knows it made.
struct Ensured {
  bool present = false;
  Status status;
  bool created = false;
  bool addedToGroup = false;
  bool expiryCleared = false;
  // An existing account the agent had not made its own is managed now (set only when every
  // step succeeded, since the log line says the password is locked and the keys replaced),
  // with its user ID when /etc/passwd has it.
  bool takenOver = false;
  std::optional<std::int64_t> localUID = std::nullopt;
  // The name is not the agent's to record for the user, and nothing was changed: it is not a
  // portable login name, or it is an existing account the policy forbids taking over.
  bool notOwned = false;
};
Ensured ensureAccount(std::string_view username, const config::AccountPolicy& policy,
                      SyncHost& host);
// Whether an existing account was revoked (false: there is no such account), or the error.
StatusOr<bool> revokeUser(std::string_view username, const config::AccountPolicy& policy,
                          SyncHost& host);

// Sync with the host files under `paths`.
std::pair<Result, Status> syncWith(const Context& ctx, const config::AccountPolicy& policy,
                                   const std::string& stateDir, DesiredAccounts users,
                                   const HostPaths& paths, const SyncBudget& budget = {});
// The same for a list as it was given.
std::pair<Result, Status> syncWith(const Context& ctx, const config::AccountPolicy& policy,
                                   const std::string& stateDir,
                                   const std::vector<AccessUser>& users, const HostPaths& paths,
                                   const SyncBudget& budget = {});

}  // namespace quillmere::accounts
