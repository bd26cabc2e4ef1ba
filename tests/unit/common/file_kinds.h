// A directory holding one of each kind of file a reader may meet where it expects a small
// regular file, and a symbolic link to each: what an operator's typo or a planted name can
// put at a path the agent reads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/files.h"
#include "temp_dir.h"

namespace quillmere::test {

struct FileKinds {
  static constexpr std::int64_t kSparseBytes = std::int64_t{4} << 30;
  static constexpr const char* kRegularContent = "root:x:0:0::/root:/bin/sh\n";

  TempDir dir;
  std::string regular = dir.path("regular");
  std::string fifo = dir.path("fifo");  // no writer: a plain open or read blocks for ever
  std::string zero = dir.path("zero");  // a link to /dev/zero: reads without end
  std::string directory = dir.path("directory");
  std::string sparse = dir.path("sparse");  // 4 GiB of holes

  FileKinds() {
    EXPECT_TRUE(files::ReplaceFile(regular, kRegularContent, 0600));
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    EXPECT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, kSparseBytes), 0);
    ::close(fd);
    for (const std::string& target : {regular, fifo, directory, sparse}) {
      EXPECT_EQ(::symlink(target.c_str(), linkTo(target).c_str()), 0);
    }
  }

  // The path of the symbolic link to `target` (one of the kinds above but `zero`).
  static std::string linkTo(const std::string& target) { return target + "-link"; }
};

}  // namespace quillmere::test
