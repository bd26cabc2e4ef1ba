// The version, commit and build date the build stamps into the binary.
#pragma once

#include <string>

namespace quillmere::version {

// "0.0.1-dev" when the build sets no version.
extern const std::string Version;
// Empty when the build sets none.
extern const std::string Commit;
extern const std::string BuildDate;

// "quillmere-agent <Version> (commit <Commit>, built <BuildDate>)", without a line end.
std::string Line();

}  // namespace quillmere::version
