// A connected pair of stream sockets for tests, and the few calls the tests make on them, on
// each system: a Unix socket pair on POSIX, a loopback TCP connection on Windows (which has
// no socketpair). Descriptors are the ints the platform layer's socket calls take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.h"
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testsock {

#ifdef _WIN32
inline SOCKET S(int fd) { return static_cast<SOCKET>(static_cast<uintptr_t>(fd)); }

// Both ends' buffers are kept small, as a Unix socket pair's are, so that a writer that
// nobody reads from blocks after a few hundred KiB.
inline bool Pair(int sv[2]) {
  auto listener = platform::ListenTCP4("127.0.0.1:0");  // starts Winsock too
  if (!listener) return false;
  const std::string local = platform::LocalAddrText(*listener);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(std::stoi(local.substr(local.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const int small = 64 * 1024;
  setsockopt(c, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  setsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  // A send blocked on a peer that has closed is not always woken under Wine: the client's
  // sends give up after 20 s instead of waiting for good.
  const DWORD sendTimeoutMs = 20000;
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs), sizeof sendTimeoutMs);
  if (c == INVALID_SOCKET || connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    platform::CloseSocket(*listener);
    return false;
  }
  auto accepted = platform::AcceptTCP(*listener);
  platform::CloseSocket(*listener);
  if (!accepted) return false;
  setsockopt(S(accepted->fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  setsockopt(S(accepted->fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  sv[0] = accepted->fd;
  sv[1] = static_cast<int>(c);
  return true;
}
inline long Send(int fd, const uint8_t* data, size_t n) {
  return send(S(fd), reinterpret_cast<const char*>(data), static_cast<int>(n), 0);
}
// After WaitReadable: takes what has arrived without waiting.
inline long Recv(int fd, uint8_t* buf, size_t n) {
  return recv(S(fd), reinterpret_cast<char*>(buf), static_cast<int>(n), 0);
}
inline bool WaitReadable(int fd, int ms) {
  WSAPOLLFD p{S(fd), POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms) == 1;
}
inline void ShutdownBoth(int fd) { shutdown(S(fd), SD_BOTH); }
inline void Close(int fd) { closesocket(S(fd)); }
#else
inline bool Pair(int sv[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0; }
inline long Send(int fd, const uint8_t* data, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); }
inline long Recv(int fd, uint8_t* buf, size_t n) { return ::recv(fd, buf, n, MSG_DONTWAIT); }
inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
inline void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }
inline void Close(int fd) { ::close(fd); }
#endif

}  // namespace testsock
