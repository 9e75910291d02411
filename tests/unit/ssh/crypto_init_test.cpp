// The crypto library's start: what each thread's use of it leaves behind.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <cstdint>
#include <thread>

#include "ssh/evp_util.h"

namespace {

// Memory the process holds for its data: private bytes on Windows, the allocator's blocks in
// use elsewhere.
int64_t MemoryInUse() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return static_cast<int64_t>(pmc.PagefileUsage);
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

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
