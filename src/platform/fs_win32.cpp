#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "common/path_clean.h"
#include "common/win_path.h"
#include "platform/winapi.h"

#include <winioctl.h>
#include <winternl.h>

namespace platform {
namespace {

// What a refusal of a path through a link that leads outside says.
constexpr std::string_view kOutsideText = "a link leads outside the served directory";
// Other programs may read, write, rename and delete a file while it is served.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Seconds between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;
// One call of ReadFile or WriteFile moves at most this much.
constexpr size_t kMaxChunk = size_t{1} << 30;
// Paths from this length on (in UTF-16 units) take the long form "\\?\": a directory's path
// must leave room for an 8.3 file name below MAX_PATH.
constexpr size_t kLongPathFrom = MAX_PATH - 12;
// The longest path (with its terminating NUL) and file name the system takes, in UTF-16 units.
constexpr size_t kMaxPath = 32767;
constexpr size_t kMaxElement = 255;

// The last element of a path ("\" for a root).
std::string BaseName(std::string_view path) {
  path.remove_prefix(wl::WinVolumeLength(path));
  while (path.size() > 1 && wl::IsWinSep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && wl::IsWinSep(path[0])) return "\\";
  const size_t sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// The UTF-16 path for the system's calls, in the long form where the path needs it, or the
// system error that refuses it: ERROR_INVALID_NAME for a path that cannot name a file
// (invalid UTF-8, a NUL byte, an element that is not a valid file name),
// ERROR_FILENAME_EXCED_RANGE for one beyond the system's lengths. Nothing longer than the
// system takes ever reaches it: a length that overflowed there could name another file.
wl::Result<std::wstring> SystemPath(const std::string& path) {
  auto wide = win::Widen(path);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return wl::Error("", ERROR_INVALID_NAME);
  if (wide->size() >= kMaxPath) return wl::Error("", ERROR_FILENAME_EXCED_RANGE);
  const size_t vlen = wl::WinVolumeLength(path);
  std::string_view rest(path);
  rest.remove_prefix(vlen);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view el = rest.substr(i, j - i);
    if (!el.empty() && !wl::IsValidWinElement(el)) return wl::Error("", ERROR_INVALID_NAME);
    // In UTF-8 an element takes at least as many bytes as UTF-16 units.
    if (el.size() > kMaxElement && win::Widen(el)->size() > kMaxElement) {
      return wl::Error("", ERROR_FILENAME_EXCED_RANGE);
    }
    i = j + 1;
  }
  if (wide->size() < kLongPathFrom || wide->starts_with(L"\\\\?\\")) return std::move(*wide);
  // The long form is not cleaned by the system, so it gets the full, clean path.
  const DWORD need = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (need == 0) return wl::Error("", static_cast<int>(GetLastError()));
  std::wstring full(need, L'\0');
  const DWORD n = GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return wl::Error("", static_cast<int>(GetLastError()));
  full.resize(n);
  std::wstring out = full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  if (out.size() >= kMaxPath) return wl::Error("", ERROR_FILENAME_EXCED_RANGE);
  return out;
}

int LastError() { return static_cast<int>(GetLastError()); }

int64_t UnixSeconds(const FILETIME& ft) {
  const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Floor division, so that times before 1970 round down as they do elsewhere.
  int64_t secs = ticks / 10000000;
  if (ticks % 10000000 < 0) --secs;
  return secs - kEpochDifference;
}

// The permission bits tell how Windows expresses a file that may not be written: the
// read-only attribute takes the write bits away. Symbolic links and junctions show as links.
FileStat MakeStat(std::string name, DWORD attrs, DWORD reparseTag, uint64_t size, const FILETIME& mtime) {
  FileStat fs;
  fs.name = std::move(name);
  fs.size = static_cast<int64_t>(size);
  fs.mtime = UnixSeconds(mtime);
  uint32_t perm = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const bool link = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT);
  if (link) {
    fs.mode = mode::kSymlink | perm;
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    fs.mode = mode::kDirectory | perm | 0111;
    fs.isDir = true;
  } else {
    fs.mode = mode::kRegular | perm;
  }
  return fs;
}

wl::Result<FileStat> HandleStat(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return PathError("stat", path, LastError());
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return MakeStat(BaseName(path), info.dwFileAttributes, 0, size, info.ftLastWriteTime);
}

// The second wall behind the name rules: a handle that is not a disk file or directory (a
// console, a port, a pipe) is closed and refused before anything reads or writes through it.
HANDLE DiskOnly(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_DISK) return h;
  CloseHandle(h);
  SetLastError(ERROR_INVALID_NAME);
  return INVALID_HANDLE_VALUE;
}

// Opens path for status and link resolution: no access to the data, directories too,
// links followed.
HANDLE OpenForQuery(const std::wstring& sys) {
  return DiskOnly(CreateFileW(sys.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The final path of an open object (every link, junction and mount point on the way
// resolved) in the form kind says (VOLUME_NAME_DOS or VOLUME_NAME_NT); "" when the system
// has none.
std::wstring FinalPath(HANDLE h, DWORD kind) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | kind);
    if (n == 0) return std::wstring();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() { CloseHandle(h); }
};

OVERLAPPED At(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

// An OVERLAPPED offset of all ones writes at the end of the file.
OVERLAPPED AtEnd() {
  OVERLAPPED ov{};
  ov.Offset = 0xFFFFFFFF;
  ov.OffsetHigh = 0xFFFFFFFF;
  return ov;
}

wl::Status WriteAll(HANDLE h, const std::string& path, std::span<const uint8_t> data, int64_t off, bool append,
                    size_t* written) {
  *written = 0;
  if (!append && off < 0) return PathError("write", path, ERROR_NEGATIVE_SEEK);
  while (*written < data.size()) {
    OVERLAPPED ov = append ? AtEnd() : At(off + static_cast<int64_t>(*written));
    const DWORD chunk = static_cast<DWORD>(std::min(data.size() - *written, kMaxChunk));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + *written, chunk, &n, &ov)) return PathError("write", path, LastError());
    if (n == 0) return PathError("write", path, ERROR_WRITE_FAULT);
    *written += n;
  }
  return wl::Ok();
}


}  // namespace

// The one place where system error codes meet the SFTP status codes: file not found, path
// not found (also what Windows says for a path through a file) and bad network path mean
// "no such file". Windows has no "operation not permitted": access denied and everything
// else are a plain failure.
ErrorKind ClassifyError(const wl::Error& err) {
  if (err.code <= 0) return ErrorKind::NotSystem;
  switch (err.code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return ErrorKind::NotExist;
    default:
      return ErrorKind::Other;
  }
}

int NotExistCode() { return ERROR_FILE_NOT_FOUND; }

std::string SysErrorText(int err) { return win::ErrorText(static_cast<DWORD>(err)); }

wl::Error SysError(int err) { return wl::Error(SysErrorText(err), err); }

bool IsBareSysError(const wl::Error& err) { return err.code > 0 && err.msg == SysErrorText(err.code); }

wl::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 60);
  msg.append(op).append(" ").append(path).append(": ").append(SysErrorText(err));
  return wl::Error(std::move(msg), err);
}

wl::Error InvalidArgument() { return wl::Error("invalid argument", ERROR_INVALID_PARAMETER); }

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) CloseHandle(win::IntToHandle(fd_));
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) CloseHandle(win::IntToHandle(fd_));
}

// Each call carries its own offset: no shared file position, so calls from many threads
// neither disturb each other nor need a lock.
wl::Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  if (off < 0) return PathError("read", path_, ERROR_NEGATIVE_SEEK);
  OVERLAPPED ov = At(off);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min(buf.size(), kMaxChunk));
  if (!ReadFile(win::IntToHandle(fd_), buf.data(), want, &n, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return PathError("read", path_, LastError());
  }
  return static_cast<size_t>(n);
}

wl::Status File::WriteAt(std::span<const uint8_t> data, int64_t off, size_t* written) const {
  return WriteAll(win::IntToHandle(fd_), path_, data, off, false, written);
}

wl::Status File::Append(std::span<const uint8_t> data, size_t* written) const {
  return WriteAll(win::IntToHandle(fd_), path_, data, 0, true, written);
}

wl::Status File::Truncate(int64_t size) const {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(win::IntToHandle(fd_), FileEndOfFileInfo, &eof, sizeof eof)) {
    return PathError("truncate", path_, LastError());
  }
  return wl::Ok();
}

wl::Result<FileStat> File::Stat() const { return HandleStat(win::IntToHandle(fd_), path_); }

wl::Status File::Close() {
  if (fd_ < 0) return InvalidArgument();
  HANDLE h = win::IntToHandle(fd_);
  fd_ = -1;
  if (!CloseHandle(h)) return PathError("close", path_, LastError());
  return wl::Ok();
}

// The system makes the path absolute by its own rules (current directory, current drive, the
// current directory of another drive); what comes out must start with a whole volume, so that
// nothing joined beneath it can name another drive or reach out to a server.
wl::Result<std::string> ServedDir(std::string_view dir) {
  const std::string given(dir.empty() ? std::string_view(".") : dir);
  auto wide = win::Widen(given);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return PathError("open", given, ERROR_INVALID_NAME);
  const DWORD need = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (need == 0) return PathError("open", given, LastError());
  std::wstring full(need, L'\0');
  const DWORD n = GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return PathError("open", given, n == 0 ? LastError() : ERROR_INVALID_NAME);
  full.resize(n);
  std::string abs = wl::CleanWinPath(win::Narrow(full));
  if (!wl::IsWholeWinVolume(abs)) return PathError("open", given, ERROR_INVALID_NAME);
  return abs;
}

wl::Result<std::string> PathBeneath(std::string_view base, std::string_view clientPath, std::string_view op) {
  auto out = wl::WinPathBeneath(base, clientPath);
  if (!out) return PathError(op, JoinPath(base, clientPath), ERROR_INVALID_NAME);
  return std::move(*out);
}

// A drive alone ("C:") stands for that drive's current directory: what is joined to it stays
// relative to that directory ("C:a"), not to the drive's root.
std::string JoinPath(std::string_view dir, std::string_view rel) {
  std::string joined;
  joined.reserve(dir.size() + rel.size() + 1);
  joined.append(dir);
  if (!(dir.size() == 2 && wl::WinVolumeLength(dir) == 2)) joined.push_back('\\');
  joined.append(rel);
  return wl::CleanWinPath(joined);
}

// ---- Changing a file's status ----

namespace {

FILETIME ToFileTime(int64_t unixSeconds) {
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds + kEpochDifference) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// The attributes with the read-only one as the owner's write bit says; never 0, which the
// system takes for "leave them".
DWORD WithWriteBit(DWORD attrs, uint32_t perm) {
  attrs = (perm & 0200) ? attrs & ~FILE_ATTRIBUTE_READONLY : attrs | FILE_ATTRIBUTE_READONLY;
  attrs &= ~FILE_ATTRIBUTE_NORMAL;
  return attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
}

wl::Error OwnersUnsupported(std::string_view path) { return PathError("chown", path, ERROR_NOT_SUPPORTED); }

}  // namespace

// Runs change on the open file's handle; when the handle lacks the right to change attributes
// (a file opened for reading only), on a second handle to the same open file (not to whatever
// its path names now) that has it.
template <class Change>
wl::Status OnAttributeHandle(const File& f, std::string_view op, Change change) {
  HANDLE h = win::IntToHandle(f.Native());
  if (change(h)) return wl::Ok();
  int err = LastError();
  if (err == ERROR_ACCESS_DENIED) {
    HANDLE again = ReOpenFile(h, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, 0);
    if (again != INVALID_HANDLE_VALUE) {
      HandleCloser closer{again};
      if (change(again)) return wl::Ok();
      err = LastError();
    }
  }
  return PathError(op, f.Path(), err);
}

wl::Status SetTimes(const File& f, FileTimes t) {
  const FILETIME at = ToFileTime(t.atime);
  const FILETIME mt = ToFileTime(t.mtime);
  return OnAttributeHandle(f, "utimes", [&](HANDLE h) { return SetFileTime(h, nullptr, &at, &mt) != 0; });
}

// Where no handle to the file may change its attributes (Wine gives none for a file that may
// not be written), they are set by the final name of the file that the handle has.
wl::Status SetPermissions(const File& f, uint32_t perm) {
  wl::Status st = OnAttributeHandle(f, "chmod", [&](HANDLE h) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
    // Times of 0 are left as they are.
    FILE_BASIC_INFO set{};
    set.FileAttributes = WithWriteBit(info.FileAttributes, perm);
    return SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set) != 0;
  });
  if (st.ok() || st.error().code != ERROR_ACCESS_DENIED) return st;
  HANDLE h = win::IntToHandle(f.Native());
  const std::wstring name = FinalPath(h, VOLUME_NAME_DOS);
  BY_HANDLE_FILE_INFORMATION info{};
  if (name.empty() || !GetFileInformationByHandle(h, &info)) return st;
  if (!SetFileAttributesW(name.c_str(), WithWriteBit(info.dwFileAttributes, perm))) {
    return PathError("chmod", f.Path(), LastError());
  }
  return wl::Ok();
}

bool HasOwners() { return false; }

wl::Status SetOwner(const File& f, uint32_t, uint32_t) { return OwnersUnsupported(f.Path()); }

uint32_t ProcessUid() { return 0; }
uint32_t ProcessGid() { return 0; }

// ---- The served directory ----

namespace {

// Names the Windows fallback of Remove gives to deleted files that another program or session
// still holds open (see DeleteByMoving): they are no part of the served tree.
constexpr std::wstring_view kDeletedPrefix = L".wicklite-deleted-";
constexpr std::string_view kDeletedPrefixUtf8 = ".wicklite-deleted-";

// An owned handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void Reset() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The error that stands for "the object lies outside the served directory" among system
// error codes (no system code is negative).
constexpr int kOutside = -2;

// The native calls that act on a name relative to an open directory, which the Win32 calls do
// not offer: open or create, and rename into a directory.
struct NativeCalls {
  using CreateFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                    ULONG, ULONG, ULONG, PVOID, ULONG);
  using SetInfoFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  using ToWin32Fn = ULONG(NTAPI*)(NTSTATUS);
  CreateFn create = nullptr;
  SetInfoFn setInfo = nullptr;
  ToWin32Fn toWin32 = nullptr;
};

const NativeCalls& Native() {
  static const NativeCalls calls = [] {
    NativeCalls c;
    if (HMODULE nt = GetModuleHandleW(L"ntdll.dll")) {
      c.create = reinterpret_cast<NativeCalls::CreateFn>(reinterpret_cast<void*>(GetProcAddress(nt, "NtCreateFile")));
      c.setInfo = reinterpret_cast<NativeCalls::SetInfoFn>(
          reinterpret_cast<void*>(GetProcAddress(nt, "NtSetInformationFile")));
      c.toWin32 = reinterpret_cast<NativeCalls::ToWin32Fn>(
          reinterpret_cast<void*>(GetProcAddress(nt, "RtlNtStatusToDosError")));
    }
    return c;
  }();
  return calls;
}

int FromStatus(NTSTATUS st) {
  const NativeCalls& nt = Native();
  return nt.toWin32 ? static_cast<int>(nt.toWin32(st)) : ERROR_GEN_FAILURE;
}

// name (one element) opened or made in the open directory dir; the handle, or the system
// error in err.
Handle OpenIn(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options, int* err) {
  const NativeCalls& nt = Native();
  if (!nt.create) {
    *err = ERROR_CALL_NOT_IMPLEMENTED;
    return Handle();
  }
  std::wstring n(name);
  UNICODE_STRING us;
  us.Buffer = n.data();
  us.Length = us.MaximumLength = static_cast<USHORT>(n.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS st = nt.create(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                                disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st < 0) {
    *err = FromStatus(st);
    return Handle();
  }
  return Handle(h);
}

// Moves the object of h (opened with DELETE access) to name in the open directory dir.
int RenameInto(HANDLE h, HANDLE dir, std::wstring_view name, bool replace) {
  const NativeCalls& nt = Native();
  if (!nt.setInfo) return ERROR_CALL_NOT_IMPLEMENTED;
  // FILE_RENAME_INFORMATION: ReplaceIfExists, RootDirectory, FileNameLength, FileName.
  struct Head {
    BOOLEAN replace;
    HANDLE root;
    ULONG length;
  };
  const size_t nameAt = offsetof(Head, length) + sizeof(ULONG);
  std::vector<uint64_t> buf((nameAt + name.size() * sizeof(wchar_t)) / sizeof(uint64_t) + 1);
  auto* head = reinterpret_cast<Head*>(buf.data());
  head->replace = replace ? TRUE : FALSE;
  head->root = dir;
  head->length = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(reinterpret_cast<char*>(buf.data()) + nameAt, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = nt.setInfo(h, &io, buf.data(), static_cast<ULONG>(buf.size() * sizeof(uint64_t)),
                                 static_cast<FILE_INFORMATION_CLASS>(10 /* FileRenameInformation */));
  return st < 0 ? FromStatus(st) : 0;
}

// The path of an open object on its volume (links resolved) and the volume's serial number:
// what tells where an object is when the system has no final path for it (Wine has none
// beyond 260 characters).
struct VolumePath {
  DWORD serial = 0;
  std::wstring path;
};
VolumePath PathOnVolume(HANDLE h) {
  VolumePath out;
  BY_HANDLE_FILE_INFORMATION info{};
  std::vector<uint64_t> buf((sizeof(FILE_NAME_INFO) + kMaxPath * sizeof(wchar_t)) / sizeof(uint64_t) + 1);
  auto* name = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileNameInfo, name, static_cast<DWORD>(buf.size() * sizeof(uint64_t)))) {
    return out;
  }
  out.serial = info.dwVolumeSerialNumber;
  out.path.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
  return out;
}

// Whether path is base or lies beneath it: the same elements, in any case.
bool WithinFinal(std::wstring_view path, std::wstring_view base) {
  if (base.empty() || path.size() < base.size()) return false;
  if (CompareStringOrdinal(path.data(), static_cast<int>(base.size()), base.data(), static_cast<int>(base.size()),
                           TRUE) != CSTR_EQUAL) {
    return false;
  }
  return path.size() == base.size() || base.back() == L'\\' || path[base.size()] == L'\\';
}

// The last element of a final path, and the path above it.
std::wstring_view LastOf(std::wstring_view p) { return p.substr(p.find_last_of(L'\\') + 1); }

}  // namespace

struct ServedTree::Impl {
  std::string dir;  // ServedDir's path, as error texts name it
  int dirErr = 0;   // why ServedDir refused it
  mutable std::mutex mu;
  // The served directory's final path, taken once at the start (or at the first call that
  // finds the directory, when it was not there), the form of the final paths compared with
  // it, and its path on its volume for objects that have no final path.
  struct Id {
    std::wstring final;
    DWORD kind = VOLUME_NAME_DOS;
    VolumePath onVolume;
  };
  mutable std::shared_ptr<const Id> id;

  // What to compare with, or nothing with the error when the directory cannot be opened.
  std::shared_ptr<const Id> Base(int* err) const;
};

std::shared_ptr<const ServedTree::Impl::Id> ServedTree::Impl::Base(int* err) const {
  if (dirErr != 0) {
    *err = dirErr;
    return nullptr;
  }
  std::lock_guard lk(mu);
  if (id) return id;
  auto sys = SystemPath(dir);
  if (!sys) {
    *err = sys.error().code;
    return nullptr;
  }
  Handle h(OpenForQuery(*sys));
  if (!h.ok()) {
    *err = LastError();
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *err = ERROR_DIRECTORY;
    return nullptr;
  }
  auto made = std::make_shared<Id>();
  // Volumes without a drive letter have their final paths in the system's own form only.
  for (DWORD k : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_NT}}) {
    made->final = FinalPath(h.get(), k);
    made->kind = k;
    if (!made->final.empty()) break;
  }
  made->onVolume = PathOnVolume(h.get());
  if (made->final.empty() && made->onVolume.path.empty()) {
    *err = LastError();
    return nullptr;
  }
  id = made;
  return id;
}

ServedTree::ServedTree(std::string_view dir) : impl_(std::make_unique<Impl>()) {
  auto d = ServedDir(dir);
  dir_ = d.ok() ? *d : std::string(dir);
  impl_->dir = dir_;
  impl_->dirErr = d.ok() ? 0 : d.error().code;
  int err = 0;
  (void)impl_->Base(&err);  // the directory as it is now, for the whole session
}

ServedTree::ServedTree(ServedTree&&) noexcept = default;
ServedTree& ServedTree::operator=(ServedTree&&) noexcept = default;
ServedTree::~ServedTree() = default;

wl::Error OutsideError(std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(kOutsideText);
  return wl::Error(std::move(msg), ERROR_ACCESS_DENIED);
}

bool IsOutside(const wl::Error& err) { return err.code == ERROR_ACCESS_DENIED && err.msg.ends_with(kOutsideText); }

void UseKernelResolution(bool) {}

namespace {

wl::Error Failed(std::string_view op, std::string_view path, int err) {
  return err == kOutside ? OutsideError(op, path) : PathError(op, path, err);
}

// A client path as the server path that errors name and the system's form of it, with the
// final path of the served directory to check what is opened against.
struct Where {
  std::string path;
  std::wstring sys;
  std::shared_ptr<const ServedTree::Impl::Id> base;
  bool isDir = false;  // the served directory itself

  // Whether an opened handle lies inside the served directory: by its final path, or where
  // the system has none for it, by its path on the served directory's volume.
  bool Inside(HANDLE h) const {
    const std::wstring fp = base->final.empty() ? std::wstring() : FinalPath(h, base->kind);
    if (!fp.empty()) return WithinFinal(fp, base->final);
    const VolumePath vp = PathOnVolume(h);
    return !base->onVolume.path.empty() && vp.serial == base->onVolume.serial &&
           WithinFinal(vp.path, base->onVolume.path);
  }
  // h when it is a disk object inside, else closed, with the error (kOutside for outside).
  Handle Checked(HANDLE h, int* err) const {
    Handle owned(DiskOnly(h));
    if (!owned.ok()) {
      *err = LastError();
    } else if (!Inside(owned.get())) {
      *err = kOutside;
      owned.Reset();
    }
    return owned;
  }
  // Opens the path with CreateFileW's access, disposition and flags, checked.
  Handle Open(DWORD access, DWORD disposition, DWORD flags, int* err) const {
    return Checked(CreateFileW(sys.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr), err);
  }
};

// The place of a client path; refused lexically (a name of the fallback's deleted files among
// them), or because the served directory cannot be opened.
wl::Result<Where> Locate(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op) {
  auto path = PathBeneath(t.dir, clientPath, op);
  if (!path.ok()) return path.error();
  for (size_t i = 0; (i = clientPath.find(kDeletedPrefixUtf8, i)) != std::string_view::npos; ++i) {
    if (i == 0 || clientPath[i - 1] == '/' || clientPath[i - 1] == '\\') return PathError(op, *path, ERROR_INVALID_NAME);
  }
  Where w;
  int err = 0;
  w.base = t.Base(&err);
  if (!w.base) return PathError(op, *path, err);
  auto sys = SystemPath(*path);
  if (!sys) return PathError(op, *path, sys.error().code);
  w.sys = std::move(*sys);
  w.isDir = clientPath.find_first_not_of("/\\.") == std::string_view::npos;
  w.path = std::move(*path);
  return w;
}

// The client path of the directory a client path's last element is in ("/" for one directly
// in the served directory), and that element.
std::pair<std::string, std::string> SplitClient(std::string_view clientPath) {
  while (clientPath.size() > 1 && (clientPath.back() == '/' || clientPath.back() == '\\')) clientPath.remove_suffix(1);
  const size_t sep = clientPath.find_last_of("/\\");
  if (sep == std::string_view::npos) return {"/", std::string(clientPath)};
  return {sep == 0 ? "/" : std::string(clientPath.substr(0, sep)), std::string(clientPath.substr(sep + 1))};
}

// The directory a client path's last element is in, opened and checked, with that element in
// the system's form.
struct Parent {
  Handle dir;
  std::wstring name;
};
wl::Result<Parent> OpenParent(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op,
                              const std::string& path) {
  auto [above, last] = SplitClient(clientPath);
  auto w = Locate(t, above, op);
  if (!w.ok()) return w.error();
  int err = 0;
  Parent p;
  p.dir = w->Open(FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (!p.dir.ok()) return Failed(op, path, err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
  auto name = win::Widen(last);
  if (!name) return PathError(op, path, ERROR_INVALID_NAME);
  p.name = std::move(*name);
  return p;
}

bool IsDirectory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A file made by an open whose handle then proved to lie outside is taken away again.
void UndoCreate(HANDLE h) {
  Handle del(ReOpenFile(h, DELETE, kShareAll, 0));
  FILE_DISPOSITION_INFO mark{TRUE};
  if (del.ok()) SetFileInformationByHandle(del.get(), FileDispositionInfo, &mark, sizeof mark);
}

wl::Result<File> OpenChecked(const ServedTree::Impl& t, std::string_view clientPath, DWORD access, DWORD disposition) {
  auto w = Locate(t, clientPath, "open");
  if (!w.ok()) return w.error();
  // What could be created is only created in a directory that lies inside.
  if (disposition != OPEN_EXISTING && !w->isDir) {
    auto parent = OpenParent(t, clientPath, "open", w->path);
    if (!parent.ok()) return parent.error();
  }
  HANDLE raw = CreateFileW(w->sys.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool created = raw != INVALID_HANDLE_VALUE &&
                       (disposition == CREATE_NEW || (disposition == OPEN_ALWAYS && GetLastError() != ERROR_ALREADY_EXISTS));
  Handle h(DiskOnly(raw));
  if (!h.ok()) return PathError("open", w->path, LastError());
  if (!w->Inside(h.get())) {
    // A link in the last place that named something outside.
    if (created) UndoCreate(h.get());
    return OutsideError("open", w->path);
  }
  return File(win::HandleToInt(h.release()), std::move(w->path));
}

}  // namespace

wl::Result<File> ServedTree::OpenRead(std::string_view clientPath) const {
  return OpenChecked(*impl_, clientPath, GENERIC_READ, OPEN_EXISTING);
}

wl::Result<File> ServedTree::OpenWrite(std::string_view clientPath, WriteOpenMode m) const {
  DWORD disposition = OPEN_EXISTING;
  if (m.create || m.trunc) disposition = OPEN_ALWAYS;
  if (m.excl) disposition = CREATE_NEW;
  auto f = OpenChecked(*impl_, clientPath, GENERIC_READ | GENERIC_WRITE, disposition);
  // Cut to 0 bytes after the open rather than with CREATE_ALWAYS, which also replaces the
  // file's attributes and refuses hidden files.
  if (f && m.trunc) {
    wl::Status s = f->Truncate(0);
    if (!s.ok()) return PathError("open", f->Path(), s.error().code);
  }
  return f;
}

// With the right to change attributes where the system gives it (Wine gives none for a file
// that may not be written; SetPermissions then finds another way).
wl::Result<File> ServedTree::OpenStatus(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "stat");
  if (!w.ok()) return w.error();
  int err = 0;
  Handle h = w->Open(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (!h.ok() && err == ERROR_ACCESS_DENIED) {
    h = w->Open(FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &err);
  }
  if (!h.ok()) return Failed("stat", w->path, err);
  return File(win::HandleToInt(h.release()), std::move(w->path));
}

wl::Result<FileStat> ServedTree::Stat(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "stat");
  if (!w.ok()) return w.error();
  int err = 0;
  Handle h = w->Checked(OpenForQuery(w->sys), &err);
  if (h.ok()) return HandleStat(h.get(), w->path);
  // A file that another program holds without sharing (a page file, say) still has its
  // directory entry, read in a directory that lies inside.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (err == ERROR_SHARING_VIOLATION && !w->isDir && OpenParent(*impl_, clientPath, "stat", w->path).ok() &&
      GetFileAttributesExW(w->sys.c_str(), GetFileExInfoStandard, &data)) {
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return MakeStat(BaseName(w->path), data.dwFileAttributes, 0, size, data.ftLastWriteTime);
  }
  return Failed("stat", w->path, err);
}

// Read through the handle that was checked, so that the entries are those of the directory
// that lies inside. The fallback's deleted files are left out.
wl::Result<std::vector<FileStat>> ServedTree::ReadDir(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "open");
  if (!w.ok()) return w.error();
  int err = 0;
  Handle h = w->Open(FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (!h.ok()) return Failed("open", w->path, err);
  if (!IsDirectory(h.get())) return PathError("open", w->path, ERROR_DIRECTORY);
  std::vector<FileStat> out;
  std::vector<uint64_t> buf(64 * 1024 / sizeof(uint64_t));
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(h.get(), first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo,
                                      buf.data(), static_cast<DWORD>(buf.size() * sizeof(uint64_t)))) {
      const int e = LastError();
      // The root of a drive has no "." and "..": nothing found there is an empty directory.
      if (e == ERROR_NO_MORE_FILES || (first && e == ERROR_FILE_NOT_FOUND)) break;
      return PathError("readdir", w->path, e);
    }
    for (const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf.data());;
         e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(reinterpret_cast<const char*>(e) + e->NextEntryOffset)) {
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L".." && !name.starts_with(kDeletedPrefix)) {
        FILETIME mtime;
        mtime.dwLowDateTime = static_cast<DWORD>(e->LastWriteTime.QuadPart);
        mtime.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(e->LastWriteTime.QuadPart) >> 32);
        // EaSize holds the reparse tag of a reparse point.
        out.push_back(MakeStat(win::Narrow(name), e->FileAttributes, e->EaSize,
                               static_cast<uint64_t>(e->EndOfFile.QuadPart), mtime));
      }
      if (e->NextEntryOffset == 0) break;
    }
  }
  std::sort(out.begin(), out.end(), [](const FileStat& a, const FileStat& b) { return a.name < b.name; });
  return out;
}

// From the deepest directory of the path that exists down, each directory made in the one
// before it, by its handle. Windows says "path not found" where a file stands in the way,
// which is also its not-a-directory error.
wl::Status ServedTree::MkdirAll(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "mkdir");
  if (!w.ok()) return w.error();
  std::vector<std::string> missing;  // client paths, the deepest first
  std::string at(clientPath);
  Handle cur;
  for (;;) {
    auto here = Locate(*impl_, at, "mkdir");
    if (!here.ok()) return here.error();
    int err = 0;
    cur = here->Checked(OpenForQuery(here->sys), &err);
    if (cur.ok()) {
      if (!IsDirectory(cur.get())) return PathError("mkdir", here->path, ERROR_PATH_NOT_FOUND);
      break;
    }
    if ((err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) || here->isDir) return Failed("mkdir", here->path, err);
    missing.push_back(at);
    at = SplitClient(at).first;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto name = win::Widen(SplitClient(*it).second);
    const std::string path = JoinPath(impl_->dir, it->substr(1));
    if (!name) return PathError("mkdir", path, ERROR_INVALID_NAME);
    int err = 0;
    Handle made = OpenIn(cur.get(), *name, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE, FILE_CREATE,
                         FILE_DIRECTORY_FILE, &err);
    if (!made.ok()) {
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return PathError("mkdir", path, err);
      // Somebody else may have made it in the meantime, or it is a link.
      auto here = Locate(*impl_, *it, "mkdir");
      if (!here.ok()) return here.error();
      made = here->Checked(OpenForQuery(here->sys), &err);
      if (!made.ok()) return Failed("mkdir", path, err);
      if (!IsDirectory(made.get())) return PathError("mkdir", path, ERROR_PATH_NOT_FOUND);
    }
    cur = std::move(made);
  }
  return wl::Ok();
}

namespace {

// The disposition that deletes with POSIX semantics (Windows 10 1709 and later, on NTFS and
// ReFS): its class and flags, which the headers only declare for newer targets than ours.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosix = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD Flags;
};

// The errors by which a system or a file system says it has no POSIX delete.
bool NoPosixDelete(int err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

// Marks h's object deleted the classic way: it goes when the last handle on it closes, and its
// name stays taken ("delete pending") until then. A read-only file loses the attribute first,
// and gets it back when the mark fails.
int MarkDeleted(HANDLE h) {
  FILE_BASIC_INFO basic{};
  const bool readOnly = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY);
  if (readOnly) {
    FILE_BASIC_INFO writable = basic;
    writable.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
    if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable)) return LastError();
  }
  FILE_DISPOSITION_INFO del{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) return 0;
  const int err = LastError();
  if (readOnly) SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  return err;
}

// Where deletes are only marked, a file first moves to a hidden name of its own in its
// directory, so that its name is free at once even while another session or program holds it
// open, then is marked; when the mark fails it moves back. Listings leave such names out and
// no client path names one. A directory is never moved: it is marked where it is, and a
// directory that is not empty stays as it was, whatever other sessions do meanwhile.
int DeleteByMoving(HANDLE h, HANDLE parent, std::wstring_view name) {
  if (IsDirectory(h)) return MarkDeleted(h);
  static std::atomic<uint32_t> counter{0};
  int err = ERROR_ALREADY_EXISTS;
  std::wstring hidden;
  for (int attempt = 0; attempt < 16 && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS); ++attempt) {
    hidden = std::wstring(kDeletedPrefix) + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter.fetch_add(1));
    err = RenameInto(h, parent, hidden, false);
  }
  if (err != 0) return err;
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    basic.FileAttributes |= FILE_ATTRIBUTE_HIDDEN;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  err = MarkDeleted(h);
  if (err != 0) RenameInto(h, parent, name, false);
  return err;
}

}  // namespace

// A file or an empty directory (a file with the read-only attribute as well), gone at once:
// with POSIX semantics its name is free even while another session or program still has it
// open, so that a file made under that name afterwards is never taken with it. Where the file
// system has no such delete, DeleteByMoving frees a file's name. The object is opened in its
// directory (which lies inside) and not followed: a link goes, never what it names.
wl::Status ServedTree::Remove(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "remove");
  if (!w.ok()) return w.error();
  if (w->isDir) return PathError("remove", w->path, ERROR_BUSY);
  auto parent = OpenParent(*impl_, clientPath, "remove", w->path);
  if (!parent.ok()) return parent.error();
  int err = 0;
  Handle h = OpenIn(parent->dir.get(), parent->name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &err);
  if (!h.ok()) return PathError("remove", w->path, err);
  // What a link names is never taken for the link where the system follows it all the same.
  if (!w->Inside(h.get())) return OutsideError("remove", w->path);
  DispositionInfoEx posix{kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &posix, sizeof posix)) return wl::Ok();
  err = LastError();
  if (NoPosixDelete(err)) err = DeleteByMoving(h.get(), parent->dir.get(), parent->name);
  if (err == 0) return wl::Ok();
  return PathError("remove", w->path, err);
}

// A file replaces a file; a directory is never replaced and never replaces anything. The
// object moves by its handle into the new name's directory by that directory's handle, both
// opened in directories that lie inside.
wl::Status ServedTree::Rename(std::string_view from, std::string_view to) const {
  auto src = Locate(*impl_, from, "rename");
  if (!src.ok()) return src.error();
  auto dst = Locate(*impl_, to, "rename");
  if (!dst.ok()) return dst.error();
  const std::string both = src->path + " " + dst->path;
  auto fail = [&](int e) { return e == kOutside ? OutsideError("rename", both) : PathError("rename", both, e); };
  if (src->isDir || dst->isDir) return fail(ERROR_BUSY);
  auto from_ = OpenParent(*impl_, from, "rename", both);
  if (!from_.ok()) return from_.error();
  auto to_ = OpenParent(*impl_, to, "rename", both);
  if (!to_.ok()) return to_.error();
  int err = 0;
  Handle h = OpenIn(from_->dir.get(), from_->name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                    FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &err);
  if (!h.ok()) return fail(err);
  if (!src->Inside(h.get())) return fail(kOutside);
  err = RenameInto(h.get(), to_->dir.get(), to_->name, !IsDirectory(h.get()));
  return err == 0 ? wl::Ok() : fail(err);
}

wl::Result<FsStats> ServedTree::FileSystemStats(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "statvfs");
  if (!w.ok()) return w.error();
  int err = 0;
  Handle h = w->Checked(OpenForQuery(w->sys), &err);
  if (!h.ok()) return Failed("statvfs", w->path, err);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return PathError("statvfs", w->path, LastError());
  // The free-space query takes a directory, named with a trailing backslash: the checked
  // object's own, or the one it is in.
  std::wstring dir = FinalPath(h.get(), VOLUME_NAME_DOS);
  if (dir.empty()) dir = w->sys;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) dir.resize(dir.size() - LastOf(dir).size());
  if (dir.empty() || (dir.back() != L'\\' && dir.back() != L'/')) dir += L'\\';
  ULARGE_INTEGER avail{}, total{}, freeBytes{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &avail, &total, &freeBytes)) return PathError("statvfs", w->path, LastError());
  constexpr uint64_t kBlock = 4096;
  FsStats out;
  out.bsize = out.frsize = kBlock;
  out.blocks = total.QuadPart / kBlock;
  out.bfree = freeBytes.QuadPart / kBlock;
  out.bavail = avail.QuadPart / kBlock;
  out.fsid = info.dwVolumeSerialNumber;
  out.namemax = kMaxElement;
  return out;
}

// The link itself is opened, in a directory that lies inside.
std::optional<std::string> ServedTree::ReadLink(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "readlink");
  if (!w.ok() || w->isDir) return std::nullopt;
  auto parent = OpenParent(*impl_, clientPath, "readlink", w->path);
  if (!parent.ok()) return std::nullopt;
  int err = 0;
  Handle h = OpenIn(parent->dir.get(), parent->name, FILE_READ_ATTRIBUTES, FILE_OPEN,
                    FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &err);
  if (!h.ok()) return std::nullopt;
  std::vector<uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
                       nullptr)) {
    return std::nullopt;  // no reparse point
  }
  // The reparse data: tag, length, reserved; then four 16-bit offsets and lengths in bytes of
  // the substitute and the print name, (links only) 32-bit flags, and the names' buffer.
  auto u16 = [&](size_t at) { return static_cast<size_t>(buf[at] | (buf[at + 1] << 8)); };
  if (got < 16) return std::nullopt;
  const DWORD tag = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<DWORD>(buf[3]) << 24);
  size_t names = 0;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    names = 20;
  } else if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = 16;
  } else {
    return std::nullopt;
  }
  auto name = [&](size_t offsetAt) -> std::optional<std::wstring> {
    const size_t off = u16(offsetAt), len = u16(offsetAt + 2);
    if (names + off + len > got || len % 2 != 0) return std::nullopt;
    std::wstring w(len / 2, L'\0');
    std::memcpy(w.data(), buf.data() + names + off, len);
    return w;
  };
  // The name for people, else the system's one without its "\??\" in front.
  std::optional<std::wstring> text = name(12);
  if (!text || text->empty()) {
    text = name(8);
    if (!text) return std::nullopt;
    if (text->starts_with(L"\\??\\")) text->erase(0, 4);
  }
  std::string out = win::Narrow(*text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace platform
