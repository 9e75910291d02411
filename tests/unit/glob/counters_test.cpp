/*
 * Exercises the process-wide session, file and byte counters; their totals carry over between
 * tests, so each test reads them first and compares only the growth since then.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "glob/counters.h"

namespace {

// Every addition from many threads at once arrives; the counters never interfere.
TEST(Counters, ManyThreadsAddUpExactly) {
  const uint64_t before[6] = {glob::GetSessionsOK(), glob::GetSessionsKO(), glob::GetFilesUp(),
                              glob::GetFilesDn(),    glob::GetBytesUp(),    glob::GetBytesDn()};
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        glob::AddSessionsOK();
        glob::AddSessionsKO();
        glob::AddFilesUp();
        glob::AddFilesDn();
        glob::AddBytesUp(32768);
        glob::AddBytesDn(3);
        (void)glob::GetBytesUp();
      }
    });
  }
  // The totals are final only once every worker has finished, so all are joined before the reads
  // below.
  for (auto& t : threads) t.join();
  // 8 * 5000 = 40000 calls per counter, so the byte totals grow by 1310720000 up and 120000 down.
  const uint64_t n = kThreads * kRounds;
  EXPECT_EQ(glob::GetSessionsOK() - before[0], n);
  EXPECT_EQ(glob::GetSessionsKO() - before[1], n);
  EXPECT_EQ(glob::GetFilesUp() - before[2], n);
  EXPECT_EQ(glob::GetFilesDn() - before[3], n);
  EXPECT_EQ(glob::GetBytesUp() - before[4], n * 32768);
  EXPECT_EQ(glob::GetBytesDn() - before[5], n * 3);
}

TEST(Counters, ByteCountsAddZeroAndLargeValues) {
  uint64_t up = glob::GetBytesUp();
  glob::AddBytesUp(0);
  EXPECT_EQ(glob::GetBytesUp(), up);
  // Bit 40 lies beyond 32 bits: a counter cut to that width would show no growth.
  glob::AddBytesUp(uint64_t{1} << 40);
  EXPECT_EQ(glob::GetBytesUp() - up, uint64_t{1} << 40);
}

}  // namespace
