#include "common/path_clean.h"

#include <gtest/gtest.h>

namespace {

// The element rules with either separator set; the slash form of the file-transfer paths is
// covered through the client path clean.
TEST(CleanElements, RelativeAndRootedWithEitherSeparators) {
  struct Case {
    const char* in;
    const char* seps;
    char sep;
    const char* want;
  } cases[] = {
      {"a/./b//c/", "/", '/', "a/b/c"},
      {"../../a/../b", "/", '/', "../../b"},  // ".." stays at the start of a relative path
      {"a/../..", "/", '/', ".."},
      {"a/..", "/", '/', ""},
      {"/../a", "/", '/', "/a"},              // and goes directly under the root
      {"a\\b/c", "/", '/', "a\\b/c"},         // a backslash is a name's letter here
      {"a\\b/..\\c", "\\/", '\\', "a\\c"},
      {"\\\\..\\x\\", "\\/", '\\', "\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(wl::CleanElements(c.in, c.seps, c.sep), c.want) << c.in;
  EXPECT_EQ(wl::CleanSlashPath(""), ".");
  EXPECT_EQ(wl::CleanSlashPath("a/.."), ".");
}

}  // namespace
