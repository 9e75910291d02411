// The keyed binary packet layer and the key exchange methods.
//
// The first byte chooses the mode:
//  - even: packet openers. Byte 2 picks the cipher and MAC pair (every offered pair); the
//    keys are fixed. The rest is a list of records: op byte, 16-bit length, bytes. Op bit 0
//    clear appends the bytes to the wire as they are; set seals them as a payload with the
//    same keys (a valid packet) and, when op bit 1 is set, flips one bit of the sealed packet
//    at the position given by the next 16 bits. The wire is then opened packet by packet
//    as the transport does (PacketSize, then Open). As long as only untouched sealed
//    packets came, each must open to exactly its payload.
//  - odd: key exchange. Byte 2 picks the method; the rest is the client's init message
//    (message number first), run through the server side of the exchange.
#include <cstdlib>
#include <string>

#include "support.h"
#include "ssh/cipher.h"
#include "ssh/hostkey.h"
#include "ssh/kex.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

ssh::SecretBytes Fixed(size_t n, uint8_t seed) {
  ssh::SecretBytes s(n);
  for (size_t i = 0; i < n; ++i) s.data()[i] = static_cast<uint8_t>(seed + 7 * i);
  return s;
}

ssh::DirectionKeys KeysFor(const std::string& cipher, const std::string& mac) {
  auto sizes = ssh::KeySizesFor(cipher, mac);
  Check(sizes.ok());
  ssh::DirectionKeys k;
  k.iv = Fixed(sizes->ivLen, 1);
  k.key = Fixed(sizes->keyLen, 2);
  k.macKey = Fixed(sizes->macKeyLen, 3);
  return k;
}

void RunOpeners(fuzzutil::Input& in) {
  const auto& ciphers = ssh::CipherNames();
  const auto& macs = ssh::MacNames();
  const size_t pairs = ciphers.size() * macs.size();
  const size_t pick = in.Byte() % pairs;
  const std::string& cipher = ciphers[pick / macs.size()];
  const std::string mac = ssh::IsAead(cipher) ? "" : macs[pick % macs.size()];
  const ssh::DirectionKeys keys = KeysFor(cipher, mac);
  auto sealer = ssh::NewSealer(cipher, mac, keys);
  auto opener = ssh::NewOpener(cipher, mac, keys);
  Check(sealer.ok() && opener.ok());

  ssh::Bytes wire;
  struct Sealed {
    size_t offset;  // where the packet starts on the wire
    ssh::Bytes payload;
    bool intact;    // nothing but untouched sealed packets up to and including this one
  };
  std::vector<Sealed> sealed;
  bool intact = true;
  uint32_t sealSeq = 0;
  while (!in.Empty()) {
    uint8_t op = in.Byte();
    auto bytes = in.Record();
    if (!(op & 1)) {
      wire.insert(wire.end(), bytes.begin(), bytes.end());
      intact = false;
      continue;
    }
    if (bytes.empty()) continue;  // a packet carries at least a message number
    size_t start = wire.size();
    (*sealer)->Seal(sealSeq++, bytes, wire);
    if (op & 2) {
      size_t at = start + in.U16() % (wire.size() - start);
      wire[at] ^= static_cast<uint8_t>(1u << (op >> 5));
      intact = false;
    }
    sealed.push_back({start, ssh::Bytes(bytes.begin(), bytes.end()), intact});
  }

  size_t pos = 0;
  uint32_t seq = 0;
  size_t next = 0;  // index into sealed of the packet expected at pos
  while (pos < wire.size()) {
    const size_t hs = (*opener)->HeaderSize();
    if (wire.size() - pos < hs) break;
    auto size = (*opener)->PacketSize(seq, std::span<uint8_t>(wire).subspan(pos, hs));
    const bool expectGood = next < sealed.size() && sealed[next].intact && sealed[next].offset == pos;
    if (!size) {
      Check(!expectGood);
      break;
    }
    Check(*size >= hs);
    if (*size > wire.size() - pos) {
      Check(!expectGood);
      break;
    }
    auto opened = (*opener)->Open(seq, std::span<uint8_t>(wire).subspan(pos, *size));
    if (!opened) {
      Check(!expectGood);
      break;
    }
    if (expectGood) {
      Check(opened->size() == sealed[next].payload.size() &&
            std::equal(opened->begin(), opened->end(), sealed[next].payload.begin()));
    }
    pos += *size;
    ++seq;
    ++next;
  }
}

const ssh::HostKey& Key() {
  // Made once and kept for the life of the process.
  static const auto* key = [] {
    auto k = ssh::GenerateP256Key();
    Check(k.ok());
    auto hk = ssh::HostKey::FromPrivateKey(std::move(*k));
    Check(hk.ok());
    return new std::shared_ptr<const ssh::HostKey>(std::move(*hk));
  }();
  return **key;
}

void RunKex(fuzzutil::Input& in) {
  const auto& methods = ssh::KexNames();
  const std::string& method = methods[in.Byte() % methods.size()];
  static const ssh::Bytes clientKexInit = {20, 1, 2, 3};
  static const ssh::Bytes serverKexInit = {20, 4, 5, 6};
  ssh::ExchangeContext ctx;
  ctx.clientVersion = "SSH-2.0-fuzz";
  ctx.serverVersion = "SSH-2.0-Velorinth_Wickerlight";
  ctx.clientKexInit = clientKexInit;
  ctx.serverKexInit = serverKexInit;
  ctx.hostKey = &Key();
  auto init = in.Rest();
  auto ex = ssh::ServerKex(method, init, ctx);
  if (!ex) return;
  Check(!ex->reply.empty() && ex->reply[0] == 31);
  Check(!ex->exchangeHash.empty() && !ex->sharedSecret.empty());
  auto d = ssh::DeriveKey(ex->hashName, ex->sharedSecret.view(), ex->exchangeHash, 'A', ex->exchangeHash, 80);
  Check(d.ok() && d->size() == 80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzutil::DeterministicRandom();
  fuzzutil::Input in(data, size);
  if (in.Byte() & 1) {
    RunKex(in);
  } else {
    RunOpeners(in);
  }
  return 0;
}
