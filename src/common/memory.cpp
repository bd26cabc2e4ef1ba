#include "common/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillmere::memory {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this a buffer gains little, and its last huge page would be a large share of it.
constexpr std::size_t kHugePagesFrom = 4 * kHugePage;

}  // namespace

void PreferHugePages(std::string& reserved) {
  if (reserved.capacity() < kHugePagesFrom) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(reserved.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + reserved.capacity()) & ~(kHugePage - 1);
  if (last <= first) return;
  // Only advice: where it is refused the buffer is built in small pages, as before.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quillmere::memory
