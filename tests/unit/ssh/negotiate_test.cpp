/*
 * Checks how a client's KEXINIT is matched against the server's, with no connection or keys
 * involved. Client() builds an offer that shares an algorithm with the server in every slot it
 * fills; a test replaces the lists it is about and passes the result, client first, to Negotiate
 * or GuessedPacketIsWrong together with ServerKexInit(). Encoding and parsing are tested through a
 * round trip and through damaged messages. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ssh/negotiate.h"

namespace {

using Names = std::vector<std::string>;

// Each list serves both directions; a test that needs them to differ overwrites one field
// afterwards. The language lists keep their defaults.
ssh::KexInitMsg Client(Names kex = {"curve25519-sha256@libssh.org"}, Names hostKey = {"ecdsa-sha2-nistp256"},
                       Names cipher = {"aes128-ctr"}, Names mac = {"hmac-sha2-256"}) {
  ssh::KexInitMsg m;
  m.kex = std::move(kex);
  m.hostKey = std::move(hostKey);
  // The assignment runs from right to left: cipher is moved into cipherS2C, and cipherC2S is then
  // copied from that, so the moved-from argument is not read again.
  m.cipherC2S = m.cipherS2C = std::move(cipher);
  m.macC2S = m.macS2C = std::move(mac);
  m.compC2S = m.compS2C = {"none"};
  return m;
}

TEST(Negotiate, OurKexInitListsInOrder) {
  ssh::KexInitMsg m = ssh::ServerKexInit();
  ssh::KexInitMsg back;
  // The lists are checked after encoding and parsing, so the test sees what a client would read,
  // not just what the struct holds.
  ASSERT_TRUE(ssh::ParseKexInit(ssh::EncodeKexInit(m), back));
  EXPECT_EQ(back.kex, (Names{"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                             "ecdh-sha2-nistp521", "diffie-hellman-group14-sha1", "kex-strict-s-v00@openssh.com"}));
  EXPECT_EQ(back.hostKey, Names{"ecdsa-sha2-nistp256"});
  const Names ciphers{"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr"};
  const Names macs{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256", "hmac-sha1", "hmac-sha1-96"};
  EXPECT_EQ(back.cipherC2S, ciphers);
  EXPECT_EQ(back.cipherS2C, ciphers);
  EXPECT_EQ(back.macC2S, macs);
  EXPECT_EQ(back.macS2C, macs);
  EXPECT_EQ(back.compC2S, Names{"none"});
  EXPECT_EQ(back.compS2C, Names{"none"});
  EXPECT_TRUE(back.langC2S.empty());
  EXPECT_TRUE(back.langS2C.empty());
  EXPECT_FALSE(back.firstKexFollows);
  EXPECT_EQ(back.reserved, 0u);
  // A second call has to bring another cookie, since the cookie makes each exchange hash unique.
  EXPECT_NE(m.cookie, ssh::ServerKexInit().cookie);
}

TEST(Negotiate, ClientOrderDecidesPerSlot) {
  // The server lists ecdh-sha2-nistp256 before group14 and aes128-gcm before aes256-ctr; the
  // client has both pairs the other way round, and its order must win. The two leading markers and
  // ssh-ed25519 have to be passed over without an error.
  auto c = Client({"ext-info-c", "kex-strict-c-v00@openssh.com", "diffie-hellman-group14-sha1", "ecdh-sha2-nistp256"},
                  {"ssh-ed25519", "ecdsa-sha2-nistp256"}, {"aes256-ctr", "aes128-gcm@openssh.com"},
                  {"hmac-sha1", "hmac-sha2-256"});
  c.cipherS2C = {"chacha20-poly1305@openssh.com", "aes128-ctr"};
  c.macS2C = {"umac-64@openssh.com"};  // no common MAC: fine, the cipher is AEAD
  auto a = ssh::Negotiate(c, ssh::ServerKexInit());
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->kex, "diffie-hellman-group14-sha1");
  EXPECT_EQ(a->hostKey, "ecdsa-sha2-nistp256");
  EXPECT_EQ(a->cipherC2S, "aes256-ctr");
  EXPECT_EQ(a->macC2S, "hmac-sha1");
  EXPECT_EQ(a->cipherS2C, "chacha20-poly1305@openssh.com");
  // An AEAD cipher authenticates by itself, so the MAC name stays empty in this direction while
  // the other one still gets hmac-sha1.
  EXPECT_EQ(a->macS2C, "");
  EXPECT_EQ(a->compC2S, "none");
}

TEST(Negotiate, NoCommonAlgorithmTexts) {
  struct Case {
    ssh::KexInitMsg client;
    std::string text;
  };
  auto noComp = Client();
  // Only one direction is changed, so the text has to name server to client.
  noComp.compS2C = {"zlib@openssh.com"};
  auto strictOnly = Client({"kex-strict-s-v00@openssh.com", "diffie-hellman-group1-sha1"});
  // The cipher and MAC cases break both directions at once and expect the client to server text,
  // so that direction is examined first. Names appear in offer order, separated by spaces.
  const Case cases[] = {
      {Client({"curve25519-sha256@libssh.org"}, {"ssh-rsa"}),
       "ssh: no common algorithm for host key; client offered: [ssh-rsa], server offered: [ecdsa-sha2-nistp256]"},
      {Client({"curve25519-sha256@libssh.org"}, {"ecdsa-sha2-nistp256"}, {"3des-cbc"}),
       "ssh: no common algorithm for client to server cipher; client offered: [3des-cbc], server offered: "
       "[aes128-gcm@openssh.com chacha20-poly1305@openssh.com aes128-ctr aes192-ctr aes256-ctr]"},
      {Client({"curve25519-sha256@libssh.org"}, {"ecdsa-sha2-nistp256"}, {"aes128-ctr"}, {"hmac-md5", "umac-64@openssh.com"}),
       "ssh: no common algorithm for client to server MAC; client offered: [hmac-md5 umac-64@openssh.com], server "
       "offered: [hmac-sha2-256-etm@openssh.com hmac-sha2-256 hmac-sha1 hmac-sha1-96]"},
      {noComp,
       "ssh: no common algorithm for server to client compression; client offered: [zlib@openssh.com], server "
       "offered: [none]"},
      // A marker is never a method, even when both sides list it.
      {strictOnly,
       "ssh: no common algorithm for key exchange; client offered: [kex-strict-s-v00@openssh.com "
       "diffie-hellman-group1-sha1], server offered: [curve25519-sha256@libssh.org ecdh-sha2-nistp256 "
       "ecdh-sha2-nistp384 ecdh-sha2-nistp521 diffie-hellman-group14-sha1 kex-strict-s-v00@openssh.com]"},
  };
  for (const auto& c : cases) {
    auto a = ssh::Negotiate(c.client, ssh::ServerKexInit());
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().message(), c.text);
  }
  auto s2c = Client();
  // Client to server still matches here, which lets the check reach the other direction.
  s2c.cipherS2C = {"aes256-cbc"};
  auto a = ssh::Negotiate(s2c, ssh::ServerKexInit());
  ASSERT_FALSE(a.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(a.error().message().rfind("ssh: no common algorithm for server to client cipher; client offered: [aes256-cbc]", 0), 0u);
}

// A client may send its first key exchange packet before it knows the outcome. The guess counts as
// wrong when the first key exchange method or the first host key algorithm differs between the two
// lists, even if negotiation would still succeed.
TEST(Negotiate, GuessedPacketRule) {
  auto server = ssh::ServerKexInit();
  struct Case {
    bool follows;
    Names kex, hostKey;
    bool wrong;
  };
  // The first case has a different first method, but no guess was sent, so nothing is wrong. The
  // last one agrees on the method and fails on ssh-ed25519 standing first among the host keys.
  const Case cases[] = {
      {false, {"ecdh-sha2-nistp256"}, {"ecdsa-sha2-nistp256"}, false},
      {true, {"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256"}, {"ecdsa-sha2-nistp256"}, false},
      {true, {"ecdh-sha2-nistp256", "curve25519-sha256@libssh.org"}, {"ecdsa-sha2-nistp256"}, true},
      {true, {"curve25519-sha256@libssh.org"}, {"ssh-ed25519", "ecdsa-sha2-nistp256"}, true},
  };
  for (const auto& c : cases) {
    auto m = Client(c.kex, c.hostKey);
    m.firstKexFollows = c.follows;
    EXPECT_EQ(ssh::GuessedPacketIsWrong(m, server), c.wrong) << c.kex[0] << " " << c.hostKey[0];
  }
}

TEST(Negotiate, MalformedKexInitRefused) {
  auto good = ssh::EncodeKexInit(Client());
  ssh::KexInitMsg m;
  ASSERT_TRUE(ssh::ParseKexInit(good, m));
  // 1 leaves just the message number; 17 adds the 16-byte cookie and ends before the first list;
  // the last cut takes one byte off the closing reserved field.
  for (size_t cut : {size_t{1}, size_t{17}, good.size() - 1}) {
    EXPECT_FALSE(ssh::ParseKexInit(ssh::ByteView(good).first(cut), m)) << cut;
  }
  // The encoder writes this single name as it stands, and on the wire it reads as three names with
  // an empty one in the middle, which the parser must refuse.
  auto empty = Client({"a,,b"});
  EXPECT_FALSE(ssh::ParseKexInit(ssh::EncodeKexInit(empty), m));
}

}  // namespace
