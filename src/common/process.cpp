#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/files.h"

extern char** environ;

namespace quillmere::process {
namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(2): glibc's own declaration of pidfd_open lacks C linkage for C++.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool isSecret(std::string_view entry) {
  for (std::string_view name : kSecretEnvVars) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

// The agent's environment less its secrets: a tool has no business with the tokens, and
// a child's environment is readable by more than the agent.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!isSecret(*entry)) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// "120s", "1.5s", "250ms": the way the limit is written in the error.
std::string formatLimit(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const long long fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

// "signal: killed": the signal's description with a lower-case first letter.
std::string signalText(int sig) {
  const char* description = sigdescr_np(sig);
  std::string text = description != nullptr ? description : "signal " + std::to_string(sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return "signal: " + text;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard streams on /dev/null, every other descriptor closed (libcurl's sockets are
  // not close-on-exec), no blocked signals and default dispositions in the child, which
  // leads a process group of its own so a time-out kills whatever it started too.
  int prepare() {
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes_, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// How a child ended: its wait status, or nothing when it was killed for the limit or a stop
// request (it has then been reaped).
using Outcome = std::optional<int>;

// Still our unreaped child, so neither its pid nor its group id can be reused yet.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the child by the deadline, or kills it once `ctx` is cancelled. The pidfd wakes the
// wait the moment the child ends; without one (an old kernel, no descriptors left) it looks
// every 10 ms.
StatusOr<Outcome> awaitChild(const Context& ctx, pid_t pid, Clock::time_point deadline) {
  const files::UniqueFd pidfd(openPidfd(pid));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Outcome(status);
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
    if (ctx.done()) break;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) break;
    const int timeout = static_cast<int>(std::min<long long>(remaining, pidfd ? 1 << 30 : 10));
    std::array<pollfd, 2> fds{pollfd{pidfd.get(), POLLIN, 0}, pollfd{ctx.fd(), POLLIN, 0}};
    ::poll(fds.data(), fds.size(), timeout);  // EINTR or not, the next waitpid tells
  }
  killAndReap(pid);
  return Outcome();
}

}  // namespace

StatusOr<int> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit) {
  return Run(Context::Background(), argv, timeLimit);
}

StatusOr<int> Run(const Context& ctx, const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeLimit) {
  if (argv.empty() || argv[0].empty()) return Fail(Error::FromErrno(ENOENT, "start"));
  if (ctx.done()) return Fail(CanceledError());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = childEnvironment();

  SpawnSetup setup;
  if (const int rc = setup.prepare(); rc != 0) return Fail(Error::FromErrno(rc, "start", argv[0]));
  // Capped at a century, so that no limit can overflow the clock.
  const Clock::time_point deadline =
      Clock::now() +
      std::min<std::chrono::milliseconds>(timeLimit, std::chrono::hours(24 * 365 * 100));
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(),
                                    env.data());
      rc != 0) {
    return Fail(Error::FromErrno(rc, "start", argv[0]));
  }

  StatusOr<Outcome> outcome = awaitChild(ctx, pid, deadline);
  if (!outcome) return Fail(Error::Wrap(argv[0], outcome.error()));
  const Outcome& exited = *outcome;
  if (!exited && ctx.done()) return Fail(CanceledError());
  if (!exited) {
    return Fail(Error(argv[0] + ": killed after " + formatLimit(timeLimit) + " time limit"));
  }
  const int status = *exited;
  if (WIFSIGNALED(status)) return Fail(Error(signalText(WTERMSIG(status))));
  return WEXITSTATUS(status);
}

Status RunChecked(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit) {
  StatusOr<int> status = Run(argv, timeLimit);
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail(Error("exit status " + std::to_string(*status), Errc::ExitStatus));
  return {};
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace quillmere::process
