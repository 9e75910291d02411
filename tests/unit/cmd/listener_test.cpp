#include "cmd/listener.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;

// The pauses between failed accepts: doubling from 5 ms, held at one second, and from the
// start again after an accept succeeds.
TEST(AcceptBackoff, DoublesToOneSecondAndStartsOverAfterASuccess) {
  cmd::AcceptBackoff b;
  std::vector<long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(static_cast<long>(b.Failed().count()));
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  b.Succeeded();
  EXPECT_EQ(b.Failed(), milliseconds(5));
  EXPECT_EQ(b.Failed(), milliseconds(10));
}

}  // namespace
