// Log batches sent compressed: one gzip member made with zlib, which libcurl already brings
// along for its own decoding of answers.
#include <zlib.h>

#include <limits>
#include <string>

#include "client/internal.h"

namespace quillmere::client {

StatusOr<std::string> gzipCompress(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) return Fail("gzip: input too large");
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  constexpr int kGzipWindowBits = 15 + 16;
  constexpr int kMemoryLevel = 8;
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start compression");
  }
  struct End {
    z_stream* s;
    ~End() { deflateEnd(s); }
  } end{&stream};
  // One call with room for the worst case: deflateBound counts the gzip wrapper too.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  // zlib's input pointer is not const, but deflate never writes through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(stream.total_out);
  return out;
}

}  // namespace quillmere::client
