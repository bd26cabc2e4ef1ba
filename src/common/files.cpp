#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "common/c_ptr.h"

namespace quillmere::files {
namespace {

// Writes all of `data`, makes it durable (with Durability::Synced) and closes `fd`,
// reporting a failure of the close too (on some file systems that is where a full disk shows).
Status writeClose(UniqueFd& fd, const Pieces& pieces, const std::string& path,
                  Durability durability) {
  if (Status s = pieces([&](std::string_view piece) { return WriteAll(fd.get(), piece, path); });
      !s) {
    return s;
  }
  if (durability == Durability::Synced && ::fsync(fd.get()) != 0) {
    return Fail(Error::FromErrno(errno, "sync", path));
  }
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno(errno, "close", path));
  return {};
}

// `data` as the one piece of a file.
Pieces onePiece(std::string_view data) {
  return [data](const PutPiece& put) { return put(data); };
}

Status writeClose(UniqueFd& fd, std::string_view data, const std::string& path,
                  Durability durability) {
  return writeClose(fd, onePiece(data), path, durability);
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `name` inside `dir`, without cleaning.
std::string inDir(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  return path.append(name);
}

// Trailing slashes make the kernel follow a link at the last component whatever the open
// flags say, so a path checked for not being a link loses them first ("/" stays).
std::string withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// The agent's own file or directory turned out to be a symbolic link.
Error linkRefused(const std::string& path) {
  return Error("open " + path + ": is a symbolic link, refused");
}

bool isSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The process umask, read without changing it (umask(2) can only read by writing).
mode_t currentUmask() {
  if (StatusOr<std::string> status = ReadFile("/proc/self/status", kMaxSmallFileBytes)) {
    constexpr std::string_view kField = "\nUmask:";
    if (const std::size_t at = status->find(kField); at != std::string::npos) {
      std::string_view value = std::string_view(*status).substr(at + kField.size());
      value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
      unsigned mask = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), mask, 8);
      if (ec == std::errc() && end != value.data()) return static_cast<mode_t>(mask);
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The file a write to `path` must replace: a symbolic link (or a chain of them) is followed
// to its target, which may not exist yet, so the link itself stays in place. The target's
// directory is made canonical, since a relative link is relative to where the link is.
StatusOr<std::string> replaceTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Fail(Error::FromErrno(errno, "lstat", current));
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) return Fail(Error::FromErrno(ELOOP, "open", path));  // the kernel's limit
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
    if (n < 0) return Fail(Error::FromErrno(errno, "readlink", current));
    if (static_cast<std::size_t>(n) >= sizeof buffer) {
      return Fail(Error::FromErrno(ENAMETOOLONG, "readlink", current));
    }
    const std::string_view target(buffer, static_cast<std::size_t>(n));
    current = target.starts_with('/') ? std::string(target) : inDir(ParentDir(current), target);
  }
  if (current == path) return current;
  char* directory = ::realpath(ParentDir(current).c_str(), nullptr);
  if (directory == nullptr) return current;  // creating the temporary file reports it
  std::string resolved = inDir(directory, baseName(current));
  std::free(directory);
  return resolved;
}

// A temporary file beside its final name, removed unless committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&&) = default;
  TempFile& operator=(TempFile&&) = default;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  static StatusOr<TempFile> Create(const std::string& finalPath) {
    TempFile temp;
    std::string base = ".";
    base.append(baseName(finalPath)).append(".tmp-XXXXXX");
    std::string name = inDir(ParentDir(finalPath), base);
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", name));
    temp.fd_.reset(fd);
    temp.path_ = std::move(name);
    return temp;
  }

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }

  // Writes, applies mode and owner, and (when asked) makes the data durable before any rename.
  Status fill(const Pieces& data, mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner,
              Durability durability) {
    if (owner && ::fchown(fd(), owner->first, owner->second) != 0) {
      return Fail(Error::FromErrno(errno, "chown", path_));
    }
    // After the chown, which may clear set-id bits.
    if (::fchmod(fd(), mode) != 0) return Fail(Error::FromErrno(errno, "chmod", path_));
    return writeClose(fd_, data, path_, durability);
  }

  // The file now lives under another name: nothing left to remove.
  void committed() noexcept { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

StatusOr<UniqueFd> openOwnDir(const std::string& path) {
  return Open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, Links::NoFollow);
}

// MakeDirs for a directory of the agent's own: its parents are the host's layout (followed
// as they are), the directory itself must be a real one.
Status makeOwnDir(const std::string& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (const std::string parent = ParentDir(path); parent != path) {
      if (Status s = MakeDirs(parent, mode); !s) return s;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno(errno, "mkdir", path));
    }
  } else if (S_ISLNK(st.st_mode)) {
    return Fail(linkRefused(path));
  } else if (!S_ISDIR(st.st_mode)) {
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  // Looked at through a descriptor too: made here or by someone else meanwhile, it must be a
  // directory, not a link.
  if (StatusOr<UniqueFd> opened = openOwnDir(path); !opened) return Fail(opened.error());
  return {};
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "write", path));
    if (n == 0) return Fail(Error::FromErrno(EIO, "write", path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool ReadFullAt(int fd, std::size_t offset, std::string& out) {
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

StatusOr<UniqueFd> Open(const std::string& path, int flags, mode_t mode, Links links) {
  if (links == Links::Follow) {
    UniqueFd fd(::open(path.c_str(), flags, mode));
    if (!fd) return Fail(Error::FromErrno(errno, "open", path));
    return fd;
  }
  const std::string own = withoutTrailingSlashes(path);
  UniqueFd fd(::open(own.c_str(), flags | O_NOFOLLOW, mode));
  if (!fd) {
    // ELOOP (ENOTDIR with O_DIRECTORY) is what a link at the last component gives.
    const int err = errno;
    if ((err == ELOOP || err == ENOTDIR) && isSymlink(own)) return Fail(linkRefused(own));
    return Fail(Error::FromErrno(err, "open", own));
  }
  return fd;
}

StatusOr<UniqueFd> OpenRegular(const std::string& path, std::size_t maxBytes, Links links) {
  // O_NONBLOCK only matters for what is not a regular file, and that is refused below.
  StatusOr<UniqueFd> fd = Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, links);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  if (S_ISREG(st.st_mode)) {
    if (std::cmp_greater(st.st_size, maxBytes)) return Fail(TooLarge(path, maxBytes));
    return fd;
  }
  if (S_ISDIR(st.st_mode) && links == Links::Follow) {
    return Fail(Error::FromErrno(EISDIR, "read", path));
  }
  return Fail(Error("read " + path + ": not a regular file"));
}

Error TooLarge(const std::string& path, std::size_t maxBytes) {
  return Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
}

StatusOr<std::string> ReadFile(const std::string& path, std::size_t maxBytes, Links links) {
  StatusOr<UniqueFd> opened = OpenRegular(path, maxBytes, links);
  if (!opened) return Fail(opened.error());
  const UniqueFd fd = std::move(*opened);
  std::string content;
  if (struct stat st; ::fstat(fd.get(), &st) == 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  // The size is only what it was at the fstat: a file that grows meanwhile (or one of /proc,
  // which says 0) is read to one byte past the ceiling at most.
  char buffer[65536];
  for (;;) {
    const std::size_t left = maxBytes - content.size();
    const std::size_t room = left < sizeof buffer ? left + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > maxBytes) return Fail(TooLarge(path, maxBytes));
  }
  return content;
}

// New files get `newFileMode` less the umask, like any file the process creates. The
// rename replaces whatever name `target` is, a symbolic link included: with Links::Follow
// `target` is the end of the link chain, with Links::NoFollow the link itself.
namespace {

Status replaceFile(const std::string& path, const Pieces& data, mode_t newFileMode, Links links,
                   Durability durability) {
  StatusOr<std::string> target =
      links == Links::Follow ? replaceTarget(path) : withoutTrailingSlashes(path);
  if (!target) return Fail(target.error());
  mode_t mode = newFileMode & ~currentUmask() & 07777;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st;
  if (::lstat(target->c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Only a link the agent does not follow gets here: it is replaced by a new file, and
      // what it points at keeps its content, mode and owner.
    } else if (!S_ISREG(st.st_mode)) {
      return Fail(Error::FromErrno(EISDIR, "open", *target));
    } else {
      mode = st.st_mode & 07777;
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        owner.emplace(st.st_uid, st.st_gid);
      }
    }
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno(errno, "stat", *target));
  }
  StatusOr<TempFile> temp = TempFile::Create(*target);
  if (!temp) return Fail(temp.error());
  if (Status s = temp->fill(data, mode, owner, durability); !s) return s;
  if (::rename(temp->path().c_str(), target->c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", temp->path() + " " + *target));
  }
  temp->committed();
  if (durability == Durability::Unsynced) return {};
  return SyncDir(ParentDir(*target));
}

// Whether `current` holds exactly the bytes of `pieces`; the comparison ends at the first
// piece that differs.
bool holds(const std::optional<std::string>& current, const Pieces& pieces) {
  if (!current) return false;
  std::size_t at = 0;
  bool same = true;
  const Status compared = pieces([&](std::string_view piece) -> Status {
    same = current->size() - at >= piece.size() && current->compare(at, piece.size(), piece) == 0;
    at += piece.size();
    return same ? Status{} : Fail("differs");
  });
  return compared && same && at == current->size();
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, mode_t newFileMode, Links links,
                   Durability durability) {
  return replaceFile(path, onePiece(data), newFileMode, links, durability);
}

Status ReplaceOwnFileIfChanged(const std::string& path, std::string_view data, mode_t newFileMode,
                               const std::optional<std::string>& current) {
  return ReplaceOwnFileIfChanged(path, onePiece(data), newFileMode, current);
}

Status ReplaceOwnFileIfChanged(const std::string& path, const Pieces& pieces, mode_t newFileMode,
                               const std::optional<std::string>& current) {
  struct stat st {};
  if (holds(current, pieces) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return {};
  }
  return replaceFile(path, pieces, newFileMode, Links::NoFollow, Durability::Synced);
}

Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  StatusOr<TempFile> temp = TempFile::Create(path);
  if (!temp) return Fail(temp.error());
  const mode_t fileMode = mode & ~currentUmask() & 07777;
  if (Status s = temp->fill(onePiece(data), fileMode, std::nullopt, Durability::Synced); !s) {
    return s;
  }
  // link(2) never replaces and never follows a symbolic link at `path`.
  if (::link(temp->path().c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "create", path));
  }
  // The temporary name goes when `temp` does; only the final name stays.
  return SyncDir(ParentDir(path));
}

Status MakeDirs(const std::string& path, mode_t mode, Links links) {
  if (links == Links::NoFollow) return makeOwnDir(withoutTrailingSlashes(path), mode);
  if (path.empty()) return Fail(Error::FromErrno(ENOENT, "mkdir", path));
  if (StatusOr<FileInfo> existing = Stat(path)) {
    if (existing->isDir) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  // Create the parents first, from the top down.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(path.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; only a directory is fine.
    if (StatusOr<FileInfo> made = Stat(path); err == EEXIST && made && made->isDir) return {};
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  Status written = writeClose(fd, data, path, Durability::Synced);
  if (!written) ::unlink(path.c_str());
  return written;
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (unlinkErr == EISDIR || unlinkErr == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) return Fail(Error::FromErrno(errno, "remove", path));
  }
  return Fail(Error::FromErrno(unlinkErr, "remove", path));
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Error::FromErrno(errno, "remove", path));
}

Status RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno(errno, "lstat", path));
  }
  if (S_ISDIR(st.st_mode)) {
    StatusOr<std::vector<DirEntry>> entries = ListDir(path);
    if (!entries) return Fail(entries.error());
    for (const DirEntry& entry : *entries) {
      if (Status s = RemoveAll(path + "/" + entry.name); !s) return s;
    }
  }
  return Remove(path);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", from + " " + to));
  }
  const std::string toDir = ParentDir(to);
  if (Status s = SyncDir(toDir); !s) return s;
  const std::string fromDir = ParentDir(from);
  return fromDir == toDir ? Status{} : SyncDir(fromDir);
}

StatusOr<std::vector<DirEntry>> ListDir(const std::string& path, Links links) {
  UniqueFd fd;
  if (links == Links::NoFollow) {
    StatusOr<UniqueFd> own = openOwnDir(path);
    if (!own) return Fail(own.error());
    fd = std::move(*own);
  } else {
    fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  }
  const CPtr<DIR, ::closedir> dir(::fdopendir(fd.get()));
  if (!dir) return Fail(Error::FromErrno(errno, "open", path));
  const int dirFd = fd.release();  // owned by `dir` now
  std::vector<DirEntry> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    bool isRegular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      const bool statted = ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      isDir = statted && S_ISDIR(st.st_mode);
      isRegular = statted && S_ISREG(st.st_mode);
    }
    entries.push_back({std::string(name), isDir, isRegular});
  }
  if (err != 0) return Fail(Error::FromErrno(err, "readdir", path));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status SyncDir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno(errno, "open", path));
  // Some file systems cannot sync a directory; their renames are as durable as they get.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return Fail(Error::FromErrno(errno, "sync", path));
  }
  return {};
}

// Cleaned like JoinClean: "a/b/" -> "a/b", "a/b" -> "a", "/x" -> "/", "name" -> ".".
std::string ParentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return JoinClean(path.substr(0, slash + 1), "");
}

std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  if (!name.empty()) {
    if (!joined.empty()) joined += '/';
    joined.append(name);
  }
  if (joined.empty()) return ".";
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

StatusOr<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  return FileInfo{
      .isDir = S_ISDIR(st.st_mode), .isRegular = S_ISREG(st.st_mode), .size = st.st_size};
}

bool Exists(const std::string& path) { return Stat(path).has_value(); }

}  // namespace quillmere::files
