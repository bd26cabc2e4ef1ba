// Repeats a send that may be repeated harmlessly within a cycle, while its failure is of a
// kind another attempt may cure (client::IsRetriable), with growing waits between attempts.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <span>

#include "common/context.h"
#include "common/error.h"

namespace quillmere::agent {

// The one schedule every caller uses: at most four attempts.
inline constexpr std::array<std::chrono::milliseconds, 3> kRetryDelays{
    std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

// Runs `fn` until it succeeds, fails with an error that is not retriable, or every delay has
// been waited. A wait ends at once when `ctx` is cancelled; then the cancellation error is
// returned instead of the operation's. Logs nothing.
Status retry(const Context& ctx, std::span<const std::chrono::milliseconds> delays,
             const std::function<Status()>& fn);

}  // namespace quillmere::agent
