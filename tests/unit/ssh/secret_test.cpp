// SecretBytes gives back no block that still holds secret bytes: an allocator that looks at
// every block before it is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ssh/secret.h"

namespace {

constexpr uint8_t kSecret = 0xA5;

// Records whether each block still held a secret byte when it was given back. Blocks are
// zeroed when handed out, so every byte of them may be read.
struct FreedLog {
  int blocks = 0;
  int withSecret = 0;
};

template <class T>
struct InspectingAlloc {
  using value_type = T;
  FreedLog* log;
  explicit InspectingAlloc(FreedLog* l) : log(l) {}
  template <class U>
  InspectingAlloc(const InspectingAlloc<U>& o) : log(o.log) {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::fill_n(reinterpret_cast<uint8_t*>(p), n * sizeof(T), 0);
    return p;
  }
  void deallocate(T* p, size_t n) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    ++log->blocks;
    if (std::find(b, b + n * sizeof(T), kSecret) != b + n * sizeof(T)) ++log->withSecret;
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const InspectingAlloc<U>& o) const { return log == o.log; }
};

using Inspected = ssh::BasicSecretBytes<InspectingAlloc<uint8_t>>;

Inspected Filled(FreedLog& log, size_t n) {
  Inspected s(n, InspectingAlloc<uint8_t>(&log));
  std::fill_n(s.data(), n, kSecret);
  return s;
}

TEST(SecretBytes, NoFreedBlockHoldsSecretBytes) {
  struct Case {
    const char* name;
    void (*run)(FreedLog&);
  };
  const Case cases[] = {
      {"grow beyond the capacity",
       [](FreedLog& log) {
         Inspected s = Filled(log, 16);
         s.resize(4096);
         ASSERT_EQ(s.size(), 4096u);
         EXPECT_TRUE(std::all_of(s.data(), s.data() + 16, [](uint8_t b) { return b == kSecret; }));
         EXPECT_TRUE(std::all_of(s.data() + 16, s.data() + 4096, [](uint8_t b) { return b == 0; }));
         EXPECT_GE(log.blocks, 1);  // the old block went while s still lives
       }},
      {"shrink, then go away",
       [](FreedLog& log) {
         Inspected s = Filled(log, 64);
         s.resize(4);
         EXPECT_EQ(s.size(), 4u);
       }},
      {"shrink, then grow within the capacity",
       [](FreedLog& log) {
         Inspected s = Filled(log, 64);
         s.resize(4);
         s.resize(32);
         EXPECT_TRUE(std::all_of(s.data() + 4, s.data() + 32, [](uint8_t b) { return b == 0; }));
       }},
      {"copy and move assignment",
       [](FreedLog& log) {
         Inspected a = Filled(log, 8), b = Filled(log, 300), c = Filled(log, 2);
         a = b;             // a's block is too small: replaced
         b = std::move(c);  // b's block goes, c's moves over
       }},
  };
  for (const auto& c : cases) {
    FreedLog log;
    c.run(log);
    EXPECT_GT(log.blocks, 0) << c.name;
    EXPECT_EQ(log.withSecret, 0) << c.name;
  }
}

}  // namespace
