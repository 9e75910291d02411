// Everything a peer sends before authentication.
//
// The first byte chooses the mode:
//  - even: the rest is the raw byte stream of a connection, fed to the transport state
//    machine in pieces (piece size from bits 1-3): identification line, plain binary
//    packets, KEXINIT, the key exchange message (a real exchange with the chosen method),
//    NEWKEYS, and whatever follows under the new keys;
//  - odd: the rest is a list of records (16-bit length, payload), each one message of the
//    service request and authentication dialogue as it leaves the transport after the key
//    exchange. The accepted login is alice / secret.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cli/option_store.h"
#include "cmd/sshconfig.h"
#include "support.h"
#include "ssh/auth.h"
#include "ssh/hostkey.h"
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
    config.serverVersion = "SSH-2.0-Velorinth_Wickerlight";
    config.passwordCallback = cmd::checkPassword;
    config.bannerCallback = [](const ssh::ConnMetadata&) { return cmd::BannerText(); };
    auto key = ssh::GenerateP256Key();
    if (!key) std::abort();
    auto hk = ssh::HostKey::FromPrivateKey(std::move(*key));
    if (!hk) std::abort();
    config.hostKey = std::move(*hk);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  F();
  fuzzutil::DeterministicRandom();
  fuzzutil::Input in(data, size);
  uint8_t mode = in.Byte();
  if (mode & 1) {
    RunAuth(in);
  } else {
    RunTransport(in, kPieces[(mode >> 1) & 7]);
  }
  return 0;
}
