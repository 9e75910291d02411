#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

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
  fs.uid = static_cast<uint32_t>(st.st_uid);
  fs.gid = static_cast<uint32_t>(st.st_gid);
  return fs;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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

// ---- The served directory ----

namespace {

// What a refusal of a path through a link that leads outside says.
constexpr std::string_view kOutsideText = "a link leads outside the served directory";

// Links followed in one resolution at most, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Whether the kernel resolves beneath a directory itself (openat2, Linux 5.6 and later);
// cleared at the first call that says it does not, or by tests.
std::atomic<bool> g_kernelResolution{true};

// The elements of a path, "" and "." left out.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (!el.empty() && el != ".") out.emplace_back(el);
    i = j + 1;
  }
  return out;
}

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The text of the symbolic link name in dirfd ("" with dirfd the link itself), or -errno.
int ReadLinkAt(int dirfd, const char* name, std::string* text) {
  text->assign(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name, text->data(), text->size());
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) < text->size()) {
      text->resize(static_cast<size_t>(n));
      return 0;
    }
    if (text->size() >= PATH_MAX) return -ENAMETOOLONG;
    text->resize(text->size() * 4);
  }
}

// The served directory as opened: every path is resolved beneath its descriptor.
struct OpenedDir {
  int fd = -1;  // O_PATH
  // The absolute paths that named the directory when it was opened (as given, made absolute,
  // and with its links resolved), element by element: an absolute link whose text starts with
  // one of them stays inside.
  std::vector<std::vector<std::string>> absolute;

  OpenedDir() = default;
  OpenedDir(const OpenedDir&) = delete;
  OpenedDir& operator=(const OpenedDir&) = delete;
  ~OpenedDir() {
    if (fd >= 0) ::close(fd);
  }

  // rel (elements separated by "/", "" the directory itself) opened beneath the directory
  // with flags and mode; a descriptor, or -errno with -EXDEV for a link that leads outside.
  int Open(std::string_view rel, int flags, mode_t mode = 0) const;
  int OpenByKernel(std::string_view rel, int flags, mode_t mode) const;
  int Walk(std::string_view rel, int flags, mode_t mode) const;
  // Where an absolute link's text leads: the elements below the directory, or nothing when
  // it leads outside.
  std::optional<std::vector<std::string>> Inside(std::string_view text) const;
};

}  // namespace

struct ServedTree::Impl {
  std::string dir;   // ServedDir's path, as error texts name it
  int dirErr = 0;    // why ServedDir refused it
  mutable std::mutex mu;
  mutable std::shared_ptr<const OpenedDir> opened;

  // The directory as opened (when it was not there when the session started, opened now).
  // Nothing, with the error, when it cannot be opened.
  std::shared_ptr<const OpenedDir> Acquire(int* err) const;
  // When the directory at has been removed since it was opened: the one at its path now
  // (the same session then serves a directory made again there), or nothing when there is
  // none. Nothing as well when at is still there.
  std::shared_ptr<const OpenedDir> Again(const std::shared_ptr<const OpenedDir>& at) const;

 private:
  std::shared_ptr<const OpenedDir> OpenLocked(int* err) const;
};

std::shared_ptr<const OpenedDir> ServedTree::Impl::Acquire(int* err) const {
  if (dirErr != 0) {
    *err = dirErr;
    return nullptr;
  }
  std::lock_guard lk(mu);
  if (opened) return opened;
  return OpenLocked(err);
}

std::shared_ptr<const OpenedDir> ServedTree::Impl::Again(const std::shared_ptr<const OpenedDir>& at) const {
  std::lock_guard lk(mu);
  if (opened && opened != at) return opened;  // opened again meanwhile
  struct stat st{};
  if (::fstat(at->fd, &st) != 0 || st.st_nlink > 0) return nullptr;
  opened = nullptr;
  int err = 0;
  return OpenLocked(&err);
}

std::shared_ptr<const OpenedDir> ServedTree::Impl::OpenLocked(int* err) const {
  auto d = std::make_shared<OpenedDir>();
  d->fd = OpenWithRetry(dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (d->fd < 0) {
    *err = errno;
    return nullptr;
  }
  std::string abs = dir;
  if (abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) abs = wl::CleanSlashPath(std::string(cwd) + "/" + abs);
  }
  if (abs[0] == '/') d->absolute.push_back(Elements(abs));
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    d->absolute.push_back(Elements(real));
    std::free(real);
  }
  opened = d;
  return d;
}

namespace {

int OpenedDir::Open(std::string_view rel, int flags, mode_t mode) const {
  // The directory itself, for its status or as the place of a name: its own descriptor again
  // (no lookup, so no search permission on it needed).
  if (rel.empty() && (flags & ~O_DIRECTORY) == O_PATH) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return dup >= 0 ? dup : -errno;
  }
  if (g_kernelResolution.load(std::memory_order_relaxed)) {
    const int fd = OpenByKernel(rel, flags, mode);
    if (fd != -ENOSYS && fd != -EXDEV && fd != -EAGAIN) return fd;
    if (fd == -ENOSYS) g_kernelResolution.store(false, std::memory_order_relaxed);
    // The kernel's rule refuses every absolute link and gives up on a ".." that raced with a
    // rename; the walk tells links that stay inside from those that do not.
  }
  return Walk(rel, flags, mode);
}

int OpenedDir::OpenByKernel(std::string_view rel, int flags, mode_t mode) const {
  struct open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long r = ::syscall(SYS_openat2, fd, path.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
  return -EAGAIN;
}

std::optional<std::vector<std::string>> OpenedDir::Inside(std::string_view text) const {
  std::vector<std::string> els = Elements(text);
  for (const auto& base : absolute) {
    if (els.size() < base.size() || !std::equal(base.begin(), base.end(), els.begin())) continue;
    if (std::find(els.begin(), els.begin() + static_cast<std::ptrdiff_t>(base.size()), "..") !=
        els.begin() + static_cast<std::ptrdiff_t>(base.size())) {
      continue;
    }
    return std::vector<std::string>(els.begin() + static_cast<std::ptrdiff_t>(base.size()), els.end());
  }
  return std::nullopt;
}

// Element by element with O_NOFOLLOW from the directory's descriptor: a link's text is read
// and walked in its place, ".." goes back to the directory walked before (never above the
// served one), and an absolute text is walked from the top when it names a place inside.
int OpenedDir::Walk(std::string_view rel, int flags, mode_t mode) const {
  std::vector<Fd> held;  // the directories walked into, the last one the current
  auto cur = [&] { return held.empty() ? fd : held.back().get(); };
  std::vector<std::string> todo = Elements(rel);
  std::reverse(todo.begin(), todo.end());  // the next element at the back
  int links = 0;
  // Puts a link's text in place of the link; -errno when it leads outside or loops.
  auto follow = [&](const std::string& text) -> int {
    if (++links > kMaxLinks) return -ELOOP;
    std::vector<std::string> els;
    if (!text.empty() && text[0] == '/') {
      auto inside = Inside(text);
      if (!inside) return -EXDEV;
      held.clear();
      els = std::move(*inside);
    } else {
      els = Elements(text);
    }
    for (auto it = els.rbegin(); it != els.rend(); ++it) todo.push_back(std::move(*it));
    return 0;
  };
  for (;;) {
    if (todo.empty()) {
      const int fd = ::openat(cur(), ".", flags | O_CLOEXEC, mode);
      return fd >= 0 ? fd : -errno;
    }
    std::string el = std::move(todo.back());
    todo.pop_back();
    if (el == "..") {
      if (held.empty()) return -EXDEV;
      held.pop_back();
      continue;
    }
    if (!todo.empty()) {
      // A directory on the way, or a link to follow.
      Fd fd(::openat(cur(), el.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0) return -errno;
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return -errno;
      if (S_ISDIR(st.st_mode)) {
        held.push_back(std::move(fd));
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return -ENOTDIR;
      std::string text;
      if (int e = ReadLinkAt(fd.get(), "", &text); e < 0) return e;
      if (int e = follow(text); e < 0) return e;
      continue;
    }
    // The last element, opened as asked unless it is a link.
    const int fd = ::openat(cur(), el.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int e = fd >= 0 ? 0 : errno;
    struct stat st{};
    const bool isLink = (fd >= 0) ? ((flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode))
                                  : ((e == ELOOP || e == ENOTDIR) &&
                                     ::fstatat(cur(), el.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                     S_ISLNK(st.st_mode));
    if (!isLink) return fd >= 0 ? fd : -e;
    if (fd >= 0) ::close(fd);
    std::string text;
    if (int r = ReadLinkAt(cur(), el.c_str(), &text); r < 0) return r;
    if (int r = follow(text); r < 0) return r;
  }
}

}  // namespace

void UseKernelResolution(bool use) { g_kernelResolution.store(use); }

wl::Error OutsideError(std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(kOutsideText);
  return wl::Error(std::move(msg), EPERM);
}

bool IsOutside(const wl::Error& err) { return err.code == EPERM && err.msg.ends_with(kOutsideText); }

namespace {

// The error of a call on path that failed with err, where EXDEV comes from resolving it.
wl::Error Failed(std::string_view op, std::string_view path, int err) {
  return err == EXDEV ? OutsideError(op, path) : PathError(op, path, err);
}

// A client path as the path beneath the served directory ("" for the directory itself) and
// as the server path that errors name.
struct Where {
  std::string rel;
  std::string path;
  std::shared_ptr<const OpenedDir> at;
};

// Only regular files are read and written: the open (made without waiting and without taking
// a terminal) is refused for anything else before anything reads from it or writes to it.
wl::Result<File> RegularOnly(int fd, std::string path, bool append) {
  Fd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return PathError("open", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return wl::Error("open " + path + ": not a regular file", EINVAL);
  // The status flags that F_SETFL sets, without O_NONBLOCK.
  if (::fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) return PathError("open", path, errno);
  return File(owned.release(), std::move(path));
}

}  // namespace

ServedTree::ServedTree(std::string_view dir) : impl_(std::make_unique<Impl>()) {
  auto d = ServedDir(dir);
  dir_ = d.ok() ? *d : std::string(dir);
  impl_->dir = dir_;
  if (!d.ok()) {
    impl_->dirErr = d.error().code;
    return;
  }
  int err = 0;
  (void)impl_->Acquire(&err);  // the directory as it is now, for the whole session
}

ServedTree::ServedTree(ServedTree&&) noexcept = default;
ServedTree& ServedTree::operator=(ServedTree&&) noexcept = default;
ServedTree::~ServedTree() = default;

namespace {

// The place of a client path, as it stands: refused lexically, or the path beneath the served
// directory and the server path; then the directory as opened.
wl::Result<Where> Place(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op) {
  auto rel = wl::AppendElements("", clientPath, "/", '/', [](std::string_view el) {
    return el.find('\0') == std::string_view::npos;
  });
  if (!rel) return PathError(op, JoinPath(t.dir, clientPath), EINVAL);
  Where w;
  // PathBeneath's join, built from its parts.
  if (rel->empty()) {
    w.path = t.dir;
  } else if (t.dir == ".") {
    w.path = *rel;
  } else {
    w.path.reserve(t.dir.size() + rel->size() + 1);
    w.path = t.dir;
    if (w.path.back() != '/') w.path.push_back('/');
    w.path += *rel;
  }
  w.rel = std::move(*rel);
  return w;
}

wl::Result<Where> Locate(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op) {
  auto w = Place(t, clientPath, op);
  if (!w.ok()) return w.error();
  int err = 0;
  w->at = t.Acquire(&err);
  if (!w->at) return PathError(op, w->path, err);
  return w;
}

template <class R>
bool NotThere(const R& r) {
  return !r.ok() && r.error().code == ENOENT;
}

// call on the place of a client path; once more when it finds nothing because the served
// directory itself has been removed since it was opened, on the one at its path now.
template <class Call>
auto Run(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op, Call call)
    -> decltype(call(std::declval<const Where&>())) {
  using R = decltype(call(std::declval<const Where&>()));
  auto w = Locate(t, clientPath, op);
  if (!w.ok()) return R(w.error());
  R r = call(*w);
  if (!NotThere(r)) return r;
  auto again = t.Again(w->at);
  if (!again) return r;
  w->at = std::move(again);
  return call(*w);
}

// A path's directory and last element.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

wl::Result<File> OpenRegular(const ServedTree::Impl& t, std::string_view clientPath, int flags, bool append) {
  return Run(t, clientPath, "open", [&](const Where& w) -> wl::Result<File> {
    const int fd = w.at->Open(w.rel, flags | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) return Failed("open", w.path, -fd);
    return RegularOnly(fd, w.path, append);
  });
}

// What a client path names, opened for its status only; errors name op.
wl::Result<File> OpenForStatus(const ServedTree::Impl& t, std::string_view clientPath, std::string_view op) {
  return Run(t, clientPath, op, [&](const Where& w) -> wl::Result<File> {
    const int fd = w.at->Open(w.rel, O_PATH);
    if (fd < 0) return Failed(op, w.path, -fd);
    return File(fd, w.path);
  });
}

}  // namespace

wl::Result<File> ServedTree::OpenRead(std::string_view clientPath) const {
  return OpenRegular(*impl_, clientPath, O_RDONLY, false);
}

wl::Result<File> ServedTree::OpenWrite(std::string_view clientPath, WriteOpenMode m) const {
  int flags = O_RDWR;
  if (m.create || m.trunc) flags |= O_CREAT;
  if (m.trunc) flags |= O_TRUNC;
  if (m.excl) flags |= O_CREAT | O_EXCL;
  if (m.append) flags |= O_APPEND;
  return OpenRegular(*impl_, clientPath, flags, m.append);
}

wl::Result<File> ServedTree::OpenStatus(std::string_view clientPath) const {
  return OpenForStatus(*impl_, clientPath, "stat");
}

wl::Result<FileStat> ServedTree::Stat(std::string_view clientPath) const {
  auto f = OpenForStatus(*impl_, clientPath, "stat");
  if (!f.ok()) return f.error();
  return f->Stat();
}

wl::Result<std::vector<FileStat>> ServedTree::ReadDir(std::string_view clientPath) const {
  return Run(*impl_, clientPath, "open", [&](const Where& w) -> wl::Result<std::vector<FileStat>> {
    const std::string& path = w.path;
    const int dfd = w.at->Open(w.rel, O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return Failed("open", path, -dfd);
    // A directory removed since it was opened reads as empty: it is not there.
    struct stat self{};
    const int e = ::fstat(dfd, &self) != 0 ? errno : self.st_nlink == 0 ? ENOENT : 0;
    if (e != 0) {
      ::close(dfd);
      return PathError("open", path, e);
    }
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
  });
}

// From the deepest directory of the path that exists down, one directory made at a time in
// the one made before.
wl::Status ServedTree::MkdirAll(std::string_view clientPath) const {
  return Run(*impl_, clientPath, "mkdir", [&](const Where& w) -> wl::Status {
    // A path the system cannot name is never made: refuse it before any parent is created.
    if (w.rel.size() >= PATH_MAX) return PathError("mkdir", w.path, ENAMETOOLONG);
    const std::vector<std::string> els = Elements(w.rel);
    auto prefix = [&](size_t n) {
      std::string p;
      for (size_t i = 0; i < n; ++i) p.append(i ? "/" : "").append(els[i]);
      return p;
    };
    auto pathOf = [&](size_t n) { return JoinPath(impl_->dir, prefix(n)); };
    size_t have = els.size();
    Fd cur;
    for (;;) {
      cur = Fd(w.at->Open(prefix(have), O_PATH | O_DIRECTORY));
      if (cur.get() >= 0) break;
      const int e = -cur.get();
      if ((e != ENOENT && e != ENOTDIR) || have == 0) return Failed("mkdir", pathOf(have), e);
      --have;
    }
    for (size_t i = have; i < els.size(); ++i) {
      const char* name = els[i].c_str();
      if (::mkdirat(cur.get(), name, 0777) != 0) {
        const int e = errno;
        // Somebody else may have made it in the meantime, or it is a link to a directory.
        Fd next(w.at->Open(prefix(i + 1), O_PATH | O_DIRECTORY));
        if (next.get() >= 0) {
          cur = std::move(next);
          continue;
        }
        const int ne = -next.get();
        if (ne == EXDEV) return OutsideError("mkdir", pathOf(i + 1));
        return PathError("mkdir", pathOf(i + 1), e == EEXIST && ne == ENOTDIR ? ENOTDIR : e);
      }
      Fd next(::openat(cur.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return PathError("mkdir", pathOf(i + 1), errno);
      cur = std::move(next);
    }
    return wl::Ok();
  });
}

wl::Status ServedTree::Remove(std::string_view clientPath) const {
  return Run(*impl_, clientPath, "remove", [&](const Where& w) -> wl::Status {
    if (w.rel.empty()) return PathError("remove", w.path, EBUSY);
    auto [parent, last] = SplitLast(w.rel);
    Fd dir(w.at->Open(parent, O_PATH | O_DIRECTORY));
    if (dir.get() < 0) return Failed("remove", w.path, -dir.get());
    const std::string name(last);
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) return wl::Ok();
    int unlinkErr = errno;
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0) return wl::Ok();
    int rmdirErr = errno;
    // rmdir of a file says ENOTDIR: then the unlink error is the one that tells the reason.
    return PathError("remove", w.path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
  });
}

wl::Status ServedTree::Rename(std::string_view from, std::string_view to) const {
  auto dst = Place(*impl_, to, "rename");
  if (!dst.ok()) return dst.error();
  return Run(*impl_, from, "rename", [&](const Where& src) -> wl::Status {
    const std::string both = src.path + " " + dst->path;
    auto fail = [&](int e) { return Failed("rename", both, e); };
    if (src.rel.empty() || dst->rel.empty()) return fail(EBUSY);
    auto [fromDir, fromName] = SplitLast(src.rel);
    auto [toDir, toName] = SplitLast(dst->rel);
    Fd fd(src.at->Open(fromDir, O_PATH | O_DIRECTORY));
    if (fd.get() < 0) return fail(-fd.get());
    Fd td(src.at->Open(toDir, O_PATH | O_DIRECTORY));
    if (td.get() < 0) return fail(-td.get());
    const std::string fn(fromName), tn(toName);
    struct stat s{};
    struct stat d{};
    if (::fstatat(fd.get(), fn.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    // POSIX rename would replace an empty directory, or a file with a directory's name
    // conflict reported as "not a directory"; the move only ever replaces a file by a file.
    if (::fstatat(td.get(), tn.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(d.st_mode) || S_ISDIR(s.st_mode))) {
      if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) return wl::Ok();
      return fail(EEXIST);
    }
    if (::renameat(fd.get(), fn.c_str(), td.get(), tn.c_str()) != 0) return PathError("rename", both, errno);
    return wl::Ok();
  });
}

wl::Result<FsStats> ServedTree::FileSystemStats(std::string_view clientPath) const {
  auto f = OpenForStatus(*impl_, clientPath, "statvfs");
  if (!f.ok()) return f.error();
  struct statvfs st{};
  for (;;) {
    if (::fstatvfs(f->Native(), &st) == 0) break;
    if (errno != EINTR) return PathError("statvfs", f->Path(), errno);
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

std::optional<std::string> ServedTree::ReadLink(std::string_view clientPath) const {
  auto w = Locate(*impl_, clientPath, "readlink");
  if (!w.ok() || w->rel.empty()) return std::nullopt;
  auto [parent, last] = SplitLast(w->rel);
  Fd dir(w->at->Open(parent, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return std::nullopt;
  std::string text;
  // EINVAL: not a link
  if (ReadLinkAt(dir.get(), std::string(last).c_str(), &text) < 0) return std::nullopt;
  return text;
}

// ---- Changing a file's status ----

namespace {

wl::Status Done(int rc, std::string_view op, std::string_view path) {
  if (rc == 0) return wl::Ok();
  return PathError(op, path, errno);
}

// The same file as fd by its name in /proc, for the calls that take no descriptor opened
// for its status only.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kSysFchmodat2 = 452;  // Linux 6.6 and later
#else
constexpr long kSysFchmodat2 = -1;
#endif

}  // namespace

// A descriptor opened for the file's status only takes none of the calls on descriptors:
// then the call on the empty path relative to it, or on its name in /proc.
wl::Status SetTimes(const File& f, FileTimes t) {
  struct timespec ts[2] = {{static_cast<time_t>(t.atime), 0}, {static_cast<time_t>(t.mtime), 0}};
  if (::futimens(f.Native(), ts) == 0) return wl::Ok();
  if (errno != EBADF) return PathError("utimes", f.Path(), errno);
  if (::utimensat(f.Native(), "", ts, AT_EMPTY_PATH) == 0) return wl::Ok();
  if (errno != EINVAL) return PathError("utimes", f.Path(), errno);
  return Done(::utimensat(AT_FDCWD, ProcPath(f.Native()).c_str(), ts, 0), "utimes", f.Path());
}

wl::Status SetPermissions(const File& f, uint32_t perm) {
  const auto m = static_cast<mode_t>(perm & 07777);
  if (::fchmod(f.Native(), m) == 0) return wl::Ok();
  if (errno != EBADF) return PathError("chmod", f.Path(), errno);
  if (kSysFchmodat2 > 0 && ::syscall(kSysFchmodat2, f.Native(), "", m, AT_EMPTY_PATH) == 0) return wl::Ok();
  if (kSysFchmodat2 > 0 && errno != ENOSYS && errno != EINVAL) return PathError("chmod", f.Path(), errno);
  return Done(::chmod(ProcPath(f.Native()).c_str(), m), "chmod", f.Path());
}

bool HasOwners() { return true; }

wl::Status SetOwner(const File& f, uint32_t uid, uint32_t gid) {
  return Done(::fchownat(f.Native(), "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH), "chown",
              f.Path());
}

uint32_t ProcessUid() { return static_cast<uint32_t>(::geteuid()); }
uint32_t ProcessGid() { return static_cast<uint32_t>(::getegid()); }

}  // namespace platform
