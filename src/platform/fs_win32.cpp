#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "common/path_clean.h"
#include "common/win_path.h"
#include "platform/winapi.h"

#include <winioctl.h>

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

wl::Result<File> OpenFile(const std::string& path, DWORD access, DWORD disposition) {
  auto sys = SystemPath(path);
  if (!sys) return PathError("open", path, sys.error().code);
  HANDLE h = DiskOnly(CreateFileW(sys->c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h == INVALID_HANDLE_VALUE) return PathError("open", path, LastError());
  return File(win::HandleToInt(h), path);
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

// ---- Calls on server paths, for the served tree below ----

namespace {

wl::Result<File> OpenRead(const std::string& path) { return OpenFile(path, GENERIC_READ, OPEN_EXISTING); }

wl::Result<File> OpenWrite(const std::string& path, WriteOpenMode m) {
  DWORD disposition = OPEN_EXISTING;
  if (m.create || m.trunc) disposition = OPEN_ALWAYS;
  if (m.excl) disposition = CREATE_NEW;
  auto f = OpenFile(path, GENERIC_READ | GENERIC_WRITE, disposition);
  // Cut to 0 bytes after the open rather than with CREATE_ALWAYS, which also replaces the
  // file's attributes and refuses hidden files.
  if (f && m.trunc) {
    wl::Status s = f->Truncate(0);
    if (!s.ok()) return PathError("open", path, s.error().code);
  }
  return f;
}

wl::Result<FileStat> Stat(const std::string& path) {
  auto sys = SystemPath(path);
  if (!sys) return PathError("stat", path, sys.error().code);
  HANDLE h = OpenForQuery(*sys);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = LastError();
    // A file that another program holds without sharing (a page file, say) still has its
    // directory entry.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (err == ERROR_SHARING_VIOLATION && GetFileAttributesExW(sys->c_str(), GetFileExInfoStandard, &data)) {
      const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      return MakeStat(BaseName(path), data.dwFileAttributes, 0, size, data.ftLastWriteTime);
    }
    return PathError("stat", path, err);
  }
  HandleCloser closer{h};
  return HandleStat(h, path);
}

wl::Result<std::vector<FileStat>> ReadDir(const std::string& path) {
  auto sys = SystemPath(path);
  if (!sys) return PathError("open", path, sys.error().code);
  std::wstring pattern = *sys;
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<FileStat> out;
  if (h == INVALID_HANDLE_VALUE) {
    // The root of a drive has no "." and "..": nothing found there is an empty directory.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return PathError("open", path, LastError());
  }
  for (;;) {
    std::wstring_view name(fd.cFileName);
    if (name != L"." && name != L"..") {
      const uint64_t size = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
      // dwReserved0 holds the reparse tag of a reparse point.
      out.push_back(MakeStat(win::Narrow(name), fd.dwFileAttributes, fd.dwReserved0, size, fd.ftLastWriteTime));
    }
    if (!FindNextFileW(h, &fd)) {
      const int err = LastError();
      FindClose(h);
      if (err != ERROR_NO_MORE_FILES) return PathError("readdir", path, err);
      break;
    }
  }
  std::sort(out.begin(), out.end(), [](const FileStat& a, const FileStat& b) { return a.name < b.name; });
  return out;
}

// Creates the missing directories from the top down. Windows says "path not found" where a
// file stands in the way, which is also its not-a-directory error.
wl::Status MkdirAll(const std::string& path) {
  std::vector<std::string> missing;
  std::string at = path;
  for (;;) {
    auto sys = SystemPath(at);
    if (!sys) return PathError("mkdir", at, sys.error().code);
    const DWORD attrs = GetFileAttributesW(sys->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return PathError("mkdir", at, ERROR_PATH_NOT_FOUND);
      break;
    }
    missing.push_back(at);
    std::string parent = wl::CleanWinPath(at + "\\..");
    if (parent == at || parent == "." || parent.ends_with(":.")) break;
    at = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto sys = SystemPath(*it);
    if (!sys) return PathError("mkdir", *it, sys.error().code);
    if (CreateDirectoryW(sys->c_str(), nullptr)) continue;
    const int err = LastError();
    // Somebody else may have made it in the meantime.
    const DWORD attrs = GetFileAttributesW(sys->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return PathError("mkdir", *it, err);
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

HANDLE OpenForDelete(const std::wstring& sys) {
  return DiskOnly(CreateFileW(sys.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Where deletes are only marked, the object first moves to a hidden name of its own in its
// directory, so that its name is free at once, then is marked; when the mark fails (a
// directory that is not empty) it moves back.
int DeleteByMoving(const std::wstring& sys) {
  const size_t sep = sys.find_last_of(L"\\/");
  const std::wstring dir = sep == std::wstring::npos ? std::wstring() : sys.substr(0, sep + 1);
  static std::atomic<uint32_t> counter{0};
  std::wstring hidden;
  int err = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 16 && err == ERROR_ALREADY_EXISTS; ++attempt) {
    hidden = dir + L".wicklite-deleted-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter.fetch_add(1));
    err = MoveFileExW(sys.c_str(), hidden.c_str(), 0) ? 0 : LastError();
  }
  if (err != 0) return err;
  HANDLE h = OpenForDelete(hidden);
  err = h == INVALID_HANDLE_VALUE ? LastError() : 0;
  if (err == 0) {
    HandleCloser closer{h};
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
      basic.FileAttributes |= FILE_ATTRIBUTE_HIDDEN;
      SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    err = MarkDeleted(h);
    if (err == 0) return 0;
  }
  MoveFileExW(hidden.c_str(), sys.c_str(), 0);
  return err;
}

}  // namespace

// A file or an empty directory (a file with the read-only attribute as well), gone at once:
// with POSIX semantics its name is free even while another session or program still has it
// open, so that a file made under that name afterwards is never taken with it. Where the file
// system has no such delete, DeleteByMoving frees the name.
wl::Status Remove(const std::string& path) {
  auto sys = SystemPath(path);
  if (!sys) return PathError("remove", path, sys.error().code);
  HANDLE h = OpenForDelete(*sys);
  if (h == INVALID_HANDLE_VALUE) return PathError("remove", path, LastError());
  int err = 0;
  {
    HandleCloser closer{h};
    DispositionInfoEx posix{kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly};
    if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix)) return wl::Ok();
    err = LastError();
  }
  if (NoPosixDelete(err)) err = DeleteByMoving(*sys);
  if (err == 0) return wl::Ok();
  return PathError("remove", path, err);
}

// A file replaces a file; a directory is never replaced and never replaces anything.
wl::Status Rename(const std::string& from, const std::string& to) {
  auto fail = [&](int e) { return wl::Error("rename " + from + " " + to + ": " + SysErrorText(e), e); };
  auto src = SystemPath(from);
  if (!src) return fail(src.error().code);
  auto dst = SystemPath(to);
  if (!dst) return fail(dst.error().code);
  const DWORD attrs = GetFileAttributesW(src->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(LastError());
  const DWORD flags = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : MOVEFILE_REPLACE_EXISTING;
  if (!MoveFileExW(src->c_str(), dst->c_str(), flags)) return fail(LastError());
  return wl::Ok();
}

}  // namespace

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

wl::Status SetPermissions(const File& f, uint32_t perm) {
  return OnAttributeHandle(f, "chmod", [&](HANDLE h) {
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return false;
    // Times of 0 are left as they are.
    FILE_BASIC_INFO set{};
    set.FileAttributes = WithWriteBit(info.FileAttributes, perm);
    return SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set) != 0;
  });
}

bool HasOwners() { return false; }

wl::Status SetOwner(const File& f, uint32_t, uint32_t) { return OwnersUnsupported(f.Path()); }

uint32_t ProcessUid() { return 0; }
uint32_t ProcessGid() { return 0; }

namespace {

// ---- The file system a path lies on ----

wl::Result<FsStats> FileSystemStats(const std::string& path) {
  auto sys = SystemPath(path);
  if (!sys) return PathError("statvfs", path, sys.error().code);
  HANDLE h = OpenForQuery(*sys);
  if (h == INVALID_HANDLE_VALUE) return PathError("statvfs", path, LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  {
    HandleCloser closer{h};
    if (!GetFileInformationByHandle(h, &info)) return PathError("statvfs", path, LastError());
  }
  // The free-space query takes a directory, named with a trailing backslash.
  std::wstring dir = *sys;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    const size_t sep = dir.find_last_of(L"\\/");
    dir = sep == std::wstring::npos ? L"." : dir.substr(0, sep);
  }
  if (dir.empty() || (dir.back() != L'\\' && dir.back() != L'/')) dir += L'\\';
  ULARGE_INTEGER avail{}, total{}, freeBytes{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &avail, &total, &freeBytes)) return PathError("statvfs", path, LastError());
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

// ---- Symbolic links ----

std::optional<std::string> ReadLink(const std::string& path) {
  auto sys = SystemPath(path);
  if (!sys) return std::nullopt;
  HANDLE h = DiskOnly(CreateFileW(sys->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  HandleCloser closer{h};
  std::vector<uint8_t> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &got,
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

}  // namespace

// ---- The served directory ----

struct ServedTree::Impl {
  std::string dir;  // ServedDir's path, as error texts name it
  int dirErr = 0;   // why ServedDir refused it
};

ServedTree::ServedTree(std::string_view dir) : impl_(std::make_unique<Impl>()) {
  auto d = ServedDir(dir);
  dir_ = d.ok() ? *d : std::string(dir);
  impl_->dir = dir_;
  impl_->dirErr = d.ok() ? 0 : d.error().code;
}

ServedTree::ServedTree(ServedTree&&) noexcept = default;
ServedTree& ServedTree::operator=(ServedTree&&) noexcept = default;
ServedTree::~ServedTree() = default;

namespace {

wl::Result<std::string> Locate(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op) {
  auto path = PathBeneath(t.dir, clientPath, op);
  if (!path.ok()) return path.error();
  if (t.dirErr != 0) return PathError(op, *path, t.dirErr);
  return path;
}

}  // namespace

wl::Result<File> ServedTree::OpenRead(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "open");
  if (!path.ok()) return path.error();
  return platform::OpenRead(*path);
}

wl::Result<File> ServedTree::OpenWrite(std::string_view clientPath, WriteOpenMode m) const {
  auto path = Locate(*impl_, clientPath, "open");
  if (!path.ok()) return path.error();
  return platform::OpenWrite(*path, m);
}

wl::Result<File> ServedTree::OpenStatus(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "stat");
  if (!path.ok()) return path.error();
  auto sys = SystemPath(*path);
  if (!sys) return PathError("stat", *path, sys.error().code);
  HANDLE h = DiskOnly(CreateFileW(sys->c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h == INVALID_HANDLE_VALUE) return PathError("stat", *path, LastError());
  return File(win::HandleToInt(h), std::move(*path));
}

wl::Result<FileStat> ServedTree::Stat(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "stat");
  if (!path.ok()) return path.error();
  return platform::Stat(*path);
}

wl::Result<std::vector<FileStat>> ServedTree::ReadDir(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "open");
  if (!path.ok()) return path.error();
  return platform::ReadDir(*path);
}

wl::Status ServedTree::MkdirAll(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "mkdir");
  if (!path.ok()) return path.error();
  return platform::MkdirAll(*path);
}

wl::Status ServedTree::Remove(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "remove");
  if (!path.ok()) return path.error();
  return platform::Remove(*path);
}

wl::Status ServedTree::Rename(std::string_view from, std::string_view to) const {
  auto src = Locate(*impl_, from, "rename");
  if (!src.ok()) return src.error();
  auto dst = Locate(*impl_, to, "rename");
  if (!dst.ok()) return dst.error();
  return platform::Rename(*src, *dst);
}

wl::Result<FsStats> ServedTree::FileSystemStats(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "statvfs");
  if (!path.ok()) return path.error();
  return platform::FileSystemStats(*path);
}

std::optional<std::string> ServedTree::ReadLink(std::string_view clientPath) const {
  auto path = Locate(*impl_, clientPath, "readlink");
  if (!path.ok()) return std::nullopt;
  return platform::ReadLink(*path);
}

wl::Error OutsideError(std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(kOutsideText);
  return wl::Error(std::move(msg), ERROR_ACCESS_DENIED);
}

bool IsOutside(const wl::Error& err) { return err.code == ERROR_ACCESS_DENIED && err.msg.ends_with(kOutsideText); }

void UseKernelResolution(bool) {}

}  // namespace platform
