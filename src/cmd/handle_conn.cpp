#include "cmd/handle_conn.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cli/option_store.h"
#include "glob/counters.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "platform/stacktrace.h"
#include "sftp/request_server.h"
#include "svc/diskhandlers.h"

namespace cmd {
namespace {

// Never destroyed: connection threads may still count down while the process ends.
std::shared_ptr<clientmapper::ClientMap>& processClients = *new std::shared_ptr<clientmapper::ClientMap>(clientmapper::New());

// A "subsystem" request is granted when its 8-byte payload names "sftp" after the length
// field; the length field itself is not examined.
bool grantsSftp(const ssh::ChannelRequest& req) {
  static constexpr uint8_t kSftp[4] = {'s', 'f', 't', 'p'};
  return req.type == "subsystem" && req.payload.size() == 8 && std::equal(kSftp, kSftp + 4, req.payload.begin() + 4);
}

void answerGlobalRequests(std::shared_ptr<ssh::Connection> conn) {
  while (auto req = conn->GlobalRequests().Pop()) (void)req->Reply(false);
}

// The handler's helper threads (global requests, each channel's requests). A connection may
// open any number of channels one after another: a helper that has finished is joined when the
// next one starts, and the rest once the connection has ended, so that nothing of the
// connection outlives its handler. Only the handler's thread starts and joins them.
class Helpers {
 public:
  Helpers() = default;
  Helpers(const Helpers&) = delete;
  Helpers& operator=(const Helpers&) = delete;
  // Reached with helpers still running only when the handler ends before its connection (a
  // channel it could not accept, a caught failure): the connection stays open until the
  // client or the SSH layer ends it, and so do they.
  ~Helpers() {
    for (Helper& h : helpers_) h.thread.detach();
  }

  void Start(std::function<void()> body) {
    std::erase_if(helpers_, [](Helper& h) {
      if (!h.done->load(std::memory_order_acquire)) return false;
      h.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([body = std::move(body), done]() mutable {
      body();
      body = nullptr;  // lets go of what it holds before it counts as done
      done->store(true, std::memory_order_release);
    });
    helpers_.push_back({std::move(t), std::move(done)});
  }

  // Joins every helper; only after the connection ended, when every queue a helper reads from
  // has ended and every write it may wait in has failed.
  void JoinAll() {
    for (Helper& h : helpers_) h.thread.join();
    helpers_.clear();
  }

 private:
  struct Helper {
    std::thread thread;
    // Set by the thread as its last step; shared, since a thread let go by the destructor
    // outlives the list.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Helper> helpers_;
};

// Steps of the handler after the client address is known; returns on every way out.
void serveConnection(int fd, const std::string& addr, const Handshake& handshake) {
  auto transport = handshake(fd);
  if (!transport) {
    logger::Err(addr + " failed to perform handshake: " + transport.error().message());
    glob::AddSessionsKO();
    return;
  }
  auto conn = ssh::Connection::Start(std::move(*transport));
  logger::Conn(addr + " connected");
  Helpers helpers;
  helpers.Start([conn] { answerGlobalRequests(conn); });

  while (auto nc = conn->NewChannels().Pop()) {
    if (nc->ChannelType() != "session") {
      if (auto st = nc->Reject(ssh::kOpenUnknownChannelType, "unknown channel type"); !st) {
        logger::Err(addr + " rejected channel: " + st.error().message());
      }
      continue;
    }
    auto ch = nc->Accept();
    if (!ch) {
      logger::Err(addr + " could not accept channel: " + ch.error().message());
      glob::AddSessionsKO();
      return;
    }
    std::shared_ptr<ssh::Channel> channel = std::move(*ch);
    helpers.Start([addr, requests = channel->Requests()]() mutable { handleChannelRequests(addr, std::move(requests)); });

    const auto& options = cli::Store();
    sftp::RequestServer server(*channel, svc::DiskHandler(options.GetString("dir"), options.GetBool("readonly")));
    glob::AddSessionsOK();
    const wl::Error err = server.Serve();
    // Every handle is closed by now. However the stream ended, the channel ends with EOF, the
    // exit status and the close, so that the client is never left waiting (at a malformed
    // stream the intake has ended it already).
    (void)server.End(err);
    if (err.IsEof()) {
      logger::Conn(addr + " disconnected");
    } else {
      logger::Conn(addr + " disconnected with error: " + err.message());
    }
  }
  conn->Wait();
  helpers.JoinAll();
}

}  // namespace

void setClientMap(std::shared_ptr<clientmapper::ClientMap> m) { processClients = std::move(m); }
clientmapper::ClientMap& clientMap() { return *processClients; }

std::string getIPFromRemoteAddress(std::string_view remoteAddr) {
  const size_t colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::string(remoteAddr);  // too many colons outside brackets
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::string(remoteAddr);
  return std::string(host);
}

void handleConn(int fd, const std::string& remoteAddr, const ssh::ServerConfig& config) {
  handleConn(fd, remoteAddr, [&config](int sock) { return ssh::ServerHandshake(sock, config); });
}

void handleConn(int fd, const std::string& remoteAddr, const Handshake& handshake) {
  std::string addr;
  try {
    addr = getIPFromRemoteAddress(remoteAddr);
    serveConnection(fd, addr, handshake);
  } catch (...) {
    logger::ErrLines("Recovered [panic] in `handleConn`. Stack strace: " + platform::StackTrace());
  }
  clientMap().OneDown(addr);
  platform::ReleaseFreeMemory();
}

void handleChannelRequests(const std::string& addr, std::shared_ptr<ssh::RequestQueue> requests) {
  while (auto req = requests->Pop()) {
    if (auto st = req->Reply(grantsSftp(*req)); !st) {
      logger::Err(addr + " caused error: " + st.error().message());
    }
  }
}

}  // namespace cmd
