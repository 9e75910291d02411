#include "cmd/sshconfig.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "cli/option_store.h"
#include "cmd/identity.h"
#include "common/quote.h"
#include "logger/logger.h"
#include "ssh/hostkey.h"

namespace cmd {

namespace {

constexpr std::string_view kIdentification = "SSH-2.0-Velorinth_Wickerlight";

using Digest = std::array<uint8_t, 32>;

// SHA-256 of data: equal-length values to compare, whatever the lengths of the inputs.
Digest Sha256(std::span<const uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

// Byte-for-byte equality without an early exit: the time taken does not depend on where
// the values differ. The digests stand for the passwords and are wiped before they go.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Digest da = Sha256(a), db = Sha256(b);
  int digestDiff = CRYPTO_memcmp(da.data(), db.data(), da.size());
  OPENSSL_cleanse(da.data(), da.size());
  OPENSSL_cleanse(db.data(), db.size());
  return (digestDiff == 0) & (a.size() == b.size());
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

wl::Status checkPassword(const ssh::ConnMetadata& meta, std::span<const uint8_t> password) {
  const std::string user = cli::Store().GetString("user");
  std::string pass = cli::Store().GetString("pass");
  // Both comparisons always run and are combined without short-circuit, so a wrong user
  // name and a wrong password take the same path.
  bool userOk = SameBytes(Bytes(meta.user), Bytes(user));
  bool passOk = SameBytes(password, Bytes(pass));
  bool ok = userOk & passOk & !pass.empty();
  OPENSSL_cleanse(pass.data(), pass.size());  // the copy made for this check
  if (ok) return wl::Ok();
  return wl::Error("password rejected for " + wl::Quote(meta.user));
}

ssh::ServerConfig buildServerConfig() {
  ssh::ServerConfig config;
  config.serverVersion = std::string(kIdentification);
  config.passwordCallback = checkPassword;
  config.bannerCallback = [](const ssh::ConnMetadata&) { return BannerText(); };

  auto key = ssh::GenerateP256Key();
  if (!key) {
    logger::Err("Failed to generate private key: " + key.error().message());
    std::exit(1);
  }
  auto signer = ssh::HostKey::FromPrivateKey(std::move(*key));
  if (!signer) {
    logger::Err("Failed to create signer from private key: " + signer.error().message());
    std::exit(1);
  }
  config.hostKey = std::move(*signer);
  return config;
}

}  // namespace cmd
