// The binary packet protocol (RFC 4253 section 6): the limit on incoming packets, the two
// halves of one direction (sealing payloads into packets, opening packets), the plain
// direction used before the first NEWKEYS, and the framing every cipher mode shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "ssh/bytes.h"

namespace ssh {

// Largest packet_length accepted from a peer.
inline constexpr size_t kMaxIncomingPacket = 262144;

// Outgoing direction: turns payloads into whole packets. One object per key; the cipher
// and MAC contexts are made once here and reused for every packet.
class PacketSealer {
 public:
  virtual ~PacketSealer() = default;
  // Appends the whole packet for payload (length, padding length, payload, random padding,
  // MAC or tag) with sequence number seq to out. payload must not point into out. Padding
  // comes from RandomBytes, taken 4 KiB at a time per sealer. Cannot fail: an OpenSSL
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

namespace detail {

// How packets of one direction are aligned: the unit, and whether the 4 length bytes count.
struct FrameRule {
  size_t block;
  bool lengthExcluded;
};

// Random padding bytes for one sealer, drawn from RandomBytes a block at a time: a call to
// the system generator costs far more than the few bytes one packet needs (a block lasts
// a few hundred packets).
class PaddingSource {
 public:
  PaddingSource() = default;
  PaddingSource(const PaddingSource&) = delete;
  PaddingSource& operator=(const PaddingSource&) = delete;
  ~PaddingSource();
  void Fill(std::span<uint8_t> out);

 private:
  static constexpr size_t kBlock = 4096;
  uint8_t pool_[kBlock];
  size_t used_ = kBlock;
};

// Appends uint32 packet_length, byte padding_length, payload and random padding (the packet
// in clear), then trailer bytes as room for a MAC or tag. Gives the packet's offset in out.
// The payload is given in parts laid end to end; none may point into out.
size_t AppendFrame(Bytes& out, std::span<const ByteView> payload, FrameRule rule, size_t trailer,
                   PaddingSource& padding);

// Checks a received packet_length: not above kMaxIncomingPacket, aligned, long enough.
wl::Status CheckPacketLength(uint32_t packetLength, FrameRule rule);

// The payload inside padding_length || payload || padding, after the padding checks.
wl::Result<ByteView> PayloadOf(std::span<const uint8_t> body);

}  // namespace detail

}  // namespace ssh
