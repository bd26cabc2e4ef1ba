#include "common/context.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace quillmere {
namespace {

constexpr std::chrono::nanoseconds kFlagPollInterval = std::chrono::milliseconds(50);
// Far beyond any wait of the agent, and far from the clock's overflow.
constexpr std::chrono::nanoseconds kLongestSleep = std::chrono::hours(24 * 365 * 100);

timespec toTimespec(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

}  // namespace

// Without an eventfd (descriptors exhausted) the context still works through its flag:
// sleep() then wakes every kFlagPollInterval to look at it.
Context::Context() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Context::Context(NeverTag) noexcept {}

Context::~Context() {
  if (fd_ >= 0) ::close(fd_);
}

const Context& Context::Background() {
  static const Context background{NeverTag{}};
  return background;
}

std::optional<Error> Context::err() const {
  if (done()) return CanceledError();
  return std::nullopt;
}

bool Context::sleep(std::chrono::nanoseconds d) const {
  using Clock = std::chrono::steady_clock;
  if (done()) return false;
  const Clock::time_point deadline = Clock::now() + std::min(d, kLongestSleep);
  for (;;) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return !done();
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
    if (fd_ < 0 && this != &Background()) wait = std::min(wait, kFlagPollInterval);
    const timespec timeout = toTimespec(wait);
    pollfd pfd{fd_, POLLIN, 0};
    const int n = ::ppoll(&pfd, 1, &timeout, nullptr);
    if (n < 0 && errno != EINTR) return !done();
    if (done()) return false;
  }
}

void Context::cancel() noexcept {
  if (cancelled_.exchange(true)) return;
  if (fd_ < 0) return;
  const int savedErrno = errno;  // cancel() may run inside a signal handler
  const std::uint64_t one = 1;
  // Nobody reads the counter, so the descriptor stays readable from now on.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  errno = savedErrno;
}

namespace {

std::atomic<Context*> signalTarget{nullptr};
struct sigaction previousInt;
struct sigaction previousTerm;

// Only async-signal-safe work: an atomic load, an atomic exchange and a write(2). A second
// signal finds the context already cancelled and changes nothing.
extern "C" void onStopSignal(int) {
  if (Context* ctx = signalTarget.load()) ctx->cancel();
}

}  // namespace

// One instance at a time: the handler has a single target.
SignalCancellation::SignalCancellation(Context& ctx) {
  signalTarget.store(&ctx);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previousInt);
  ::sigaction(SIGTERM, &action, &previousTerm);
}

SignalCancellation::~SignalCancellation() {
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  signalTarget.store(nullptr);
}

namespace {

std::atomic<std::uint64_t> hangupCount{0};
std::atomic<int> hangupFd{-1};
struct sigaction previousHup;
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler needs it");

// Async-signal-safe: an atomic increment and a write(2).
extern "C" void onHangup(int) {
  hangupCount.fetch_add(1);
  if (const int fd = hangupFd.load(); fd >= 0) {
    const int savedErrno = errno;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    errno = savedErrno;
  }
}

}  // namespace

HangupNotices::HangupNotices() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  hangupCount.store(0);
  hangupFd.store(fd_);
  struct sigaction action {};
  action.sa_handler = onHangup;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, &previousHup);
}

HangupNotices::~HangupNotices() {
  ::sigaction(SIGHUP, &previousHup, nullptr);
  hangupFd.store(-1);
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t HangupNotices::take() noexcept {
  // Emptying the eventfd first: a signal between the two steps is then counted now and
  // leaves the descriptor readable for a take() that finds nothing, never the other way.
  if (fd_ >= 0) {
    std::uint64_t ignored = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &ignored, sizeof ignored);
  }
  return hangupCount.exchange(0);
}

}  // namespace quillmere
