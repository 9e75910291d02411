// The operations of the request server: one function per kind of request, each carrying a
// decoded request out through the session's handlers and handle table and giving back its
// whole reply, encoded by the codec.
//
// Reads and writes run on many threads at once; every other operation runs on one thread at
// a time, in arrival order (see request_kinds.h for which is which).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "sftp/buffer.h"
#include "sftp/handle_table.h"
#include "sftp/handlers.h"
#include "sftp/request.h"

namespace sftp {

class Operations {
 public:
  Operations(const Handlers& handlers, HandleTable& table, BufPool& pool)
      : handlers_(handlers), table_(table), pool_(pool) {}

  Buf Init(const Request& r);
  Buf Open(const Request& r);
  Buf Opendir(const Request& r);
  // Closes the entry the intake took out of the table at dispatch.
  Buf Close(const Request& r);
  // Reads up to kMaxReadLength bytes straight into the DATA reply. A handle not yet open when
  // the READ arrived is looked up again, as for a WRITE.
  Buf Read(const Request& r);
  // A handle not yet open when the WRITE arrived is looked up again: a client may send it
  // before its OPEN has been answered. A closed one is never found again.
  Buf Write(const Request& r);
  Buf Readdir(const Request& r);
  // STAT and LSTAT alike: links are followed.
  Buf Stat(const Request& r);
  Buf Fstat(const Request& r);
  Buf Setstat(const Request& r);
  Buf Fsetstat(const Request& r);
  Buf Readlink(const Request& r);
  Buf Realpath(const Request& r);
  Buf Remove(const Request& r);
  Buf Mkdir(const Request& r);
  Buf Rmdir(const Request& r);
  Buf Rename(const Request& r);
  Buf Symlink(const Request& r);
  // The three extensions that are served; "operation unsupported" for any other.
  Buf Extended(const Request& r);

 private:
  Buf StatusReply(uint32_t id, const wl::Status& st);
  Buf Opened(const Request& r, const std::string& handle, std::shared_ptr<OpenEntry> e);
  Buf StatOf(uint32_t id, const std::string& path);
  // A set-status of path; with handle, of that handle's open file (a directory handle has
  // none, and its path is changed).
  Buf SetstatOf(const Request& r, const std::string& path, const OpenEntry* handle);
  Buf Cmd(const Request& r, const char* method, bool withTarget);
  // statvfs@openssh.com: the file system of the request's path.
  Buf Statvfs(const Request& r);
  wl::Result<FileInfo> OneEntry(const char* method, const std::string& path);

  const Handlers& handlers_;
  HandleTable& table_;
  BufPool& pool_;
};

}  // namespace sftp
