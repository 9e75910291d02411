#include "svc/diskhandlers.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "glob/counters.h"
#include "logger/logger.h"
#include "platform/fs.h"
#include "sftp/codec.h"
#include "svc/osfilewrapper.h"

namespace svc {
namespace {

wl::Error PermissionDenied() { return wl::Error("permission denied"); }

void LogErr(std::string_view text) { logger::Err("! Error: " + std::string(text)); }
void LogErr(logger::Batch& lines, std::string_view text) {
  lines.Add(logger::Kind::Err, "! Error: " + std::string(text));
}

wl::Status Logged(wl::Status st, std::string_view okLine) {
  if (st.ok()) {
    logger::Out(okLine);
  } else {
    LogErr(st.error().msg);
  }
  return st;
}

using ListerResult = wl::Result<std::shared_ptr<sftp::ListerAt>>;

// ---- commands (Filecmd) ----

wl::Status Mkdir(const root& rt, const FileRequest& r) {
  return Logged(rt.Tree().MkdirAll(r.Path), "< Directory created");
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

// Rmdir and Remove alike: a file or an empty directory.
wl::Status Remove(const root& rt, const FileRequest& r) {
  wl::Status st;
  if (refusedServedDir(r.Path == kServedDir, "deleted", &st)) return st;
  return Logged(rt.Tree().Remove(r.Path), "< Object deleted");
}

wl::Status Rename(const root& rt, const FileRequest& r) {
  wl::Status st;
  if (refusedServedDir(r.Path == kServedDir || r.Target == kServedDir, "renamed", &st)) return st;
  return Logged(rt.Tree().Rename(r.Path, r.Target), "< Object renamed");
}

// The open file of a set-status request on a file handle; nothing for one on a path (or on
// a handle without a file of this service behind it).
const platform::File* HandleFile(const FileRequest& r) {
  if (auto* w = dynamic_cast<const FileWrapper*>(r.HandleWriter.get())) return &w->RealFile;
  if (auto* rd = dynamic_cast<const FileWrapper*>(r.HandleReader.get())) return &rd->RealFile;
  return nullptr;
}

// The permission bits a client may set: the nine of owner, group and others, and the sticky
// bit on a directory (which keeps others' files there from being removed). Set-user-id and
// set-group-id never: with them a file would run as its owner (root, when the server runs as
// root), or a directory would hand its group on.
uint32_t clientPermissions(uint32_t perm, bool isDir) {
  return (perm & platform::mode::kPerm) | (isDir ? perm & platform::mode::kSticky : 0);
}

// An owner and group a client may give: each the one the file has already, or the one of
// the server process itself. Anything else would hand the file to another account.
bool ownerAllowed(const sftp::SetAttrs& a, const platform::FileStat& now) {
  return (a.uid == now.uid || a.uid == platform::ProcessUid()) && (a.gid == now.gid || a.gid == platform::ProcessGid());
}

// The attributes of a set-status request applied one after another (size, permissions,
// times, owner and group), stopping at the first that fails: on a handle's own open file,
// even when its path has been renamed or replaced since the open, or else on the path,
// links followed. A path is opened for its status only, so that a directory, or a file that
// may not be written, takes the other attributes; only a change of size opens it for writing.
wl::Status applySetstat(const root& rt, const FileRequest& r, const sftp::SetAttrs& a) {
  const platform::File* f = HandleFile(r);
  platform::File byPath;
  if (!f) {
    // A path that does not exist is an error, even with nothing to change.
    auto o = rt.Tree().OpenStatus(r.Path);
    if (!o.ok()) return o.error();
    byPath = std::move(*o);
    f = &byPath;
  }
  platform::FileStat now;
  if (a.flags & (sftp::kAttrPermissions | sftp::kAttrUidGid)) {
    auto st = f->Stat();
    if (!st.ok()) return st.error();
    now = std::move(*st);
  }
  // An owner or group is given to nobody else: refused before anything of the request is done.
  if ((a.flags & sftp::kAttrUidGid) && !ownerAllowed(a, now)) return platform::PathError("chown", f->Path(), EPERM);
  if (a.flags & sftp::kAttrSize) {
    const auto size = static_cast<int64_t>(a.size);
    if (f != &byPath) {
      if (wl::Status st = f->Truncate(size); !st.ok()) return st;
    } else {
      auto o = rt.Tree().OpenWrite(r.Path, platform::WriteOpenMode{});
      if (!o.ok()) return o.error();
      if (wl::Status st = o->Truncate(size); !st.ok()) return st;
    }
  }
  if (a.flags & sftp::kAttrPermissions) {
    if (wl::Status st = platform::SetPermissions(*f, clientPermissions(a.permissions, now.isDir)); !st.ok()) return st;
  }
  if (a.flags & sftp::kAttrAcModTime) {
    if (wl::Status st = platform::SetTimes(*f, platform::FileTimes{a.atime, a.mtime}); !st.ok()) return st;
  }
  if (a.flags & sftp::kAttrUidGid) {
    if (wl::Status st = platform::SetOwner(*f, a.uid, a.gid); !st.ok()) return st;
  }
  return wl::Ok();
}

wl::Status Setstat(const root& rt, const FileRequest& r) {
  wl::Status st;
  if (refusedServedDir(r.Path == kServedDir, "changed", &st)) return st;
  // Never apply a size from bytes the client did not send.
  auto a = sftp::DecodeSetAttrs(r.Flags, r.Attrs);
  if (!a) {
    wl::Error e("attributes shorter than their flags announce");
    LogErr(e.msg);
    return e;
  }
  // Where files have no owner and group, a request to change them is refused before anything
  // else of it is applied.
  if ((a->flags & sftp::kAttrUidGid) && !platform::HasOwners()) {
    wl::Error e = sftp::Unsupported();
    LogErr(e.msg);
    return e;
  }
  return Logged(applySetstat(rt, r, *a), "< Metadata set");
}

wl::Status Link(const root&, const FileRequest&) {
  LogErr("links are not supported");
  return wl::Error("hard links not suopported");
}

wl::Status Symlink(const root&, const FileRequest&) {
  LogErr("symlinks are not supported");
  return wl::Error("symlinks not suopported");
}

// ---- listings and file status (Filelist) ----

// A path that cannot be looked up, or is no directory, is "not a directory"; one through a
// link that leads outside cannot be listed.
ListerResult List(const root& rt, const FileRequest& r) {
  if (auto lexical = rt.ServerPath(r.Path, "open"); !lexical.ok()) {
    LogErr(lexical.error().msg);
    return lexical.error();
  }
  auto st = rt.Tree().Stat(r.Path);
  if (!st.ok() && platform::IsOutside(st.error())) {
    LogErr("cannot list " + r.Path);
    return st.error();
  }
  if (!st.ok() || !st->isDir) {
    LogErr(r.Path + " is not a directory");
    return platform::SysError(platform::NotExistCode());
  }
  auto entries = rt.Tree().ReadDir(r.Path);
  if (!entries.ok()) {
    LogErr("cannot list " + r.Path);
    return entries.error();
  }
  auto listing = listerat::Budgeted(*entries, rt.Listings(), ProcessListingBudget());
  if (!listing.ok()) {
    LogErr(listing.error().msg);
    return listing.error();
  }
  logger::Out("< Sending directory list");
  return std::shared_ptr<sftp::ListerAt>(std::move(*listing));
}

// The status of one path, links followed, as a list of one entry. A path that does not
// exist is an answer for Stat (logged as one), an error for Readlink.
ListerResult OneEntry(const root& rt, const FileRequest& r, bool missingIsAnswer, std::string_view okLine) {
  auto st = rt.Tree().Stat(r.Path);
  if (!st.ok()) {
    if (missingIsAnswer && platform::ClassifyError(st.error()) == platform::ErrorKind::NotExist) {
      logger::Out("< Informing client that the object does not exist");
    } else {
      LogErr(st.error().msg);
    }
    return st.error();
  }
  logger::Out(okLine);
  return std::shared_ptr<sftp::ListerAt>(std::make_shared<listerat>(std::vector<FileInfo>{std::move(*st)}));
}

ListerResult Stat(const root& rt, const FileRequest& r) {
  return OneEntry(rt, r, true, "< Sending object information");
}

// A symbolic link gives the text stored in it, as the one entry's name; the client resolves
// that text as a path of its own, which the service then cleans and places under the served
// directory like any other. Anything else: the path's own status, its name as the entry's.
ListerResult Readlink(const root& rt, const FileRequest& r) {
  if (auto lexical = rt.ServerPath(r.Path, "readlink"); !lexical.ok()) {
    LogErr(lexical.error().msg);
    return lexical.error();
  }
  if (std::optional<std::string> text = rt.Tree().ReadLink(r.Path)) {
    logger::Out("< Sending symlink information");
    FileInfo fi;
    fi.name = std::move(*text);
    return std::shared_ptr<sftp::ListerAt>(std::make_shared<listerat>(std::vector<FileInfo>{std::move(fi)}));
  }
  return OneEntry(rt, r, false, "< Sending symlink information");
}

// ---- the methods ----

// A method of the four handlers: the line it logs when it starts (intro and the client path,
// with withTarget then " to " and the target), whether it changes the served tree (a
// read-only session refuses it right after that line), and what carries it out for Filecmd
// or Filelist (Fileread, Filewrite and Statvfs have one method each).
struct Method {
  std::string_view name;
  std::string_view intro;
  bool withTarget;
  bool changesTree;
  wl::Status (*cmd)(const root&, const FileRequest&);
  ListerResult (*list)(const root&, const FileRequest&);
};

constexpr Method kMethods[] = {
    // name      intro                  target changes cmd      list
    {"Get",      "> GET ",              false, false,  nullptr, nullptr},
    {"Put",      "> PUT ",              false, true,   nullptr, nullptr},
    {"Mkdir",    "> Make directory ",   false, true,   Mkdir,   nullptr},
    {"Rmdir",    "> Delete ",           false, true,   Remove,  nullptr},
    {"Remove",   "> Delete ",           false, true,   Remove,  nullptr},
    {"Rename",   "> Move/rename ",      true,  true,   Rename,  nullptr},
    {"Setstat",  "> Set metadata for ", false, true,   Setstat, nullptr},
    // Links are refused in every session, read-only or not, with their own texts.
    {"Link",     "> Link ",             false, false,  Link,    nullptr},
    {"Symlink",  "> Symlink ",          false, false,  Symlink, nullptr},
    {"List",     "> List ",             false, false,  nullptr, List},
    {"Stat",     "> Stat ",             false, false,  nullptr, Stat},
    {"Readlink", "> Readlink ",         false, false,  nullptr, Readlink},
    {"Statvfs",  "> Statvfs ",          false, false,  nullptr, nullptr},
};

// The method of a name; nothing for a name no handler serves.
constexpr const Method* FindMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

constexpr const Method& kGet = *FindMethod("Get");
constexpr const Method& kPut = *FindMethod("Put");
constexpr const Method& kStatvfs = *FindMethod("Statvfs");

// Adds the line the method starts with to lines; refuses a method that changes the tree in
// a read-only session. This is the one place that enforces the read-only switch.
wl::Status Begin(const Method& m, const FileRequest& r, bool readOnly, logger::Batch& lines) {
  std::string line(m.intro);
  line += r.Path;
  if (m.withTarget) {
    line += " to ";
    line += r.Target;
  }
  lines.Add(logger::Kind::In, line);
  if (m.changesTree && readOnly) {
    LogErr(lines, "this is a read-only connection");
    return PermissionDenied();
  }
  return wl::Ok();
}

// The same for the methods that log on their own: the lines are written at once.
wl::Status Begin(const Method& m, const FileRequest& r, bool readOnly) {
  logger::Batch lines;
  return Begin(m, r, readOnly, lines);
}

}  // namespace

root::root(std::string dir, bool ro)
    // Joined with an empty directory a client path would name a path from the top of the
    // file system; serve the current directory instead.
    : rootDir(dir.empty() ? std::string(".") : std::move(dir)), readOnly(ro), tree_(rootDir) {}

wl::Result<std::string> root::ServerPath(const std::string& clientPath, std::string_view op) const {
  return tree_.ServerPath(clientPath, op);
}

// The server path as an error names it: the one built beneath the served directory, or for a
// path refused as it stands the plain join that the refusal names.
wl::Error root::ClientError(wl::Error e, const FileRequest& r) const {
  auto named = [&](const std::string& clientPath) {
    auto p = ServerPath(clientPath);
    return p.ok() ? std::move(*p) : platform::JoinPath(tree_.Dir(), clientPath);
  };
  std::vector<std::pair<std::string, std::string_view>> paths{{named(r.Path), r.Path}};
  if (!r.Target.empty()) paths.emplace_back(named(r.Target), r.Target);
  return ClientText(std::move(e), tree_.Dir(), paths);
}

// Opening a file for a download or an upload logs nothing in between its lines, and they
// leave together.
wl::Result<std::shared_ptr<sftp::ReaderAt>> root::Fileread(const FileRequest& r) const {
  logger::Batch lines;
  if (wl::Status st = Begin(kGet, r, readOnly, lines); !st.ok()) return st.error();
  auto f = tree_.OpenRead(r.Path);
  if (!f.ok()) {
    LogErr(lines, f.error().msg);
    return ClientError(f.error(), r);
  }
  lines.Add(logger::Kind::Out, "< Sending " + r.Path);
  glob::AddFilesDn();
  return std::shared_ptr<sftp::ReaderAt>(std::make_shared<FileWrapper>(std::move(*f), false, r.Path, tree_.Dir()));
}

wl::Result<std::shared_ptr<sftp::WriterAt>> root::Filewrite(const FileRequest& r) const {
  logger::Batch lines;
  if (wl::Status st = Begin(kPut, r, readOnly, lines); !st.ok()) return st.error();
  platform::WriteOpenMode m;
  m.trunc = (r.Flags & sftp::kFxfTrunc) != 0;
  // Create a missing file when asked to; keep an existing one unless TRUNC says otherwise.
  m.create = (r.Flags & sftp::kFxfCreat) != 0;
  // EXCL: the client wants a new file and must not lose an existing one.
  m.excl = (r.Flags & sftp::kFxfExcl) != 0;
  m.append = (r.Flags & sftp::kFxfAppend) != 0;
  // A directory is never opened for writing, whatever the flags: only when the open fails is
  // it asked whether the path names one (a link to a directory counts as one).
  auto f = tree_.OpenWrite(r.Path, m);
  if (!f.ok()) {
    if (auto st = tree_.Stat(r.Path); st.ok() && st->isDir) {
      LogErr(lines, "conflict with existing directory name");
      return platform::InvalidArgument();
    }
    LogErr(lines, f.error().msg);
    return ClientError(f.error(), r);
  }
  lines.Add(logger::Kind::Out, "< Receiving " + r.Path);
  glob::AddFilesUp();
  return std::shared_ptr<sftp::WriterAt>(std::make_shared<FileWrapper>(std::move(*f), m.append, r.Path, tree_.Dir()));
}

wl::Status root::Filecmd(const FileRequest& r) const {
  const Method* m = FindMethod(r.Method);
  // Other methods do nothing and log nothing.
  if (!m || !m->cmd) return wl::Ok();
  if (wl::Status st = Begin(*m, r, readOnly); !st.ok()) return st;
  wl::Status st = m->cmd(*this, r);
  if (!st.ok()) return ClientError(st.error(), r);
  return st;
}

wl::Result<std::shared_ptr<sftp::ListerAt>> root::Filelist(const FileRequest& r) const {
  const Method* m = FindMethod(r.Method);
  // Other methods: no lister, no error, no line.
  if (!m || !m->list) return std::shared_ptr<sftp::ListerAt>();
  if (wl::Status st = Begin(*m, r, readOnly); !st.ok()) return st.error();
  auto l = m->list(*this, r);
  if (!l.ok()) return ClientError(l.error(), r);
  return l;
}

wl::Result<platform::FsStats> root::Statvfs(const FileRequest& r) const {
  if (wl::Status st = Begin(kStatvfs, r, readOnly); !st.ok()) return st.error();
  auto fs = tree_.FileSystemStats(r.Path);
  if (!fs.ok()) {
    LogErr(fs.error().msg);
    return ClientError(fs.error(), r);
  }
  if (readOnly) fs->flag |= platform::fsflag::kReadOnly;
  logger::Out("< Sending file system information");
  return fs;
}

bool ListingBudget::Take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > max_ || used > max_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

ListingBudget& ProcessListingBudget() {
  // Never destroyed: listings of sessions still ending may give their bytes back at exit.
  static ListingBudget& budget = *new ListingBudget(kListingBytesInAll);
  return budget;
}

listerat::listerat(const std::vector<FileInfo>& entries) {
  size_t nameBytes = 0;
  for (const FileInfo& fi : entries) nameBytes += fi.name.size();
  entries_.reserve(entries.size());
  names_.reserve(nameBytes);
  for (const FileInfo& fi : entries) {
    names_ += fi.name;
    entries_.push_back(Packed{fi.size, fi.mtime, fi.mode | (fi.isDir ? kDirBit : 0),
                              static_cast<uint32_t>(names_.size())});
  }
}

wl::Result<std::shared_ptr<listerat>> listerat::Budgeted(const std::vector<FileInfo>& entries,
                                                         std::shared_ptr<ListingBudget> session,
                                                         ListingBudget& process) {
  size_t nameBytes = 0;
  for (const FileInfo& fi : entries) nameBytes += fi.name.size();
  const size_t bytes = BytesFor(entries.size(), nameBytes);
  // Names past what an offset of the packed form can reach are beyond both budgets anyway.
  if (nameBytes > UINT32_MAX || !session->Take(bytes)) {
    return wl::Error("too many open directory listings (at most " + std::to_string(session->Max() >> 20) +
                     " MiB of entries in a session)");
  }
  if (!process.Take(bytes)) {
    session->Give(bytes);
    return wl::Error("too many open directory listings (at most " + std::to_string(process.Max() >> 20) +
                     " MiB of entries in all sessions)");
  }
  auto l = std::make_shared<listerat>(entries);
  l->heldSession_ = std::move(session);
  l->heldProcess_ = &process;
  l->held_ = bytes;
  return l;
}

listerat::~listerat() {
  if (heldSession_) heldSession_->Give(held_);
  if (heldProcess_) heldProcess_->Give(held_);
}

sftp::ListResult listerat::ListAt(std::span<FileInfo> page, int64_t offset) const {
  sftp::ListResult r;
  if (offset < 0 || static_cast<uint64_t>(offset) >= entries_.size()) {
    r.status = wl::Error::Eof();
    return r;
  }
  size_t from = static_cast<size_t>(offset);
  size_t n = std::min(page.size(), entries_.size() - from);
  for (size_t i = 0; i < n; ++i) {
    const Packed& p = entries_[from + i];
    const uint32_t start = from + i == 0 ? 0 : entries_[from + i - 1].nameEnd;
    FileInfo& fi = page[i];
    fi.name.assign(names_, start, p.nameEnd - start);
    fi.size = p.size;
    fi.mtime = p.mtime;
    fi.mode = p.mode & ~kDirBit;
    fi.isDir = (p.mode & kDirBit) != 0;
  }
  r.n = static_cast<int64_t>(n);
  if (n < page.size()) r.status = wl::Error::Eof();
  return r;
}

sftp::Handlers DiskHandler(const std::string& rootDir, bool readOnly) {
  auto r = std::make_shared<const root>(rootDir, readOnly);
  return sftp::Handlers{r, r, r, r};
}

}  // namespace svc

