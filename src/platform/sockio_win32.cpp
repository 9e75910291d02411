#include "platform/sockio.h"

#include <algorithm>
#include <climits>

#include "platform/winapi.h"

#include <mstcpip.h>

namespace platform {
namespace {

wl::Error LastSocketError() {
  const int err = WSAGetLastError();
  return wl::Error(win::ErrorText(static_cast<DWORD>(err)), err);
}

int ChunkSize(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

wl::Result<size_t> SockRecv(int fd, std::span<uint8_t> buf) {
  const int n = ::recv(win::IntToSocket(fd), reinterpret_cast<char*>(buf.data()), ChunkSize(buf.size()), 0);
  if (n == SOCKET_ERROR) {
    // Cancelled by SockShutdown: the socket was ended on this side, as a closed one reads.
    if (WSAGetLastError() == WSA_OPERATION_ABORTED) return size_t{0};
    return LastSocketError();
  }
  return static_cast<size_t>(n);
}

wl::Status SockSendAll(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = ::send(win::IntToSocket(fd), reinterpret_cast<const char*>(data.data() + done),
                         ChunkSize(data.size() - done), 0);
    if (n == SOCKET_ERROR) return LastSocketError();
    done += static_cast<size_t>(n);
  }
  return wl::Ok();
}

// Windows keeps the setting until it is changed: one acknowledgement per segment while on, the
// system's default of one per two segments (or its timer) after.
void SockAckAtOnce(int fd, bool on) {
  DWORD frequency = on ? 1 : 2;
  DWORD got = 0;
  ::WSAIoctl(win::IntToSocket(fd), SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &got,
             nullptr, nullptr);  // fails harmlessly where the system has no such setting
}

// A shutdown alone leaves a send that waits for a peer who reads nothing blocked: the pending
// calls of every thread on the socket are cancelled as well.
void SockShutdown(int fd) {
  const SOCKET s = win::IntToSocket(fd);
  ::shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

void SockClose(int fd) { ::closesocket(win::IntToSocket(fd)); }

std::string SockPeerAddr(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(win::IntToSocket(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return win::SockAddrText(reinterpret_cast<const sockaddr*>(&ss));
}

}  // namespace platform
