/*
 * Derives SNMPv3 keys and uses them to authenticate and encrypt messages. PasswordToKey turns a
 * passphrase into a key that fits no engine yet, LocalizeKey binds it to an engine id, and the
 * result either keys AuthDigest directly or goes through PrivacyKey to become the AES key for
 * AesCfb. Nothing is kept between calls, so the caller passes the same authentication protocol at
 * each step that takes one. Failures come back as Result errors, and the OpenSSL contexts sit in
 * unique_ptrs, so an early return frees them.
 */
#include "agent/internal/collector/usm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>

namespace agent::collector {

using base::Error;
using base::Result;
using base::Secret;

namespace {

// Null for kNone, which the callers turn into an error before they use the digest. A new protocol
// needs a case here and in AuthParameterLength.
const EVP_MD* digestOf(SNMPAuthProtocol auth) {
  switch (auth) {
    case SNMPAuthProtocol::kSHA1:
      return EVP_sha1();
    case SNMPAuthProtocol::kSHA224:
      return EVP_sha224();
    case SNMPAuthProtocol::kSHA256:
      return EVP_sha256();
    case SNMPAuthProtocol::kSHA384:
      return EVP_sha384();
    case SNMPAuthProtocol::kSHA512:
      return EVP_sha512();
    case SNMPAuthProtocol::kNone:
      break;
  }
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Error cryptoError(const char* what) { return Error::New(std::string(what) + " failed"); }

// The digest `ctx` has taken in so far.
Result<Secret> finish(EVP_MD_CTX* ctx, const EVP_MD* md) {
  // `md` must be the digest `ctx` was initialised with: OpenSSL writes that digest's full size
  // into `out`, 20 bytes for SHA-1.
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    base::WipeString(out);
    return cryptoError("digest final");
  }
  return Secret(std::move(out));
}

// The hash of the concatenation of `parts`.
Result<Secret> hash(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return cryptoError("digest init");
  // Feeding the parts one by one gives the hash of their concatenation without building a joined
  // copy of the key bytes in memory.
  for (const std::string_view p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return cryptoError("digest");
  }
  return finish(ctx.get(), md);
}

}  // namespace

std::size_t AuthParameterLength(SNMPAuthProtocol auth) {
  switch (auth) {
    case SNMPAuthProtocol::kSHA1:
      return 12;
    case SNMPAuthProtocol::kSHA224:
      return 16;
    case SNMPAuthProtocol::kSHA256:
      return 24;
    case SNMPAuthProtocol::kSHA384:
      return 32;
    case SNMPAuthProtocol::kSHA512:
      return 48;
    case SNMPAuthProtocol::kNone:
      break;
  }
  return 0;
}

Result<Secret> PasswordToKey(SNMPAuthProtocol auth, std::string_view passphrase) {
  const EVP_MD* md = digestOf(auth);
  if (md == nullptr) return Error::New("no authentication protocol");
  // This check also keeps an empty passphrase from reaching the modulo below, where it would
  // divide by zero.
  if (passphrase.size() < kMinPassphraseLength) return Error::New("passphrase too short");
  constexpr std::size_t kOneMiB = 1048576;
  constexpr std::size_t kChunk = 64;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return cryptoError("digest init");
  // The passphrase repeated over one MiB, hashed 64 bytes at a time.
  std::array<char, kChunk> chunk{};
  std::size_t index = 0;
  bool ok = true;
  // `index` runs on across chunks, so the repetition has no seam: with a 10-byte passphrase the
  // first chunk ends after its 4th byte and the next starts at 64 % 10 = 4, the 5th. A failed
  // update ends the loop instead of returning, so that the wipe below still happens.
  for (std::size_t done = 0; done < kOneMiB && ok; done += kChunk) {
    for (char& c : chunk) c = passphrase[index++ % passphrase.size()];
    ok = EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size()) == 1;
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  if (!ok) return cryptoError("digest");
  return finish(ctx.get(), md);
}

Result<Secret> LocalizeKey(SNMPAuthProtocol auth, const Secret& ku, std::string_view engine_id) {
  const EVP_MD* md = digestOf(auth);
  if (md == nullptr) return Error::New("no authentication protocol");
  return hash(md, {ku.view(), engine_id, ku.view()});
}

Result<Secret> PrivacyKey(SNMPAuthProtocol auth, SNMPPrivProtocol priv, const Secret& localized) {
  std::size_t need = 0;
  switch (priv) {
    case SNMPPrivProtocol::kAES128:
      need = 16;
      break;
    case SNMPPrivProtocol::kAES192:
      need = 24;
      break;
    case SNMPPrivProtocol::kAES256:
      need = 32;
      break;
    case SNMPPrivProtocol::kNone:
      return Error::New("no privacy protocol");
  }
  const EVP_MD* md = digestOf(auth);
  if (md == nullptr) return Error::New("no authentication protocol");
  std::string key;
  // Room for the longest result up front, so that no append reallocates and leaves a copy of the
  // key behind in freed memory.
  key.reserve(need + 2 * static_cast<std::size_t>(EVP_MD_get_size(md)));
  key.assign(localized.view());
  // Each round hashes the whole key so far. SHA-1 with AES-256 starts at 20 bytes, grows to 40 in
  // one round and is cut to 32; a key that is already long enough skips the loop.
  while (key.size() < need) {
    auto more = hash(md, {key});
    if (!more.ok()) {
      base::WipeString(key);
      return more.error();
    }
    key.append(more->view());
  }
  key.resize(need);
  return Secret(std::move(key));
}

Result<std::string> AuthDigest(SNMPAuthProtocol auth, const Secret& key,
                               std::span<const std::uint8_t> message) {
  const EVP_MD* md = digestOf(auth);
  if (md == nullptr) return Error::New("no authentication protocol");
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  if (HMAC(md, key.view().data(), static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &n) == nullptr) {
    return cryptoError("hmac");
  }
  // The truncated length is below the full HMAC size for each protocol, e.g. 12 of 20 bytes for
  // SHA-1, so this stays within what HMAC wrote.
  return std::string(reinterpret_cast<const char*>(mac.data()), AuthParameterLength(auth));
}

Result<std::string> AesCfb(bool encrypt, const Secret& key, std::uint32_t boots, std::uint32_t time,
                           std::string_view salt, std::span<const std::uint8_t> data) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cfb128();
      break;
    case 24:
      cipher = EVP_aes_192_cfb128();
      break;
    case 32:
      cipher = EVP_aes_256_cfb128();
      break;
    default:
      return Error::New("bad privacy key length");
  }
  if (salt.size() != 8) return Error::New("privacy parameters are not 8 bytes");
  std::array<unsigned char, 16> iv{};
  // Most significant byte first: boots 1 and time 2 give 00 00 00 01 00 00 00 02, and the salt
  // fills bytes 8 to 15.
  for (std::size_t i = 0; i < 4; ++i) {
    iv[i] = static_cast<unsigned char>(boots >> (24 - 8 * i));
    iv[4 + i] = static_cast<unsigned char>(time >> (24 - 8 * i));
  }
  for (std::size_t i = 0; i < 8; ++i) iv[8 + i] = static_cast<unsigned char>(salt[i]);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr,
                                reinterpret_cast<const unsigned char*>(key.view().data()),
                                iv.data(), encrypt ? 1 : 0) != 1) {
    return cryptoError("cipher init");
  }
  // One spare block for the cipher calls; CFB adds no padding, so the resize below brings the
  // output back to the input's length.
  std::string out(data.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return cryptoError("cipher");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace agent::collector
