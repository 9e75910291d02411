// The bounded queue between threads: its capacity, and what closing does to waiting
// producers and to entries still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"

namespace {

TEST(BoundedQueue, CloseDrainsOrDrops) {
  for (bool drop : {false, true}) {
    wl::BoundedQueue<std::unique_ptr<int>> q(2);
    EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
    EXPECT_TRUE(q.Push(std::make_unique<int>(2)));
    EXPECT_FALSE(q.TryPush(std::make_unique<int>(3))) << "full";
    EXPECT_EQ(q.Size(), 2u);

    q.Close(drop);
    EXPECT_FALSE(q.TryPush(std::make_unique<int>(4)));
    EXPECT_FALSE(q.Push(std::make_unique<int>(5)));
    std::vector<int> got;
    while (auto v = q.Pop()) got.push_back(**v);
    const std::vector<int> want = drop ? std::vector<int>{} : std::vector<int>{1, 2};
    EXPECT_EQ(got, want) << "drop " << drop;
  }
}

// A producer faster than its consumer waits for room and is let go by each Pop: everything
// arrives, in order. A Pop that does not wake a waiting producer hangs here.
TEST(BoundedQueue, ProducerWaitsForRoom) {
  constexpr int kCount = 2000;
  wl::BoundedQueue<int> q(1);
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) EXPECT_TRUE(q.Push(i));
  });
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(q.Pop(), i);
  producer.join();
}

// A producer waiting for room on a full queue fails once the queue is closed, and what was
// queued is still given out. The close lands while the producer waits in most rounds; a
// close that does not wake it hangs here.
TEST(BoundedQueue, CloseReleasesWaitingProducer) {
  for (int round = 0; round < 200; ++round) {
    wl::BoundedQueue<int> q(1);
    ASSERT_TRUE(q.Push(0));
    std::atomic<bool> started = false;
    bool pushed = true;
    std::thread producer([&] {
      started = true;
      pushed = q.Push(1);
    });
    for (int i = 0; i < 1000000 && !started; ++i) std::this_thread::yield();
    q.Close();
    producer.join();
    EXPECT_FALSE(pushed);
    EXPECT_EQ(q.Pop(), 0);
    EXPECT_EQ(q.Pop(), std::nullopt);
  }
}

}  // namespace
