// Inside of the key exchange: the method table and what each method computes.
#pragma once

#include <array>
#include <string_view>

#include "common/result.h"
#include "ssh/evp_util.h"
#include "ssh/secret.h"
#include "ssh/bytes.h"

namespace ssh::detail {

// What one method gives the common part of the exchange.
struct KexValues {
  Bytes clientField;  // the client's value as it enters H: string Q_C or mpint e
  Bytes serverField;  // ours, as it enters H and the reply: string Q_S or mpint f
  SecretBytes k;      // shared secret as mpint, length included
};

struct KexMethod;
// Reads the client's value from msg (positioned after the message number), checks it,
// makes an ephemeral key and computes the shared secret.
using KexFn = wl::Result<KexValues> (*)(const KexMethod&, wl::WireReader& msg);

wl::Result<KexValues> X25519Kex(const KexMethod&, wl::WireReader& msg);
wl::Result<KexValues> EcdhKex(const KexMethod&, wl::WireReader& msg);
wl::Result<KexValues> DhGroupKex(const KexMethod&, wl::WireReader& msg);

struct KexMethod {
  std::string_view name;
  const char* hash;   // exchange hash and key derivation digest
  const char* group;  // OpenSSL curve or group name
  size_t pointLen;    // client value length for the curve methods
  KexFn run;
};

// In the order the server offers them.
inline constexpr std::array<KexMethod, 5> kKexMethods{{
    {"curve25519-sha256@libssh.org", "SHA256", "X25519", 32, X25519Kex},
    {"ecdh-sha2-nistp256", "SHA256", "P-256", 65, EcdhKex},
    {"ecdh-sha2-nistp384", "SHA384", "P-384", 97, EcdhKex},
    {"ecdh-sha2-nistp521", "SHA512", "P-521", 133, EcdhKex},
    {"diffie-hellman-group14-sha1", "SHA1", "modp_2048", 0, DhGroupKex},
}};

// Shared secret of our private key and the peer's public key (the peer is validated by
// OpenSSL on the way in), as OpenSSL gives it: fixed-length big-endian or raw bytes.
wl::Result<SecretBytes> DeriveShared(EVP_PKEY* mine, EVP_PKEY* peer);

// K as mpint with its length, from big-endian magnitude bytes.
SecretBytes MpintSecret(ByteView magnitude);

}  // namespace ssh::detail
