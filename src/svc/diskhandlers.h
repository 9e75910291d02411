// The session root and its four disk handlers: downloads and uploads (Fileread, Filewrite),
// file commands (Filecmd), listings, file status and the file system's space (Filelist,
// Statvfs). Every handler logs one line when it starts and one when it ends, naming the
// cleaned client path only; the status texts that go back to the client name it too, never
// the path on the server's disk. A read-only
// session refuses every method that changes the served tree (uploads, Mkdir, Rmdir, Remove,
// Rename, Setstat) with "permission denied", right after the line it starts with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "sftp/handlers.h"

namespace svc {

using FileRequest = sftp::FileRequest;
using FileInfo = sftp::FileInfo;

// One session's served directory and read-only switch; never changed after it is made.
class root final : public sftp::FileReader,
                   public sftp::FileWriter,
                   public sftp::FileCmder,
                   public sftp::FileLister {
 public:
  root(std::string rootDir, bool readOnly);

  wl::Result<std::shared_ptr<sftp::ReaderAt>> Fileread(const FileRequest& r) const override;
  wl::Result<std::shared_ptr<sftp::WriterAt>> Filewrite(const FileRequest& r) const override;
  wl::Status Filecmd(const FileRequest& r) const override;
  wl::Result<std::shared_ptr<sftp::ListerAt>> Filelist(const FileRequest& r) const override;
  // The file system of the path; a read-only session marks it read-only.
  wl::Result<platform::FsStats> Statvfs(const FileRequest& r) const override;

  // The server-side path of a cleaned client path, built beneath the served directory and
  // checked to lie inside it; a refusal reads "<op> <path>: <description>" as the system's
  // errors of that operation do.
  wl::Result<std::string> ServerPath(const std::string& clientPath, std::string_view op = "open") const;
  // An error of a request as the client is told it: the server paths that the system's text
  // names given as the request's client paths (the console shows the text as it is).
  wl::Error ClientError(wl::Error e, const FileRequest& r) const;

  const std::string& RootDir() const { return rootDir; }
  bool ReadOnly() const { return readOnly; }
  // The served directory as opened when the session started: every file call goes through it.
  const platform::ServedTree& Tree() const { return tree_; }

 private:
  std::string rootDir;
  bool readOnly;
  platform::ServedTree tree_;
};

// An ordered, unchanging list of file-status entries, read page by page.
class listerat final : public sftp::ListerAt {
 public:
  explicit listerat(std::vector<FileInfo> entries) : entries_(std::move(entries)) {}
  sftp::ListResult ListAt(std::span<FileInfo> page, int64_t offset) const override;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<FileInfo> entries_;
};

// Makes one root of the served directory and the read-only switch; all four handlers are
// that root. An empty directory serves the current directory.
sftp::Handlers DiskHandler(const std::string& rootDir, bool readOnly);

}  // namespace svc
