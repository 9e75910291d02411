/*
 * Builds, reads and compares the two KEXINIT messages that open a key exchange. The server's
 * message is filled from the lists of supported algorithms and encoded; the client's payload is
 * parsed into the same structure. Both structures then go to the negotiation, which settles one
 * algorithm per slot, and to the test that tells whether a packet the client sent ahead must be
 * dropped. Nothing is kept between calls, so the caller holds both messages until both questions
 * are answered.
 */
#include "ssh/negotiate.h"

#include <algorithm>

#include "ssh/cipher.h"
#include "ssh/hostkey.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/random.h"

namespace ssh {

namespace {

// Names in a key exchange list that signal a feature and never name a method.
bool IsSignalName(std::string_view n) {
  // Without this filter, a marker present in both lists could be picked as the key exchange
  // method.
  return n == "ext-info-c" || n == "ext-info-s" || n == kStrictKexClient || n == kStrictKexServer;
}

std::string Bracketed(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s.push_back(' ');
    s += names[i];
  }
  s.push_back(']');
  return s;
}

// The first name of client's list that server also lists (signal names skipped); "" if none.
std::string FirstCommon(const std::vector<std::string>& client, const std::vector<std::string>& server) {
  // The outer loop runs over the client's list, so its preference wins: client [a b] against
  // server [b a] gives a.
  for (const auto& c : client) {
    if (IsSignalName(c)) continue;
    if (HasName(server, c)) return c;
  }
  return {};
}

wl::Error NoCommon(std::string_view slot, const std::vector<std::string>& client,
                   const std::vector<std::string>& server) {
  return wl::Error("ssh: no common algorithm for " + std::string(slot) + "; client offered: " +
                   Bracketed(client) + ", server offered: " + Bracketed(server));
}

}  // namespace

bool HasName(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Fields are stored as they are read, so after a failure out may be partly filled and must not be
// used.
bool ParseKexInit(ByteView payload, KexInitMsg& out) {
  wl::WireReader r(payload);
  uint8_t type = 0;
  ByteView cookie;
  if (!r.U8(type) || type != kMsgKexInit || !r.Raw(16, cookie)) return false;
  std::copy(cookie.begin(), cookie.end(), out.cookie.begin());
  // These pointers stand in wire order, and EncodeKexInit repeats the same order; swapping two
  // entries would silently exchange their meaning.
  std::vector<std::string>* lists[] = {&out.kex,     &out.hostKey, &out.cipherC2S, &out.cipherS2C,
                                       &out.macC2S,  &out.macS2C,  &out.compC2S,   &out.compS2C,
                                       &out.langC2S, &out.langS2C};
  for (auto* l : lists) {
    if (!r.NameList(*l)) return false;
  }
  // Anything after the reserved field is tolerated (RFC 4253 leaves room for extensions).
  return r.Bool(out.firstKexFollows) && r.U32(out.reserved);
}

Bytes EncodeKexInit(const KexInitMsg& m) {
  Bytes out;
  out.reserve(512);
  wl::WireWriter w(out);
  w.U8(kMsgKexInit).Raw(m.cookie);
  for (const auto* l : {&m.kex, &m.hostKey, &m.cipherC2S, &m.cipherS2C, &m.macC2S, &m.macS2C,
                        &m.compC2S, &m.compS2C, &m.langC2S, &m.langS2C}) {
    w.NameList(*l);
  }
  w.Bool(m.firstKexFollows).U32(m.reserved);
  return out;
}

KexInitMsg ServerKexInit() {
  KexInitMsg m;
  RandomBytes(m.cookie);
  m.kex = KexNames();
  // m.kex is a copy, so the shared list of names stays unchanged. The marker goes last, which
  // keeps a real method at index 0, where GuessedPacketIsWrong looks.
  m.kex.emplace_back(kStrictKexServer);
  m.hostKey = {std::string(HostKey::kAlgorithm)};
  m.cipherC2S = m.cipherS2C = CipherNames();
  m.macC2S = m.macS2C = MacNames();
  m.compC2S = m.compS2C = {"none"};
  return m;
}

// Language lists have no slot and are not compared. The first slot without a common name ends the
// negotiation with an error naming it.
wl::Result<Algorithms> Negotiate(const KexInitMsg& c, const KexInitMsg& s) {
  using List = std::vector<std::string> KexInitMsg::*;
  struct Slot {
    std::string_view name;
    List list;
    std::string Algorithms::*chosen;
    std::string Algorithms::*aeadCipher;  // for a MAC slot: the cipher of its direction
  };
  // Each cipher must come before the MAC of its direction, because the loop reads the cipher
  // already chosen to decide whether a MAC is needed.
  static const Slot kSlots[] = {
      {"key exchange", &KexInitMsg::kex, &Algorithms::kex, nullptr},
      {"host key", &KexInitMsg::hostKey, &Algorithms::hostKey, nullptr},
      {"client to server cipher", &KexInitMsg::cipherC2S, &Algorithms::cipherC2S, nullptr},
      {"server to client cipher", &KexInitMsg::cipherS2C, &Algorithms::cipherS2C, nullptr},
      {"client to server MAC", &KexInitMsg::macC2S, &Algorithms::macC2S, &Algorithms::cipherC2S},
      {"server to client MAC", &KexInitMsg::macS2C, &Algorithms::macS2C, &Algorithms::cipherS2C},
      {"client to server compression", &KexInitMsg::compC2S, &Algorithms::compC2S, nullptr},
      {"server to client compression", &KexInitMsg::compS2C, &Algorithms::compS2C, nullptr},
  };
  Algorithms a;
  for (const Slot& slot : kSlots) {
    // An AEAD cipher carries its own integrity: that direction needs no common MAC.
    if (slot.aeadCipher != nullptr && IsAead(a.*slot.aeadCipher)) continue;
    a.*slot.chosen = FirstCommon(c.*slot.list, s.*slot.list);
    // FirstCommon reports no match as an empty string; a skipped MAC never gets here and stays
    // empty in the result.
    if ((a.*slot.chosen).empty()) return NoCommon(slot.name, c.*slot.list, s.*slot.list);
  }
  return a;
}

bool GuessedPacketIsWrong(const KexInitMsg& c, const KexInitMsg& s) {
  if (!c.firstKexFollows) return false;
  // The emptiness tests come first so that index 0 exists; an empty list counts as a wrong guess.
  if (c.kex.empty() || s.kex.empty() || c.kex[0] != s.kex[0]) return true;
  return c.hostKey.empty() || s.hostKey.empty() || c.hostKey[0] != s.hostKey[0];
}

}  // namespace ssh
