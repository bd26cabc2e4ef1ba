// Which entity tags the agent sends back: the server's text, copied into a request header.
#include <algorithm>
#include <optional>
#include <string>

#include "client/internal.h"

namespace quillmere::client {

std::optional<std::string> keepableTag(std::string_view etag) {
  if (etag.empty() || etag.size() > kMaxEntityTagBytes) return std::nullopt;
  const bool visible = std::ranges::all_of(etag, [](char c) { return c > ' ' && c < 0x7f; });
  if (!visible) return std::nullopt;
  return std::string(etag);
}

}  // namespace quillmere::client
