// The transport and the authentication dialogue against an in-memory client that runs real
// key exchanges: keys in use, strict key exchange sequence numbers, rekeying started by
// either side, hold-back of outgoing messages while an exchange runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ssh/auth.h"
#include "ssh/hostkey.h"
#include "ssh/transport.h"
#include "test_client.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;

using MemClient = sshtest::Client;

Bytes Channel(uint8_t type, uint32_t n) {
  Bytes b;
  wl::WireWriter(b).U8(type).U32(n);
  return b;
}

class Session : public ::testing::TestWithParam<std::tuple<bool, std::string, std::string>> {
 protected:
  static ssh::ServerConfig Config() {
    ssh::ServerConfig c;
    c.serverVersion = "SSH-2.0-Velorinth_Wickerlight";
    auto key = ssh::GenerateP256Key();
    auto hk = ssh::HostKey::FromPrivateKey(std::move(*key));
    c.hostKey = *hk;
    return c;
  }
  ssh::ServerConfig cfg = Config();
};

TEST_P(Session, KeysRekeysAndHoldBack) {
  auto [strict, cipher, mac] = GetParam();
  ssh::Transport t(cfg);
  MemClient c(t, strict, cipher, mac);
  c.Handshake();
  ASSERT_TRUE(c.status.ok()) << c.status.error().message();
  EXPECT_TRUE(t.FirstKexDone());
  EXPECT_EQ(t.StrictKex(), strict);

  // Messages flow both ways under the new keys (with strict kex only if both sides reset
  // their sequence numbers).
  c.Send(Channel(94, 1));
  ASSERT_TRUE(c.status.ok()) << c.status.error().message();
  ASSERT_EQ(c.delivered.size(), 1u);
  EXPECT_EQ(c.delivered[0], Channel(94, 1));
  t.Send(Channel(94, 2));
  auto m = c.Receive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Channel(94, 2));

  // IGNORE and DEBUG are dropped once keys are in use.
  c.Send(Bytes{ssh::kMsgIgnore, 0, 0, 0, 0});
  EXPECT_EQ(c.delivered.size(), 1u);

  // A client-started exchange: while it runs, the server's messages are held back and
  // leave in order afterwards.
  c.Send(Channel(94, 3));  // before the client's KEXINIT
  c.Exchange();
  ASSERT_TRUE(c.status.ok()) << c.status.error().message();
  EXPECT_EQ(t.KexCount(), 2u);
  EXPECT_EQ(c.delivered.back(), Channel(94, 3));
  EXPECT_TRUE(c.others.empty());
}

TEST_P(Session, HeldMessagesKeepTheirOrder) {
  auto [strict, cipher, mac] = GetParam();
  ssh::Transport t(cfg);
  MemClient c(t, strict, cipher, mac);
  c.Handshake();
  ASSERT_TRUE(c.status.ok());
  t.Send(Channel(94, 1));
  // The client's KEXINIT makes the server answer with its own and hold back the rest.
  Bytes kexinit = c.KexInit();
  c.Send(kexinit);
  ASSERT_TRUE(t.KexRunning());
  for (uint32_t i = 2; i <= 5; ++i) t.Send(Channel(94, i));
  EXPECT_GT(t.HeldBytes(), 0u);
  auto first = c.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Channel(94, 1));
  auto theirs = c.Receive();
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ((*theirs)[0], ssh::kMsgKexInit);
  EXPECT_FALSE(c.Receive().has_value());  // nothing else until the exchange is over
  // Finish the exchange the client started (its KEXINIT is already out).
  c.FinishExchange(kexinit, *theirs);
  ASSERT_TRUE(c.status.ok()) << c.status.error().message();
  EXPECT_EQ(t.HeldBytes(), 0u);
  std::vector<Bytes> got(c.others.begin(), c.others.end());
  while (auto more = c.Receive()) got.push_back(*more);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], Channel(94, i + 2));
}

TEST_P(Session, ServerStartsExchangeByPacketCountAndBytes) {
  auto [strict, cipher, mac] = GetParam();
  for (bool byBytes : {false, true}) {
    ssh::ServerConfig limited = cfg;
    if (byBytes) {
      // Only the budget of the negotiated cipher's family is low.
      bool chacha = cipher.starts_with("chacha");
      limited.rekeyLimits.aesBytes = chacha ? uint64_t{1} << 40 : 4096;
      limited.rekeyLimits.chachaBytes = chacha ? 4096 : uint64_t{1} << 40;
    } else {
      limited.rekeyLimits.packets = 8;
    }
    ssh::Transport t(limited);
    MemClient c(t, strict, cipher, mac);
    c.Handshake();
    ASSERT_TRUE(c.status.ok());
    Bytes big = Channel(94, 0);
    big.resize(1000, 0x5a);
    int sent = 0;
    while (!t.KexRunning() && sent < 100) {
      t.Send(big);
      ++sent;
    }
    ASSERT_TRUE(t.KexRunning()) << "by bytes " << byBytes;
    EXPECT_LE(sent, 8);
    t.Send(Channel(94, 77));  // held back
    std::vector<Bytes> before;
    std::optional<Bytes> theirs;
    while (auto m = c.Receive()) {
      if ((*m)[0] == ssh::kMsgKexInit) {
        theirs = *m;
        break;
      }
      before.push_back(*m);
    }
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(before.size(), static_cast<size_t>(sent));
    c.AnswerExchange(*theirs);
    ASSERT_TRUE(c.status.ok()) << c.status.error().message();
    auto held = c.others.empty() ? c.Receive() : std::optional<Bytes>(c.others.front());
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(*held, Channel(94, 77));
    EXPECT_EQ(t.KexCount(), 2u);
  }
}

// Between the client's KEXINIT and its NEWKEYS only transport messages (1 to 49) other than
// the service request and accept may come; before the client's KEXINIT (the server started
// the exchange) anything may.
TEST_P(Session, OnlyTransportMessagesBetweenClientKexInitAndNewKeys) {
  auto [strict, cipher, mac] = GetParam();
  enum Step { kKexInit, kKexDhInit, kIgnore, kData, kUserauth, kZero, kServiceRequest };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string error;  // "" when the connection goes on
  };
  const Case cases[] = {
      {"authentication request after KEXINIT", {kKexInit, kUserauth}, "ssh: unexpected message type 50 during key exchange"},
      {"channel data after KEXINIT", {kKexInit, kData}, "ssh: unexpected message type 94 during key exchange"},
      {"channel data before NEWKEYS", {kKexInit, kKexDhInit, kData}, "ssh: unexpected message type 94 during key exchange"},
      {"message number 0 after KEXINIT", {kKexInit, kZero}, "ssh: unexpected message type 0 during key exchange"},
      {"service request after KEXINIT", {kKexInit, kServiceRequest}, "ssh: unexpected message type 5 during key exchange"},
      {"IGNORE after KEXINIT", {kKexInit, kIgnore}, ""},
  };
  for (const auto& c : cases) {
    ssh::Transport t(cfg);
    MemClient client(t, strict, cipher, mac);
    client.Handshake();
    ASSERT_TRUE(client.status.ok());
    sshtest::KexClient kc(sshtest::kClientKex);
    for (Step step : c.steps) {
      switch (step) {
        case kKexInit: client.Send(client.KexInit()); break;
        case kKexDhInit: client.Send(kc.init); break;
        case kIgnore: client.Send(Bytes{ssh::kMsgIgnore, 0, 0, 0, 0}); break;
        case kData: client.Send(Channel(94, 0)); break;
        case kUserauth: client.Send(Bytes{50, 0, 0, 0, 0}); break;
        case kZero: client.Send(Bytes{0}); break;
        case kServiceRequest: client.Send(Bytes{5, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'}); break;
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(client.status.ok()) << c.name;
    } else {
      ASSERT_FALSE(client.status.ok()) << c.name;
      EXPECT_EQ(client.status.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(client.delivered.empty()) << c.name;
  }

  // The server started the exchange: until the client's KEXINIT its messages are delivered.
  ssh::ServerConfig limited = cfg;
  limited.rekeyLimits.packets = 2;
  ssh::Transport t(limited);
  MemClient client(t, strict, cipher, mac);
  client.Handshake();
  client.Send(Channel(94, 1));
  client.Send(Channel(94, 2));
  ASSERT_TRUE(t.KexRunning());
  client.Send(Channel(94, 3));
  EXPECT_EQ(client.delivered.size(), 3u);
  client.AnswerExchange(client.WaitFor(ssh::kMsgKexInit));
  ASSERT_TRUE(client.status.ok()) << client.status.error().message();
  EXPECT_EQ(t.KexCount(), 2u);
}

// A client that never answers the server's KEXINIT may go on only a margin past the packet
// count or byte budget under the old keys.
TEST_P(Session, ClientThatNeverCompletesTheExchangeIsCutOff) {
  auto [strict, cipher, mac] = GetParam();
  for (bool byBytes : {false, true}) {
    ssh::ServerConfig limited = cfg;
    if (byBytes) {
      limited.rekeyLimits.aesBytes = limited.rekeyLimits.chachaBytes = 8192;
      limited.rekeyLimits.graceBytes = 4096;
    } else {
      limited.rekeyLimits.packets = 8;
      limited.rekeyLimits.gracePackets = 4;
    }
    ssh::Transport t(limited);
    MemClient client(t, strict, cipher, mac);
    client.Handshake();
    ASSERT_TRUE(client.status.ok());
    Bytes msg = Channel(94, 0);
    msg.resize(500, 0x5a);
    const uint64_t base = client.sentBytes;  // the handshake's packets, counted before the new keys
    uint64_t acceptedBytes = 0;
    int sent = 0;
    while (client.status.ok() && sent < 1000) {
      acceptedBytes = client.sentBytes - base;
      client.Send(msg);
      ++sent;
    }
    ASSERT_FALSE(client.status.ok()) << "by bytes " << byBytes;
    EXPECT_EQ(client.status.error().message(), "ssh: key exchange not completed within the rekey limits");
    EXPECT_TRUE(t.KexRunning());
    if (byBytes) {
      EXPECT_LT(acceptedBytes, 8192u + 4096u);
      EXPECT_GE(client.sentBytes - base, 8192u + 4096u);
    } else {
      EXPECT_EQ(client.delivered.size(), 11u);  // the 8th started the exchange, the 12th ended it
    }
  }
}

// The password is decrypted in place in the transport's input buffer; once it has been
// checked, nothing of its packet is left there.
TEST_P(Session, PasswordPacketWipedOnceChecked) {
  auto [strict, cipher, mac] = GetParam();
  const std::string password = "correct horse battery staple";
  cfg.passwordCallback = [&](const ssh::ConnMetadata&, std::span<const uint8_t> pw) -> wl::Status {
    if (std::string(pw.begin(), pw.end()) == password) return wl::Ok();
    return wl::Error("rejected");
  };
  for (bool wipe : {false, true}) {
    ssh::Transport t(cfg);
    MemClient client(t, strict, cipher, mac);
    client.Handshake();
    ssh::ConnMetadata meta;
    ssh::AuthDialogue auth(cfg, meta);
    std::vector<ssh::AuthDialogue::Result> results;
    client.onDeliver = [&](ByteView payload) {
      results.push_back(auth.OnMessage(payload).result);
      if (wipe) t.WipeLastPacket();
    };
    Bytes service, request;
    wl::WireWriter(service).U8(5).String("ssh-userauth");
    wl::WireWriter(request).U8(50).String("alice").String("ssh-connection").String("password").Bool(false).String(password);
    client.Send(service);
    client.Send(request);
    ASSERT_TRUE(client.status.ok());
    ASSERT_EQ(results.back(), ssh::AuthDialogue::Result::Success);
    // Everything has been read: the space to receive into is the whole input buffer.
    auto buffer = t.InputSpace();
    const bool found = std::search(buffer.begin(), buffer.end(), password.begin(), password.end()) != buffer.end();
    EXPECT_EQ(found, !wipe) << "wipe " << wipe;  // without the wipe it is there: the check sees the buffer
  }
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Session,
                         ::testing::Values(std::make_tuple(true, "aes128-ctr", "hmac-sha2-256"),
                                           std::make_tuple(false, "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
                                           std::make_tuple(true, "chacha20-poly1305@openssh.com", ""),
                                           std::make_tuple(true, "aes128-gcm@openssh.com", "")));

}  // namespace
