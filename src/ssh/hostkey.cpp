#include "ssh/hostkey.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <cstring>

#include "ssh/evp_util.h"

namespace ssh {

namespace {

using EcdsaSigPtr = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;

constexpr size_t kP256PointLen = 65;  // 04 || X || Y
constexpr size_t kP256ScalarLen = 32;

// mpint of a non-negative BIGNUM (fixed-width buffer; the writer strips leading zeros).
bool WriteBnMpint(wl::WireWriter<>& w, const BIGNUM* bn) {
  uint8_t buf[kP256ScalarLen];
  if (BN_bn2binpad(bn, buf, sizeof buf) != static_cast<int>(sizeof buf)) return false;
  w.Mpint(buf);
  return true;
}

// "SHA256:" and the unpadded base64 of the SHA-256 digest of blob.
wl::Result<std::string> Sha256Fingerprint(ByteView blob) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(blob.data(), blob.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    return wl::Error("ssh: host key fingerprint: " + OsslErrorText());
  }
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digestLen));
  std::string text(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace

wl::Result<EvpPkeyPtr> GenerateP256Key() {
  EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return wl::Error("ecdsa: P-256 key generation failed: " + OsslErrorText());
  return key;
}

wl::Result<std::shared_ptr<const HostKey>> HostKey::FromPrivateKey(EvpPkeyPtr key) {
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return wl::Error("ssh: host key is not an ECDSA key");
  char group[64] = {};
  size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) != 1 ||
      (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0)) {
    return wl::Error("ssh: host key is not on the P-256 curve");
  }
  // The point uncompressed, whatever form the key was made with.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    return wl::Error("ssh: host key point format: " + OsslErrorText());
  }
  uint8_t point[kP256PointLen + 1];
  size_t pointLen = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &pointLen) != 1 ||
      pointLen != kP256PointLen || point[0] != 0x04) {
    return wl::Error("ssh: host key public point unavailable");
  }

  std::shared_ptr<HostKey> hk(new HostKey());
  hk->key_ = std::move(key);
  wl::WireWriter w(hk->blob_);
  w.String(kAlgorithm).String("nistp256").String(ByteView(point, pointLen));
  auto fingerprint = Sha256Fingerprint(hk->blob_);
  if (!fingerprint) return fingerprint.error();
  hk->fingerprint_ = std::move(*fingerprint);

  // One signature now proves the key can sign, and lets OpenSSL settle its internal
  // per-key state before many connections sign at once.
  auto probe = hk->Sign(AsBytes("wicklite host key self-test"));
  if (!probe) return probe.error();
  return std::shared_ptr<const HostKey>(std::move(hk));
}

wl::Result<Bytes> HostKey::Sign(ByteView data) const {
  // Each call has its own digest context; the key itself is only read.
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1) {
    return wl::Error("ssh: signing failed: " + OsslErrorText());
  }
  uint8_t der[128];  // DER of two 256-bit integers fits in 72 bytes
  size_t derLen = sizeof der;
  if (EVP_DigestSign(md.get(), der, &derLen, data.data(), data.size()) != 1) {
    return wl::Error("ssh: signing failed: " + OsslErrorText());
  }
  const uint8_t* p = der;
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return wl::Error("ssh: signing gave an unreadable signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);

  // string "ecdsa-sha2-nistp256", string (mpint r || mpint s)  (RFC 5656 section 3.1.2)
  Bytes rs;
  wl::WireWriter rw(rs);
  if (!WriteBnMpint(rw, r) || !WriteBnMpint(rw, s)) return wl::Error("ssh: signature value out of range");
  Bytes blob;
  wl::WireWriter(blob).String(kAlgorithm).String(ByteView(rs));
  return blob;
}

}  // namespace ssh
