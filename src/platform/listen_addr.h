// The checks of a listening address "host:port" that come before any system call, shared by
// the implementations of net.h. Not for use outside src/platform/.
#pragma once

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

}  // namespace platform
