/*
 * Turns "host:port" text into one IPv4 address and port in two stages. ParseListenAddr splits and
 * checks the text without any lookup; ResolveListenAddr passes the parts to getaddrinfo and copies
 * the first answer out. Both put the caller's where text in front of their errors.
 */
#include "platform/listen_addr.h"

// The name lookup's declarations are the only difference between the systems here.
#ifdef _WIN32
#include "platform/winapi.h"
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace platform {

wl::Result<ListenAddr> ParseListenAddr(std::string_view hostPort, const std::string& where) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:80" gives "[::1]" and "80", loses
  // its brackets below and is then refused as non-IPv4 because "::1" still holds a colon.
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return wl::Error(where + ": missing port in address");
  std::string host(hostPort.substr(0, colon));
  std::string port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find_first_of("[]") != std::string::npos || port.empty()) {
    return wl::Error(where + ": malformed address");
  }
  if (host.find(':') != std::string::npos) return wl::Error(where + ": address " + host + ": non-IPv4 address");
  // Only all-digit ports are range-checked; a name such as "http" is left to the lookup. The
  // length test runs first, so stoul never gets a number too large for it.
  if (port.find_first_not_of("0123456789") == std::string::npos && (port.size() > 5 || std::stoul(port) > 65535)) {
    return wl::Error(where + ": address " + port + ": invalid port");
  }
  return ListenAddr{std::move(host), std::move(port)};
}

wl::Result<Ipv4Endpoint> ResolveListenAddr(std::string_view hostPort, const std::string& where) {
  auto addr = ParseListenAddr(hostPort, where);
  if (!addr) return addr.error();
  const std::string& host = addr->host;
  const std::string& port = addr->port;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    const std::string why = LookupErrorText(rc);  // before anything else can change errno
    return wl::Error(where + ": lookup " + (host.empty() ? port : host) + ": " + why, rc);
  }
  sockaddr_in sa{};
  // The result list belongs to getaddrinfo, so the address is copied out before the list is freed.
  std::memcpy(&sa, res->ai_addr, sizeof sa);
  freeaddrinfo(res);
  return Ipv4Endpoint{sa.sin_addr.s_addr, sa.sin_port};
}

}  // namespace platform
