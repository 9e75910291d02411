// Fixed key material for the benchmark programs: the cost of a cipher does not depend on its
// key, and fixed keys let both ends of a connection agree without a key exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/cipher.h"

namespace bench {

inline ssh::DirectionKeys FixedKeys(const ssh::KeySizes& sizes) {
  ssh::DirectionKeys k;
  k.iv = ssh::SecretBytes(sizes.ivLen);
  k.key = ssh::SecretBytes(sizes.keyLen);
  k.macKey = ssh::SecretBytes(sizes.macKeyLen);
  for (size_t i = 0; i < k.key.size(); ++i) k.key.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < k.macKey.size(); ++i) k.macKey.data()[i] = static_cast<uint8_t>(i * 5 + 3);
  for (size_t i = 0; i < k.iv.size(); ++i) k.iv.data()[i] = static_cast<uint8_t>(i * 3 + 2);
  return k;
}

}  // namespace bench
