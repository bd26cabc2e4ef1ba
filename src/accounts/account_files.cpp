// The host's account files read once per sync: a converged host then costs three reads, not a
// passwd scan per lookup and a tool run per setting of every account.
#include <algorithm>

#include "accounts/internal.h"
#include "common/line_reader.h"

namespace quillmere::accounts {
namespace {

constexpr std::size_t kPasswdFields = 7;
constexpr std::size_t kGroupFields = 4;
constexpr std::size_t kShadowFields = 9;

// The members of the comma-separated list, exactly (nothing trimmed, as the tools compare).
StringSet memberSet(std::string_view members) {
  StringSet out;
  for (;;) {
    const std::size_t comma = members.find(',');
    out.emplace(members.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    members.remove_prefix(comma + 1);
  }
}

// What usermod -L leaves alone: the shadow hash already begins with "!", and so does the
// passwd field unless it is the "x" that points to shadow (usermod locks a hash there too).
bool passwordLocked(std::string_view passwdField, std::string_view shadowHash) {
  return shadowHash.starts_with('!') && (passwdField == "x" || passwdField.starts_with('!'));
}

}  // namespace

AccountFile AccountFile::Read(const std::string& path, std::size_t minFields,
                              std::size_t maxLineBytes) {
  AccountFile file;
  StatusOr<files::LineReader> reader = files::LineReader::Open(path, files::kMaxGrowingFileBytes);
  if (!reader) return file;
  for (;;) {
    StatusOr<std::optional<std::string_view>> next = reader->nextWholeLine(maxLineBytes);
    if (!next) return file;
    const std::optional<std::string_view>& line = *next;
    if (!line) break;
    if (skippedLine(*line)) continue;
    const std::string_view name = line->substr(0, line->find(':'));
    if (splitFields(*line, minFields).size() < minFields) {
      file.doubtful_.emplace(name);
      continue;
    }
    if (!file.lines_.try_emplace(std::string(name), *line).second) file.doubtful_.emplace(name);
  }
  file.readWhole_ = true;
  return file;
}

std::optional<std::string_view> AccountFile::line(std::string_view name) const {
  const auto it = lines_.find(name);
  if (it == lines_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> AccountFile::onlyLine(std::string_view name) const {
  if (!readWhole_ || doubtful_.contains(name)) return std::nullopt;
  return line(name);
}

AccountFiles AccountFiles::Read(const HostPaths& paths, bool withAccounts) {
  AccountFiles files;
  files.paths_ = paths;
  // groupExists counts a line of any length of fields; the member list is checked for its own.
  files.group_ = AccountFile::Read(paths.group, 1, kMaxGroupLineBytes);
  if (withAccounts) {
    files.passwd_ = AccountFile::Read(paths.passwd, kPasswdFields, kMaxLineBytes);
    files.shadow_ = AccountFile::Read(paths.shadow, kShadowFields, kMaxLineBytes);
  }
  // A missing managed group has no members: groupadd makes it empty.
  if (const std::optional<std::string_view> groupLine = files.group_.line(kManagedGroup)) {
    const std::vector<std::string_view> group = splitFields(*groupLine, kGroupFields);
    files.managedGroupDoubtful_ =
        !files.group_.onlyLine(kManagedGroup) || group.size() < kGroupFields;
    if (!files.managedGroupDoubtful_) files.managedMembers_ = memberSet(group[3]);
  }
  return files;
}

StatusOr<PasswdEntry> AccountFiles::lookup(std::string_view username) const {
  if (!touched_.contains(username)) {
    if (const std::optional<std::string_view> line = passwd_.line(username)) {
      return passwdEntryOf(username, splitFields(*line, kPasswdFields));
    }
  }
  return lookupUser(username, paths_.passwd);
}

StatusOr<bool> AccountFiles::groupExists(std::string_view name) const {
  if (group_.line(name)) return true;
  return accounts::groupExists(name, paths_.group);
}

std::optional<AccountFacts> AccountFiles::facts(std::string_view username) const {
  if (touched_.contains(username) || !group_.readWhole() || managedGroupDoubtful_) {
    return std::nullopt;
  }
  const std::optional<std::string_view> passwdLine = passwd_.onlyLine(username);
  const std::optional<std::string_view> shadowLine = shadow_.onlyLine(username);
  if (!passwdLine || !shadowLine) return std::nullopt;
  const std::vector<std::string_view> account = splitFields(*passwdLine, kPasswdFields);
  if (!passwdEntryOf(username, account)) return std::nullopt;
  const std::vector<std::string_view> shadow = splitFields(*shadowLine, kShadowFields);

  AccountFacts facts;
  facts.inManagedGroup = managedMembers_.contains(username);
  facts.passwordLocked = passwordLocked(account[1], shadow[1]);
  facts.shell = std::string(account[6]);
  facts.expiry = std::string(shadow[7]);
  return facts;
}

void AccountFiles::touched(std::string_view username) { touched_.emplace(username); }

}  // namespace quillmere::accounts
