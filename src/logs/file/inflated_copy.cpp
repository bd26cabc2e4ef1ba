// Reading on in a rotated file that was compressed before its rest was read: its content is
// decompressed as far as the pass needs, into an anonymous file that the tailer reads like
// any other.
#include "logs/file/inflated_copy.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "logs/file/file_source.h"
#include "logs/file/head.h"
#include "logs/store.h"

namespace quillmere::logs {
namespace {

constexpr std::size_t kChunkBytes = 65536;

// True when the file starts with gzip's magic bytes.
StatusOr<bool> isGzip(int fd, const std::string& cited) {
  unsigned char magic[2] = {};
  for (;;) {
    const ssize_t n = ::pread(fd, magic, sizeof magic, 0);
    if (n >= 0) return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", cited));
  }
}

// The decompressed content of one gzip member, read forwards from the file's start.
class GzipStream {
 public:
  GzipStream(int fd, const std::string& cited) : fd_(fd), cited_(cited), in_(kChunkBytes) {}
  ~GzipStream() {
    if (started_) inflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Up to `n` bytes of content; fewer only at its end, none after it.
  StatusOr<std::size_t> read(char* out, std::size_t n) {
    if (!started_) {
      // 15 window bits plus 16: a gzip header and trailer, not zlib's.
      constexpr int kGzipWindowBits = 15 + 16;
      if (inflateInit2(&z_, kGzipWindowBits) != Z_OK) return Fail(Error("gzip: cannot start"));
      started_ = true;
    }
    if (ended_) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0 && !inputEnded_) {
        RETURN_IF_ERROR(refill());
      }
      const uInt room = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(Error("corrupt gzip data in " + cited_));
      if (inputEnded_ && z_.avail_out == room) {
        return Fail(Error("gzip file cut off before its end: " + cited_));
      }
    }
    return n - z_.avail_out;
  }

  bool ended() const noexcept { return ended_; }

 private:
  // False at the end of the file.
  StatusOr<bool> refill() {
    for (;;) {
      const ssize_t got = ::read(fd_, in_.data(), in_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(Error::FromErrno(errno, "read", cited_));
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(got);
      inputEnded_ = got == 0;
      return !inputEnded_;
    }
  }

  int fd_;
  const std::string& cited_;
  std::vector<Bytef> in_;
  z_stream z_{};
  bool started_ = false;
  bool inputEnded_ = false;
  bool ended_ = false;
};

Status writeAt(int fd, std::string_view bytes, std::int64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "write", "inflated image"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return {};
}

// The offsets [begin, end) of the content an image holds.
struct Span {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// The part of `chunk` (content from offset `at`) that lies in `span`.
std::string_view within(std::string_view chunk, std::int64_t at, Span span) {
  const std::int64_t begin = std::clamp(span.begin, at, at + std::ssize(chunk));
  const std::int64_t end = std::clamp(span.end, begin, at + std::ssize(chunk));
  return chunk.substr(static_cast<std::size_t>(begin - at), static_cast<std::size_t>(end - begin));
}

// Builds the image chunk by chunk: the head, then the bytes from just before the position
// (which tell whether it lies inside a line) up to the ceiling.
class ImageBuilder {
 public:
  ImageBuilder(const SourceState& state, std::int64_t window)
      : state_(state),
        head_{.begin = 0, .end = kHeadPrintBytes},
        tail_{.begin = std::max<std::int64_t>(state.Offset - 1, 0), .end = state.Offset + window} {}

  Status open() {
    image_.fd = files::UniqueFd(::memfd_create("quillmere-inflated", MFD_CLOEXEC));
    if (!image_.fd) return Fail(Error::FromErrno(errno, "memfd_create", "inflated image"));
    return {};
  }

  // How many bytes the next chunk may take: none once the ceiling is reached.
  std::size_t wanted() const noexcept {
    const std::int64_t last = std::max(tail_.end, head_.end);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(last - at_, 0, kChunkBytes));
  }

  Status add(std::string_view chunk) {
    if (std::ssize(headText_) < head_.end) headText_.append(within(chunk, at_, head_));
    for (const Span span : {head_, tail_}) {
      const std::string_view part = within(chunk, at_, span);
      if (part.empty()) continue;
      RETURN_IF_ERROR(writeAt(image_.fd.get(), part, at_ + (part.data() - chunk.data())));
    }
    const std::string_view past = within(chunk, at_, {.begin = state_.Offset, .end = tail_.end});
    if (const std::size_t nl = past.rfind('\n'); nl != std::string_view::npos) {
      lastLineEnd_ = at_ + (past.data() - chunk.data()) + static_cast<std::int64_t>(nl) + 1;
    }
    at_ += std::ssize(chunk);
    return {};
  }

  bool headComplete() const noexcept { return std::ssize(headText_) >= head_.end; }
  bool headMatches() const { return !headReplaced(state_, headText_, headDigest(headText_)); }
  bool reachesPosition() const noexcept { return at_ >= state_.Offset; }

  // The image, its last line cut off where the ceiling stopped it inside one.
  StatusOr<InflatedImage> finish(bool whole) {
    image_.whole = whole;
    if (!whole && lastLineEnd_ > state_.Offset && lastLineEnd_ >= state_.HeadBytes &&
        ::ftruncate(image_.fd.get(), lastLineEnd_) != 0) {
      return Fail(Error::FromErrno(errno, "truncate", "inflated image"));
    }
    return std::move(image_);
  }

 private:
  const SourceState& state_;
  std::string headText_;
  Span head_;
  Span tail_;
  std::int64_t at_ = 0;
  std::int64_t lastLineEnd_ = 0;
  InflatedImage image_;
};

}  // namespace

StatusOr<InflatedImage> inflatedImage(const Context& ctx, int gzFd, const SourceState& state,
                                      std::int64_t maxBytes, const std::string& citedPath) {
  ASSIGN_OR_RETURN(const bool gzip, isGzip(gzFd, citedPath));
  if (!gzip || !hasHead(state)) return InflatedImage{};
  if (::lseek(gzFd, 0, SEEK_SET) < 0) return Fail(Error::FromErrno(errno, "seek", citedPath));

  GzipStream stream(gzFd, citedPath);
  ImageBuilder image(state, std::min(maxBytes, kMaxInflatedBytesPerPass));
  RETURN_IF_ERROR(image.open());
  std::vector<char> chunk(kChunkBytes);
  bool headChecked = false;
  while (const std::size_t want = image.wanted()) {
    if (std::optional<Error> stopped = ctx.err()) return Fail(std::move(*stopped));
    ASSIGN_OR_RETURN(const std::size_t got, stream.read(chunk.data(), want));
    RETURN_IF_ERROR(image.add({chunk.data(), got}));
    if (!headChecked && (image.headComplete() || stream.ended())) {
      if (!image.headMatches()) return InflatedImage{};
      headChecked = true;
    }
    if (stream.ended()) break;
  }
  // A copy shorter than what was read of the file is another file.
  if (!image.reachesPosition()) return InflatedImage{};
  return image.finish(stream.ended());
}

}  // namespace quillmere::logs
