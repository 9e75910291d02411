// Reading and writing the wire types that SSH and SFTP share (RFC 4251 section 5): single
// bytes, big-endian integers, strings with a 32-bit length, and on top of those SSH's
// name-lists and mpints.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_order.h"

namespace wl {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Joins names with commas.
std::string JoinNames(const std::vector<std::string>& names);

// A bounds-checked reader over one message. Every read can fail: it gives false and leaves
// the reader where it was, so callers stop at the first failure.
class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  [[nodiscard]] bool U8(uint8_t& out) {
    if (Remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  // Any non-zero byte reads as true.
  [[nodiscard]] bool Bool(bool& out) {
    uint8_t b = 0;
    if (!U8(b)) return false;
    out = b != 0;
    return true;
  }
  [[nodiscard]] bool U32(uint32_t& out) {
    if (Remaining() < 4) return false;
    out = LoadBe32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  [[nodiscard]] bool U64(uint64_t& out) {
    if (Remaining() < 8) return false;
    out = LoadBe64(data_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // A string as a view into the data (valid while the data lives).
  [[nodiscard]] bool String(ByteView& out) {
    if (Remaining() < 4) return false;
    const uint32_t n = LoadBe32(data_.data() + pos_);
    if (Remaining() - 4 < n) return false;
    out = data_.subspan(pos_ + 4, n);
    pos_ += 4 + size_t{n};
    return true;
  }
  [[nodiscard]] bool String(std::string_view& out) {
    ByteView v;
    if (!String(v)) return false;
    out = AsText(v);
    return true;
  }
  [[nodiscard]] bool String(std::string& out) {
    ByteView v;
    if (!String(v)) return false;
    out.assign(AsText(v));
    return true;
  }
  // Exactly n bytes, without a length.
  [[nodiscard]] bool Raw(size_t n, ByteView& out) {
    if (Remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // A name-list split at commas; the empty string is the empty list. Names may not be empty.
  [[nodiscard]] bool NameList(std::vector<std::string>& out);
  // A non-negative mpint in its shortest encoding, given as its big-endian magnitude without
  // the 00 sign byte (empty for zero). A negative value (top bit of the first byte set) and
  // a needless leading byte (00 not followed by a byte with the top bit set, zero as 00)
  // fail like a field cut short.
  [[nodiscard]] bool Mpint(ByteView& magnitude);
  // A reader over one embedded string; nested parsing cannot overrun the outer message.
  [[nodiscard]] bool Sub(WireReader& out);

  // The end-of-message check: every byte has been read. A message whose fields are all
  // known must pass it; where a message may carry more (extensions, method-specific data),
  // the caller takes Rest() or leaves it, and says why.
  bool AtEnd() const { return pos_ == data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }
  // Everything not read yet.
  ByteView Rest() const { return data_.subspan(pos_); }
  size_t Position() const { return pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Appends wire types to a byte container: std::vector<uint8_t>, or anything with size(),
// resize() and data() (such as a buffer that grows without zero-filling).
template <class Out = Bytes>
class WireWriter {
 public:
  explicit WireWriter(Out& out) : out_(out) {}

  WireWriter& U8(uint8_t v) {
    *Grow(1) = v;
    return *this;
  }
  WireWriter& Bool(bool v) { return U8(v ? 1 : 0); }
  WireWriter& U32(uint32_t v) {
    StoreBe32(Grow(4), v);
    return *this;
  }
  WireWriter& U64(uint64_t v) {
    StoreBe64(Grow(8), v);
    return *this;
  }
  WireWriter& String(ByteView v) {
    U32(static_cast<uint32_t>(v.size()));
    return Raw(v);
  }
  WireWriter& String(std::string_view v) { return String(AsBytes(v)); }
  WireWriter& NameList(const std::vector<std::string>& names) { return String(JoinNames(names)); }
  // A non-negative integer given as big-endian magnitude bytes (leading zeros allowed): the
  // leading zeros go, a 00 byte comes first when the top bit is set; zero is the empty string.
  WireWriter& Mpint(ByteView magnitude) {
    size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    const ByteView m = magnitude.subspan(i);
    const bool pad = !m.empty() && (m[0] & 0x80) != 0;
    U32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
    if (pad) U8(0);
    return Raw(m);
  }
  // Bytes as they are, without a length.
  WireWriter& Raw(ByteView v) {
    if (!v.empty()) std::memcpy(Grow(v.size()), v.data(), v.size());
    return *this;
  }

 private:
  uint8_t* Grow(size_t n) {
    const size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }

  Out& out_;
};

}  // namespace wl
