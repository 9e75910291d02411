#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/path_clean.h"
#include "platform/fs.h"

namespace platform {
namespace {

FileStat FromStat(const struct stat& st, std::string name) {
  FileStat fs;
  fs.name = std::move(name);
  fs.size = static_cast<int64_t>(st.st_size);
  fs.mode = static_cast<uint32_t>(st.st_mode) & (mode::kTypeMask | 07777);
  fs.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  fs.isDir = S_ISDIR(st.st_mode);
  return fs;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A path with a NUL byte would be cut short by the system calls and name another file.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

int OpenWithRetry(const char* path, int flags, mode_t perm) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, perm);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// The one place where system error numbers meet the SFTP status codes: not found and
// not-a-directory mean "no such file", EPERM means "permission denied", everything else
// (EACCES included) is a plain failure.
ErrorKind ClassifyError(const wl::Error& err) {
  if (err.code <= 0) return ErrorKind::NotSystem;
  switch (err.code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotExist;
    case EPERM:
      return ErrorKind::Permission;
    default:
      return ErrorKind::Other;
  }
}

int NotExistCode() { return ENOENT; }

std::string SysErrorText(int err) {
  char buf[256];
  // GNU strerror_r gives a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

wl::Error SysError(int err) { return wl::Error(SysErrorText(err), err); }

bool IsBareSysError(const wl::Error& err) {
  return err.code > 0 && err.msg == SysErrorText(err.code);
}

wl::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(SysErrorText(err));
  return wl::Error(std::move(msg), err);
}

wl::Error InvalidArgument() { return wl::Error("invalid argument", EINVAL); }

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

wl::Result<size_t> File::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PathError("read", path_, errno);
  }
}

wl::Status File::WriteAt(std::span<const uint8_t> data, int64_t off, size_t* written) const {
  *written = 0;
  if (off < 0) return PathError("write", path_, EINVAL);
  while (*written < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + *written, data.size() - *written,
                         static_cast<off_t>(off + static_cast<int64_t>(*written)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    if (n == 0) return PathError("write", path_, EIO);
    *written += static_cast<size_t>(n);
  }
  return wl::Ok();
}

wl::Status File::Append(std::span<const uint8_t> data, size_t* written) const {
  *written = 0;
  while (*written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + *written, data.size() - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    if (n == 0) return PathError("write", path_, EIO);
    *written += static_cast<size_t>(n);
  }
  return wl::Ok();
}

wl::Status File::Truncate(int64_t size) const {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return wl::Ok();
    if (errno != EINTR) return PathError("truncate", path_, errno);
  }
}

wl::Result<FileStat> File::Stat() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return PathError("stat", path_, errno);
  return FromStat(st, BaseName(path_));
}

wl::Status File::Close() {
  if (fd_ < 0) return InvalidArgument();
  int fd = fd_;
  fd_ = -1;
  // After close() the descriptor is gone whatever the result; EINTR is not retried.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", path_, errno);
  return wl::Ok();
}

wl::Result<File> OpenRead(const std::string& path) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  int fd = OpenWithRetry(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

wl::Result<File> OpenWrite(const std::string& path, WriteOpenMode m) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  int flags = O_RDWR;
  if (m.create || m.trunc) flags |= O_CREAT;
  if (m.trunc) flags |= O_TRUNC;
  if (m.excl) flags |= O_CREAT | O_EXCL;
  if (m.append) flags |= O_APPEND;
  int fd = OpenWithRetry(path.c_str(), flags, 0666);
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, path);
}

wl::Result<FileStat> Stat(const std::string& path) {
  if (HasNul(path)) return PathError("stat", path, EINVAL);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return FromStat(st, BaseName(path));
}

wl::Result<std::string> ResolveLinks(const std::string& path) {
  if (HasNul(path)) return PathError("realpath", path, EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return PathError("realpath", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

wl::Result<std::vector<FileStat>> ReadDir(const std::string& path) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  int dfd = OpenWithRetry(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dfd < 0) return PathError("open", path, errno);
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    int e = errno;
    ::close(dfd);
    return PathError("readdir", path, e);
  }
  // Count the entries first, so that the list is allocated once at its size: growing it
  // step by step would at the end hold up to twice the room, and three times while it moves.
  size_t count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::rewinddir(dir);
  std::vector<FileStat> out;
  out.reserve(count);
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        return PathError("readdir", path, e);
      }
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we read the directory
      int e = errno;
      ::closedir(dir);
      return PathError("lstat", JoinPath(path, name), e);
    }
    out.push_back(FromStat(st, std::string(name)));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const FileStat& a, const FileStat& b) { return a.name < b.name; });
  return out;
}

wl::Status MkdirAll(const std::string& path) {
  if (HasNul(path)) return PathError("mkdir", path, EINVAL);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return wl::Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // A path the system cannot name is never made: refuse it before any parent is created
  // (and before recursing once per element of a path that may be tens of thousands deep).
  if (errno == ENAMETOOLONG) return PathError("mkdir", path, ENAMETOOLONG);
  std::string parent = wl::CleanSlashPath(JoinPath(path, ".."));
  if (parent != path && parent != "." && parent != "/") {
    wl::Status s = MkdirAll(parent);
    if (!s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int e = errno;
    // Somebody else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return wl::Ok();
    return PathError("mkdir", path, e);
  }
  return wl::Ok();
}

wl::Status Remove(const std::string& path) {
  if (HasNul(path)) return PathError("remove", path, EINVAL);
  if (::unlink(path.c_str()) == 0) return wl::Ok();
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return wl::Ok();
  int rmdirErr = errno;
  // rmdir of a file says ENOTDIR: then the unlink error is the one that tells the reason.
  return PathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

wl::Status Rename(const std::string& from, const std::string& to) {
  auto fail = [&](int e) {
    return wl::Error("rename " + from + " " + to + ": " + SysErrorText(e), e);
  };
  if (HasNul(from) || HasNul(to)) return fail(EINVAL);
  struct stat src{};
  struct stat dst{};
  if (::lstat(from.c_str(), &src) != 0) return fail(errno);
  // POSIX rename would replace an empty directory, or a file with a directory's name
  // conflict reported as "not a directory"; the move only ever replaces a file by a file.
  if (::lstat(to.c_str(), &dst) == 0 && (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode))) {
    if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) return wl::Ok();
    return fail(EEXIST);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno);
  return wl::Ok();
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  std::string joined;
  joined.reserve(dir.size() + rel.size() + 1);
  joined.append(dir).push_back('/');
  joined.append(rel);
  return wl::CleanSlashPath(joined);
}

wl::Result<std::string> ServedDir(std::string_view dir) {
  if (dir.find('\0') != std::string_view::npos) return PathError("open", dir, EINVAL);
  return wl::CleanSlashPath(dir.empty() ? std::string_view(".") : dir);
}

// Every element but ".." is a plain name here; the join is checked all the same.
wl::Result<std::string> PathBeneath(std::string_view base, std::string_view clientPath, std::string_view op) {
  auto out = wl::AppendElements(base, clientPath, "/", '/', [](std::string_view el) {
    return el.find('\0') == std::string_view::npos;
  });
  if (!out || !wl::WithinDir(base, *out, "/")) return PathError(op, JoinPath(base, clientPath), EINVAL);
  return std::move(*out);
}

// ---- Changing a file's status ----

namespace {

void ToTimespecs(FileTimes t, struct timespec ts[2]) {
  ts[0] = {static_cast<time_t>(t.atime), 0};
  ts[1] = {static_cast<time_t>(t.mtime), 0};
}

wl::Status Done(int rc, std::string_view op, std::string_view path) {
  if (rc == 0) return wl::Ok();
  return PathError(op, path, errno);
}

}  // namespace

wl::Status SetTimes(const File& f, FileTimes t) {
  struct timespec ts[2];
  ToTimespecs(t, ts);
  return Done(::futimens(f.Native(), ts), "utimes", f.Path());
}

wl::Status SetTimes(const std::string& path, FileTimes t) {
  if (HasNul(path)) return PathError("utimes", path, EINVAL);
  struct timespec ts[2];
  ToTimespecs(t, ts);
  return Done(::utimensat(AT_FDCWD, path.c_str(), ts, 0), "utimes", path);
}

wl::Status SetPermissions(const File& f, uint32_t perm) {
  return Done(::fchmod(f.Native(), static_cast<mode_t>(perm & 07777)), "chmod", f.Path());
}

wl::Status SetPermissions(const std::string& path, uint32_t perm) {
  if (HasNul(path)) return PathError("chmod", path, EINVAL);
  return Done(::chmod(path.c_str(), static_cast<mode_t>(perm & 07777)), "chmod", path);
}

bool HasOwners() { return true; }

wl::Status SetOwner(const File& f, uint32_t uid, uint32_t gid) {
  return Done(::fchown(f.Native(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), "chown", f.Path());
}

wl::Status SetOwner(const std::string& path, uint32_t uid, uint32_t gid) {
  if (HasNul(path)) return PathError("chown", path, EINVAL);
  return Done(::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), "chown", path);
}

// ---- The file system a path lies on ----

wl::Result<FsStats> FileSystemStats(const std::string& path) {
  if (HasNul(path)) return PathError("statvfs", path, EINVAL);
  struct statvfs st{};
  for (;;) {
    if (::statvfs(path.c_str(), &st) == 0) break;
    if (errno != EINTR) return PathError("statvfs", path, errno);
  }
  FsStats out;
  out.bsize = st.f_bsize;
  out.frsize = st.f_frsize;
  out.blocks = st.f_blocks;
  out.bfree = st.f_bfree;
  out.bavail = st.f_bavail;
  out.files = st.f_files;
  out.ffree = st.f_ffree;
  out.favail = st.f_favail;
  out.fsid = st.f_fsid;
  out.flag = ((st.f_flag & ST_RDONLY) ? fsflag::kReadOnly : 0) | ((st.f_flag & ST_NOSUID) ? fsflag::kNoSuid : 0);
  out.namemax = st.f_namemax;
  return out;
}

// ---- Symbolic links ----

std::optional<std::string> ReadLink(const std::string& path) {
  if (HasNul(path)) return std::nullopt;
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;  // EINVAL: not a link
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    if (text.size() >= (size_t{1} << 20)) return std::nullopt;
    text.resize(text.size() * 4);
  }
}

}  // namespace platform
