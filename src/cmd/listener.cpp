#include "cmd/listener.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cli/option_store.h"
#include "cmd/handle_conn.h"
#include "cmd/sshconfig.h"
#include "common/timer.h"
#include "logger/logger.h"
#include "ssh/hostkey.h"

namespace cmd {

std::chrono::milliseconds AcceptBackoff::Failed() {
  const std::chrono::milliseconds pause = next_;
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

bool RejectionLines::Rejected(Clock::time_point now, uint64_t* unlogged) {
  if (now < quietUntil_) {
    ++unlogged_;
    return false;
  }
  quietUntil_ = now + steps_.Failed();
  *unlogged = std::exchange(unlogged_, 0);
  return true;
}

std::string loginSlotsRejection(const std::string& addr, uint64_t unlogged) {
  std::string line = addr + " connection rejected: " + std::to_string(LoginSlots::kMax) +
                     " connections have not logged in yet";
  if (unlogged > 0) line += " (and " + std::to_string(unlogged) + " more since the last such line)";
  return line;
}

void startServer() {
  // Built once, before listening; read by every connection for the life of the process and
  // never destroyed, so connections still running while the process ends never see it go.
  static const ssh::ServerConfig& config = *new ssh::ServerConfig(buildServerConfig());

  // The thread that ends connections not logged in within their grace time: started before
  // the first of them, so that it is there from the start and not counted as theirs.
  wl::Timer::Shared().Start();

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
  // Held by connections until their handshakes end; never destroyed, like the configuration.
  static LoginSlots& loginSlots = *new LoginSlots();
  RejectionLines rejections;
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
    auto slot = loginSlots.Take();
    if (!slot) {
      backoff.Succeeded();
      platform::CloseSocket(conn->fd);
      if (uint64_t unlogged = 0; rejections.Rejected(RejectionLines::Clock::now(), &unlogged)) {
        logger::Err(loginSlotsRejection(addr, unlogged));
      }
      continue;
    }
    rejections.Admitted();
    clientMap().OneUp(addr);
    try {
      // The connection's login place goes back as soon as its handshake has ended: at a
      // login before the client hears of it (a client that opens its next connection at once
      // finds the place free), otherwise once the handshake has failed.
      std::thread([fd = conn->fd, remote = conn->remoteAddr, slot = std::move(*slot)]() mutable {
        handleConn(fd, remote, [&slot](int sock) {
          auto transport = ssh::ServerHandshake(sock, config, [&slot] { slot.Release(); });
          slot.Release();
          return transport;
        });
      }).detach();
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
