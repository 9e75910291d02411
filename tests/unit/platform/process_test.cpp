// The allocator's set-up for a long-running server.
#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/process.h"

namespace {

#if defined(__GLIBC__)
void* Touched(size_t n) {
  auto* p = static_cast<volatile char*>(std::malloc(n));
  p[0] = 1;
  p[n - 1] = 1;
  return const_cast<char*>(p);
}

// A wide directory's listing is one large block. Once freed it goes back to the system, and
// so does a later, smaller one: left to itself, the allocator raises its bound for mapped
// blocks to the largest freed so far, and keeps the next listing in its heap.
TEST(TuneHeap, LargeBlocksAreMappedOnTheirOwnAfterALargerOneWasFreed) {
  platform::TuneHeap();
  std::free(Touched(8 << 20));
  const size_t mapped = mallinfo2().hblkhd;
  void* next = Touched(1 << 20);
  EXPECT_GE(mallinfo2().hblkhd, mapped + (1 << 20));
  std::free(next);
  EXPECT_EQ(mallinfo2().hblkhd, mapped);
}
#endif

}  // namespace
