// chacha20-poly1305@openssh.com: ChaCha20 with a 64-bit nonce (the sequence number) and
// Poly1305 over the encrypted length and body. Key bytes 0-31 (K_2) encrypt the body and
// give the Poly1305 key; bytes 32-63 (K_1) encrypt only the 4 length bytes.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>

#include "common/byte_order.h"
#include "ssh/cipher_impl.h"

namespace ssh::detail {

namespace {

constexpr size_t kHalfKey = 32;
constexpr FrameRule kChachaRule{8, true};

// The 16-byte IV of OpenSSL's ChaCha20: 64-bit block counter little-endian, then the
// sequence number as a 64-bit big-endian nonce.
void ChachaIv(uint8_t iv[16], uint32_t seq) {
  std::memset(iv, 0, 16);
  wl::StoreBe32(iv + 12, seq);
}

// Both keys and the Poly1305 context, made once per key.
class ChachaState {
 public:
  static wl::Result<ChachaState> New(ByteView key) {
    if (key.size() != 2 * kHalfKey) return wl::Error("ssh: wrong key length for chacha20-poly1305");
    auto body = NewCipherCtx("ChaCha20", key.subspan(0, kHalfKey), {}, true);
    if (!body) return body.error();
    auto header = NewCipherCtx("ChaCha20", key.subspan(kHalfKey, kHalfKey), {}, true);
    if (!header) return header.error();
    MacPtr mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    MacCtxPtr poly(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    if (!poly) return wl::Error("ssh: Poly1305 unavailable: " + OsslErrorText());
    return ChachaState(std::move(*body), std::move(*header), std::move(poly));
  }

  // XORs the 4 length bytes with the K_1 stream of seq.
  bool CryptLength(uint32_t seq, uint8_t* p) {
    uint8_t iv[16];
    ChachaIv(iv, seq);
    int outl = 0;
    return EVP_EncryptInit_ex(header_.get(), nullptr, nullptr, nullptr, iv) == 1 &&
           EVP_EncryptUpdate(header_.get(), p, &outl, p, 4) == 1;
  }

  // Starts the K_2 stream of seq: block 0 gives the Poly1305 key, and the stream is left at
  // block 1, where the body starts.
  bool StartBody(uint32_t seq, uint8_t polyKey[kHalfKey]) {
    uint8_t iv[16];
    ChachaIv(iv, seq);
    uint8_t block[64] = {};
    int outl = 0;
    bool ok = EVP_EncryptInit_ex(body_.get(), nullptr, nullptr, nullptr, iv) == 1 &&
              EVP_EncryptUpdate(body_.get(), block, &outl, block, sizeof block) == 1 && outl == 64;
    std::memcpy(polyKey, block, kHalfKey);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
  }

  bool CryptBody(uint8_t* p, size_t n) {
    int outl = 0;
    return EVP_EncryptUpdate(body_.get(), p, &outl, p, static_cast<int>(n)) == 1 && static_cast<size_t>(outl) == n;
  }

  bool Tag(const uint8_t polyKey[kHalfKey], ByteView data, uint8_t tag[kAeadTagLen]) {
    size_t n = 0;
    return EVP_MAC_init(poly_.get(), polyKey, kHalfKey, nullptr) == 1 &&
           EVP_MAC_update(poly_.get(), data.data(), data.size()) == 1 &&
           EVP_MAC_final(poly_.get(), tag, &n, kAeadTagLen) == 1 && n == kAeadTagLen;
  }

 private:
  ChachaState(CipherCtxPtr body, CipherCtxPtr header, MacCtxPtr poly)
      : body_(std::move(body)), header_(std::move(header)), poly_(std::move(poly)) {}
  CipherCtxPtr body_;
  CipherCtxPtr header_;
  MacCtxPtr poly_;
};

class ChachaSealer final : public PacketSealer {
 public:
  explicit ChachaSealer(ChachaState st) : st_(std::move(st)) {}

  void SealParts(uint32_t seq, std::span<const ByteView> payload, Bytes& out) override {
    size_t start = AppendFrame(out, payload, kChachaRule, kAeadTagLen, padding_);
    uint8_t* p = out.data() + start;
    size_t len = wl::LoadBe32(p);
    uint8_t polyKey[kHalfKey];
    bool ok = st_.CryptLength(seq, p) && st_.StartBody(seq, polyKey) && st_.CryptBody(p + 4, len) &&
              st_.Tag(polyKey, ByteView(p, 4 + len), p + 4 + len);
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    if (!ok) SealFailed("ChaCha20-Poly1305");
  }

 private:
  ChachaState st_;
  PaddingSource padding_;
};

class ChachaOpener final : public PacketOpener {
 public:
  explicit ChachaOpener(ChachaState st) : st_(std::move(st)) {}

  size_t HeaderSize() const override { return 4; }

  // Leaves the header encrypted: the tag covers the encrypted length.
  wl::Result<size_t> PacketSize(uint32_t seq, std::span<uint8_t> header) override {
    if (header.size() < 4) return wl::Error("ssh: short packet header");
    auto len = DecryptLength(seq, header.data());
    if (!len) return len.error();
    // Kept for Open, which then need not run the length key's stream a second time.
    pendingLen_ = *len;
    pendingSeq_ = seq;
    havePending_ = true;
    return size_t{4} + *len + kAeadTagLen;
  }

  wl::Result<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) override {
    if (packet.size() < 4) return wl::Error("ssh: packet size mismatch");
    size_t len = pendingLen_;
    if (!havePending_ || pendingSeq_ != seq) {
      auto lenOr = DecryptLength(seq, packet.data());
      if (!lenOr) return lenOr.error();
      len = *lenOr;
    }
    havePending_ = false;
    if (packet.size() != 4 + len + kAeadTagLen) return wl::Error("ssh: packet size mismatch");
    uint8_t polyKey[kHalfKey];
    uint8_t tag[kAeadTagLen];
    bool ok = st_.StartBody(seq, polyKey) && st_.Tag(polyKey, ByteView(packet.data(), 4 + len), tag);
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    // The tag is checked before anything of the body is decrypted.
    if (!ok || CRYPTO_memcmp(tag, packet.data() + 4 + len, kAeadTagLen) != 0) {
      return wl::Error("ssh: message authentication failed");
    }
    if (!st_.CryptBody(packet.data() + 4, len)) return wl::Error("ssh: decryption failed");
    wl::StoreBe32(packet.data(), static_cast<uint32_t>(len));
    return PayloadOf(packet.subspan(4, len));
  }

 private:
  wl::Result<size_t> DecryptLength(uint32_t seq, const uint8_t* enc) {
    uint8_t clear[4];
    std::memcpy(clear, enc, 4);
    if (!st_.CryptLength(seq, clear)) return wl::Error("ssh: decryption failed");
    uint32_t len = wl::LoadBe32(clear);
    if (auto st = CheckPacketLength(len, kChachaRule); !st) return st.error();
    return size_t{len};
  }

  ChachaState st_;
  size_t pendingLen_ = 0;
  uint32_t pendingSeq_ = 0;
  bool havePending_ = false;
};

}  // namespace

wl::Result<std::unique_ptr<PacketSealer>> NewChachaSealer(const CipherDesc&, const MacDesc*, const DirectionKeys& k) {
  auto st = ChachaState::New(k.key.view());
  if (!st) return st.error();
  return std::unique_ptr<PacketSealer>(std::make_unique<ChachaSealer>(std::move(*st)));
}

wl::Result<std::unique_ptr<PacketOpener>> NewChachaOpener(const CipherDesc&, const MacDesc*, const DirectionKeys& k) {
  auto st = ChachaState::New(k.key.view());
  if (!st) return st.error();
  return std::unique_ptr<PacketOpener>(std::make_unique<ChachaOpener>(std::move(*st)));
}

}  // namespace ssh::detail
