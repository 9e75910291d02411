// SFTP version 3 packet numbers, client path cleaning, and the encoding of replies:
// attribute blocks, long names and the mapping from an error to a status code and message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sftp/handlers.h"
#include "sftp/wire.h"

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

// Whether attribute fields hold every field that their flags announce.
bool AttrsFit(uint32_t flags, std::span<const uint8_t> attrs);

}  // namespace sftp
