// The table of request kinds: which packet types are taken, and the fields each one decodes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sftp/codec.h"
#include "sftp/request_kinds.h"

namespace sftp {
namespace {

using Bytes = std::vector<uint8_t>;

// The fields of a packet after its type byte.
class Fields {
 public:
  Fields& U32(uint32_t v) { return w_.U32(v), *this; }
  Fields& U64(uint64_t v) { return w_.U64(v), *this; }
  Fields& Str(std::string_view s) { return w_.String(s), *this; }
  const Bytes& bytes() const { return b_; }

 private:
  Bytes b_;
  wl::WireWriter<Bytes> w_{b_};
};

// What a decoded request holds (the parts a kind fills in; the rest stays empty).
struct Decoded {
  uint32_t id = 0;
  std::string path{}, path2{}, handle{}, extName{};
  uint64_t offset = 0;
  uint32_t len = 0, pflags = 0, attrFlags = 0;
  std::string attrs{}, data{};
  bool operator==(const Decoded&) const = default;
};

Decoded Of(const Request& r) {
  return {r.id, std::string(r.path), std::string(r.path2), std::string(r.handle), std::string(r.extName),
          r.offset, r.len, r.pflags, r.attrFlags, std::string(r.attrs.begin(), r.attrs.end()),
          std::string(r.data.begin(), r.data.end())};
}

// Decodes fields as the given type; nothing when the type is not taken or the fields run short.
std::optional<Decoded> Decode(uint8_t type, const Bytes& fields) {
  const RequestKind* kind = FindRequestKind(type);
  if (!kind) return std::nullopt;
  Request r;
  r.kind = kind;
  wl::WireReader rd(fields);
  if (!kind->decode(rd, r)) return std::nullopt;
  return Of(r);
}

TEST(RequestKinds, RequestTypesTakenRepliesAndOthersNot) {
  for (int t = 0; t < 256; ++t) {
    const bool request = t == kFxpInit || (t >= kFxpOpen && t <= kFxpSymlink) || t == kFxpExtended;
    const RequestKind* kind = FindRequestKind(static_cast<uint8_t>(t));
    EXPECT_EQ(kind != nullptr, request) << t;
    if (kind) {
      EXPECT_EQ(kind->type, t);
    }
  }
}

// Every kind decodes its fields, and fails on every shorter cut of them: no field is left
// out of a layout, and none is read that the packet does not carry.
TEST(RequestKinds, FieldsOfEveryKindAndEveryCutShort) {
  const std::string attrs = std::string("\0\0\0\x04\0\0\x01\xa4", 8);
  auto withAttrs = [&](Fields f) {
    Bytes b = f.bytes();
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
  };
  struct Case {
    const char* name;
    uint8_t type;
    Bytes fields;
    size_t required;  // bytes up to the end of the last field that must be there
    Decoded want;
  } cases[] = {
      {"init", kFxpInit, Fields().U32(3).bytes(), 4, {}},
      {"open", kFxpOpen, withAttrs(Fields().U32(1).Str("/p").U32(0x1a)), 14,
       {.id = 1, .path = "/p", .pflags = 0x1a, .attrs = attrs}},
      {"close", kFxpClose, Fields().U32(2).Str("h").bytes(), 9, {.id = 2, .handle = "h"}},
      {"read", kFxpRead, Fields().U32(3).Str("h").U64(1ull << 40).U32(500).bytes(), 21,
       {.id = 3, .handle = "h", .offset = 1ull << 40, .len = 500}},
      {"write", kFxpWrite, Fields().U32(4).Str("h").U64(7).Str("data").bytes(), 25,
       {.id = 4, .handle = "h", .offset = 7, .data = "data"}},
      {"lstat", kFxpLstat, Fields().U32(5).Str("/l").bytes(), 10, {.id = 5, .path = "/l"}},
      {"fstat", kFxpFstat, Fields().U32(6).Str("h").bytes(), 9, {.id = 6, .handle = "h"}},
      {"setstat", kFxpSetstat, withAttrs(Fields().U32(7).Str("/s").U32(5)), 14,
       {.id = 7, .path = "/s", .attrFlags = 5, .attrs = attrs}},
      {"fsetstat", kFxpFsetstat, withAttrs(Fields().U32(8).Str("h").U32(5)), 13,
       {.id = 8, .handle = "h", .attrFlags = 5, .attrs = attrs}},
      {"opendir", kFxpOpendir, Fields().U32(9).Str("/d").bytes(), 10, {.id = 9, .path = "/d"}},
      {"readdir", kFxpReaddir, Fields().U32(10).Str("h").bytes(), 9, {.id = 10, .handle = "h"}},
      {"remove", kFxpRemove, Fields().U32(11).Str("/f").bytes(), 10, {.id = 11, .path = "/f"}},
      // The attributes of a new directory are taken whole and not looked at.
      {"mkdir", kFxpMkdir, withAttrs(Fields().U32(12).Str("/m")), 10, {.id = 12, .path = "/m", .attrs = attrs}},
      {"rmdir", kFxpRmdir, Fields().U32(13).Str("/r").bytes(), 10, {.id = 13, .path = "/r"}},
      {"realpath", kFxpRealpath, Fields().U32(14).Str(".").bytes(), 9, {.id = 14, .path = "."}},
      {"stat", kFxpStat, Fields().U32(15).Str("/s").bytes(), 10, {.id = 15, .path = "/s"}},
      {"rename", kFxpRename, Fields().U32(16).Str("/a").Str("/b").bytes(), 16,
       {.id = 16, .path = "/a", .path2 = "/b"}},
      {"readlink", kFxpReadlink, Fields().U32(17).Str("/l").bytes(), 10, {.id = 17, .path = "/l"}},
      {"symlink", kFxpSymlink, Fields().U32(18).Str("/t").Str("/l").bytes(), 16,
       {.id = 18, .path = "/t", .path2 = "/l"}},
      {"hardlink", kFxpExtended, Fields().U32(19).Str(kExtHardlink).Str("/a").Str("/b").bytes(), 40,
       {.id = 19, .path = "/a", .path2 = "/b", .extName = std::string(kExtHardlink)}},
      {"posix-rename", kFxpExtended, Fields().U32(20).Str(kExtPosixRename).Str("/a").Str("/b").bytes(), 44,
       {.id = 20, .path = "/a", .path2 = "/b", .extName = std::string(kExtPosixRename)}},
      {"statvfs", kFxpExtended, Fields().U32(21).Str(kExtStatvfs).Str("/d").bytes(), 33,
       {.id = 21, .path = "/d", .extName = std::string(kExtStatvfs)}},
      // Other extensions: the name only; what follows is not looked at.
      {"other", kFxpExtended, Fields().U32(22).Str("fstatvfs@openssh.com").Str("1").bytes(), 28,
       {.id = 22, .extName = "fstatvfs@openssh.com"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.type, c.fields), c.want) << c.name;
    ASSERT_LE(c.required, c.fields.size()) << c.name;
    for (size_t n = 0; n < c.required; ++n) {
      EXPECT_EQ(Decode(c.type, Bytes(c.fields.begin(), c.fields.begin() + static_cast<long>(n))), std::nullopt)
          << c.name << " cut to " << n;
    }
  }
}

}  // namespace
}  // namespace sftp
