// A file's head, read and compared with the one a read position holds.
#include "logs/file/head.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "logs/file/file_source.h"
#include "logs/shared/text.h"
#include "logs/store.h"

namespace quillmere::logs {

StatusOr<std::string> readHead(int fd, const std::string& citedPath) {
  std::string head(static_cast<std::size_t>(kHeadPrintBytes), '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", citedPath));
    }
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

std::string headDigest(std::string_view head) {
  return head.empty() ? std::string() : sha256Hex(head);
}

bool hasHead(const SourceState& state) noexcept {
  return state.HeadBytes > 0 && state.HeadBytes <= kHeadPrintBytes && !state.HeadSHA256.empty();
}

// Whatever its inode, a file whose head no longer matches is another one (cut in place and
// refilled, or deleted and created again on a reused inode). The head is compared over the
// length it was taken over, so the head of a file that was still short when it was taken keeps
// matching as the file grows.
bool headReplaced(const SourceState& state, std::string_view head, const std::string& headSHA256) {
  if (!hasHead(state)) return false;  // no usable head: decided by inode and size alone
  const auto bytes = static_cast<std::size_t>(state.HeadBytes);
  if (head.size() < bytes) return true;
  const std::string taken = bytes == head.size() ? headSHA256 : sha256Hex(head.substr(0, bytes));
  return taken != state.HeadSHA256;
}

}  // namespace quillmere::logs
