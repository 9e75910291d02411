// KEXINIT messages and algorithm negotiation (RFC 4253 section 7.1).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ssh/bytes.h"

namespace ssh {

// Strict key exchange markers (OpenSSH PROTOCOL, against prefix truncation): names in the
// key exchange list that announce the rules, never chosen as a method.
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";

struct KexInitMsg {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kex, hostKey;
  std::vector<std::string> cipherC2S, cipherS2C, macC2S, macS2C;
  std::vector<std::string> compC2S, compS2C, langC2S, langS2C;
  bool firstKexFollows = false;
  uint32_t reserved = 0;
};

// Parses a whole KEXINIT payload (message number 20 first). Fails on any malformed field.
[[nodiscard]] bool ParseKexInit(ByteView payload, KexInitMsg& out);
// Encodes a KEXINIT payload, message number first.
Bytes EncodeKexInit(const KexInitMsg& m);

// Our KEXINIT: the offered lists in preference order, the strict-kex marker after the key
// exchange methods, a fresh random cookie.
KexInitMsg ServerKexInit();

// The algorithms chosen for one key exchange.
struct Algorithms {
  std::string kex, hostKey;
  std::string cipherC2S, cipherS2C;
  std::string macC2S, macS2C;  // empty when the direction's cipher carries its own integrity
  std::string compC2S, compS2C;
};

// Picks, slot by slot, the first name of the client's list that the server also has.
// Fails with "ssh: no common algorithm for <slot>; client offered: [...], server offered: [...]".
wl::Result<Algorithms> Negotiate(const KexInitMsg& client, const KexInitMsg& server);

// True when the client announced a guessed key exchange packet that guessed wrong (its first
// method or first host key algorithm differs from ours): that packet is to be discarded.
bool GuessedPacketIsWrong(const KexInitMsg& client, const KexInitMsg& server);

// True when names holds name.
bool HasName(const std::vector<std::string>& names, std::string_view name);

}  // namespace ssh
