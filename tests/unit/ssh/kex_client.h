// The client's half of key exchange and host key checks, written directly on OpenSSL, for
// tests that run the server side against it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>

#include "ssh/hostkey.h"
#include "ssh/messages.h"
#include "ssh/bytes.h"

namespace sshtest {

// Builds a public-only OpenSSL key from a value as it travels in a key exchange message. The
// method's prefix picks the form: raw bytes for X25519, a big-endian magnitude for DH, an encoded
// point for the NIST curves. The result is null when OpenSSL refuses the value, so callers test it
// before use.
inline ssh::EvpPkeyPtr ImportPublic(const std::string& method, ssh::ByteView value) {
  if (method.starts_with("curve25519")) {
    return ssh::EvpPkeyPtr(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, value.data(), value.size()));
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Stays null for the curves; BN_free takes null, so one cleanup path serves both branches.
  BIGNUM* bn = nullptr;
  const char* type = "EC";
  std::string curve;  // referenced by the builder until the params are made
  if (method.starts_with("diffie-hellman")) {
    type = "DH";
    bn = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "modp_2048", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, bn);
  } else {
    // The curve is read from the last three characters: "ecdh-sha2-nistp384" gives "P-384".
    curve = "P-" + method.substr(method.size() - 3);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, value.data(), value.size());
  }
  // The builder holds pointers to bn and value as well, and their contents are copied only here,
  // so neither may be freed or changed before this call.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  return ssh::EvpPkeyPtr(key);
}

// A client's ephemeral key for method and the init message (30) carrying its public value.
struct KexClient {
  std::string method;
  // Holds the private half, which SharedMpint needs once the server has answered.
  ssh::EvpPkeyPtr key;
  ssh::Bytes value;  // Q_C, or e as big-endian magnitude
  ssh::Bytes init;

  // The body reads the member method, since m has been moved from by then.
  explicit KexClient(std::string m) : method(std::move(m)) {
    wl::WireWriter w(init);
    w.U8(ssh::kMsgKexMethodInit);
    if (method.starts_with("curve25519")) {
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
      value.resize(32);
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(key.get(), value.data(), &n);
      w.String(ssh::ByteView(value));
    } else if (method.starts_with("diffie-hellman")) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
      // The cast is there because the parameter type takes a char*; the name is only read. Length
      // 0 makes OpenSSL measure the string itself.
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("modp_2048"), 0),
                             OSSL_PARAM_construct_end()};
      EVP_PKEY* k = nullptr;
      EVP_PKEY_keygen_init(ctx);
      EVP_PKEY_CTX_set_params(ctx, params);
      EVP_PKEY_generate(ctx, &k);
      EVP_PKEY_CTX_free(ctx);
      key.reset(k);
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &e);
      // BN_num_bytes counts no leading zeros, so value is the shortest magnitude. The sign byte
      // that an mpint needs when the top bit is set is not part of it.
      value.resize(static_cast<size_t>(BN_num_bytes(e)));
      BN_bn2bin(e, value.data());
      BN_free(e);
      w.Mpint(value);
    } else {
      std::string curve = "P-" + method.substr(method.size() - 3);
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
      // Room for the largest point, P-521 uncompressed: 1 + 2 * 66 = 133 bytes. The real length
      // then comes back in n, 65 for P-256.
      value.resize(200);
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, value.data(), value.size(), &n);
      value.resize(n);
      w.String(ssh::ByteView(value));
    }
    EXPECT_TRUE(key != nullptr) << method;
  }

  // K as the client computes it from the server's value, mpint with length.
  ssh::Bytes SharedMpint(ssh::ByteView serverValue) const {
    auto peer = ImportPublic(method, serverValue);
    EXPECT_TRUE(peer != nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    size_t n = 0;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer.get());
    // With no buffer this call only reports the largest possible size; the second one writes the
    // secret and sets n to its true length, which for DH can be shorter.
    EVP_PKEY_derive(ctx, nullptr, &n);
    ssh::Bytes k(n);
    EXPECT_EQ(EVP_PKEY_derive(ctx, k.data(), &n), 1);
    k.resize(n);
    EVP_PKEY_CTX_free(ctx);
    ssh::Bytes out;
    // The secret is read as a big-endian number whatever the method, X25519 included, so leading
    // zero bytes must not appear in the encoding.
    wl::WireWriter(out).Mpint(k);
    return out;
  }
};

// True when sigBlob is a valid ecdsa-sha2-nistp256 signature of data by the key in keyBlob.
inline bool VerifyHostSignature(ssh::ByteView keyBlob, ssh::ByteView data, ssh::ByteView sigBlob) {
  wl::WireReader kr(keyBlob);
  std::string alg, curve;
  ssh::ByteView q;
  if (!kr.String(alg) || !kr.String(curve) || !kr.String(q) || !kr.AtEnd()) return false;
  if (alg != "ecdsa-sha2-nistp256" || curve != "nistp256") return false;
  // An ECDSA P-256 key and an ECDH one share the same point encoding, so the ECDH method name
  // serves to import it.
  auto pub = ImportPublic("ecdh-sha2-nistp256", q);
  if (!pub) return false;

  wl::WireReader sr(sigBlob);
  std::string salg;
  // Starts out empty and is pointed at the nested string that holds r and s.
  wl::WireReader rs(ssh::ByteView{});
  ssh::ByteView r, s;
  if (!sr.String(salg) || salg != "ecdsa-sha2-nistp256" || !sr.Sub(rs) || !sr.AtEnd()) return false;
  if (!rs.Mpint(r) || !rs.Mpint(s) || !rs.AtEnd()) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Hands both numbers over to sig, so ECDSA_SIG_free releases them and they need no BN_free.
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies DER, not the two mpints SSH carries. A null der makes it allocate the buffer,
  // hence OPENSSL_free below.
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The verifier hashes data with SHA-256 itself, so a caller checking an exchange hash H passes H
  // as it is and it gets hashed once more.
  bool ok = EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pub.get(), nullptr) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

}  // namespace sshtest
