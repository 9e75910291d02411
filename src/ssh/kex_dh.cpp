// diffie-hellman-group14-sha1 (RFC 4253 section 8): the 2048-bit MODP group of RFC 3526
// with generator 2.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>

#include <vector>

#include "ssh/hostkey.h"
#include "ssh/kex_impl.h"

namespace ssh::detail {

namespace {

using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// BN_num_bytes gives the shortest length that holds the number, so the result has no leading
// zeros, and the number zero gives an empty buffer.
Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The mpint form adds a zero byte when the top bit is set, to keep the number positive: magnitude
// 80 becomes 00 00 00 02 00 80.
Bytes MpintField(ByteView magnitude) {
  Bytes out;
  wl::WireWriter(out).Mpint(magnitude);
  return out;
}

// The builder keeps only a reference to e until OSSL_PARAM_BLD_to_param runs, so e must stay alive
// until then. The caller owns the returned key.
wl::Result<EvpPkeyPtr> ImportPeer(const char* group, const BIGNUM* e) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, e) != 1) {
    return wl::Error("ssh: DH parameter setup failed");
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return wl::Error("ssh: client's DH value refused: " + OsslErrorText());
  }
  return EvpPkeyPtr(raw);
}

// The group has to be set between keygen_init and generate, because it supplies the prime and
// generator the key is made from.
wl::Result<EvpPkeyPtr> GenerateKey(const char* group) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return wl::Error("ssh: DH key generation failed: " + OsslErrorText());
  }
  return EvpPkeyPtr(raw);
}

}  // namespace

// Checks the client's number before making any key, then derives the secret from a fresh key pair
// used for this exchange alone.
wl::Result<KexValues> DhGroupKex(const KexMethod& m, wl::WireReader& msg) {
  ByteView e;
  if (!msg.Mpint(e)) {
    // A negative value is out of range like any other; the rest is no mpint at all.
    ByteView raw;
    // Reads the same field again as a plain string, which depends on the failed Mpint having left
    // msg where it was. The top bit of the first byte is the sign, so a body starting with 0x80
    // counts as negative.
    const bool negative = msg.String(raw) && !raw.empty() && (raw[0] & 0x80) != 0;
    return wl::Error(negative ? "ssh: client's DH value out of range" : "ssh: malformed key exchange init message");
  }
  BnPtr eb(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  // Must be the prime of the group named in m.group: the range check uses this p, while the import
  // and key generation go by the name.
  BnPtr p(BN_get_rfc3526_prime_2048(nullptr));
  BnPtr pMinus1(BN_new());
  if (!eb || !p || !pMinus1 || BN_sub(pMinus1.get(), p.get(), BN_value_one()) != 1) {
    return wl::Error("ssh: DH setup failed");
  }
  // 1 < e < p-1: 0, 1 and p-1 give a known shared secret; p and above are not group elements.
  if (BN_cmp(eb.get(), BN_value_one()) <= 0 || BN_cmp(eb.get(), pMinus1.get()) >= 0) {
    return wl::Error("ssh: client's DH value out of range");
  }
  auto peer = ImportPeer(m.group, eb.get());
  if (!peer) return peer.error();
  auto mine = GenerateKey(m.group);
  if (!mine) return mine.error();
  // Starting from null makes OpenSSL allocate the number; f takes ownership of it below.
  BIGNUM* fRaw = nullptr;
  if (EVP_PKEY_get_bn_param(mine->get(), OSSL_PKEY_PARAM_PUB_KEY, &fRaw) != 1) {
    return wl::Error("ssh: DH public value unavailable");
  }
  BnPtr f(fRaw);
  auto shared = DeriveShared(mine->get(), peer->get());
  if (!shared) return shared.error();

  KexValues v;
  // Encoded again from the number rather than copied from the message, so H receives the minimal
  // form.
  v.clientField = MpintField(BnBytes(eb.get()));
  v.serverField = MpintField(BnBytes(f.get()));
  v.k = MpintSecret(shared->view());
  return v;
}

}  // namespace ssh::detail
