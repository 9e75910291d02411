#include "platform/sockio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

wl::Result<size_t> SockRecv(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // An empty buf gives 0 too, just like a peer that has closed, so pass room for at least one
    // byte.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return wl::Error(std::strerror(errno), errno);
  }
}

wl::Status SockSendAll(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. The
    // kernel may take fewer bytes than offered; the loop then sends the rest from done.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wl::Error(std::strerror(errno), errno);
    }
    done += static_cast<size_t>(n);
  }
  return wl::Ok();
}

void SockAckAtOnce(int fd, bool on) {
  // Off is the kernel's default, which it returns to by itself; setting 0 would delay
  // acknowledgements even where the kernel would not.
  if (!on) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);  // fails harmlessly on non-TCP sockets
}

void SockShutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }

void SockClose(int fd) { ::close(fd); }

std::string SockPeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // Appended rather than "[" + std::string(...): GCC 12 warns falsely (-Wrestrict) about
    // that operator+ at -O3.
    return std::string("[").append(host).append("]:").append(std::to_string(ntohs(a->sin6_port)));
  }
  return {};
}

}  // namespace platform
