// Callbacks run at given times by one thread for many owners: a deadline per connection
// costs an entry here, not a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace wl {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // An armed callback; cancelled when the handle is destroyed.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept : timer_(std::exchange(o.timer_, nullptr)), id_(o.id_) {}
    Handle& operator=(Handle&& o) noexcept {
      if (this != &o) {
        Cancel();
        timer_ = std::exchange(o.timer_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~Handle() { Cancel(); }
    // From here on the callback does not run, and is not running: a callback that has begun
    // is waited for. Not to be called from the callback itself.
    void Cancel();

   private:
    friend class Timer;
    Handle(Timer* t, uint64_t id) : timer_(t), id_(id) {}
    Timer* timer_ = nullptr;
    uint64_t id_ = 0;
  };

  Timer() = default;
  ~Timer();  // ends the thread; callbacks not yet due never run
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The process's timer, never destroyed (callbacks may be armed until the process ends).
  static Timer& Shared();

  // Runs fn on the timer's thread once `when` has come (at once when it is past), unless the
  // handle is cancelled first. Callbacks due together run one after another: each should be
  // short. The thread is started by the first call, unless Start came first.
  [[nodiscard]] Handle Arm(Clock::time_point when, std::function<void()> fn);
  // Starts the thread now, if it has not started yet.
  void Start();

 private:
  void Cancel(uint64_t id);
  void StartLocked();
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;  // an earlier deadline, or the end
  std::condition_variable done_;  // a callback has returned
  std::set<std::pair<Clock::time_point, uint64_t>> due_;
  std::unordered_map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> armed_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;  // the callback running now, 0 for none
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace wl
