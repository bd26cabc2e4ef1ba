#include "common/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace quillmere::memory {
namespace {

bool transparentHugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

// The VmFlags of the mapping holding `address`, from /proc/self/smaps.
std::string flagsOfMappingAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

// The advice must reach the kernel for the buffer's own range (an unaligned range is refused
// with EINVAL, and the batch would silently go on in small pages); small buffers get none.
TEST(Memory, ALargeBufferIsAdvisedHugePagesAndASmallOneIsNot) {
  if (!transparentHugePagesOffered()) GTEST_SKIP() << "no transparent huge pages here";
  std::string large;
  large.reserve(std::size_t{16} << 20);
  PreferHugePages(large);
  const char* middle = large.data() + large.capacity() / 2;
  EXPECT_NE(flagsOfMappingAt(middle).find(" hg"), std::string::npos) << flagsOfMappingAt(middle);

  std::string small;
  small.reserve(std::size_t{1} << 20);
  PreferHugePages(small);
  EXPECT_EQ(flagsOfMappingAt(small.data()).find(" hg"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::memory
