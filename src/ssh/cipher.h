// The cipher and MAC tables and the keyed packet directions made from them (AES-CTR
// RFC 4344; the AES-GCM and ChaCha20-Poly1305 constructions). The framing they share is in
// packet.h.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ssh/packet.h"
#include "ssh/secret.h"
#include "ssh/bytes.h"

namespace ssh {

// Names in the order the server offers them.
const std::vector<std::string>& CipherNames();
const std::vector<std::string>& MacNames();

// Sizes that the key derivation must produce for a negotiated cipher and MAC.
// For an AEAD cipher the MAC name is ignored and MacKeyLen gives 0.
struct KeySizes {
  size_t ivLen = 0;
  size_t keyLen = 0;
  size_t macKeyLen = 0;
};
wl::Result<KeySizes> KeySizesFor(std::string_view cipher, std::string_view mac);
// True for ciphers that carry their own integrity (no MAC negotiated for the direction).
bool IsAead(std::string_view cipher);

// Which of the configured byte budgets (RekeyLimits) bounds the data sent under one key of a
// cipher: the AES modes (128-bit blocks) may go further than ChaCha20-Poly1305.
enum class RekeyBudget : uint8_t { Aes, Chacha };
// The cipher's budget; Chacha (the smaller one) for a name not in the table.
RekeyBudget RekeyBudgetOf(std::string_view cipher);

// Key material of one direction, from the key derivation.
struct DirectionKeys {
  SecretBytes iv;
  SecretBytes key;
  SecretBytes macKey;
};

// Keyed directions for a negotiated cipher and MAC.
wl::Result<std::unique_ptr<PacketSealer>> NewSealer(std::string_view cipher, std::string_view mac,
                                                    const DirectionKeys& keys);
wl::Result<std::unique_ptr<PacketOpener>> NewOpener(std::string_view cipher, std::string_view mac,
                                                    const DirectionKeys& keys);

}  // namespace ssh
