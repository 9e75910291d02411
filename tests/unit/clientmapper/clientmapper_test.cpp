/*
 * Exercises a counter of connections per address, first on one thread with exact numbers, then
 * from several threads at once. OneUp and OneDown change an address's count; IsNew, Count,
 * Distinct and Total read the state back. Distinct follows the addresses whose count is above
 * zero, Total the sum of the counts. The threaded tests join their workers before the closing
 * checks, which therefore see a settled map.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clientmapper/clientmapper.h"

namespace {

TEST(ClientMap, CountsAndInvariants) {
  auto m = clientmapper::New();
  EXPECT_TRUE(m->IsNew("127.0.0.2"));
  EXPECT_EQ(m->Distinct(), 0);
  m->OneDown("127.0.0.2");  // unknown address: no change
  EXPECT_EQ(m->Total(), 0);
  m->OneUp("127.0.0.2");
  m->OneUp("127.0.0.2");
  m->OneDown("127.0.0.2");
  EXPECT_EQ(m->Count("127.0.0.2"), 1);
  EXPECT_EQ(m->Total(), 1);
  EXPECT_FALSE(m->IsNew("127.0.0.2"));
  m->OneDown("127.0.0.2");
  // The count is already zero here, so this extra call must change nothing: Total stays 0 and does
  // not drop to -1.
  m->OneDown("127.0.0.2");
  EXPECT_TRUE(m->IsNew("127.0.0.2"));
  EXPECT_EQ(m->Total(), 0);
  // Exact byte strings: case and trailing space make other entries.
  m->OneUp("host");
  m->OneUp("HOST");
  m->OneUp("host ");
  EXPECT_EQ(m->Distinct(), 3);
}

TEST(ClientMap, TwoConnectionsFromOneAddressOneFromAnother) {
  auto m = clientmapper::New();
  m->OneUp("127.0.0.2");
  m->OneUp("127.0.0.2");
  m->OneUp("127.0.0.3");
  EXPECT_EQ(m->Distinct(), 2);
  EXPECT_EQ(m->Total(), 3);
  m->OneDown("127.0.0.3");
  EXPECT_TRUE(m->IsNew("127.0.0.3"));
  EXPECT_EQ(m->Distinct(), 1);
  EXPECT_EQ(m->Total(), 2);
}

// A thread that holds a count of its address sees it counted whatever the others do.
TEST(ClientMap, HeldAddressStaysCountedWhileOthersChurn) {
  auto m = clientmapper::New();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&m, &failures, t] {
      std::string own = "own." + std::to_string(t);
      std::string shared = "shared";
      m->OneUp(own);
      for (int i = 0; i < 3000; ++i) {
        m->OneUp(shared);
        // At this point the thread holds both own and shared, so at least two addresses are
        // counted; no other thread touches own, hence exactly 1.
        if (m->IsNew(own) || m->IsNew(shared) || m->Distinct() < 2 || m->Count(own) != 1) ++failures;
        m->OneDown(shared);
        m->OneDown("never.counted");
      }
      m->OneDown(own);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m->Distinct(), 0);
  EXPECT_EQ(m->Total(), 0);
}

TEST(ClientMap, ManyThreadsKeepTheSum) {
  auto m = clientmapper::New();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&m, t] {
      std::string a = "10.0.0." + std::to_string(t % 3);
      for (int i = 0; i < 2000; ++i) {
        m->OneUp(a);
        (void)m->Distinct();
        (void)m->IsNew(a);
        m->OneDown(a);
      }
      // This last count is never taken down, so one per thread remains: t % 3 splits the 8 threads
      // 3, 3 and 2 over three addresses.
      m->OneUp(a);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(m->Total(), 8);
  EXPECT_EQ(m->Distinct(), 3);
  EXPECT_EQ(m->Count("10.0.0.0") + m->Count("10.0.0.1") + m->Count("10.0.0.2"), 8);
}

}  // namespace
