// Key material that is wiped when it goes away.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ssh {

// Bytes that are wiped before any storage that held them is given back: on destruction, on
// assignment, and when resize shrinks or moves them to a larger block. The allocator is a
// parameter only so that tests can look at the blocks given back.
template <class Alloc = std::allocator<uint8_t>>
class BasicSecretBytes {
 public:
  BasicSecretBytes() = default;
  explicit BasicSecretBytes(size_t n, const Alloc& a = Alloc()) : v_(n, 0, a) {}
  explicit BasicSecretBytes(std::span<const uint8_t> b, const Alloc& a = Alloc()) : v_(b.begin(), b.end(), a) {}
  BasicSecretBytes(const BasicSecretBytes&) = default;
  BasicSecretBytes& operator=(const BasicSecretBytes& o) {
    if (this != &o) { Wipe(); v_ = o.v_; }
    return *this;
  }
  BasicSecretBytes(BasicSecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  BasicSecretBytes& operator=(BasicSecretBytes&& o) noexcept {
    if (this != &o) { Wipe(); v_ = std::move(o.v_); }
    return *this;
  }
  ~BasicSecretBytes() { Wipe(); }

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // New bytes are zero. Shrinking wipes the bytes cut off; growing beyond the capacity copies
  // into a new block and wipes the old one before it is freed (std::vector would free it as
  // it is).
  void resize(size_t n) {
    if (n <= v_.size()) {
      if (n < v_.size()) OPENSSL_cleanse(v_.data() + n, v_.size() - n);
      v_.resize(n);
      return;
    }
    if (n <= v_.capacity()) {
      v_.resize(n);
      return;
    }
    std::vector<uint8_t, Alloc> bigger(v_.get_allocator());
    bigger.reserve(n);
    bigger.assign(v_.begin(), v_.end());
    bigger.resize(n);
    Wipe();
    v_.swap(bigger);  // the old block leaves with `bigger`, wiped
  }
  std::span<const uint8_t> view() const { return v_; }
  std::span<uint8_t> span() { return v_; }

 private:
  // Bytes between size and capacity are always wiped already (or were never written).
  void Wipe() {
    if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
  }
  std::vector<uint8_t, Alloc> v_;
};

using SecretBytes = BasicSecretBytes<>;

}  // namespace ssh
