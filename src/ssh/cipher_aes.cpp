// AES in counter mode with an HMAC (classic or encrypt-then-MAC; RFC 4344, RFC 4253
// section 6.4) and aes128-gcm@openssh.com (RFC 5647 construction).
#include <openssl/crypto.h>

#include <cstring>

#include "common/byte_order.h"
#include "ssh/cipher_impl.h"

namespace ssh::detail {

namespace {

// Runs the context's cipher over n bytes in place. The counter-mode stream runs on across
// packets: the context is never re-initialised for a new packet.
bool CryptInPlace(EVP_CIPHER_CTX* ctx, uint8_t* p, size_t n) {
  int outl = 0;
  return EVP_CipherUpdate(ctx, p, &outl, p, static_cast<int>(n)) == 1 && static_cast<size_t>(outl) == n;
}

class CtrSealer final : public PacketSealer {
 public:
  CtrSealer(CipherCtxPtr ctx, PacketMac mac, bool etm)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), etm_(etm) {}

  void SealParts(uint32_t seq, std::span<const ByteView> payload, Bytes& out) override {
    size_t start = AppendFrame(out, payload, {16, etm_}, mac_.Size(), padding_);
    uint8_t* p = out.data() + start;
    size_t len = wl::LoadBe32(p);
    uint8_t* macOut = p + 4 + len;
    bool ok;
    if (etm_) {
      // Length in clear; MAC over seq || length || ciphertext.
      ok = CryptInPlace(ctx_.get(), p + 4, len) && mac_.Compute(seq, ByteView(p, 4 + len), macOut);
    } else {
      // MAC over seq || whole packet in clear, then encrypt the packet.
      ok = mac_.Compute(seq, ByteView(p, 4 + len), macOut) && CryptInPlace(ctx_.get(), p, 4 + len);
    }
    if (!ok) SealFailed("AES-CTR/HMAC");
  }

 private:
  CipherCtxPtr ctx_;
  PacketMac mac_;
  bool etm_;
  PaddingSource padding_;
};

class CtrOpener final : public PacketOpener {
 public:
  CtrOpener(CipherCtxPtr ctx, PacketMac mac, bool etm)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), etm_(etm) {}

  size_t HeaderSize() const override { return etm_ ? 4 : 16; }

  wl::Result<size_t> PacketSize(uint32_t, std::span<uint8_t> header) override {
    if (header.size() < HeaderSize()) return wl::Error("ssh: short packet header");
    // Without ETM the length is encrypted: decrypt the first block in place (the stream
    // moves on by 16 bytes; Open continues from there).
    if (!etm_ && !CryptInPlace(ctx_.get(), header.data(), 16)) return wl::Error("ssh: decryption failed");
    uint32_t len = wl::LoadBe32(header.data());
    if (auto st = CheckPacketLength(len, {16, etm_}); !st) return st.error();
    pending_ = len;
    havePending_ = true;
    return size_t{4} + len + mac_.Size();
  }

  wl::Result<ByteView> Open(uint32_t seq, std::span<uint8_t> packet) override {
    if (!havePending_) return wl::Error("ssh: packet opened before its length was read");
    havePending_ = false;
    size_t len = pending_;
    if (packet.size() != 4 + len + mac_.Size()) return wl::Error("ssh: packet size mismatch");
    ByteView mac(packet.data() + 4 + len, mac_.Size());
    if (etm_) {
      // Integrity first: nothing unauthenticated is decrypted.
      if (!mac_.Verify(seq, ByteView(packet.data(), 4 + len), mac)) return wl::Error("ssh: MAC mismatch");
      if (!CryptInPlace(ctx_.get(), packet.data() + 4, len)) return wl::Error("ssh: decryption failed");
    } else {
      if (!CryptInPlace(ctx_.get(), packet.data() + 16, 4 + len - 16)) return wl::Error("ssh: decryption failed");
      if (!mac_.Verify(seq, ByteView(packet.data(), 4 + len), mac)) return wl::Error("ssh: MAC mismatch");
    }
    return PayloadOf(packet.subspan(4, len));
  }

 private:
  CipherCtxPtr ctx_;
  PacketMac mac_;
  bool etm_;
  size_t pending_ = 0;
  bool havePending_ = false;
};

// The 12-byte nonce: 4 fixed bytes and a 64-bit big-endian invocation counter that goes
// up by one after every packet (the fixed part never changes).
class GcmNonce {
 public:
  explicit GcmNonce(ByteView iv) { std::memcpy(iv_, iv.data(), sizeof iv_); }
  ~GcmNonce() { OPENSSL_cleanse(iv_, sizeof iv_); }
  const uint8_t* data() const { return iv_; }
  void Next() {
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }

 private:
  uint8_t iv_[12];
};

class GcmSealer final : public PacketSealer {
 public:
  GcmSealer(CipherCtxPtr ctx, ByteView iv) : ctx_(std::move(ctx)), nonce_(iv) {}

  void SealParts(uint32_t, std::span<const ByteView> payload, Bytes& out) override {
    size_t start = AppendFrame(out, payload, {16, true}, kAeadTagLen, padding_);
    uint8_t* p = out.data() + start;
    size_t len = wl::LoadBe32(p);
    int outl = 0;
    uint8_t none[16];
    // AAD is the packet length in clear; the rest is encrypted; the tag follows.
    bool ok = EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
              EVP_EncryptUpdate(ctx_.get(), nullptr, &outl, p, 4) == 1 && CryptInPlace(ctx_.get(), p + 4, len) &&
              EVP_EncryptFinal_ex(ctx_.get(), none, &outl) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kAeadTagLen, p + 4 + len) == 1;
    if (!ok) SealFailed("AES-GCM");
    nonce_.Next();
  }

 private:
  CipherCtxPtr ctx_;
  GcmNonce nonce_;
  PaddingSource padding_;
};

class GcmOpener final : public PacketOpener {
 public:
  GcmOpener(CipherCtxPtr ctx, ByteView iv) : ctx_(std::move(ctx)), nonce_(iv) {}

  size_t HeaderSize() const override { return 4; }

  wl::Result<size_t> PacketSize(uint32_t, std::span<uint8_t> header) override {
    if (header.size() < 4) return wl::Error("ssh: short packet header");
    uint32_t len = wl::LoadBe32(header.data());
    if (auto st = CheckPacketLength(len, {16, true}); !st) return st.error();
    return size_t{4} + len + kAeadTagLen;
  }

  wl::Result<ByteView> Open(uint32_t, std::span<uint8_t> packet) override {
    if (packet.size() < 4 + kAeadTagLen) return wl::Error("ssh: packet size mismatch");
    size_t len = wl::LoadBe32(packet.data());
    if (packet.size() != 4 + len + kAeadTagLen) return wl::Error("ssh: packet size mismatch");
    int outl = 0;
    uint8_t none[16];
    // Decryption writes plaintext before the tag is checked; it is used only when Final
    // confirms the tag.
    bool ok = EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
              EVP_DecryptUpdate(ctx_.get(), nullptr, &outl, packet.data(), 4) == 1 &&
              CryptInPlace(ctx_.get(), packet.data() + 4, len) &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kAeadTagLen, packet.data() + 4 + len) == 1 &&
              EVP_DecryptFinal_ex(ctx_.get(), none, &outl) == 1;
    if (!ok) {
      OPENSSL_cleanse(packet.data() + 4, len);
      return wl::Error("ssh: message authentication failed");
    }
    nonce_.Next();
    return PayloadOf(packet.subspan(4, len));
  }

 private:
  CipherCtxPtr ctx_;
  GcmNonce nonce_;
};

template <class T>
wl::Result<std::unique_ptr<T>> MakeCtr(const CipherDesc& c, const MacDesc* m, const DirectionKeys& keys, bool enc) {
  auto ctx = NewCipherCtx(c.evpName, keys.key.view(), keys.iv.view(), enc);
  if (!ctx) return ctx.error();
  auto mac = PacketMac::New(*m, keys.macKey.view());
  if (!mac) return mac.error();
  return std::make_unique<T>(std::move(*ctx), std::move(*mac), m->etm);
}

template <class T>
wl::Result<std::unique_ptr<T>> MakeGcm(const CipherDesc& c, const DirectionKeys& keys, bool enc) {
  // Key now; the nonce is set before every packet.
  auto ctx = NewCipherCtx(c.evpName, keys.key.view(), {}, enc);
  if (!ctx) return ctx.error();
  return std::make_unique<T>(std::move(*ctx), keys.iv.view());
}

}  // namespace

wl::Result<std::unique_ptr<PacketSealer>> NewCtrSealer(const CipherDesc& c, const MacDesc* m, const DirectionKeys& k) {
  auto r = MakeCtr<CtrSealer>(c, m, k, true);
  if (!r) return r.error();
  return std::unique_ptr<PacketSealer>(std::move(*r));
}

wl::Result<std::unique_ptr<PacketOpener>> NewCtrOpener(const CipherDesc& c, const MacDesc* m, const DirectionKeys& k) {
  auto r = MakeCtr<CtrOpener>(c, m, k, false);
  if (!r) return r.error();
  return std::unique_ptr<PacketOpener>(std::move(*r));
}

wl::Result<std::unique_ptr<PacketSealer>> NewGcmSealer(const CipherDesc& c, const MacDesc*, const DirectionKeys& k) {
  auto r = MakeGcm<GcmSealer>(c, k, true);
  if (!r) return r.error();
  return std::unique_ptr<PacketSealer>(std::move(*r));
}

wl::Result<std::unique_ptr<PacketOpener>> NewGcmOpener(const CipherDesc& c, const MacDesc*, const DirectionKeys& k) {
  auto r = MakeGcm<GcmOpener>(c, k, false);
  if (!r) return r.error();
  return std::unique_ptr<PacketOpener>(std::move(*r));
}

}  // namespace ssh::detail
