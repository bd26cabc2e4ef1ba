// Counts the bytes requested from the global operator new while a counter lives: this test
// binary replaces operator new (allocation_counter.cpp) with one that forwards to malloc and
// keeps the tally. It tells work that grows with the input apart from work that grows faster
// without timing anything, so a loaded machine cannot make such a test flaky.
#pragma once

#include <cstddef>

namespace quillmere::logs::testing {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // The bytes requested since the counter was made.
  std::size_t bytes() const;
};

}  // namespace quillmere::logs::testing
