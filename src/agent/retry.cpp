/*
 * Calls the operation once, then once more after each delay, so three delays allow at most four
 * calls and an empty span allows one.
 */
#include "agent/retry.h"

#include "client/errors.h"

namespace quillmere::agent {

Status retry(const Context& ctx, std::span<const std::chrono::milliseconds> delays,
             const std::function<Status()>& fn) {
  Status last = fn();
  for (std::chrono::milliseconds delay : delays) {
    if (last || !client::IsRetriable(last.error())) return last;
    if (!ctx.sleep(delay)) return Fail(ctx.err().value_or(CanceledError()));
    last = fn();
  }
  return last;
}

}  // namespace quillmere::agent
