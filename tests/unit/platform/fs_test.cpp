// File calls on a temporary directory: names that only some systems can hold, long paths,
// links that stay inside the served directory or lead out, what is not a regular file, and
// joining a served directory with a client's path by the system's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <cerrno>
#include <functional>
#include <optional>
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
  const platform::ServedTree tree(dir_.string());
  using Op = std::function<wl::Status(const std::string&)>;
  const struct {
    const char* op;  // the operation the error names
    Op call;
  } ops[] = {
      {"open", [&](const std::string& p) { return StatusOf(tree.OpenWrite(p, {.create = true})); }},
      {"open", [&](const std::string& p) { return StatusOf(tree.OpenRead(p)); }},
      {"stat", [&](const std::string& p) { return StatusOf(tree.Stat(p)); }},
      {"mkdir", [&](const std::string& p) { return tree.MkdirAll(p); }},
      {"remove", [&](const std::string& p) { return tree.Remove(p); }},
      {"rename", [&](const std::string& p) { return tree.Rename("/a.txt", p); }},
  };
  for (const auto& name : names) {
    const std::string client = "/" + name;
    if (kOnWindows) {
      const std::string path = platform::JoinPath(dir_.string(), name);
      for (const auto& o : ops) {
        wl::Status st = o.call(client);
        ASSERT_FALSE(st.ok()) << o.op << " " << name;
        EXPECT_EQ(st.error().code, 123) << o.op << " " << name;  // ERROR_INVALID_NAME
        EXPECT_EQ(st.error().msg.rfind(std::string(o.op) + " ", 0), 0u) << st.error().msg;
        EXPECT_NE(st.error().msg.find(path), std::string::npos) << st.error().msg;
      }
    } else {
      auto f = tree.OpenWrite(client, {.create = true});
      ASSERT_TRUE(f.ok()) << name << ": " << f.error().msg;
      EXPECT_TRUE(tree.Remove(client).ok()) << name;
    }
  }
  EXPECT_EQ(Names(dir_), std::set<std::string>{"a.txt"});
  EXPECT_EQ(Get("a.txt"), "base");
}

// Only regular files are opened to be read or written: a device in the served tree (here the
// system's own device folder served; under Wine its Z:\dev) is refused at the open, so that
// nothing reads from or writes to it.
TEST(Fs, DevicesAreNeverFiles) {
  const std::string devDir = kOnWindows ? "Z:\\dev" : "/dev";
  if (!std::filesystem::is_directory(devDir)) GTEST_SKIP() << "no " << devDir;
  const platform::ServedTree tree(devDir);
  for (const char* dev : {"/null", "/zero"}) {
    EXPECT_FALSE(tree.OpenRead(dev).ok()) << dev;
    EXPECT_FALSE(tree.OpenWrite(dev, {}).ok()) << dev;
    EXPECT_FALSE(tree.OpenWrite(dev, {.create = true, .trunc = true}).ok()) << dev;
  }
}

// A named pipe would keep an open waiting for a peer for ever; it is refused at once, to be
// read, to be written and to be listed.
TEST_F(FsTest, NamedPipesAreRefusedAtOnce) {
  if (kOnWindows) GTEST_SKIP() << "no named pipes in a folder";
  ASSERT_TRUE(MakeFifo(dir_ / "p"));
  const platform::ServedTree tree(dir_.string());
  auto r = tree.OpenRead("/p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "open " + (dir_ / "p").string() + ": not a regular file");
  EXPECT_FALSE(tree.OpenWrite("/p", {}).ok());
  EXPECT_FALSE(tree.OpenWrite("/p", {.create = true, .trunc = true}).ok());
  EXPECT_FALSE(tree.ReadDir("/p").ok());
  auto st = tree.Stat("/p");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & platform::mode::kTypeMask, platform::mode::kFifo);
}

// Paths far beyond the 260 characters of Windows' plain form work as any other path.
TEST_F(FsTest, LongPathsWork) {
  const platform::ServedTree tree(dir_.string());
  std::vector<std::string> dirs;  // from the top down
  std::string path;
  for (int i = 0; i < 6; ++i) {
    path += "/" + std::string(60, static_cast<char>('a' + i));
    dirs.push_back(path);
  }
  ASSERT_GT(path.size() + dir_.string().size(), 360u);
  ASSERT_TRUE(tree.MkdirAll(path).ok());
  const std::string file = path + "/f.bin";
  {
    auto f = tree.OpenWrite(file, {.create = true, .excl = true});
    ASSERT_TRUE(f.ok()) << f.error().msg;
    const std::vector<uint8_t> data = {1, 2, 3, 4};
    size_t written = 0;
    ASSERT_TRUE(f->WriteAt(data, 0, &written).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  {
    auto r = tree.OpenRead(file);
    ASSERT_TRUE(r.ok()) << r.error().msg;
    std::vector<uint8_t> back(8);
    auto n = r->ReadAt(back, 0);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 4u);
  }
  auto st = tree.Stat(file);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(st->size, 4);
  auto list = tree.ReadDir(path);
  ASSERT_TRUE(list.ok()) << list.error().msg;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "f.bin");
  const std::string moved = path + "/g.bin";
  EXPECT_TRUE(tree.Rename(file, moved).ok());
  EXPECT_TRUE(tree.Remove(moved).ok());
  list = tree.ReadDir(path);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // Removed here: the C++ library's own calls take no long paths on Windows.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) EXPECT_TRUE(tree.Remove(*it).ok()) << *it;
}

// Links in the served directory S, each shape once: followed while they stay inside S,
// refused (and nothing outside read) when they lead out, whether the kernel resolves the path
// beneath S or the walk element by element does (older kernels).
TEST_F(FsTest, LinksAreFollowedOnlyInside) {
  if (!MakeSymlink("x", dir_ / "probe")) GTEST_SKIP() << "no links made here";
  fs::remove(dir_ / "probe");
  const fs::path s = dir_ / "S";
  Put("secret.txt", "outside");
  Put("S/docs/a.txt", "inside");
  const struct {
    const char* link;    // made in S
    std::string target;  // its text
  } links[] = {
      {"rel", "docs/a.txt"},                            // a file link
      {"reldir", "docs"},                               // a directory link, used mid-path
      {"chain", "rel"},                                 // a link to a link
      {"docs/back", "../docs/a.txt"},                   // ".." that stays inside
      {"docs/self", ".."},                              // points back at S itself
      {"docs/up", "../.."},                             // ".." chain out of S
      {"absin", (s / "docs/a.txt").string()},           // absolute, inside
      {"absout", (dir_ / "secret.txt").string()},       // absolute, outside
      {"outchain", "docs/up"},                          // a link to a link that leads out
      {"loop", "loop"},
  };
  for (const auto& l : links) ASSERT_TRUE(MakeSymlink(l.target, s / l.link)) << l.link;
  const struct {
    const char* path;
    bool inside;  // reads "inside"; else refused as leading outside
  } cases[] = {
      {"/rel", true},           {"/reldir/a.txt", true},      {"/chain", true},
      {"/docs/back", true},     {"/docs/self/docs/a.txt", true}, {"/absin", true},
      {"/reldir/self/rel", true}, {"/docs/up/secret.txt", false}, {"/absout", false},
      {"/outchain/secret.txt", false}, {"/docs/self/docs/up/S/docs/a.txt", false},
  };
  for (bool kernel : {true, false}) {
    platform::UseKernelResolution(kernel);
    const platform::ServedTree tree(s.string());
    for (const auto& c : cases) {
      auto f = tree.OpenRead(c.path);
      auto st = tree.Stat(c.path);
      if (c.inside) {
        ASSERT_TRUE(f.ok()) << kernel << " " << c.path << ": " << f.error().msg;
        std::vector<uint8_t> buf(16);
        EXPECT_EQ(*f->ReadAt(buf, 0), 6u) << c.path;
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + 6), "inside") << c.path;
        ASSERT_TRUE(st.ok()) << c.path;
        EXPECT_EQ(st->size, 6) << c.path;
      } else {
        ASSERT_FALSE(f.ok()) << kernel << " " << c.path;
        EXPECT_TRUE(platform::IsOutside(f.error())) << c.path << ": " << f.error().msg;
        EXPECT_EQ(f.error().msg, "open " + platform::JoinPath(s.string(), c.path + 1) +
                                     ": a link leads outside the served directory");
        ASSERT_FALSE(st.ok()) << c.path;
        EXPECT_TRUE(platform::IsOutside(st.error())) << c.path;
      }
    }
    auto loop = tree.OpenRead("/loop");
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().code, ELOOP) << loop.error().msg;
    // A link that leads outside is itself a name inside: listed, read and removed as a link.
    EXPECT_EQ(tree.ReadLink("/docs/up"), std::optional<std::string>("../.."));
    auto list = tree.ReadDir("/docs");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->size(), 4u);
  }
  platform::UseKernelResolution(true);
}

// Every call through a link that leads outside is refused, and nothing outside is read,
// made, changed or removed: the moved link of a rename (a/b/up pointed at S, after the move
// of b at S's parent).
TEST_F(FsTest, NoCallLeadsOutThroughAMovedLink) {
  if (!MakeSymlink("x", dir_ / "probe")) GTEST_SKIP() << "no links made here";
  fs::remove(dir_ / "probe");
  const fs::path s = dir_ / "S";
  Put("secret.txt", "outside");
  fs::create_directories(dir_ / "outdir");
  fs::create_directories(s / "a/b");
  ASSERT_TRUE(MakeSymlink("../..", s / "a/b/up"));
  ASSERT_TRUE(MakeSymlink("../../planted.txt", s / "a/b/dangling"));
  const auto before = fs::last_write_time(dir_ / "secret.txt");
  for (bool kernel : {true, false}) {
    platform::UseKernelResolution(kernel);
    const platform::ServedTree tree(s.string());
    ASSERT_TRUE(tree.Stat("/a/b/up/a/b").ok());  // up points at S itself, for now
    ASSERT_TRUE(tree.Rename("/a/b", "/b").ok());
    const std::vector<std::function<wl::Status()>> calls = {
        [&] { return StatusOf(tree.OpenRead("/b/up/secret.txt")); },
        [&] { return StatusOf(tree.OpenWrite("/b/up/secret.txt", {.trunc = true})); },
        [&] { return StatusOf(tree.OpenWrite("/b/up/planted.txt", {.create = true, .trunc = true})); },
        [&] { return StatusOf(tree.OpenWrite("/b/dangling", {.create = true, .trunc = true})); },
        [&] { return StatusOf(tree.OpenStatus("/b/up/secret.txt")); },
        [&] { return StatusOf(tree.Stat("/b/up")); },
        [&] { return StatusOf(tree.ReadDir("/b/up")); },
        [&] { return StatusOf(tree.FileSystemStats("/b/up")); },
        [&] { return tree.MkdirAll("/b/up/made/deeper"); },
        [&] { return tree.Remove("/b/up/secret.txt"); },
        [&] { return tree.Remove("/b/up/outdir"); },
        [&] { return tree.Rename("/b/up/secret.txt", "/stolen.txt"); },
        [&] { return tree.Rename("/a", "/b/up/outdir/a"); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
      wl::Status st = calls[i]();
      ASSERT_FALSE(st.ok()) << kernel << " call " << i;
      EXPECT_TRUE(platform::IsOutside(st.error())) << "call " << i << ": " << st.error().msg;
    }
    EXPECT_EQ(tree.ReadLink("/b/up"), std::optional<std::string>("../.."));
    ASSERT_TRUE(tree.Rename("/b", "/a/b").ok());
  }
  platform::UseKernelResolution(true);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"S", "outdir", "secret.txt"}));
  EXPECT_EQ(Get("secret.txt"), "outside");
  EXPECT_EQ(fs::last_write_time(dir_ / "secret.txt"), before);
  EXPECT_TRUE(fs::is_empty(dir_ / "outdir"));
}

// A file removed while it is open is gone for clients at once: where the file system only
// marks deletes (Windows without POSIX deletes, as under Wine) it waits under a hidden name
// until the last handle closes, which no listing shows and no client path reaches.
TEST_F(FsTest, RemovedFilesHeldOpenAreOutOfSight) {
  Put("held.txt", "data");
  const platform::ServedTree tree(dir_.string());
  auto held = tree.OpenRead("/held.txt");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(tree.Remove("/held.txt").ok());
  auto list = tree.ReadDir("/");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(tree.Stat("/held.txt").ok());
  // The name is free at once.
  EXPECT_TRUE(tree.OpenWrite("/held.txt", {.create = true, .excl = true}).ok());
  for (const std::string& name : Names(dir_)) {
    if (name == "held.txt") continue;
    ASSERT_EQ(name.rfind(".wicklite-deleted-", 0), 0u) << name;
    for (const std::string& client : {"/" + name, "/" + name + "/x", "/sub/" + name}) {
      EXPECT_FALSE(tree.Stat(client).ok()) << client;
      EXPECT_FALSE(tree.OpenRead(client).ok()) << client;
      EXPECT_FALSE(tree.OpenWrite(client, {.create = true}).ok()) << client;
      EXPECT_FALSE(tree.Remove(client).ok()) << client;
    }
  }
  std::vector<uint8_t> buf(8);
  EXPECT_EQ(*held->ReadAt(buf, 0), 4u);  // the holder still reads it
  ASSERT_TRUE(held->Close().ok());
  EXPECT_EQ(Names(dir_), std::set<std::string>{"held.txt"});
}

// A directory that is not empty is refused and stays where it is; where deletes are only
// marked it is never moved (a move there could strand it under another name when a second
// session makes a directory of its name meanwhile).
TEST_F(FsTest, ARefusedRemoveLeavesADirectoryInPlace) {
  Put("full/inner", "x");
  const platform::ServedTree tree(dir_.string());
  wl::Status st = tree.Remove("/full");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, kOnWindows ? 145 : ENOTEMPTY) << st.error().msg;  // ERROR_DIR_NOT_EMPTY
  EXPECT_EQ(Names(dir_), std::set<std::string>{"full"});
  EXPECT_EQ(Get("full/inner"), "x");
  ASSERT_TRUE(tree.Remove("/full/inner").ok());
  EXPECT_TRUE(tree.Remove("/full").ok());
  EXPECT_TRUE(Names(dir_).empty());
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
