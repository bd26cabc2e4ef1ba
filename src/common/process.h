// The only way the agent runs a tool: a program found on PATH with an argument vector
// (posix_spawnp, never a shell), standard input from and output to /dev/null, every other
// descriptor closed in the child, default signal handling, the agent's environment without
// its two secrets, and a time limit after which the child is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace quillmere::process {

inline constexpr std::chrono::seconds kDefaultTimeLimit{120};

// Runs argv[0] (looked up on PATH) and waits for it. Returns its exit status (0-255).
// Errors: the program could not be started ("start useradd: No such file or directory"),
// it was killed by a signal ("signal: killed"), or it ran past `timeLimit` (it is then
// killed: "useradd: killed after 120s time limit").
StatusOr<int> Run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

// Like Run, but a stop request on `ctx` also kills the child (and what it started) and
// returns the context's error. Only for tools whose interruption leaves nothing half done.
StatusOr<int> Run(const Context& ctx, const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

// Like Run, but any exit status other than 0 is an error "exit status N" (Errc::ExitStatus).
Status RunChecked(const std::vector<std::string>& argv,
                  std::chrono::milliseconds timeLimit = kDefaultTimeLimit);

// The value of an environment variable; an unset variable reads as empty, because the
// agent treats an unset variable and an empty one alike.
std::string Getenv(const char* name);

// Environment variables never passed to a child.
inline constexpr const char* kSecretEnvVars[] = {"QUILLMERE_ENROLL_TOKEN",
                                                 "QUILLMERE_AGENT_API_TOKEN"};

}  // namespace quillmere::process
