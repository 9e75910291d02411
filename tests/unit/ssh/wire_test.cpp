/*
 * Checks SSH mpints and name-lists against exact bytes, then reads a list back and tries malformed
 * ones.
 */
#include <gtest/gtest.h>

#include "ssh/wire.h"
#include "test_util.h"

namespace {

using ssh::Bytes;
using sshtest::Hex;

TEST(Wire, MpintEncodings) {
  struct Case { std::string_view magnitude, encoded; };
  // The top bit of 80 would read as a negative sign, so a zero byte goes in front and the length
  // becomes 2. Leading zeros are dropped, and zero has no bytes.
  const Case cases[] = {
      {"", "00000000"},
      {"00", "00000000"},
      {"80", "000000020080"},
      {"09a378f9b2e332a7", "0000000809a378f9b2e332a7"},
      {"000001", "0000000101"},
  };
  for (const auto& c : cases) {
    Bytes out;
    ssh::Writer(out).MpintUnsigned(Hex(c.magnitude));
    EXPECT_EQ(out, Hex(c.encoded)) << c.magnitude;
  }
}

TEST(Wire, NameListsAndFailedReads) {
  Bytes out;
  ssh::Writer(out).NameList({"zlib", "none"});
  EXPECT_EQ(out, Hex("000000097a6c69622c6e6f6e65"));
  std::vector<std::string> names;
  ssh::Reader r(out);
  ASSERT_TRUE(r.NameList(names));
  EXPECT_EQ(names, (std::vector<std::string>{"zlib", "none"}));
  EXPECT_TRUE(r.AtEnd());

  // Empty names inside a list, short strings and short integers fail and consume nothing.
  for (std::string_view bad : {"00000004612c2c62", "000000052c", "00000005616263", "000001"}) {
    // In turn: a,,b; five bytes announced but one present; five announced but three present; a
    // length cut short.
    Bytes b = Hex(bad);
    ssh::Reader rr(b);
    std::vector<std::string> n;
    EXPECT_FALSE(rr.NameList(n)) << bad;
    EXPECT_EQ(rr.Position(), 0u) << bad;
  }
}

}  // namespace
