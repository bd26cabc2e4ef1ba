// Finding the previous file of a rotated path again: never by a name guessed from the path,
// only by its inode or by its head.
#include "logs/file/previous_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/c_ptr.h"
#include "common/files.h"
#include "logs/file/file_source.h"
#include "logs/file/head.h"
#include "logs/shared/text.h"

namespace quillmere::logs {
namespace {

// A log directory holds a few dozen files; a larger one is looked through this far only.
constexpr std::size_t kMaxDirectoryEntries = 4096;
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

// True when the file of `fd` starts with the head `state` holds (or `state` holds none).
StatusOr<bool> headMatches(int fd, const SourceState& state, const std::string& cited) {
  if (!hasHead(state)) return true;
  StatusOr<std::string> head = readHead(fd, cited);
  if (!head) return Fail(head.error());
  return !headReplaced(state, *head, head->empty() ? std::string() : sha256Hex(*head));
}

// The directory's regular files other than the current one, by name and status.
struct Entry {
  std::string name;
  struct stat st;
};
StatusOr<std::vector<Entry>> regularFiles(int dirFd, const std::string& dir,
                                          std::uint64_t currentInode) {
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Fail(Error::FromErrno(errno, "open", dir));
  CPtr<DIR, ::closedir> list{::fdopendir(listFd)};
  if (!list) {
    ::close(listFd);
    return Fail(Error::FromErrno(errno, "open", dir));
  }
  std::vector<Entry> out;
  for (std::size_t seen = 0; seen < kMaxDirectoryEntries; ++seen) {
    errno = 0;
    const dirent* d = ::readdir(list.get());
    if (d == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno(errno, "read", dir));
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{.name = std::string(name), .st = {}};
    if (::fstatat(dirFd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(e.st.st_mode) || e.st.st_ino == currentInode) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Opens `e` if it is still the regular file that was listed and its head is the stored one.
StatusOr<files::UniqueFd> openIfItMatches(int dirFd, const std::string& dir, const Entry& e,
                                          const SourceState& state) {
  const std::string cited = dir + "/" + e.name;
  files::UniqueFd fd(::openat(dirFd, e.name.c_str(), kOpenFlags));
  if (!fd) return files::UniqueFd();  // gone or not openable: not the file looked for
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", cited));
  if (!S_ISREG(st.st_mode) || st.st_ino != e.st.st_ino) return files::UniqueFd();
  StatusOr<bool> matches = headMatches(fd.get(), state, cited);
  if (!matches) return Fail(matches.error());
  if (!*matches) return files::UniqueFd();
  return fd;
}

StatusOr<files::UniqueFd> findInDirectory(const SourceState& state,
                                          const PreviousFileSearch& where) {
  files::UniqueFd dirFd(::open(where.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return Fail(Error::FromErrno(errno, "open", where.dir));
  StatusOr<std::vector<Entry>> entries = regularFiles(dirFd.get(), where.dir, where.currentInode);
  if (!entries) return Fail(entries.error());
  // Renamed away: the stored inode.
  for (const Entry& e : *entries) {
    if (e.st.st_ino == state.Inode) return openIfItMatches(dirFd.get(), where.dir, e, state);
  }
  // Copied and cut in place: the stored head, and at least what was read of it.
  if (!hasHead(state)) return files::UniqueFd();
  for (const Entry& e : *entries) {
    if (e.st.st_size < state.Offset) continue;
    StatusOr<files::UniqueFd> fd = openIfItMatches(dirFd.get(), where.dir, e, state);
    if (!fd || *fd) return fd;
  }
  return files::UniqueFd();
}

}  // namespace

files::UniqueFd KeptFiles::find(const std::string& id, std::uint64_t inode) const {
  auto it = kept_.find(id);
  if (it == kept_.end()) return files::UniqueFd();
  for (const Kept& k : it->second) {
    if (k.inode == inode) return files::UniqueFd(::fcntl(k.fd.get(), F_DUPFD_CLOEXEC, 0));
  }
  return files::UniqueFd();
}

void KeptFiles::keep(const std::string& id, int fd, std::uint64_t inode) {
  files::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return;  // out of descriptors: only the directory is looked through next time
  std::vector<Kept>& files = kept_[id];
  std::vector<Kept> next;
  next.push_back(Kept{.fd = std::move(own), .inode = inode});
  for (Kept& k : files) {
    if (k.inode != inode) {
      next.push_back(std::move(k));
      break;
    }
  }
  files = std::move(next);
}

void KeptFiles::keepOnly(const std::set<std::string>& ids) {
  std::erase_if(kept_, [&](const auto& entry) { return !ids.contains(entry.first); });
}

bool movedOn(const SourceState& state, const struct stat& st, std::string_view head,
             const std::string& headSHA256) {
  if (state.Inode == 0) return false;  // never read: nothing to finish
  return fileInode(st) != state.Inode || st.st_size < state.Offset ||
         headReplaced(state, head, headSHA256);
}

StatusOr<files::UniqueFd> findPreviousFile(const SourceState& state,
                                           const PreviousFileSearch& where) {
  if (state.Inode == 0) return files::UniqueFd();
  if (where.kept != nullptr && state.Inode != where.currentInode) {
    files::UniqueFd fd = where.kept->find(where.id, state.Inode);
    if (fd) {
      StatusOr<bool> matches = headMatches(fd.get(), state, "kept file of " + where.id);
      if (!matches) return Fail(matches.error());
      if (*matches) return fd;
    }
  }
  if (where.dir.empty()) return files::UniqueFd();
  return findInDirectory(state, where);
}

}  // namespace quillmere::logs
