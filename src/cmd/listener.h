// The listener: puts the server on the network and admits one client address at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

// Places for connections that have not logged in yet, process-wide. The listener takes one
// for each connection it admits and turns a connection away when all are taken; the
// connection gives its place back when its handshake ends, whichever way.
class LoginSlots {
 public:
  static constexpr int kMax = 10;

  // One place taken; given back by Release or at destruction, once.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(LoginSlots* owner) : owner_(owner) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Slot() { Release(); }
    void Release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->taken_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    LoginSlots* owner_ = nullptr;
  };

  // A place, or none when kMax are taken. Only one thread takes places.
  std::optional<Slot> Take() {
    if (taken_.load(std::memory_order_acquire) >= kMax) return std::nullopt;
    taken_.fetch_add(1, std::memory_order_acq_rel);
    return Slot(this);
  }
  int Taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> taken_{0};
};

// When to log the connections turned away because every login place is taken: the first at
// once, then one line per step of the accept back-off's pauses (5 ms, doubling up to one
// second) however many come in between, and from the first step again once a connection
// is admitted.
class RejectionLines {
 public:
  using Clock = std::chrono::steady_clock;

  // One more connection turned away at `now`: whether it gets a line. *unlogged is then the
  // number turned away without a line since the last one.
  bool Rejected(Clock::time_point now, uint64_t* unlogged);
  void Admitted() {
    steps_.Succeeded();
    quietUntil_ = {};
  }

 private:
  AcceptBackoff steps_;
  Clock::time_point quietUntil_{};
  uint64_t unlogged_ = 0;
};

// The line for a connection turned away by the login places.
std::string loginSlotsRejection(const std::string& addr, uint64_t unlogged);

// The one-client rule: a connection is turned away when another address is being served.
// Each question to the map takes its lock on its own while handlers count down at any moment,
// so when the address is new although something was counted, the count is asked once more: a
// count-down in between may have ended the only address counted, the client's own last
// connection, and then nobody is served. (Only the listener counts up, so an address found new
// stays new, and a count found afterwards is another address's.)
template <class Map>
bool admits(const Map& clients, const std::string& addr) {
  if (clients.Distinct() < 1 || !clients.IsNew(addr)) return true;
  return clients.Distinct() < 1;
}

}  // namespace cmd
