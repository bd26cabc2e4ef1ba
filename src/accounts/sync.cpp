// The reconciliation of managed accounts with the server's access list, and the state file
// that remembers which local accounts the agent manages.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "accounts/internal.h"
#include "common/files.h"
#include "common/state_dir.h"
#include "common/strings.h"

namespace quillmere::accounts {
namespace {

constexpr std::size_t kMaxRenderedBytes = 32;

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at; (at = text.find(from)) != std::string_view::npos;) {
    out.append(text.substr(0, at)).append(to);
    text.remove_prefix(at + from.size());
  }
  return out.append(text);
}

bool keptInName(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The local name of a listed user: the name the server asks for when it has anything but
// blanks, else the rendered one.
std::string localName(const AccessUser& user, const config::AccountPolicy& policy) {
  if (!strings::TrimSpace(user.SystemUsername).empty()) return user.SystemUsername;
  return renderUsername(policy.UsernameTemplate, user.Username, user.UserID);
}

void noteChange(Result& result, AccessChange::Kind what, const ManagedAccount& account,
                std::optional<std::int64_t> localUID = std::nullopt) {
  result.Changes.push_back(AccessChange{.What = what,
                                        .UserID = account.UserID,
                                        .SystemUser = account.SystemUser,
                                        .LocalUID = localUID});
}

void noteEnsured(Result& result, const Ensured& outcome, const ManagedAccount& account) {
  if (outcome.created) noteChange(result, AccessChange::Kind::Created, account);
  if (outcome.addedToGroup) noteChange(result, AccessChange::Kind::AddedToGroup, account);
  if (outcome.expiryCleared) noteChange(result, AccessChange::Kind::ExpiryCleared, account);
  if (outcome.takenOver) {
    noteChange(result, AccessChange::Kind::TakenOver, account, outcome.localUID);
  }
}

Status refuseTakeOver(std::string_view username, std::optional<std::int64_t> localUID) {
  const std::string account =
      localUID ? "existing local account (user ID " + std::to_string(*localUID) + ")"
               : "existing account (not in /etc/passwd)";
  return Fail(Error::WithPayload("refusing to manage account " + strings::Clip(username) + ": " +
                                     account +
                                     " and account_policy.adopt_existing_accounts is false",
                                 RefusedAccount{}));
}

// The error of a sync that stopped for its time budget: what is left, and the first error
// of the part that was done.
Error budgetSpent(std::size_t listedLeft, std::size_t revocationsLeft, const Status& first) {
  std::string text = fmt::format(
      "account sync stopped for its time budget: {} listed users and {} revocations left for "
      "the next sync",
      listedLeft, revocationsLeft);
  if (!first) text += " (first error: " + first.error().text() + ")";
  return Error(std::move(text), Errc::DeadlineExceeded);
}

// The recorded entries of the user IDs of `accounts`, which come sorted.
std::vector<ManagedAccount> recordedFor(const std::map<std::string, ManagedAccount>& recorded,
                                        std::span<const std::int64_t> sortedIDs) {
  std::vector<ManagedAccount> out;
  for (const auto& [key, account] : recorded) {
    if (std::ranges::binary_search(sortedIDs, account.UserID)) out.push_back(account);
  }
  return out;
}

template <class T>
std::vector<T> sorted(std::vector<T> values) {
  std::ranges::sort(values);
  return values;
}

}  // namespace

DesiredAccounts::DesiredAccounts(const config::AccountPolicy& policy) : policy_(&policy) {}

void DesiredAccounts::add(const AccessUser& user) {
  ManagedAccount account{.UserID = user.UserID, .SystemUser = localName(user, *policy_)};
  const auto [at, first] = byUserID_.try_emplace(user.UserID, accounts_.size());
  if (first) {
    accounts_.push_back(std::move(account));
  } else {
    accounts_[at->second] = std::move(account);
  }
}

std::vector<ManagedAccount> DesiredAccounts::take() {
  byUserID_ = {};
  return std::exchange(accounts_, {});
}

std::string sanitizeUsername(std::string_view raw) {
  std::string lowered = strings::ToLower(raw);
  std::string out;
  out.reserve(lowered.size());
  for (std::string_view rest = lowered; !rest.empty();) {
    strings::Rune r = strings::DecodeRune(rest);
    rest.remove_prefix(r.size);
    out += keptInName(r.value) ? static_cast<char>(r.value) : '_';
  }
  std::size_t first = out.find_first_not_of("-_");
  if (first == std::string::npos) return {};
  std::size_t last = out.find_last_not_of("-_");
  return out.substr(first, last - first + 1);
}

std::string renderUsername(std::string_view tmpl, std::string_view username, std::int64_t userID) {
  std::string id = std::to_string(userID);
  std::string name =
      sanitizeUsername(replaceAll(replaceAll(tmpl, "{{username}}", username), "{{user_id}}", id));
  if (name.size() > kMaxRenderedBytes) name.resize(kMaxRenderedBytes);
  if (name.empty()) return "qm_" + id;
  return name;
}

Ensured ensureAccount(std::string_view username, const config::AccountPolicy& policy,
                      SyncHost& host) {
  if (Status s = checkPortableName(username); !s) {
    // One that only the portable rule refuses is not recorded either, so that no revocation
    // hands it to a tool later.
    return {.status = s, .notOwned = static_cast<bool>(checkName(username))};
  }
  // Taken before any tool runs for the account: each tool below changes only its own setting.
  const std::optional<AccountFacts> known = host.files.facts(username);
  const bool inPlace = known && known->inManagedGroup && certificateOnlyInPlace(known, policy);
  // A tool is about to run: what the files said about the account may be stale for a later
  // step of this sync that names it again.
  if (!inPlace) host.files.touched(username);

  Ensured out;
  bool exists = known.has_value();
  if (!exists) {
    StatusOr<bool> found = userExists(username);
    if (!found) return {.status = Fail(found.error())};
    exists = *found;
  }
  bool takingOver = false;
  if (!exists) {
    if (Status s = createUser(username, policy); !s) return {.status = s};
    out.created = true;
  } else {
    const StatusOr<PasswdEntry> entry = host.files.lookup(username);
    // Not ours to manage, so not reported as a managed account that is present.
    if (Status s = refuseUnmanagedAccount(username, entry, host.uids); !s) return {.status = s};
    if (!host.ownAccounts.contains(username)) {
      out.localUID = entry ? std::optional(entry->UID) : std::nullopt;
      if (!policy.AdoptsExistingAccounts()) {
        return {.status = refuseTakeOver(username, out.localUID), .notOwned = true};
      }
      takingOver = true;
    }
  }
  host.ownAccounts.emplace(username);
  out.present = true;
  if (!known || !known->inManagedGroup) {
    if (Status s = ensureGroupMembership(username, kManagedGroup); !s) {
      out.status = s;
      return out;
    }
    out.addedToGroup = known.has_value();
  }
  if (Status s = enforceCertificateOnly(username, policy, known); !s) {
    out.status = s;
    return out;
  }
  out.expiryCleared = known ? !known->expiry.empty() : host.expiredHere.contains(username);
  out.status = writeAuthorizedKeys(username, {}, host.files.lookup(username));
  out.takenOver = takingOver && out.status;
  return out;
}

StatusOr<bool> revokeUser(std::string_view username, const config::AccountPolicy& policy,
                          SyncHost& host) {
  const std::optional<AccountFacts> known = host.files.facts(username);
  if (!known || (policy.LockOnRevoke && !disabledInPlace(known))) host.files.touched(username);
  if (!known) {
    ASSIGN_OR_RETURN(const bool exists, userExists(username));
    if (!exists) return false;
  }
  RETURN_IF_ERROR(refuseUnmanagedAccount(username, host.files.lookup(username), host.uids));
  // Both steps run whatever the first gave; the first failure is the revocation's.
  Status status;
  if (policy.LockOnRevoke) {
    status.Update(disableAccount(username, known));
    if (status) host.expiredHere.emplace(username);
  }
  status.Update(writeAuthorizedKeys(username, {}, host.files.lookup(username)));
  RETURN_IF_ERROR(status);
  return true;
}

std::pair<Result, Status> Sync(const Context& ctx, const config::AccountPolicy& policy,
                               const std::string& stateDir, DesiredAccounts users,
                               const SyncBudget& budget) {
  return syncWith(ctx, policy, stateDir, std::move(users), HostPaths::Real(), budget);
}

std::pair<Result, Status> syncWith(const Context& ctx, const config::AccountPolicy& policy,
                                   const std::string& stateDir,
                                   const std::vector<AccessUser>& users, const HostPaths& paths,
                                   const SyncBudget& budget) {
  DesiredAccounts desired(policy);
  for (const AccessUser& user : users) desired.add(user);
  return syncWith(ctx, policy, stateDir, std::move(desired), paths, budget);
}

std::pair<Result, Status> syncWith(const Context& ctx, const config::AccountPolicy& policy,
                                   const std::string& stateDir, DesiredAccounts users,
                                   const HostPaths& paths, const SyncBudget& budget) {
  std::string statePath = files::JoinClean(stateDir, statedir::kAccountsFile);
  StatusOr<StateFile> recorded = readStateFile(statePath);
  if (!recorded) return {Result{}, Fail(recorded.error())};

  std::vector<ManagedAccount> desired = users.take();

  // The range and the accounts' files only serve accounts about to be looked at; with none,
  // login.defs, passwd and shadow stay unread.
  const bool anyAccount = !desired.empty() || !recorded->accounts.empty();
  SyncHost host{.paths = paths,
                .uids = anyAccount ? readUidRange(paths.loginDefs) : UidRange{},
                .files = AccountFiles::Read(paths, anyAccount),
                .expiredHere = {},
                .ownAccounts = {}};
  for (const auto& [key, account] : recorded->accounts) host.ownAccounts.insert(account.SystemUser);
  Result result;
  // Every user is handled whatever the others gave; the first failure is the sync's.
  Status first;
  first.Update(ensureGroup(kManagedGroup, host.files.groupExists(kManagedGroup)));

  // A stop request is looked at between users: each user is a handful of tool runs, so the
  // agent stops within one user's tools instead of after a list of thousands. The budget is
  // looked at in the same place, after the first user, so that every sync gets on.
  bool stopped = false;
  bool outOfTime = false;
  std::size_t handled = 0;
  auto stopRequested = [&] {
    stopped = stopped || ctx.done();
    outOfTime = !stopped && (outOfTime || (handled > 0 && budget.spent()));
    return stopped || outOfTime;
  };

  // Revocations that failed stay recorded and are tried again next cycle; otherwise one
  // transient failure would leave a removed user's access in place for good. A name that
  // a listed user now has is left to the ensure below, and a refused account (a bad name, one
  // outside the managed range) was never changed by the agent. After a stop, the users not
  // reached stay recorded, to be revoked next cycle.
  std::vector<ManagedAccount> kept;
  const AccessChange::Kind revokedKind = policy.LockOnRevoke ? AccessChange::Kind::RevokedLocked
                                                             : AccessChange::Kind::RevokedNotLocked;
  std::size_t revocationsLeft = 0;
  if (!recorded->accounts.empty()) {
    // Sorted copies to look in rather than sets: a list at its ceiling holds 700 000 users.
    std::vector<std::int64_t> desiredIDs;
    std::vector<std::string_view> desiredNames;
    desiredIDs.reserve(desired.size());
    desiredNames.reserve(desired.size());
    for (const ManagedAccount& account : desired) {
      desiredIDs.push_back(account.UserID);
      desiredNames.push_back(account.SystemUser);
    }
    std::ranges::sort(desiredIDs);
    std::ranges::sort(desiredNames);
    for (const auto& [key, account] : recorded->accounts) {
      if (std::ranges::binary_search(desiredIDs, account.UserID)) continue;
      if (stopRequested()) {
        kept.push_back(account);
        ++revocationsLeft;
        continue;
      }
      StatusOr<bool> revoked = revokeUser(account.SystemUser, policy, host);
      ++handled;
      ++result.Revoked;
      if (revoked && *revoked) noteChange(result, revokedKind, account);
      if (!revoked) {
        first.Update(Fail(revoked.error()));
        if (revoked.error().find<RefusedAccount>() == nullptr &&
            !std::ranges::binary_search(desiredNames, std::string_view(account.SystemUser))) {
          kept.push_back(account);
        }
      }
    }
  }

  // Whether each listed user handled is recorded under its name.
  std::vector<bool> madeOwn;
  madeOwn.reserve(desired.size());
  result.Accounts.reserve(desired.size());
  for (std::size_t ensured = 0; ensured < desired.size() && !stopRequested(); ++ensured) {
    const ManagedAccount& account = desired[ensured];
    Ensured outcome = ensureAccount(account.SystemUser, policy, host);
    ++handled;
    result.Accounts.push_back(ReportAccount{
        .UserID = account.UserID, .SystemUser = account.SystemUser, .Present = outcome.present});
    if (outcome.present) ++result.Applied;
    noteEnsured(result, outcome, account);
    first.Update(outcome.status);
    madeOwn.push_back(!outcome.notOwned);
  }
  const std::size_t ensured = madeOwn.size();
  // A listed user not reached, or whose name is not the agent's to own, is not recorded under
  // a name the agent has not made its own: it keeps what was recorded for it, if anything.
  if (!recorded->accounts.empty()) {
    std::vector<std::int64_t> notMadeOwn;
    for (std::size_t i = 0; i < desired.size(); ++i) {
      if (i >= ensured || !madeOwn[i]) notMadeOwn.push_back(desired[i].UserID);
    }
    std::vector<ManagedAccount> keptFor =
        recordedFor(recorded->accounts, sorted(std::move(notMadeOwn)));
    kept.insert(kept.end(), std::make_move_iterator(keptFor.begin()),
                std::make_move_iterator(keptFor.end()));
  }
  // The listed users recorded, in the order handled, then what stays recorded: `desired`
  // becomes the saved list in place.
  std::size_t next = 0;
  for (std::size_t i = 0; i < ensured; ++i) {
    if (!madeOwn[i]) continue;
    if (next != i) desired[next] = std::move(desired[i]);
    ++next;
  }
  const std::size_t listedLeft = desired.size() - ensured;
  desired.resize(next);
  desired.insert(desired.end(), std::make_move_iterator(kept.begin()),
                 std::make_move_iterator(kept.end()));
  first.Update(saveStateIfChanged(statePath, desired, recorded->bytes));
  if (stopped) return {std::move(result), Fail(ctx.err().value_or(CanceledError()))};
  if (outOfTime) {
    return {std::move(result), Fail(budgetSpent(listedLeft, revocationsLeft, first))};
  }
  return {std::move(result), first};
}

}  // namespace quillmere::accounts
