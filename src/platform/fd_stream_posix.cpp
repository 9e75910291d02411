/*
 * Moves bytes through plain descriptors, hiding interrupted calls and partial writes from the
 * caller: a write returns Ok only once all its data went out. TakeStdio supplies a descriptor pair
 * that an FdStream can then read from and write to.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fd_stream.h"
#include "platform/fs.h"

namespace platform {

FdStream::FdStream(int readFd, int writeFd, bool owned)
    : rfd_(readFd), wfd_(writeFd), owned_(owned) {}

FdStream::~FdStream() {
  if (!owned_) return;
  if (!closed_) ::close(wfd_);
  if (rfd_ != wfd_) ::close(rfd_);
}

// buf must not be empty: read gives 0 for it, which would be reported as the end of the stream.
wl::Result<size_t> FdStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(rfd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return wl::Error::Eof();
    if (errno != EINTR) return SysError(errno);
  }
}

wl::Status FdStream::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(wfd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return wl::Ok();
}

wl::Status FdStream::WriteV(std::span<const std::span<const uint8_t>> bufs) {
  constexpr size_t kMaxIov = 64;
  std::vector<iovec> iov;
  for (auto b : bufs) {
    if (!b.empty()) iov.push_back(iovec{const_cast<uint8_t*>(b.data()), b.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    // With 100 buffers the first call offers 64, and later calls the rest.
    const size_t count = std::min(iov.size() - first, kMaxIov);
    ssize_t n = ::writev(wfd_, iov.data() + first, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(errno);
    }
    // Skip what was written; a partly written buffer continues where it stopped.
    auto done = static_cast<size_t>(n);
    while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    // With buffers of 10 and 20 bytes and 15 written, the first is skipped and the second goes on
    // at byte 5 with 15 left.
    if (done > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
  return wl::Ok();
}

wl::Status FdStream::Close() {
  if (closed_) return wl::Error::Eof();
  closed_ = true;
  if (rfd_ == wfd_) {
    ::shutdown(wfd_, SHUT_RDWR);
    return wl::Ok();
  }
  if (owned_) ::close(wfd_);
  return wl::Ok();
}

wl::Result<std::pair<int, int>> TakeStdio() {
  // The lowest number allowed is 3, so a copy never lands on a standard descriptor, even one that
  // was closed.
  const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (in < 0) return SysError(errno);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // Saved first, because the close calls below may change errno.
    const int err = errno;
    ::close(in);
    if (out >= 0) ::close(out);
    return SysError(err);
  }
  return std::pair{in, out};
}

}  // namespace platform
