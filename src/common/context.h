// The run context: a cancellation token. The first SIGINT or SIGTERM cancels it (the
// handler only sets an atomic flag and writes to an eventfd); everything that waits polls
// fd() together with what it waits for, so a stop request ends any wait at once. Beside it,
// the notice of an ignored SIGHUP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/error.h"

namespace quillmere {

class Context {
 public:
  Context();  // a cancellable context with its own eventfd
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // A context that is never cancelled (enrollment runs under it).
  static const Context& Background();

  // A plain load of the flag: cheap enough to call for every journal entry.
  bool done() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // CanceledError() once cancelled, otherwise nothing.
  std::optional<Error> err() const;
  // Readable once cancelled (level-triggered: it stays readable). -1 for Background().
  int fd() const noexcept { return fd_; }
  // Sleeps for `d` or until cancelled; false when cancelled (also when already cancelled).
  bool sleep(std::chrono::nanoseconds d) const;

  // Async-signal-safe: sets the flag and writes to the eventfd.
  void cancel() noexcept;

 private:
  struct NeverTag {};
  explicit Context(NeverTag) noexcept;
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

// While alive, the first SIGINT or SIGTERM cancels `ctx`; later ones are absorbed. The
// destructor restores the previous dispositions ("release the signal handling"). One
// instance at a time: the handler has a single target.
class SignalCancellation {
 public:
  explicit SignalCancellation(Context& ctx);
  ~SignalCancellation();
  SignalCancellation(const SignalCancellation&) = delete;
  SignalCancellation& operator=(const SignalCancellation&) = delete;
};

// While alive, SIGHUP no longer ends the process (for systemd a death by SIGHUP is a clean
// exit, so nothing would restart the agent): the handler only counts the signal and wakes
// fd(), and the main thread reports what take() returns. The destructor restores the
// previous disposition. One instance at a time, like SignalCancellation.
class HangupNotices {
 public:
  HangupNotices();
  ~HangupNotices();
  HangupNotices(const HangupNotices&) = delete;
  HangupNotices& operator=(const HangupNotices&) = delete;

  // Readable while a SIGHUP waits to be taken. -1 when no eventfd could be made: the count
  // still works, it just wakes nothing.
  int fd() const noexcept { return fd_; }
  // How many SIGHUPs arrived since the last call; afterwards fd() is no longer readable.
  std::uint64_t take() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quillmere
