// A thread that waits for files to appear at followed paths. It only opens them and hands
// them on; reading stays with the pass.
#include "logs/file/path_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/files.h"

namespace quillmere::logs {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

// The directory and the name: all of `path` after its last "/" (all of it when there is none).
std::pair<std::string, std::string> splitPath(const std::string& path) {
  return {files::ParentDir(path), path.substr(path.rfind('/') + 1)};
}

// The signals stay with the agent's main thread: a handler run here would do the same, but
// a thread that never takes them cannot be interrupted in its wait.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

PathWatcher::PathWatcher(Appeared appeared) : appeared_(std::move(appeared)) {}

PathWatcher::~PathWatcher() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

Status PathWatcher::start() {
  inotify_ = files::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) return Fail(Error::FromErrno(errno, "inotify_init1", "log file paths"));
  wake_ = files::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Fail(Error::FromErrno(errno, "eventfd", "log file paths"));
  const AllSignalsBlocked blocked;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Fail(Error::FromErrno(e.code().value(), "start thread", "log file paths"));
  }
  return {};
}

Status PathWatcher::watch(const std::string& id, const std::string& path, Admits admits) {
  auto [dir, name] = splitPath(path);
  // Added again each pass: the same directory gives the same watch, and a directory that was
  // removed and made again is watched anew.
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask);
  if (wd < 0) return Fail(Error::FromErrno(errno, "watch", dir));
  int replaced = -1;
  {
    const std::lock_guard lock(mu_);
    Followed& f = followed_[id];
    if (f.wd != wd) replaced = f.wd;
    f = Followed{
        .dir = std::move(dir), .name = std::move(name), .wd = wd, .admits = std::move(admits)};
  }
  if (replaced >= 0) unwatchUnused(replaced);
  return {};
}

void PathWatcher::watchOnly(const std::set<std::string>& ids) {
  std::vector<int> dropped;
  {
    const std::lock_guard lock(mu_);
    std::erase_if(followed_, [&](const auto& entry) {
      if (ids.contains(entry.first)) return false;
      dropped.push_back(entry.second.wd);
      return true;
    });
  }
  for (const int wd : dropped) unwatchUnused(wd);
}

void PathWatcher::unwatchUnused(int wd) {
  {
    const std::lock_guard lock(mu_);
    for (const auto& [id, f] : followed_) {
      if (f.wd == wd) return;
    }
  }
  ::inotify_rm_watch(inotify_.get(), wd);
}

void PathWatcher::run() {
  pollfd fds[2] = {{.fd = inotify_.get(), .events = POLLIN, .revents = 0},
                   {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing is watched any more: files that appear are found as before
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) != 0) drain();
  }
}

void PathWatcher::drain() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: all read
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) == 0 || (ev->mask & IN_ISDIR) != 0) continue;
      if (ev->len == 0) continue;
      opened(ev->wd, std::string_view(ev->name));  // NUL-padded within len
    }
  }
}

void PathWatcher::opened(int wd, std::string_view name) {
  std::vector<std::pair<std::string, Followed>> matching;
  {
    const std::lock_guard lock(mu_);
    for (const auto& [id, f] : followed_) {
      if (f.wd == wd && f.name == name) matching.emplace_back(id, f);
    }
  }
  for (auto& [id, f] : matching) {
    files::UniqueFd fd(::open((f.dir + "/" + f.name).c_str(), kOpenFlags));
    if (!fd) continue;  // gone again, or a link: the pass finds what is at the path
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (f.admits && !f.admits(fd.get())) continue;
    appeared_(id, std::move(fd));
  }
}

}  // namespace quillmere::logs
