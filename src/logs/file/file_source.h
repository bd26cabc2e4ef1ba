// Tailing one log file from its stored position.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "logs/batch.h"
#include "logs/collect/source_result.h"
#include "logs/collect/sources.h"
#include "logs/store.h"

namespace quillmere::logs {

class KeptFiles;

// A first read of a file starts this far before its end.
inline constexpr std::int64_t kFirstReadWindow = 1048576;
// One pass reads at most this many bytes of a file source and goes on from there in the next,
// so a file that grows faster than lines can be turned into events cannot hold the cycle.
inline constexpr std::int64_t kMaxFileBytesPerPass = std::int64_t{64} * 1048576;
// How many of a file's first bytes its fingerprint covers (SourceState::HeadBytes).
inline constexpr std::int64_t kHeadPrintBytes = 1024;

// The lines appended to the source's file since `state`: at most `limit` events from at most
// about `maxBytes` bytes, as many as `bounds` let the batch hold, stopping when `ctx` is
// cancelled. A line's text is kept up to `bounds.eventBytes` (its event says how long it was)
// and the rest of it only counted, so a file that grows without a newline cannot exhaust
// memory; the position goes exactly as far as the lines whose events the batch holds. Only a
// regular file is read; with `source.Roots`, only one whose resolved path lies in one of them.
// `keys` says whether the events keep their de-duplication keys.
// When the path has come to name another file, or one cut below the position, what the file
// `state` was read from holds past it is read first: found through `kept` (may be null), which
// the pass also tells the file it read, or in the file's directory by inode or head.
SourceResult collectFileSource(const Context& ctx, const FileSource& source,
                               const SourceState& state, std::int64_t limit, std::int64_t maxBytes,
                               DedupKeys keys = DedupKeys::Kept, const EventBounds& bounds = {},
                               KeptFiles* kept = nullptr);
// The inode number of a file status record.
std::uint64_t fileInode(const struct stat& st) noexcept;
// The path of the file an open descriptor holds, as the kernel reports it.
StatusOr<std::string> openedPath(int fd);

}  // namespace quillmere::logs
