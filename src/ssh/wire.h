// Bounds-checked reader and writer of SSH wire types (RFC 4251 section 5).
// Every read can fail: getters return false and leave the reader where it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ssh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  [[nodiscard]] bool Byte(uint8_t& out);
  // Any non-zero byte reads as true.
  [[nodiscard]] bool Bool(bool& out);
  [[nodiscard]] bool U32(uint32_t& out);
  [[nodiscard]] bool U64(uint64_t& out);
  // A string as a view into the underlying data (valid while the data lives).
  [[nodiscard]] bool String(ByteView& out);
  [[nodiscard]] bool String(std::string& out);
  // A name-list split at commas; empty list for the empty string. Names may not be empty.
  [[nodiscard]] bool NameList(std::vector<std::string>& out);
  // An mpint's raw two's-complement bytes as a view (empty for zero).
  [[nodiscard]] bool Mpint(ByteView& out);
  // Exactly n raw bytes.
  [[nodiscard]] bool Raw(size_t n, ByteView& out);

  // A reader over one embedded string; nested parsing cannot overrun the outer message.
  [[nodiscard]] bool Sub(Reader& out);

  bool AtEnd() const { return pos_ == data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }
  ByteView Rest() const { return data_.subspan(pos_); }
  size_t Position() const { return pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// Appends SSH wire types to a byte vector.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  Writer& Byte(uint8_t v);
  Writer& Bool(bool v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& String(ByteView v);
  Writer& String(std::string_view v);
  Writer& NameList(const std::vector<std::string>& names);
  // A non-negative integer given as big-endian magnitude bytes (leading zeros allowed):
  // strips leading zeros, prefixes 00 when the top bit is set; zero is the empty string.
  Writer& MpintUnsigned(ByteView magnitude);
  Writer& Raw(ByteView v);

  Bytes& out() { return out_; }

 private:
  Bytes& out_;
};

// Joins names with commas.
std::string JoinNames(const std::vector<std::string>& names);

}  // namespace ssh
