// The SSH server configuration of the process.
#pragma once

#include "ssh/server.h"

namespace cmd {

// Builds the configuration with a fresh host key; logs and ends the process (exit code 1)
// when it cannot.
ssh::ServerConfig buildServerConfig();

}  // namespace cmd
