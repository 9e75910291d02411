// The connection layer after authentication, as the server runs it: channel opens, data,
// window adjustments, EOF, close, channel and global requests in any order, served by the
// connection handler (sessions with the SFTP service over a served directory).
//
// The input is a list of records (16-bit length, then that many bytes). A record is one
// message from the client; a record of length 0 is a pause instead: the next byte n makes
// the client wait (at most 20 ms) until the server has written n messages in all, so that
// inputs can follow a dialogue (open, confirmation, request, reply, ...). After the last
// record the client closes the connection.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "cli/option_store.h"
#include "clientmapper/clientmapper.h"
#include "cmd/handle_conn.h"
#include "support.h"
#include "ssh/server.h"

namespace {

constexpr const char* kAddr = "127.0.0.2:40001";

struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint8_t, fuzzutil::Bytes>> toServer;  // (pause count, message)
  size_t written = 0;
  bool closed = false;
  bool gone = false;  // the transport has been destroyed
};

class FuzzTransport final : public ssh::MessageTransport {
 public:
  explicit FuzzTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  ~FuzzTransport() override {
    std::lock_guard lock(w_->mu);
    w_->gone = true;
    w_->cv.notify_all();
  }

  wl::Result<std::vector<uint8_t>> ReadMessage() override {
    std::unique_lock lock(w_->mu);
    for (;;) {
      if (w_->closed) return wl::Error("use of closed network connection");
      if (w_->toServer.empty()) return wl::Error::Eof();
      const size_t pause = w_->toServer.front().first;
      fuzzutil::Bytes msg = std::move(w_->toServer.front().second);
      w_->toServer.pop_front();
      if (msg.empty()) {
        w_->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return w_->written >= pause || w_->closed; });
        continue;
      }
      return msg;
    }
  }

  wl::Status WriteMessage(std::span<const uint8_t> payload) override {
    std::lock_guard lock(w_->mu);
    if (w_->closed) return wl::Error("write: broken pipe");
    if (payload.empty()) return wl::Error("ssh: empty message");
    ++w_->written;
    w_->cv.notify_all();
    return wl::Ok();
  }

  void Close() override {
    std::lock_guard lock(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }

  std::string RemoteAddr() const override { return kAddr; }

 private:
  std::shared_ptr<Wire> w_;
};

struct Fixture {
  fuzzutil::ServedDir dir{"conn"};
  cli::Option dirOpt, roOpt;
  std::shared_ptr<clientmapper::ClientMap> clients = clientmapper::New();

  Fixture() {
    fuzzutil::QuietLogs();
    dirOpt.name = "dir";
    dirOpt.value = dir.Path();
    roOpt.name = "readonly";
    roOpt.kind = cli::OptionKind::Bool;
    roOpt.value = "false";
    cli::Store().Bind("dir", &dirOpt);
    cli::Store().Bind("readonly", &roOpt);
    cmd::setClientMap(clients);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = F();
  f.dir.Reset();
  auto wire = std::make_shared<Wire>();
  fuzzutil::Input in(data, size);
  while (!in.Empty()) {
    auto rec = in.Record();
    if (rec.empty()) {
      wire->toServer.emplace_back(in.Byte(), fuzzutil::Bytes{});
      continue;
    }
    // The authenticated transport gives only connection-protocol messages (80 and up).
    if (rec[0] < 80) continue;
    wire->toServer.emplace_back(0, fuzzutil::Bytes(rec.begin(), rec.end()));
  }
  f.clients->OneUp("127.0.0.2");  // as the listener does before the handler starts
  cmd::handleConn(-1, kAddr, [&](int) -> wl::Result<std::unique_ptr<ssh::MessageTransport>> {
    return std::unique_ptr<ssh::MessageTransport>(std::make_unique<FuzzTransport>(wire));
  });
  // The handler joins every thread of the connection before it returns, except when it ends
  // before its connection (a channel it could not accept): then the connection's threads end
  // once the transport does. Wait until it is gone so that one input never runs into the next.
  std::unique_lock lock(wire->mu);
  if (!wire->cv.wait_for(lock, std::chrono::seconds(5), [&] { return wire->gone; })) {
    __builtin_trap();  // the connection outlived its handler: a hang or a leak of the layer
  }
  return 0;
}
