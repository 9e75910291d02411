// File calls on a temporary directory: names that only some systems can hold, long paths,
// and joining a served directory with a client's path by the system's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "../system.h"
#include "../temp_tree.h"

namespace {

namespace fs = std::filesystem;

using FsTest = TempTreeTest;

template <class T>
wl::Status StatusOf(const wl::Result<T>& r) {
  return r.ok() ? wl::Ok() : wl::Status(r.error());
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Windows cannot hold these as names of plain files: an alternate data stream of another
// file, reserved device names (with an extension too), a trailing dot or blank, the characters
// it forbids. There every call refuses them as invalid names before it reaches the system (no
// device opened, no stream of a.txt written, nothing made); elsewhere they are ordinary names.
TEST_F(FsTest, NamesWindowsCannotHold) {
  Put("a.txt", "base");
  const std::string names[] = {
      "a.txt:s", "a.txt::$DATA", "CON",  "nul",     "Aux.txt", "COM1", "com9.log", "LPT1",    "con .txt",
      "trail.",  "trail ",       "a<b",  "a>b",     "a\"b",    "a|b",  "a?b",      "a*b",     std::string("c\x01"),
      "CONIN$",  "conout$.txt",  "Clock$", "COM0",  "COM\xC2\xB9", "lpt\xC2\xB3.log",
  };
  const std::string dir = dir_.string();
  using Op = std::function<wl::Status(const std::string&)>;
  const struct {
    const char* op;  // the operation the error names
    Op call;
  } ops[] = {
      {"open", [](const std::string& p) { return StatusOf(platform::OpenWrite(p, {.create = true})); }},
      {"open", [](const std::string& p) { return StatusOf(platform::OpenRead(p)); }},
      {"stat", [](const std::string& p) { return StatusOf(platform::Stat(p)); }},
      {"mkdir", [](const std::string& p) { return platform::MkdirAll(p); }},
      {"remove", [](const std::string& p) { return platform::Remove(p); }},
      {"rename", [&](const std::string& p) { return platform::Rename(dir + "/a.txt", p); }},
  };
  for (const auto& name : names) {
    const std::string path = platform::JoinPath(dir, name);
    if (kOnWindows) {
      for (const auto& o : ops) {
        wl::Status st = o.call(path);
        ASSERT_FALSE(st.ok()) << o.op << " " << name;
        EXPECT_EQ(st.error().code, 123) << o.op << " " << name;  // ERROR_INVALID_NAME
        EXPECT_EQ(st.error().msg.rfind(std::string(o.op) + " ", 0), 0u) << st.error().msg;
        EXPECT_NE(st.error().msg.find(path), std::string::npos) << st.error().msg;
      }
    } else {
      auto f = platform::OpenWrite(path, {.create = true});
      ASSERT_TRUE(f.ok()) << name << ": " << f.error().msg;
      EXPECT_TRUE(platform::Remove(path).ok()) << name;
    }
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"a.txt"});
  EXPECT_EQ(Get("a.txt"), "base");
}

// Behind the name rules, every open and status lookup refuses what is not a disk file or
// directory: a device path that names the null device or the console opens nothing to read or
// write through.
TEST(Fs, DevicesAreNeverFiles) {
  if (!kOnWindows) GTEST_SKIP() << "Windows device paths";
  for (const char* dev : {"\\\\.\\NUL", "\\\\.\\CONOUT$", "\\\\.\\CONIN$", "\\\\?\\NUL"}) {
    auto r = platform::OpenRead(dev);
    ASSERT_FALSE(r.ok()) << dev;
    auto w = platform::OpenWrite(dev, {});
    ASSERT_FALSE(w.ok()) << dev;
    EXPECT_FALSE(platform::Stat(dev).ok()) << dev;
  }
  // The null device opens (and so shows the second wall at work) where the system has one.
  auto nul = platform::OpenWrite("\\\\.\\NUL", {});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code, 123);  // ERROR_INVALID_NAME
}

// Paths far beyond the 260 characters of Windows' plain form work as any other path.
TEST_F(FsTest, LongPathsWork) {
  std::vector<std::string> dirs;  // from the top down
  std::string path = dir_.string();
  for (int i = 0; i < 6; ++i) {
    path = platform::JoinPath(path, std::string(60, static_cast<char>('a' + i)));
    dirs.push_back(path);
  }
  ASSERT_GT(path.size(), 360u);
  ASSERT_TRUE(platform::MkdirAll(path).ok());
  const std::string file = platform::JoinPath(path, "f.bin");
  {
    auto f = platform::OpenWrite(file, {.create = true, .excl = true});
    ASSERT_TRUE(f.ok()) << f.error().msg;
    const std::vector<uint8_t> data = {1, 2, 3, 4};
    size_t written = 0;
    ASSERT_TRUE(f->WriteAt(data, 0, &written).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  {
    auto r = platform::OpenRead(file);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    std::vector<uint8_t> back(8);
    auto n = r->ReadAt(back, 0);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 4u);
  }
  auto st = platform::Stat(file);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(st->size, 4);
  auto list = platform::ReadDir(path);
  ASSERT_TRUE(list.ok()) << list.error().msg;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "f.bin");
  const std::string moved = platform::JoinPath(path, "g.bin");
  EXPECT_TRUE(platform::Rename(file, moved).ok());
  EXPECT_TRUE(platform::Remove(moved).ok());
  list = platform::ReadDir(path);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // Removed here: the C++ library's own calls take no long paths on Windows.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) EXPECT_TRUE(platform::Remove(*it).ok()) << *it;
}

// A directory joined with a relative path, cleaned by the system's rules: on Windows either
// slash separates, backslashes come out and the volume name stays, so that ".." never leaves
// the drive or share.
TEST(JoinPath, BySystemRules) {
  struct Case {
    const char* dir;
    const char* rel;
    const char* want;
  };
  const std::vector<Case> cases =
      kOnWindows ? std::vector<Case>{
                       {"C:\\data", "a/b.txt", "C:\\data\\a\\b.txt"},
                       {"D:/x", "..\\..\\y", "D:\\y"},
                       {"C:", "a", "C:a"},
                       {"C:\\", "", "C:\\"},
                       {"data", "a/../b", "data\\b"},
                       {"..\\up", "x", "..\\up\\x"},
                       {".", "", "."},
                       {"\\\\srv\\share", "../../a", "\\\\srv\\share\\a"},
                       {"\\\\?\\C:\\long", "a//b/", "\\\\?\\C:\\long\\a\\b"},
                       {"C:\\data", "C:/x", "C:\\data\\C:\\x"},
                   }
                 : std::vector<Case>{
                       {"/srv/data", "a/b.txt", "/srv/data/a/b.txt"},
                       {"/srv", "../../y", "/y"},
                       {"data", "a/../b", "data/b"},
                       {"../up", "x", "../up/x"},
                       {".", "", "."},
                       {"/", "..", "/"},
                       {"/srv/data", "C:\\x", "/srv/data/C:\\x"},
                   };
  for (const auto& c : cases) EXPECT_EQ(platform::JoinPath(c.dir, c.rel), c.want) << c.dir << " + " << c.rel;
}

}  // namespace
