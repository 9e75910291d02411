// The ecdsa-sha2-nistp256 host key: public blob, signature blob encoding, verification
// with OpenSSL, and signing from several threads.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <thread>
#include <vector>

#include "kex_client.h"
#include "ssh/hostkey.h"
#include "test_util.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;
using sshtest::Hex;
using sshtest::ToHex;

// RFC 6979 A.2.5 key.
const char* kPriv = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* kPub =
    "04 60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

ssh::EvpPkeyPtr Rfc6979Key() {
  Bytes priv = Hex(kPriv), pub = Hex(kPub);
  BIGNUM* d = BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(d);
  return ssh::EvpPkeyPtr(key);
}

// The magnitude of a signature value as the checked mpint reader gives it (which takes
// only the shortest non-negative encoding): non-zero and at most 256 bits.
bool NonZeroP256Scalar(ByteView magnitude) { return !magnitude.empty() && magnitude.size() <= 32; }

TEST(HostKey, PublicBlobOfKnownKey) {
  auto hk = ssh::HostKey::FromPrivateKey(Rfc6979Key());
  ASSERT_TRUE(hk.ok()) << hk.error().msg;
  Bytes expected = sshtest::Concat(
      {Hex("00000013 65636473612d736861322d6e69737470323536 00000008 6e69737470323536 00000041"), Hex(kPub)});
  EXPECT_EQ(ToHex((*hk)->PublicBlob()), ToHex(expected));
  // As OpenSSH's ssh-keygen -l shows this key.
  EXPECT_EQ((*hk)->Fingerprint(), "SHA256:hfuNWmjIYvsBGZ6dpCLTTAEa5LxbZABRHHVoynAxFlo");
}

// The verifier used here accepts the published RFC 6979 signature of "sample" (r and s with
// the top bit set, so 00-prefixed mpints) and refuses it for other data; it then accepts our
// signatures, whose r and s are canonical mpints.
TEST(HostKey, SignaturesVerifyWithOpenSsl) {
  auto hk = ssh::HostKey::FromPrivateKey(Rfc6979Key());
  ASSERT_TRUE(hk.ok());
  const Bytes& blob = (*hk)->PublicBlob();
  Bytes published = Hex(
      "00000013 65636473612d736861322d6e69737470323536 0000004a"
      "00000021 00EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
      "00000021 00F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
  EXPECT_TRUE(sshtest::VerifyHostSignature(blob, ssh::AsBytes("sample"), published));
  EXPECT_FALSE(sshtest::VerifyHostSignature(blob, ssh::AsBytes("samplf"), published));

  for (int i = 0; i < 64; ++i) {
    Bytes data = sshtest::Counting(static_cast<size_t>(i) * 3, static_cast<uint8_t>(i));
    auto sig = (*hk)->Sign(data);
    ASSERT_TRUE(sig.ok()) << sig.error().msg;
    EXPECT_TRUE(sshtest::VerifyHostSignature(blob, data, *sig));
    data.push_back(1);
    EXPECT_FALSE(sshtest::VerifyHostSignature(blob, data, *sig));

    wl::WireReader r(*sig);
    std::string alg;
    wl::WireReader inner(ByteView{});
    ByteView rv, sv;
    ASSERT_TRUE(r.String(alg) && r.Sub(inner) && r.AtEnd());
    EXPECT_EQ(alg, "ecdsa-sha2-nistp256");
    ASSERT_TRUE(inner.Mpint(rv) && inner.Mpint(sv) && inner.AtEnd());
    EXPECT_TRUE(NonZeroP256Scalar(rv)) << ToHex(rv);
    EXPECT_TRUE(NonZeroP256Scalar(sv)) << ToHex(sv);
  }
}

TEST(HostKey, FreshKeysAndWrongKeysRefused) {
  auto a = ssh::GenerateP256Key();
  auto b = ssh::GenerateP256Key();
  ASSERT_TRUE(a.ok() && b.ok());
  auto ha = ssh::HostKey::FromPrivateKey(std::move(*a));
  auto hb = ssh::HostKey::FromPrivateKey(std::move(*b));
  ASSERT_TRUE(ha.ok() && hb.ok());
  EXPECT_NE((*ha)->PublicBlob(), (*hb)->PublicBlob());
  EXPECT_EQ((*ha)->PublicBlob().size(), 4u + 19 + 4 + 8 + 4 + 65);

  EXPECT_FALSE(ssh::HostKey::FromPrivateKey(nullptr).ok());
  EXPECT_FALSE(ssh::HostKey::FromPrivateKey(ssh::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))).ok());
  EXPECT_FALSE(ssh::HostKey::FromPrivateKey(ssh::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"))).ok());
  // A public key alone cannot sign.
  Bytes pub = Hex(kPub);
  EXPECT_FALSE(ssh::HostKey::FromPrivateKey(sshtest::ImportPublic("ecdh-sha2-nistp256", pub)).ok());
}

// Many connections sign with the one key at once.
TEST(HostKey, ConcurrentSigning) {
  auto key = ssh::GenerateP256Key();
  ASSERT_TRUE(key.ok());
  auto hk = ssh::HostKey::FromPrivateKey(std::move(*key));
  ASSERT_TRUE(hk.ok());
  std::shared_ptr<const ssh::HostKey> k = *hk;
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Bytes data = sshtest::Counting(32, static_cast<uint8_t>(t * 25 + i));
        auto sig = k->Sign(data);
        if (sig.ok() && sshtest::VerifyHostSignature(k->PublicBlob(), data, *sig)) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 25) << t;
}

}  // namespace
