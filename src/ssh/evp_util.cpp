/*
 * Starts OpenSSL without its configuration and turns its error queue into text.
 */
#include "ssh/evp_util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "platform/crypto_threads.h"

namespace ssh {

bool InitCrypto() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return false;
  platform::FreeCryptoStateOfEndingThreads();
  return true;
}

std::string OsslErrorText() {
  unsigned long e = ERR_get_error();
  // Entries left behind would otherwise be reported as the cause of a later failure.
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace ssh
