// Internal helpers of the version package, for its tests.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::version {

// `stamped`, or `fallback` when the build left it empty.
std::string stampedOr(std::string_view stamped, std::string_view fallback);

}  // namespace quillmere::version
