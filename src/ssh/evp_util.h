// Owning handles for the OpenSSL objects the SSH layer uses, and small helpers around them.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

namespace ssh {

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MacPtr = OsslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtxPtr = OsslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using KdfPtr = OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using BnPtr = OsslPtr<BIGNUM, BN_free>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;

// Starts the crypto library with its built-in settings only: no configuration file is read,
// whatever OPENSSL_CONF or the library's compiled-in path name (a file planted there could
// load modules or change the algorithms). Must come before any other OpenSSL call, which would
// read the configuration; false when the library cannot start. Every thread that ends from
// then on frees what the library kept for it.
bool InitCrypto();

// The text of the oldest queued OpenSSL error (and clears the queue), or "unknown error".
std::string OsslErrorText();

}  // namespace ssh
