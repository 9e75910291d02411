// Key material that is wiped when it goes away.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <span>
#include <vector>

namespace ssh {

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : v_(n) {}
  explicit SecretBytes(std::span<const uint8_t> b) : v_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) { Wipe(); v_ = o.v_; }
    return *this;
  }
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { Wipe(); v_ = std::move(o.v_); }
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void resize(size_t n) { v_.resize(n); }
  std::span<const uint8_t> view() const { return v_; }
  std::span<uint8_t> span() { return v_; }

 private:
  void Wipe() {
    if (!v_.empty()) OPENSSL_cleanse(v_.data(), v_.size());
  }
  std::vector<uint8_t> v_;
};

}  // namespace ssh
