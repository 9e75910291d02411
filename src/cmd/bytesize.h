// Byte counts as short human-readable sizes (base 1000, one decimal below 10 units).
#pragma once

#include <cstdint>
#include <string>

namespace cmd {

// 0 -> "0 B", 1049 -> "1.0 kB", 9950 -> "10 kB", UINT64_MAX -> "18 EB".
std::string ByteSize(uint64_t n);

}  // namespace cmd
