// The listening address "host:port": its checks and its resolution to one IPv4 address,
// shared by the implementations of net.h. Not for use outside src/platform/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

struct ListenAddr {
  std::string host;  // without brackets; empty for every address
  std::string port;  // a number or a service name
};

// Splits and checks hostPort; errors read "<where>: <reason>".
wl::Result<ListenAddr> ParseListenAddr(std::string_view hostPort, const std::string& where);

// An IPv4 address and port, both in network byte order, as sockaddr_in holds them.
struct Ipv4Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
};

// ParseListenAddr, then the system's name lookup for a passive IPv4 stream socket (an empty
// host is every address); the first address found. Errors read "<where>: <reason>". On
// Windows, Winsock must have been started.
wl::Result<Ipv4Endpoint> ResolveListenAddr(std::string_view hostPort, const std::string& where);

// The system's text for an error code of its name lookup; each system's net implementation
// gives it.
std::string LookupErrorText(int rc);

}  // namespace platform
