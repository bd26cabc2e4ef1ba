// The start-up pieces: the server and token from flag or environment, the state directory
// made, locked and guarded, the ticker period, and the hint logged after a status 401.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/files.h"
#include "config/config.h"

namespace quillmere::agent {

// The flag's value when it is not empty, else QUILLMERE_SERVER_URL / QUILLMERE_ENROLL_TOKEN.
std::string pickServerURL(std::string_view flagValue);
std::string pickEnrollToken(std::string_view flagValue);

// Creates StateDir and its spool directory (with missing parents, mode 0700); existing ones
// are accepted as they are, a symbolic link in the place of either is refused. The first
// failure is returned unchanged.
Status ensureDirs(const config::Config& cfg);

// Takes an exclusive lock on StateDir + "/agent.lock" for as long as the returned
// descriptor lives, so that a second agent on the same state directory stops at once
// instead of racing the first on the account state, the spool and the system tools.
StatusOr<files::UniqueFd> lockStateDir(const config::Config& cfg);

// Runs `step` (the account sync, or with `withSpool` the log shipping) only while the state
// directory, and with `withSpool` its spool, are still directories of the agent's own and
// not links put in their place since start-up; otherwise "state dir error: %w".
Status inOwnStateDir(const config::Config& cfg, bool withSpool,
                     const std::function<Status()>& step);

// The ticker period: SyncIntervalSeconds, clamped to what a nanosecond count can hold.
std::chrono::seconds syncInterval(const config::Config& cfg);

// Hours, minutes and seconds with their unit letters, leading zero units left out:
// 30s, 5m0s, 1h30m0s.
std::string formatDuration(std::chrono::seconds d);

// Logs the 401 hint when `err` or a cause in its chain is a status 401.
void logAgentUnauthorizedHint(const Error& err);

}  // namespace quillmere::agent
