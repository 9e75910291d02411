// SFTP version 3 packet numbers, client path cleaning, and the encoding of replies: every
// reply packet, attribute blocks, long names and the mapping from an error to a status code
// and message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sftp/buffer.h"
#include "sftp/handlers.h"
#include "common/wire.h"

namespace sftp {

// Packet types.
enum : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpFstat = 8,
  kFxpSetstat = 9,
  kFxpFsetstat = 10,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRealpath = 16,
  kFxpStat = 17,
  kFxpRename = 18,
  kFxpReadlink = 19,
  kFxpSymlink = 20,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
  kFxpExtended = 200,
  kFxpExtendedReply = 201,
};

// Status codes this server sends.
enum : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxOpUnsupported = 8,
};

// The name of a packet type as the protocol gives it, "unknown" for other numbers.
std::string_view PacketTypeName(uint8_t type);

// The extensions the VERSION reply announces, all served: the first two as EXTENDED requests
// with two paths, the third with one path.
constexpr std::string_view kExtHardlink = "hardlink@openssh.com";
constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
constexpr std::string_view kExtStatvfs = "statvfs@openssh.com";

// A client path cleaned: backslashes become slashes, the path is made absolute, "." and
// ".." are resolved lexically without ever going above "/", no trailing slash.
std::string CleanClientPath(std::string_view path);

// An error that carries an SFTP status code of its own.
wl::Error StatusError(uint32_t code, std::string msg);
// "operation unsupported".
wl::Error Unsupported();

// The status code and message that a result becomes.
struct StatusReply {
  uint32_t code = kFxOk;
  std::string msg;
};
StatusReply StatusFor(const wl::Status& st);

// The permissions word of an attribute block for a file-status mode.
uint32_t PermissionsWord(uint32_t mode);
// The attribute block of a file-status entry: flags 13, size, permissions, the
// modification time (low 32 bits) as access and modification time.
constexpr size_t kAttrsSize = 4 + 8 + 4 + 4 + 4;
void EncodeAttrs(uint8_t* out, const FileInfo& fi);

// The ten-character type and permission word of a long name ("drwxr-xr-x").
std::string ModeWord(uint32_t mode, bool isDir);
// The ls-style long name of an entry; now (seconds since 1970) decides between the year
// and the time of day. Dates are in the local time zone.
std::string LongName(const FileInfo& fi, int64_t now);
// The same long name appended to out.
void AppendLongName(std::string& out, const FileInfo& fi, int64_t now);

// The fields of an attribute block that a set-status request carries, with the flags that
// announce them (the others stay 0).
struct SetAttrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0, mtime = 0;  // seconds since 1970, unsigned
};
// Reads the fields that flags announce from attrs (extended attributes are passed over);
// nothing when attrs holds fewer bytes than they need.
std::optional<SetAttrs> DecodeSetAttrs(uint32_t flags, std::span<const uint8_t> attrs);

// ---- Replies ----
// Each encoder empties out and writes one whole reply packet into it, length field first.

// VERSION 3 with the three extensions above.
void EncodeVersionReply(Buf& out);
// STATUS with the code and message of st (see StatusFor) and an empty language tag.
void EncodeStatusReply(Buf& out, uint32_t id, const wl::Status& st);
void EncodeHandleReply(Buf& out, uint32_t id, std::string_view handle);
// NAME of one entry whose filename and long name are both name, with empty attributes
// (the reply to REALPATH and READLINK).
void EncodeNameReply(Buf& out, uint32_t id, std::string_view name);
// NAME of a page of a listing: each entry's name, long name (see LongName) and attributes.
void EncodeListingReply(Buf& out, uint32_t id, std::span<const FileInfo> entries, int64_t now);
void EncodeAttrsReply(Buf& out, uint32_t id, const FileInfo& fi);
// EXTENDED_REPLY to statvfs@openssh.com: the eleven fields of st, each an unsigned 64-bit
// number, in the order of FsStats.
void EncodeStatvfsReply(Buf& out, uint32_t id, const platform::FsStats& st);

// DATA, built around a read that goes straight into the reply: DataReplyRoom sizes out for
// the header and up to maxLen data bytes and gives the room behind the header;
// FinishDataReply writes the header for the n bytes read there and cuts the reply to them.
constexpr size_t kDataReplyHeader = 4 + 1 + 4 + 4;  // length, type, id, data length
std::span<uint8_t> DataReplyRoom(Buf& out, size_t maxLen);
void FinishDataReply(Buf& out, uint32_t id, size_t n);

}  // namespace sftp
