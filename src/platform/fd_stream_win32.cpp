#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>

#include "platform/fd_stream.h"
#include "platform/fs.h"
#include "platform/winapi.h"

// On Windows a descriptor here is either a C runtime file descriptor (standard input and
// output, a pipe) or a socket from net.h (the one descriptor for both directions).
namespace platform {
namespace {

bool IsSocket(int fd) {
  int type = 0;
  int len = sizeof type;
  return getsockopt(win::IntToSocket(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

HANDLE FileHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

wl::Error LastError(bool socket) {
  const DWORD err = socket ? static_cast<DWORD>(WSAGetLastError()) : GetLastError();
  return SysError(static_cast<int>(err));
}

void CloseFd(int fd) {
  if (IsSocket(fd)) {
    closesocket(win::IntToSocket(fd));
  } else {
    _close(fd);
  }
}

}  // namespace

FdStream::FdStream(int readFd, int writeFd, bool owned) : rfd_(readFd), wfd_(writeFd), owned_(owned) {}

FdStream::~FdStream() {
  if (!owned_) return;
  if (!closed_) CloseFd(wfd_);
  if (rfd_ != wfd_) CloseFd(rfd_);
}

wl::Result<size_t> FdStream::Read(std::span<uint8_t> buf) {
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), INT_MAX));
  if (IsSocket(rfd_)) {
    const int n = recv(win::IntToSocket(rfd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(want), 0);
    if (n == SOCKET_ERROR) return LastError(true);
    if (n == 0) return wl::Error::Eof();
    return static_cast<size_t>(n);
  }
  DWORD n = 0;
  if (!ReadFile(FileHandle(rfd_), buf.data(), want, &n, nullptr)) {
    // The writing end of a pipe has gone: the end of the stream.
    if (GetLastError() == ERROR_BROKEN_PIPE) return wl::Error::Eof();
    return LastError(false);
  }
  if (n == 0) return wl::Error::Eof();
  return static_cast<size_t>(n);
}

wl::Status FdStream::Write(std::span<const uint8_t> data) {
  const bool socket = IsSocket(wfd_);
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), INT_MAX));
    DWORD n = 0;
    if (socket) {
      const int sent = send(win::IntToSocket(wfd_), reinterpret_cast<const char*>(data.data()), static_cast<int>(chunk), 0);
      if (sent == SOCKET_ERROR) return LastError(true);
      n = static_cast<DWORD>(sent);
    } else if (!WriteFile(FileHandle(wfd_), data.data(), chunk, &n, nullptr)) {
      return LastError(false);
    }
    data = data.subspan(n);
  }
  return wl::Ok();
}

// The buffers go out one after another (pipes and files have no gathering write).
wl::Status FdStream::WriteV(std::span<const std::span<const uint8_t>> bufs) {
  for (auto b : bufs) {
    wl::Status s = Write(b);
    if (!s.ok()) return s;
  }
  return wl::Ok();
}

wl::Status FdStream::Close() {
  if (closed_) return wl::Error::Eof();
  closed_ = true;
  if (rfd_ == wfd_) {
    shutdown(win::IntToSocket(wfd_), SD_BOTH);
    return wl::Ok();
  }
  if (owned_) CloseFd(wfd_);
  return wl::Ok();
}

// The copies are binary (no "\r" before each "\n") and not inherited; the system's standard
// output handle follows the C runtime's descriptor 1 to standard error.
wl::Result<std::pair<int, int>> TakeStdio() {
  const int in = _dup(0);
  const int out = in < 0 ? -1 : _dup(1);
  if (in < 0 || out < 0 || _dup2(2, 1) != 0) {
    const int err = static_cast<int>(GetLastError());
    if (in >= 0) _close(in);
    if (out >= 0) _close(out);
    return SysError(err != 0 ? err : ERROR_INVALID_HANDLE);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  for (int fd : {in, out}) {
    _setmode(fd, _O_BINARY);
    SetHandleInformation(FileHandle(fd), HANDLE_FLAG_INHERIT, 0);
  }
  return std::pair{in, out};
}

}  // namespace platform
