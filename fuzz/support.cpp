/*
 * Gives the fuzz targets repeatable conditions: the same random bytes, the same way of cutting up
 * an input, and the same files on disk. Every field and record is read through Byte or Take, which
 * stop at the end of the input. Constructing a ServedDir only computes its path, so Reset must run
 * before anything uses the directory.
 */
#include "support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "logger/logger.h"
#include "ssh/random.h"

namespace fuzzutil {

namespace fs = std::filesystem;

void DeterministicRandom() {
  // Shared, so that copies of the callback continue one sequence instead of each restarting it.
  auto state = std::make_shared<uint64_t>(0x9E3779B97F4A7C15ull);
  // splitmix64: a fixed, well-spread sequence (not for secrets; test and fuzz use only).
  ssh::SetRandomSourceForTesting([state](std::span<uint8_t> out) {
    // Each started group of 8 bytes uses up a whole step: asking for 3 bytes and then 5 gives
    // other bytes than asking for 8 at once.
    for (size_t i = 0; i < out.size(); i += 8) {
      uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<uint8_t>(z >> (8 * j));
    }
  });
}

uint8_t Input::Byte() {
  if (n_ == 0) return 0;
  --n_;
  return *p_++;
}

uint16_t Input::U16() {
  // Read in its own statement because the operands of | have no fixed evaluation order. Bytes 01
  // 02 give 258; a lone 01 gives 256.
  uint16_t hi = Byte();
  return static_cast<uint16_t>((hi << 8) | Byte());
}

std::span<const uint8_t> Input::Take(size_t n) {
  // A record that claims 500 bytes with 3 left yields those 3. The span points into the caller's
  // buffer, which must outlive it.
  n = std::min(n, n_);
  std::span<const uint8_t> s(p_, n);
  p_ += n;
  n_ -= n;
  return s;
}

ServedDir::ServedDir(const std::string& tag) {
  path_ = (fs::temp_directory_path() / ("wl-fuzz-" + tag + "-" + std::to_string(::getpid()))).string();
}

ServedDir::~ServedDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ServedDir::Reset() {
  std::error_code ec;
  fs::create_directories(path_, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::directory_iterator(path_, ec)) {
    std::error_code ec2;
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec2);
    fs::remove_all(e.path(), ec2);
  }
  fs::create_directories(fs::path(path_) / "sub" / "deep", ec);
  fs::create_directories(fs::path(path_) / "empty", ec);
  std::ofstream(fs::path(path_) / "a.txt") << "hello, fuzzer\n";
  std::ofstream(fs::path(path_) / "sub" / "deep" / "c") << "c";
  {
    std::ofstream b(fs::path(path_) / "sub" / "b.bin", std::ios::binary);
    std::string block(4096, '\0');
    // 31 is odd, so every run of 256 bytes holds each byte value once.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    b << block;
  }
  std::ofstream(fs::path(path_) / "ro.txt") << "read only";
  // Done after the write, since a file without write permission could not normally be opened for
  // writing.
  fs::permissions(fs::path(path_) / "ro.txt", fs::perms::owner_read, ec);
}

void QuietLogs() {
  logger::SetColor(false);
  logger::SetNoLog(true);
}

}  // namespace fuzzutil
