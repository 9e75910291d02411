// The server handshake and the message transport over a connected socket: the I/O loop
// around the transport state machine and the authentication dialogue.
#include "ssh/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "common/timer.h"
#include "platform/sockio.h"
#include "ssh/auth.h"
#include "ssh/transport.h"

namespace ssh {

namespace {

// Writers other than the reading thread wait while more than this is queued for sending
// or held back during a key exchange.
constexpr size_t kHighWater = 4 * 1024 * 1024;
// The reading thread never waits like that: the key exchange that lets held-back messages go
// needs it to read on. What it sends by itself (replies) may fill the output and the
// held-back queue up to this much; a peer that makes it queue more reads nothing or never
// completes an exchange, and the connection ends.
constexpr size_t kReaderBacklog = kHighWater + 2 * 1024 * 1024;

wl::Error BacklogError() { return wl::Error("ssh: too many replies waiting for the peer"); }

// Message buffers kept for reuse: room for a full channel data message, and enough of them
// for what a session's reader typically has in flight.
constexpr size_t kMessageBuffer = 32 * 1024 + 256;
constexpr size_t kMessageBuffersKept = 16;

// What one read may take before the peer has logged in: a pending read may hold (on Windows,
// commit) every page of the buffer it was given, and the handshake's packets are small.
constexpr size_t kHandshakeRead = 16 * 1024;

class SocketTransport final : public MessageTransport {
 public:
  SocketTransport(int fd, const ServerConfig& config)
      : fd_(fd), config_(config), t_(config_) {
    meta_.remoteAddr = platform::SockPeerAddr(fd);
  }
  ~SocketTransport() override {
    platform::SockShutdown(fd_);
    platform::SockClose(fd_);
  }

  // The handshake, cut off by the login grace time.
  wl::Status Handshake(const std::function<void()>& loggedIn);

  wl::Result<std::vector<uint8_t>> ReadMessage() override;
  void Recycle(std::vector<uint8_t> buf) override {
    if (buf.capacity() < kMessageBuffer) return;
    std::lock_guard lk(freeMu_);
    if (free_.size() < kMessageBuffersKept) free_.push_back(std::move(buf));
  }
  wl::Status WriteMessage(std::span<const uint8_t> payload) override {
    const std::span<const uint8_t> one[1] = {payload};
    const MessageParts msg[1] = {one};
    return Write(msg, true);
  }
  wl::Status WriteMessages(std::span<const MessageParts> msgs) override { return Write(msgs, true); }
  wl::Status QueueMessage(std::span<const uint8_t> payload) override {
    const std::span<const uint8_t> one[1] = {payload};
    const MessageParts msg[1] = {one};
    return Write(msg, false);
  }
  wl::Status Flush() override;
  void Close() override;
  std::string RemoteAddr() const override { return meta_.remoteAddr; }
  uint64_t KeyExchanges() const override {
    std::unique_lock lk(mu_);
    return t_.KexCount();
  }
  std::string Algorithms() const override {
    std::unique_lock lk(mu_);
    const auto& a = t_.Negotiated();
    return a.kex + " " + a.hostKey + " " + a.cipherC2S + "/" + a.macC2S + " " + a.cipherS2C + "/" + a.macS2C;
  }

 private:
  // A buffer for the next message: a recycled one if there is any.
  Bytes TakeBuffer() {
    {
      std::lock_guard lk(freeMu_);
      if (!free_.empty()) {
        Bytes b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    Bytes b;
    b.reserve(kMessageBuffer);
    return b;
  }
  wl::Status RunHandshake(const std::function<void()>& loggedIn);
  // The login grace time has passed: ends the socket, which wakes the handshake from the read
  // or the send it waits in. Runs on the timer's thread.
  void EndLoginGrace() {
    std::unique_lock lk(mu_);
    graceOver_ = true;
    if (!closed_) platform::SockShutdown(fd_);
    cv_.notify_all();
  }
  // Reads and handles packets until one belongs to the layers above; gives its payload.
  wl::Result<ByteView> ReadUpper();
  // Sends what the transport has queued unless another thread is already at it; that
  // thread then sends this output too. mu_ held.
  void Pump(std::unique_lock<std::mutex>& lk);
  wl::Status WriteState() const;
  // mu_ held: the reading thread may queue nothing more.
  bool ReaderBacklogFull() { return t_.Output().size() + t_.HeldBytes() > kReaderBacklog; }
  // Seals msgs in order; with send, also sends the output (or leaves that to the thread
  // that is sending already).
  wl::Status Write(std::span<const MessageParts> msgs, bool send);

  const int fd_;
  const ServerConfig config_;  // a copy: the transport may outlive the caller's
  ConnMetadata meta_;
  Transport t_;

  mutable std::mutex mu_;  // guards the shared side of t_ and everything below
  std::condition_variable cv_;
  bool sending_ = false;
  Bytes sendBuf_;
  std::optional<wl::Error> writeErr_;
  bool closed_ = false;
  bool graceOver_ = false;
  std::atomic<std::thread::id> reader_{};

  bool readEnded_ = false;  // the reading side has stopped for good
  bool settingUp_ = true;   // reading thread only: until authentication has succeeded

  std::mutex freeMu_;  // a leaf lock: taken with nothing else held, or last
  std::vector<Bytes> free_;

  std::optional<wl::Error> readErr_;  // reading thread only
  // The reading thread's replies went past kReaderBacklog: its next read ends the connection.
  std::atomic<bool> backlogFull_{false};
  // Records the reading side's final error and tells writers.
  wl::Error EndReading(wl::Error err) {
    readErr_ = err;
    std::unique_lock lk(mu_);
    readEnded_ = true;
    cv_.notify_all();
    return err;
  }
};

void SocketTransport::Pump(std::unique_lock<std::mutex>& lk) {
  while (!sending_ && !writeErr_ && !t_.Output().empty()) {
    sending_ = true;
    std::swap(sendBuf_, t_.Output());
    lk.unlock();
    wl::Status st = platform::SockSendAll(fd_, sendBuf_);
    lk.lock();
    sendBuf_.clear();
    sending_ = false;
    if (!st) writeErr_ = st.error();
    cv_.notify_all();
  }
}

wl::Status SocketTransport::WriteState() const {
  if (closed_) return wl::Error("ssh: connection closed");
  if (writeErr_) return *writeErr_;
  return wl::Ok();
}

wl::Result<ByteView> SocketTransport::ReadUpper() {
  for (;;) {
    ByteView payload;
    auto ev = t_.Next(&payload);
    if (!ev) return ev.error();
    switch (*ev) {
      case Transport::Event::NeedInput: {
        // In the set-up the client sends messages that have no reply (its KEXINIT after ours,
        // NEWKEYS) and then a small one that its Nagle's rule holds until the first is
        // acknowledged: what has been read is acknowledged before waiting for more.
        std::span<uint8_t> space = t_.InputSpace();
        if (settingUp_) {
          platform::SockAckAtOnce(fd_, true);
          space = space.first(std::min(space.size(), kHandshakeRead));
        }
        auto n = platform::SockRecv(fd_, space);
        if (!n) return n.error();
        if (*n == 0) return t_.EofError();
        t_.CommitInput(*n);
        break;
      }
      case Transport::Event::IdentDone: {
        std::unique_lock lk(mu_);
        meta_.clientVersion = t_.ClientVersion();
        t_.OnIdentDone();
        Pump(lk);
        break;
      }
      case Transport::Event::Packet: {
        std::unique_lock lk(mu_);
        bool deliver = false;
        wl::Status st = t_.Handle(payload, &deliver);
        Pump(lk);
        if (!st) return st.error();
        if (deliver) return payload;
        break;
      }
    }
  }
}

wl::Status SocketTransport::Handshake(const std::function<void()>& loggedIn) {
  wl::Timer::Handle grace;
  if (config_.loginGraceTime.count() > 0) {
    grace = wl::Timer::Shared().Arm(wl::Timer::Clock::now() + config_.loginGraceTime, [this] { EndLoginGrace(); });
  }
  wl::Status st = RunHandshake(loggedIn);
  grace.Cancel();  // from here on nothing else touches the socket
  std::unique_lock lk(mu_);
  // Cut off, even if the login completed just as the time ran out: the socket is ended.
  if (graceOver_) return LoginGraceError(config_.loginGraceTime);
  return st;
}

wl::Status SocketTransport::RunHandshake(const std::function<void()>& loggedIn) {
  reader_ = std::this_thread::get_id();
  {
    std::unique_lock lk(mu_);
    Pump(lk);  // our identification line
    if (writeErr_) return *writeErr_;
  }
  AuthDialogue auth(config_, meta_);
  for (;;) {
    auto msg = ReadUpper();
    if (!msg) {
      if (msg.error().IsEof() && auth.ServiceAccepted()) return auth.OnPeerClosed();
      return msg.error();
    }
    if (meta_.sessionId.empty()) meta_.sessionId = t_.SessionId();
    AuthDialogue::Step step = auth.OnMessage(*msg);
    t_.WipeLastPacket();  // a password is checked and not needed any more
    // Before the peer can learn of its login, so that whatever the login frees is free by
    // the time the peer acts on it.
    if (step.result == AuthDialogue::Result::Success && loggedIn) loggedIn();
    std::unique_lock lk(mu_);
    if (ReaderBacklogFull()) return BacklogError();
    for (const auto& m : step.send) t_.Send(m);
    Pump(lk);
    if (step.result == AuthDialogue::Result::Fail) return step.error;
    if (writeErr_) return *writeErr_;
    if (step.result == AuthDialogue::Result::Success) {
      settingUp_ = false;
      platform::SockAckAtOnce(fd_, false);
      return wl::Ok();
    }
  }
}

wl::Result<std::vector<uint8_t>> SocketTransport::ReadMessage() {
  reader_ = std::this_thread::get_id();
  if (readErr_) return *readErr_;
  for (;;) {
    if (backlogFull_.load(std::memory_order_relaxed)) return EndReading(BacklogError());
    auto msg = ReadUpper();
    if (!msg) return EndReading(msg.error());
    uint8_t type = (*msg)[0];
    if (type >= kMsgConnectionFirst) {
      Bytes out = TakeBuffer();
      out.assign(msg->begin(), msg->end());
      return out;
    }
    // Authentication requests after success are ignored (RFC 4252 section 5.1); any other
    // message below the connection protocol has no place here.
    if (type == kMsgUserauthRequest) {
      t_.WipeLastPacket();  // it may carry a password
      continue;
    }
    return EndReading(wl::Error("ssh: unexpected message type " + std::to_string(type) + " after authentication"));
  }
}

wl::Status SocketTransport::Write(std::span<const MessageParts> msgs, bool send) {
  for (const MessageParts& m : msgs) {
    size_t n = 0;
    for (const auto& part : m) n += part.size();
    if (n == 0) return wl::Error("ssh: empty message");
  }
  std::unique_lock lk(mu_);
  const bool reader = std::this_thread::get_id() == reader_;
  if (!reader) {
    cv_.wait(lk, [&] {
      return closed_ || writeErr_ || readEnded_ || t_.Output().size() + t_.HeldBytes() <= kHighWater;
    });
  }
  if (auto st = WriteState(); !st) return st;
  // Held-back messages leave only when the exchange completes, which needs the reader.
  if (readEnded_ && t_.KexRunning()) return wl::Error("ssh: connection lost during key exchange");
  if (reader && ReaderBacklogFull()) {
    backlogFull_ = true;
    return BacklogError();
  }
  for (const MessageParts& m : msgs) t_.Send(m);
  if (send) Pump(lk);
  return WriteState();
}

wl::Status SocketTransport::Flush() {
  std::unique_lock lk(mu_);
  Pump(lk);
  return WriteState();
}

void SocketTransport::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  platform::SockShutdown(fd_);
  cv_.notify_all();
}

}  // namespace

wl::Status MessageTransport::WriteMessages(std::span<const MessageParts> msgs) {
  Bytes whole;
  for (const MessageParts& m : msgs) {
    whole.clear();
    for (const auto& part : m) whole.insert(whole.end(), part.begin(), part.end());
    if (auto st = WriteMessage(whole); !st) return st;
  }
  return wl::Ok();
}

wl::Error LoginGraceError(std::chrono::milliseconds grace) {
  const auto ms = grace.count();
  return wl::Error("ssh: not logged in within " +
                   (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
}

wl::Result<std::unique_ptr<MessageTransport>> ServerHandshake(int fd, const ServerConfig& config,
                                                               const std::function<void()>& loggedIn) {
  auto conn = std::make_unique<SocketTransport>(fd, config);
  wl::Status st = conn->Handshake(loggedIn);
  if (!st) return st.error();  // the destructor closes the socket
  return std::unique_ptr<MessageTransport>(std::move(conn));
}

}  // namespace ssh
