// The byte buffers that packets and replies live in, and the pool that hands them round so
// that a steady transfer allocates nothing per packet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace sftp {

// A byte buffer that grows without zero-filling.
class Buf {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  uint8_t* data() { return d_.get(); }
  const uint8_t* data() const { return d_.get(); }
  // Grows (keeping the bytes held) or cuts to n bytes; grown bytes are left as they are.
  void resize(size_t n) {
    if (n > cap_) grow(std::max(n, cap_ * 2));
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }

 private:
  void grow(size_t n) {
    auto p = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (size_ > 0) std::memcpy(p.get(), d_.get(), size_);
    d_ = std::move(p);
    cap_ = n;
  }
  std::unique_ptr<uint8_t[]> d_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Buffers given back by the sender and the workers once they are done with them. Safe from
// many threads at once.
class BufPool {
 public:
  // An empty buffer that holds at least minCap bytes without growing. A new one holds a
  // whole DATA reply of the largest read (defaultCap), so that every buffer in the pool
  // does.
  explicit BufPool(size_t defaultCap) : defaultCap_(defaultCap) {}

  Buf Get(size_t minCap = 0) {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Buf b = std::move(free_.back());
        free_.pop_back();
        if (b.capacity() > defaultCap_) grownBytes_ -= b.capacity();
        b.resize(0);
        b.reserve(minCap);
        return b;
      }
    }
    Buf b;
    b.reserve(std::max(minCap, defaultCap_));
    return b;
  }

  // Keeps b for a later Get, unless kKeep are kept already, or b has grown past a new
  // buffer's size and the grown ones kept would then hold more than keepGrown bytes.
  void Put(Buf b, size_t keepGrown = SIZE_MAX) {
    std::lock_guard lk(mu_);
    if (free_.size() >= kKeep) return;
    if (b.capacity() > defaultCap_) {
      if (grownBytes_ + b.capacity() > keepGrown) return;
      grownBytes_ += b.capacity();
    }
    free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 32;  // about what a session has in flight
  const size_t defaultCap_;
  std::mutex mu_;
  std::vector<Buf> free_;
  size_t grownBytes_ = 0;  // capacity of the kept buffers that have grown
};

}  // namespace sftp
