// De-duplication of events within one collection pass, across all its sources.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "logs/batch.h"
#include "logs/event.h"

namespace quillmere::logs {

using SeenKeys = std::set<std::string, std::less<>>;
std::string eventDedupKey(const Event& event);

// Appends the events of `src` whose key is new (or who have none) until `dst` holds `limit`
// or its budget is reached.
void appendUniqueEvents(EventBatch& dst, EventBatch&& src, SeenKeys& seen, std::size_t limit);

}  // namespace quillmere::logs
