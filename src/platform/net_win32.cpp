// winapi.h brings windows.h, which the headers after it need.
#include "platform/winapi.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/listen_addr.h"
#include "platform/net.h"

namespace platform {
namespace {

constexpr ULONG kKeepAliveMillis = 15000;

wl::Error SocketError(const std::string& prefix, int err) {
  return wl::Error(prefix + ": " + win::ErrorText(static_cast<DWORD>(err)), err);
}

}  // namespace

std::string LookupErrorText(int rc) { return win::ErrorText(static_cast<DWORD>(rc)); }

wl::Result<int> ListenTCP4(std::string_view hostPort) {
  win::StartWinsock();
  const std::string where = "listen tcp4 " + std::string(hostPort);
  auto ep = ResolveListenAddr(hostPort, where);
  if (!ep) return ep.error();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ep->addr;
  sa.sin_port = ep->port;

  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return SocketError(where + ": socket", WSAGetLastError());
  // Nobody else may bind the same address while we listen on it (SO_REUSEADDR on Windows
  // would allow exactly that).
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return SocketError(where + ": bind", err);
  }
  if (listen(s, SOMAXCONN) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return SocketError(where + ": listen", err);
  }
  return win::SocketToInt(s);
}

std::string LocalAddrText(int fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(win::IntToSocket(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return win::SockAddrText(reinterpret_cast<const sockaddr*>(&ss));
}

wl::Result<AcceptedConn> AcceptTCP(int listenFd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  const SOCKET s = accept(win::IntToSocket(listenFd), reinterpret_cast<sockaddr*>(&ss), &len);
  if (s == INVALID_SOCKET) return SocketError("accept tcp4 " + LocalAddrText(listenFd) + ": accept", WSAGetLastError());
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  const BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Keep-alive with its own times: 15 s of idleness, then a probe every 15 s.
  tcp_keepalive ka{1, kKeepAliveMillis, kKeepAliveMillis};
  DWORD unused = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &unused, nullptr, nullptr);
  return AcceptedConn{win::SocketToInt(s), win::SockAddrText(reinterpret_cast<const sockaddr*>(&ss))};
}

void CloseSocket(int fd) {
  if (fd >= 0) closesocket(win::IntToSocket(fd));
}

// Windows has no broken-pipe signal: a send to a peer that has gone fails with an error.
void IgnoreBrokenPipe() {}

}  // namespace platform
