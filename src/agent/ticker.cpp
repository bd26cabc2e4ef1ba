#include "agent/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>

namespace quillmere::agent {
namespace {

timespec toTimespec(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(d);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

timespec plus(timespec t, timespec d) {
  t.tv_sec += d.tv_sec;
  t.tv_nsec += d.tv_nsec;
  if (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
  return t;
}

// The server id as a number (what enrollment stores), else FNV-1a over its bytes.
std::uint64_t idNumber(std::string_view serverID) {
  std::int64_t number = 0;
  const auto [end, ec] =
      std::from_chars(serverID.data(), serverID.data() + serverID.size(), number);
  if (ec == std::errc() && end == serverID.data() + serverID.size()) {
    return static_cast<std::uint64_t>(number);
  }
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t h = kOffsetBasis;
  for (char c : serverID) {
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  return h;
}

// The upper 64 bits of a * b: the fraction a / 2^64 of b, rounded down.
std::uint64_t highProduct(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kLow = 0xFFFFFFFFULL;
  const std::uint64_t aLow = a & kLow, aHigh = a >> 32;
  const std::uint64_t bLow = b & kLow, bHigh = b >> 32;
  const std::uint64_t lowLow = aLow * bLow;
  const std::uint64_t highLow = aHigh * bLow;
  const std::uint64_t lowHigh = aLow * bHigh;
  const std::uint64_t middle = (lowLow >> 32) + (highLow & kLow) + (lowHigh & kLow);
  return aHigh * bHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32);
}

}  // namespace

std::chrono::milliseconds SplayOffset(std::string_view serverID, std::chrono::seconds splay) {
  if (splay <= std::chrono::seconds::zero()) return std::chrono::milliseconds::zero();
  // Seconds the timer can hold at all, so that the milliseconds cannot overflow.
  constexpr auto kLongest =
      std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max());
  const auto span = std::chrono::milliseconds(std::min(splay, kLongest));
  // The id times 2^64 divided by the golden ratio, modulo 2^64, is the fraction of the splay
  // the host waits. Ids handed out one after the other (as enrollment does) then fall evenly
  // over the splay, whatever their number: any run of N consecutive ids leaves gaps of at
  // most three lengths, none much below splay / N. Other ids fall like any hash.
  constexpr std::uint64_t kGoldenFraction = 0x9E3779B97F4A7C15ULL;
  const std::uint64_t fraction = idNumber(serverID) * kGoldenFraction;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(highProduct(fraction, static_cast<std::uint64_t>(span.count()))));
}

StatusOr<Ticker> Ticker::Start(std::chrono::nanoseconds period, std::chrono::nanoseconds offset) {
  if (period <= std::chrono::nanoseconds::zero()) return Fail("ticker: period must be positive");
  files::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno(errno, "timerfd_create"));
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Absolute expiries: the kernel then keeps every tick on start + k * period.
  itimerspec schedule{};
  schedule.it_interval = toTimespec(period);
  schedule.it_value =
      plus(plus(now, schedule.it_interval), toTimespec(std::max(offset, decltype(offset)::zero())));
  if (::timerfd_settime(fd.get(), TFD_TIMER_ABSTIME, &schedule, nullptr) != 0) {
    return Fail(Error::FromErrno(errno, "timerfd_settime"));
  }
  return Ticker(std::move(fd));
}

StatusOr<Ticker::Wake> Ticker::wait(const Context& ctx, int noticeFd) {
  for (;;) {
    if (ctx.done()) return Wake::Stop;
    // poll(2) skips entries with a negative descriptor.
    pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}, {noticeFd, POLLIN, 0}};
    // A context without its descriptor is only seen through its flag: look at it often.
    if (::poll(fds, 3, ctx.fd() >= 0 ? -1 : 50) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "poll ticker"));
    }
    if (ctx.done()) return Wake::Stop;
    if ((fds[2].revents & POLLIN) != 0) return Wake::Notice;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // The read returns how many expiries passed and resets the count: however many ticks
    // were missed, they make one held tick.
    std::uint64_t expirations = 0;
    if (::read(fd_.get(), &expirations, sizeof expirations) < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read ticker"));
    }
    return Wake::Tick;
  }
}

void Ticker::stop() {
  const itimerspec disarm{};
  ::timerfd_settime(fd_.get(), 0, &disarm, nullptr);
}

}  // namespace quillmere::agent
