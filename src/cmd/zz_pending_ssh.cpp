// Temporary stand-ins until the SSH transport lands in this branch; removed at that merge.
#include <unistd.h>

#include "cmd/sshconfig.h"

namespace cmd {
ssh::ServerConfig buildServerConfig() { return {}; }
}  // namespace cmd

namespace ssh {
wl::Result<std::unique_ptr<MessageTransport>> ServerHandshake(int fd, const ServerConfig&) {
  close(fd);
  return wl::Error("SSH transport not available");
}
}  // namespace ssh
