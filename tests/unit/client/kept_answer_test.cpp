// Which tags the client keeps and sends back, and what a kept answer becomes after each kind
// of answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/internal.h"

namespace quillmere::client {
namespace {

// `kept` is what keepableTag must return: the tag unchanged, or nullopt when it must not be sent
// back.
struct TagCase {
  const char* name;
  std::string etag;
  std::optional<std::string> kept;
};

TEST(KeepableTag, VisibleASCIIUpToTheLimitOnly) {
  // The limit itself is still accepted and one byte more is not. The NUL case passes its length,
  // 4, because a string built from the bare literal would end at the NUL and lose the closing
  // quote.
  const TagCase cases[] = {
      {"strong", R"("abc123")", R"("abc123")"},
      {"weak", R"(W/"v1")", R"(W/"v1")"},
      {"unquoted, as some servers send", "v1", "v1"},
      {"at the limit", std::string(kMaxEntityTagBytes, 'a'), std::string(kMaxEntityTagBytes, 'a')},
      {"one past the limit", std::string(kMaxEntityTagBytes + 1, 'a'), std::nullopt},
      {"empty", "", std::nullopt},
      {"inner blank", R"("a b")", std::nullopt},
      {"carriage return", "\"a\"\rX-Injected: 1", std::nullopt},
      {"line feed", "\"a\"\nX-Injected: 1", std::nullopt},
      {"tab", "\"a\"\t", std::nullopt},
      {"NUL", std::string("\"a\0\"", 4), std::nullopt},
      {"DEL", "\"a\x7f\"", std::nullopt},
      {"non-ASCII", "\"\xc3\xa9\"", std::nullopt},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keepableTag(c.etag), c.kept);
  }
}

TEST(KeptAnswer, ConditionalOnlyWhileATaggedAnswerIsKept) {
  using List = std::vector<std::string>;
  // Header and value must come and go together: a server may answer If-None-Match with 304 and no
  // body, and then the kept value is all there is to use.
  KeptAnswer<List> kept;
  EXPECT_EQ(kept.conditionHeader(), std::nullopt);

  kept.remember(R"("t1")", List{"a"});
  EXPECT_EQ(kept.conditionHeader(), R"(If-None-Match: "t1")");
  EXPECT_EQ(kept.value, List{"a"});

  kept.remember(R"(W/"t2")", List{"b"});  // a newer tagged answer replaces it
  EXPECT_EQ(kept.conditionHeader(), R"(If-None-Match: W/"t2")");
  EXPECT_EQ(kept.value, List{"b"});

  for (const char* untagged : {"", "\"bad tag\""}) {
    SCOPED_TRACE(untagged);
    // Each round keeps a tagged answer first, so the untagged one has something to clear. Without
    // this the checks would pass on an object that was already empty.
    kept.remember(R"("t3")", List{"c"});
    kept.remember(untagged, List{"d"});  // no tag to send back: nothing is kept
    EXPECT_EQ(kept.conditionHeader(), std::nullopt);
    EXPECT_TRUE(kept.value.empty());
  }

  kept.remember(R"("t4")", List{"e"});
  // Forgetting must drop the value too, not just the tag.
  kept.forget();
  EXPECT_EQ(kept.conditionHeader(), std::nullopt);
  EXPECT_TRUE(kept.value.empty());
}

}  // namespace
}  // namespace quillmere::client
