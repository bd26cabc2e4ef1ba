#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillmere::memory {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a buffer gains little, and its last huge page would be a large share of it.
constexpr std::size_t kHugePagesFrom = 4 * kHugePage;

}  // namespace

void PreferHugePages(std::string& reserved) {
  const std::size_t capacity = reserved.capacity();
  if (capacity < kHugePagesFrom) return;
  char* const data = reserved.data();
  // Only whole huge pages inside the buffer: the advice covers their range, nothing around it.
  const std::size_t skip =
      (kHugePage - reinterpret_cast<std::uintptr_t>(data) % kHugePage) % kHugePage;
  // skip < kHugePage <= capacity: at least three whole huge pages lie inside.
  const std::size_t length = (capacity - skip) / kHugePage * kHugePage;
  // Only advice: where it is refused the buffer is built in small pages, as before.
  (void)::madvise(data + skip, length, MADV_HUGEPAGE);
}

}  // namespace quillmere::memory
