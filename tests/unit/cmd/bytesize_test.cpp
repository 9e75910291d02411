/*
 * Checks the text cmd::ByteSize gives for a byte count, using decimal units from B to EB and the
 * full uint64_t range.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "cmd/bytesize.h"

namespace {

TEST(ByteSize, ExampleTable) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  // The unit is settled before rounding, so 999999 reads 1000 kB. Scaled values that round below
  // ten keep one decimal: 9949 gives 9.9, 9950 gives 10.
  const Case cases[] = {
      {0, "0 B"},           {9, "9 B"},          {10, "10 B"},          {999, "999 B"},
      {1000, "1.0 kB"},     {1049, "1.0 kB"},    {1050, "1.1 kB"},      {1500, "1.5 kB"},
      {9949, "9.9 kB"},     {9950, "10 kB"},     {10450, "10 kB"},      {11500, "12 kB"},
      {999999, "1000 kB"},  {1000000, "1.0 MB"}, {123456789, "124 MB"}, {1000000000, "1.0 GB"},
      {1000000000000, "1.0 TB"}, {1000000000000000, "1.0 PB"}, {1000000000000000000, "1.0 EB"},
      {18446744073709551615ull, "18 EB"},
      {999999999999999999ull, "1.0 EB"},  // converts to 10^18 as a double
  };
  for (const auto& c : cases) EXPECT_EQ(cmd::ByteSize(c.n), c.want) << c.n;
}

}  // namespace
