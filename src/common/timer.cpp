#include "common/timer.h"

namespace wl {

void Timer::Handle::Cancel() {
  if (timer_ != nullptr) std::exchange(timer_, nullptr)->Cancel(id_);
}

Timer::~Timer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

Timer& Timer::Shared() {
  static Timer& shared = *new Timer();
  return shared;
}

Timer::Handle Timer::Arm(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  StartLocked();
  const uint64_t id = nextId_++;
  armed_.emplace(id, std::make_pair(when, std::move(fn)));
  const auto at = due_.emplace(when, id).first;
  if (at == due_.begin()) wake_.notify_all();  // the thread waits for a later time, or none
  return Handle(this, id);
}

void Timer::Start() {
  std::lock_guard lk(mu_);
  StartLocked();
}

void Timer::StartLocked() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void Timer::Cancel(uint64_t id) {
  std::unique_lock lk(mu_);
  if (auto it = armed_.find(id); it != armed_.end()) {
    due_.erase({it->second.first, id});
    armed_.erase(it);
    return;
  }
  done_.wait(lk, [&] { return running_ != id; });
}

void Timer::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      wake_.wait(lk);
      continue;
    }
    const auto [when, id] = *due_.begin();
    if (Clock::now() < when) {
      wake_.wait_until(lk, when);
      continue;
    }
    due_.erase(due_.begin());
    auto node = armed_.extract(id);
    std::function<void()> fn = std::move(node.mapped().second);
    running_ = id;
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the callback counts as done
    lk.lock();
    running_ = 0;
    done_.notify_all();
  }
}

}  // namespace wl
