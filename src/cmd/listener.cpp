#include "cmd/listener.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cli/option_store.h"
#include "cmd/handle_conn.h"
#include "cmd/sshconfig.h"
#include "logger/logger.h"
#include "ssh/hostkey.h"

namespace cmd {

std::chrono::milliseconds AcceptBackoff::Failed() {
  const std::chrono::milliseconds pause = next_;
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

bool admits(const clientmapper::ClientMap& clients, const std::string& addr) {
  return clients.Distinct() < 1 || !clients.IsNew(addr);
}

void startServer() {
  // Built once, before listening; read by every connection for the life of the process and
  // never destroyed, so connections still running while the process ends never see it go.
  static const ssh::ServerConfig& config = *new ssh::ServerConfig(buildServerConfig());

  auto listener = platform::ListenTCP4(cli::Store().GetString("bindto"));
  if (!listener) {
    logger::Err("Failed to bind and listen (consider using a different --bindto parameter): " +
                listener.error().message());
    std::exit(1);
  }
  const int lfd = *listener;
  logger::Banner("Host key: ECDSA " + config.hostKey->Fingerprint());
  logger::Banner("Listening on " + platform::LocalAddrText(lfd));

  AcceptBackoff backoff;
  // A connection that could not be taken on: logged once, then the pause. Only this thread
  // waits: Ctrl+C is taken by the first thread, which ends the process without waiting for it.
  auto failed = [&backoff](const std::string& text) {
    logger::Err("Failed to accept connection: " + text);
    std::this_thread::sleep_for(backoff.Failed());
  };
  for (;;) {
    auto conn = platform::AcceptTCP(lfd);
    if (!conn) {
      failed(conn.error().message());
      continue;
    }
    const std::string addr = getIPFromRemoteAddress(conn->remoteAddr);
    if (!admits(clientMap(), addr)) {
      backoff.Succeeded();
      logger::Err(addr + " connection rejected: Wickerlight! only allows 1 client at a time");
      platform::CloseSocket(conn->fd);
      continue;
    }
    clientMap().OneUp(addr);
    try {
      std::thread([fd = conn->fd, remote = conn->remoteAddr] { handleConn(fd, remote, config); }).detach();
      backoff.Succeeded();
    } catch (const std::exception& e) {
      // No thread for the connection (the system is out of threads or of what they need): it
      // is dropped as if its handler had ended at once, and the listener backs off as after a
      // failed accept.
      platform::CloseSocket(conn->fd);
      clientMap().OneDown(addr);
      failed(e.what());
    }
  }
}

}  // namespace cmd
