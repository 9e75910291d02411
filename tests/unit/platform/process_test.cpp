// The allocator's set-up for a long-running server.
#include <gtest/gtest.h>

#include <cstdlib>

// The check reads glibc's own allocator, which sanitizer builds replace with theirs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WICKLITE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WICKLITE_SANITIZED 1
#endif
#endif
#if defined(__GLIBC__) && !defined(WICKLITE_SANITIZED)
#define WICKLITE_GLIBC_HEAP 1
#include <malloc.h>
#endif

#include "platform/process.h"

namespace {

#if defined(WICKLITE_GLIBC_HEAP)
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
