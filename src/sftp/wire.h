// Bounds-checked reading and writing of SFTP wire fields (big-endian integers, strings with
// a 32-bit length). A reader that fails keeps its position; callers stop at the first failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sftp {

inline uint32_t LoadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadU64(const uint8_t* p) {
  return (uint64_t{LoadU32(p)} << 32) | LoadU32(p + 4);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v >> 32));
  StoreU32(p + 4, static_cast<uint32_t>(v));
}

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : d_(data) {}

  [[nodiscard]] bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = d_[pos_++];
    return true;
  }
  [[nodiscard]] bool U32(uint32_t* v) {
    if (left() < 4) return false;
    *v = LoadU32(d_.data() + pos_);
    pos_ += 4;
    return true;
  }
  [[nodiscard]] bool U64(uint64_t* v) {
    if (left() < 8) return false;
    *v = LoadU64(d_.data() + pos_);
    pos_ += 8;
    return true;
  }
  // A string field as a view into the data.
  [[nodiscard]] bool Bytes(std::span<const uint8_t>* v) {
    uint32_t n = 0;
    if (left() < 4) return false;
    n = LoadU32(d_.data() + pos_);
    if (left() - 4 < n) return false;
    *v = d_.subspan(pos_ + 4, n);
    pos_ += 4 + size_t{n};
    return true;
  }
  [[nodiscard]] bool String(std::string_view* v) {
    std::span<const uint8_t> b;
    if (!Bytes(&b)) return false;
    *v = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  // Everything not read yet.
  std::span<const uint8_t> Rest() const { return d_.subspan(pos_); }
  size_t left() const { return d_.size() - pos_; }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Appends wire fields to a byte container (std::vector<uint8_t> or anything with size(),
// resize() and data()).
template <class Out = std::vector<uint8_t>>
class WireWriter {
 public:
  explicit WireWriter(Out* out) : out_(out) {}
  void U8(uint8_t v) {
    size_t at = Grow(1);
    out_->data()[at] = v;
  }
  void U32(uint32_t v) {
    size_t at = Grow(4);
    StoreU32(out_->data() + at, v);
  }
  void U64(uint64_t v) {
    size_t at = Grow(8);
    StoreU64(out_->data() + at, v);
  }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  void Raw(std::span<const uint8_t> b) {
    size_t at = Grow(b.size());
    if (!b.empty()) std::memcpy(out_->data() + at, b.data(), b.size());
  }

 private:
  size_t Grow(size_t n) {
    size_t at = out_->size();
    out_->resize(at + n);
    return at;
  }
  Out* out_;
};

}  // namespace sftp
