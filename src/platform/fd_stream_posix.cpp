#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace platform
