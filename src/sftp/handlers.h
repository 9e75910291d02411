// What the SFTP request server asks of the file service: the request a handler receives,
// the status entries it gives back, and the four handler interfaces (read, write, command,
// list) that the request server calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace sftp {

// Open flags of an open request.
constexpr uint32_t kFxfRead = 0x01;
constexpr uint32_t kFxfWrite = 0x02;
constexpr uint32_t kFxfAppend = 0x04;
constexpr uint32_t kFxfCreat = 0x08;
constexpr uint32_t kFxfTrunc = 0x10;
constexpr uint32_t kFxfExcl = 0x20;

// Attribute flags of an attribute block.
constexpr uint32_t kAttrSize = 0x1;
constexpr uint32_t kAttrUidGid = 0x2;
constexpr uint32_t kAttrPermissions = 0x4;
constexpr uint32_t kAttrAcModTime = 0x8;
constexpr uint32_t kAttrExtended = 0x80000000u;

class ReaderAt;
class WriterAt;

// One request as a handler receives it; made afresh for each call, never changed.
struct FileRequest {
  std::string Method;            // "Get", "Put", "Setstat", "Rename", "List", "Stat", ...
  std::string Path;              // cleaned client path: "/", "/docs/a.txt"
  uint32_t Flags = 0;            // open flags ("Get", "Put") or attribute flags ("Setstat")
  std::vector<uint8_t> Attrs;    // "Setstat": the attribute fields after the flags, undecoded
  std::string Target;            // "Rename", "Link": new path; "Symlink": link path; cleaned
  // "Setstat" on a file handle (FSETSTAT): the handle's reader and writer (one of them may be
  // empty), so that the handler changes the handle's own open file, whatever its path names
  // now. Both empty otherwise (Path is then the one to change).
  std::shared_ptr<ReaderAt> HandleReader;
  std::shared_ptr<WriterAt> HandleWriter;
};

// The status of one file: what listings and status requests give back.
using FileInfo = platform::FileStat;

// Count and error of a positional read or write. A read that reaches the end of the file
// gives the bytes read with Error::Eof().
struct IoResult {
  size_t n = 0;
  wl::Status status;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills buf from off until it is full or the file ends. Safe from many threads at once.
  virtual IoResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  virtual wl::Status Close() = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  // Writes all of data at off. Safe from many threads at once.
  virtual IoResult WriteAt(std::span<const uint8_t> data, int64_t off) = 0;
  virtual wl::Status Close() = 0;
};

// Count copied into a page, with Error::Eof() as the end-of-list marker.
struct ListResult {
  int64_t n = 0;
  wl::Status status;
};

class ListerAt {
 public:
  virtual ~ListerAt() = default;
  // Copies entries from offset into page; marks the end of the list when it copied fewer
  // entries than the page holds.
  virtual ListResult ListAt(std::span<FileInfo> page, int64_t offset) const = 0;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual wl::Result<std::shared_ptr<ReaderAt>> Fileread(const FileRequest& r) const = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual wl::Result<std::shared_ptr<WriterAt>> Filewrite(const FileRequest& r) const = 0;
};

class FileCmder {
 public:
  virtual ~FileCmder() = default;
  virtual wl::Status Filecmd(const FileRequest& r) const = 0;
};

class FileLister {
 public:
  virtual ~FileLister() = default;
  // Gives nullptr and no error for a method it does not serve.
  virtual wl::Result<std::shared_ptr<ListerAt>> Filelist(const FileRequest& r) const = 0;
  // The file system of r.Path (Method "Statvfs").
  virtual wl::Result<platform::FsStats> Statvfs(const FileRequest& r) const = 0;
};

// The four handlers of one session.
struct Handlers {
  std::shared_ptr<const FileReader> FileGet;
  std::shared_ptr<const FileWriter> FilePut;
  std::shared_ptr<const FileCmder> FileCmd;
  std::shared_ptr<const FileLister> FileList;
};

}  // namespace sftp
