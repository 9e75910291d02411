#include "platform/listen_addr.h"

namespace platform {

wl::Result<ListenAddr> ParseListenAddr(std::string_view hostPort, const std::string& where) {
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return wl::Error(where + ": missing port in address");
  std::string host(hostPort.substr(0, colon));
  std::string port(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find_first_of("[]") != std::string::npos || port.empty()) {
    return wl::Error(where + ": malformed address");
  }
  if (host.find(':') != std::string::npos) return wl::Error(where + ": address " + host + ": non-IPv4 address");
  if (port.find_first_not_of("0123456789") == std::string::npos && (port.size() > 5 || std::stoul(port) > 65535)) {
    return wl::Error(where + ": address " + port + ": invalid port");
  }
  return ListenAddr{std::move(host), std::move(port)};
}

}  // namespace platform
