#include "cmd/bytesize.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace cmd {

std::string ByteSize(uint64_t n) {
  static constexpr std::array<const char*, 7> kUnits{"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 10) return std::to_string(n) + " B";
  // The exponent is the largest e with 1000^e <= n. Integer steps rather than
  // log(n)/log(1000): the floating quotient falls just short of whole numbers (1000000
  // would come out as "1000 kB").
  size_t e = 0;
  uint64_t scale = 1;
  while (e + 1 < kUnits.size() && n / scale >= 1000) {
    scale *= 1000;
    ++e;
  }
  double v = std::floor(static_cast<double>(n) / static_cast<double>(scale) * 10 + 0.5) / 10;
  char buf[32];
  // %.0f rounds an exact half to the even neighbour.
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[e]);
  return buf;
}

}  // namespace cmd
