// Small helpers shared by the SSH layer's unit tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ssh/bytes.h"

namespace sshtest {

// Skips any character that is not a hex digit, even between the two digits of a byte; an odd last
// digit is dropped, so "4f 2" gives just 0x4f.
inline ssh::Bytes Hex(std::string_view h) {
  ssh::Bytes b;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The first digit of a pair while it waits for its second; -1 when none waits.
  int hi = -1;
  for (char c : h) {
    int v = nib(c);
    if (v < 0) continue;  // spaces allowed for readability
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

// Lowercase, two digits for each byte and no separators: 0x0a gives "0a", high half first.
inline std::string ToHex(ssh::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// n bytes start, start+1, ... (mod 256).
inline ssh::Bytes Counting(size_t n, uint8_t start = 0) {
  ssh::Bytes b(n);
  // With start 254, i = 2 gives 256, which the cast cuts to 0.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Copies the parts in order, so the result doesn't depend on their storage afterwards; empty parts
// add nothing.
inline ssh::Bytes Concat(std::initializer_list<ssh::ByteView> parts) {
  ssh::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace sshtest
