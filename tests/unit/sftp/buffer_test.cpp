// The buffer pool: what it keeps for reuse.
#include <gtest/gtest.h>

#include "sftp/buffer.h"

namespace {

using sftp::Buf;
using sftp::BufPool;

Buf Grown(BufPool& pool, size_t cap) {
  Buf b = pool.Get(cap);
  b.resize(cap);
  return b;
}

TEST(BufPool, KeepsGrownBuffersOnlyWithinTheBytesItIsGiven) {
  constexpr size_t kNew = 1000, kBig = 100000;
  BufPool pool(kNew);
  Buf a = Grown(pool, kBig), b = Grown(pool, kBig), c = Grown(pool, kBig);
  const uint8_t* kept = a.data();
  pool.Put(std::move(a), 2 * kBig);
  pool.Put(std::move(b), 2 * kBig);
  pool.Put(std::move(c), 2 * kBig);  // a third would hold more than 2 * kBig: dropped
  BufPool elsewhere(kNew);
  pool.Put(elsewhere.Get(), 0);       // one of a new buffer's size is kept whatever is given
  EXPECT_EQ(pool.Get().capacity(), kNew);
  EXPECT_GE(pool.Get().capacity(), kBig);
  Buf again = pool.Get();
  EXPECT_GE(again.capacity(), kBig);
  EXPECT_EQ(again.data(), kept);
  EXPECT_EQ(pool.Get().capacity(), kNew);  // nothing more kept: a new one

  // Taking one out makes room for another within the same bytes.
  pool.Put(std::move(again), kBig);
  pool.Put(Grown(pool, kBig), kBig);  // over kBig with the one kept: dropped
  EXPECT_EQ(pool.Get().data(), kept);
  EXPECT_EQ(pool.Get().capacity(), kNew);
  Buf other = Grown(pool, kBig);
  const uint8_t* otherData = other.data();
  pool.Put(std::move(other), kBig);
  EXPECT_EQ(pool.Get().data(), otherData);
}

}  // namespace
