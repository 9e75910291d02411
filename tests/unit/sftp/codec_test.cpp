/*
 * Pins the byte layouts, texts and status codes of the SFTP codec by comparing its output with
 * fixed tables. The tests cover cleaning of client paths, mapping of errors to status replies, the
 * attribute block in both directions, the long listing line and whole reply packets. Most tests
 * call a codec function directly and share no state. The long-name tests are the exception, as
 * they print local times and therefore run under a fixture that sets the process time zone and
 * puts it back. The reply tests encode into buffers with old content as well, because an encoder
 * must replace what a buffer holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "sftp/codec.h"
#include "../system.h"

namespace sftp {
namespace {

// The result is absolute whatever the client sends, and ".." at the root is dropped instead of
// climbing above it. For "a/../../b" the first ".." removes "a", the second finds nothing left to
// remove, and "/b" remains. Backslashes count as separators on every system, and a drive letter is
// kept as an ordinary first component. Only a whole component of one or two dots is special, so
// "..." and "..b" stay as names.
TEST(CleanClientPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {".", "/"},          {"/", "/"},
      {"..", "/"},         {"/../..", "/"},     {"a/b/../c", "/a/c"},
      {"a/./b//c/", "/a/b/c"}, {"\\docs\\x", "/docs/x"}, {"C:\\x", "/C:/x"},
      {"/../../etc", "/etc"},  {"//a///b/", "/a/b"},  {"a/../../b", "/b"},
      {"...", "/..."},     {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanClientPath(c.in), c.want) << "in: " << c.in;
}

// The code comes from the kind of error and not from its wording: an error that merely says
// "permission denied" is still a plain failure. Only success, end of file and the unsupported
// operation have codes of their own here, and success carries an empty message.
TEST(StatusFor, MapsErrorsToCodesAndMessages) {
  struct Case {
    wl::Status st;
    uint32_t code;
    std::string msg;
  } cases[] = {
      {wl::Ok(), kFxOk, ""},
      {wl::Error::Eof(), kFxEof, "EOF"},
      {wl::Error("permission denied"), kFxFailure, "permission denied"},
      {platform::InvalidArgument(), kFxFailure, "invalid argument"},
      {Unsupported(), kFxOpUnsupported, "operation unsupported"},
      {wl::Error("bad file descriptor"), kFxFailure, "bad file descriptor"},
  };
  for (const auto& c : cases) {
    StatusReply r = StatusFor(c.st);
    EXPECT_EQ(r.code, c.code) << c.msg;
    EXPECT_EQ(r.msg, c.msg);
  }
}

// The system's error numbers: "not found" in its forms, "not permitted" where the system has
// it, everything else a failure; the message is the path error's text.
TEST(StatusFor, MapsSystemErrorsBySystem) {
  struct Case {
    int err;
    uint32_t code;
    const char* text = nullptr;  // the system's own text, where known here
  };
  // The table is picked at run time, so both halves must compile on every system. That is why the
  // Windows codes are plain numbers with their names beside them, while the errno names exist
  // everywhere. Access refused by EACCES or by Windows code 5 is a failure; only EPERM gives the
  // permission code.
  const std::vector<Case> cases =
      kOnWindows ? std::vector<Case>{
                       {2, kFxNoSuchFile},    // ERROR_FILE_NOT_FOUND
                       {3, kFxNoSuchFile},    // ERROR_PATH_NOT_FOUND
                       {53, kFxNoSuchFile},   // ERROR_BAD_NETPATH
                       {5, kFxFailure},       // ERROR_ACCESS_DENIED
                       {32, kFxFailure},      // ERROR_SHARING_VIOLATION
                       {145, kFxFailure},     // ERROR_DIR_NOT_EMPTY
                   }
                 : std::vector<Case>{
                       {ENOENT, kFxNoSuchFile, "No such file or directory"},
                       {ENOTDIR, kFxNoSuchFile, "Not a directory"},
                       {EPERM, kFxPermissionDenied, "Operation not permitted"},
                       {EACCES, kFxFailure, "Permission denied"},
                       {ENOTEMPTY, kFxFailure, "Directory not empty"},
                   };
  for (const auto& c : cases) {
    StatusReply r = StatusFor(platform::PathError("open", "/srv/a", c.err));
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.msg, "open /srv/a: " + platform::SysErrorText(c.err));
    // The bare system error must give the same code as the one wrapped with an operation and a
    // path, so the wrapping may not hide the number.
    EXPECT_EQ(StatusFor(platform::SysError(c.err)).code, c.code) << c.err;
    // Only the errno rows carry a fixed text; the Windows rows leave it null and are compared with
    // SysErrorText alone.
    if (c.text != nullptr) {
      EXPECT_EQ(platform::SysErrorText(c.err), c.text);
    }
  }
  // The platform's own "not exist" number must be among those mapped to "no such file", whichever
  // number it is.
  EXPECT_EQ(StatusFor(platform::SysError(platform::NotExistCode())).code, kFxNoSuchFile);
}

// The block is 24 bytes, big-endian: flags at 0, size at 4, permissions at 12, access time at 16
// and modification time at 20.
TEST(Attrs, BlockOfRegularFileAndTypeWords) {
  FileInfo fi;
  fi.size = 1024;
  fi.mode = platform::mode::kRegular | 0666;
  fi.mtime = 0x1'2345'6789LL;  // beyond 32 bits: the low 32 bits are sent
  uint8_t b[kAttrsSize];
  EncodeAttrs(b, fi);
  // 13 is 1 + 4 + 8: size, permissions and times are present. The bit 2 for owner and group is not
  // set, so the permissions follow the size directly.
  EXPECT_EQ(wl::LoadBe32(b), 13u);
  EXPECT_EQ(wl::LoadBe64(b + 4), 1024u);
  EXPECT_EQ(wl::LoadBe32(b + 12), 0100666u);
  EXPECT_EQ(wl::LoadBe32(b + 16), 0x23456789u);
  // FileInfo is given one time only, and it is sent as both access and modification time.
  EXPECT_EQ(wl::LoadBe32(b + 20), 0x23456789u);

  // Type bits and the set-id and sticky bits pass through unchanged; only a mode without a type
  // gains the regular-file bits, so 0644 becomes 0100644.
  struct Case {
    uint32_t mode;
    uint32_t word;
  } cases[] = {
      {0040755, 0040755}, {0120777, 0120777}, {0020620, 0020620}, {0060660, 0060660},
      {0010644, 0010644}, {0140755, 0140755}, {0100644 | 04000 | 02000 | 01000, 0107644},
      {0644, 0100644},  // no type: a regular file
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionsWord(c.mode), c.word) << std::oct << c.mode;
}

// A set-id or sticky bit takes the place of the execute letter in its group of three: lower case
// when execute is also set, upper case when it is not. In 0102745 the group digit 4 has no execute
// bit, so setgid turns "r--" into "r-S"; in 0041776 the others' 6 becomes "rwT".
TEST(LongName, ModeWords) {
  struct Case {
    uint32_t mode;
    bool dir;
    const char* want;
  } cases[] = {
      {0040777, true, "drwxrwxrwx"},  {0100444, false, "-r--r--r--"},
      {0120777, false, "lrwxrwxrwx"}, {0020620, false, "crw--w----"},
      {0060660, false, "brw-rw----"}, {0010644, false, "prw-r--r--"},
      {0140755, false, "srwxr-xr-x"}, {0104755, false, "-rwsr-xr-x"},
      {0104644, false, "-rwSr--r--"}, {0102755, false, "-rwxr-sr-x"},
      {0102745, false, "-rwxr-Sr-x"}, {0041777, true, "drwxrwxrwt"},
      {0041776, true, "drwxrwxrwT"},  {0100000, false, "----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeWord(c.mode, c.dir), c.want) << std::oct << c.mode;
}

// Fixes the time zone at UTC for each test, since the expected lines hold times of day and dates
// that would shift with the zone of the machine. The zone belongs to the whole process, so it must
// be restored for the tests that run later.
class LongNameUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because the pointer from getenv may not survive the change of the
    // environment below. The flag tells a TZ that was set but empty from one that was not set at
    // all.
    if (tz != nullptr) saved_ = tz, hadTz_ = true;
    SetTimeZone("UTC0");
  }
  void TearDown() override { SetTimeZone(hadTz_ ? saved_.c_str() : nullptr); }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(LongNameUtc, FieldsWidthsAndSixMonthRule) {
  const int64_t mar5 = 1741183620;  // 2025-03-05 14:07:00 UTC
  FileInfo f{"a.txt", 1024, 0100666, mar5, false};
  // The size is right-aligned in 8 columns and the day in 2. The time of day and the year share a
  // 5-column field, so a four-digit year has an extra blank before it.
  EXPECT_EQ(LongName(f, mar5 + 3600), "-rw-rw-rw-    1 root     root         1024 Mar  5 14:07 a.txt");
  // 182.5 days is the edge: at it the time of day, one second older the year.
  EXPECT_EQ(LongName(f, mar5 + 15768000), "-rw-rw-rw-    1 root     root         1024 Mar  5 14:07 a.txt");
  // 182.5 days of 86400 seconds are 15768000, so this is the first second at which the year
  // appears.
  EXPECT_EQ(LongName(f, mar5 + 15768001), "-rw-rw-rw-    1 root     root         1024 Mar  5  2025 a.txt");
  // A time in the future shows the time of day.
  EXPECT_EQ(LongName(f, mar5 - 86400 * 400), "-rw-rw-rw-    1 root     root         1024 Mar  5 14:07 a.txt");
  // A directory shows a link count of 0, a file 1.
  FileInfo d{"docs", 4096, 0040777, 1734567890, true};  // 2024-12-19 00:24:50 UTC
  EXPECT_EQ(LongName(d, 1734567890), "drwxrwxrwx    0 root     root         4096 Dec 19 00:24 docs");
  // Before 1970 (the year, as for any old file).
  FileInfo old{"old", 1, 0100644, -86400, false};  // 1969-12-31 00:00:00 UTC
  EXPECT_EQ(LongName(old, mar5), "-rw-r--r--    1 root     root            1 Dec 31  1969 old");
  FileInfo big{"big.iso", 12345678901LL, 0100644, mar5, false};
  // Eleven digits overflow the 8-column size field: the line grows, and neither the digits nor the
  // blank before them are lost.
  EXPECT_EQ(LongName(big, mar5), "-rw-r--r--    1 root     root     12345678901 Mar  5 14:07 big.iso");
}

// The widest sizes and long names come out whole, with nothing after the name.
TEST_F(LongNameUtc, WideSizesAndLongNamesAreWhole) {
  const int64_t mar5 = 1741183620;
  // Ends with the single blank before the size. A 19-digit size leaves no padding, so the digits
  // must follow at once.
  const std::string head = "-rw-r--r--    1 root     root     ";
  struct Case {
    int64_t size;
    std::string name;
    std::string sizeText;
  } cases[] = {
      {int64_t{1} << 62, "huge", "4611686018427387904"},
      {INT64_MAX, "max", "9223372036854775807"},
      {INT64_MAX, std::string(255, 'n'), "9223372036854775807"},
      {INT64_MAX, std::string(4000, 'x') + "\xc3\xa9", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    FileInfo f{c.name, c.size, 0100644, mar5, false};
    EXPECT_EQ(LongName(f, mar5), head + c.sizeText + " Mar  5 14:07 " + c.name) << c.size;
  }
}

// Years of other widths, the first and last minute of a day and a size wider than its
// field keep the columns and the single blanks between them; appending keeps what is there.
TEST_F(LongNameUtc, FieldEdges) {
  // Rows with "now" set 15768001 seconds after the file's time are just past the edge and show the
  // year; rows with both times equal show the time of day. A five-digit year fills its field
  // exactly, leaving one blank before it. Time 0 is printed as a real date, not treated as
  // missing.
  struct Case {
    FileInfo fi;
    int64_t now;
    const char* want;
  } cases[] = {
#ifndef _WIN32  // Windows converts times of the years 1970 to 3000 only
      {{"y10k", 0, 0100644, 253402300800, false}, 253402300800 + 15768001,
       "-rw-r--r--    1 root     root            0 Jan  1 10000 y10k"},
      {{"y1k", 123456789, 0100644, -30596467980, false}, 1741183620,
       "-rw-r--r--    1 root     root     123456789 Jun  9  1000 y1k"},
#endif
      {{"y2999", 123456789, 0100644, 32472144000, false}, 32472144000 + 15768001,
       "-rw-r--r--    1 root     root     123456789 Jan  1  2999 y2999"},
      {{"epoch", 7, 0100644, 0, false}, 0, "-rw-r--r--    1 root     root            7 Jan  1 00:00 epoch"},
      {{"eve", 7, 0100644, 1735689540, false}, 1735689540,
       "-rw-r--r--    1 root     root            7 Dec 31 23:59 eve"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LongName(c.fi, c.now), c.want);
    std::string out = "kept ";
    AppendLongName(out, c.fi, c.now);
    EXPECT_EQ(out, std::string("kept ") + c.want);
  }
}

TEST(DecodeSetAttrs, FlagsAgainstFieldBytes) {
  // The extended block is a pair count of 1, a name of length 1 ("a") and a value of length 0,
  // which makes 4 + 4 + 1 + 4 = 13 bytes. Without its last byte the value's length is incomplete
  // and the block must be refused.
  std::vector<uint8_t> eight(8), twelve(12), ext = {0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 0};
  // The flags alone decide how many bytes are needed: 8 for the size, 8 for owner and group, 4 for
  // permissions and 8 for the two times. Owner with times therefore fits in 16 bytes and fails
  // with 15.
  struct Case {
    uint32_t flags;
    std::vector<uint8_t> attrs;
    bool fit;
  } cases[] = {
      {0, {}, true},
      {kAttrSize, eight, true},
      {kAttrSize, std::vector<uint8_t>(7), false},
      {kAttrPermissions, {}, false},
      {kAttrSize | kAttrPermissions, twelve, true},
      {kAttrUidGid | kAttrAcModTime, std::vector<uint8_t>(15), false},
      {kAttrUidGid | kAttrAcModTime, std::vector<uint8_t>(16), true},
      {kAttrExtended, ext, true},
      {kAttrExtended, std::vector<uint8_t>(ext.begin(), ext.end() - 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeSetAttrs(c.flags, c.attrs).has_value(), c.fit) << c.flags;

  // Every field in its place, after the extended pairs' flag too.
  const std::vector<uint8_t> all = {0, 0, 0, 0, 0, 0, 1, 2,  0, 0, 3, 232, 0, 0, 0, 100,  0, 0, 1, 237,
                                    0x80, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 0};
  // Fields are read in wire order, whatever the order of the flags here: size, owner, group,
  // permissions, times, then the pair count, which is 0. For example, the bytes 3 and 232 give the
  // owner 3 * 256 + 232 = 1000, and 1 and 237 give 493, which is 0755. Both times have the top bit
  // set, so reading them as signed would show.
  auto a = DecodeSetAttrs(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended, all);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size, 258u);
  EXPECT_EQ(a->uid, 1000u);
  EXPECT_EQ(a->gid, 100u);
  EXPECT_EQ(a->permissions, 0755u);
  EXPECT_EQ(a->atime, 0x80000001u);
  EXPECT_EQ(a->mtime, 0xfffffffeu);
}

std::string Hex(const Buf& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    out += kDigits[b.data()[i] >> 4];
    out += kDigits[b.data()[i] & 15];
  }
  return out;
}

// A buffer that held a longer reply before: an encoder replaces what it holds.
Buf Used() {
  // 300 bytes are more than any of the known encodings below, the longest of which takes 99, so a
  // buffer that is not cut down shows trailing "7a" digits.
  Buf b;
  b.resize(300);
  std::memset(b.data(), 'z', b.size());
  return b;
}

// Each packet starts with a 4-byte length that does not count itself, then the type byte; all but
// the version reply then carry the request's id. In the handle reply the length 0x0b is 1 for the
// type, 4 for the id, 4 for the string length and 2 for "12". A status ends with an empty language
// tag, hence its last four zero bytes. The single-name reply repeats the path as its long name and
// sends attribute flags of 0.
TEST(Replies, KnownEncodings) {
  FileInfo fi;
  fi.size = 1024;
  fi.mode = platform::mode::kRegular | 0644;
  fi.mtime = 0x1'2345'6789LL;
  struct Case {
    const char* name;
    std::function<void(Buf&)> encode;
    const char* hex;
  } cases[] = {
      {"version", [](Buf& b) { EncodeVersionReply(b); },
       "0000005f0200000003"
       "00000014686172646c696e6b406f70656e7373682e636f6d0000000131"
       "00000018706f7369782d72656e616d65406f70656e7373682e636f6d0000000131"
       "0000001373746174766673406f70656e7373682e636f6d0000000132"},
      {"status ok", [](Buf& b) { EncodeStatusReply(b, 7, wl::Ok()); }, "000000116500000007000000000000000000000000"},
      {"status eof", [](Buf& b) { EncodeStatusReply(b, 9, wl::Error::Eof()); },
       "0000001465000000090000000100000003454f4600000000"},
      {"status unsupported", [](Buf& b) { EncodeStatusReply(b, 0xfffffffe, Unsupported()); },
       "0000002665fffffffe00000008000000156f7065726174696f6e20756e737570706f7274656400000000"},
      {"handle", [](Buf& b) { EncodeHandleReply(b, 3, "12"); }, "0000000b6600000003000000023132"},
      {"name", [](Buf& b) { EncodeNameReply(b, 4, "/a/b"); },
       "0000001d680000000400000001000000042f612f62000000042f612f6200000000"},
      {"attrs", [&](Buf& b) { EncodeAttrsReply(b, 5, fi); },
       "0000001d69000000050000000d0000000000000400000081a42345678923456789"},
  };
  for (const auto& c : cases) {
    Buf fresh, used = Used();
    c.encode(fresh);
    c.encode(used);
    EXPECT_EQ(Hex(fresh), c.hex) << c.name;
    EXPECT_EQ(Hex(used), c.hex) << c.name;
  }
}

TEST(Replies, ListingPageEntriesInOrderWithLongNamesAndAttributes) {
  FileInfo a{"a.txt", 5, platform::mode::kRegular | 0644, 1'600'000'000, false};
  FileInfo d{"docs", 4096, platform::mode::kDirectory | 0755, 1'600'000'000, true};
  // More than 182.5 days after the files' times, so the long names show the year. The encoder and
  // the comparison below must use the same value.
  const int64_t now = 1'700'000'000;
  Buf b = Used();
  std::vector<FileInfo> page = {a, d};
  EncodeListingReply(b, 6, page, now);
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(wl::LoadBe32(b.data()), b.size() - 4);
  wl::WireReader rd(std::span<const uint8_t>(b.data() + 4, b.size() - 4));
  uint8_t type = 0;
  uint32_t id = 0, count = 0;
  ASSERT_TRUE(rd.U8(type) && rd.U32(id) && rd.U32(count));
  EXPECT_EQ(type, kFxpName);
  EXPECT_EQ(id, 6u);
  ASSERT_EQ(count, 2u);
  for (const FileInfo& fi : page) {
    std::string_view name, longName;
    ASSERT_TRUE(rd.String(name) && rd.String(longName));
    EXPECT_EQ(name, fi.name);
    EXPECT_EQ(longName, LongName(fi, now));
    uint8_t want[kAttrsSize];
    EncodeAttrs(want, fi);
    // Must stop the test here when bytes are short, since taking more from a span than it holds is
    // undefined.
    ASSERT_GE(rd.Remaining(), kAttrsSize);
    std::span<const uint8_t> attrs = rd.Rest().first(kAttrsSize);
    EXPECT_TRUE(std::equal(attrs.begin(), attrs.end(), want));
    // The attribute block has no length of its own, so it is taken as raw bytes and the reader is
    // set up again behind it for the next entry.
    rd = wl::WireReader(rd.Rest().subspan(kAttrsSize));
  }
  EXPECT_EQ(rd.Remaining(), 0u);
}

// The data is read into the reply behind its header; the header then describes the bytes
// that arrived, however many fewer than the room.
TEST(Replies, DataReplyAroundTheReadBytes) {
  struct Case {
    size_t room;
    std::string read;
    const char* hex;
  } cases[] = {
      {10, "abc", "0000000c670000000800000003616263"},
      {3, "abc", "0000000c670000000800000003616263"},
      {32768, "", "00000009670000000800000000"},
  };
  for (const auto& c : cases) {
    Buf b = Used();
    // The span points into the buffer, so nothing may resize the buffer until the bytes are in
    // place.
    std::span<uint8_t> room = DataReplyRoom(b, c.room);
    ASSERT_EQ(room.size(), c.room);
    EXPECT_EQ(room.data(), b.data() + kDataReplyHeader);
    std::memcpy(room.data(), c.read.data(), c.read.size());
    // Cuts the buffer to header plus data and fills in both lengths. With 3 bytes read into room
    // for 10, the packet length is 1 + 4 + 4 + 3 = 12 and the data length 3; an empty read gives 9
    // and 0.
    FinishDataReply(b, 8, c.read.size());
    EXPECT_EQ(Hex(b), c.hex) << c.room;
  }
}

// Replies have names as well as requests, and a number without a name gives "unknown" instead of
// an empty text.
TEST(PacketTypeName, NamesAndUnknown) {
  EXPECT_EQ(PacketTypeName(103), "SSH_FXP_DATA");
  EXPECT_EQ(PacketTypeName(201), "SSH_FXP_EXTENDED_REPLY");
  EXPECT_EQ(PacketTypeName(2), "SSH_FXP_VERSION");
  EXPECT_EQ(PacketTypeName(99), "unknown");
  EXPECT_EQ(PacketTypeName(0), "unknown");
}

}  // namespace
}  // namespace sftp
