// The compressed copy of a rotated file (gzip, as logrotate's `compress` leaves it), read
// through an image of the part of its content a pass needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "logs/store.h"

namespace quillmere::logs {

// A pass reads at most this much of a compressed copy's content and goes on from there in the
// next: the image it reads through is held in memory.
inline constexpr std::int64_t kMaxInflatedBytesPerPass = std::int64_t{8} * 1048576;

// An image of a compressed file's content for reading on from a stored position.
struct InflatedImage {
  // An anonymous file with the content's first bytes (its head) and its bytes from just before
  // the position on, at their own offsets; none when the file is not the one looked for.
  files::UniqueFd fd;
  // False when the image stops short of the content's end (the ceiling): what lies beyond
  // it waits for the next pass.
  bool whole = true;
};

// The image of the gzip file `gzFd` when its content starts with the head `state` holds and
// reaches at least its offset, with at most `maxBytes` (and kMaxInflatedBytesPerPass) of the
// content past the offset, cut after the last whole line where it stops short. Nothing past
// that ceiling is decompressed, so a file that inflates without end costs bounded time and
// memory. A file that is no gzip stream gives none; a gzip stream that is corrupt or cut off
// gives an error. Stops at once when `ctx` is cancelled (ctx's error).
StatusOr<InflatedImage> inflatedImage(const Context& ctx, int gzFd, const SourceState& state,
                                      std::int64_t maxBytes, const std::string& citedPath);

}  // namespace quillmere::logs
