// Packet sealing and opening: published vectors, values computed with OpenSSL directly,
// round trips over every cipher and MAC, and damaged or out-of-order packets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "ssh/cipher.h"
#include "ssh/cipher_impl.h"
#include "ssh/random.h"
#include "test_util.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;
using sshtest::Concat;
using sshtest::Counting;
using sshtest::Hex;
using sshtest::ToHex;

// Padding bytes become zeros so whole packets can be compared with fixed values.
class ZeroRandom {
 public:
  ZeroRandom() {
    ssh::SetRandomSourceForTesting([](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), 0); });
  }
  ~ZeroRandom() { ssh::SetRandomSourceForTesting(nullptr); }
};

ssh::DirectionKeys KeysFor(std::string_view cipher, std::string_view mac, uint8_t seed) {
  auto sizes = ssh::KeySizesFor(cipher, mac);
  EXPECT_TRUE(sizes.ok());
  ssh::DirectionKeys k;
  k.iv = ssh::SecretBytes(Counting(sizes->ivLen, seed));
  k.key = ssh::SecretBytes(Counting(sizes->keyLen, static_cast<uint8_t>(seed + 0x40)));
  k.macKey = ssh::SecretBytes(Counting(sizes->macKeyLen, static_cast<uint8_t>(seed + 0x80)));
  return k;
}

// Reads one packet from the front of wire the way a transport does: the header first, then
// the rest. Gives the payload and removes the packet from wire.
wl::Result<Bytes> ReadPacket(ssh::PacketOpener& o, uint32_t seq, Bytes& wire) {
  size_t h = o.HeaderSize();
  if (wire.size() < h) return wl::Error("short");
  auto size = o.PacketSize(seq, std::span<uint8_t>(wire.data(), h));
  if (!size) return size.error();
  if (*size > wire.size()) return wl::Error("truncated");
  auto payload = o.Open(seq, std::span<uint8_t>(wire.data(), *size));
  if (!payload) return payload.error();
  Bytes out(payload->begin(), payload->end());
  wire.erase(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(*size));
  return out;
}

// The next packet in wire opens to payload.
void ExpectOpens(ssh::PacketOpener& o, uint32_t seq, Bytes& wire, const Bytes& payload) {
  auto got = ReadPacket(o, seq, wire);
  ASSERT_TRUE(got.ok()) << "seq " << seq << ": " << got.error().msg;
  EXPECT_EQ(*got, payload) << "seq " << seq;
}

std::unique_ptr<ssh::PacketSealer> Sealer(std::string_view c, std::string_view m, const ssh::DirectionKeys& k) {
  auto s = ssh::NewSealer(c, m, k);
  EXPECT_TRUE(s.ok()) << c << " " << m;
  return s.ok() ? std::move(*s) : nullptr;
}

std::unique_ptr<ssh::PacketOpener> Opener(std::string_view c, std::string_view m, const ssh::DirectionKeys& k) {
  auto o = ssh::NewOpener(c, m, k);
  EXPECT_TRUE(o.ok()) << c << " " << m;
  return o.ok() ? std::move(*o) : nullptr;
}

Bytes OneShot(const char* evpName, ByteView key, ByteView iv, ByteView in) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), iv.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
  return out;
}

Bytes Hmac(const char* digest, ByteView key, ByteView data) {
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(),
                      out, sizeof out, &n),
            nullptr);
  return Bytes(out, out + n);
}

// AES-128-GCM of body with the packet length as AAD; gives ciphertext || tag.
Bytes GcmOneShot(ByteView key, ByteView nonce, ByteView aad, ByteView body) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(body.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, body.data(), static_cast<int>(body.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + body.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + body.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(CipherTable, NamesOrderAndSizes) {
  EXPECT_EQ(ssh::CipherNames(), (std::vector<std::string>{"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                                                          "aes128-ctr", "aes192-ctr", "aes256-ctr"}));
  EXPECT_EQ(ssh::MacNames(), (std::vector<std::string>{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha1",
                                                       "hmac-sha1-96"}));
  struct Case { std::string_view cipher, mac; size_t iv, key, macKey; bool aead; };
  const Case cases[] = {
      {"aes128-gcm@openssh.com", "ignored", 12, 16, 0, true},
      {"chacha20-poly1305@openssh.com", "", 0, 64, 0, true},
      {"aes128-ctr", "hmac-sha1", 16, 16, 20, false},
      {"aes192-ctr", "hmac-sha1-96", 16, 24, 20, false},
      {"aes256-ctr", "hmac-sha2-256-etm@openssh.com", 16, 32, 32, false},
  };
  for (const auto& c : cases) {
    auto s = ssh::KeySizesFor(c.cipher, c.mac);
    ASSERT_TRUE(s.ok()) << c.cipher;
    EXPECT_EQ(s->ivLen, c.iv) << c.cipher;
    EXPECT_EQ(s->keyLen, c.key) << c.cipher;
    EXPECT_EQ(s->macKeyLen, c.macKey) << c.cipher;
    EXPECT_EQ(ssh::IsAead(c.cipher), c.aead) << c.cipher;
  }
  EXPECT_FALSE(ssh::KeySizesFor("3des-cbc", "hmac-sha1").ok());
  EXPECT_FALSE(ssh::KeySizesFor("aes128-ctr", "hmac-md5").ok());
  // Keys of the wrong size are refused rather than truncated or read past.
  auto k = KeysFor("aes128-ctr", "hmac-sha1", 1);
  k.key.resize(15);
  EXPECT_FALSE(ssh::NewSealer("aes128-ctr", "hmac-sha1", k).ok());
}

// HMAC vectors (RFC 4231 TC1, RFC 2202 TC1) through the packet MAC: seq 0x48692054 is "Hi T",
// so seq || "here" is the vector's message "Hi There". Run twice to cover context reuse.
TEST(CipherKat, HmacThroughPacketMac) {
  struct Case { std::string_view mac, expected; };
  const Case cases[] = {
      {"hmac-sha2-256", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac-sha2-256-etm@openssh.com", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac-sha1", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"hmac-sha1-96", "b617318655057264e28bc0b6"},
  };
  Bytes key(20, 0x0b);
  for (const auto& c : cases) {
    const auto* desc = ssh::detail::FindMac(c.mac);
    ASSERT_NE(desc, nullptr);
    Bytes k = key;
    k.resize(desc->keyLen, 0);  // HMAC pads a short key with zeros: same result
    auto mac = ssh::detail::PacketMac::New(*desc, k);
    ASSERT_TRUE(mac.ok());
    for (int round = 0; round < 2; ++round) {
      Bytes out(mac->Size());
      ASSERT_TRUE(mac->Compute(0x48692054, ssh::AsBytes("here"), out.data()));
      EXPECT_EQ(ToHex(out), c.expected) << c.mac;
      EXPECT_TRUE(mac->Verify(0x48692054, ssh::AsBytes("here"), out));
      out.back() ^= 1;
      EXPECT_FALSE(mac->Verify(0x48692054, ssh::AsBytes("here"), out));
    }
  }
}

// The chacha20-poly1305@openssh.com packet vector: key 00..3f, seq 3, zero padding.
TEST(CipherKat, ChachaPoly1305Packet) {
  ZeroRandom zero;
  ssh::DirectionKeys k;
  k.key = ssh::SecretBytes(Counting(64));
  Bytes payload = Hex("05 0000000c 7373682d7573657261757468");
  Bytes wire;
  Sealer("chacha20-poly1305@openssh.com", "", k)->Seal(3, payload, wire);
  EXPECT_EQ(ToHex(wire), "fb1a9292" "86401cbb3246d702e0628979de95f73613b44cc7c0dd5f47"
                         "1c1aa53b9d6289d8dda7d6ff834f4842");
  auto o = Opener("chacha20-poly1305@openssh.com", "", k);
  ExpectOpens(*o, 3, wire, payload);
}

// AES-128-GCM with key 0 and nonce 0: the first keystream block is the GCM paper's
// test case 2 ciphertext 0388dace...; the tag (which covers the 4-byte length as AAD) and the
// second packet's incremented nonce are checked against OpenSSL directly.
TEST(CipherKat, AesGcmPacketsAndNonceCounter) {
  ZeroRandom zero;
  ssh::DirectionKeys k;
  k.key = ssh::SecretBytes(Bytes(16, 0));
  k.iv = ssh::SecretBytes(Bytes(12, 0));
  Bytes payload(11, 0);  // 1 + 11 + 4 padding = one 16-byte block
  auto s = Sealer("aes128-gcm@openssh.com", "", k);
  Bytes wire;
  s->Seal(0, payload, wire);
  ASSERT_EQ(wire.size(), 4u + 16 + 16);
  EXPECT_EQ(ToHex(ByteView(wire).subspan(0, 20)), "00000010" "0788dace60b6a392f328c2b971b2fe78");
  Bytes body = Concat({Hex("04"), Bytes(15, 0)});
  EXPECT_EQ(ToHex(ByteView(wire).subspan(4)), ToHex(GcmOneShot(Bytes(16, 0), Bytes(12, 0), Hex("00000010"), body)));

  // The invocation counter (last 8 nonce bytes) carries; the fixed 4 bytes stay.
  k.iv = ssh::SecretBytes(Hex("00010203 04050607 08090aff"));
  s = Sealer("aes128-gcm@openssh.com", "", k);
  Bytes two;
  s->Seal(7, payload, two);
  s->Seal(7, payload, two);  // the sequence number plays no part
  Bytes expected = Concat({Hex("00000010"), GcmOneShot(Bytes(16, 0), Hex("000102030405060708090aff"), Hex("00000010"), body),
                           Hex("00000010"), GcmOneShot(Bytes(16, 0), Hex("000102030405060708090b00"), Hex("00000010"), body)});
  EXPECT_EQ(ToHex(two), ToHex(expected));

  auto o = Opener("aes128-gcm@openssh.com", "", k);
  ExpectOpens(*o, 0, two, payload);
  ExpectOpens(*o, 0, two, payload);
}

// AES-128-CTR with the SP 800-38A F.5.1 key and counter: the keystream is plaintext XOR
// ciphertext of the published vector. Classic MAC over seq || packet in clear, and the
// counter runs on into the next packet (checked against OpenSSL as one stream).
TEST(CipherKat, AesCtrPacketsWithMac) {
  ZeroRandom zero;
  ssh::DirectionKeys k;
  k.key = ssh::SecretBytes(Hex("2b7e151628aed2a6abf7158809cf4f3c"));
  k.iv = ssh::SecretBytes(Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  k.macKey = ssh::SecretBytes(Counting(32, 0x80));
  Bytes p = Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51");
  Bytes c = Hex("874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff");
  Bytes payload = Counting(23, 0x30);  // 4 + 1 + 23 + 4 = 32 bytes
  Bytes clear = Concat({Hex("0000001c 04"), payload, Bytes(4, 0)});
  ASSERT_EQ(clear.size(), 32u);

  auto s = Sealer("aes128-ctr", "hmac-sha2-256", k);
  Bytes wire;
  s->Seal(5, payload, wire);
  s->Seal(6, payload, wire);
  ASSERT_EQ(wire.size(), 2 * (32u + 32));
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(wire[i], clear[i] ^ p[i] ^ c[i]) << i;
  EXPECT_EQ(ToHex(ByteView(wire).subspan(32, 32)), ToHex(Hmac("SHA256", k.macKey.view(), Concat({Hex("00000005"), clear}))));
  Bytes stream = OneShot("AES-128-CTR", k.key.view(), k.iv.view(), Concat({clear, clear}));
  EXPECT_EQ(ToHex(ByteView(wire).subspan(64, 32)), ToHex(ByteView(stream).subspan(32, 32)));
  EXPECT_EQ(ToHex(ByteView(wire).subspan(96, 32)), ToHex(Hmac("SHA256", k.macKey.view(), Concat({Hex("00000006"), clear}))));

  auto o = Opener("aes128-ctr", "hmac-sha2-256", k);
  ExpectOpens(*o, 5, wire, payload);
  ExpectOpens(*o, 6, wire, payload);
}

// Encrypt-then-MAC: the length stays in clear, the body is aligned to 16 without it, and the
// MAC covers seq || length || ciphertext.
TEST(CipherKat, AesCtrEncryptThenMac) {
  ZeroRandom zero;
  auto k = KeysFor("aes256-ctr", "hmac-sha2-256-etm@openssh.com", 9);
  Bytes payload = Counting(10);  // 1 + 10 + 5 = 16
  Bytes wire;
  Sealer("aes256-ctr", "hmac-sha2-256-etm@openssh.com", k)->Seal(0xfffffffe, payload, wire);
  ASSERT_EQ(wire.size(), 4u + 16 + 32);
  Bytes body = Concat({Hex("05"), payload, Bytes(5, 0)});
  Bytes enc = OneShot("AES-256-CTR", k.key.view(), k.iv.view(), body);
  EXPECT_EQ(ToHex(ByteView(wire).subspan(0, 20)), "00000010" + ToHex(enc));
  EXPECT_EQ(ToHex(ByteView(wire).subspan(20)),
            ToHex(Hmac("SHA256", k.macKey.view(), Concat({Hex("fffffffe 00000010"), enc}))));
}

struct Combo {
  std::string cipher, mac;
};

std::vector<Combo> AllCombos() {
  std::vector<Combo> v;
  for (const auto& c : ssh::CipherNames()) {
    for (const auto& m : ssh::MacNames()) v.push_back({c, m});
  }
  return v;
}

// Every cipher with every MAC: a run of packets of awkward sizes across the sequence-number
// wrap, the alignment each mode requires, and a flipped bit anywhere failing the packet.
TEST(CipherRoundTrip, EveryCipherAndMac) {
  const size_t sizes[] = {0, 1, 7, 15, 16, 17, 255, 4096, 32768, 35000};
  for (const auto& combo : AllCombos()) {
    SCOPED_TRACE(combo.cipher + " / " + combo.mac);
    auto k = KeysFor(combo.cipher, combo.mac, 3);
    auto s = Sealer(combo.cipher, combo.mac, k);
    auto o = Opener(combo.cipher, combo.mac, k);
    const auto* c = ssh::detail::FindCipher(combo.cipher);
    const auto* m = ssh::detail::FindMac(combo.mac);
    bool excluded = c->aead || m->etm;
    size_t trailer = c->aead ? 16 : m->outLen;

    uint32_t seq = 0xfffffffb;
    Bytes wire;
    for (size_t n : sizes) {
      Bytes payload = Counting(n, static_cast<uint8_t>(n));
      size_t before = wire.size();
      s->Seal(seq, payload, wire);
      size_t packet = wire.size() - before - trailer;
      EXPECT_EQ((packet - (excluded ? 4 : 0)) % c->blockSize, 0u) << n;
      EXPECT_GE(packet - 5 - n, 4u) << n;
      ExpectOpens(*o, seq, wire, payload);
      EXPECT_TRUE(wire.empty()) << n;
      ++seq;
    }

    // A damaged packet fails, wherever the damage is: length, body, or MAC/tag.
    Bytes payload = Counting(100);
    Bytes good;
    s->Seal(seq, payload, good);
    for (size_t pos : {size_t{0}, size_t{3}, size_t{4}, good.size() / 2, good.size() - trailer, good.size() - 1}) {
      auto k2 = KeysFor(combo.cipher, combo.mac, 3);
      auto fresh = Opener(combo.cipher, combo.mac, k2);
      // Bring a fresh opener to the same point in the stream.
      auto s2 = Sealer(combo.cipher, combo.mac, k2);
      Bytes replay;
      for (uint32_t i = 0; i < std::size(sizes); ++i) {
        s2->Seal(0xfffffffb + i, Counting(sizes[i], static_cast<uint8_t>(sizes[i])), replay);
        ASSERT_TRUE(ReadPacket(*fresh, 0xfffffffb + i, replay).ok());
      }
      Bytes bad = good;
      bad[pos] ^= 0x20;
      EXPECT_FALSE(ReadPacket(*fresh, seq, bad).ok()) << "byte " << pos;
    }
  }
}

// A packet opened under another sequence number fails (GCM does not use the sequence
// number; its own nonce counter makes a packet out of order fail instead).
TEST(CipherRoundTrip, WrongSequenceOrOrderFails) {
  for (const auto& cipher : ssh::CipherNames()) {
    SCOPED_TRACE(cipher);
    auto k = KeysFor(cipher, "hmac-sha1", 4);
    auto s = Sealer(cipher, "hmac-sha1", k);
    Bytes first, second;
    s->Seal(10, Counting(40), first);
    s->Seal(11, Counting(40), second);
    auto o = Opener(cipher, "hmac-sha1", k);
    if (cipher == "aes128-gcm@openssh.com") {
      EXPECT_FALSE(ReadPacket(*o, 11, second).ok());
    } else {
      EXPECT_FALSE(ReadPacket(*o, 11, first).ok());
    }
  }
}

// Lengths above 262144, misaligned or too short are refused from the header alone.
TEST(CipherLimits, PacketLengthChecks) {
  // Plain packets: length included in the 8-byte alignment.
  struct Case { uint32_t len; bool ok; };
  const Case plain[] = {{12, true}, {262140, true}, {4, false}, {13, false}, {262148, false}, {0xffffffff, false}};
  auto po = ssh::NewPlainOpener();
  EXPECT_EQ(po->HeaderSize(), 8u);
  for (const auto& c : plain) {
    Bytes h(8, 0);
    wl::StoreBe32(h.data(), c.len);
    auto r = po->PacketSize(0, h);
    EXPECT_EQ(r.ok(), c.ok) << c.len;
    if (r.ok()) {
      EXPECT_EQ(*r, c.len + 4u);
    }
  }
  // Every keyed mode refuses a too large packet that a sealer made, before reading its body.
  Bytes big(270000, 0x55);
  for (const auto& combo : AllCombos()) {
    auto k = KeysFor(combo.cipher, combo.mac, 5);
    Bytes wire;
    Sealer(combo.cipher, combo.mac, k)->Seal(0, big, wire);
    auto o = Opener(combo.cipher, combo.mac, k);
    auto r = o->PacketSize(0, std::span<uint8_t>(wire.data(), o->HeaderSize()));
    ASSERT_FALSE(r.ok()) << combo.cipher;
    EXPECT_NE(r.error().msg.find("too large"), std::string::npos) << r.error().msg;
  }
}

// Padding comes from the random source: the same payload never gets the same padding, also
// across the refills of the sealer's pool.
TEST(CipherLimits, PaddingIsRandom) {
  auto s = ssh::NewPlainSealer();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Bytes wire;
    s->Seal(0, Counting(3), wire);  // 4 + 1 + 3 + 8 = 16: eight padding bytes
    ASSERT_EQ(wire.size(), 16u);
    EXPECT_EQ(wire[4], 8);
    seen.insert(ToHex(ByteView(wire).subspan(8)));
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Padding length below 4 or not leaving room for itself is refused.
TEST(CipherLimits, PaddingChecks) {
  struct Case { std::string_view packet; bool ok; };
  const Case cases[] = {
      {"0000000c 04 01020304050607 00000000", true},    // 7 bytes payload, 4 padding
      {"0000000c 0b 0000000000000000000000", true},     // empty payload
      {"0000000c 03 0102030405060708 000000", false},   // padding below 4
      {"0000000c 0c 0000000000000000000000", false},    // padding covers the whole packet
      {"0000000c ff 0000000000000000000000", false},
  };
  for (const auto& c : cases) {
    Bytes wire = Hex(c.packet);
    ASSERT_EQ(wire.size(), 16u) << c.packet;
    auto o = ssh::NewPlainOpener();
    auto r = ReadPacket(*o, 0, wire);
    EXPECT_EQ(r.ok(), c.ok) << c.packet;
  }
}

}  // namespace
