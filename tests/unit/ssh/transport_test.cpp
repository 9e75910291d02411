// The transport state machine driven in memory through the phases that run in plain
// packets: identification, our KEXINIT, the first-packet rules, negotiation failures, EOF.
#include <gtest/gtest.h>

#include <cstring>

#include "ssh/cipher.h"
#include "ssh/ident.h"
#include "ssh/negotiate.h"
#include "ssh/transport.h"
#include "transport_driver.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;

TEST(Ident, Lines) {
  struct Case {
    std::string input;
    ssh::IdentReader::State state;
    std::string line;     // when Done
    // Skipped lines count as consumed: hello, world and SSH-2.0-x take 6 + 7 + 10 = 23 bytes, and
    // the trailing K is left for whoever reads next.
    size_t consumed;      // bytes taken
  };
  const std::string filler(200, 'x');
  // The limit of 255 bytes covers the skipped lines as well as the identification. In at255 the
  // sum 236 + 1 + 18 just fits; here four more filler bytes push the line's end past the limit, so
  // the reader stops at 255 although the SSH line itself is short.
  const std::string exact = std::string(240, 'y') + "\nSSH-2.0-abcdefghi\n";  // ends at byte 259
  const std::string at255 = std::string(236, 'y') + "\nSSH-2.0-abcdefghi\n";  // ends at byte 255
  const Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\nrest", ssh::IdentReader::State::Done, "SSH-2.0-OpenSSH_9.2", 21},
      {"hello\nworld\r\nSSH-2.0-x\nK", ssh::IdentReader::State::Done, "SSH-2.0-x", 23},
      {"SSH-1.5-old\n", ssh::IdentReader::State::Done, "SSH-1.5-old", 12},  // version not judged here
      {"SSH\nSSH-\n", ssh::IdentReader::State::Done, "SSH-", 9},
      {"SSH-2.0-a\r\r\n", ssh::IdentReader::State::Done, "SSH-2.0-a\r", 12},
      {"SSH-2.0-partial", ssh::IdentReader::State::NeedMore, "", 15},
      {at255, ssh::IdentReader::State::Done, "SSH-2.0-abcdefghi", 255},
      {exact, ssh::IdentReader::State::Overflow, "", 255},
      {std::string(255, 'z'), ssh::IdentReader::State::Overflow, "", 255},
      {filler + "\n" + filler, ssh::IdentReader::State::Overflow, "", 255},
  };
  for (const auto& c : cases) {
    ssh::IdentReader r;
    size_t used = 0;
    auto st = r.Consume(ssh::AsBytes(c.input), &used);
    EXPECT_EQ(st, c.state) << c.input;
    EXPECT_EQ(used, c.consumed) << c.input;
    if (st == ssh::IdentReader::State::Done) {
      EXPECT_EQ(r.Line(), c.line);
    }
  }
  // Byte-by-byte feeding reaches the same result.
  ssh::IdentReader r;
  // Each call sees a single byte, so the reader has to carry the unfinished line, and the fact
  // that junk was skipped, from one call to the next.
  std::string in = "junk\nSSH-2.0-x\r\n";
  for (char ch : in) {
    size_t used = 0;
    (void)r.Consume(ssh::AsBytes(std::string_view(&ch, 1)), &used);
  }
  EXPECT_EQ(r.state(), ssh::IdentReader::State::Done);
  EXPECT_EQ(r.Line(), "SSH-2.0-x");
}

using sshtest::Drive;

// Plain packets as a client sends them before the first NEWKEYS.
struct PlainClient {
  // Each call uses up a sequence number, so packets must be fed in the order they were built.
  Bytes Packet(ByteView payload) {
    Bytes out;
    sealer->Seal(seq++, payload, out);
    return out;
  }
  // Starts from the server's own message, so the other algorithm lists agree and only the key
  // exchange names decide the outcome. Replacing the list also drops the server's strict marker.
  Bytes KexInit(std::vector<std::string> kex) {
    ssh::KexInitMsg m = ssh::ServerKexInit();
    m.kex = std::move(kex);
    return Packet(ssh::EncodeKexInit(m));
  }
  std::unique_ptr<ssh::PacketSealer> sealer = ssh::NewPlainSealer();
  uint32_t seq = 0;
};

class Plain : public ::testing::Test {
 protected:
  static ssh::ServerConfig Config() {
    ssh::ServerConfig c;
    c.serverVersion = "SSH-2.0-Velorinth_Wickerlight";
    return c;
  }
  wl::Status Feed(ByteView bytes) { return Drive(t, bytes); }
  wl::Status Feed(std::string_view s) { return Drive(t, ssh::AsBytes(s)); }
  Bytes Packet(ByteView payload) { return client.Packet(payload); }
  Bytes KexInit(std::vector<std::string> kex) { return client.KexInit(std::move(kex)); }

  // Members are initialised in declaration order, so cfg has to stay above t, which is constructed
  // from it.
  ssh::ServerConfig cfg = Config();
  ssh::Transport t{cfg};
  PlainClient client;
};

TEST_F(Plain, SendsIdentificationThenKexInitAfterClientLine) {
  std::string ident = "SSH-2.0-Velorinth_Wickerlight\r\n";
  // The server speaks first: its identification is in the output before any client byte arrives.
  ASSERT_EQ(std::string(t.Output().begin(), t.Output().end()), ident);
  ASSERT_TRUE(Feed("some banner\nSSH-2.0-Test").ok());
  EXPECT_EQ(t.Output().size(), ident.size());  // nothing more until the line has ended
  ASSERT_TRUE(Feed("\r\n").ok());
  EXPECT_EQ(t.ClientVersion(), "SSH-2.0-Test");
  // The KEXINIT follows in a plain packet.
  auto opener = ssh::NewPlainOpener();
  // Output accumulates over the whole session, so the identification is cut off to reach the first
  // packet.
  Bytes rest(t.Output().begin() + ident.size(), t.Output().end());
  auto size = opener->PacketSize(0, std::span<uint8_t>(rest).first(opener->HeaderSize()));
  ASSERT_TRUE(size.ok());
  // The size worked out from the header alone equals everything that is left, which shows that
  // exactly one packet was sent.
  ASSERT_EQ(*size, rest.size());
  auto payload = opener->Open(0, rest);
  ASSERT_TRUE(payload.ok());
  ssh::KexInitMsg m;
  ASSERT_TRUE(ssh::ParseKexInit(*payload, m));
  EXPECT_EQ(m.kex.back(), "kex-strict-s-v00@openssh.com");
}

TEST_F(Plain, OverflowText) {
  // No newline comes within the first 255 bytes, so the reader's overflow surfaces as an error of
  // the transport.
  auto st = Feed(std::string(300, 'a'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "ssh: overflow reading version string");
}

TEST(PlainRules, FirstPacketAndStrictKex) {
  const std::vector<std::string> plainKex = {"curve25519-sha256@libssh.org"};
  const std::vector<std::string> strictKex = {"curve25519-sha256@libssh.org", "kex-strict-c-v00@openssh.com"};
  enum Kind { kIgnore, kPlainKexInit, kStrictKexInit, kServiceRequest, kDebug, kGuessRight, kGuessWrong, kBogusInit };
  struct Case {
    std::string name;
    std::vector<Kind> packets;
    std::string error;  // "" when accepted, "*" for any error
  };
  const Case cases[] = {
      {"kexinit first", {kPlainKexInit}, ""},
      {"ignore and debug before a plain kexinit are dropped", {kIgnore, kDebug, kPlainKexInit}, ""},
      {"service request first", {kServiceRequest}, "ssh: first packet should be msgKexInit"},
      {"ignore before a strict kexinit", {kIgnore, kStrictKexInit},
       "ssh: strict key exchange: KEXINIT was not the first packet"},
      {"ignore during a strict first exchange", {kStrictKexInit, kIgnore},
       "ssh: strict key exchange: unexpected message type 2 during the initial key exchange"},
      {"ignore during a plain first exchange is dropped", {kPlainKexInit, kIgnore}, ""},
      {"service request during a plain first exchange", {kPlainKexInit, kServiceRequest},
       "ssh: unexpected message type 5 during key exchange"},
      {"second kexinit during the exchange", {kPlainKexInit, kPlainKexInit},
       "ssh: unexpected KEXINIT during key exchange"},
      {"a wrongly guessed packet is discarded", {kGuessWrong, kBogusInit}, ""},
      {"a rightly guessed packet is the exchange's own", {kGuessRight, kBogusInit}, "*"},
  };
  // Sets the flag saying that a guessed packet follows. The guess concerns the first name; the
  // second is one the server accepts by itself, as the plain cases show, so negotiation can
  // succeed even when the guess is wrong.
  auto guess = [](PlainClient& client, std::string first) {
    ssh::KexInitMsg m = ssh::ServerKexInit();
    m.kex = {std::move(first), "curve25519-sha256@libssh.org"};
    m.firstKexFollows = true;
    return client.Packet(ssh::EncodeKexInit(m));
  };
  for (const auto& c : cases) {
    ssh::ServerConfig cfg;
    cfg.serverVersion = "SSH-2.0-x";
    // A new transport and client for each case, so that sequence numbers and exchange state start
    // afresh.
    ssh::Transport t(cfg);
    PlainClient client;
    std::string ident = "SSH-2.0-client\r\n";
    Bytes all(ident.begin(), ident.end());
    for (Kind k : c.packets) {
      Bytes pkt;
      switch (k) {
        case kIgnore: pkt = client.Packet(Bytes{2, 0, 0, 0, 0}); break;
        case kPlainKexInit: pkt = client.KexInit(plainKex); break;
        case kStrictKexInit: pkt = client.KexInit(strictKex); break;
        case kServiceRequest: pkt = client.Packet(Bytes{5, 0, 0, 0, 0}); break;
        case kDebug: pkt = client.Packet(Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0}); break;
        case kGuessRight: pkt = guess(client, "curve25519-sha256@libssh.org"); break;
        case kGuessWrong: pkt = guess(client, "ecdh-sha2-nistp256"); break;
        // A key exchange init whose public value is one byte long, where Curve25519 needs 32. It
        // passes only if it is thrown away unread, so this one packet tells a discarded guess from
        // a processed one.
        case kBogusInit: pkt = client.Packet(Bytes{30, 0, 0, 0, 1, 7}); break;
      }
      all.insert(all.end(), pkt.begin(), pkt.end());
    }
    // Identification and packets arrive in one buffer, so the transport must go from reading lines
    // to reading packets within the same input.
    wl::Status result = Drive(t, all);
    if (c.error.empty()) {
      // The streamed text is evaluated only on failure, so error() is not called on an ok status.
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(result.error().message(), c.error) << c.name;
      }
    }
  }
}

TEST_F(Plain, NoCommonHostKeyEndsTheExchange) {
  ssh::KexInitMsg m = ssh::ServerKexInit();
  // The only list that differs from the server's, so negotiation fails at the host key and nowhere
  // else.
  m.hostKey = {"ssh-rsa"};
  ASSERT_TRUE(Feed("SSH-2.0-c\r\n").ok());
  auto st = Feed(Packet(ssh::EncodeKexInit(m)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "ssh: no common algorithm for host key; client offered: [ssh-rsa], server offered: [ecdsa-sha2-nistp256]");
}

TEST_F(Plain, EofTexts) {
  EXPECT_TRUE(t.EofError().IsEof());
  ASSERT_TRUE(Feed("SSH-2.0-c\r\n").ok());
  EXPECT_EQ(t.EofError().message(), "EOF");
  Bytes k = KexInit({"curve25519-sha256@libssh.org"});
  // Three bytes do not even fill the four-byte length field, so the stream would end inside a
  // packet.
  ASSERT_TRUE(Feed(ByteView(k).first(3)).ok());
  EXPECT_EQ(t.EofError().message(), "unexpected EOF");
  // The rest completes the packet. EOF is plain again on a packet boundary, even though the key
  // exchange is still unfinished.
  ASSERT_TRUE(Feed(ByteView(k).subspan(3)).ok());
  EXPECT_EQ(t.EofError().message(), "EOF");
}

TEST_F(Plain, PeerDisconnectText) {
  ASSERT_TRUE(Feed("SSH-2.0-c\r\n").ok());
  Bytes d;
  // Message type, reason code, description and language tag; the error text carries the reason and
  // the description but not the tag.
  wl::WireWriter(d).U8(1).U32(11).String("bye now").String("");
  auto st = Feed(Packet(d));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "ssh: disconnect, reason 11: bye now");
}

}  // namespace
