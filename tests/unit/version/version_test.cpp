/*
 * Checks which of its two arguments stampedOr returns.
 */
#include <gtest/gtest.h>

#include "version/internal.h"

namespace quillmere::version {
namespace {

TEST(Version, AnUnstampedValueFallsBack) {
  EXPECT_EQ(stampedOr("", "0.0.1-dev"), "0.0.1-dev");
  // A stamped value must win over the fallback.
  EXPECT_EQ(stampedOr("1.4.2", "0.0.1-dev"), "1.4.2");
}

}  // namespace
}  // namespace quillmere::version
