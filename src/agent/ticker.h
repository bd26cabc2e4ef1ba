// The run loop's ticker: ticks at whole multiples of the period after Start, shifted by a
// fixed offset, however long the cycles take. A tick that falls due while nobody waits is held (at
// most one); the ones missed meanwhile are not made up. Waiting also watches the run context, so a
// stop request ends the wait at once.
#pragma once

#include <chrono>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"

namespace quillmere::agent {

// The shift of this host's ticks for a splay of `splay`: a whole number of milliseconds in
// [0, splay), fixed by the server id, so that hosts started together spread over the splay
// (evenly for ids handed out in sequence) and each keeps its place across restarts. Zero for
// a splay of zero or less.
std::chrono::milliseconds SplayOffset(std::string_view serverID, std::chrono::seconds splay);

class Ticker {
 public:
  enum class Wake { Tick, Stop, Notice };

  // Ticks at Start + offset + k * period for k >= 1.
  static StatusOr<Ticker> Start(std::chrono::nanoseconds period,
                                std::chrono::nanoseconds offset = std::chrono::nanoseconds::zero());

  // The next tick, or Stop once `ctx` is cancelled, or Notice as soon as `noticeFd` is
  // readable (-1: none). A pending stop request wins over everything, so no further cycle
  // starts after a stop request; a notice comes before a pending tick, which stays pending.
  StatusOr<Wake> wait(const Context& ctx, int noticeFd = -1);

  // Disarms the timer; later waits end only with the stop request.
  void stop();

 private:
  explicit Ticker(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
};

}  // namespace quillmere::agent
