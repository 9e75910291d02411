// Key exchange against a client computed with OpenSSL directly, hostile client values, and
// key derivation vectors.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "kex_client.h"
#include "ssh/kex.h"
#include "test_util.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;
using sshtest::Concat;
using sshtest::Hex;
using sshtest::ToHex;

// The key is made on the first call and kept for the whole process, so a later call can be
// compared with the key an earlier exchange was signed with.
std::shared_ptr<const ssh::HostKey> TestHostKey() {
  static std::shared_ptr<const ssh::HostKey> key = [] {
    auto k = ssh::GenerateP256Key();
    EXPECT_TRUE(k.ok());
    auto hk = ssh::HostKey::FromPrivateKey(std::move(*k));
    EXPECT_TRUE(hk.ok());
    return *hk;
  }();
  return key;
}

// Both messages begin with 0x14 = 20, the KEXINIT number, and a 16-byte cookie, but stop after one
// short string. That is enough here, as the exchange hash takes them as opaque bytes.
struct Fixture {
  Bytes ic = Hex("14 00112233445566778899aabbccddeeff 0000000a 6375727665323535 3139");
  Bytes is = Hex("14 ffeeddccbbaa99887766554433221100 00000004 6e6f6e65");
  ssh::ExchangeContext Context() const {
    // The raw pointer outlives the temporary shared_ptr because the static in TestHostKey keeps
    // its own share.
    return {"SSH-2.0-TestClient_1.0", "SSH-2.0-Velorinth_Wickerlight", ic, is, TestHostKey().get()};
  }
};

// The buffer fits the longest digest and n cuts the result to the real one, such as 20 bytes for
// SHA1.
Bytes Digest(const char* name, ByteView data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr), 1);
  return Bytes(out, out + n);
}

TEST(Kex, NamesInOfferOrder) {
  // Only real methods belong in this list; the strict key exchange marker that the server's
  // KEXINIT also carries is not one of them.
  EXPECT_EQ(ssh::KexNames(), (std::vector<std::string>{"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                                                       "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                                                       "diffie-hellman-group14-sha1"}));
}

// Each method against an independent client: both reach the same K and H, the reply
// carries our host key, and the signature over H verifies.
TEST(Kex, EveryMethodAgreesWithClient) {
  // The hash is given by its OpenSSL name, so the same string checks hashName and selects the
  // digest for the client's own H.
  struct Case { std::string method; const char* hash; size_t hashLen; };
  const Case cases[] = {
      {"curve25519-sha256@libssh.org", "SHA256", 32}, {"ecdh-sha2-nistp256", "SHA256", 32},
      {"ecdh-sha2-nistp384", "SHA384", 48},           {"ecdh-sha2-nistp521", "SHA512", 64},
      {"diffie-hellman-group14-sha1", "SHA1", 20},
  };
  Fixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    sshtest::KexClient client(c.method);
    auto res = ssh::ServerKex(c.method, client.init, fx.Context());
    ASSERT_TRUE(res.ok()) << res.error().msg;
    EXPECT_EQ(res->hashName, c.hash);

    wl::WireReader r(res->reply);
    uint8_t type = 0;
    // These are views into res->reply, valid as long as res lives, which is to the end of this
    // pass.
    ByteView ks, serverValue, sig;
    ASSERT_TRUE(r.U8(type));
    EXPECT_EQ(type, 31);
    ASSERT_TRUE(r.String(ks));
    EXPECT_EQ(Bytes(ks.begin(), ks.end()), TestHostKey()->PublicBlob());
    bool dh = c.method.starts_with("diffie-hellman");
    // DH sends the server's value as an mpint, the curve methods as a plain string; reading it the
    // wrong way could reject a good point or keep a sign byte.
    ASSERT_TRUE(dh ? r.Mpint(serverValue) : r.String(serverValue));
    ASSERT_TRUE(r.String(sig));
    EXPECT_TRUE(r.AtEnd());

    Bytes k = client.SharedMpint(serverValue);
    EXPECT_EQ(ToHex(k), ToHex(res->sharedSecret.view()));

    // The client's own hash input, in the order the protocol fixes: both version strings, both
    // KEXINIT messages, the host key blob, the client's value, the server's value, then K. A
    // change of order or encoding gives another H.
    Bytes hashed;
    wl::WireWriter w(hashed);
    w.String("SSH-2.0-TestClient_1.0").String("SSH-2.0-Velorinth_Wickerlight").String(ByteView(fx.ic));
    w.String(ByteView(fx.is)).String(ks);
    if (dh) {
      w.Mpint(client.value).Mpint(serverValue);
    } else {
      w.String(ByteView(client.value)).String(serverValue);
    }
    // k already carries its length, so it goes in raw; String would add a second length.
    w.Raw(k);
    Bytes h = Digest(c.hash, hashed);
    EXPECT_EQ(h.size(), c.hashLen);
    EXPECT_EQ(ToHex(h), ToHex(res->exchangeHash));
    // Checked against the client's h, not the server's copy, so the signature has to cover what
    // the client saw.
    EXPECT_TRUE(sshtest::VerifyHostSignature(ks, h, sig));
  }
}

Bytes InitString(ByteView v) {
  Bytes out;
  wl::WireWriter(out).U8(30).String(v);
  return out;
}

// Goes round the mpint encoder so that a case can send forms a magnitude cannot express, such as
// ff for -1 or needless leading zeros.
Bytes InitMpint(ByteView raw) {
  Bytes out;
  wl::WireWriter(out).U8(30).String(raw);  // raw two's-complement bytes as sent
  return out;
}

// Gives the bare magnitude. The 2048-bit prime has its top bit set, so callers put 00 in front to
// keep it positive.
Bytes BnToBytes(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Client values that must be refused before any secret is agreed.
TEST(Kex, HostileClientValuesRefused) {
  Bytes p256 = sshtest::KexClient("ecdh-sha2-nistp256").value;
  Bytes offCurve = p256;
  // Changes the lowest bit of y. An x has at most two matching y values, and hitting the other one
  // this way is negligibly unlikely.
  offCurve.back() ^= 1;
  Bytes compressed(p256.begin(), p256.begin() + 33);
  // Prefix 02 or 03 follows the parity of y, so this is a correct encoding of a real point: 1 + 32
  // = 33 bytes. It has to be refused for its form alone.
  compressed[0] = static_cast<uint8_t>(0x02 | (p256.back() & 1));
  Bytes zeroPoint(65, 0);
  zeroPoint[0] = 0x04;
  Bytes x25519Ok = sshtest::KexClient("curve25519-sha256@libssh.org").value;
  Bytes dhOk = sshtest::KexClient("diffie-hellman-group14-sha1").value;  // magnitude
  Bytes u1(32, 0);
  // X25519 values are little-endian, so a 1 in the first byte means u = 1.
  u1[0] = 1;  // order-4 point: the shared secret comes out all zero

  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  Bytes pBytes = Concat({Bytes{0}, BnToBytes(p)});  // positive mpint: 00 prefix
  BIGNUM* q = BN_dup(p);
  BN_sub_word(q, 1);
  Bytes pMinus1 = Concat({Bytes{0}, BnToBytes(q)});
  // q holds p-1 at this point, so adding 2 makes p+1.
  BN_add_word(q, 2);
  Bytes pPlus1 = Concat({Bytes{0}, BnToBytes(q)});
  BN_free(q);
  BN_free(p);

  Bytes trailing = InitString(x25519Ok);
  trailing.push_back(0);
  Bytes wrongType = InitString(x25519Ok);
  wrongType[0] = 31;

  struct Case { std::string method; Bytes init; const char* why; };
  // The bad values mostly start from good ones, so that one property is at fault. The truncated
  // message announces 0x20 = 32 bytes and brings 2. With e = p-1 the secret could only be 1 or
  // p-1. The 300-byte value starts with 7f, so it reads as positive and fails on size, not on
  // sign.
  const Case cases[] = {
      {"curve25519-sha256@libssh.org", InitString(Bytes(32, 0)), "u = 0"},
      {"curve25519-sha256@libssh.org", InitString(u1), "low-order u = 1"},
      {"curve25519-sha256@libssh.org", InitString(Bytes(x25519Ok.begin(), x25519Ok.end() - 1)), "31 bytes"},
      {"curve25519-sha256@libssh.org", InitString(Concat({x25519Ok, Bytes{7}})), "33 bytes"},
      {"curve25519-sha256@libssh.org", trailing, "trailing byte"},
      {"curve25519-sha256@libssh.org", wrongType, "message 31"},
      {"curve25519-sha256@libssh.org", Hex("1e 00000020 0102"), "truncated"},
      {"ecdh-sha2-nistp256", InitString(offCurve), "off-curve point"},
      {"ecdh-sha2-nistp256", InitString(compressed), "compressed point"},
      {"ecdh-sha2-nistp256", InitString(Hex("00")), "point at infinity"},
      {"ecdh-sha2-nistp256", InitString(zeroPoint), "04 and zero coordinates"},
      {"ecdh-sha2-nistp384", InitString(p256), "P-256 point for P-384"},
      {"ecdh-sha2-nistp521", InitString(Bytes{}), "empty"},
      {"diffie-hellman-group14-sha1", InitMpint(Bytes{}), "e = 0"},
      {"diffie-hellman-group14-sha1", InitMpint(Hex("01")), "e = 1"},
      {"diffie-hellman-group14-sha1", InitMpint(pMinus1), "e = p-1"},
      {"diffie-hellman-group14-sha1", InitMpint(pBytes), "e = p"},
      {"diffie-hellman-group14-sha1", InitMpint(pPlus1), "e = p+1"},
      {"diffie-hellman-group14-sha1", InitMpint(Hex("ff")), "e = -1"},
      {"diffie-hellman-group14-sha1", InitMpint(Bytes(300, 0x7f)), "e far above p"},
      {"diffie-hellman-group14-sha1", InitMpint(Concat({Bytes{0, 0}, dhOk})), "valid e after needless 00s"},
      {"no-such-method", InitString(x25519Ok), "unknown method"},
  };
  Fixture fx;
  for (const auto& c : cases) {
    auto res = ssh::ServerKex(c.method, c.init, fx.Context());
    EXPECT_FALSE(res.ok()) << c.method << ": " << c.why;
    // EXPECT_FALSE lets the test go on after a failure, and error() has a meaning only when the
    // call was refused.
    if (!res.ok()) {
      EXPECT_TRUE(res.error().msg.starts_with("ssh: ")) << res.error().msg;
    }
  }
}

// NIST CAVS 14.1 SSH KDF vector (SHA-1): every letter, with C and D needing the extension step.
TEST(Kdf, CavsVectorSha1) {
  // K goes in as a complete mpint: length 0x80 = 128, then the number, whose first byte 55 needs
  // no 00 before it.
  Bytes k = Hex(
      "00000080 55bae931c07fd824bf10add1902b6fbc7c665347383498a686929ff5a25f8e40cb6645ea814fb1a5e0a11f852f86255641e5ed"
      "986e83a78bc8269480eac0b0dfd770cab92e7a28dd87ff452466d6ae867cead63b366b1c286e6c4811a9f14c27aea14c5171d49b78c06e"
      "3735d36e6a3be321dd5fc82308f34ee1cb17fba94a59");
  Bytes h = Hex("a4ebd45934f56792b5112dcd75a1075fdc889245");
  struct Case { char letter; size_t len; std::string_view expected; };
  // SHA-1 yields 20 bytes. Length 8 keeps the start of the first block, 20 uses it whole, and 24
  // takes 4 more bytes from the second.
  const Case cases[] = {
      {'A', 8, "e2f627c0b43f1ac1"},
      {'B', 8, "58471445f342b181"},
      {'C', 24, "1ca9d310f86d51f6cb8e7007cb2b220d55c5281ce680b533"},
      {'D', 24, "2c60df8603d34cc1dbb03c11f725a44b44008851c73d6844"},
      {'E', 20, "472eb8a26166ae6aa8e06868e45c3b26e6eeed06"},
      {'F', 20, "e3e2fdb9d7bc21165a3dbe47e1eceb7764390bab"},
  };
  for (const auto& c : cases) {
    // H is passed as the session id too, as in the first exchange of a connection.
    auto out = ssh::DeriveKey("SHA1", k, h, c.letter, h, c.len);
    ASSERT_TRUE(out.ok()) << out.error().msg;
    EXPECT_EQ(ToHex(out->view()), c.expected) << c.letter;
  }
  // The letters in use end at F. A length of zero, in contrast, is a success with an empty key.
  EXPECT_FALSE(ssh::DeriveKey("SHA1", k, h, 'G', h, 8).ok());
  auto none = ssh::DeriveKey("SHA1", k, h, 'A', h, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A 64-byte key under SHA-256 against the RFC 4253 section 7.2 formula, with a session id
// that differs from H (a re-exchange).
TEST(Kdf, ExtensionStepAndSessionIdSha256) {
  // Length 0x21 = 33: the number is 32 bytes, and f1 has its top bit set, so a 00 precedes it.
  // That byte is hashed as well.
  Bytes k = Hex("00000021 00f1e2d3c4b5a69788796a5b4c3d2e1f000102030405060708090a0b0c0d0e0f10");
  Bytes h = Digest("SHA256", ssh::AsBytes("new exchange"));
  Bytes sid = Digest("SHA256", ssh::AsBytes("first exchange"));
  Bytes k1 = Digest("SHA256", Concat({k, h, Bytes{'C'}, sid}));
  // The second block replaces letter and session id with the first block. Two digests of 32 bytes
  // fill the 64 exactly, so nothing is cut off.
  Bytes k2 = Digest("SHA256", Concat({k, h, k1}));
  auto out = ssh::DeriveKey("SHA256", k, h, 'C', sid, 64);
  ASSERT_TRUE(out.ok()) << out.error().msg;
  EXPECT_EQ(ToHex(out->view()), ToHex(Concat({k1, k2})));
}

}  // namespace
