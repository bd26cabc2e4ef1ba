// Package-internal (logs and its tests): de-duplication of events within one collection
// pass, across all its sources.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "logs/event.h"

namespace quillmere::logs {

using SeenKeys = std::set<std::string, std::less<>>;
std::string eventDedupKey(const Event& event);

}  // namespace quillmere::logs
