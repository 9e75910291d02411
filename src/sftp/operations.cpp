/*
 * Carries requests out and turns each outcome, success or failure, into one encoded reply buffer
 * from the pool. Every path gives back a reply, because replies leave strictly in arrival order
 * and a missing one would hold up all later ones. Client paths are cleaned before a handler sees
 * them. Open and Opendir fill an entry, ask a handler for its reader, writer or lister, and only
 * then enter it in the table, where the handle-based operations find it. Status and link queries
 * go through a lister of one entry, while changes by path share one command helper.
 */
#include "sftp/operations.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/fs.h"
#include "sftp/codec.h"
#include "sftp/limits.h"

namespace sftp {

Buf Operations::StatusReply(uint32_t id, const wl::Status& st) {
  Buf b = pool_.Get();
  EncodeStatusReply(b, id, st);
  return b;
}

// The version reply carries no request id, so the request itself is not looked at.
Buf Operations::Init(const Request&) {
  Buf b = pool_.Get();
  EncodeVersionReply(b);
  return b;
}

// ---- handles ----

// Enters a handle that OPEN or OPENDIR opened and gives its HANDLE reply.
Buf Operations::Opened(const Request& r, const std::string& handle, std::shared_ptr<OpenEntry> e) {
  // Entered before the reply is encoded, so the client cannot learn of a handle that a lookup
  // would miss.
  table_.Enter(handle, std::move(e));
  Buf b = pool_.Get();
  EncodeHandleReply(b, r.id, handle);
  return b;
}

Buf Operations::Open(const Request& r) {
  std::string handle = table_.NextHandle();
  // The failure returns below need no undo: they drop the entry, and its destructor gives the slot
  // under the cap back.
  auto e = table_.NewEntry();
  if (!e) return StatusReply(r.id, table_.TooManyHandles());
  e->req.Path = CleanClientPath(r.path);
  e->req.Flags = r.pflags;
  // Creating or truncating counts as writing even without the write flag: read with create (0x09)
  // goes to the write handler, and gets its reader from the writer.
  constexpr uint32_t kWriteFlags = kFxfWrite | kFxfAppend | kFxfCreat | kFxfTrunc;
  if (r.pflags & kWriteFlags) {
    e->req.Method = "Put";
    auto w = handlers_.FilePut->Filewrite(e->req);
    if (!w.ok()) return StatusReply(r.id, w.error());
    e->writer = std::move(*w);
    // Opened for reading too: the handle reads through the same open file, when its writer
    // can read.
    if (r.pflags & kFxfRead) e->reader = std::dynamic_pointer_cast<ReaderAt>(e->writer);
  } else if (r.pflags & kFxfRead) {
    e->req.Method = "Get";
    auto rd = handlers_.FileGet->Fileread(e->req);
    if (!rd.ok()) return StatusReply(r.id, rd.error());
    e->reader = std::move(*rd);
  } else {
    // Reached when neither reading nor any write flag is set, for example with kFxfExcl (0x20)
    // alone.
    return StatusReply(r.id, wl::Error("bad file flags"));
  }
  return Opened(r, handle, std::move(e));
}

Buf Operations::Opendir(const Request& r) {
  std::string handle = table_.NextHandle();
  auto e = table_.NewEntry();
  if (!e) return StatusReply(r.id, table_.TooManyHandles());
  e->req.Path = CleanClientPath(r.path);
  e->req.Method = "List";
  auto l = handlers_.FileList->Filelist(e->req);
  if (!l.ok()) {
    wl::Error err = l.error();
    // A bare "not found" gets the client's path in front of it.
    if (platform::IsBareSysError(err)) err = platform::PathError("", e->req.Path, err.code);
    return StatusReply(r.id, err);
  }
  // A lister that is empty without an error is answered as a path that does not exist.
  if (!*l) return StatusReply(r.id, platform::PathError("", e->req.Path, platform::NotExistCode()));
  e->lister = std::move(*l);
  return Opened(r, handle, std::move(e));
}

Buf Operations::Close(const Request& r) {
  // No lookup here, as the entry has already left the table; it is empty for a handle that was not
  // open, such as one closed twice.
  if (!r.entry) return StatusReply(r.id, BadHandle());
  return StatusReply(r.id, r.entry->Close());
}

// ---- reads, writes, listings ----

Buf Operations::Read(const Request& r) {
  auto e = r.entry ? r.entry : table_.Lookup(r.handle);
  if (!e) return StatusReply(r.id, BadHandle());
  // Also the answer for a handle opened for both ways whose writer cannot read.
  if (!e->reader) return StatusReply(r.id, wl::Error("unexpected read packet"));
  uint32_t len = std::min(r.len, kMaxReadLength);
  Buf b = pool_.Get(kDataReplyHeader + len);
  IoResult io = e->reader->ReadAt(DataReplyRoom(b, len), static_cast<int64_t>(r.offset));
  // The end of the file is an error only when no bytes came with it. In a file of 100 bytes, a
  // READ at 60 gives 40 bytes as DATA, and the next one at 100 gets the EOF status.
  bool eof = !io.status.ok() && io.status.error().IsEof();
  if (io.status.ok() || (eof && io.n > 0)) {
    FinishDataReply(b, r.id, io.n);
  } else {
    EncodeStatusReply(b, r.id, io.status);
  }
  return b;
}

Buf Operations::Write(const Request& r) {
  auto e = r.entry ? r.entry : table_.Lookup(r.handle);
  if (!e) return StatusReply(r.id, BadHandle());
  if (!e->writer) return StatusReply(r.id, wl::Error("unexpected write packet"));
  if (r.mustWait) e->WaitForEarlierWrites(r.Span());
  IoResult io = e->writer->WriteAt(r.data, static_cast<int64_t>(r.offset));
  // Done after a failed write too: a span left among the running writes would block every later
  // write that overlaps it.
  if (r.registered) e->WriteDone(r.seq);
  return StatusReply(r.id, io.status);
}

Buf Operations::Readdir(const Request& r) {
  auto e = table_.Lookup(r.handle);
  if (!e) return StatusReply(r.id, BadHandle());
  if (!e->lister) return StatusReply(r.id, wl::Error("unexpected dir packet"));
  // Held until the reply is encoded, since the encoder reads the names from the shared page.
  std::lock_guard lk(e->listMu);
  e->page.resize(kReaddirPage);
  ListResult lr = e->lister->ListAt(e->page, e->sent);
  e->sent += lr.n;
  bool eol = !lr.status.ok() && lr.status.error().IsEof();
  if (!lr.status.ok() && !eol) return StatusReply(r.id, lr.status);
  // A short last page goes out as a normal listing and the end is told by the next call: 250
  // entries give pages of 100, 100 and 50, then EOF.
  if (eol && lr.n == 0) return StatusReply(r.id, wl::Error::Eof());
  Buf b = pool_.Get();
  // The page keeps its full size and may hold entries of an earlier page past the count, so only
  // the first lr.n are encoded.
  EncodeListingReply(b, r.id, std::span<const FileInfo>(e->page).first(static_cast<size_t>(lr.n)),
                     static_cast<int64_t>(std::time(nullptr)));
  return b;
}

// ---- file status ----

// The one entry of a status or link lister, or an error.
wl::Result<FileInfo> Operations::OneEntry(const char* method, const std::string& path) {
  FileRequest fr;
  fr.Method = method;
  fr.Path = path;
  auto l = handlers_.FileList->Filelist(fr);
  if (!l.ok()) return l.error();
  FileInfo fi;
  // Only the count decides, as the lister may mark the end of its list along with the single
  // entry.
  if (*l && (*l)->ListAt(std::span<FileInfo>(&fi, 1), 0).n == 1) return fi;
  return platform::PathError("stat", path, platform::NotExistCode());
}

Buf Operations::StatOf(uint32_t id, const std::string& path) {
  auto fi = OneEntry("Stat", path);
  if (!fi.ok()) return StatusReply(id, fi.error());
  Buf b = pool_.Get();
  EncodeAttrsReply(b, id, *fi);
  return b;
}

Buf Operations::Stat(const Request& r) { return StatOf(r.id, CleanClientPath(r.path)); }

Buf Operations::Fstat(const Request& r) {
  auto e = table_.Lookup(r.handle);
  if (!e) return StatusReply(r.id, BadHandle());
  // Looks the opening path up afresh instead of asking the open file.
  return StatOf(r.id, e->req.Path);
}

Buf Operations::SetstatOf(const Request& r, const std::string& path, const OpenEntry* handle) {
  FileRequest fr;
  fr.Method = "Setstat";
  fr.Path = path;
  fr.Flags = r.attrFlags;
  fr.Attrs.assign(r.attrs.begin(), r.attrs.end());
  if (handle) {
    fr.HandleReader = handle->reader;
    fr.HandleWriter = handle->writer;
  }
  return StatusReply(r.id, handlers_.FileCmd->Filecmd(fr));
}

Buf Operations::Setstat(const Request& r) { return SetstatOf(r, CleanClientPath(r.path), nullptr); }

Buf Operations::Fsetstat(const Request& r) {
  auto e = table_.Lookup(r.handle);
  if (!e) return StatusReply(r.id, BadHandle());
  return SetstatOf(r, e->req.Path, e.get());
}

Buf Operations::Readlink(const Request& r) {
  auto fi = OneEntry("Readlink", CleanClientPath(r.path));
  if (!fi.ok()) return StatusReply(r.id, fi.error());
  Buf b = pool_.Get();
  // The lister gives the link's text as the name of its entry.
  EncodeNameReply(b, r.id, fi->name);
  return b;
}

// Works on the text of the path alone: no handler is asked, so a path that does not exist gets an
// answer too.
Buf Operations::Realpath(const Request& r) {
  Buf b = pool_.Get();
  EncodeNameReply(b, r.id, CleanClientPath(r.path));
  return b;
}

// ---- commands ----

// A file command on the request's path, and with withTarget on its second path too.
Buf Operations::Cmd(const Request& r, const char* method, bool withTarget) {
  FileRequest fr;
  fr.Method = method;
  fr.Path = CleanClientPath(r.path);
  if (withTarget) fr.Target = CleanClientPath(r.path2);
  return StatusReply(r.id, handlers_.FileCmd->Filecmd(fr));
}

Buf Operations::Remove(const Request& r) { return Cmd(r, "Remove", false); }
Buf Operations::Mkdir(const Request& r) { return Cmd(r, "Mkdir", false); }
Buf Operations::Rmdir(const Request& r) { return Cmd(r, "Rmdir", false); }
Buf Operations::Rename(const Request& r) { return Cmd(r, "Rename", true); }
Buf Operations::Symlink(const Request& r) { return Cmd(r, "Symlink", true); }

Buf Operations::Statvfs(const Request& r) {
  FileRequest fr;
  fr.Method = "Statvfs";
  fr.Path = CleanClientPath(r.path);
  auto st = handlers_.FileList->Statvfs(fr);
  if (!st.ok()) return StatusReply(r.id, st.error());
  Buf b = pool_.Get();
  EncodeStatvfsReply(b, r.id, *st);
  return b;
}

Buf Operations::Extended(const Request& r) {
  if (r.extName == kExtHardlink) return Cmd(r, "Link", true);
  // Shares its method name with the plain rename, so the handler cannot tell the two apart.
  if (r.extName == kExtPosixRename) return Cmd(r, "Rename", true);
  if (r.extName == kExtStatvfs) return Statvfs(r);
  return StatusReply(r.id, Unsupported());
}

}  // namespace sftp
