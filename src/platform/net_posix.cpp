/*
 * Listens for and accepts TCP connections through POSIX sockets. ListenTCP4 resolves its address,
 * then runs socket, bind and listen in that order; the descriptor it gives is what AcceptTCP waits
 * on for new connections. The caller owns both kinds of descriptor and gives them back through
 * CloseSocket. Errors from the socket calls carry the errno value beside its text.
 */
#include "platform/net.h"
#include "platform/listen_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr int kKeepAliveSeconds = 15;

std::string AddrText(const sockaddr_in& sa) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
}

wl::Error SysError(const std::string& prefix, int err) { return wl::Error(prefix + ": " + std::strerror(err), err); }

}  // namespace

// EAI_SYSTEM only says that the cause is in errno, so this must run straight after the failed
// lookup.
std::string LookupErrorText(int rc) { return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc); }

wl::Result<int> ListenTCP4(std::string_view hostPort) {
  const std::string where = "listen tcp4 " + std::string(hostPort);
  auto ep = ResolveListenAddr(hostPort, where);
  if (!ep) return ep.error();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Address and port come in network byte order already; converting them again would swap their
  // bytes on little-endian machines.
  sa.sin_addr.s_addr = ep->addr;
  sa.sin_port = ep->port;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError(where + ": socket", errno);
  const int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, so the reason for the failure is saved first.
    const int err = errno;
    close(fd);
    return SysError(where + ": bind", err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return SysError(where + ": listen", err);
  }
  return fd;
}

std::string LocalAddrText(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return AddrText(sa);
}

wl::Result<AcceptedConn> AcceptTCP(int listenFd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) return SysError("accept tcp4 " + LocalAddrText(listenFd) + ": accept4", errno);
  const int one = 1;
  const int secs = kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  return AcceptedConn{fd, AddrText(sa)};
}

void CloseSocket(int fd) {
  // A negative value, such as the default fd of AcceptedConn, is skipped.
  if (fd >= 0) close(fd);
}

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
