// The client's side of the SSH transport for tests: real key exchanges (curve25519), keys in
// use both ways, strict key exchange. It drives a server transport either in memory (fed
// through the test driver, output taken from it) or over a connected socket.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../socket_pair.h"
#include "kex_client.h"
#include "ssh/cipher.h"
#include "ssh/kex.h"
#include "ssh/negotiate.h"
#include "ssh/transport.h"
#include "transport_driver.h"

namespace sshtest {

inline constexpr const char* kClientKex = "curve25519-sha256@libssh.org";

class Client {
 public:
  // Drives the transport t in memory.
  Client(ssh::Transport& t, bool strict, std::string cipher, std::string mac)
      : t_(&t), strict_(strict), cipher_(std::move(cipher)), mac_(std::move(mac)) {}
  // Talks to a server over the connected socket fd (not owned).
  Client(int fd, bool strict, std::string cipher, std::string mac)
      : fd_(fd), strict_(strict), cipher_(std::move(cipher)), mac_(std::move(mac)) {}

  // Everything up to both NEWKEYS of the first exchange.
  void Handshake() {
    ToServerRaw(ssh::AsBytes(std::string_view("SSH-2.0-TestClient\r\n")));
    auto crlf = rx_.end();
    for (int i = 0; i < 100 && crlf == rx_.end(); ++i) {
      if (!Pull()) break;
      crlf = std::find(rx_.begin(), rx_.end(), '\n');
    }
    ASSERT_NE(crlf, rx_.end());
    serverVersion_.assign(rx_.begin(), crlf - 1);
    rx_.erase(rx_.begin(), crlf + 1);
    Exchange();
  }

  // The client's KEXINIT for this client's algorithms.
  ssh::Bytes KexInit() const {
    ssh::KexInitMsg m = ssh::ServerKexInit();
    m.kex = {kClientKex};
    if (strict_) m.kex.emplace_back(ssh::kStrictKexClient);
    m.cipherC2S = m.cipherS2C = {cipher_};
    if (!mac_.empty()) m.macC2S = m.macS2C = {mac_};
    return ssh::EncodeKexInit(m);
  }

  // One key exchange started by the client: KEXINIT, init, reply, NEWKEYS both ways.
  // Messages of other kinds that arrive meanwhile go to others.
  void Exchange() {
    ssh::Bytes ours = KexInit();
    Send(ours);
    ssh::Bytes theirs = WaitFor(ssh::kMsgKexInit);
    FinishExchange(ours, theirs);
  }

  // The server started the exchange: its KEXINIT has arrived as theirs.
  void AnswerExchange(const ssh::Bytes& theirs) {
    ssh::Bytes ours = KexInit();
    Send(ours);
    FinishExchange(ours, theirs);
  }

  // Both KEXINITs have been exchanged already: the rest of the exchange.
  void FinishExchange(const ssh::Bytes& ours, const ssh::Bytes& theirs) {
    KexClient kc(kClientKex);
    Send(kc.init);
    ssh::Bytes reply = WaitFor(ssh::kMsgKexMethodReply);
    wl::WireReader r(reply);
    uint8_t type;
    ssh::ByteView hostKey, qs, sig;
    ASSERT_TRUE(r.U8(type) && r.String(hostKey) && r.String(qs) && r.String(sig));
    ssh::Bytes k = kc.SharedMpint(qs);
    ssh::Bytes hashed;
    wl::WireWriter w(hashed);
    w.String(std::string_view("SSH-2.0-TestClient")).String(serverVersion_);
    w.String(ssh::ByteView(ours)).String(ssh::ByteView(theirs));
    w.String(hostKey).String(ssh::ByteView(kc.value)).String(qs).Raw(k);
    ssh::Bytes h(32);
    unsigned int hl = 0;
    EVP_Digest(hashed.data(), hashed.size(), h.data(), &hl, EVP_sha256(), nullptr);
    ASSERT_TRUE(VerifyHostSignature(hostKey, h, sig));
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
    ssh::Bytes newKeys = WaitFor(ssh::kMsgNewKeys);
    ASSERT_EQ(newKeys.size(), 1u);
    opener_ = std::move(*opener);
    if (strict_) inSeq_ = 0;
    static const uint8_t kNewKeys[] = {ssh::kMsgNewKeys};
    Send(kNewKeys);
    sealer_ = std::move(*sealer);
    if (strict_) seq_ = 0;
  }

  // Seals and hands one message to the server.
  void Send(ssh::ByteView payload) { SendAll(std::span<const ssh::ByteView>(&payload, 1)); }
  // Seals the messages and hands them over together (in one write over a socket).
  void SendAll(std::span<const ssh::ByteView> payloads) {
    ssh::Bytes out;
    for (ssh::ByteView p : payloads) sealer_->Seal(seq_++, p, out);
    sentBytes += out.size();
    ToServerRaw(out);
  }

  // The next message from the server: in memory one that has been sent already, over a
  // socket one that arrives within 20 seconds.
  std::optional<ssh::Bytes> Receive() {
    for (;;) {
      if (pendingSize_ == 0 && rx_.size() >= opener_->HeaderSize()) {
        // The size is read once per packet: reading it may decrypt the header in place.
        pendingHead_.assign(rx_.begin(), rx_.begin() + static_cast<long>(opener_->HeaderSize()));
        auto size = opener_->PacketSize(inSeq_, pendingHead_);
        EXPECT_TRUE(size.ok()) << (size.ok() ? "" : size.error().message());
        if (!size.ok()) return std::nullopt;
        pendingSize_ = *size;
      }
      if (pendingSize_ != 0 && rx_.size() >= pendingSize_) break;
      if (!Pull()) return std::nullopt;
    }
    ssh::Bytes packet(rx_.begin(), rx_.begin() + static_cast<long>(pendingSize_));
    std::copy(pendingHead_.begin(), pendingHead_.end(), packet.begin());
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(pendingSize_));
    pendingSize_ = 0;
    auto payload = opener_->Open(inSeq_++, packet);
    EXPECT_TRUE(payload.ok()) << (payload.ok() ? "" : payload.error().message());
    if (!payload.ok()) return std::nullopt;
    return ssh::Bytes(payload->begin(), payload->end());
  }

  // The next message of the given type; others that come first go to others.
  ssh::Bytes WaitFor(uint8_t type) {
    for (int i = 0; i < 1000; ++i) {
      auto m = Receive();
      if (!m) break;
      if ((*m)[0] == type) return *m;
      others.push_back(std::move(*m));
    }
    ADD_FAILURE() << "no message " << int(type) << " from the server";
    return {};
  }

  // In memory: messages for the layers above, delivered by the server so far, and the
  // first error of the server's transport.
  std::vector<ssh::Bytes> delivered;
  wl::Status status = wl::Ok();
  // In memory: called with each delivered message in place, before the transport reads on.
  std::function<void(ssh::ByteView)> onDeliver;
  // Messages that arrived from the server while waiting for something else.
  std::deque<ssh::Bytes> others;
  // Bytes of the sealed packets sent so far.
  uint64_t sentBytes = 0;

 private:
  void ToServerRaw(ssh::ByteView bytes) {
    if (t_ != nullptr) {
      if (status.ok()) status = Drive(*t_, bytes, &delivered, onDeliver);
      return;
    }
    while (!bytes.empty()) {
      const long n = testsock::Send(fd_, bytes.data(), bytes.size());
      if (n <= 0) {
        status = wl::Error("send failed");
        return;
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
  }

  // Takes more of what the server sent; false when nothing more came.
  bool Pull() {
    if (t_ != nullptr) {
      if (t_->Output().empty()) return false;
      rx_.insert(rx_.end(), t_->Output().begin(), t_->Output().end());
      t_->Output().clear();
      return true;
    }
    if (!testsock::WaitReadable(fd_, 20000)) return false;
    uint8_t buf[65536];
    const long n = testsock::Recv(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    rx_.insert(rx_.end(), buf, buf + n);
    return true;
  }

  ssh::Transport* t_ = nullptr;
  int fd_ = -1;
  bool strict_;
  std::string cipher_, mac_;
  std::string serverVersion_;
  ssh::Bytes sessionId_;
  ssh::Bytes rx_;
  ssh::Bytes pendingHead_;
  size_t pendingSize_ = 0;
  std::unique_ptr<ssh::PacketSealer> sealer_ = ssh::NewPlainSealer();
  std::unique_ptr<ssh::PacketOpener> opener_ = ssh::NewPlainOpener();
  uint32_t seq_ = 0, inSeq_ = 0;
};

}  // namespace sshtest
