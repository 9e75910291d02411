// The listener: puts the server on the network and admits one client address at a time.
#pragma once

#include <chrono>
#include <string>

#include "clientmapper/clientmapper.h"
#include "platform/net.h"

namespace cmd {

// Builds the SSH server configuration, listens on option bindto and accepts connections for
// the life of the process. Ends the process with exit code 1 when it cannot start.
void startServer();

// The pause after a failed accept (or a connection that got no thread), so that a failure that
// lasts (every descriptor in use, the network down) costs neither a core nor a flood of
// console lines: 5 ms after the first
// failure, twice the last pause after each further one up to one second, and back to 5 ms once
// an accept succeeds. The listener logs each failure once and then pauses, so its line comes
// at most once per step (once a second while the failure lasts).
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // The pause after one more failure.
  std::chrono::milliseconds Failed();
  void Succeeded() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// The one-client rule: a connection is turned away when another address is being served.
bool admits(const clientmapper::ClientMap& clients, const std::string& addr);

}  // namespace cmd
