/*
 * Turns three build macros into string constants and one printable line; a macro the build leaves
 * undefined counts as empty, so compilation needs none of them.
 */
#include "version/version.h"

#include "version/internal.h"

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION ""
#endif
#ifndef QUILLMERE_COMMIT
#define QUILLMERE_COMMIT ""
#endif
#ifndef QUILLMERE_BUILD_DATE
#define QUILLMERE_BUILD_DATE ""
#endif

namespace quillmere::version {

std::string stampedOr(std::string_view stamped, std::string_view fallback) {
  return std::string(stamped.empty() ? fallback : stamped);
}

// Initialised at program start, so other files' static initialisers must not rely on them.
const std::string Version = stampedOr(QUILLMERE_VERSION, "0.0.1-dev");
const std::string Commit = QUILLMERE_COMMIT;
const std::string BuildDate = QUILLMERE_BUILD_DATE;

std::string Line() {
  return "quillmere-agent " + Version + " (commit " + Commit + ", built " + BuildDate + ")";
}

}  // namespace quillmere::version
