/*
 * Checks that retry repeats an operation while its error is worth another try, waiting out a list
 * of delays between attempts, and that a cancelled context cuts the wait short. A scripted
 * operation supplies the outcomes and records the time of each call, so the tests can count
 * attempts and measure gaps. The table test uses millisecond delays to stay fast; the schedule
 * test runs the real kRetryDelays and takes over three seconds.
 */
#include "agent/retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client/errors.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An operation that answers from a script of outcomes and notes when it ran.
struct FakeOperation {
  // Must hold at least one outcome: the index is computed as a count minus one. Once the script is
  // used up, its last outcome repeats.
  std::vector<Status> outcomes;
  std::vector<Clock::time_point> calls;

  // The returned function points back at this object, which must outlive it and collects the call
  // times.
  std::function<Status()> fn() {
    return [this]() -> Status {
      calls.push_back(Clock::now());
      const std::size_t i = std::min(calls.size(), outcomes.size()) - 1;
      return outcomes[i];
    };
  }
};

// The number in the text tells which attempt's error came back. The wrapping shows that the status
// is found further down the chain as well.
Status retriable(int n) {
  return Fail(Error::Wrap(
      "send log batch", client::MakeHTTPStatusError(503, "503 Unavailable " + std::to_string(n))));
}
Status permanent() { return Fail(client::MakeHTTPStatusError(401, "401 Unauthorized")); }

// Three delays allow four attempts: the first one and one after each wait.
constexpr std::array<std::chrono::milliseconds, 3> kShort{10ms, 20ms, 30ms};

TEST(Retry, StopsOrGoesOnByOutcome) {
  struct Case {
    const char* name;
    std::vector<Status> outcomes;
    std::size_t wantCalls;
    bool wantOk;
    std::string wantText;
  };
  // The trailing successes are traps: an extra call would reach them and turn the expected failure
  // into a success. When the delays run out, the last error is returned, hence "Unavailable 4".
  const Case cases[] = {
      {"first success", {Status{}}, 1, true, ""},
      {"not retriable", {permanent(), Status{}}, 1, false, "remote status 401 Unauthorized"},
      {"retriable then success", {retriable(1), Status{}}, 2, true, ""},
      {"retriable then not",
       {retriable(1), permanent(), Status{}},
       2,
       false,
       "remote status 401 Unauthorized"},
      {"always retriable",
       {retriable(1), retriable(2), retriable(3), retriable(4), Status{}},
       4,
       false,
       "send log batch: remote status 503 Unavailable 4"},
      {"transport errors",
       {Fail(client::MakeTransportError("connection refused")), Status{}},
       2,
       true,
       ""},
  };
  for (const Case& c : cases) {
    FakeOperation op{c.outcomes, {}};
    Context ctx;
    Status got = retry(ctx, kShort, op.fn());
    EXPECT_EQ(op.calls.size(), c.wantCalls) << c.name;
    EXPECT_EQ(got.has_value(), c.wantOk) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().text(), c.wantText) << c.name;
    }
  }
}

TEST(Retry, TheScheduleWaitsBetweenAttempts) {
  FakeOperation op{{retriable(1)}, {}};
  Context ctx;
  Status got = retry(ctx, kRetryDelays, op.fn());
  ASSERT_FALSE(got);
  ASSERT_EQ(op.calls.size(), 4u);
  const std::chrono::milliseconds want[] = {250ms, 1000ms, 2000ms};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto gap = op.calls[i + 1] - op.calls[i];
    // The lower bound proves the full wait; the 400 ms above it leave room for a busy machine.
    EXPECT_GE(gap, want[i]) << i;
    EXPECT_LT(gap, want[i] + 400ms) << i;
  }
}

TEST(Retry, StopRequestEndsTheWaitAtOnce) {
  FakeOperation op{{retriable(1)}, {}};
  Context ctx;
  // Far longer than the 5 s limit checked below, so the test passes only if cancel() wakes the
  // wait.
  const std::array<std::chrono::milliseconds, 1> longWait{30s};
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  Status got = retry(ctx, longWait, op.fn());
  const auto elapsed = Clock::now() - start;
  stopper.join();
  ASSERT_FALSE(got);
  // The cancellation replaces the 503 that led to the wait.
  EXPECT_TRUE(got.error().is(Errc::Canceled));
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_EQ(op.calls.size(), 1u);
  EXPECT_LT(elapsed, 5s);
}

// The operation runs before the context is looked at, so a cancelled context still allows one
// attempt. Its failure is reported as the cancellation, but a success stands.
TEST(Retry, AlreadyCancelledContextRunsOnceAndReturnsTheCancellation) {
  FakeOperation op{{retriable(1)}, {}};
  Context ctx;
  ctx.cancel();
  Status got = retry(ctx, kRetryDelays, op.fn());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::Canceled));
  EXPECT_EQ(op.calls.size(), 1u);

  FakeOperation ok{{Status{}}, {}};
  EXPECT_TRUE(retry(ctx, kRetryDelays, ok.fn()));
}

}  // namespace
}  // namespace quillmere::agent
