#include "svc/diskhandlers.h"

#include <algorithm>
#include <cerrno>

#include "glob/counters.h"
#include "logger/logger.h"
#include "platform/fs.h"
#include "sftp/codec.h"
#include "sftp/wire.h"
#include "svc/osfilewrapper.h"

namespace svc {
namespace {

wl::Error PermissionDenied() { return wl::Error("permission denied"); }

void LogErr(std::string_view text) { logger::Err("! Error: " + std::string(text)); }

// The read-only rule of every changing command: logs and gives the refusal.
bool refusedReadOnly(bool readOnly, wl::Status* out) {
  if (!readOnly) return false;
  LogErr("this is a read-only connection");
  *out = PermissionDenied();
  return true;
}

// The cleaned client path of the served directory itself.
constexpr std::string_view kServedDir = "/";

// The served directory stays where it is for the whole session: logs and gives the refusal
// when a command would delete it or move it, or put something in its place.
bool refusedServedDir(bool touchesIt, std::string_view what, wl::Status* out) {
  if (!touchesIt) return false;
  wl::Error e("the served directory cannot be " + std::string(what));
  LogErr(e.msg);
  *out = e;
  return true;
}

wl::Status Logged(wl::Status st, std::string_view okLine) {
  if (st.ok()) {
    logger::Out(okLine);
  } else {
    LogErr(st.error().msg);
  }
  return st;
}

}  // namespace

root::root(std::string dir, bool ro)
    // Joined with an empty directory a client path would name a path from the top of the
    // file system; serve the current directory instead.
    : rootDir(dir.empty() ? std::string(".") : std::move(dir)), readOnly(ro) {}

std::string root::ServerPath(const std::string& clientPath) const {
  std::string_view rel(clientPath);
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return platform::JoinPath(rootDir, rel);
}

wl::Result<std::shared_ptr<sftp::ReaderAt>> root::Fileread(const FileRequest& r) const {
  logger::In("> GET " + r.Path);
  auto f = platform::OpenRead(ServerPath(r.Path));
  if (!f.ok()) {
    LogErr(f.error().msg);
    return f.error();
  }
  logger::Out("< Sending " + r.Path);
  glob::AddFilesDn();
  return std::shared_ptr<sftp::ReaderAt>(std::make_shared<FileWrapper>(std::move(*f)));
}

wl::Result<std::shared_ptr<sftp::WriterAt>> root::Filewrite(const FileRequest& r) const {
  logger::In("> PUT " + r.Path);
  if (readOnly) {
    LogErr("this is a read-only connection");
    return PermissionDenied();
  }
  std::string path = ServerPath(r.Path);
  if (isDir(path)) {
    LogErr("conflict with existing directory name");
    return platform::InvalidArgument();
  }
  platform::WriteOpenMode m;
  m.trunc = (r.Flags & sftp::kFxfTrunc) != 0;
  // Create a missing file when asked to; keep an existing one unless TRUNC says otherwise.
  m.create = (r.Flags & sftp::kFxfCreat) != 0;
  // EXCL: the client wants a new file and must not lose an existing one.
  m.excl = (r.Flags & sftp::kFxfExcl) != 0;
  m.append = (r.Flags & sftp::kFxfAppend) != 0;
  auto f = platform::OpenWrite(path, m);
  if (!f.ok()) {
    LogErr(f.error().msg);
    return f.error();
  }
  logger::Out("< Receiving " + r.Path);
  glob::AddFilesUp();
  return std::shared_ptr<sftp::WriterAt>(std::make_shared<FileWrapper>(std::move(*f), m.append));
}

wl::Status root::Filecmd(const FileRequest& r) const {
  wl::Status st;
  if (r.Method == "Mkdir") {
    logger::In("> Make directory " + r.Path);
    if (refusedReadOnly(readOnly, &st)) return st;
    return Logged(platform::MkdirAll(ServerPath(r.Path)), "< Directory created");
  }
  if (r.Method == "Rmdir" || r.Method == "Remove") {
    logger::In("> Delete " + r.Path);
    if (refusedReadOnly(readOnly, &st)) return st;
    if (refusedServedDir(r.Path == kServedDir, "deleted", &st)) return st;
    return Logged(platform::Remove(ServerPath(r.Path)), "< Object deleted");
  }
  if (r.Method == "Rename") {
    logger::In("> Move/rename " + r.Path + " to " + r.Target);
    if (refusedReadOnly(readOnly, &st)) return st;
    if (refusedServedDir(r.Path == kServedDir || r.Target == kServedDir, "renamed", &st)) return st;
    return Logged(platform::Rename(ServerPath(r.Path), ServerPath(r.Target)), "< Object renamed");
  }
  if (r.Method == "Setstat") {
    logger::In("> Set metadata for " + r.Path);
    if (refusedReadOnly(readOnly, &st)) return st;
    return setstat(r);
  }
  if (r.Method == "Link") {
    logger::In("> Link " + r.Path);
    LogErr("links are not supported");
    return wl::Error("hard links not suopported");
  }
  if (r.Method == "Symlink") {
    logger::In("> Symlink " + r.Path);
    LogErr("symlinks are not supported");
    return wl::Error("symlinks not suopported");
  }
  return wl::Ok();
}

wl::Status root::setstat(const FileRequest& r) const {
  // Never apply a size from bytes the client did not send.
  if (!sftp::AttrsFit(r.Flags, r.Attrs)) {
    wl::Error e("attributes shorter than their flags announce");
    LogErr(e.msg);
    return e;
  }
  auto f = platform::OpenWrite(ServerPath(r.Path), platform::WriteOpenMode{});
  if (!f.ok()) {
    LogErr(f.error().msg);
    return f.error();
  }
  if (r.Flags & sftp::kAttrSize) {
    uint64_t size = sftp::LoadU64(r.Attrs.data());
    wl::Status st = f->Truncate(static_cast<int64_t>(size));
    if (!st.ok()) {
      LogErr(st.error().msg);
      (void)f->Close();
      return st;
    }
  }
  logger::Out("< Metadata set");
  (void)f->Close();
  return wl::Ok();
}

wl::Result<std::shared_ptr<sftp::ListerAt>> root::Filelist(const FileRequest& r) const {
  std::string path = ServerPath(r.Path);
  if (r.Method == "List") {
    logger::In("> List " + r.Path);
    if (!isDir(path)) {
      LogErr(r.Path + " is not a directory");
      return platform::SysError(ENOENT);
    }
    auto resolved = platform::ResolveLinks(path);
    if (!resolved.ok()) {
      LogErr("cannot list " + r.Path);
      return resolved.error();
    }
    auto entries = platform::ReadDir(*resolved);
    if (!entries.ok()) {
      LogErr("cannot list " + r.Path);
      return entries.error();
    }
    logger::Out("< Sending directory list");
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<listerat>(std::move(*entries)));
  }
  if (r.Method == "Stat") {
    logger::In("> Stat " + r.Path);
    auto st = platform::Stat(path);
    if (!st.ok()) {
      if (platform::ClassifyError(st.error()) == platform::ErrorKind::NotExist) {
        logger::Out("< Informing client that the object does not exist");
      } else {
        LogErr(st.error().msg);
      }
      return st.error();
    }
    logger::Out("< Sending object information");
    return std::shared_ptr<sftp::ListerAt>(
        std::make_shared<listerat>(std::vector<FileInfo>{std::move(*st)}));
  }
  if (r.Method == "Readlink") {
    logger::In("> Readlink " + r.Path);
    auto st = platform::Stat(path);
    if (!st.ok()) {
      LogErr(st.error().msg);
      return st.error();
    }
    logger::Out("< Sending symlink information");
    return std::shared_ptr<sftp::ListerAt>(
        std::make_shared<listerat>(std::vector<FileInfo>{std::move(*st)}));
  }
  return std::shared_ptr<sftp::ListerAt>();
}

sftp::ListResult listerat::ListAt(std::span<FileInfo> page, int64_t offset) const {
  sftp::ListResult r;
  if (offset < 0 || static_cast<uint64_t>(offset) >= entries_.size()) {
    r.status = wl::Error::Eof();
    return r;
  }
  size_t from = static_cast<size_t>(offset);
  size_t n = std::min(page.size(), entries_.size() - from);
  std::copy_n(entries_.begin() + static_cast<std::ptrdiff_t>(from), n, page.begin());
  r.n = static_cast<int64_t>(n);
  if (n < page.size()) r.status = wl::Error::Eof();
  return r;
}

bool isDir(const std::string& path) {
  auto st = platform::Stat(path);
  return st.ok() && st->isDir;
}

sftp::Handlers DiskHandler(const std::string& rootDir, bool readOnly) {
  auto r = std::make_shared<const root>(rootDir, readOnly);
  return sftp::Handlers{r, r, r, r};
}

}  // namespace svc

