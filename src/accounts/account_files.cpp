// The host's account files read once per sync: a converged host then costs three reads, not a
// passwd scan per lookup and a tool run per setting of every account.
#include <sys/stat.h>

#include <algorithm>

#include "accounts/internal.h"
#include "common/line_reader.h"

namespace quillmere::accounts {
namespace {

constexpr std::size_t kPasswdFields = 7;
constexpr std::size_t kGroupFields = 4;
constexpr std::size_t kShadowFields = 9;
// What a followed file must still end with to be read on from where it was left: the last
// line or so, which a rewrite in place would hardly leave as it was.
constexpr std::size_t kTailBytes = 256;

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
    file.add(*line, minFields);
  }
  file.readWhole_ = true;
  return file;
}

void AccountFile::add(std::string_view line, std::size_t minFields) {
  if (skippedLine(line)) return;
  const std::string_view name = line.substr(0, line.find(':'));
  if (splitFields(line, minFields).size() < minFields) {
    doubtful_.emplace(name);
    return;
  }
  if (!lines_.try_emplace(std::string(name), line).second) doubtful_.emplace(name);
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

FollowedFile::FollowedFile(std::string path, std::size_t minFields, std::size_t maxLineBytes)
    : path_(std::move(path)), minFields_(minFields), maxLineBytes_(maxLineBytes) {}

bool FollowedFile::refresh() {
  StatusOr<files::UniqueFd> fd =
      files::OpenRegular(path_, files::kMaxGrowingFileBytes, files::Links::Follow);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    followed_ = false;
    return false;
  }
  // OpenRegular held the size to the ceiling; only what was there at this fstat is read, so a
  // file that goes on growing meanwhile cannot take the read past it.
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool appendedTo = followed_ && st.st_dev == device_ && st.st_ino == inode_ &&
                          size >= offset_ && endsAsLastRead(fd->get());
  if (!appendedTo) {
    file_ = AccountFile{};
    offset_ = 0;
    tail_.clear();
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  followed_ = readFrom(fd->get(), size);
  return followed_;
}

bool FollowedFile::endsAsLastRead(int fd) const {
  // A last line without its line end may have been still in writing: read whole again.
  if (tail_.empty() || tail_.back() != '\n') return false;
  std::string bytes(tail_.size(), '\0');
  return files::ReadFullAt(fd, offset_ - tail_.size(), bytes) && bytes == tail_;
}

bool FollowedFile::readFrom(int fd, std::size_t size) {
  if (size == offset_) return true;
  std::string data(size - offset_, '\0');
  if (!files::ReadFullAt(fd, offset_, data)) return false;
  offset_ = size;
  tail_ += std::string_view(data).substr(data.size() - std::min(data.size(), kTailBytes));
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  file_.readWhole_ = takeIn(data);
  return file_.readWhole_;
}

bool FollowedFile::takeIn(std::string_view data) {
  // The lines as LineReader::nextWholeLine gives them: the limit counts a "\r" before the
  // "\n", which is dropped with it, and a last line without a line end is a line.
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    if (line.size() > maxLineBytes_) return false;
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    file_.add(line, minFields_);
  }
  return true;
}

AccountFiles AccountFiles::Read(const HostPaths& paths, bool withAccounts) {
  AccountFiles files;
  files.paths_ = paths;
  files.currentPasswd_ = FollowedFile(paths.passwd, kPasswdFields, kMaxLineBytes);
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

StatusOr<PasswdEntry> AccountFiles::lookup(std::string_view username) {
  if (!touched_.contains(username)) {
    if (const std::optional<std::string_view> line = passwd_.line(username)) {
      return passwdEntryOf(username, splitFields(*line, kPasswdFields));
    }
  }
  // A file that cannot be followed is scanned, for the scan's own answer or error.
  if (!currentPasswd_.refresh()) return lookupUser(username, paths_.passwd);
  if (const std::optional<std::string_view> line = currentPasswd_.file().line(username)) {
    return passwdEntryOf(username, splitFields(*line, kPasswdFields));
  }
  return Fail(userNotFound(username));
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
