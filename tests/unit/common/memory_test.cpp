#include "common/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace quillmere::memory {
namespace {

bool transparentHugePagesOffered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(in, modes);
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

// Calls `onLine(from, to, line)` for every line of /proc/self/smaps after a mapping's range.
template <class OnLine>
void forEachSmapsLine(OnLine onLine) {
  std::ifstream smaps("/proc/self/smaps");
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      from = start;
      to = end;
    } else {
      onLine(from, to, line);
    }
  }
}

// The VmFlags of the mapping holding `address`.
std::string flagsOfMappingAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string flags;
  forEachSmapsLine([&](std::uintptr_t from, std::uintptr_t to, const std::string& line) {
    if (from <= at && at < to && line.starts_with("VmFlags:")) flags = line;
  });
  return flags;
}

// The resident KiB of the mappings that overlap [address, address + length): the advice of
// huge pages splits a buffer's mapping in up to three.
std::size_t residentKiBOver(const void* address, std::size_t length) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::size_t kib = 0;
  forEachSmapsLine([&](std::uintptr_t from, std::uintptr_t to, const std::string& line) {
    if (from < at + length && at < to && line.starts_with("Rss:")) {
      kib += std::stoul(line.substr(4));
    }
  });
  return kib;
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

constexpr std::size_t kLarge = std::size_t{16} << 20;

// Starts every case from no spare: a cycle that gave nothing back frees it.
class Spare : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseIdleSpare();
    ReleaseIdleSpare();
  }
  void TearDown() override { SetUp(); }
};

// The point of the spare: the next large reserve gets the same memory, empty, and the spare
// lives exactly as long as cycles keep giving it back.
TEST_F(Spare, ALargeTextIsReusedWhileCyclesGiveItBack) {
  std::string batch = ReserveText(kLarge);
  batch.assign(kLarge / 2, 'x');
  const char* memory = batch.data();
  KeepAsSpare(std::move(batch));
  ReleaseIdleSpare();  // the end of a cycle that gave it back: kept
  ASSERT_GE(SpareCapacity(), kLarge);

  std::string next = ReserveText(kLarge - 1);
  EXPECT_EQ(next.data(), memory);
  EXPECT_TRUE(next.empty());
  EXPECT_GE(next.capacity(), kLarge);
  EXPECT_EQ(SpareCapacity(), 0U) << "the spare is lent out, not shared";
  // What the earlier use wrote is still writable memory of the new one.
  next.assign(kLarge, 'y');
  EXPECT_EQ(next[kLarge / 4], 'y');
  KeepAsSpare(std::move(next));
  ReleaseIdleSpare();
  EXPECT_GE(SpareCapacity(), kLarge);
  ReleaseIdleSpare();  // a cycle that shipped nothing large
  EXPECT_EQ(SpareCapacity(), 0U);
}

TEST_F(Spare, SmallTextsAndTooSmallSparesAreNotKept) {
  std::string small = ReserveText(std::size_t{1} << 20);
  small.assign(1000, 'x');
  KeepAsSpare(std::move(small));
  EXPECT_EQ(SpareCapacity(), 0U);

  KeepAsSpare(ReserveText(kLarge));
  // A reserve larger than the spare gets new memory and frees the spare, so that the two are
  // never held at once.
  const std::string larger = ReserveText(2 * kLarge);
  EXPECT_GE(larger.capacity(), 2 * kLarge);
  EXPECT_EQ(SpareCapacity(), 0U);
}

// A spare never holds more than its last use wrote: a small batch built on the memory of a
// large one must not keep the large one's pages resident between cycles.
TEST_F(Spare, KeepsOnlyThePagesItsLastUseWrote) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Above glibc's largest mmap threshold: the text is a mapping of its own, which smaps shows.
  std::string text = ReserveText(48 * kMiB);
  text.assign(48 * kMiB, 'x');
  KeepAsSpare(std::move(text));
  text = ReserveText(40 * kMiB);
  text.assign(kMiB, 'y');
  const char* memory = text.data();
  const std::size_t capacity = text.capacity();
  KeepAsSpare(std::move(text));
  // The written MiB, and what is left of the huge pages around it.
  EXPECT_LE(residentKiBOver(memory, capacity), 5 * 1024U);
}

}  // namespace
}  // namespace quillmere::memory
