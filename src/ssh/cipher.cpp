// Cipher and MAC tables, the keyed directions made from them, and the HMAC shared by the
// AES-CTR modes.
#include "ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "ssh/cipher_impl.h"

namespace ssh {

namespace detail {

// Exact, case-sensitive match by linear scan. The pointer leads into the constant table, so it
// stays valid for the whole run; null means an unknown name, which callers turn into an error or a
// default.
const CipherDesc* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// PacketMac keeps the pointer found here as its descriptor, which works because the table outlives
// every packet direction.
const MacDesc* FindMac(std::string_view name) {
  for (const auto& m : kMacs) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// SealParts returns nothing, so a failure cannot be reported to its caller, and by then the output
// buffer already holds the frame, possibly still in clear. Aborting keeps it from being sent.
void SealFailed(const char* what) {
  std::fprintf(stderr, "fatal: %s failed while sealing a packet: %s\n", what, OsslErrorText().c_str());
  std::abort();
}

wl::Result<PacketMac> PacketMac::New(const MacDesc& desc, ByteView key) {
  if (key.size() != desc.keyLen) return wl::Error("ssh: wrong MAC key length for " + std::string(desc.name));
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return wl::Error("ssh: HMAC unavailable: " + OsslErrorText());
  // The context holds its own reference to the algorithm, so mac may be released when this
  // function returns.
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return wl::Error("ssh: HMAC unavailable: " + OsslErrorText());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(desc.digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return wl::Error("ssh: HMAC key setup failed: " + OsslErrorText());
  }
  return PacketMac(&desc, std::move(ctx));
}

// The sequence number goes in first as four big-endian bytes, so seq 1 is hashed as 00 00 00 01
// ahead of the data. It is never part of the packet itself.
bool PacketMac::Compute(uint32_t seq, ByteView data, uint8_t* out) {
  uint8_t seqBytes[4];
  wl::StoreBe32(seqBytes, seq);
  // The full digest needs room of its own: hmac-sha1-96 produces 20 bytes but only the first 12
  // are copied, and out may have space for just those.
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // A null key restarts the context with the key it already holds.
  if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_.get(), seqBytes, 4) != 1 ||
      EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx_.get(), full, &n, sizeof full) != 1 || n < desc_->outLen) {
    return false;
  }
  std::memcpy(out, full, desc_->outLen);
  return true;
}

bool PacketMac::Verify(uint32_t seq, ByteView data, ByteView mac) {
  uint8_t expected[EVP_MAX_MD_SIZE];
  // The size test comes first because the comparison below reads mac.size() bytes from both
  // buffers. A failed computation counts as a mismatch.
  if (mac.size() != desc_->outLen || !Compute(seq, data, expected)) return false;
  return CRYPTO_memcmp(expected, mac.data(), mac.size()) == 0;
}

// CTR passes its IV here once and lets the stream run on; GCM and ChaCha20 pass an empty one and
// set the nonce for each packet.
wl::Result<CipherCtxPtr> NewCipherCtx(const char* evpName, ByteView key, ByteView iv, bool enc) {
  CipherPtr cipher(EVP_CIPHER_fetch(nullptr, evpName, nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return wl::Error(std::string("ssh: cipher unavailable: ") + evpName);
  // The init call takes a bare pointer and reads as many key bytes as the cipher needs, so a
  // shorter key would be read past its end.
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size()) {
    return wl::Error(std::string("ssh: wrong key length for ") + evpName);
  }
  if (EVP_CipherInit_ex(ctx.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                        enc ? 1 : 0) != 1) {
    return wl::Error(std::string("ssh: cipher setup failed: ") + OsslErrorText());
  }
  return ctx;
}

}  // namespace detail

namespace {

std::vector<std::string> NamesOf(const auto& table) {
  std::vector<std::string> names;
  for (const auto& d : table) names.emplace_back(d.name);
  return names;
}

// The descriptors for a negotiated pair, with the key material checked against them.
wl::Status Lookup(std::string_view cipher, std::string_view mac, const DirectionKeys& keys,
                  const detail::CipherDesc*& c, const detail::MacDesc*& m) {
  c = detail::FindCipher(cipher);
  if (!c) return wl::Error("ssh: unknown cipher " + std::string(cipher));
  // Stays null for an AEAD cipher, whose factories ignore it; the MAC name is then not even looked
  // up.
  m = nullptr;
  if (!c->aead) {
    m = detail::FindMac(mac);
    if (!m) return wl::Error("ssh: unknown MAC " + std::string(mac));
    if (keys.macKey.size() != m->keyLen) return wl::Error("ssh: wrong MAC key length");
  }
  // For example, aes256-ctr needs a 32-byte key and a 16-byte IV, chacha20-poly1305 64 and 0.
  // GcmNonce copies 12 IV bytes without looking at the size, so it relies on this test.
  if (keys.key.size() != c->keyLen || keys.iv.size() != c->ivLen) {
    return wl::Error("ssh: wrong key or IV length for " + std::string(cipher));
  }
  return wl::Ok();
}

}  // namespace

const std::vector<std::string>& CipherNames() {
  // Built on the first call and kept, so the returned reference stays valid; table order is
  // preserved.
  static const std::vector<std::string> names = NamesOf(detail::kCiphers);
  return names;
}

const std::vector<std::string>& MacNames() {
  static const std::vector<std::string> names = NamesOf(detail::kMacs);
  return names;
}

bool IsAead(std::string_view cipher) {
  const auto* c = detail::FindCipher(cipher);
  return c && c->aead;
}

RekeyBudget RekeyBudgetOf(std::string_view cipher) {
  const auto* c = detail::FindCipher(cipher);
  return c ? c->budget : RekeyBudget::Chacha;
}

wl::Result<KeySizes> KeySizesFor(std::string_view cipher, std::string_view mac) {
  const auto* c = detail::FindCipher(cipher);
  if (!c) return wl::Error("ssh: unknown cipher " + std::string(cipher));
  // aes256-ctr with hmac-sha1-96 gives 16, 32 and 20: the MAC key has the full digest length, not
  // the 12 bytes sent.
  KeySizes s{c->ivLen, c->keyLen, 0};
  if (!c->aead) {
    const auto* m = detail::FindMac(mac);
    if (!m) return wl::Error("ssh: unknown MAC " + std::string(mac));
    s.macKeyLen = m->keyLen;
  }
  return s;
}

wl::Result<std::unique_ptr<PacketSealer>> NewSealer(std::string_view cipher, std::string_view mac,
                                                    const DirectionKeys& keys) {
  const detail::CipherDesc* c = nullptr;
  const detail::MacDesc* m = nullptr;
  if (auto st = Lookup(cipher, mac, keys, c, m); !st) return st.error();
  // The table row selects the mode. The CTR factories dereference m, which Lookup has set for
  // every row that is not AEAD.
  return c->newSealer(*c, m, keys);
}

wl::Result<std::unique_ptr<PacketOpener>> NewOpener(std::string_view cipher, std::string_view mac,
                                                    const DirectionKeys& keys) {
  const detail::CipherDesc* c = nullptr;
  const detail::MacDesc* m = nullptr;
  if (auto st = Lookup(cipher, mac, keys, c, m); !st) return st.error();
  return c->newOpener(*c, m, keys);
}

}  // namespace ssh
