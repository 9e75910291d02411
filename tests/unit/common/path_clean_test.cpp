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

// A path lies within a directory only element by element: a longer name that merely starts
// with the directory's text, another drive, a share where a root stood, or a ".." after the
// directory's elements is outside.
TEST(WithinDir, ElementByElement) {
  struct Case {
    const char* base;
    const char* path;
    bool within;
  } cases[] = {
      {"/srv/data", "/srv/data", true},
      {"/srv/data", "/srv/data/a/b", true},
      {"/srv/data/", "/srv/data//a/./b", true},
      {"/srv/data", "/srv/database", false},
      {"/srv/data", "/srv/data/../etc", false},
      {"/srv/data", "/srv", false},
      {"/srv/data", "srv/data/a", false},
      {".", "docs/a.txt", true},
      {".", "../x", false},
      {".", "/etc", false},
      {"../up", "../up/x", true},
      {"C:\\data", "C:\\data\\a", true},
      {"C:\\data", "D:\\data\\a", false},
      {"C:\\data", "C:\\data\\C:\\x", true},  // the element "C:" is a name there, refused elsewhere
      {"C:\\", "C:\\x", true},
      {"C:\\", "\\\\tmp\\x", false},
      {"\\\\srv\\share", "\\\\srv\\share\\x", true},
      {"\\\\srv\\share", "\\srv\\share\\x", false},  // the root of a drive, not the share
      {"\\\\srv\\share", "\\\\srv\\other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wl::WithinDir(c.base, c.path, "\\/"), c.within) << c.base << " " << c.path;
}

}  // namespace
