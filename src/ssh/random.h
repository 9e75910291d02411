// The random source of the SSH layer: the system's cryptographic generator, replaceable by
// a deterministic one in tests and fuzz targets only.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace ssh {

void RandomBytes(std::span<uint8_t> out);

// Tests and fuzzing only: replaces the source (nullptr restores the system's).
void SetRandomSourceForTesting(std::function<void(std::span<uint8_t>)> source);

}  // namespace ssh
