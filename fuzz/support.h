// Helpers shared by the fuzz targets: a deterministic random source, a reader that splits a
// fuzz input into fields and records, and a served directory reset before every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzutil {

using Bytes = std::vector<uint8_t>;

// Replaces the SSH layer's random source with a fixed sequence that starts again at every
// call (so one input always sees the same cookies, padding and ephemeral values).
void DeterministicRandom();

// Consumes a fuzz input front to back; past the end every field reads as zero/empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return n_ == 0; }
  size_t Left() const { return n_; }
  uint8_t Byte();
  uint16_t U16();
  // The next n bytes (fewer at the end).
  std::span<const uint8_t> Take(size_t n);
  // A record: a 16-bit big-endian length, then that many bytes.
  std::span<const uint8_t> Record() { return Take(U16()); }
  std::span<const uint8_t> Rest() { return Take(n_); }

 private:
  const uint8_t* p_;
  size_t n_;
};

// A directory for one target's served files, under the system's temporary directory,
// unique per process; removed when the process ends.
class ServedDir {
 public:
  explicit ServedDir(const std::string& tag);
  ~ServedDir();
  // Empties the directory and puts the fixed starting files back: a.txt (text), sub/b.bin
  // (4 KiB), sub/deep/c, an empty directory "empty" and a read-only file "ro.txt".
  void Reset();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Console output of the program's loggers off (the targets run millions of inputs).
void QuietLogs();

}  // namespace fuzzutil
