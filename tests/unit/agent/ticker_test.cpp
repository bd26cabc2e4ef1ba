#include "agent/ticker.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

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

TEST(Ticker, TicksShiftByTheOffsetAndKeepThePeriod) {
  Context ctx;
  constexpr auto kOffset = 250ms;
  const Clock::time_point start = Clock::now();
  StatusOr<Ticker> ticker = Ticker::Start(kPeriod, kOffset);
  ASSERT_TRUE(ticker) << ticker.error().text();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(ticker->wait(ctx), Ticker::Wake::Tick);
    EXPECT_GE(Clock::now() - start, kOffset + i * kPeriod) << "tick " << i << " came early";
  }
}

TEST(SplayOffset, ZeroWithoutASplay) {
  for (const std::chrono::seconds splay : {0s, -1s, std::chrono::seconds::min()}) {
    EXPECT_EQ(SplayOffset("42", splay), 0ms) << splay.count();
  }
}

TEST(SplayOffset, FixedPerServerIdAndBelowTheSplay) {
  const std::chrono::seconds splays[] = {1s, 5s, 30s, 3600s, std::chrono::seconds::max()};
  for (const std::chrono::seconds splay : splays) {
    SCOPED_TRACE(splay.count());
    for (const char* id : {"", "1", "2", "424242", "-9223372036854775808"}) {
      const std::chrono::milliseconds offset = SplayOffset(id, splay);
      EXPECT_GE(offset, 0ms) << id;
      EXPECT_LT(offset,
                std::chrono::milliseconds(std::min(splay, std::chrono::floor<std::chrono::seconds>(
                                                              std::chrono::nanoseconds::max()))))
          << id;
      EXPECT_EQ(SplayOffset(id, splay), offset) << id;  // the same host keeps its place
    }
  }
}

// Servers enrolled one after the other get consecutive ids: they must not bunch up.
TEST(SplayOffset, ConsecutiveIdsSpreadOverTheSplay) {
  constexpr int kHosts = 200;
  constexpr int kBuckets = 30;
  std::array<int, kBuckets> perSecond{};
  for (int id = 1000; id < 1000 + kHosts; ++id) {
    const auto offset = SplayOffset(std::to_string(id), std::chrono::seconds(kBuckets));
    ++perSecond.at(static_cast<std::size_t>(offset / 1s));
  }
  const int busiest = *std::max_element(perSecond.begin(), perSecond.end());
  const auto empty = std::count(perSecond.begin(), perSecond.end(), 0);
  // About 6.7 a second on average; a fair spread keeps the busiest second within 2.5 times it.
  EXPECT_LE(busiest, kHosts * 5 / (2 * kBuckets)) << busiest;
  EXPECT_EQ(empty, 0);
}

// Ids handed out in sequence leave no two hosts much closer than the splay shared out evenly,
// wherever the sequence starts.
TEST(SplayOffset, ConsecutiveIdsKeepTheirDistance) {
  constexpr int kHosts = 200;
  constexpr auto kSplay = 30s;
  for (const std::int64_t first :
       {std::int64_t{1}, std::int64_t{100001}, std::int64_t{9223372036854775807} - kHosts}) {
    SCOPED_TRACE(first);
    std::vector<std::chrono::milliseconds> offsets;
    for (std::int64_t id = first; id < first + kHosts; ++id) {
      offsets.push_back(SplayOffset(std::to_string(id), kSplay));
    }
    std::sort(offsets.begin(), offsets.end());
    std::chrono::milliseconds closest = kSplay;
    for (std::size_t i = 1; i < offsets.size(); ++i) {
      closest = std::min(closest, offsets[i] - offsets[i - 1]);
    }
    EXPECT_GE(closest, std::chrono::milliseconds(kSplay) / (2 * kHosts)) << closest.count();
  }
}

}  // namespace
}  // namespace quillmere::agent
