// The wire reader and writer that SSH and SFTP share: mpints both ways, name-lists, failed
// reads that leave the reader in place, and the end-of-message check.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/wire.h"

namespace {

using wl::Bytes;
using wl::ByteView;

Bytes Hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

TEST(Wire, MpintWrittenAndReadBack) {
  // magnitude given to the writer, its encoding, the magnitude the reader gives back
  struct Case { std::string_view magnitude, encoded, readBack; };
  const Case cases[] = {
      {"", "00000000", ""},
      {"00", "00000000", ""},
      {"80", "000000020080", "80"},
      {"09a378f9b2e332a7", "0000000809a378f9b2e332a7", "09a378f9b2e332a7"},
      {"000001", "0000000101", "01"},
      {"00ff00", "0000000300ff00", "ff00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    wl::WireWriter(out).Mpint(Hex(c.magnitude));
    EXPECT_EQ(out, Hex(c.encoded)) << c.magnitude;
    wl::WireReader r(out);
    ByteView m;
    ASSERT_TRUE(r.Mpint(m)) << c.encoded;
    EXPECT_EQ(Bytes(m.begin(), m.end()), Hex(c.readBack)) << c.encoded;
    EXPECT_TRUE(r.AtEnd()) << c.encoded;
  }
}

TEST(Wire, MpintOtherThanShortestNonNegativeRefused) {
  const std::string_view refused[] = {
      "0000000100",        // zero as 00 instead of the empty string
      "00000002007f",      // 00 before a byte without the top bit
      "00000003000080",    // two pad bytes
      "00000001ff",        // -1
      "0000000180",        // negative: top bit set without a 00 before it
      "000000028000",      // likewise, longer
      "0000000201",        // cut short
      "000000",            // no whole length
  };
  for (std::string_view enc : refused) {
    Bytes b = Hex(enc);
    wl::WireReader r(b);
    ByteView m;
    EXPECT_FALSE(r.Mpint(m)) << enc;
    EXPECT_EQ(r.Position(), 0u) << enc;
  }
}

TEST(Wire, NameListsAndFailedReads) {
  Bytes out;
  wl::WireWriter(out).NameList({"zlib", "none"});
  EXPECT_EQ(out, Hex("000000097a6c69622c6e6f6e65"));
  std::vector<std::string> names;
  wl::WireReader r(out);
  ASSERT_TRUE(r.NameList(names));
  EXPECT_EQ(names, (std::vector<std::string>{"zlib", "none"}));
  EXPECT_TRUE(r.AtEnd());

  // Empty names inside a list, short strings and short integers fail and consume nothing.
  for (std::string_view bad : {"00000004612c2c62", "000000052c", "00000005616263", "000001"}) {
    Bytes b = Hex(bad);
    wl::WireReader rr(b);
    std::vector<std::string> n;
    EXPECT_FALSE(rr.NameList(n)) << bad;
    EXPECT_EQ(rr.Position(), 0u) << bad;
  }
}

// A message of a byte, a string and a 64-bit integer, read field by field: the end-of-message
// check passes only when every byte has been read, and a nested string cannot be read past.
TEST(Wire, EndOfMessage) {
  Bytes msg;
  wl::WireWriter(msg).U8(7).String("ab").U64(0x0102030405060708u);
  struct Case { size_t cut, extra; bool readsAll; size_t rest; };
  const Case cases[] = {
      {0, 0, true, 0},   // exact
      {0, 1, true, 1},   // one byte more: every field reads, the end check fails
      {1, 0, false, 7},  // last byte missing: the integer stays unread
      {8, 0, false, 0},  // integer missing
      {10, 0, false, 4},  // string cut short: the reader stays after the byte
  };
  for (const auto& c : cases) {
    Bytes b(msg.begin(), msg.end() - static_cast<std::ptrdiff_t>(c.cut));
    b.insert(b.end(), c.extra, 0xee);
    wl::WireReader r(b);
    uint8_t t = 0;
    std::string_view s;
    uint64_t v = 0;
    const bool all = r.U8(t) && r.String(s) && r.U64(v);
    EXPECT_EQ(all, c.readsAll) << c.cut << "/" << c.extra;
    EXPECT_EQ(all && r.AtEnd(), c.readsAll && c.extra == 0) << c.cut << "/" << c.extra;
    EXPECT_EQ(r.Remaining(), c.rest) << c.cut << "/" << c.extra;
  }

  // A string holding a string that claims more than its holder: the inner read fails even
  // though the outer message has the bytes.
  Bytes nested = Hex("0000000500000004aa" "bbccdd");
  wl::WireReader outer(nested);
  wl::WireReader inner(ByteView{});
  ASSERT_TRUE(outer.Sub(inner));
  ByteView got;
  EXPECT_FALSE(inner.String(got));
  EXPECT_EQ(inner.Remaining(), 5u);
  EXPECT_EQ(outer.Remaining(), 3u);
}

}  // namespace
