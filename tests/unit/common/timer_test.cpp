#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace {

using Clock = wl::Timer::Clock;
using std::chrono::milliseconds;

// With the thread held up by a first callback, those armed meanwhile run by their times, not
// by the order they were armed in; a cancelled one never runs.
TEST(Timer, RunsByDeadlineAndNotOnceCancelled) {
  wl::Timer timer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::vector<int> ran;  // written by the timer's thread only, read after it has ended
  auto hold = timer.Arm(Clock::now(), [&] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  const auto t0 = Clock::now() - milliseconds(100);  // all due by the time the hold ends
  auto c = timer.Arm(t0 + milliseconds(30), [&] { ran.push_back(3); });
  auto a = timer.Arm(t0 + milliseconds(10), [&] { ran.push_back(1); });
  auto cancelled = timer.Arm(t0 + milliseconds(15), [&] { ran.push_back(99); });
  auto b = timer.Arm(t0 + milliseconds(20), [&] { ran.push_back(2); });
  cancelled.Cancel();
  std::promise<void> last;
  auto end = timer.Arm(t0 + milliseconds(40), [&] { last.set_value(); });
  release.set_value();
  last.get_future().wait();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// A thread that waits with nothing armed wakes for what is armed next, and for an earlier
// time than the one it waits for.
TEST(Timer, WakesForWhatIsArmedWhileItWaits) {
  wl::Timer timer;
  timer.Start();
  std::this_thread::sleep_for(milliseconds(50));  // the thread waits with nothing armed
  std::promise<void> first, second;
  auto a = timer.Arm(Clock::now() + milliseconds(10), [&] { first.set_value(); });
  EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto late = timer.Arm(Clock::now() + std::chrono::hours(1), [] {});
  std::this_thread::sleep_for(milliseconds(50));  // the thread waits for an hour
  auto b = timer.Arm(Clock::now() + milliseconds(10), [&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Cancel returns only once a callback that has begun has returned.
TEST(Timer, CancelWaitsForARunningCallback) {
  wl::Timer timer;
  std::promise<void> started, release;
  std::atomic<bool> finished{false};
  auto h = timer.Arm(Clock::now(), [&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  started.get_future().wait();
  std::atomic<bool> finishedWhenCancelled{false};
  std::thread canceller([&] {
    h.Cancel();
    finishedWhenCancelled = finished.load();
  });
  std::this_thread::sleep_for(milliseconds(50));  // room for a Cancel that would not wait
  release.set_value();
  canceller.join();
  EXPECT_TRUE(finishedWhenCancelled);
}

}  // namespace
