// The listener: puts the server on the network and admits one client address at a time.
#pragma once

#include <string>

#include "clientmapper/clientmapper.h"
#include "platform/net.h"

namespace cmd {

// Builds the SSH server configuration, listens on option bindto and accepts connections for
// the life of the process. Ends the process with exit code 1 when it cannot start.
void startServer();

// The one-client rule: a connection is turned away when another address is being served.
bool admits(const clientmapper::ClientMap& clients, const std::string& addr);

}  // namespace cmd
