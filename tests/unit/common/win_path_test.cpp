// Windows' path rules as text, checked on every system: what a client path may become beneath
// a served directory, whatever its spelling.
#include "common/win_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Hostile spellings of client paths: each would name a drive, a share, a device or a stream,
// or climb out, if an element were taken for more than a plain name.
TEST(WinPathBeneath, RefusesEveryElementThatIsNotAPlainName) {
  const char* bases[] = {"C:\\data", "C:\\", "Z:\\tmp\\served", "\\\\srv\\share", "\\\\srv\\share\\sub",
                         "\\\\?\\C:\\long", "\\\\?\\UNC\\srv\\share"};
  const char* hostile[] = {
      "/C:/windows/win.ini", "/Z:/tmp/planted.txt", "/C:", "/c:x", "C:\\x", "/a.txt:s", "/a.txt::$DATA",
      "/CONOUT$", "/conin$.txt", "/CONIN$", "/Clock$", "/NUL", "/nul.tar.gz", "/aux .log", "/COM0",
      "/com9", "/LPT1", "/COM\xC2\xB9", "/lpt\xC2\xB3.txt", "/x/con", "/..", "/x/../..", "\\..\\..", "/trail.",
      "/trail ", "/a?b", "/a*b", "/a<b", "/a|b", "/a\"b", "/tab\tname", "/esc\x1b[2J",
  };
  for (const char* base : bases) {
    ASSERT_TRUE(wl::IsWholeWinVolume(base)) << base;
    for (const char* client : hostile) {
      auto p = wl::WinPathBeneath(base, client);
      EXPECT_FALSE(p) << base << " + " << client << " -> " << *p;
    }
  }
}

TEST(WinPathBeneath, PlainNamesGoBeneathTheBase) {
  struct Case {
    const char* base;
    const char* client;
    const char* want;
  } cases[] = {
      {"C:\\data", "/", "C:\\data"},
      {"C:\\data", "/docs/a.txt", "C:\\data\\docs\\a.txt"},
      {"C:\\", "/tmp", "C:\\tmp"},
      {"C:\\", "/host/share/f", "C:\\host\\share\\f"},  // never "\\host\share"
      {"\\\\srv\\share", "/x", "\\\\srv\\share\\x"},
      {"C:\\data", "/./a//b/", "C:\\data\\a\\b"},
      {"C:\\data", "/COM10/CONSOLE/nul_/COM\xC2\xB9x/\xC3\xA9t\xC3\xA9.txt",
       "C:\\data\\COM10\\CONSOLE\\nul_\\COM\xC2\xB9x\\\xC3\xA9t\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    auto p = wl::WinPathBeneath(c.base, c.client);
    ASSERT_TRUE(p) << c.base << " + " << c.client;
    EXPECT_EQ(*p, c.want);
  }
}

// Only a path that starts with one whole volume can be a served directory: a relative path, a
// drive without its root, a server without a share, or a device is not one.
TEST(IsWholeWinVolume, DrivesAndWholeShares) {
  const struct {
    const char* path;
    bool whole;
  } cases[] = {
      {"C:\\", true},       {"c:/x", true},          {"\\\\srv\\share", true},  {"//srv/share/x", true},
      {"\\\\?\\C:\\", true}, {"\\\\?\\UNC\\s\\sh", true}, {"\\\\.\\C:\\x", true}, {"C:", false},
      {"C:x", false},       {".", false},            {"\\tmp", false},          {"\\\\", false},
      {"\\\\srv", false},   {"\\\\srv\\", false},    {"\\\\?\\", false},        {"\\\\.\\CON", false},
      {"\\\\.\\pipe\\x", false},
      {"\\\\?\\UNC\\srv", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wl::IsWholeWinVolume(c.path), c.whole) << c.path;
}

}  // namespace
