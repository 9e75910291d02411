// The crypto library's start: what each thread's use of it leaves behind.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdint>
#include <thread>

#include "../memory_in_use.h"
#include "ssh/evp_util.h"

namespace {

// Each thread that draws random bytes gets the library's generators and error queue; a thread
// that ends frees them (the program's connections start and end threads all the time).
TEST(InitCrypto, EndingThreadsLeaveNothingOfTheLibraryBehind) {
  ASSERT_TRUE(ssh::InitCrypto());
  auto threads = [] {
    for (int i = 0; i < 600; ++i) {
      std::thread([] {
        uint8_t b[32];
        EXPECT_EQ(RAND_bytes(b, sizeof b), 1);
      }).join();
    }
  };
  threads();  // the allocator's and the library's one-time growth
  const int64_t before = MemoryInUse();
  threads();
  // Kept per thread (about 2.7 KiB each), 600 threads would hold more than 1.5 MiB.
  EXPECT_LT(MemoryInUse() - before, int64_t{512} << 10);
}

}  // namespace
