#include "cmd/bytesize.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace cmd {

std::string ByteSize(uint64_t n) {
  static constexpr std::array<const char*, 7> kUnits{"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 10) return std::to_string(n) + " B";
  // Everything in doubles, as the count converted to double (so 10^18 - 1, which converts to
  // 10^18, is "1.0 EB"). The exponent is floor(log1000(x)) taken by comparison with the
  // powers of 1000, which doubles hold exactly, so that no rounding of a logarithm can
  // put a power of 1000 into the unit below.
  const double x = static_cast<double>(n);
  size_t e = 0;
  double scale = 1;
  while (e + 1 < kUnits.size() && scale * 1000 <= x) {
    scale *= 1000;
    ++e;
  }
  double v = std::floor(x / scale * 10 + 0.5) / 10;
  char buf[32];
  // %.0f rounds an exact half to the even neighbour.
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[e]);
  return buf;
}

}  // namespace cmd
