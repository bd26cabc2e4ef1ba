#include "common/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

TEST(Context, SleepRunsItsCourseWhenNotCancelled) {
  Context ctx;
  ASSERT_GE(ctx.fd(), 0);
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.err().has_value());
  EXPECT_FALSE(readable(ctx.fd()));
}

TEST(Context, CancelWakesSleepAtOnce) {
  Context ctx;
  const auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  const bool slept = ctx.sleep(60s);
  const auto elapsed = Clock::now() - start;
  canceller.join();
  EXPECT_FALSE(slept);
  EXPECT_LT(elapsed, 5s);
  EXPECT_TRUE(ctx.done());
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->is(Errc::Canceled));
  EXPECT_EQ(ctx.err()->text(), "context canceled");
  // Level-triggered: it stays readable for every later waiter, and later sleeps end at once.
  EXPECT_TRUE(readable(ctx.fd()));
  ctx.cancel();
  EXPECT_TRUE(readable(ctx.fd()));
  EXPECT_FALSE(ctx.sleep(60s));
}

TEST(Context, BackgroundIsNeverCancelled) {
  const Context& background = Context::Background();
  EXPECT_EQ(&background, &Context::Background());
  EXPECT_EQ(background.fd(), -1);
  EXPECT_FALSE(background.done());
  EXPECT_FALSE(background.err().has_value());
  const auto start = Clock::now();
  EXPECT_TRUE(background.sleep(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
}

bool handlerIs(int sig, void (*handler)(int)) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler == handler;
}

TEST(Context, StopSignalsCancelThroughSignalCancellation) {
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_TRUE(handlerIs(sig, SIG_DFL));
    Context ctx;
    {
      SignalCancellation signals(ctx);
      std::thread sleeper([&] { EXPECT_FALSE(ctx.sleep(60s)); });
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      sleeper.join();  // ends at once: the handler woke the sleep
      EXPECT_TRUE(ctx.done());
      ASSERT_EQ(::raise(sig), 0);  // a second signal is absorbed
      ASSERT_EQ(::raise(SIGTERM + SIGINT - sig), 0);
      EXPECT_TRUE(ctx.done());
    }
    EXPECT_TRUE(handlerIs(SIGTERM, SIG_DFL));
    EXPECT_TRUE(handlerIs(SIGINT, SIG_DFL));
  }
}

TEST(Context, SignalCancellationRestoresPreviousHandlers) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved), 0);
  {
    Context ctx;
    SignalCancellation signals(ctx);
    EXPECT_FALSE(handlerIs(SIGINT, SIG_IGN));
  }
  EXPECT_TRUE(handlerIs(SIGINT, SIG_IGN));
  EXPECT_TRUE(handlerIs(SIGTERM, SIG_DFL));
  ::sigaction(SIGINT, &saved, nullptr);
}

// SIGHUP while HangupNotices lives: counted, one per signal, the descriptor readable until
// the count is taken; the process goes on. Afterwards the old disposition is back.
TEST(Context, HangupsAreCountedNotFatalWhileNoticed) {
  ASSERT_TRUE(handlerIs(SIGHUP, SIG_DFL));
  {
    HangupNotices hangups;
    ASSERT_GE(hangups.fd(), 0);
    EXPECT_EQ(hangups.take(), 0u);
    pollfd pfd{hangups.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);

    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(::poll(&pfd, 1, 1000), 1);
    EXPECT_EQ(hangups.take(), 2u);
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "taken: nothing left to wake a wait";
    EXPECT_EQ(hangups.take(), 0u);

    // From another thread, while this one waits on the descriptor (the handler may run on
    // either thread, so the wait may end with EINTR first).
    std::thread sender([] {
      std::this_thread::sleep_for(20ms);
      ::kill(::getpid(), SIGHUP);
    });
    int n = 0;
    do {
      n = ::poll(&pfd, 1, 5000);
    } while (n < 0 && errno == EINTR);
    EXPECT_EQ(n, 1);
    sender.join();
    EXPECT_EQ(hangups.take(), 1u);
  }
  EXPECT_TRUE(handlerIs(SIGHUP, SIG_DFL));
}

}  // namespace
}  // namespace quillmere
