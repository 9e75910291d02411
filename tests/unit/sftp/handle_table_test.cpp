// The handle table: handle numbers, the cap shared by sessions, taking a handle out, closing,
// and the order of overlapping writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "../memory_in_use.h"
#include "sftp/handle_table.h"

namespace sftp {
namespace {

TEST(HandleCapFor, LeavesRoomForTheProcess) {
  struct Case {
    uint64_t limit, cap;
  } cases[] = {
      {0, 0}, {64, 32}, {512, 256}, {1024, 768}, {4096, 3584}, {1048576, 917504},
  };
  for (const auto& c : cases) EXPECT_EQ(HandleCapFor(c.limit), c.cap) << c.limit;
}

struct CountingWriter : WriterAt {
  IoResult WriteAt(std::span<const uint8_t> data, int64_t) override { return {data.size(), wl::Ok()}; }
  wl::Status Close() override {
    ++closes;
    return wl::Ok();
  }
  std::atomic<int> closes{0};
};

// How many more handles the cap takes right now (and gives them back).
size_t Room(HandleCap& cap) {
  size_t n = 0;
  while (cap.TryOpen()) ++n;
  for (size_t i = 0; i < n; ++i) cap.Closed();
  return n;
}

TEST(HandleTable, LifetimeOfAHandle) {
  auto cap = std::make_shared<HandleCap>(2);
  HandleTable table(cap);
  EXPECT_EQ(table.NextHandle(), "1");
  EXPECT_EQ(table.NextHandle(), "2");

  auto w = std::make_shared<CountingWriter>();
  auto a = table.NewEntry();
  auto b = table.NewEntry();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(table.NewEntry(), nullptr);  // at the cap
  EXPECT_EQ(table.TooManyHandles().msg, "too many open handles (at most 2 at a time)");
  a->writer = w;
  table.Enter("1", a);
  table.Enter("2", b);
  a.reset();
  b.reset();

  // Taken out: no lookup finds it, while the one who holds it can still use and close it.
  std::shared_ptr<OpenEntry> taken = table.TakeOut("1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(table.Lookup("1"), nullptr);
  EXPECT_EQ(table.TakeOut("1"), nullptr);
  EXPECT_EQ(taken->writer, w);
  EXPECT_EQ(Room(*cap), 0u);
  EXPECT_TRUE(taken->Close().ok());
  EXPECT_EQ(w->closes, 1);
  EXPECT_EQ(Room(*cap), 1u);
  // Counted closed once, not again when the last holder lets go.
  taken.reset();
  EXPECT_EQ(Room(*cap), 1u);

  // The rest is closed when the session ends.
  EXPECT_TRUE(table.Lookup("2"));
  EXPECT_EQ(table.CloseAll(), 1u);
  EXPECT_EQ(table.Lookup("2"), nullptr);
  EXPECT_EQ(Room(*cap), 2u);
  EXPECT_EQ(table.CloseAll(), 0u);
}

// Each session has a table of its own. One that is gone keeps nothing back: a lock whose
// destructor freed nothing kept about 540 bytes per table on Windows, and those blocks left
// behind scattered the heap (a long-running server grew about 30 KiB a session).
TEST(HandleTable, ATableGoneKeepsNothing) {
  auto cap = std::make_shared<HandleCap>(1);
  auto sessions = [&] {
    for (int i = 0; i < 1000; ++i) {
      HandleTable table(cap);
      auto e = table.NewEntry();
      ASSERT_TRUE(e);
      table.Enter("1", e);
      EXPECT_EQ(table.Lookup("1"), e);
      e.reset();
      EXPECT_EQ(table.CloseAll(), 1u);
    }
  };
  sessions();  // the allocator's one-time growth
  const int64_t before = MemoryInUse();
  sessions();
  EXPECT_LT(MemoryInUse() - before, int64_t{128} << 10);
}

TEST(HandleTable, AnEntryDroppedUnclosedGivesItsPlaceBack) {
  auto cap = std::make_shared<HandleCap>(1);
  HandleTable table(cap);
  auto e = table.NewEntry();
  ASSERT_TRUE(e);
  EXPECT_EQ(table.NewEntry(), nullptr);
  e.reset();  // an open that failed after the entry was made
  EXPECT_TRUE(table.NewEntry());
}

TEST(WriteSpan, OverlapsAndEndAtTheLargestOffset) {
  struct Case {
    WriteSpan a, b;
    bool overlap;
  } cases[] = {
      {WriteSpan::Of(1, 0, 10), WriteSpan::Of(2, 5, 10), true},
      {WriteSpan::Of(1, 0, 10), WriteSpan::Of(2, 10, 10), false},  // adjacent
      {WriteSpan::Of(1, 5, 1), WriteSpan::Of(2, 0, 100), true},
      {WriteSpan::Of(1, UINT64_MAX - 2, 10), WriteSpan::Of(2, UINT64_MAX - 1, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Overlaps(c.b), c.overlap) << c.a.begin << "+" << c.b.begin;
    EXPECT_EQ(c.b.Overlaps(c.a), c.overlap) << c.a.begin << "+" << c.b.begin;
  }
  EXPECT_EQ(WriteSpan::Of(1, UINT64_MAX - 2, 10).end, UINT64_MAX);
}

TEST(OpenEntry, AWriteWaitsOnlyForEarlierOnesItOverlaps) {
  HandleTable table(std::make_shared<HandleCap>(1));
  std::shared_ptr<OpenEntry> entry = table.NewEntry();
  ASSERT_TRUE(entry);
  OpenEntry& e = *entry;
  const WriteSpan first = WriteSpan::Of(1, 0, 10), second = WriteSpan::Of(2, 5, 10), apart = WriteSpan::Of(3, 20, 10);
  EXPECT_FALSE(e.EnterWrite(first));
  EXPECT_TRUE(e.EnterWrite(second));
  EXPECT_FALSE(e.EnterWrite(apart));
  using namespace std::chrono_literals;
  // The earliest and one that overlaps nothing run at once.
  auto wait = [&](WriteSpan s) { return std::async(std::launch::async, [&e, s] { e.WaitForEarlierWrites(s); }); };
  EXPECT_EQ(wait(first).wait_for(5s), std::future_status::ready);
  EXPECT_EQ(wait(apart).wait_for(5s), std::future_status::ready);
  // The second waits for the first.
  auto waiting = wait(second);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  e.WriteDone(first.seq);
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace sftp
