#include "common/c_ptr.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere {
namespace {

struct Object {
  int id;
};

std::vector<int> g_freed;

void freeObject(Object* p) {
  g_freed.push_back(p->id);
  delete p;
}

using ObjectPtr = CPtr<Object, freeObject>;

TEST(CPtr, FreesWithTheLibraryFunctionExactlyOnce) {
  g_freed.clear();
  {
    ObjectPtr a(new Object{1});
    ObjectPtr b(new Object{2});
    ObjectPtr moved = std::move(a);
    ObjectPtr empty;
    b.reset(new Object{3});  // the old object goes at once
    EXPECT_EQ(g_freed, std::vector<int>{2});
  }
  EXPECT_EQ(g_freed,
            (std::vector<int>{2, 1, 3}));  // in reverse order of declaration; `a` holds nothing
}

}  // namespace
}  // namespace quillmere
