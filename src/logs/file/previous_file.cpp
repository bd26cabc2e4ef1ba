// Finding the previous file of a rotated path again: never by a name guessed from the path,
// only by its inode or by its head (the head of its content, for a compressed copy).
#include "logs/file/previous_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/c_ptr.h"
#include "common/context.h"
#include "common/files.h"
#include "common/log.h"
#include "logs/file/file_source.h"
#include "logs/file/head.h"
#include "logs/file/inflated_copy.h"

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
  return !headReplaced(state, *head, headDigest(*head));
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

bool admitted(const PreviousFileSearch& where, int fd) { return !where.admits || where.admits(fd); }

// Opens `e` if it is still the regular file that was listed and the search admits it.
StatusOr<files::UniqueFd> openListed(int dirFd, const std::string& cited, const Entry& e,
                                     const PreviousFileSearch& where) {
  files::UniqueFd fd(::openat(dirFd, e.name.c_str(), kOpenFlags));
  if (!fd) return files::UniqueFd();  // gone or not openable: not the file looked for
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", cited));
  if (!S_ISREG(st.st_mode) || st.st_ino != e.st.st_ino) return files::UniqueFd();
  if (!admitted(where, fd.get())) return files::UniqueFd();
  return fd;
}

// Opens `e` if it is still the regular file that was listed and its head is the stored one.
StatusOr<files::UniqueFd> openIfItMatches(int dirFd, const std::string& dir, const Entry& e,
                                          const SourceState& state,
                                          const PreviousFileSearch& where) {
  const std::string cited = dir + "/" + e.name;
  ASSIGN_OR_RETURN(files::UniqueFd fd, openListed(dirFd, cited, e, where));
  if (!fd) return fd;
  ASSIGN_OR_RETURN(const bool matches, headMatches(fd.get(), state, cited));
  if (!matches) return files::UniqueFd();
  return fd;
}

// A gzip file in the directory whose content is the copy looked for, read through an image.
StatusOr<PreviousFile> findCompressedCopy(int dirFd, const std::vector<Entry>& entries,
                                          const SourceState& state,
                                          const PreviousFileSearch& where) {
  const Context never;
  // A broken gzip file may be the copy or any other: the others are still looked through, and
  // it is what is reported when none of them is the copy.
  std::optional<Error> broken;
  for (const Entry& e : entries) {
    const std::string cited = where.dir + "/" + e.name;
    ASSIGN_OR_RETURN(files::UniqueFd gz, openListed(dirFd, cited, e, where));
    if (!gz) continue;
    StatusOr<InflatedImage> image = inflatedImage(where.ctx != nullptr ? *where.ctx : never,
                                                  gz.get(), state, where.maxBytes, cited);
    if (!image) {
      if (where.ctx != nullptr && where.ctx->done()) return Fail(image.error());
      if (!broken) broken = image.error();
      continue;
    }
    if (image->fd) {
      return PreviousFile{.fd = std::move(image->fd), .inflated = true, .whole = image->whole};
    }
  }
  if (broken) return Fail(std::move(*broken));
  return PreviousFile{};
}

StatusOr<PreviousFile> findInDirectory(const SourceState& state, const PreviousFileSearch& where) {
  files::UniqueFd dirFd(::open(where.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return Fail(Error::FromErrno(errno, "open", where.dir));
  ASSIGN_OR_RETURN(const std::vector<Entry> entries,
                   regularFiles(dirFd.get(), where.dir, where.currentInode));
  // Renamed away: the stored inode.
  for (const Entry& e : entries) {
    if (e.st.st_ino != state.Inode) continue;
    ASSIGN_OR_RETURN(files::UniqueFd fd, openIfItMatches(dirFd.get(), where.dir, e, state, where));
    if (fd) return PreviousFile{.fd = std::move(fd)};
  }
  // Copied and cut in place: the stored head, and at least what was read of it; in the copy
  // itself, or in its content where it was compressed at once.
  if (!hasHead(state)) return PreviousFile{};
  for (const Entry& e : entries) {
    if (e.st.st_size < state.Offset) continue;
    ASSIGN_OR_RETURN(files::UniqueFd fd, openIfItMatches(dirFd.get(), where.dir, e, state, where));
    if (fd) return PreviousFile{.fd = std::move(fd)};
  }
  return findCompressedCopy(dirFd.get(), entries, state, where);
}

}  // namespace

KeptFiles::KeptFiles() = default;
KeptFiles::~KeptFiles() = default;

const KeptFiles::Kept* KeptFiles::keptAfter(const Chain& chain, std::uint64_t inode,
                                            std::ptrdiff_t step) {
  auto it =
      std::find_if(chain.begin(), chain.end(), [&](const Kept& k) { return k.inode == inode; });
  if (it == chain.end()) return nullptr;
  const std::ptrdiff_t at = (it - chain.begin()) + step;
  if (at < 0 || at >= std::ssize(chain)) return nullptr;
  return &chain[static_cast<std::size_t>(at)];
}

files::UniqueFd KeptFiles::find(const std::string& id, std::uint64_t inode) const {
  const std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return files::UniqueFd();
  const Kept* k = keptAfter(it->second, inode, 0);
  if (k == nullptr) return files::UniqueFd();
  return files::UniqueFd(::fcntl(k->fd.get(), F_DUPFD_CLOEXEC, 0));
}

files::UniqueFd KeptFiles::after(const std::string& id, std::uint64_t inode) const {
  const std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return files::UniqueFd();
  const Kept* k = keptAfter(it->second, inode, 1);
  if (k == nullptr || !k->appeared) return files::UniqueFd();
  return files::UniqueFd(::fcntl(k->fd.get(), F_DUPFD_CLOEXEC, 0));
}

void KeptFiles::keep(const std::string& id, int fd, std::uint64_t inode) {
  const std::lock_guard lock(mu_);
  Chain& chain = kept_[id];
  auto it =
      std::find_if(chain.begin(), chain.end(), [&](const Kept& k) { return k.inode == inode; });
  if (it == chain.end()) {
    files::UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return;  // out of descriptors: only the directory is looked through next time
    // Not one that appeared: the newest, and what appeared before it is older.
    chain.push_back(Kept{.fd = std::move(own), .inode = inode, .appeared = false});
    it = chain.end() - 1;
  }
  if (it - chain.begin() > 1) chain.erase(chain.begin(), it - 1);
  if (chain.size() > kMaxKeptFiles) chain.erase(chain.begin());
  if (chain.size() < kMaxKeptFiles) overfull_.erase(id);
}

void KeptFiles::appeared(const std::string& id, files::UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  const std::lock_guard lock(mu_);
  auto it = kept_.find(id);
  if (it == kept_.end()) return;  // nothing read yet: the pass starts with what is there
  Chain& chain = it->second;
  if (keptAfter(chain, st.st_ino, 0) != nullptr) return;
  if (chain.size() >= kMaxKeptFiles) {
    if (overfull_.insert(id).second) {
      log::Warnf(
          "log source {}: more than {} files appeared at its path between two reads; the "
          "later ones are read only where they are found",
          id, kMaxKeptFiles);
    }
    return;
  }
  chain.push_back(Kept{.fd = std::move(fd), .inode = st.st_ino, .appeared = true});
}

void KeptFiles::follow(const std::string& id, const std::string& path,
                       std::function<bool(int fd)> admits) {
  if (cannotWatch_) return;
  if (!watcher_) {
    auto watcher = std::make_unique<PathWatcher>(
        [this](const std::string& source, files::UniqueFd fd) { appeared(source, std::move(fd)); });
    if (Status started = watcher->start(); !started) {
      cannotWatch_ = true;
      log::Warnf(
          "log files: files that appear at a followed path are not watched, and a file "
          "rotated twice between two reads loses the middle one: {}",
          started.error().text());
      return;
    }
    watcher_ = std::move(watcher);
  }
  if (Status watched = watcher_->watch(id, path, std::move(admits)); !watched) {
    if (!watched.error().is(Errc::NotExist) && watchReported_.insert(id).second) {
      log::Warnf("log source {}: files that appear at its path are not watched: {}", id,
                 watched.error().text());
    }
  }
}

void KeptFiles::keepOnly(const std::set<std::string>& ids) {
  {
    const std::lock_guard lock(mu_);
    std::erase_if(kept_, [&](const auto& entry) { return !ids.contains(entry.first); });
  }
  if (watcher_) watcher_->watchOnly(ids);
}

bool movedOn(const SourceState& state, const struct stat& st, std::string_view head,
             const std::string& headSHA256) {
  if (state.Inode == 0) return false;  // never read: nothing to finish
  return fileInode(st) != state.Inode || st.st_size < state.Offset ||
         headReplaced(state, head, headSHA256);
}

StatusOr<PreviousFile> findPreviousFile(const SourceState& state, const PreviousFileSearch& where) {
  if (state.Inode == 0) return PreviousFile{};
  if (where.kept != nullptr && state.Inode != where.currentInode) {
    files::UniqueFd fd = where.kept->find(where.id, state.Inode);
    if (fd && admitted(where, fd.get())) {
      ASSIGN_OR_RETURN(const bool matches,
                       headMatches(fd.get(), state, "kept file of " + where.id));
      if (matches) return PreviousFile{.fd = std::move(fd)};
    }
  }
  if (where.dir.empty()) return PreviousFile{};
  return findInDirectory(state, where);
}

}  // namespace quillmere::logs
