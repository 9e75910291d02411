// Packet framing and the plain direction before the first NEWKEYS.
#include "ssh/packet.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "ssh/random.h"

namespace ssh {

namespace detail {

// The pool may still hold random bytes not yet handed out.
PaddingSource::~PaddingSource() { OPENSSL_cleanse(pool_, sizeof pool_); }

void PaddingSource::Fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    // used_ equal to kBlock means the pool is spent. Refilling a block at a time spares a
    // RandomBytes call for each packet, and the loop lets a request span several refills.
    if (used_ == kBlock) {
      RandomBytes(pool_);
      used_ = 0;
    }
    size_t n = std::min(out.size(), kBlock - used_);
    std::memcpy(out.data(), pool_ + used_, n);
    used_ += n;
    out = out.subspan(n);
  }
}

// Adds one frame after whatever out already holds and returns its offset, which stays right even
// if the buffer moves. The trailer bytes after the padding are left zero for the caller to fill.
size_t AppendFrame(Bytes& out, std::span<const ByteView> payload, FrameRule rule, size_t trailer,
                   PaddingSource& padding) {
  size_t payloadLen = 0;
  for (ByteView part : payload) payloadLen += part.size();
  // RFC 4253 section 6: at least 4 bytes of padding, the aligned part a multiple of the block.
  size_t base = 1 + payloadLen + (rule.lengthExcluded ? 0 : 4);
  // With block 8, the length counted and a 10-byte payload, base is 15 and pad comes to 1; that is
  // below 4, so it becomes 9. The packet length is then 20, and with its 4-byte field 24, three
  // blocks.
  size_t pad = rule.block - base % rule.block;
  if (pad < 4) pad += rule.block;
  size_t packetLength = 1 + payloadLen + pad;

  size_t start = out.size();
  size_t need = start + 4 + packetLength + trailer;
  // At least doubling keeps a run of small packets from reallocating on each append.
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  // Appended rather than resized and overwritten: the payload is written once, not zeroed first.
  uint8_t head[5];
  wl::StoreBe32(head, static_cast<uint32_t>(packetLength));
  head[4] = static_cast<uint8_t>(pad);
  out.insert(out.end(), head, head + 5);
  for (ByteView part : payload) out.insert(out.end(), part.begin(), part.end());
  out.resize(need);
  padding.Fill(std::span<uint8_t>(out.data() + start + 5 + payloadLen, pad));
  return start;
}

// The upper limit is tested first. In the plain rule, 12 passes because 12 + 4 = 16, while 5 fails
// because 9 is not a multiple of 8.
wl::Status CheckPacketLength(uint32_t len, FrameRule rule) {
  if (len > kMaxIncomingPacket) {
    return wl::Error("ssh: packet too large (" + std::to_string(len) + " bytes)");
  }
  size_t aligned = len + (rule.lengthExcluded ? 0 : 4);
  // Room for padding_length and the minimum 4 padding bytes, in whole blocks.
  if (len < 5 || aligned % rule.block != 0) {
    return wl::Error("ssh: invalid packet length " + std::to_string(len));
  }
  return wl::Ok();
}

wl::Result<ByteView> PayloadOf(std::span<const uint8_t> body) {
  // body = padding_length || payload || padding, with packet_length == body.size().
  if (body.empty()) return wl::Error("ssh: empty packet");
  size_t pad = body[0];
  // Refusing pad >= body.size() keeps the subtraction below from wrapping. A 12-byte body with pad
  // 4 holds 7 payload bytes; pad 11 gives an empty payload, which is accepted.
  if (pad < 4 || pad >= body.size()) {
    return wl::Error("ssh: invalid padding length " + std::to_string(pad));
  }
  // A view into body, valid only as long as that buffer is.
  return ByteView(body.data() + 1, body.size() - 1 - pad);
}

}  // namespace detail

namespace {

using detail::FrameRule;

constexpr FrameRule kPlainRule{8, false};

class PlainSealer final : public PacketSealer {
 public:
  void SealParts(uint32_t, std::span<const ByteView> payload, Bytes& out) override {
    detail::AppendFrame(out, payload, kPlainRule, 0, padding_);
  }

 private:
  detail::PaddingSource padding_;
};

class PlainOpener final : public PacketOpener {
 public:
  // One block, always within a valid packet: the smallest length that passes the check is 12,
  // making 16 bytes in all. PacketSize itself reads only the first four.
  size_t HeaderSize() const override { return 8; }
  wl::Result<size_t> PacketSize(uint32_t, std::span<uint8_t> header) override {
    uint32_t len = wl::LoadBe32(header.data());
    if (auto st = detail::CheckPacketLength(len, kPlainRule); !st) return st.error();
    return size_t{4} + len;
  }
  wl::Result<ByteView> Open(uint32_t, std::span<uint8_t> packet) override {
    // The size test comes first so that the length field can be read and the subtraction cannot
    // wrap.
    if (packet.size() < 5 || wl::LoadBe32(packet.data()) != packet.size() - 4) {
      return wl::Error("ssh: packet size mismatch");
    }
    return detail::PayloadOf(packet.subspan(4));
  }
};

}  // namespace

std::unique_ptr<PacketSealer> NewPlainSealer() { return std::make_unique<PlainSealer>(); }
std::unique_ptr<PacketOpener> NewPlainOpener() { return std::make_unique<PlainOpener>(); }

}  // namespace ssh
