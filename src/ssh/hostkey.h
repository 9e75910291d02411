// The ecdsa-sha2-nistp256 host key (RFC 5656 section 3.1): made in memory, never stored.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "ssh/bytes.h"

namespace ssh {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A new P-256 private key from the system's random source.
wl::Result<EvpPkeyPtr> GenerateP256Key();

class HostKey {
 public:
  // Wraps a P-256 private key as a signer.
  static wl::Result<std::shared_ptr<const HostKey>> FromPrivateKey(EvpPkeyPtr key);

  // "ecdsa-sha2-nistp256"
  static constexpr std::string_view kAlgorithm = "ecdsa-sha2-nistp256";

  // string "ecdsa-sha2-nistp256", string "nistp256", string Q (65 bytes).
  const Bytes& PublicBlob() const { return blob_; }
  // The public blob's fingerprint as SSH clients show it: "SHA256:" and the unpadded base64
  // of the blob's SHA-256 digest.
  const std::string& Fingerprint() const { return fingerprint_; }
  // Signature blob: string "ecdsa-sha2-nistp256", string (mpint r, mpint s) over
  // ECDSA-SHA-256 of data. Safe from many threads at once.
  wl::Result<Bytes> Sign(ByteView data) const;

 private:
  HostKey() = default;
  EvpPkeyPtr key_;
  Bytes blob_;
  std::string fingerprint_;
};

}  // namespace ssh
