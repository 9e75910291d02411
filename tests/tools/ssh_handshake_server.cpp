// Test-only SSH endpoint: listens on 127.0.0.1:<port>, runs the server handshake on every
// connection with the real server configuration, and prints one line per event on
// standard output:
//   "listening <port>"
//   "handshake ok <user> <algorithms>"  or  "handshake failed: <error text>"
//   "closed <kex count> <error text>"   when an authenticated connection ends
// After authentication it answers a minimal connection protocol so that clients can move
// data through the transport: one "session" channel whose exec command is "sink [N]" (reads
// everything, answers the byte count at EOF) or "source N" (sends N bytes), and the global
// request "echo@test" (answered with its own data).
//
// Usage: ssh_handshake_server --port N --user U --pass P [--rekey-bytes N]
//        [--rekey-packets N] [--max-conns N]
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/option_store.h"
#include "cmd/sshconfig.h"
#include "platform/net.h"
#include "ssh/server.h"
#include "ssh/bytes.h"

namespace {

std::mutex gOutMu;
void Say(const std::string& line) {
  std::lock_guard lk(gOutMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

using ssh::Bytes;

// The one session channel of a connection.
class Session {
 public:
  explicit Session(ssh::MessageTransport& t) : t_(t) {}
  ~Session() {
    {
      std::lock_guard lk(mu_);
      gone_ = true;
    }
    cv_.notify_all();
    if (source_.joinable()) source_.join();
  }

  // Handles one connection message; false when the connection should end.
  bool Handle(const std::vector<uint8_t>& m) {
    wl::WireReader r(m);
    uint8_t type = 0;
    (void)r.U8(type);
    switch (type) {
      case 80: {  // GLOBAL_REQUEST
        std::string name;
        bool wantReply = false;
        if (!r.String(name) || !r.Bool(wantReply)) return false;
        if (!wantReply) return true;
        Bytes reply;
        if (name == "echo@test") {
          wl::WireWriter(reply).U8(81).Raw(r.Rest());
        } else {
          reply.push_back(82);
        }
        return t_.WriteMessage(reply).ok();
      }
      case 90: {  // CHANNEL_OPEN
        std::string kind;
        uint32_t window = 0, maxPacket = 0;
        if (!r.String(kind) || !r.U32(peer_) || !r.U32(window) || !r.U32(maxPacket)) return false;
        Bytes reply;
        if (kind != "session" || open_) {
          wl::WireWriter(reply).U8(92).U32(peer_).U32(1).String("refused").String("");
          return t_.WriteMessage(reply).ok();
        }
        open_ = true;
        {
          std::lock_guard lk(mu_);
          window_ = window;
          maxPacket_ = std::min<uint32_t>(maxPacket, 32768);
        }
        wl::WireWriter(reply).U8(91).U32(peer_).U32(0).U32(kWindow).U32(32768);
        return t_.WriteMessage(reply).ok();
      }
      case 93: {  // WINDOW_ADJUST
        uint32_t chan = 0, add = 0;
        if (!r.U32(chan) || !r.U32(add)) return false;
        {
          std::lock_guard lk(mu_);
          window_ += add;
        }
        cv_.notify_all();
        return true;
      }
      case 94: {  // DATA
        uint32_t chan = 0;
        ssh::ByteView data;
        if (!r.U32(chan) || !r.String(data)) return false;
        received_ += data.size();
        unacked_ += data.size();
        if (unacked_ >= kWindow / 2) {
          Bytes adj;
          wl::WireWriter(adj).U8(93).U32(peer_).U32(static_cast<uint32_t>(unacked_));
          unacked_ = 0;
          return t_.WriteMessage(adj).ok();
        }
        return true;
      }
      case 96:  // EOF
        if (command_.rfind("sink", 0) == 0) return Finish(std::to_string(received_) + "\n");
        return true;
      case 97:  // CLOSE
        if (!closeSent_) {
          Bytes c;
          wl::WireWriter(c).U8(97).U32(peer_);
          closeSent_ = true;
          (void)t_.WriteMessage(c);
        }
        return false;
      case 98: {  // CHANNEL_REQUEST
        uint32_t chan = 0;
        std::string kind;
        bool wantReply = false;
        if (!r.U32(chan) || !r.String(kind) || !r.Bool(wantReply)) return false;
        bool ok = false;
        if (kind == "exec") ok = r.String(command_);
        if (wantReply) {
          Bytes reply;
          wl::WireWriter(reply).U8(ok ? 99 : 100).U32(peer_);
          if (!t_.WriteMessage(reply).ok()) return false;
        }
        if (ok && command_.rfind("source ", 0) == 0) {
          uint64_t n = std::stoull(command_.substr(7));
          source_ = std::thread([this, n] { Source(n); });
        }
        return true;
      }
      default:
        return true;
    }
  }

 private:
  static constexpr uint32_t kWindow = 2 * 1024 * 1024;

  // Sends n bytes of a counting pattern within the peer's window, then ends the channel.
  void Source(uint64_t n) {
    Bytes msg;
    uint64_t sent = 0;
    while (sent < n) {
      uint32_t chunk = 0;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return gone_ || window_ > 0; });
        if (gone_) return;
        chunk = static_cast<uint32_t>(std::min<uint64_t>({n - sent, window_, maxPacket_}));
        window_ -= chunk;
      }
      msg.clear();
      wl::WireWriter w(msg);
      w.U8(94).U32(peer_).U32(chunk);
      for (uint32_t i = 0; i < chunk; ++i) msg.push_back(static_cast<uint8_t>((sent + i) % 251));
      if (!t_.WriteMessage(msg).ok()) return;
      sent += chunk;
    }
    (void)Finish("");
  }

  bool Finish(const std::string& text) {
    if (!text.empty()) {
      Bytes d;
      wl::WireWriter(d).U8(94).U32(peer_).String(text);
      if (!t_.WriteMessage(d).ok()) return false;
    }
    Bytes status, eof, close;
    wl::WireWriter(status).U8(98).U32(peer_).String("exit-status").Bool(false).U32(0);
    wl::WireWriter(eof).U8(96).U32(peer_);
    wl::WireWriter(close).U8(97).U32(peer_);
    closeSent_ = true;
    return t_.WriteMessage(status).ok() && t_.WriteMessage(eof).ok() && t_.WriteMessage(close).ok();
  }

  ssh::MessageTransport& t_;
  uint32_t peer_ = 0;
  bool open_ = false;
  std::string command_;
  uint64_t received_ = 0, unacked_ = 0;
  std::atomic<bool> closeSent_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t window_ = 0;
  uint32_t maxPacket_ = 32768;
  bool gone_ = false;
  std::thread source_;
};

void Serve(int fd, const ssh::ServerConfig* config) {
  auto t = ssh::ServerHandshake(fd, *config);
  if (!t) {
    Say("handshake failed: " + t.error().message());
    return;
  }
  auto& transport = **t;
  Say("handshake ok " + transport.Algorithms());
  std::string why;
  {
    Session session(transport);
    for (;;) {
      auto m = transport.ReadMessage();
      if (!m) {
        why = m.error().message();
        break;
      }
      if (!session.Handle(*m)) {
        why = "channel closed";
        break;
      }
    }
    transport.Close();
  }
  Say("closed " + std::to_string(transport.KeyExchanges()) + " " + why);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, maxConns = -1;
  cli::Option user, pass;
  user.name = "user";
  pass.name = "pass";
  ssh::RekeyLimits limits;
  bool haveUser = false, havePass = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::stoi(v);
    else if (a == "--user") user.value = v, haveUser = true;
    else if (a == "--pass") pass.value = v, havePass = true;
    else if (a == "--rekey-bytes") limits.aesBytes = limits.chachaBytes = std::stoull(v);
    else if (a == "--rekey-packets") limits.packets = std::stoull(v);
    else if (a == "--max-conns") maxConns = std::stoi(v);
  }
  if (!haveUser || !havePass) {
    std::fprintf(stderr, "usage: %s --port N --user U --pass P [--rekey-bytes N] [--rekey-packets N] [--max-conns N]\n", argv[0]);
    return 2;
  }
  cli::Store().Bind("user", &user);
  cli::Store().Bind("pass", &pass);
  ssh::ServerConfig config = cmd::buildServerConfig();
  config.rekeyLimits = limits;

  auto lfd = platform::ListenTCP4("127.0.0.1:" + std::to_string(port));
  if (!lfd) {
    std::fprintf(stderr, "%s\n", lfd.error().msg.c_str());
    return 1;
  }
  const std::string local = platform::LocalAddrText(*lfd);
  Say("listening " + local.substr(local.rfind(':') + 1));
  std::vector<std::thread> threads;
  for (int n = 0; maxConns < 0 || n < maxConns; ++n) {
    auto conn = platform::AcceptTCP(*lfd);
    if (!conn) continue;
    threads.emplace_back(Serve, conn->fd, &config);
  }
  for (auto& t : threads) t.join();
  platform::CloseSocket(*lfd);
  return 0;
}
