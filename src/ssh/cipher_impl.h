// Inside of the cipher layer: the descriptor tables and the MAC of the classic and
// encrypt-then-MAC modes. The framing every mode shares is in packet.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "ssh/cipher.h"
#include "ssh/evp_util.h"

namespace ssh::detail {

struct CipherDesc;
struct MacDesc;

using SealerFactory = wl::Result<std::unique_ptr<PacketSealer>> (*)(const CipherDesc&, const MacDesc*,
                                                                    const DirectionKeys&);
using OpenerFactory = wl::Result<std::unique_ptr<PacketOpener>> (*)(const CipherDesc&, const MacDesc*,
                                                                    const DirectionKeys&);

wl::Result<std::unique_ptr<PacketSealer>> NewCtrSealer(const CipherDesc&, const MacDesc*, const DirectionKeys&);
wl::Result<std::unique_ptr<PacketOpener>> NewCtrOpener(const CipherDesc&, const MacDesc*, const DirectionKeys&);
wl::Result<std::unique_ptr<PacketSealer>> NewGcmSealer(const CipherDesc&, const MacDesc*, const DirectionKeys&);
wl::Result<std::unique_ptr<PacketOpener>> NewGcmOpener(const CipherDesc&, const MacDesc*, const DirectionKeys&);
wl::Result<std::unique_ptr<PacketSealer>> NewChachaSealer(const CipherDesc&, const MacDesc*, const DirectionKeys&);
wl::Result<std::unique_ptr<PacketOpener>> NewChachaOpener(const CipherDesc&, const MacDesc*, const DirectionKeys&);

struct CipherDesc {
  std::string_view name;
  const char* evpName;  // OpenSSL algorithm fetched for the cipher context
  size_t keyLen;
  size_t ivLen;
  size_t blockSize;  // alignment unit of the packet
  bool aead;         // carries its own 16-byte tag; no MAC for the direction
  RekeyBudget budget;  // which configured byte budget bounds one key
  SealerFactory newSealer;
  OpenerFactory newOpener;
};

struct MacDesc {
  std::string_view name;
  const char* digest;  // HMAC digest name
  size_t keyLen;
  size_t outLen;  // bytes sent (12 for the -96 form)
  bool etm;       // MAC over the encrypted packet, length in clear
};

// In the order the server offers them.
inline constexpr std::array<CipherDesc, 5> kCiphers{{
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16, true, RekeyBudget::Aes, NewGcmSealer, NewGcmOpener},
    {"chacha20-poly1305@openssh.com", "ChaCha20", 64, 0, 8, true, RekeyBudget::Chacha, NewChachaSealer, NewChachaOpener},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16, false, RekeyBudget::Aes, NewCtrSealer, NewCtrOpener},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 16, false, RekeyBudget::Aes, NewCtrSealer, NewCtrOpener},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16, false, RekeyBudget::Aes, NewCtrSealer, NewCtrOpener},
}};

inline constexpr std::array<MacDesc, 4> kMacs{{
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, 32, true},
    {"hmac-sha2-256", "SHA256", 32, 32, false},
    {"hmac-sha1", "SHA1", 20, 20, false},
    {"hmac-sha1-96", "SHA1", 20, 12, false},
}};

const CipherDesc* FindCipher(std::string_view name);
const MacDesc* FindMac(std::string_view name);

inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kMaxMacLen = 32;

// An internal failure of an initialised OpenSSL context while sealing (memory exhaustion):
// nothing safe can be sent, so the process stops.
[[noreturn]] void SealFailed(const char* what);

// HMAC over uint32 seq || data, keyed once; each packet re-initialises the same context.
class PacketMac {
 public:
  static wl::Result<PacketMac> New(const MacDesc& desc, ByteView key);
  size_t Size() const { return desc_->outLen; }
  // Writes Size() bytes to out.
  [[nodiscard]] bool Compute(uint32_t seq, ByteView data, uint8_t* out);
  // Constant-time comparison with the received MAC.
  [[nodiscard]] bool Verify(uint32_t seq, ByteView data, ByteView mac);

 private:
  PacketMac(const MacDesc* desc, MacCtxPtr ctx) : desc_(desc), ctx_(std::move(ctx)) {}
  const MacDesc* desc_;
  MacCtxPtr ctx_;
};

using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;

// A cipher context keyed for one direction (enc true to encrypt).
wl::Result<CipherCtxPtr> NewCipherCtx(const char* evpName, ByteView key, ByteView iv, bool enc);

}  // namespace ssh::detail
