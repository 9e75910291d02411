// Key exchange methods (server side), exchange hash and key derivation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ssh/cipher.h"
#include "ssh/hostkey.h"
#include "ssh/secret.h"
#include "ssh/bytes.h"

namespace ssh {

// Method names in the order the server offers them (without the strict-kex marker).
const std::vector<std::string>& KexNames();

// What the exchange hash covers besides the method's own values.
struct ExchangeContext {
  std::string_view clientVersion;  // V_C without CR LF
  std::string_view serverVersion;  // V_S without CR LF
  ByteView clientKexInit;          // I_C: the client's KEXINIT payload as received
  ByteView serverKexInit;          // I_S: our KEXINIT payload as sent
  const HostKey* hostKey = nullptr;
};

struct ExchangeResult {
  Bytes reply;           // payload of KEX_ECDH_REPLY / KEXDH_REPLY (message 31) to send
  Bytes exchangeHash;    // H
  SecretBytes sharedSecret;  // K encoded as mpint, length included
  std::string hashName;  // "SHA256", "SHA384", "SHA512" or "SHA1": the kex hash
};

// Runs the server side of method on the client's init message (whole payload, message
// number 30 first). Checks the client's value (curve point, DH range, all-zero X25519
// result); signs H with the host key.
wl::Result<ExchangeResult> ServerKex(std::string_view method, ByteView clientInit,
                                     const ExchangeContext& ctx);

// Key derivation (RFC 4253 section 7.2): len bytes for letter 'A'..'F'.
wl::Result<SecretBytes> DeriveKey(std::string_view hashName, ByteView sharedSecretMpint,
                                  ByteView exchangeHash, char letter, ByteView sessionId,
                                  size_t len);

// The two directions of a connection, for the key derivation.
enum class KeyDirection { ClientToServer, ServerToClient };
// The IV, key and MAC key that cipher and mac need in direction dir, derived from an
// exchange's shared secret and hash with the connection's session id.
wl::Result<DirectionKeys> DeriveDirectionKeys(const ExchangeResult& ex, ByteView sessionId, KeyDirection dir,
                                              std::string_view cipher, std::string_view mac);

}  // namespace ssh
