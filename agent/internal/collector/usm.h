// The cryptography of the user-based security model: keys from passphrases,
// their localisation to one engine, message digests and AES privacy. Pure
// functions over OpenSSL's EVP interface; thread-safe. Keys travel as
// base::Secret and every intermediate buffer is wiped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/internal/base/result.h"
#include "agent/internal/base/secret.h"
#include "agent/internal/collector/snmp_protocols.h"

namespace agent::collector {

// The passphrase length below which no key is derived.
inline constexpr std::size_t kMinPassphraseLength = 8;

// The length of the digest a message carries: 12 bytes for SHA-1, 16, 24,
// 32 and 48 for SHA-224, -256, -384 and -512; 0 without authentication.
std::size_t AuthParameterLength(SNMPAuthProtocol auth);

// The user's key Ku: the hash of the passphrase repeated to one MiB.
// Fails for a passphrase shorter than kMinPassphraseLength or without
// authentication.
base::Result<base::Secret> PasswordToKey(SNMPAuthProtocol auth, std::string_view passphrase);

// The key localised to one engine: H(Ku | engine id | Ku).
base::Result<base::Secret> LocalizeKey(SNMPAuthProtocol auth, const base::Secret& ku,
                                       std::string_view engine_id);

// The AES key from the localised privacy key: its first 16, 24 or 32 bytes;
// a key shorter than that (SHA-1 with AES-192 or AES-256, SHA-224 with
// AES-256) is first extended by appending the hash of the key, as the
// AES-192/256 extension of the Blumenthal draft does.
base::Result<base::Secret> PrivacyKey(SNMPAuthProtocol auth, SNMPPrivProtocol priv,
                                      const base::Secret& localized);

// The HMAC of `message` under `key`, truncated to AuthParameterLength.
base::Result<std::string> AuthDigest(SNMPAuthProtocol auth, const base::Secret& key,
                                     std::span<const std::uint8_t> message);

// AES in CFB-128 mode with the IV boots | time | salt (each big-endian;
// `salt` is the 8 bytes the message carries as its privacy parameters).
base::Result<std::string> AesCfb(bool encrypt, const base::Secret& key, std::uint32_t boots,
                                 std::uint32_t time, std::string_view salt,
                                 std::span<const std::uint8_t> data);

}  // namespace agent::collector
