// What one source gives a collection pass.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/error.h"
#include "logs/batch.h"
#include "logs/store.h"

namespace quillmere::logs {

// What one source gave in a pass: its events (newest first, encoded), its new position and, when it
// failed, why; the pass then keeps neither the events nor the position.
struct SourceResult {
  EventBatch events;
  SourceState state;
  std::optional<Error> err;
  // The source stopped because its share of the batch was full, not at its end: more may be
  // waiting for the next pass.
  bool full = false;
};

// A pass reserves room for at most this many events up front and grows as needed, whatever
// limit the configuration asks for.
inline constexpr std::size_t kMaxEventReserve = 4096;

}  // namespace quillmere::logs
