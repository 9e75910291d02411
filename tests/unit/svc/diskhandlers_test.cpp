// Disk handlers on a temporary directory: console lines, read-only refusals, counters and
// the errors of the file system.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "glob/counters.h"
#include "logger/logger.h"
#include "platform/fs.h"
#include "sftp/codec.h"
#include "svc/diskhandlers.h"
#include "svc/osfilewrapper.h"
#include "../system.h"
#include "../temp_tree.h"

namespace svc {
namespace {

namespace fs = std::filesystem;

FileRequest Req(std::string method, std::string path, uint32_t flags = 0, std::string target = "") {
  FileRequest r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.Flags = flags;
  r.Target = std::move(target);
  return r;
}

std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> b(8);
  wl::StoreBe64(b.data(), v);
  return b;
}

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  wl::StoreBe32(b.data(), v);
  return b;
}

// The access and modification time fields of an attribute block.
std::vector<uint8_t> Times(uint32_t atime, uint32_t mtime) {
  std::vector<uint8_t> b = U32(atime);
  for (uint8_t x : U32(mtime)) b.push_back(x);
  return b;
}

class DiskTest : public TempTreeTest {
 protected:
  void SetUp() override {
    TempTreeTest::SetUp();
    logger::SetNoLog(false);
    logger::SetColor(false);
    rw_ = std::make_unique<root>(dir_.string(), false);
    ro_ = std::make_unique<root>(dir_.string(), true);
  }

  // Runs fn and gives the console lines it wrote.
  template <class Fn>
  std::vector<std::string> Lines(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  using L = std::vector<std::string>;

  std::unique_ptr<root> rw_, ro_;
};

sftp::StatusReply StatusOf(const wl::Status& st) { return sftp::StatusFor(st); }
template <class T>
sftp::StatusReply StatusOf(const wl::Result<T>& r) {
  return r.ok() ? sftp::StatusFor(wl::Ok()) : sftp::StatusFor(r.error());
}

TEST_F(DiskTest, DownloadLogsCountsAndReadsToTheEnd) {
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  Put("a.txt", content);
  uint64_t files = glob::GetFilesDn(), bytes = glob::GetBytesDn();
  std::shared_ptr<sftp::ReaderAt> rd;
  EXPECT_EQ(Lines([&] { rd = *rw_->Fileread(Req("Get", "/a.txt")); }),
            (L{"> GET /a.txt", "< Sending /a.txt"}));
  EXPECT_EQ(glob::GetFilesDn(), files + 1);
  std::string got;
  std::vector<uint8_t> buf(32768);
  for (int64_t off = 0;;) {
    sftp::IoResult r = rd->ReadAt(buf, off);
    got.append(reinterpret_cast<char*>(buf.data()), r.n);
    off += static_cast<int64_t>(r.n);
    if (!r.status.ok()) {
      EXPECT_TRUE(r.status.error().IsEof());
      break;
    }
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(glob::GetBytesDn(), bytes + 100000);
  EXPECT_TRUE(rd->Close().ok());
  EXPECT_EQ(rd->Close().error().msg, "invalid argument");

  // A missing file: the platform's text naming the server-side path on the console, the
  // client's path for the client; no count.
  auto miss = [&] {
    auto r = rw_->Fileread(Req("Get", "/nope.txt"));
    EXPECT_EQ(StatusOf(r).code, sftp::kFxNoSuchFile);
    EXPECT_EQ(StatusOf(r).msg, "open /nope.txt: " + SysText("No such file or directory", 2));
  };
  std::string serverPath = (dir_ / "nope.txt").string();
  EXPECT_EQ(Lines(miss), (L{"> GET /nope.txt", "! Error: open " + serverPath + ": " +
                                                 SysText("No such file or directory", 2 /* ERROR_FILE_NOT_FOUND */)}));
  EXPECT_EQ(glob::GetFilesDn(), files + 1);

  // Only a regular file is opened: a directory is refused at the open, and nothing counted.
  fs::create_directories(dir_ / "docs");
  EXPECT_EQ(StatusOf(rw_->Fileread(Req("Get", "/docs"))).code, sftp::kFxFailure);
  EXPECT_EQ(glob::GetFilesDn(), files + 1);
}

TEST_F(DiskTest, UploadOpenFlags) {
  Put("old.txt", std::string(1000, 'o'));
  fs::create_directories(dir_ / "docs");
  uint64_t files = glob::GetFilesUp();
  using sftp::kFxfAppend, sftp::kFxfCreat, sftp::kFxfExcl, sftp::kFxfTrunc, sftp::kFxfWrite;

  // WRITE|CREAT|TRUNC: a new file, empty.
  EXPECT_EQ(Lines([&] { ASSERT_TRUE(rw_->Filewrite(Req("Put", "/new.bin", kFxfWrite | kFxfCreat | kFxfTrunc)).ok()); }),
            (L{"> PUT /new.bin", "< Receiving /new.bin"}));
  EXPECT_EQ(fs::file_size(dir_ / "new.bin"), 0u);
  EXPECT_EQ(glob::GetFilesUp(), files + 1);

  // WRITE alone onto a missing file: not created.
  auto r = rw_->Filewrite(Req("Put", "/none.bin", kFxfWrite));
  EXPECT_EQ(StatusOf(r).code, sftp::kFxNoSuchFile);
  EXPECT_FALSE(fs::exists(dir_ / "none.bin"));

  // CREAT without TRUNC creates a missing file and keeps an existing one.
  ASSERT_TRUE(rw_->Filewrite(Req("Put", "/c.bin", kFxfWrite | kFxfCreat)).ok());
  EXPECT_TRUE(fs::exists(dir_ / "c.bin"));
  ASSERT_TRUE(rw_->Filewrite(Req("Put", "/old.txt", kFxfWrite | kFxfCreat)).ok());
  EXPECT_EQ(fs::file_size(dir_ / "old.txt"), 1000u);

  // WRITE alone on an existing file: a resumed upload keeps what is there.
  auto w = rw_->Filewrite(Req("Put", "/old.txt", kFxfWrite));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->WriteAt(std::vector<uint8_t>(10, 'n'), 1000).status.ok());
  EXPECT_EQ(Get("old.txt"), std::string(1000, 'o') + std::string(10, 'n'));
  EXPECT_TRUE((*w)->Close().ok());

  // EXCL refuses an existing file and leaves its contents alone.
  auto ex = rw_->Filewrite(Req("Put", "/old.txt", kFxfWrite | kFxfCreat | kFxfTrunc | kFxfExcl));
  EXPECT_EQ(StatusOf(ex).code, sftp::kFxFailure);
  EXPECT_NE(StatusOf(ex).msg.find("File exists"), std::string::npos);
  EXPECT_EQ(fs::file_size(dir_ / "old.txt"), 1010u);
  EXPECT_TRUE(rw_->Filewrite(Req("Put", "/excl.bin", kFxfWrite | kFxfCreat | kFxfExcl)).ok());

  // APPEND: a write at offset 0 lands at the end.
  auto ap = rw_->Filewrite(Req("Put", "/old.txt", kFxfWrite | kFxfAppend));
  ASSERT_TRUE(ap.ok());
  EXPECT_TRUE((*ap)->WriteAt(std::vector<uint8_t>{'A', 'B'}, 0).status.ok());
  EXPECT_EQ(Get("old.txt"), std::string(1000, 'o') + std::string(10, 'n') + "AB");

  // A directory's name: refused whatever the flags.
  for (uint32_t flags : {kFxfWrite, kFxfWrite | kFxfCreat | kFxfTrunc}) {
    std::vector<std::string> lines;
    lines = Lines([&] {
      auto d = rw_->Filewrite(Req("Put", "/docs", flags));
      EXPECT_EQ(StatusOf(d).code, sftp::kFxFailure);
      EXPECT_EQ(StatusOf(d).msg, "invalid argument");
    });
    EXPECT_EQ(lines, (L{"> PUT /docs", "! Error: conflict with existing directory name"}));
  }
  // Into a folder that does not exist.
  EXPECT_EQ(StatusOf(rw_->Filewrite(Req("Put", "/no/x", kFxfWrite | kFxfCreat | kFxfTrunc))).code,
            sftp::kFxNoSuchFile);
}

TEST_F(DiskTest, ReadOnlyRefusesEveryChange) {
  Put("f.txt", "keep");
  fs::create_directories(dir_ / "d");
  uint64_t files = glob::GetFilesUp();
  struct Case {
    FileRequest req;
    std::string in;
  } cases[] = {
      {Req("Put", "/f.txt", sftp::kFxfWrite | sftp::kFxfCreat | sftp::kFxfTrunc), "> PUT /f.txt"},
      {Req("Put", "/d", sftp::kFxfWrite), "> PUT /d"},
      {Req("Put", "/new", sftp::kFxfWrite | sftp::kFxfCreat), "> PUT /new"},
      {Req("Mkdir", "/m"), "> Make directory /m"},
      {Req("Rmdir", "/d"), "> Delete /d"},
      {Req("Remove", "/f.txt"), "> Delete /f.txt"},
      {Req("Rename", "/f.txt", 0, "/g.txt"), "> Move/rename /f.txt to /g.txt"},
      {Req("Setstat", "/f.txt", sftp::kAttrSize), "> Set metadata for /f.txt"},
  };
  cases[7].req.Attrs = U64(0);
  for (auto& c : cases) {
    auto lines = Lines([&] {
      wl::Status st = c.req.Method == "Put" ? wl::Status(ro_->Filewrite(c.req).error()) : ro_->Filecmd(c.req);
      EXPECT_EQ(StatusOf(st).code, sftp::kFxFailure);
      EXPECT_EQ(StatusOf(st).msg, "permission denied");
    });
    EXPECT_EQ(lines, (L{c.in, "! Error: this is a read-only connection"}));
  }
  EXPECT_EQ(Get("f.txt"), "keep");
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
  EXPECT_FALSE(fs::exists(dir_ / "m"));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_EQ(glob::GetFilesUp(), files);
  // Reading stays possible.
  EXPECT_TRUE(ro_->Fileread(Req("Get", "/f.txt")).ok());
}

// Methods that leave the tree as it is answer and log the same in a read-only session,
// links included (refused in every session with their own texts).
TEST_F(DiskTest, ReadOnlyLeavesMethodsThatChangeNothingAlone) {
  Put("docs/a.txt", "A");
  MakeSymlink("docs", dir_ / "current");  // where it cannot be made, a missing link's answer
  struct Case {
    FileRequest req;
    std::string in;
  } cases[] = {
      {Req("Get", "/docs/a.txt"), "> GET /docs/a.txt"},
      {Req("List", "/docs"), "> List /docs"},
      {Req("Stat", "/docs/a.txt"), "> Stat /docs/a.txt"},
      {Req("Stat", "/missing"), "> Stat /missing"},
      {Req("Readlink", "/current"), "> Readlink /current"},
      {Req("Link", "/docs/a.txt", 0, "/h"), "> Link /docs/a.txt"},
      {Req("Symlink", "/docs/a.txt", 0, "/s"), "> Symlink /docs/a.txt"},
  };
  auto run = [&](const root& rt, const FileRequest& req) {
    sftp::StatusReply st;
    auto lines = Lines([&] {
      if (req.Method == "Get") {
        st = StatusOf(rt.Fileread(req));
      } else if (req.Method == "Link" || req.Method == "Symlink") {
        st = StatusOf(rt.Filecmd(req));
      } else {
        st = StatusOf(rt.Filelist(req));
      }
    });
    return std::make_tuple(lines, st.code, st.msg);
  };
  for (const auto& c : cases) {
    auto rw = run(*rw_, c.req);
    auto ro = run(*ro_, c.req);
    EXPECT_EQ(ro, rw) << c.in;
    ASSERT_FALSE(std::get<0>(ro).empty()) << c.in;
    EXPECT_EQ(std::get<0>(ro)[0], c.in);
  }
  EXPECT_FALSE(fs::exists(dir_ / "h"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "s"));
}

TEST_F(DiskTest, CommandsAndTheirErrors) {
  Put("x", "file");
  Put("a.txt", "A");
  Put("b.txt", "B");
  Put("full/inner", "");
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "dirB");

  EXPECT_EQ(Lines([&] { EXPECT_TRUE(rw_->Filecmd(Req("Mkdir", "/a/b/c")).ok()); }),
            (L{"> Make directory /a/b/c", "< Directory created"}));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(rw_->Filecmd(Req("Mkdir", "/a/b/c")).ok());  // exists: fine
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Mkdir", "/x"))).code, sftp::kFxNoSuchFile);
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Mkdir", "/x/y"))).code, sftp::kFxNoSuchFile);

  // Rmdir and Remove both remove files and empty directories, nothing recursive.
  EXPECT_EQ(Lines([&] { EXPECT_TRUE(rw_->Filecmd(Req("Rmdir", "/a.txt")).ok()); }),
            (L{"> Delete /a.txt", "< Object deleted"}));
  EXPECT_TRUE(rw_->Filecmd(Req("Remove", "/empty")).ok());
  EXPECT_FALSE(fs::exists(dir_ / "empty"));
  auto full = StatusOf(rw_->Filecmd(Req("Remove", "/full")));
  EXPECT_EQ(full.code, sftp::kFxFailure);
  EXPECT_EQ(full.msg, "remove /full: " + SysText("Directory not empty", 145 /* ERROR_DIR_NOT_EMPTY */));
  EXPECT_TRUE(fs::exists(dir_ / "full/inner"));
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Rmdir", "/missing"))).code, sftp::kFxNoSuchFile);

  // Rename replaces a file, refuses a directory target, reports a missing source.
  Put("a.txt", "A2");
  EXPECT_EQ(Lines([&] { EXPECT_TRUE(rw_->Filecmd(Req("Rename", "/a.txt", 0, "/b.txt")).ok()); }),
            (L{"> Move/rename /a.txt to /b.txt", "< Object renamed"}));
  EXPECT_EQ(Get("b.txt"), "A2");
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Rename", "/b.txt", 0, "/dirB"))).code, sftp::kFxFailure);
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Rename", "/a/b", 0, "/dirB"))).code, sftp::kFxFailure);
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Rename", "/a/b", 0, "/b.txt"))).code, sftp::kFxFailure);
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_EQ(Get("b.txt"), "A2");
  EXPECT_EQ(StatusOf(rw_->Filecmd(Req("Rename", "/gone", 0, "/z"))).code, sftp::kFxNoSuchFile);
  EXPECT_TRUE(rw_->Filecmd(Req("Rename", "/a", 0, "/a2")).ok());  // directories move too
  EXPECT_TRUE(fs::is_directory(dir_ / "a2/b/c"));

  // Links are refused in every session, with their texts.
  EXPECT_EQ(Lines([&] {
              EXPECT_EQ(rw_->Filecmd(Req("Link", "/b.txt", 0, "/h")).error().msg, "hard links not suopported");
            }),
            (L{"> Link /b.txt", "! Error: links are not supported"}));
  EXPECT_EQ(Lines([&] {
              EXPECT_EQ(ro_->Filecmd(Req("Symlink", "/b.txt", 0, "/s")).error().msg, "symlinks not suopported");
            }),
            (L{"> Symlink /b.txt", "! Error: symlinks are not supported"}));
  EXPECT_FALSE(fs::exists(dir_ / "h"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "s"));
  // Unknown methods do nothing and log nothing.
  EXPECT_EQ(Lines([&] { EXPECT_TRUE(rw_->Filecmd(Req("mkdir", "/q")).ok()); }), L{});
  EXPECT_FALSE(fs::exists(dir_ / "q"));
}

// Deleting, moving or changing the status of the served directory, or moving something onto
// it, is refused even when the system would do it (an empty served directory can be removed),
// and the session goes on serving the directory.
TEST_F(DiskTest, ServedDirectoryIsNeverRemovedOrRenamed) {
  struct Case {
    FileRequest req;
    const char* present;  // made before the case, nullptr for an empty served directory
    std::string in, refusal;
  } cases[] = {
      {Req("Rmdir", "/"), nullptr, "> Delete /", "the served directory cannot be deleted"},
      {Req("Remove", "/"), nullptr, "> Delete /", "the served directory cannot be deleted"},
      {Req("Rename", "/", 0, "/moved"), nullptr, "> Move/rename / to /moved", "the served directory cannot be renamed"},
      {Req("Rename", "/sub", 0, "/"), "sub", "> Move/rename /sub to /", "the served directory cannot be renamed"},
      {Req("Setstat", "/", sftp::kAttrPermissions), nullptr, "> Set metadata for /",
       "the served directory cannot be changed"},
      {Req("Setstat", "/", sftp::kAttrAcModTime), nullptr, "> Set metadata for /",
       "the served directory cannot be changed"},
  };
  cases[4].req.Attrs = U32(0);
  cases[5].req.Attrs = Times(1, 1);
  for (const auto& c : cases) {
    if (c.present) fs::create_directories(dir_ / c.present);
    const auto mode = fs::status(dir_).permissions();
    const auto mtime = fs::last_write_time(dir_);
    auto lines = Lines([&] {
      auto st = StatusOf(rw_->Filecmd(c.req));
      EXPECT_EQ(st.code, sftp::kFxFailure) << c.in;
      EXPECT_EQ(st.msg, c.refusal) << c.in;
    });
    EXPECT_EQ(lines, (L{c.in, "! Error: " + c.refusal}));
    ASSERT_TRUE(fs::is_directory(dir_)) << c.in;
    EXPECT_EQ(fs::status(dir_).permissions(), mode) << c.in;
    EXPECT_EQ(fs::last_write_time(dir_), mtime) << c.in;
    EXPECT_FALSE(fs::exists(dir_ / "moved")) << c.in;
    if (c.present) {
      EXPECT_TRUE(fs::is_directory(dir_ / c.present)) << c.in;
      fs::remove(dir_ / c.present);
    }
  }
  EXPECT_TRUE(rw_->Filecmd(Req("Mkdir", "/after")).ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "after"));
}

// A directory path longer than the system can name (here 64 KiB, 32768 elements deep) fails
// before anything is made: no parents are left behind, and the walk does not go once per
// element (which overflowed the worker's stack).
TEST_F(DiskTest, MkdirOfAPathTooLongMakesNothing) {
  std::string deep = "/deep";
  for (int i = 0; i < 32768; ++i) deep += "/a";
  auto st = StatusOf(rw_->Filecmd(Req("Mkdir", deep)));
  EXPECT_EQ(st.code, sftp::kFxFailure);
  EXPECT_NE(st.msg.find(SysText("File name too long", 206 /* ERROR_FILENAME_EXCED_RANGE */)), std::string::npos)
      << st.msg;
  EXPECT_FALSE(fs::exists(dir_ / "deep"));
}

TEST_F(DiskTest, SetstatSizeAndOtherAttributes) {
  Put("f.txt", std::string(500, 'x'));
  fs::create_directories(dir_ / "d");
  auto set = [&](const std::string& path, uint32_t flags, std::vector<uint8_t> attrs) {
    FileRequest r = Req("Setstat", path, flags);
    r.Attrs = std::move(attrs);
    return rw_->Filecmd(r);
  };
  EXPECT_EQ(Lines([&] { EXPECT_TRUE(set("/f.txt", sftp::kAttrSize, U64(1000)).ok()); }),
            (L{"> Set metadata for /f.txt", "< Metadata set"}));
  EXPECT_EQ(Get("f.txt"), std::string(500, 'x') + std::string(500, '\0'));
  EXPECT_TRUE(set("/f.txt", sftp::kAttrSize, U64(0)).ok());
  EXPECT_EQ(fs::file_size(dir_ / "f.txt"), 0u);

  EXPECT_EQ(StatusOf(set("/missing", 0, {})).code, sftp::kFxNoSuchFile);
  EXPECT_EQ(StatusOf(set("/missing", sftp::kAttrAcModTime, Times(1, 2))).code, sftp::kFxNoSuchFile);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(StatusOf(set("/d", sftp::kAttrSize, U64(0))).code, sftp::kFxFailure);
  // A length the platform refuses: one error line, no success line.
  auto lines = Lines([&] { EXPECT_FALSE(set("/f.txt", sftp::kAttrSize, U64(~uint64_t{0})).ok()); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("! Error: truncate ", 0), 0u) << lines[1];
  // Fewer bytes than the size flag needs: refused, nothing changed.
  Put("g.txt", "12345");
  lines = Lines([&] { EXPECT_EQ(StatusOf(set("/g.txt", sftp::kAttrSize, {0, 0, 0})).code, sftp::kFxFailure); });
  EXPECT_EQ(lines, (L{"> Set metadata for /g.txt", "! Error: attributes shorter than their flags announce"}));
  EXPECT_EQ(Get("g.txt"), "12345");
}

// Permissions and times are applied, on files and on directories alike, by path (links
// followed) or through a handle's open file. On Windows only the owner's write bit counts
// (the read-only attribute).
TEST_F(DiskTest, SetstatAppliesPermissionsAndTimes) {
  Put("f.txt", "data");
  fs::create_directories(dir_ / "d");
  const bool links = MakeSymlink("f.txt", dir_ / "link");
  auto set = [&](const std::string& path, uint32_t flags, std::vector<uint8_t> attrs) {
    FileRequest r = Req("Setstat", path, flags);
    r.Attrs = std::move(attrs);
    return rw_->Filecmd(r);
  };
  auto mode = [&](const char* rel) { return rw_->Tree().Stat(std::string("/") + rel)->mode & 0777; };
  auto mtime = [&](const char* rel) { return rw_->Tree().Stat(std::string("/") + rel)->mtime; };
  const uint32_t readOnly = kOnWindows ? 0444 : 0400, dirReadOnly = kOnWindows ? 0555 : 0500;
  const uint32_t writable = kOnWindows ? 0666 : 0640, dirWritable = kOnWindows ? 0777 : 0750;

  for (const char* path : {"/f.txt", "/d"}) {
    const bool isDir = std::string_view(path) == "/d";
    const char* rel = path + 1;
    EXPECT_EQ(Lines([&] { EXPECT_TRUE(set(path, sftp::kAttrPermissions, U32(isDir ? 0500 : 0400)).ok()); }),
              (L{std::string("> Set metadata for ") + path, "< Metadata set"}));
    // Wine, which the Windows build is tested under, keeps no read-only attribute on a
    // directory.
    if (!(kOnWindows && isDir)) {
      EXPECT_EQ(mode(rel), isDir ? dirReadOnly : readOnly) << path;
    }
    // Times of what may not be written, and the write bit back, in one request.
    std::vector<uint8_t> both = U32(isDir ? 0750 : 0640);
    for (uint8_t b : Times(1000000000, 0xF0000000u)) both.push_back(b);
    EXPECT_TRUE(set(path, sftp::kAttrPermissions | sftp::kAttrAcModTime, both).ok()) << path;
    EXPECT_EQ(mtime(rel), int64_t{0xF0000000u}) << path;  // unsigned on the wire: past 2038
    EXPECT_EQ(mode(rel), isDir ? dirWritable : writable) << path;
  }
  if (links) {
    EXPECT_TRUE(set("/link", sftp::kAttrAcModTime, Times(5, 1234567890)).ok());
    EXPECT_EQ(mtime("f.txt"), 1234567890);
  }

  // Through a handle: the handle's own file, which another may have replaced at its path.
  auto w = rw_->Filewrite(Req("Put", "/f.txt", sftp::kFxfWrite));
  ASSERT_TRUE(w.ok());
  fs::rename(dir_ / "f.txt", dir_ / "moved.txt");
  Put("f.txt", "other");
  FileRequest viaHandle = Req("Setstat", "/f.txt", sftp::kAttrAcModTime | sftp::kAttrSize);
  viaHandle.Attrs = U64(2);
  for (uint8_t b : Times(7, 1500000000)) viaHandle.Attrs.push_back(b);
  viaHandle.HandleWriter = *w;
  EXPECT_EQ(Lines([&] { EXPECT_TRUE(rw_->Filecmd(viaHandle).ok()); }),
            (L{"> Set metadata for /f.txt", "< Metadata set"}));
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_EQ(mtime("moved.txt"), 1500000000);
  EXPECT_EQ(Get("moved.txt"), "da");
  EXPECT_EQ(Get("f.txt"), "other");

  // A handle opened for reading only takes times and permissions too.
  auto rd = rw_->Fileread(Req("Get", "/f.txt"));
  ASSERT_TRUE(rd.ok());
  FileRequest viaReader = Req("Setstat", "/f.txt", sftp::kAttrAcModTime | sftp::kAttrPermissions);
  viaReader.Attrs = U32(0400);
  for (uint8_t b : Times(7, 1600000000)) viaReader.Attrs.push_back(b);
  viaReader.HandleReader = *rd;
  EXPECT_TRUE(rw_->Filecmd(viaReader).ok());
  EXPECT_TRUE((*rd)->Close().ok());
  EXPECT_EQ(mtime("f.txt"), 1600000000);
  EXPECT_EQ(mode("f.txt"), readOnly);
  fs::permissions(dir_ / "f.txt", fs::perms::owner_write, fs::perm_options::add);  // Windows removes no read-only file
}

// Owner and group: only the ids the file has already, or the server process's own, are
// applied; any other is refused before anything of the request is done (as root the system
// would give the file away). Where files have none (Windows), refused as unsupported.
TEST_F(DiskTest, SetstatOwnerAndGroup) {
  Put("f.txt", "data");
  auto set = [&](uint32_t uid, uint32_t gid) {
    FileRequest r = Req("Setstat", "/f.txt", sftp::kAttrSize | sftp::kAttrUidGid);
    r.Attrs = U64(1);
    for (uint8_t b : U32(uid)) r.Attrs.push_back(b);
    for (uint8_t b : U32(gid)) r.Attrs.push_back(b);
    return StatusOf(rw_->Filecmd(r));
  };
  sftp::StatusReply st;
  auto lines = Lines([&] { st = set(4321, 4321); });
  if (!platform::HasOwners()) {
    EXPECT_EQ(st.code, sftp::kFxOpUnsupported);
    EXPECT_EQ(lines, (L{"> Set metadata for /f.txt", "! Error: operation unsupported"}));
    EXPECT_EQ(Get("f.txt"), "data");
    return;
  }
  const std::string server = (dir_ / "f.txt").string();
  EXPECT_EQ(st.code, sftp::kFxPermissionDenied) << st.msg;
  EXPECT_EQ(st.msg, "chown /f.txt: Operation not permitted");
  EXPECT_EQ(lines, (L{"> Set metadata for /f.txt", "! Error: chown " + server + ": Operation not permitted"}));
  EXPECT_EQ(Get("f.txt"), "data");  // nothing of the request done
  auto now = rw_->Tree().Stat("/f.txt");
  ASSERT_TRUE(now.ok());
  const uint32_t uid = now->uid, gid = now->gid;
  const uint32_t me = platform::ProcessUid(), myGroup = platform::ProcessGid();
  // One foreign id is enough to refuse; the file's own ids and the process's own are fine.
  EXPECT_EQ(set(uid, 4321).code, sftp::kFxPermissionDenied);
  EXPECT_EQ(set(4321, myGroup).code, sftp::kFxPermissionDenied);
  EXPECT_EQ(set(uid, gid).code, sftp::kFxOk);
  EXPECT_EQ(Get("f.txt"), "d");
  EXPECT_EQ(set(me, myGroup).code, sftp::kFxOk);
  EXPECT_EQ(set(uid, myGroup).code, sftp::kFxOk);
  now = rw_->Tree().Stat("/f.txt");
  EXPECT_EQ(now->uid, me);
  EXPECT_EQ(now->gid, myGroup);
}

// No client sets the set-user-id or set-group-id bit, by path or through a handle; the sticky
// bit only on a directory. The nine permission bits are applied as given.
TEST_F(DiskTest, SetstatNeverSetsSetIdBits) {
  if (kOnWindows) GTEST_SKIP() << "only the write bit counts";
  Put("prog", "#!/bin/sh\n");
  fs::create_directories(dir_ / "d");
  auto set = [&](const std::string& path, uint32_t perm, std::shared_ptr<sftp::WriterAt> handle = nullptr) {
    FileRequest r = Req("Setstat", path, sftp::kAttrPermissions);
    r.Attrs = U32(perm);
    r.HandleWriter = std::move(handle);
    return StatusOf(rw_->Filecmd(r)).code;
  };
  auto mode = [&](const char* rel) { return rw_->Tree().Stat(std::string("/") + rel)->mode & 07777; };
  EXPECT_EQ(set("/prog", 04755), sftp::kFxOk);
  EXPECT_EQ(mode("prog"), 0755u);
  EXPECT_EQ(set("/prog", 07777), sftp::kFxOk);
  EXPECT_EQ(mode("prog"), 0777u);
  EXPECT_EQ(set("/d", 03777), sftp::kFxOk);
  EXPECT_EQ(mode("d"), 01777u);
  EXPECT_EQ(set("/d", 02755), sftp::kFxOk);
  EXPECT_EQ(mode("d"), 0755u);
  auto w = rw_->Filewrite(Req("Put", "/prog", sftp::kFxfWrite));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(set("/prog", 06711, *w), sftp::kFxOk);
  EXPECT_EQ(mode("prog"), 0711u);
  EXPECT_TRUE((*w)->Close().ok());
}

// Every status text names the client's path where the system's text names the server's (a
// rename both), with the system's description unchanged; the console line keeps the
// server's path.
TEST_F(DiskTest, StatusTextsNameTheClientPath) {
  Put("x", "file");
  Put("full/inner", "");
  const std::string nf = SysText("No such file or directory", 2), np = SysText("No such file or directory", 3);
  struct Case {
    FileRequest req;
    std::string msg;  // what the client is told
  } cases[] = {
      {Req("Get", "/nope.txt"), "open /nope.txt: " + nf},
      {Req("Put", "/no/x", sftp::kFxfWrite | sftp::kFxfCreat | sftp::kFxfTrunc), "open /no/x: " + np},
      {Req("Stat", "/missing"), "stat /missing: " + nf},
      {Req("Remove", "/full"), "remove /full: " + SysText("Directory not empty", 145)},
      {Req("Rmdir", "/a/gone"), "remove /a/gone: " + np},
      {Req("Rename", "/gone", 0, "/z"), "rename /gone /z: " + nf},
      {Req("Rename", "/x", 0, "/full"), "rename /x /full: " + SysText("File exists", 5)},
      {Req("Mkdir", "/x/y"), "mkdir /x: " + SysText("Not a directory", 3)},
      {Req("Setstat", "/missing", sftp::kAttrAcModTime), "stat /missing: " + nf},
      {Req("Setstat", "/full", sftp::kAttrSize), "open /full: " + SysText("Is a directory", 5)},
      {Req("Readlink", "/gone"), "stat /gone: " + nf},
      {Req("Statvfs", "/missing"), "statvfs /missing: " + nf},
      {Req("Get", "/x/.."), ""},  // refused as it stands: checked below
  };
  cases[8].req.Attrs = Times(1, 1);
  cases[9].req.Attrs = U64(0);
  for (auto& c : cases) {
    sftp::StatusReply st;
    auto lines = Lines([&] {
      if (c.req.Method == "Get") st = StatusOf(rw_->Fileread(c.req));
      else if (c.req.Method == "Put") st = StatusOf(rw_->Filewrite(c.req));
      else if (c.req.Method == "Statvfs") st = StatusOf(rw_->Statvfs(c.req));
      else if (c.req.Method == "Stat" || c.req.Method == "Readlink") st = StatusOf(rw_->Filelist(c.req));
      else st = StatusOf(rw_->Filecmd(c.req));
    });
    EXPECT_EQ(st.msg.find(dir_.string()), std::string::npos) << st.msg;
    if (!c.msg.empty()) {
      EXPECT_EQ(st.msg, c.msg) << c.req.Method << " " << c.req.Path;
    }
    // The console keeps naming the server's path.
    const bool named = std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& l) { return l.find(dir_.string()) != std::string::npos; });
    EXPECT_EQ(named, c.req.Method != "Stat") << c.req.Method << " " << c.req.Path;
  }
  // Served as the current directory, whose paths the system names relative to it.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const root here("./", false);
  EXPECT_EQ(StatusOf(here.Fileread(Req("Get", "/nope.txt"))).msg, "open /nope.txt: " + nf);
  EXPECT_EQ(StatusOf(here.Filecmd(Req("Mkdir", "/x/y"))).msg, "mkdir /x: " + SysText("Not a directory", 3));
  EXPECT_EQ(StatusOf(here.Filecmd(Req("Rename", "/gone", 0, "/z"))).msg, "rename /gone /z: " + nf);
  EXPECT_EQ(StatusOf(here.Filewrite(Req("Put", "/full", sftp::kFxfWrite))).msg, "invalid argument");
  auto list = here.Filelist(Req("List", "/missing"));
  EXPECT_EQ(StatusOf(list).msg, SysText("No such file or directory", 2));
  fs::current_path(cwd);
}

// The file system of a path, as the system reports its size; a read-only session marks it
// read-only.
TEST_F(DiskTest, StatvfsOfTheServedFileSystem) {
  Put("docs/a.txt", "x");
  const fs::space_info space = fs::space(dir_);
  for (const char* path : {"/", "/docs", "/docs/a.txt"}) {
    platform::FsStats st;
    EXPECT_EQ(Lines([&] {
                auto r = rw_->Statvfs(Req("Statvfs", path));
                ASSERT_TRUE(r.ok()) << r.error().msg;
                st = *r;
              }),
              (L{std::string("> Statvfs ") + path, "< Sending file system information"}));
    EXPECT_GT(st.frsize, 0u);
    EXPECT_EQ(st.blocks * st.frsize, space.capacity) << path;
    EXPECT_LE(st.bavail, st.bfree);
    EXPECT_GT(st.namemax, 0u);
    EXPECT_EQ(st.flag & platform::fsflag::kReadOnly, 0u);
  }
  auto ro = ro_->Statvfs(Req("Statvfs", "/"));
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->flag & platform::fsflag::kReadOnly, platform::fsflag::kReadOnly);

  auto lines = Lines([&] { EXPECT_EQ(StatusOf(rw_->Statvfs(Req("Statvfs", "/missing"))).code, sftp::kFxNoSuchFile); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("! Error: statvfs ", 0), 0u) << lines[1];
}

TEST_F(DiskTest, ListingsAndStatus) {
  Put("docs/a.txt", "12345");
  Put("docs/B.txt", "");
  Put("docs/.hidden", "");
  fs::create_directories(dir_ / "docs/sub");
  // Links where the system lets a test make them.
  const bool links = MakeSymlink("a.txt", dir_ / "docs/link") && MakeSymlink("docs", dir_ / "current");
  const int n = links ? 5 : 4;
  fs::create_directories(dir_ / "releases");

  std::shared_ptr<sftp::ListerAt> l;
  EXPECT_EQ(Lines([&] { l = *rw_->Filelist(Req("List", "/docs")); }),
            (L{"> List /docs", "< Sending directory list"}));
  std::vector<FileInfo> page(10);
  sftp::ListResult lr = l->ListAt(page, 0);
  ASSERT_EQ(lr.n, n);
  EXPECT_TRUE(lr.status.error().IsEof());
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(page[static_cast<size_t>(i)].name);
  EXPECT_EQ(names, links ? (std::vector<std::string>{".hidden", "B.txt", "a.txt", "link", "sub"})
                         : (std::vector<std::string>{".hidden", "B.txt", "a.txt", "sub"}));
  if (links) {
    EXPECT_EQ(page[3].mode & platform::mode::kTypeMask, platform::mode::kSymlink);
  }
  EXPECT_TRUE(page[static_cast<size_t>(n - 1)].isDir);
  EXPECT_EQ(page[2].size, 5);

  if (links) {
    // Through a link to a directory: the directory's entries.
    auto viaLink = rw_->Filelist(Req("List", "/current"));
    ASSERT_TRUE(viaLink.ok());
    EXPECT_EQ((*viaLink)->ListAt(page, 0).n, n);
  }

  // A snapshot: later changes are not seen.
  Put("docs/later.txt", "");
  EXPECT_EQ(l->ListAt(page, 0).n, n);

  for (const char* p : {"/docs/a.txt", "/missing"}) {
    auto lines = Lines([&] {
      auto r = rw_->Filelist(Req("List", p));
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(platform::IsBareSysError(r.error()));
      EXPECT_EQ(StatusOf(r).code, sftp::kFxNoSuchFile);
    });
    EXPECT_EQ(lines, (L{std::string("> List ") + p, std::string("! Error: ") + p + " is not a directory"}));
  }

  EXPECT_EQ(Lines([&] { EXPECT_EQ(StatusOf(rw_->Filelist(Req("Stat", "/missing"))).code, sftp::kFxNoSuchFile); }),
            (L{"> Stat /missing", "< Informing client that the object does not exist"}));
  std::shared_ptr<sftp::ListerAt> s;
  const std::string statPath = links ? "/docs/link" : "/docs/a.txt";
  EXPECT_EQ(Lines([&] { s = *rw_->Filelist(Req("Stat", statPath)); }),
            (L{"> Stat " + statPath, "< Sending object information"}));
  FileInfo one;
  lr = s->ListAt(std::span<FileInfo>(&one, 1), 0);
  EXPECT_EQ(lr.n, 1);
  EXPECT_TRUE(lr.status.ok());
  EXPECT_EQ(one.size, 5);  // the link's target
  EXPECT_EQ(one.mode & platform::mode::kTypeMask, platform::mode::kRegular);
  auto rootStat = rw_->Filelist(Req("Stat", "/"));
  ASSERT_TRUE(rootStat.ok());
  EXPECT_EQ((*rootStat)->ListAt(std::span<FileInfo>(&one, 1), 0).n, 1);
  EXPECT_TRUE(one.isDir);

  if (links) {
    EXPECT_EQ(Lines([&] { s = *rw_->Filelist(Req("Readlink", "/current")); }),
              (L{"> Readlink /current", "< Sending symlink information"}));
    s->ListAt(std::span<FileInfo>(&one, 1), 0);
    EXPECT_EQ(one.name, "docs");  // the link's text
  }
  auto lines = Lines([&] { EXPECT_EQ(StatusOf(rw_->Filelist(Req("Readlink", "/gone"))).code, sftp::kFxNoSuchFile); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("! Error: stat ", 0), 0u);
  // Other methods: no lister, no error, no line.
  EXPECT_EQ(Lines([&] {
              auto r = rw_->Filelist(Req("Get", "/"));
              ASSERT_TRUE(r.ok());
              EXPECT_EQ(*r, nullptr);
            }),
            L{});
}

TEST(ListAt, Paging) {
  auto make = [](size_t n) {
    std::vector<FileInfo> v(n);
    for (size_t i = 0; i < n; ++i) v[i].name = std::to_string(i);
    return listerat(std::move(v));
  };
  struct Case {
    size_t entries, page;
    int64_t offset;
    int64_t n;
    bool eol;
  } cases[] = {
      {250, 100, 0, 100, false}, {250, 100, 100, 100, false}, {250, 100, 200, 50, true},
      {250, 100, 250, 0, true},  {100, 100, 0, 100, false},   {100, 100, 100, 0, true},
      {100, 100, 99, 1, true},   {1, 1, 0, 1, false},         {0, 100, 0, 0, true},
      {5, 100, 1000, 0, true},
  };
  for (const auto& c : cases) {
    listerat l = make(c.entries);
    std::vector<FileInfo> page(c.page);
    sftp::ListResult r = l.ListAt(page, c.offset);
    EXPECT_EQ(r.n, c.n) << c.entries << "/" << c.offset;
    EXPECT_EQ(!r.status.ok() && r.status.error().IsEof(), c.eol) << c.entries << "/" << c.offset;
    if (c.n > 0) {
      EXPECT_EQ(page[0].name, std::to_string(c.offset));
    }
  }
}

// Open listings hold their packed bytes against the session's and the process's budgets:
// a listing that does not fit in either is refused and takes nothing, and a listing gives
// its bytes back when it goes.
TEST(ListAt, ListingsHoldTheirBytesAgainstBothBudgets) {
  std::vector<FileInfo> entries(100);
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].name = "entry-" + std::to_string(i);
    entries[i].size = static_cast<int64_t>(i);
    entries[i].isDir = i % 2 == 0;
  }
  const size_t one = listerat(entries).Bytes();
  auto session = std::make_shared<ListingBudget>(2 * one);
  ListingBudget process(3 * one);
  auto a = listerat::Budgeted(entries, session, process);
  auto b = listerat::Budgeted(entries, session, process);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(session->Used(), 2 * one);
  // The session is full: refused, and the process's budget is left as it was.
  auto c = listerat::Budgeted(entries, session, process);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().msg.starts_with("too many open directory listings (at most ")) << c.error().msg;
  EXPECT_TRUE(c.error().msg.ends_with(" MiB of entries in a session)")) << c.error().msg;
  EXPECT_EQ(process.Used(), 2 * one);
  // Another session fills the process's budget: refused, and its own budget is left empty.
  auto other = std::make_shared<ListingBudget>(10 * one);
  auto d = listerat::Budgeted(entries, other, process);
  ASSERT_TRUE(d.ok());
  auto e = listerat::Budgeted(entries, other, process);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().msg.ends_with(" MiB of entries in all sessions)")) << e.error().msg;
  EXPECT_EQ(other->Used(), one);

  // The packed entries read back as they went in.
  std::vector<FileInfo> page(entries.size());
  ASSERT_EQ((*a)->ListAt(page, 0).n, 100);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(page[i].name, entries[i].name);
    EXPECT_EQ(page[i].size, entries[i].size);
    EXPECT_EQ(page[i].isDir, entries[i].isDir);
  }

  a->reset();
  EXPECT_EQ(session->Used(), one);
  EXPECT_EQ(process.Used(), 2 * one);
  EXPECT_TRUE(listerat::Budgeted(entries, session, process).ok());  // taken and given back at once
  EXPECT_EQ(process.Used(), 2 * one);
}

TEST_F(DiskTest, WrapperWritesFromEightThreadsLandInPlace) {
  auto w = rw_->Filewrite(Req("Put", "/par.bin", sftp::kFxfWrite | sftp::kFxfCreat | sftp::kFxfTrunc));
  ASSERT_TRUE(w.ok());
  uint64_t up = glob::GetBytesUp();
  constexpr size_t kBlock = 32768;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int k = t; k < 64; k += 8) {
        std::vector<uint8_t> b(kBlock, static_cast<uint8_t>(k));
        EXPECT_TRUE((*w)->WriteAt(b, static_cast<int64_t>(k * kBlock)).status.ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(glob::GetBytesUp(), up + 64 * kBlock);
  std::string got = Get("par.bin");
  ASSERT_EQ(got.size(), 64 * kBlock);
  for (size_t k = 0; k < 64; ++k) EXPECT_EQ(static_cast<uint8_t>(got[k * kBlock + 17]), k);
  // A write far beyond the end leaves zero bytes in the gap.
  EXPECT_TRUE((*w)->WriteAt(std::vector<uint8_t>{1}, 3 * 1024 * 1024).status.ok());
  EXPECT_EQ(Get("par.bin")[3 * 1024 * 1024 - 1], '\0');

  auto* fw = dynamic_cast<FileWrapper*>(w->get());
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->Name(), (dir_ / "par.bin").string());
  EXPECT_EQ(fw->Size(), 3 * 1024 * 1024 + 1);
  EXPECT_FALSE(fw->IsDir());
  EXPECT_TRUE(fw->AsWriterAt().ok());
  EXPECT_TRUE(fw->Truncate(10).ok());
  EXPECT_EQ(fw->Size(), 10);
}

TEST(DiskHandler, RootAndServerPaths) {
  sftp::Handlers h = DiskHandler("./", false);
  const root* r = dynamic_cast<const root*>(h.FileGet.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(dynamic_cast<const root*>(h.FilePut.get()), r);
  EXPECT_EQ(dynamic_cast<const root*>(h.FileCmd.get()), r);
  EXPECT_EQ(dynamic_cast<const root*>(h.FileList.get()), r);
  sftp::Handlers other = DiskHandler("./", false);
  EXPECT_NE(dynamic_cast<const root*>(h.FileGet.get()), dynamic_cast<const root*>(other.FileGet.get()));

  // The served directory is made absolute on Windows; an empty one serves the current
  // directory, never the top of the drive or file system.
  const std::string cwd = fs::current_path().string();
  const std::string drive = cwd.substr(0, 2);
  struct Case {
    std::string dir;
    std::string client;
    std::string server;
  };
  const std::vector<Case> cases =
      kOnWindows ? std::vector<Case>{
                       {"./", "/docs/a.txt", cwd + "\\docs\\a.txt"},
                       {"", "/docs", cwd + "\\docs"},
                       {".", "/", cwd},
                       {"C:\\data", "/", "C:\\data"},
                       {"C:\\data\\", "/docs/a.txt", "C:\\data\\docs\\a.txt"},
                       {"D:/x", "/a/b", "D:\\x\\a\\b"},
                       {drive, "/a", cwd + "\\a"},  // the drive's current directory
                       {"\\\\srv\\share", "/x", "\\\\srv\\share\\x"},
                       // The root of the current drive, never a server named by the client.
                       {"/", "/tmp", drive + "\\tmp"},
                       {"\\", "/host/share/f", drive + "\\host\\share\\f"},
                   }
                 : std::vector<Case>{
                       {"./", "/docs/a.txt", "docs/a.txt"},
                       {"./", "/", "."},
                       {"", "/docs", "docs"},
                       {"", "/", "."},
                       {"/srv/share", "/", "/srv/share"},
                       {"/srv/share/", "/docs/a.txt", "/srv/share/docs/a.txt"},
                       {"../up", "/x", "../up/x"},
                       {"/", "/tmp", "/tmp"},
                   };
  for (const auto& c : cases) {
    auto p = root(c.dir, false).ServerPath(c.client);
    ASSERT_TRUE(p.ok()) << c.dir << " " << c.client << ": " << p.error().msg;
    EXPECT_EQ(*p, c.server) << c.dir << " " << c.client;
  }
}

// Client paths that would leave the served directory on Windows (a drive, a share, a device,
// a stream), refused before any system call with every form of the served directory; elsewhere
// the same texts are plain names inside it.
TEST(DiskHandler, ClientPathsStayInsideTheServedDirectory) {
  const char* dirs[] = {"", ".", "./", "/", "\\", "sub", "C:\\data", "\\\\srv\\share"};
  const char* hostile[] = {
      "/C:/windows/win.ini", "/Z:/tmp/planted.txt", "/C:", "/c:x", "/a.txt:s", "/a.txt::$DATA",
      "/CONOUT$", "/conin$.txt", "/CONIN$", "/Clock$", "/NUL", "/aux.log", "/COM\xC2\xB9", "/lpt\xC2\xB3.txt",
      "/COM0", "/x/con", "/x/../../..", "/..", "/trail.", "/a?b",
  };
  for (const char* dir : dirs) {
    const root rt(dir, false);
    if (!kOnWindows && (dir[0] == 'C' || dir[0] == '\\')) continue;
    for (const char* client : hostile) {
      auto p = rt.ServerPath(client, "open");
      const bool climbs = std::string_view(client).find("..") != std::string_view::npos;
      if (kOnWindows || climbs) {
        ASSERT_FALSE(p.ok()) << dir << " " << client << " -> " << *p;
        EXPECT_EQ(p.error().msg.rfind("open ", 0), 0u) << p.error().msg;
      } else {
        ASSERT_TRUE(p.ok()) << dir << " " << client;
      }
    }
  }
}

// A client path that names a drive or another file's stream on Windows ("C:\x" arrives
// cleaned to "/C:/x") gets a clean error there and touches nothing, inside the served
// directory or out of it; elsewhere such names are ordinary.
TEST_F(DiskTest, ClientPathsWithDrivesAndStreams) {
  Put("a.txt", "base");
  const std::string paths[] = {sftp::CleanClientPath("C:\\wl_client_drive"), "/a.txt:s", "/NUL", "/dir./f"};
  for (const auto& p : paths) {
    auto w = rw_->Filewrite(Req("Put", p, sftp::kFxfWrite | sftp::kFxfCreat));
    auto m = rw_->Filecmd(Req("Mkdir", p));
    if (kOnWindows) {
      EXPECT_EQ(StatusOf(w).code, sftp::kFxFailure) << p;
      EXPECT_EQ(StatusOf(m).code, sftp::kFxFailure) << p;
    } else {
      EXPECT_EQ(StatusOf(w).code, p == "/C:/wl_client_drive" || p == "/dir./f" ? sftp::kFxNoSuchFile : sftp::kFxOk) << p;
    }
  }
  if (kOnWindows) {
    EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "a.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists("C:\\wl_client_drive"));
    EXPECT_EQ(Get("a.txt"), "base");
  }
}

}  // namespace
}  // namespace svc
