#include "agent/ticker.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = 100ms;

// Which tick slot (whole periods since `start`) the time `t` falls into.
std::int64_t slot(Clock::time_point start, Clock::time_point t) { return (t - start) / kPeriod; }

TEST(Ticker, HoldsOneTickDuringALongCycleAndDoesNotMakeUpMissedOnes) {
  Context ctx;
  const Clock::time_point start = Clock::now();
  StatusOr<Ticker> ticker = Ticker::Start(kPeriod);
  ASSERT_TRUE(ticker) << ticker.error().text();

  // A cycle that overruns by ten ticks, ending early in the eleventh slot.
  std::this_thread::sleep_until(start + 10 * kPeriod + 10ms);
  StatusOr<Ticker::Wake> held = ticker->wait(ctx);
  const Clock::time_point heldAt = Clock::now();
  ASSERT_EQ(held, Ticker::Wake::Tick);
  EXPECT_EQ(slot(start, heldAt), 10) << "the held tick should be taken at once";

  // The ten missed ticks made one held tick: the next wait lasts until the next multiple.
  StatusOr<Ticker::Wake> next = ticker->wait(ctx);
  const Clock::time_point nextAt = Clock::now();
  ASSERT_EQ(next, Ticker::Wake::Tick);
  EXPECT_GE(slot(start, nextAt), 11);
  EXPECT_GE(nextAt - heldAt, 40ms);
}

TEST(Ticker, TicksFallOnWholeMultiplesAfterStart) {
  Context ctx;
  const Clock::time_point start = Clock::now();
  StatusOr<Ticker> ticker = Ticker::Start(kPeriod);
  ASSERT_TRUE(ticker);
  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_for(30ms);  // a short cycle does not shift the schedule
    ASSERT_EQ(ticker->wait(ctx), Ticker::Wake::Tick);
    EXPECT_GE(Clock::now() - start, i * kPeriod) << "tick " << i << " came early";
  }
}

TEST(Ticker, PendingStopRequestWinsOverAPendingTick) {
  Context ctx;
  StatusOr<Ticker> ticker = Ticker::Start(kPeriod);
  ASSERT_TRUE(ticker);
  std::this_thread::sleep_for(kPeriod + 20ms);  // a tick is due
  ctx.cancel();
  EXPECT_EQ(ticker->wait(ctx), Ticker::Wake::Stop);
}

// A notice (an ignored SIGHUP) ends the wait at once and leaves a due tick pending; a stop
// request still wins over both.
TEST(Ticker, NoticeEndsTheWaitAndKeepsTheTick) {
  Context ctx;
  StatusOr<Ticker> ticker = Ticker::Start(kPeriod);
  ASSERT_TRUE(ticker);
  const int notice = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(notice, 0);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(notice, &one, sizeof one), 8);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(ticker->wait(ctx, notice), Ticker::Wake::Notice);
  EXPECT_LT(Clock::now() - start, kPeriod / 2);

  std::this_thread::sleep_for(kPeriod + 20ms);  // a tick is due, the notice still pending
  EXPECT_EQ(ticker->wait(ctx, notice), Ticker::Wake::Notice);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(notice, &count, sizeof count), 8);
  EXPECT_EQ(ticker->wait(ctx, notice), Ticker::Wake::Tick);

  ASSERT_EQ(::write(notice, &one, sizeof one), 8);
  ctx.cancel();
  EXPECT_EQ(ticker->wait(ctx, notice), Ticker::Wake::Stop);
  ::close(notice);
}

TEST(Ticker, StopRequestEndsTheWait) {
  Context ctx;
  StatusOr<Ticker> ticker = Ticker::Start(std::chrono::hours(1));
  ASSERT_TRUE(ticker);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_EQ(ticker->wait(ctx), Ticker::Wake::Stop);
  canceller.join();
}

TEST(Ticker, StoppedTickerNoLongerTicks) {
  Context ctx;
  StatusOr<Ticker> ticker = Ticker::Start(kPeriod);
  ASSERT_TRUE(ticker);
  ticker->stop();
  std::thread canceller([&] {
    std::this_thread::sleep_for(3 * kPeriod);
    ctx.cancel();
  });
  EXPECT_EQ(ticker->wait(ctx), Ticker::Wake::Stop);
  canceller.join();
}

TEST(Ticker, RefusesANonPositivePeriod) {
  EXPECT_FALSE(Ticker::Start(std::chrono::nanoseconds(0)));
}

TEST(Ticker, AcceptsTheLongestPeriod) {
  EXPECT_TRUE(Ticker::Start(std::chrono::nanoseconds::max()));
}

}  // namespace
}  // namespace quillmere::agent
