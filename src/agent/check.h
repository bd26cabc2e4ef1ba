// -check: the checks of the configuration, the identity and the way to the server.
#pragma once

#include <string>

namespace quillmere::agent {

// Runs the checks, one line each on standard output; 0 when all passed.
// Before the first start (no configuration file yet) the server of `firstBootURL` (the
// -server-url option or QUILLMERE_SERVER_URL) is resolved and connected to.
int runChecks(const std::string& configPath, const std::string& firstBootURL);

}  // namespace quillmere::agent
