// Everything a peer sends before authentication.
//
// The first byte chooses the mode:
//  - even: the rest is the raw byte stream of a connection, fed to the transport state
//    machine in pieces (piece size from bits 1-3): identification line, plain binary
//    packets, KEXINIT, the key exchange message (a real exchange with the chosen method),
//    NEWKEYS, and whatever follows under the new keys;
//  - odd with bit 1 clear: the rest is a list of records (16-bit length, payload), each one
//    message of the service request and authentication dialogue as it leaves the transport
//    after the key exchange. The accepted login is alice / secret.
//  - odd with bit 1 set: the harness plays a real client up to NEWKEYS (curve25519 with a
//    fixed client key, the cipher and MAC pair from bits 2-6, strict key exchange when bit 7
//    is set), then seals every record as one payload under the negotiated keys, so that
//    the transport after the key exchange (service request, authentication, IGNORE, DEBUG,
//    re-exchange, messages in the wrong phase) runs on real packets.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "cli/option_store.h"
#include "cmd/sshconfig.h"
#include "support.h"
#include "ssh/auth.h"
#include "ssh/kex.h"
#include "ssh/negotiate.h"
#include "ssh/transport.h"

namespace {

struct Fixture {
  ssh::ServerConfig config;
  cli::Option user, pass;

  Fixture() {
    fuzzutil::QuietLogs();
    fuzzutil::DeterministicRandom();
    user.name = "user";
    user.value = "alice";
    pass.name = "pass";
    pass.value = "secret";
    cli::Store().Bind("user", &user);
    cli::Store().Bind("pass", &pass);
    config = cmd::buildServerConfig();  // the program's own: identification, host key, password check, banner
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

constexpr size_t kPieces[8] = {1u << 20, 1, 3, 7, 16, 64, 333, 4096};

void RunTransport(fuzzutil::Input& in, size_t piece) {
  ssh::Transport t(F().config);
  ssh::ConnMetadata meta;
  ssh::AuthDialogue auth(F().config, meta);
  while (!in.Empty()) {
    auto space = t.InputSpace();
    auto chunk = in.Take(std::min(piece, space.size()));
    std::copy(chunk.begin(), chunk.end(), space.begin());
    t.CommitInput(chunk.size());
    for (;;) {
      ssh::ByteView payload;
      auto ev = t.Next(&payload);
      if (!ev) return;  // the connection ends
      if (*ev == ssh::Transport::Event::NeedInput) break;
      if (*ev == ssh::Transport::Event::IdentDone) {
        t.OnIdentDone();
        continue;
      }
      bool deliver = false;
      if (!t.Handle(payload, &deliver)) return;
      if (deliver) {
        auto step = auth.OnMessage(payload);
        for (const auto& m : step.send) t.Send(m);
        if (step.result != ssh::AuthDialogue::Result::Continue) return;
      }
      t.Output().clear();  // what would have been sent
    }
  }
  (void)t.EofError();
}

void RunAuth(fuzzutil::Input& in) {
  ssh::ConnMetadata meta;
  ssh::AuthDialogue auth(F().config, meta);
  while (!in.Empty()) {
    auto msg = in.Record();
    if (msg.empty()) continue;  // the transport never delivers an empty payload
    auto step = auth.OnMessage(msg);
    if (step.result != ssh::AuthDialogue::Result::Continue) return;
  }
  (void)auth.OnPeerClosed();
}

// The client's side of a real key exchange with the transport, then sealed payloads.
class KeyedClient {
 public:
  KeyedClient(uint8_t mode) : t_(F().config), auth_(F().config, meta_), mode_(mode) {}

  void Run(fuzzutil::Input& in) {
    if (!Handshake()) return;
    while (!in.Empty() && alive_) {
      auto msg = in.Record();
      if (msg.empty()) continue;
      ssh::Bytes wire;
      sealer_->Seal(seq_++, msg, wire);
      Feed(wire);
      t_.Output().clear();  // sealed for the client: what would have been sent
    }
    (void)t_.EofError();
  }

 private:
  // Feeds bytes and handles every event they complete; false once the connection ended.
  bool Feed(ssh::ByteView bytes) {
    auto space = t_.InputSpace();
    if (bytes.size() > space.size()) return alive_ = false;
    std::copy(bytes.begin(), bytes.end(), space.begin());
    t_.CommitInput(bytes.size());
    for (;;) {
      ssh::ByteView payload;
      auto ev = t_.Next(&payload);
      if (!ev) return alive_ = false;
      if (*ev == ssh::Transport::Event::NeedInput) return true;
      if (*ev == ssh::Transport::Event::IdentDone) {
        t_.OnIdentDone();
        continue;
      }
      bool deliver = false;
      if (!t_.Handle(payload, &deliver)) return alive_ = false;
      if (deliver && !authDone_) {
        auto step = auth_.OnMessage(payload);
        for (const auto& m : step.send) t_.Send(m);
        if (step.result == ssh::AuthDialogue::Result::Fail) return alive_ = false;
        authDone_ = step.result == ssh::AuthDialogue::Result::Success;
      }
    }
  }

  void SendPlain(ssh::ByteView payload) {
    ssh::Bytes wire;
    plain_->Seal(seq_++, payload, wire);
    Feed(wire);
  }

  // The payloads of the plain packets the server has written since the last call.
  std::vector<ssh::Bytes> ServerPackets() {
    std::vector<ssh::Bytes> out;
    ssh::Bytes& o = t_.Output();
    size_t pos = 0;
    if (!identSkipped_) {
      auto nl = std::find(o.begin(), o.end(), '\n');
      if (nl == o.end()) return out;
      pos = static_cast<size_t>(nl - o.begin()) + 1;
      identSkipped_ = true;
    }
    while (o.size() - pos >= serverOpener_->HeaderSize()) {
      auto size = serverOpener_->PacketSize(0, std::span<uint8_t>(o).subspan(pos, serverOpener_->HeaderSize()));
      if (!size || *size > o.size() - pos) break;
      auto p = serverOpener_->Open(0, std::span<uint8_t>(o).subspan(pos, *size));
      if (!p) break;
      out.emplace_back(p->begin(), p->end());
      pos += *size;
    }
    o.clear();
    return out;
  }

  bool Handshake() {
    static const char kIdent[] = "SSH-2.0-FuzzClient\r\n";
    if (!Feed(ssh::ByteView(reinterpret_cast<const uint8_t*>(kIdent), sizeof kIdent - 1))) return false;
    auto first = ServerPackets();
    if (first.empty() || first[0].empty() || first[0][0] != ssh::kMsgKexInit) return false;
    const ssh::Bytes serverKexInit = first[0];

    const auto& ciphers = ssh::CipherNames();
    const auto& macs = ssh::MacNames();
    const size_t pick = ((mode_ >> 2) & 31) % (ciphers.size() * macs.size());
    const std::string cipher = ciphers[pick / macs.size()];
    const std::string mac = macs[pick % macs.size()];
    const bool strict = mode_ & 0x80;
    ssh::KexInitMsg ki;
    ki.kex = {"curve25519-sha256@libssh.org"};
    if (strict) ki.kex.push_back(std::string(ssh::kStrictKexClient));
    ki.hostKey = {"ecdsa-sha2-nistp256"};
    ki.cipherC2S = ki.cipherS2C = {cipher};
    ki.macC2S = ki.macS2C = {mac};
    ki.compC2S = ki.compS2C = {"none"};
    const ssh::Bytes clientKexInit = ssh::EncodeKexInit(ki);
    SendPlain(clientKexInit);

    // Fixed client key pair.
    uint8_t priv[32];
    for (int i = 0; i < 32; ++i) priv[i] = static_cast<uint8_t>(i + 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, sizeof priv), EVP_PKEY_free);
    uint8_t qc[32];
    size_t qcLen = sizeof qc;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), qc, &qcLen) != 1) return false;
    ssh::Bytes init;
    wl::WireWriter(init).U8(30).String(ssh::ByteView(qc, qcLen));
    SendPlain(init);
    if (!alive_) return false;

    auto reply = ServerPackets();
    if (reply.size() < 2 || reply[0].empty() || reply[0][0] != 31) return false;
    wl::WireReader r(ssh::ByteView(reply[0]).subspan(1));
    ssh::ByteView ks, qs;
    if (!r.String(ks) || !r.String(qs) || qs.size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, qs.data(), qs.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                       EVP_PKEY_CTX_free);
    uint8_t shared[32];
    size_t sharedLen = sizeof shared;
    if (!peer || !dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(dctx.get(), shared, &sharedLen) != 1) {
      return false;
    }
    ssh::Bytes k;
    wl::WireWriter(k).Mpint(ssh::ByteView(shared, sharedLen));
    ssh::Bytes hashInput;
    wl::WireWriter(hashInput)
        .String(std::string_view(kIdent, sizeof kIdent - 3))
        .String(F().config.serverVersion)
        .String(ssh::ByteView(clientKexInit))
        .String(ssh::ByteView(serverKexInit))
        .String(ks)
        .String(ssh::ByteView(qc, qcLen))
        .String(qs)
        .Raw(k);
    ssh::Bytes h(32);
    unsigned int hLen = 0;
    if (EVP_Digest(hashInput.data(), hashInput.size(), h.data(), &hLen, EVP_sha256(), nullptr) != 1) return false;

    auto sizes = ssh::KeySizesFor(cipher, mac);
    if (!sizes) return false;
    ssh::DirectionKeys keys;
    struct Part {
      ssh::SecretBytes* dst;
      size_t len;
      char letter;
    } parts[] = {{&keys.iv, sizes->ivLen, 'A'}, {&keys.key, sizes->keyLen, 'C'}, {&keys.macKey, sizes->macKeyLen, 'E'}};
    for (auto& part : parts) {
      if (part.len == 0) continue;
      auto d = ssh::DeriveKey("SHA256", k, h, part.letter, h, part.len);
      if (!d) return false;
      *part.dst = std::move(*d);
    }
    auto sealer = ssh::NewSealer(cipher, ssh::IsAead(cipher) ? "" : mac, keys);
    if (!sealer) return false;
    static constexpr uint8_t kNewKeys[] = {ssh::kMsgNewKeys};
    SendPlain(kNewKeys);
    sealer_ = std::move(*sealer);
    if (strict) seq_ = 0;
    return alive_ && t_.FirstKexDone();
  }

  ssh::Transport t_;
  ssh::ConnMetadata meta_;
  ssh::AuthDialogue auth_;
  uint8_t mode_;
  bool alive_ = true;
  bool authDone_ = false;
  bool identSkipped_ = false;
  uint32_t seq_ = 0;
  std::unique_ptr<ssh::PacketSealer> plain_ = ssh::NewPlainSealer();
  std::unique_ptr<ssh::PacketOpener> serverOpener_ = ssh::NewPlainOpener();
  std::unique_ptr<ssh::PacketSealer> sealer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  F();
  fuzzutil::DeterministicRandom();
  fuzzutil::Input in(data, size);
  uint8_t mode = in.Byte();
  if ((mode & 3) == 3) {
    KeyedClient(mode).Run(in);
  } else if (mode & 1) {
    RunAuth(in);
  } else {
    RunTransport(in, kPieces[(mode >> 1) & 7]);
  }
  return 0;
}
