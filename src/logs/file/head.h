// A file's head: its first bytes, which tell one file from another whatever its inode.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "logs/store.h"

namespace quillmere::logs {

// The file's first bytes, up to kHeadPrintBytes (all of a shorter file).
StatusOr<std::string> readHead(int fd, const std::string& citedPath);
// The digest a read position keeps of `head`: none for an empty one.
std::string headDigest(std::string_view head);
// True when `state` holds a head that `head` no longer starts with (see head.cpp).
// `headSHA256` is the digest of all of `head`.
bool headReplaced(const SourceState& state, std::string_view head, const std::string& headSHA256);
// True when `state` holds a usable head.
bool hasHead(const SourceState& state) noexcept;

}  // namespace quillmere::logs
