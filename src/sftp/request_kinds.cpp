#include "sftp/request_kinds.h"

#include <array>

#include "sftp/codec.h"

namespace sftp {
namespace {

// The field layouts of requests, after the type byte. Bytes after the last field a request
// kind uses are left unread, as clients that send more have always been served.
namespace fields {

bool Version(wl::WireReader& rd, Request&) {
  uint32_t version = 0;
  return rd.U32(version);
}
bool Handle(wl::WireReader& rd, Request& r) { return rd.U32(r.id) && rd.String(r.handle); }
bool HandleOffsetLength(wl::WireReader& rd, Request& r) {
  return Handle(rd, r) && rd.U64(r.offset) && rd.U32(r.len);
}
bool HandleOffsetData(wl::WireReader& rd, Request& r) {
  return Handle(rd, r) && rd.U64(r.offset) && rd.String(r.data);
}
// Attribute flags, then the attribute fields they announce (checked where they are used).
bool HandleAttrs(wl::WireReader& rd, Request& r) {
  if (!Handle(rd, r) || !rd.U32(r.attrFlags)) return false;
  r.attrs = rd.Rest();
  return true;
}
bool Path(wl::WireReader& rd, Request& r) { return rd.U32(r.id) && rd.String(r.path); }
bool TwoPaths(wl::WireReader& rd, Request& r) { return Path(rd, r) && rd.String(r.path2); }
bool PathAttrs(wl::WireReader& rd, Request& r) {
  if (!Path(rd, r) || !rd.U32(r.attrFlags)) return false;
  r.attrs = rd.Rest();
  return true;
}
// A path and attributes that are not looked at.
bool PathAnyAttrs(wl::WireReader& rd, Request& r) {
  if (!Path(rd, r)) return false;
  r.attrs = rd.Rest();
  return true;
}
bool PathOpenFlagsAttrs(wl::WireReader& rd, Request& r) {
  if (!Path(rd, r) || !rd.U32(r.pflags)) return false;
  r.attrs = rd.Rest();
  return true;
}
// The extension name; the served extensions carry two paths, or one (statvfs).
bool Extended(wl::WireReader& rd, Request& r) {
  if (!rd.U32(r.id) || !rd.String(r.extName)) return false;
  if (r.extName == kExtHardlink || r.extName == kExtPosixRename) {
    return rd.String(r.path) && rd.String(r.path2);
  }
  if (r.extName == kExtStatvfs) return rd.String(r.path);
  return true;
}

}  // namespace fields

using enum Lane;
using enum AtDispatch;
using Ops = Operations;

constexpr RequestKind kRequestKinds[] = {
    // type        lane        at dispatch     fields                      operation
    {kFxpInit,     kSingle,    kNothing,       fields::Version,            &Ops::Init},
    {kFxpOpen,     kSingle,    kNothing,       fields::PathOpenFlagsAttrs, &Ops::Open},
    {kFxpClose,    kSingle,    kTakeOutHandle, fields::Handle,             &Ops::Close},
    {kFxpRead,     kReadWrite, kOrderRead,     fields::HandleOffsetLength, &Ops::Read},
    {kFxpWrite,    kReadWrite, kOrderWrite,    fields::HandleOffsetData,   &Ops::Write},
    {kFxpLstat,    kSingle,    kNothing,       fields::Path,               &Ops::Stat},
    {kFxpFstat,    kSingle,    kNothing,       fields::Handle,             &Ops::Fstat},
    {kFxpSetstat,  kSingle,    kNothing,       fields::PathAttrs,          &Ops::Setstat},
    {kFxpFsetstat, kSingle,    kNothing,       fields::HandleAttrs,        &Ops::Fsetstat},
    {kFxpOpendir,  kSingle,    kNothing,       fields::Path,               &Ops::Opendir},
    {kFxpReaddir,  kSingle,    kNothing,       fields::Handle,             &Ops::Readdir},
    {kFxpRemove,   kSingle,    kNothing,       fields::Path,               &Ops::Remove},
    {kFxpMkdir,    kSingle,    kNothing,       fields::PathAnyAttrs,       &Ops::Mkdir},
    {kFxpRmdir,    kSingle,    kNothing,       fields::Path,               &Ops::Rmdir},
    {kFxpRealpath, kSingle,    kNothing,       fields::Path,               &Ops::Realpath},
    {kFxpStat,     kSingle,    kNothing,       fields::Path,               &Ops::Stat},
    {kFxpRename,   kSingle,    kNothing,       fields::TwoPaths,           &Ops::Rename},
    {kFxpReadlink, kSingle,    kNothing,       fields::Path,               &Ops::Readlink},
    {kFxpSymlink,  kSingle,    kNothing,       fields::TwoPaths,           &Ops::Symlink},
    {kFxpExtended, kSingle,    kNothing,       fields::Extended,           &Ops::Extended},
};

// The table by packet type; building it fails to compile when a type is listed twice.
constexpr auto kByType = [] {
  std::array<const RequestKind*, 256> byType{};
  for (const RequestKind& k : kRequestKinds) {
    if (byType[k.type] != nullptr) throw "packet type listed twice";
    byType[k.type] = &k;
  }
  return byType;
}();

}  // namespace

const RequestKind* FindRequestKind(uint8_t type) { return kByType[type]; }

}  // namespace sftp
