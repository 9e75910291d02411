/*
 * Builds the SFTP reply packets and the values inside them, and interprets client paths and
 * attribute blocks. A DATA reply is sized first, filled by the read behind its header, and given
 * that header last. The other replies open a ReplyWriter on the caller's buffer, append their
 * fields in wire order and let its destructor fill in the length. Errors travel as wl::Error until
 * StatusFor turns them into a code and message.
 */
#include "sftp/codec.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "common/path_clean.h"
#include "platform/localtime.h"

namespace sftp {
namespace {
// Errors that carry their own SFTP status code keep it below this base.
constexpr int kStatusCodeBase = -2000;

// Writes one reply into a buffer: the length field and the type first, the length filled
// in once the reply is whole (when the writer goes).
class ReplyWriter : public wl::WireWriter<Buf> {
 public:
  // The zero holds the place of the length, which is unknown until the fields are in. It has to be
  // the first thing written, as the destructor patches offset 0.
  ReplyWriter(Buf& b, uint8_t type) : wl::WireWriter<Buf>(b), b_(b) {
    b_.resize(0);
    U32(0);
    U8(type);
  }
  // The length does not count its own four bytes: an ATTRS reply of 4 + 1 + 4 + 24 = 33 bytes
  // carries 29. The reply is unfinished while the writer lives, so it must go out of scope before
  // the buffer is sent.
  ~ReplyWriter() { wl::StoreBe32(b_.data(), static_cast<uint32_t>(b_.size() - 4)); }
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  void Attrs(const FileInfo& fi) {
    uint8_t attrs[kAttrsSize];
    EncodeAttrs(attrs, fi);
    Raw(attrs);
  }

 private:
  Buf& b_;
};

}  // namespace

std::string_view PacketTypeName(uint8_t type) {
  switch (type) {
    case kFxpInit: return "SSH_FXP_INIT";
    case kFxpVersion: return "SSH_FXP_VERSION";
    case kFxpOpen: return "SSH_FXP_OPEN";
    case kFxpClose: return "SSH_FXP_CLOSE";
    case kFxpRead: return "SSH_FXP_READ";
    case kFxpWrite: return "SSH_FXP_WRITE";
    case kFxpLstat: return "SSH_FXP_LSTAT";
    case kFxpFstat: return "SSH_FXP_FSTAT";
    case kFxpSetstat: return "SSH_FXP_SETSTAT";
    case kFxpFsetstat: return "SSH_FXP_FSETSTAT";
    case kFxpOpendir: return "SSH_FXP_OPENDIR";
    case kFxpReaddir: return "SSH_FXP_READDIR";
    case kFxpRemove: return "SSH_FXP_REMOVE";
    case kFxpMkdir: return "SSH_FXP_MKDIR";
    case kFxpRmdir: return "SSH_FXP_RMDIR";
    case kFxpRealpath: return "SSH_FXP_REALPATH";
    case kFxpStat: return "SSH_FXP_STAT";
    case kFxpRename: return "SSH_FXP_RENAME";
    case kFxpReadlink: return "SSH_FXP_READLINK";
    case kFxpSymlink: return "SSH_FXP_SYMLINK";
    case kFxpStatus: return "SSH_FXP_STATUS";
    case kFxpHandle: return "SSH_FXP_HANDLE";
    case kFxpData: return "SSH_FXP_DATA";
    case kFxpName: return "SSH_FXP_NAME";
    case kFxpAttrs: return "SSH_FXP_ATTRS";
    case kFxpExtended: return "SSH_FXP_EXTENDED";
    case kFxpExtendedReply: return "SSH_FXP_EXTENDED_REPLY";
    default: return "unknown";
  }
}

std::string CleanClientPath(std::string_view path) {
  std::string p;
  p.reserve(path.size() + 1);
  // Both kinds of slash count as a root here, so "a\b" becomes "/a/b" while "\a" gets no second
  // slash.
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) p.push_back('/');
  for (char c : path) p.push_back(c == '\\' ? '/' : c);
  // Rooted, so ".." never climbs above "/".
  return wl::CleanSlashPath(p);
}

wl::Error StatusError(uint32_t code, std::string msg) {
  // The code is stored as a distance below the base: status 8 becomes -2008, and StatusFor gets it
  // back as -2000 + 2008 = 8.
  return wl::Error(std::move(msg), kStatusCodeBase - static_cast<int>(code));
}

wl::Error Unsupported() { return StatusError(kFxOpUnsupported, "operation unsupported"); }

StatusReply StatusFor(const wl::Status& st) {
  if (st.ok()) return {kFxOk, ""};
  const wl::Error& e = st.error();
  // System errors are sorted out first. What is left is either a code made by StatusError, the end
  // of a file or listing, or a plain failure.
  switch (platform::ClassifyError(e)) {
    case platform::ErrorKind::NotExist: return {kFxNoSuchFile, e.msg};
    case platform::ErrorKind::Permission: return {kFxPermissionDenied, e.msg};
    case platform::ErrorKind::Other: return {kFxFailure, e.msg};
    case platform::ErrorKind::NotSystem: break;
  }
  if (e.code <= kStatusCodeBase) return {static_cast<uint32_t>(kStatusCodeBase - e.code), e.msg};
  if (e.IsEof()) return {kFxEof, "EOF"};
  return {kFxFailure, e.msg};
}

uint32_t PermissionsWord(uint32_t mode) {
  uint32_t type = mode & platform::mode::kTypeMask;
  switch (type) {
    case platform::mode::kDirectory:
    case platform::mode::kSymlink:
    case platform::mode::kCharDevice:
    case platform::mode::kBlockDevice:
    case platform::mode::kFifo:
    case platform::mode::kSocket:
      break;
    default:
      // Type bits that match none of the cases, zero included, are reported as a regular file.
      type = platform::mode::kRegular;
  }
  return type | (mode & 07777);
}

// out must have room for kAttrsSize bytes. The flags leave out owner and group, so the permissions
// follow the size directly, at offset 12.
void EncodeAttrs(uint8_t* out, const FileInfo& fi) {
  wl::StoreBe32(out, kAttrSize | kAttrPermissions | kAttrAcModTime);
  wl::StoreBe64(out + 4, static_cast<uint64_t>(fi.size));
  wl::StoreBe32(out + 12, PermissionsWord(fi.mode));
  // Times outside 32 bits wrap: -1 goes out as 0xFFFFFFFF.
  uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(fi.mtime));
  wl::StoreBe32(out + 16, t);
  wl::StoreBe32(out + 20, t);
}

std::string ModeWord(uint32_t mode, bool isDir) {
  namespace m = platform::mode;
  std::string s(10, '-');
  uint32_t type = mode & m::kTypeMask;
  // isDir wins over the type bits, so an entry marked as a directory shows 'd' whatever its mode
  // says.
  if (isDir || type == m::kDirectory) {
    s[0] = 'd';
  } else if (type == m::kCharDevice) {
    s[0] = 'c';
  } else if (type == m::kBlockDevice) {
    s[0] = 'b';
  } else if (type == m::kSymlink) {
    s[0] = 'l';
  } else if (type == m::kSocket) {
    s[0] = 's';
  } else if (type == m::kFifo) {
    s[0] = 'p';
  }
  // A special bit shares the place of the execute bit, and its case tells whether execute is set
  // as well: 04755 shows "rws" for the owner, 04644 shows "rwS".
  auto exec = [](bool x, bool special, char set, char unsetX) {
    if (special) return x ? set : unsetX;
    return x ? 'x' : '-';
  };
  const char* rw = "rw";
  for (int g = 0; g < 3; ++g) {
    // Groups run owner, group, others. For 0750 and g = 1 the shift is 3 and bits is 5, so 'r'
    // lands in s[4] and s[5] stays '-'.
    uint32_t bits = (mode >> (6 - 3 * g)) & 7;
    if (bits & 4) s[1 + 3 * g] = rw[0];
    if (bits & 2) s[2 + 3 * g] = rw[1];
  }
  s[3] = exec(mode & 0100, mode & m::kSetUid, 's', 'S');
  s[6] = exec(mode & 0010, mode & m::kSetGid, 's', 'S');
  s[9] = exec(mode & 0001, mode & m::kSticky, 't', 'T');
  return s;
}

namespace {

// Appends v right-aligned in a field of at least width characters.
void AppendRight(std::string& out, int64_t v, size_t width) {
  // An int64_t takes at most 20 characters with its sign, so to_chars cannot run out of room.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, v);
  size_t n = static_cast<size_t>(res.ptr - digits);
  if (n < width) out.append(width - n, ' ');
  out.append(digits, n);
}

// Appends v (0 to 99) as two digits, zero-padded.
void AppendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void AppendLongName(std::string& out, const FileInfo& fi, int64_t now) {
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = platform::LocalTime(fi.mtime);
  out += ModeWord(fi.mode, fi.isDir);
  out += ' ';
  AppendRight(out, fi.isDir ? 0 : 1, 4);
  out += " root     root     ";
  AppendRight(out, fi.size, 8);
  out += ' ';
  // Taking the remainder twice keeps the index within 0 to 11 even for a negative month: -1 gives
  // 11.
  out.append(kMonths[((tm.tm_mon % 12) + 12) % 12], 3);
  out += ' ';
  AppendRight(out, tm.tm_mday, 2);
  out += ' ';
  // Older than half a year: the year instead of the time of day.
  if (fi.mtime < now - 15768000) {
    // Width 5 matches "HH:MM", so the names after it stay aligned: 2021 is written as " 2021".
    AppendRight(out, int64_t{tm.tm_year} + 1900, 5);
  } else {
    AppendTwoDigits(out, tm.tm_hour);
    out += ':';
    AppendTwoDigits(out, tm.tm_min);
  }
  out += ' ';
  out += fi.name;
}

std::string LongName(const FileInfo& fi, int64_t now) {
  std::string out;
  AppendLongName(out, fi, now);
  return out;
}

// The fields carry no tags, so their place follows from the flags and the order of these reads;
// changing the order would misread the block.
std::optional<SetAttrs> DecodeSetAttrs(uint32_t flags, std::span<const uint8_t> attrs) {
  wl::WireReader r(attrs);
  SetAttrs a;
  a.flags = flags;
  if ((flags & kAttrSize) && !r.U64(a.size)) return std::nullopt;
  if ((flags & kAttrUidGid) && !(r.U32(a.uid) && r.U32(a.gid))) return std::nullopt;
  if ((flags & kAttrPermissions) && !r.U32(a.permissions)) return std::nullopt;
  if ((flags & kAttrAcModTime) && !(r.U32(a.atime) && r.U32(a.mtime))) return std::nullopt;
  if (flags & kAttrExtended) {
    uint32_t count = 0;
    if (!r.U32(count)) return std::nullopt;
    // count comes from the client, but the loop stops at the first string that attrs cannot
    // supply.
    for (uint32_t i = 0; i < count; ++i) {
      std::string_view name, data;
      if (!r.String(name) || !r.String(data)) return std::nullopt;
    }
  }
  return a;
}

void EncodeVersionReply(Buf& out) {
  ReplyWriter w(out, kFxpVersion);
  // After the version number come pairs of strings, an extension's name and then its version.
  w.U32(3);
  w.String(kExtHardlink);
  w.String("1");
  w.String(kExtPosixRename);
  w.String("1");
  w.String(kExtStatvfs);
  w.String("2");
}

void EncodeStatusReply(Buf& out, uint32_t id, const wl::Status& st) {
  StatusReply s = StatusFor(st);
  ReplyWriter w(out, kFxpStatus);
  w.U32(id);
  w.U32(s.code);
  w.String(s.msg);
  w.String("");
}

void EncodeHandleReply(Buf& out, uint32_t id, std::string_view handle) {
  ReplyWriter w(out, kFxpHandle);
  w.U32(id);
  w.String(handle);
}

void EncodeNameReply(Buf& out, uint32_t id, std::string_view name) {
  ReplyWriter w(out, kFxpName);
  w.U32(id);
  w.U32(1);
  w.String(name);
  w.String(name);
  // Attribute flags of 0 mean that no attribute fields follow.
  w.U32(0);
}

void EncodeListingReply(Buf& out, uint32_t id, std::span<const FileInfo> entries, int64_t now) {
  ReplyWriter w(out, kFxpName);
  w.U32(id);
  // The count goes out ahead of the entries, so each element of the span must be written below,
  // with none skipped.
  w.U32(static_cast<uint32_t>(entries.size()));
  // One long-name buffer for the whole page.
  std::string longName;
  for (const FileInfo& fi : entries) {
    w.String(fi.name);
    longName.clear();
    AppendLongName(longName, fi, now);
    w.String(longName);
    w.Attrs(fi);
  }
}

void EncodeAttrsReply(Buf& out, uint32_t id, const FileInfo& fi) {
  ReplyWriter w(out, kFxpAttrs);
  w.U32(id);
  w.Attrs(fi);
}

void EncodeStatvfsReply(Buf& out, uint32_t id, const platform::FsStats& st) {
  ReplyWriter w(out, kFxpExtendedReply);
  w.U32(id);
  // The order of this list is the order on the wire.
  for (uint64_t v : {st.bsize, st.frsize, st.blocks, st.bfree, st.bavail, st.files, st.ffree, st.favail, st.fsid,
                     st.flag, st.namemax}) {
    w.U64(v);
  }
}

// The span points into out, so out must not be grown or handed on until the read is over and
// FinishDataReply has run.
std::span<uint8_t> DataReplyRoom(Buf& out, size_t maxLen) {
  out.resize(kDataReplyHeader + maxLen);
  return {out.data() + kDataReplyHeader, maxLen};
}

// n must not exceed the maxLen given to DataReplyRoom, or the reply would take in bytes that no
// read filled. With n = 100 the buffer is cut to 113 bytes, the packet length is 109 and the data
// length 100.
void FinishDataReply(Buf& out, uint32_t id, size_t n) {
  out.resize(kDataReplyHeader + n);
  uint8_t* h = out.data();
  wl::StoreBe32(h, static_cast<uint32_t>(kDataReplyHeader - 4 + n));
  h[4] = kFxpData;
  wl::StoreBe32(h + 5, id);
  wl::StoreBe32(h + 9, static_cast<uint32_t>(n));
}

}  // namespace sftp
