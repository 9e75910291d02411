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

void logRecovered() {
  logger::ErrLines("Recovered [panic] in `handleConn`. Stack strace: " + platform::StackTrace());
}

// Threads of the handler: the global-request helper, and the sessions. A connection may open
// any number of channels over its life: a thread that has finished is joined when the next one
// starts or when the running ones are counted, and the rest at the end, so that nothing of the
// connection outlives its handler. Only the handler's thread starts, counts and joins them.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Reached with threads still running only when the handler ends before its connection (a
  // channel it could not accept, a caught failure): the connection stays open until the client
  // or the SSH layer ends it, and so does the global-request helper.
  ~Tasks() {
    for (Task& t : tasks_) t.thread.detach();
  }

  void Start(std::function<void()> body) {
    JoinFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([body = std::move(body), done]() mutable {
      body();
      body = nullptr;  // lets go of what it holds before it counts as done
      done->store(true, std::memory_order_release);
    });
    tasks_.push_back({std::move(t), std::move(done)});
  }

  // Threads that have not finished yet.
  size_t Running() {
    JoinFinished();
    return tasks_.size();
  }

  // Joins every thread, waiting for those still running. Each of them ends at the latest when
  // the connection has ended: every queue it reads from has ended then, and every write it may
  // wait in has failed.
  void JoinAll() {
    for (Task& t : tasks_) t.thread.join();
    tasks_.clear();
  }

 private:
  void JoinFinished() {
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
  }

  struct Task {
    std::thread thread;
    // Set by the thread as its last step; shared, since a thread let go by the destructor
    // outlives the list.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

// One session, in a thread of its own: the channel's requests answered beside it, the SFTP
// service over the channel until its stream ends, then the channel ended. The session is over,
// and its place free, once the channel is (the client's close, or the end of the connection).
void runSession(const std::string& addr, const std::shared_ptr<ssh::Channel>& channel, const std::string& dir,
                bool readOnly) {
  // Joined when the session returns, which is after the channel has ended from this side.
  std::jthread requests([addr, reqs = channel->Requests()]() mutable { handleChannelRequests(addr, std::move(reqs)); });
  try {
    sftp::RequestServer server(*channel, svc::DiskHandler(dir, readOnly));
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
  } catch (...) {
    logRecovered();
    (void)channel->End(sftp::kExitFailed);
  }
}

// Steps of the handler after the client address is known; returns on every way out. Sessions
// are started in `sessions`, which the caller joins.
void serveConnection(int fd, const std::string& addr, const Handshake& handshake, Tasks& sessions) {
  auto transport = handshake(fd);
  if (!transport) {
    logger::Err(addr + " failed to perform handshake: " + transport.error().message());
    glob::AddSessionsKO();
    return;
  }
  auto conn = ssh::Connection::Start(std::move(*transport));
  logger::Conn(addr + " connected");
  Tasks helpers;
  helpers.Start([conn] { answerGlobalRequests(conn); });

  while (auto nc = conn->NewChannels().Pop()) {
    if (nc->ChannelType() != "session") {
      if (auto st = nc->Reject(ssh::kOpenUnknownChannelType, "unknown channel type"); !st) {
        logger::Err(addr + " rejected channel: " + st.error().message());
      }
      continue;
    }
    if (sessions.Running() >= kMaxSessions) {
      if (auto st = nc->Reject(ssh::kOpenResourceShortage, "too many open sessions"); !st) {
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
    const auto& options = cli::Store();
    sessions.Start([addr, channel = std::move(*ch), dir = options.GetString("dir"),
                    readOnly = options.GetBool("readonly")] { runSession(addr, channel, dir, readOnly); });
  }
  sessions.JoinAll();  // each has ended with the connection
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
  Tasks sessions;
  try {
    addr = getIPFromRemoteAddress(remoteAddr);
    serveConnection(fd, addr, handshake, sessions);
  } catch (...) {
    logRecovered();
  }
  // The address stays counted while any session of it is served, whichever way the handler
  // ended (after a channel it could not accept, the running sessions end with their channels).
  sessions.JoinAll();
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
