// The transport and the authentication dialogue against an in-memory client that runs real
// key exchanges: keys in use, strict key exchange sequence numbers, rekeying started by
// either side, hold-back of outgoing messages while an exchange runs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <optional>

#include "kex_client.h"
#include "ssh/auth.h"
#include "ssh/cipher.h"
#include "ssh/hostkey.h"
#include "ssh/kex.h"
#include "ssh/negotiate.h"
#include "ssh/transport.h"
#include "transport_driver.h"

namespace {

using ssh::Bytes;
using ssh::ByteView;

constexpr const char* kKex = "curve25519-sha256@libssh.org";

// Drives one transport from the client's side, in memory.
class MemClient {
 public:
  MemClient(ssh::Transport& t, bool strict, std::string cipher, std::string mac)
      : t_(t), strict_(strict), cipher_(std::move(cipher)), mac_(std::move(mac)) {}

  // Everything up to both NEWKEYS of the first exchange.
  void Handshake() {
    ToServerRaw(ssh::AsBytes(std::string_view("SSH-2.0-MemClient\r\n")));
    Pull();
    auto crlf = std::find(rx_.begin(), rx_.end(), '\n');
    ASSERT_NE(crlf, rx_.end());
    serverVersion_.assign(rx_.begin(), crlf - 1);
    rx_.erase(rx_.begin(), crlf + 1);
    Exchange();
  }

  // The client's KEXINIT for this test's algorithms.
  Bytes KexInit() const {
    ssh::KexInitMsg m = ssh::ServerKexInit();
    m.kex = {kKex};
    if (strict_) m.kex.emplace_back(ssh::kStrictKexClient);
    m.cipherC2S = m.cipherS2C = {cipher_};
    if (!mac_.empty()) m.macC2S = m.macS2C = {mac_};
    return ssh::EncodeKexInit(m);
  }

  // One key exchange started by the client: KEXINIT, init, reply, NEWKEYS both ways.
  // Messages of other kinds that arrive meanwhile go to others.
  void Exchange() {
    Bytes ours = KexInit();
    Send(ours);
    Bytes theirs = WaitFor(ssh::kMsgKexInit);
    FinishExchange(ours, theirs);
  }

  // The server started the exchange: its KEXINIT has arrived as theirs.
  void AnswerExchange(const Bytes& theirs) {
    Bytes ours = KexInit();
    Send(ours);
    FinishExchange(ours, theirs);
  }

  // Both KEXINITs have been exchanged already: the rest of the exchange.
  void FinishExchange(const Bytes& ours, const Bytes& theirs) {
    sshtest::KexClient kc(kKex);
    Send(kc.init);
    Bytes reply = WaitFor(31);
    ssh::Reader r(reply);
    uint8_t type;
    ByteView hostKey, qs, sig;
    ASSERT_TRUE(r.Byte(type) && r.String(hostKey) && r.String(qs) && r.String(sig));
    Bytes k = kc.SharedMpint(qs);
    Bytes hashed;
    ssh::Writer w(hashed);
    w.String(std::string_view("SSH-2.0-MemClient")).String(serverVersion_).String(ByteView(ours)).String(ByteView(theirs));
    w.String(hostKey).String(ByteView(kc.value)).String(qs).Raw(k);
    Bytes h(32);
    unsigned int hl = 0;
    EVP_Digest(hashed.data(), hashed.size(), h.data(), &hl, EVP_sha256(), nullptr);
    ASSERT_TRUE(sshtest::VerifyHostSignature(hostKey, h, sig));
    if (sessionId_.empty()) sessionId_ = h;
    auto keys = [&](char iv, char key, char mac) {
      auto sizes = ssh::KeySizesFor(cipher_, mac_);
      EXPECT_TRUE(sizes.ok());
      ssh::DirectionKeys d;
      auto get = [&](char letter, size_t len) {
        if (len == 0) return ssh::SecretBytes();
        auto v = ssh::DeriveKey("SHA256", k, h, letter, sessionId_, len);
        EXPECT_TRUE(v.ok());
        return std::move(*v);
      };
      d.iv = get(iv, sizes->ivLen);
      d.key = get(key, sizes->keyLen);
      d.macKey = get(mac, sizes->macKeyLen);
      return d;
    };
    auto sealer = ssh::NewSealer(cipher_, mac_, keys('A', 'C', 'E'));
    auto opener = ssh::NewOpener(cipher_, mac_, keys('B', 'D', 'F'));
    ASSERT_TRUE(sealer.ok() && opener.ok());
    Bytes newKeys = WaitFor(ssh::kMsgNewKeys);
    ASSERT_EQ(newKeys.size(), 1u);
    opener_ = std::move(*opener);
    if (strict_) inSeq_ = 0;
    static const uint8_t kNewKeys[] = {ssh::kMsgNewKeys};
    Send(kNewKeys);
    sealer_ = std::move(*sealer);
    if (strict_) seq_ = 0;
  }

  // Seals and hands one message to the server.
  void Send(ByteView payload) {
    Bytes out;
    sealer_->Seal(seq_++, payload, out);
    ToServerRaw(out);
  }

  // The next message from the server that has already been sent, if any.
  std::optional<Bytes> Receive() {
    Pull();
    if (rx_.empty()) return std::nullopt;
    size_t hs = opener_->HeaderSize();
    if (rx_.size() < hs) return std::nullopt;
    Bytes head(rx_.begin(), rx_.begin() + static_cast<long>(hs));
    auto size = opener_->PacketSize(inSeq_, head);
    EXPECT_TRUE(size.ok()) << (size.ok() ? "" : size.error().message());
    if (!size.ok() || rx_.size() < *size) return std::nullopt;
    Bytes packet(rx_.begin(), rx_.begin() + static_cast<long>(*size));
    std::copy(head.begin(), head.end(), packet.begin());
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(*size));
    auto payload = opener_->Open(inSeq_++, packet);
    EXPECT_TRUE(payload.ok()) << (payload.ok() ? "" : payload.error().message());
    if (!payload.ok()) return std::nullopt;
    return Bytes(payload->begin(), payload->end());
  }

  // Messages for the layers above, delivered by the server so far.
  std::vector<Bytes> delivered;
  // Messages that arrived from the server while waiting for something else.
  std::deque<Bytes> others;
  wl::Status status = wl::Ok();

 private:
  void ToServerRaw(ByteView bytes) {
    if (status.ok()) status = sshtest::Drive(t_, bytes, &delivered);
  }

  void Pull() {
    rx_.insert(rx_.end(), t_.Output().begin(), t_.Output().end());
    t_.Output().clear();
  }

  Bytes WaitFor(uint8_t type) {
    for (int i = 0; i < 1000; ++i) {
      auto m = Receive();
      if (!m) break;
      if ((*m)[0] == type) return *m;
      others.push_back(std::move(*m));
    }
    ADD_FAILURE() << "no message " << int(type) << " from the server";
    return {};
  }

  ssh::Transport& t_;
  bool strict_;
  std::string cipher_, mac_;
  std::string serverVersion_;
  Bytes sessionId_;
  Bytes rx_;
  std::unique_ptr<ssh::PacketSealer> sealer_ = ssh::NewPlainSealer();
  std::unique_ptr<ssh::PacketOpener> opener_ = ssh::NewPlainOpener();
  uint32_t seq_ = 0, inSeq_ = 0;
};

Bytes Channel(uint8_t type, uint32_t n) {
  Bytes b;
  ssh::Writer(b).Byte(type).U32(n);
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

INSTANTIATE_TEST_SUITE_P(Ciphers, Session,
                         ::testing::Values(std::make_tuple(true, "aes128-ctr", "hmac-sha2-256"),
                                           std::make_tuple(false, "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
                                           std::make_tuple(true, "chacha20-poly1305@openssh.com", ""),
                                           std::make_tuple(true, "aes128-gcm@openssh.com", "")));

}  // namespace
