// One log source as the collector is given it, before normalisation: the agent's one log
// source record, a configured source or one the server sent.
#pragma once

#include "common/log_source.h"

namespace quillmere::logs {

using SourceConfig = LogSource;

}  // namespace quillmere::logs
