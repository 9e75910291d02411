// A first-in first-out queue of bounded capacity between threads, which can be closed.
// Producers choose per call whether to wait for room (Push) or not (TryPush).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace wl {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false once the queue is closed.
  bool Push(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for the next entry; nothing once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // No further entries; producers waiting for room give up. The entries already queued are
  // still given out, unless dropPending: then they are dropped (outside the lock, so that
  // what they hold may take locks of its own as it goes).
  void Close(bool dropPending = false) {
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (dropPending) dropped.swap(items_);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  const size_t capacity_;
  bool closed_ = false;
};

}  // namespace wl
