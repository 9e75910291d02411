// The cipher and MAC tables and the binary packet protocol of one direction
// (RFC 4253 section 6; AES-CTR RFC 4344; the AES-GCM and ChaCha20-Poly1305 constructions).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ssh/secret.h"
#include "ssh/wire.h"

namespace ssh {

// Largest packet_length accepted from a peer.
inline constexpr size_t kMaxIncomingPacket = 262144;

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

// Key material of one direction, from the key derivation.
struct DirectionKeys {
  SecretBytes iv;
  SecretBytes key;
  SecretBytes macKey;
};

// Outgoing direction: turns payloads into whole packets. One object per key; the cipher
// and MAC contexts are made once here and reused for every packet.
class PacketSealer {
 public:
  virtual ~PacketSealer() = default;
  // Appends the whole packet for payload (length, padding length, payload, random padding,
  // MAC or tag) with sequence number seq to out. payload must not point into out. Padding
  // comes from RandomBytes, taken 256 bytes at a time per sealer. Cannot fail: an OpenSSL
  // failure on a keyed context (memory exhaustion) stops the process rather than send a
  // packet that is not properly encrypted.
  void Seal(uint32_t seq, ByteView payload, Bytes& out) {
    const ByteView one[1] = {payload};
    SealParts(seq, one, out);
  }
  // The same for a payload given in parts laid end to end (e.g. a message head and data
  // that lives elsewhere), so that the payload is never gathered first.
  virtual void SealParts(uint32_t seq, std::span<const ByteView> payload, Bytes& out) = 0;
};

// Incoming direction, in two steps so the reader knows how many bytes to wait for.
class PacketOpener {
 public:
  virtual ~PacketOpener() = default;
  // Bytes needed before the packet length is known (4, 8 or 16).
  virtual size_t HeaderSize() const = 0;
  // Given the first HeaderSize() bytes of a packet (may be decrypted in place), gives the
  // total size of the packet on the wire, MAC or tag included. Fails for a length above
  // kMaxIncomingPacket, a misaligned or too short packet.
  virtual wl::Result<size_t> PacketSize(uint32_t seq, std::span<uint8_t> header) = 0;
  // Given the whole packet (its first HeaderSize() bytes as PacketSize left them), checks
  // integrity, decrypts in place and gives the payload as a view into packet. Call it once
  // after each successful PacketSize, with the same seq: the stream ciphers move on with
  // every packet. The payload may be empty; the caller checks for a message number.
  virtual wl::Result<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) = 0;
};

// Plain packets before the first NEWKEYS (block size 8, no MAC).
std::unique_ptr<PacketSealer> NewPlainSealer();
std::unique_ptr<PacketOpener> NewPlainOpener();
// Keyed directions for a negotiated cipher and MAC.
wl::Result<std::unique_ptr<PacketSealer>> NewSealer(std::string_view cipher, std::string_view mac,
                                                    const DirectionKeys& keys);
wl::Result<std::unique_ptr<PacketOpener>> NewOpener(std::string_view cipher, std::string_view mac,
                                                    const DirectionKeys& keys);

}  // namespace ssh
