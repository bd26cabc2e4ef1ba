// Seams of the common package for its own unit tests.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace quillmere::files {

// The write(2) that file replacement uses, so a test can make a data write fail (a full
// disk) half-way. nullptr restores write(2).
using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);
void setWriteForTesting(WriteFunction write);

}  // namespace quillmere::files
