// The server side of key exchange common to every method: parse the client's init
// message, the exchange hash (RFC 4253 section 8, RFC 5656 section 4), the signed reply,
// and key derivation (RFC 4253 section 7.2).
#include "ssh/kex.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ssh/kex_impl.h"
#include "ssh/messages.h"

namespace ssh {

namespace detail {

// Asks OpenSSL twice: the call with a null buffer reports how much room the secret may need, and
// the second call writes it and sets len to the bytes really produced. Any failure becomes an
// error for the caller, with no partial secret returned.
wl::Result<SecretBytes> DeriveShared(EVP_PKEY* mine, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    // Emptied here so that entries caused by a bad client value do not linger in this thread's
    // OpenSSL error queue and get blamed on a later call.
    ERR_clear_error();
    return wl::Error("ssh: key agreement refused the client's public value");
  }
  SecretBytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    ERR_clear_error();
    return wl::Error("ssh: key agreement with the client's public value failed");
  }
  // The second call may write fewer bytes than the first one announced; without this cut, stray
  // bytes at the end would become part of K.
  out.resize(len);
  return out;
}

SecretBytes MpintSecret(ByteView magnitude) {
  Bytes tmp;
  // Room for the 4-byte length and one possible zero sign byte: a 32-byte magnitude starting with
  // 0x80 or more takes 4 + 1 + 32 = 37. A reallocation while writing would leave an unwiped copy
  // of the secret on the heap.
  tmp.reserve(magnitude.size() + 5);
  wl::WireWriter(tmp).Mpint(magnitude);
  SecretBytes out(tmp);
  // tmp is an ordinary buffer, so it is wiped by hand before its memory is released.
  OPENSSL_cleanse(tmp.data(), tmp.size());
  return out;
}

}  // namespace detail

namespace {

// The pointer leads into the constant method table, so it stays valid for the whole run; an
// unlisted name gives nullptr.
const detail::KexMethod* FindMethod(std::string_view name) {
  for (const auto& m : detail::kKexMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

wl::Result<Bytes> Digest(const char* hashName, ByteView data) {
  OsslPtr<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, hashName, nullptr));
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out, &n, md.get(), nullptr) != 1) {
    return wl::Error("ssh: exchange hash failed: " + OsslErrorText());
  }
  return Bytes(out, out + n);
}

}  // namespace

// Built once, on the first call, in table order; later calls return the same vector, so a caller
// that wants to add names must work on a copy.
const std::vector<std::string>& KexNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& m : detail::kKexMethods) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

// The method's function does the cryptography and returns fields already encoded for the wire;
// this function hashes them together with the context, signs the hash and builds the reply. The
// views in ctx must hold exactly the bytes both sides exchanged, or the client computes another H
// and rejects the signature.
wl::Result<ExchangeResult> ServerKex(std::string_view method, ByteView clientInit, const ExchangeContext& ctx) {
  const detail::KexMethod* m = FindMethod(method);
  if (!m) return wl::Error("ssh: unknown key exchange method " + std::string(method));
  if (!ctx.hostKey) return wl::Error("ssh: no host key");

  wl::WireReader r(clientInit);
  uint8_t type = 0;
  if (!r.U8(type) || type != kMsgKexMethodInit) {
    return wl::Error("ssh: expected key exchange init message 30, got " + std::to_string(type));
  }
  auto values = m->run(*m, r);
  if (!values) return values.error();
  // m->run advances r past the client's value, so this test makes sense only after it.
  if (!r.AtEnd()) return wl::Error("ssh: trailing bytes in key exchange init message");

  // H = HASH(string V_C || string V_S || string I_C || string I_S || string K_S ||
  //          client value || server value || mpint K)
  const Bytes& ks = ctx.hostKey->PublicBlob();
  Bytes buf;
  // The 20 covers five 4-byte lengths, one for each field written with String; the other three
  // already carry theirs. With the full size reserved, buf does not move while K is appended, so
  // no stray copy of K is left behind.
  buf.reserve(ctx.clientVersion.size() + ctx.serverVersion.size() + ctx.clientKexInit.size() +
              ctx.serverKexInit.size() + ks.size() + values->clientField.size() + values->serverField.size() +
              values->k.size() + 20);
  wl::WireWriter w(buf);
  w.String(ctx.clientVersion).String(ctx.serverVersion).String(ctx.clientKexInit).String(ctx.serverKexInit);
  w.String(ByteView(ks)).Raw(values->clientField).Raw(values->serverField).Raw(values->k.view());
  auto h = Digest(m->hash, buf);
  // buf holds K, and wiping it before h is tested covers the failure path too.
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!h) return h.error();

  auto sig = ctx.hostKey->Sign(*h);
  if (!sig) return sig.error();

  ExchangeResult out;
  wl::WireWriter rw(out.reply);
  // serverField goes in raw because it already has its length in front; these are the same bytes
  // that entered H.
  rw.U8(kMsgKexMethodReply).String(ByteView(ks)).Raw(values->serverField).String(ByteView(*sig));
  out.exchangeHash = std::move(*h);
  out.sharedSecret = std::move(values->k);
  out.hashName = m->hash;
  return out;
}

// sharedSecretMpint must include its 4-byte length, since the KDF hashes the key bytes as given.
// Output longer than one digest is made by chaining further blocks: 32 bytes with SHA1 take two
// 20-byte blocks, cut to 32.
wl::Result<SecretBytes> DeriveKey(std::string_view hashName, ByteView sharedSecretMpint, ByteView exchangeHash,
                                  char letter, ByteView sessionId, size_t len) {
  if (letter < 'A' || letter > 'F') return wl::Error("ssh: bad key derivation letter");
  if (len == 0) return SecretBytes();
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "SSHKDF", nullptr));
  KdfCtxPtr kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!kctx) return wl::Error("ssh: SSHKDF unavailable: " + OsslErrorText());
  // A string_view need not end in a zero byte, while the length 0 given below makes OpenSSL
  // measure the string itself. The copy must outlive params, which only points to it.
  std::string digest(hashName);
  char type[2] = {letter, 0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(sharedSecretMpint.data()),
                                        sharedSecretMpint.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_XCGHASH, const_cast<uint8_t*>(exchangeHash.data()),
                                        exchangeHash.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SSHKDF_SESSION_ID, const_cast<uint8_t*>(sessionId.data()),
                                        sessionId.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_SSHKDF_TYPE, type, 1),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(len);
  if (EVP_KDF_derive(kctx.get(), out.data(), len, params) != 1) {
    return wl::Error("ssh: key derivation failed: " + OsslErrorText());
  }
  return out;
}

// sessionId is separate from ex.exchangeHash because the two differ after a rekey: the session id
// remains the hash of the connection's first exchange.
wl::Result<DirectionKeys> DeriveDirectionKeys(const ExchangeResult& ex, ByteView sessionId, KeyDirection dir,
                                              std::string_view cipher, std::string_view mac) {
  auto sizes = KeySizesFor(cipher, mac);
  if (!sizes) return sizes.error();
  // RFC 4253 section 7.2: IV, key and MAC key are 'A', 'C', 'E' from client to server and
  // 'B', 'D', 'F' from server to client.
  const char first = dir == KeyDirection::ClientToServer ? 'A' : 'B';
  DirectionKeys k;
  struct Part {
    SecretBytes* dst;
    size_t len;
    char letter;
  } parts[] = {{&k.iv, sizes->ivLen, first},
               {&k.key, sizes->keyLen, static_cast<char>(first + 2)},
               {&k.macKey, sizes->macKeyLen, static_cast<char>(first + 4)}};
  for (auto& part : parts) {
    // A size of zero means the chosen algorithms need no such part, and its field stays as k was
    // created.
    if (part.len == 0) continue;
    auto d = DeriveKey(ex.hashName, ex.sharedSecret.view(), ex.exchangeHash, part.letter, sessionId, part.len);
    if (!d) return d.error();
    *part.dst = std::move(*d);
  }
  return k;
}

}  // namespace ssh
