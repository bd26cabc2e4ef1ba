#include "common/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace quillmere::memory {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a buffer gains little, and its last huge page would be a large share of it.
constexpr std::size_t kLargeFrom = 4 * kHugePage;

std::uintptr_t alignUp(std::uintptr_t at, std::size_t to) { return (at + to - 1) / to * to; }
std::uintptr_t alignDown(std::uintptr_t at, std::size_t to) { return at / to * to; }

// Advice for the whole `unit`-sized pages inside [from, to). Only advice: where it is refused
// nothing is lost, the pages are used as they are.
void adviseInside(char* base, std::size_t from, std::size_t to, std::size_t unit, int advice) {
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t first = alignUp(start + from, unit);
  const std::uintptr_t last = alignDown(start + to, unit);
  if (first >= last) return;
  (void)::madvise(base + (first - start), last - first, advice);
}

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

struct Spare {
  std::mutex mu;
  std::string text;        // none: a text too small to be kept
  bool givenBack = false;  // since the last ReleaseIdleSpare

  // Assigning an empty string would keep the memory (libstdc++ copies a short string into
  // the buffer it has); a swap gives it back.
  void free() { std::string().swap(text); }
};

Spare& spare() {
  static Spare s;
  return s;
}

}  // namespace

void PreferHugePages(std::string& reserved) {
  if (reserved.capacity() < kLargeFrom) return;
  adviseInside(reserved.data(), 0, reserved.capacity(), kHugePage, MADV_HUGEPAGE);
}

std::string ReserveText(std::size_t bytes) {
  std::string out;
  if (bytes >= kLargeFrom) {
    Spare& s = spare();
    const std::scoped_lock lock(s.mu);
    // A spare too small for this reserve is freed first, so the two are never held at once.
    if (s.text.capacity() >= bytes) out.swap(s.text);
    s.free();
  }
  if (out.capacity() < bytes) {
    out.reserve(bytes);
    PreferHugePages(out);
  }
  return out;
}

void KeepAsSpare(std::string&& text) {
  if (text.capacity() < kLargeFrom) return;
  std::string kept = std::move(text);
  // The pages past what was written go back now (a smaller batch on a larger spare would
  // keep the larger one's pages resident); the written ones may be taken back under memory
  // pressure, and cost nothing to write again when they are not.
  adviseInside(kept.data(), kept.size(), kept.capacity(), pageSize(), MADV_DONTNEED);
  adviseInside(kept.data(), 0, kept.size(), pageSize(), MADV_FREE);
  kept.clear();
  Spare& s = spare();
  const std::scoped_lock lock(s.mu);
  if (kept.capacity() > s.text.capacity()) s.text.swap(kept);
  s.givenBack = true;
}

void ReleaseIdleSpare() {
  Spare& s = spare();
  const std::scoped_lock lock(s.mu);
  if (!s.givenBack) s.free();
  s.givenBack = false;
}

std::size_t SpareCapacity() {
  Spare& s = spare();
  const std::scoped_lock lock(s.mu);
  return s.text.capacity() >= kLargeFrom ? s.text.capacity() : 0;
}

}  // namespace quillmere::memory
