// TCP/IPv4 sockets of the operating system: listen, accept, addresses, close.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// Listens for TCP over IPv4 on "host:port" (host empty, "0.0.0.0", an IPv4 address or a
// name that resolves to one; port 0 lets the system choose). Gives the listening socket.
wl::Result<int> ListenTCP4(std::string_view hostPort);

// The address a socket is bound to, "a.b.c.d:port".
std::string LocalAddrText(int fd);

struct AcceptedConn {
  int fd = -1;
  std::string remoteAddr;  // "a.b.c.d:port"
};

// Waits for the next connection; the accepted socket has TCP no-delay switched on and
// keep-alive probes after 15 s of idleness, every 15 s.
wl::Result<AcceptedConn> AcceptTCP(int listenFd);

// Closes a socket; errors are ignored.
void CloseSocket(int fd);

// Writes to a connection the peer has gone from give an error instead of ending the process.
void IgnoreBrokenPipe();

}  // namespace platform
