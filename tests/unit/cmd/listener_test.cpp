#include "cmd/listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

// Ten places; an eleventh connection finds none until one is given back, and each place goes
// back once however it is let go (released, destroyed, moved from).
TEST(LoginSlots, TenAtOnceEachGivenBackOnce) {
  cmd::LoginSlots slots;
  std::vector<cmd::LoginSlots::Slot> taken;
  for (int i = 0; i < cmd::LoginSlots::kMax; ++i) {
    auto s = slots.Take();
    ASSERT_TRUE(s);
    taken.push_back(std::move(*s));
  }
  EXPECT_FALSE(slots.Take());
  taken[0].Release();
  taken[0].Release();
  EXPECT_EQ(slots.Taken(), 9);
  cmd::LoginSlots::Slot moved = std::move(taken[1]);
  taken.erase(taken.begin(), taken.begin() + 2);  // the released one and the moved-from one
  EXPECT_EQ(slots.Taken(), 9);
  { cmd::LoginSlots::Slot gone = std::move(moved); }
  EXPECT_EQ(slots.Taken(), 8);
  taken.clear();
  EXPECT_EQ(slots.Taken(), 0);
}

// Connections turned away every millisecond: a line at once, then one per pause of the accept
// back-off (5 ms, doubling, at most a second), each with the number left without a line.
TEST(RejectionLines, OnePerBackoffStepAndAfreshOnceAdmitted) {
  cmd::RejectionLines lines;
  const auto t0 = cmd::RejectionLines::Clock::time_point{} + std::chrono::hours(1);
  std::vector<long> at;
  std::vector<uint64_t> unlogged;
  for (long ms = 0; ms <= 3300; ++ms) {
    uint64_t n = 0;
    if (lines.Rejected(t0 + milliseconds(ms), &n)) {
      at.push_back(ms);
      unlogged.push_back(n);
    }
  }
  EXPECT_EQ(at, (std::vector<long>{0, 5, 15, 35, 75, 155, 315, 635, 1275, 2275, 3275}));
  EXPECT_EQ(unlogged, (std::vector<uint64_t>{0, 4, 9, 19, 39, 79, 159, 319, 639, 999, 999}));
  lines.Admitted();  // the next line comes at once, and counts those since the last one
  uint64_t n = 0;
  EXPECT_TRUE(lines.Rejected(t0 + milliseconds(3301), &n));
  EXPECT_EQ(n, 25u);
  EXPECT_FALSE(lines.Rejected(t0 + milliseconds(3305), &n));
  EXPECT_TRUE(lines.Rejected(t0 + milliseconds(3306), &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(cmd::loginSlotsRejection("127.0.0.2", 0), "127.0.0.2 connection rejected: 10 connections have not logged in yet");
  EXPECT_EQ(cmd::loginSlotsRejection("127.0.0.2", 7),
            "127.0.0.2 connection rejected: 10 connections have not logged in yet (and 7 more since the last such line)");
}

}  // namespace

// A map whose answers are those of a ClientMap at successive moments: each question is answered
// by the next state, as when connection handlers count down between the listener's questions.
struct MapOverTime {
  std::vector<std::vector<std::string>> states;  // the addresses counted, one entry per question
  mutable size_t asked = 0;
  const std::vector<std::string>& Now() const { return states[std::min(asked++, states.size() - 1)]; }
  int64_t Distinct() const { return static_cast<int64_t>(Now().size()); }
  bool IsNew(const std::string& addr) const {
    const auto& now = Now();
    return std::find(now.begin(), now.end(), addr) == now.end();
  }
};

TEST(Admits, OneAddressAtATimeAsTheMapChangesBetweenQuestions) {
  const std::string a = "127.0.0.1", b = "127.0.0.2";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> states;
    bool admitted;
  };
  const Case cases[] = {
      {"nobody counted", {{}}, true},
      {"its own address counted", {{a}}, true},
      {"another address counted", {{b}}, false},
      {"another address counted down after the first question", {{b}, {}, {}}, true},
      // The client's previous connection ends between the questions: nobody is served.
      {"its own last connection ends between the questions", {{a}, {}, {}}, true},
      {"its own ends, another is still counted", {{a, b}, {b}, {b}}, false},
  };
  for (const Case& c : cases) {
    MapOverTime m{c.states};
    EXPECT_EQ(cmd::admits(m, a), c.admitted) << c.what;
  }
  // The real map, at rest.
  clientmapper::ClientMap real;
  EXPECT_TRUE(cmd::admits(real, a));
  real.OneUp(b);
  EXPECT_FALSE(cmd::admits(real, a));
  EXPECT_TRUE(cmd::admits(real, b));
}
