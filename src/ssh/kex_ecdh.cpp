// curve25519-sha256@libssh.org (RFC 8731) and ecdh-sha2-nistp256/384/521 (RFC 5656).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ssh/hostkey.h"
#include "ssh/kex_impl.h"

namespace ssh::detail {

namespace {

// Both the public keys and the shared secret of X25519 have this length, so one constant serves
// both checks.
constexpr size_t kX25519Len = 32;

// Curve public keys enter H as strings and not as mpints, so their leading zero bytes are kept.
Bytes StringField(ByteView v) {
  Bytes out;
  wl::WireWriter(out).String(v);
  return out;
}

// The client's uncompressed point as a public key, refused unless it lies on the curve
// (SEC1 3.2.2 through OpenSSL's public key check, which also refuses the point at infinity).
wl::Result<EvpPkeyPtr> ImportPeerPoint(const char* group, ByteView point) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return wl::Error("ssh: client's ECDH public key is not a point on the curve");
  }
  // Ownership is taken before the check so that a refused point is freed on the error return.
  EvpPkeyPtr peer(raw);
  // The import above decodes the point for the named curve; this separate pass is the explicit
  // validation, and without it the refusal would rest on the import alone.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return wl::Error("ssh: client's ECDH public key is not a valid point");
  }
  return peer;
}

}  // namespace

// Unlike the NIST curves, the client's key gets no point check beyond its length; the test of the
// derived secret is what rejects degenerate keys. The key pair made here lives only for this call.
wl::Result<KexValues> X25519Kex(const KexMethod&, wl::WireReader& msg) {
  ByteView q;
  if (!msg.String(q)) return wl::Error("ssh: malformed key exchange init message");
  if (q.size() != kX25519Len) return wl::Error("ssh: client's X25519 public key is not 32 bytes");
  EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, q.data(), q.size()));
  EvpPkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!peer || !mine) return wl::Error("ssh: X25519 key setup failed: " + OsslErrorText());
  auto shared = DeriveShared(mine.get(), peer.get());
  if (!shared) return shared.error();
  // RFC 7748 section 6.1: an all-zero result means the client sent a low-order point.
  static const uint8_t kZero[kX25519Len] = {};
  // The size is compared first so that the memory comparison stays within the secret.
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing tells nothing about the
  // secret.
  if (shared->size() != kX25519Len || CRYPTO_memcmp(shared->data(), kZero, kX25519Len) == 0) {
    return wl::Error("ssh: X25519 shared secret is all zero");
  }
  uint8_t pub[kX25519Len];
  // Goes in as the capacity of pub and comes back as the length written.
  size_t pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(mine.get(), pub, &pubLen) != 1 || pubLen != kX25519Len) {
    return wl::Error("ssh: X25519 public key unavailable");
  }
  KexValues v;
  v.clientField = StringField(q);
  v.serverField = StringField(ByteView(pub, pubLen));
  // The 32 output bytes read as a big-endian unsigned integer (RFC 8731 section 3).
  v.k = MpintSecret(shared->view());
  return v;
}

// pointLen is one format byte plus two coordinates: 1 + 2 * 32 = 65 for P-256, 1 + 2 * 48 = 97 for
// P-384 and 1 + 2 * 66 = 133 for P-521. The length is tested before q[0] is read, so an empty
// string is refused without touching its data.
wl::Result<KexValues> EcdhKex(const KexMethod& m, wl::WireReader& msg) {
  ByteView q;
  if (!msg.String(q)) return wl::Error("ssh: malformed key exchange init message");
  // Only the uncompressed form 04 || X || Y is accepted.
  if (q.size() != m.pointLen || q[0] != 0x04) {
    return wl::Error("ssh: client's ECDH public key is not an uncompressed " + std::string(m.group) + " point");
  }
  auto peer = ImportPeerPoint(m.group, q);
  if (!peer) return peer.error();
  // Made on the same curve as the client's point, since a secret can be derived only between keys
  // of one group.
  EvpPkeyPtr mine(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", m.group));
  if (!mine) return wl::Error("ssh: ECDH key generation failed: " + OsslErrorText());
  // Fixes the encoding read back below to the uncompressed form, the one whose length matches
  // pointLen.
  if (EVP_PKEY_set_utf8_string_param(mine.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return wl::Error("ssh: ECDH point format: " + OsslErrorText());
  }
  // Sized for the largest point in the method table, P-521. A bigger curve needs a bigger buffer;
  // until then the call below fails, as it is told the capacity.
  uint8_t pub[133];
  size_t pubLen = 0;
  if (EVP_PKEY_get_octet_string_param(mine.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub, &pubLen) != 1 ||
      pubLen != m.pointLen) {
    return wl::Error("ssh: ECDH public key unavailable");
  }
  // The x-coordinate of the shared point, fixed length, big-endian.
  auto shared = DeriveShared(mine.get(), peer->get());
  if (!shared) return shared.error();
  KexValues v;
  // The client's bytes exactly as received, since the client hashes what it sent.
  v.clientField = StringField(q);
  v.serverField = StringField(ByteView(pub, pubLen));
  v.k = MpintSecret(shared->view());
  return v;
}

}  // namespace ssh::detail
