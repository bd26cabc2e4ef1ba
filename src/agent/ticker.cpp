#include "agent/ticker.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

StatusOr<Ticker> Ticker::Start(std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return Fail("ticker: period must be positive");
  files::UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd) return Fail(Error::FromErrno(errno, "timerfd_create"));
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Absolute expiries: the kernel then keeps every tick on start + k * period.
  itimerspec schedule{};
  schedule.it_interval = toTimespec(period);
  schedule.it_value = plus(now, schedule.it_interval);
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
