// File-system specifics of the operating system: open files with positional I/O, status
// lookups, directory reading, creation, removal, renaming and lexical path handling.
//
// Errors of a failed operation on a path read "<op> <path>: <system description>" (a rename
// names both paths) and carry the system error number in Error::code, so that callers can
// classify them with ClassifyError without knowing the system's numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

// Mode bits in the POSIX layout (which is also the layout SFTP uses on the wire).
namespace mode {
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kSocket = 0140000;
constexpr uint32_t kSymlink = 0120000;
constexpr uint32_t kRegular = 0100000;
constexpr uint32_t kBlockDevice = 0060000;
constexpr uint32_t kDirectory = 0040000;
constexpr uint32_t kCharDevice = 0020000;
constexpr uint32_t kFifo = 0010000;
constexpr uint32_t kSetUid = 04000;
constexpr uint32_t kSetGid = 02000;
constexpr uint32_t kSticky = 01000;
constexpr uint32_t kPerm = 0777;
}  // namespace mode

// The status of one file system object.
struct FileStat {
  std::string name;   // last element of the looked-up path, or the directory entry's name
  int64_t size = 0;   // bytes
  uint32_t mode = 0;  // type and permission bits, see namespace mode
  int64_t mtime = 0;  // modification time, whole seconds since 1970-01-01 00:00:00 UTC
  bool isDir = false;
  uint32_t uid = 0;   // owner and group (0 where files have none)
  uint32_t gid = 0;
};

// What kind of failure an error stands for, as the SFTP status mapping needs it.
enum class ErrorKind {
  NotSystem,   // not an error of the operating system
  NotExist,    // the file or path does not exist, or a path runs through a non-directory
  Permission,  // "operation not permitted"
  Other,       // any other system error (access denied, disk full, ...)
};
ErrorKind ClassifyError(const wl::Error& err);
// The system's error number for a file that does not exist (classified NotExist).
int NotExistCode();

// A bare system error: the system's description of err, nothing else.
wl::Error SysError(int err);
bool IsBareSysError(const wl::Error& err);
// The system's description of a system error number.
std::string SysErrorText(int err);
// "<op> <path>: <description>"; op may be empty (the text then starts with a blank).
wl::Error PathError(std::string_view op, std::string_view path, int err);
// The "invalid argument" error with its system number.
wl::Error InvalidArgument();

// How an existing or new file is opened for writing (always read and write access).
struct WriteOpenMode {
  bool create = false;  // create the file when missing (permission bits 0666 before the mask)
  bool trunc = false;   // cut an existing file to 0 bytes
  bool excl = false;    // refuse an existing file (implies create)
  bool append = false;  // every write goes to the end of the file (use File::Append)
};

// An open file; closed by Close or at destruction. Move-only.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  // The path with which the file was opened.
  const std::string& Path() const { return path_; }
  // The system's descriptor (on Windows the handle), for the functions of this layer that
  // work on an open file.
  int Native() const { return fd_; }

  // One positional read: bytes read, 0 at the end of the file. Safe from many threads.
  wl::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) const;
  // Positional write of all of data: bytes written, or an error after a partial write
  // (written reports how many went out in both cases). Safe from many threads.
  wl::Status WriteAt(std::span<const uint8_t> data, int64_t off, size_t* written) const;
  // Write of all of data at the end of the file (a file opened with append).
  wl::Status Append(std::span<const uint8_t> data, size_t* written) const;
  wl::Status Truncate(int64_t size) const;
  wl::Result<FileStat> Stat() const;
  // Closes the file; a file that is not open gives the invalid-argument error.
  wl::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// ---- The file system a path lies on ----

// Sizes and counts of a file system, in the fields of POSIX statvfs.
struct FsStats {
  uint64_t bsize = 0;    // preferred block size for I/O
  uint64_t frsize = 0;   // the unit of blocks, bfree and bavail
  uint64_t blocks = 0;   // size
  uint64_t bfree = 0;    // free
  uint64_t bavail = 0;   // free for this process
  uint64_t files = 0;    // file nodes
  uint64_t ffree = 0;
  uint64_t favail = 0;
  uint64_t fsid = 0;
  uint64_t flag = 0;     // fsflag bits
  uint64_t namemax = 0;  // longest file name
};
namespace fsflag {
constexpr uint64_t kReadOnly = 0x1;
constexpr uint64_t kNoSuid = 0x2;
}  // namespace fsflag

// The directory that client paths are built beneath, resolved once when a session starts.
// On Windows an absolute path: "" and "." the current directory, "/" and "\" the root of the
// current drive, "C:" that drive's current directory; refused (invalid name) unless it starts
// with a drive and its root or a whole "\\server\share". Elsewhere the directory cleaned as
// given, "" meaning ".".
wl::Result<std::string> ServedDir(std::string_view dir);

// A client's path (elements separated by "/") built beneath base, a ServedDir: "" and "."
// elements are skipped; "..", and on Windows every element that cannot be a plain name inside
// base (a drive, a share, a device, a stream, a reserved or invalid name), refuse the path
// with the invalid-name error "<op> <path>: <description>", before any system call. The result
// is checked element by element to lie inside base.
wl::Result<std::string> PathBeneath(std::string_view base, std::string_view clientPath, std::string_view op);

// dir, this system's separator and rel joined, and cleaned lexically by this system's rules
// (on Windows either slash separates, backslashes come out, and a volume name such as "C:"
// or "\\server\share" at the start stays).
std::string JoinPath(std::string_view dir, std::string_view rel);

// Times of a file, whole seconds since 1970-01-01 00:00:00 UTC.
struct FileTimes {
  int64_t atime = 0;
  int64_t mtime = 0;
};

// The served directory of one session, opened once, and the only way to its files: every
// call takes a client path ("/docs/a.txt", "/" for the directory itself), refuses it by
// PathBeneath's rules before any system call, and resolves it beneath the directory opened at
// the start, whatever has happened to the directory's own path since. Symbolic links (and on
// Windows junctions and mount points) are followed only while they stay inside: one that
// leads outside, placed by anyone or moved there by a rename, refuses the call with
// OutsideError's text. Error texts name the server path (PathBeneath's), as the operating
// system's errors do. Calls from many threads at once are safe.
class ServedTree {
 public:
  // dir by ServedDir's rules. When it cannot be opened as a directory every call fails with
  // that error, naming the call's own server path.
  explicit ServedTree(std::string_view dir);
  ServedTree(ServedTree&&) noexcept;
  ServedTree& operator=(ServedTree&&) noexcept;
  ~ServedTree();

  // The served directory as ServedDir gives it (as given when that refuses it).
  const std::string& Dir() const { return dir_; }
  // The server path of a client path, as the errors name it.
  wl::Result<std::string> ServerPath(std::string_view clientPath, std::string_view op) const {
    return PathBeneath(dir_, clientPath, op);
  }

  // Opens an existing regular file for reading only. Anything else (a directory, a pipe, a
  // device, a socket) is refused at once, before anything waits on it or reads from it.
  wl::Result<File> OpenRead(std::string_view clientPath) const;
  // Opens a regular file for reading and writing as m says; refuses other kinds as OpenRead.
  wl::Result<File> OpenWrite(std::string_view clientPath, WriteOpenMode m) const;
  // Opens what a client path names, of any kind, for its status and the changes of status
  // below (SetTimes, SetPermissions, SetOwner) only: its data can be neither read nor written.
  wl::Result<File> OpenStatus(std::string_view clientPath) const;
  // Status, links followed.
  wl::Result<FileStat> Stat(std::string_view clientPath) const;
  // Every entry of a directory except "." and "..", each with its own status (links not
  // followed), sorted by the bytes of their names.
  wl::Result<std::vector<FileStat>> ReadDir(std::string_view clientPath) const;
  // Creates a directory and every missing one above it (0777 before the mask). Existing
  // directories are fine; an existing non-directory gives the not-a-directory error.
  wl::Status MkdirAll(std::string_view clientPath) const;
  // Removes a file or an empty directory (a link itself, not what it names).
  wl::Status Remove(std::string_view clientPath) const;
  // Moves from to to (a link itself, not what it names). A file replaces an existing file; an
  // existing directory at to, or an existing object at to when from is a directory, makes the
  // move fail.
  wl::Status Rename(std::string_view from, std::string_view to) const;
  // The file system the path lies on (links followed). On Windows the sizes come from the
  // free-space query of the path's directory; the block size is 4096 bytes and there are no
  // counts of file nodes.
  wl::Result<FsStats> FileSystemStats(std::string_view clientPath) const;
  // The text stored in the symbolic link at the path (the link itself, not followed), with "/"
  // as separator; nothing when the path is no symbolic link (Windows: also a junction's
  // target) or cannot be read as one.
  std::optional<std::string> ReadLink(std::string_view clientPath) const;

  struct Impl;

 private:
  std::string dir_;  // ServedDir's path; as given when it refuses it
  std::unique_ptr<Impl> impl_;
};

// The refusal of a path through a link that leads outside the served directory:
// "<op> <path>: <text>"; classified Permission where the system has that kind (POSIX), a
// plain failure elsewhere.
wl::Error OutsideError(std::string_view op, std::string_view path);
bool IsOutside(const wl::Error& err);

// Tests only: resolve paths beneath a served directory by walking them element by element,
// as where the kernel has no resolution of its own (POSIX; nothing elsewhere).
void UseKernelResolution(bool use);

// ---- Changing a file's status: times, permissions, owner ----
//
// Each works on an open file (OpenStatus's too, directories included: nothing is opened for
// writing its data). Errors read "<op> <path>: <description>".

wl::Status SetTimes(const File& f, FileTimes t);

// Sets the permission bits (07777). On Windows only the owner's write bit counts: without it
// the file gets the read-only attribute, with it loses it.
wl::Status SetPermissions(const File& f, uint32_t perm);

// Whether files have a numeric owner and group (POSIX); where not (Windows), SetOwner fails
// with a "not supported" error and changes nothing.
bool HasOwners();
wl::Status SetOwner(const File& f, uint32_t uid, uint32_t gid);
// The owner and group that this process gives to the files it makes (its effective ids);
// 0 where files have none.
uint32_t ProcessUid();
uint32_t ProcessGid();

}  // namespace platform
