/*
 * Sends global new and delete to malloc and free, adding up requested sizes while switched on.
 * Switch and tally are shared by the whole process, so counters must not overlap: a second one
 * clears the tally, and the first to end stops counting for both.
 */
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic because any thread may allocate.
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    counted.fetch_add(size, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would look like exhausted memory here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Plain, array and nothrow forms; the aligned forms keep the library's own pair.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // An exception leaving this noexcept function would end the program.
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quillmere::logs::testing {

AllocationCounter::AllocationCounter() {
  counted.store(0);
  counting.store(true);
}

AllocationCounter::~AllocationCounter() { counting.store(false); }

std::size_t AllocationCounter::bytes() const { return counted.load(); }

}  // namespace quillmere::logs::testing
