// An in-memory message transport: the test plays the client by queueing messages for the
// server to read and by taking, in order, the messages the server wrote.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/server.h"
#include "ssh/bytes.h"

namespace conntest {

using ssh::Bytes;

struct Wire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> toServer;
  std::vector<Bytes> fromServer;
  bool clientGone = false;  // the client closed the TCP connection
  bool closed = false;      // the server dropped it
  bool holdData = false;    // channel data waits in WriteMessage while set
  int dataWaiting = 0;      // writes waiting for holdData to clear
  size_t recycled = 0;      // message buffers given back to the transport
};

class FakeTransport : public ssh::MessageTransport {
 public:
  explicit FakeTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}

  wl::Result<Bytes> ReadMessage() override {
    std::unique_lock lock(w_->mu);
    w_->cv.wait(lock, [&] { return !w_->toServer.empty() || w_->clientGone || w_->closed; });
    if (w_->closed) return wl::Error("use of closed network connection");
    if (w_->toServer.empty()) return wl::Error::Eof();
    Bytes m = std::move(w_->toServer.front());
    w_->toServer.pop_front();
    return m;
  }

  wl::Status WriteMessage(std::span<const uint8_t> payload) override {
    std::unique_lock lock(w_->mu);
    if (!payload.empty() && payload[0] == 94 && w_->holdData) {
      ++w_->dataWaiting;
      w_->cv.notify_all();
      w_->cv.wait(lock, [&] { return !w_->holdData; });
      --w_->dataWaiting;
    }
    if (w_->closed || w_->clientGone) return wl::Error("write: broken pipe");
    w_->fromServer.emplace_back(payload.begin(), payload.end());
    w_->cv.notify_all();
    return wl::Ok();
  }

  void Recycle(Bytes buf) override {
    if (buf.capacity() == 0) return;  // moved away: not a buffer given back
    std::lock_guard lock(w_->mu);
    ++w_->recycled;
    w_->cv.notify_all();
  }

  void Close() override {
    std::lock_guard lock(w_->mu);
    w_->closed = true;
    w_->cv.notify_all();
  }

  std::string RemoteAddr() const override { return "127.0.0.2:40001"; }

 private:
  std::shared_ptr<Wire> w_;
};

// The client's side of the fake wire.
class Peer {
 public:
  Peer() : wire(std::make_shared<Wire>()) {}

  std::unique_ptr<ssh::MessageTransport> Transport() { return std::make_unique<FakeTransport>(wire); }

  void Send(Bytes m) {
    std::lock_guard lock(wire->mu);
    wire->toServer.push_back(std::move(m));
    wire->cv.notify_all();
  }

  void HoldData(bool hold) {
    std::lock_guard lock(wire->mu);
    wire->holdData = hold;
    wire->cv.notify_all();
  }

  bool WaitDataHeld() {
    std::unique_lock lock(wire->mu);
    return wire->cv.wait_for(lock, std::chrono::seconds(5), [&] { return wire->dataWaiting > 0; });
  }

  void Leave() {
    std::lock_guard lock(wire->mu);
    wire->clientGone = true;
    wire->cv.notify_all();
  }

  // The next message the server wrote, waiting up to 5 s; nothing when none came.
  std::optional<Bytes> Next(std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(wire->mu);
    if (!wire->cv.wait_for(lock, wait, [&] { return wire->fromServer.size() > taken_; })) return std::nullopt;
    return wire->fromServer[taken_++];
  }

  // True when the server wrote nothing more within a short while.
  bool Quiet() { return !Next(std::chrono::milliseconds(150)).has_value(); }

  // Waits up to 5 s until at least n message buffers have come back; gives the count then.
  size_t WaitRecycled(size_t n) {
    std::unique_lock lock(wire->mu);
    wire->cv.wait_for(lock, std::chrono::seconds(5), [&] { return wire->recycled >= n; });
    return wire->recycled;
  }

  bool WaitClosed() {
    std::unique_lock lock(wire->mu);
    return wire->cv.wait_for(lock, std::chrono::seconds(5), [&] { return wire->closed; });
  }

  std::shared_ptr<Wire> wire;

 private:
  size_t taken_ = 0;
};

// Message builders.
inline Bytes Open(std::string_view type, uint32_t id, uint32_t window = 1 << 20, uint32_t maxPacket = 32768) {
  Bytes m;
  wl::WireWriter(m).U8(90).String(type).U32(id).U32(window).U32(maxPacket);
  return m;
}
inline Bytes Data(uint32_t ch, ssh::ByteView data) {
  Bytes m;
  wl::WireWriter(m).U8(94).U32(ch).String(data);
  return m;
}
inline Bytes Control(uint8_t type, uint32_t ch) {
  Bytes m;
  wl::WireWriter(m).U8(type).U32(ch);
  return m;
}
inline Bytes Adjust(uint32_t ch, uint32_t n) {
  Bytes m;
  wl::WireWriter(m).U8(93).U32(ch).U32(n);
  return m;
}
inline Bytes Request(uint32_t ch, std::string_view type, bool wantReply, ssh::ByteView payload = {}) {
  Bytes m;
  wl::WireWriter(m).U8(98).U32(ch).String(type).Bool(wantReply).Raw(payload);
  return m;
}
inline Bytes Global(std::string_view name, bool wantReply) {
  Bytes m;
  wl::WireWriter(m).U8(80).String(name).Bool(wantReply);
  return m;
}

}  // namespace conntest
