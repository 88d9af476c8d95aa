/*
 * Checks the key derivation, digests and AES privacy of usm.h against fixed vectors and by round
 * trips. The vector test follows the order a caller uses: passphrase to key, key to localised key,
 * localised key to digest. The others probe the limits: the shortest passphrase, a hash too short
 * for the AES key, and a changed IV.
 */
#include "agent/internal/collector/usm.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::collector {
namespace {

std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Through unsigned char, since a negative char would shift to a negative index; byte 0x9c
    // gives digits 9 and 12, "9c".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The explicit length is needed because the id starts with a zero byte, at which a plain C string
// would end.
const std::string kEngine("\0\0\0\0\0\0\0\0\0\0\0\2", 12);

// The SHA-1 key is the published USM example (passphrase "maplesyrup",
// engine 00..02); the SHA-2 keys and digests were computed independently
// with python3-pysnmp4 4.4.12 (its rfc3414 localkey and rfc7860 HmacSha2).
TEST(UsmTest, LocalisedKeysAndDigestsMatchAnIndependentImplementation) {
  const struct {
    SNMPAuthProtocol auth;
    const char* localized;
    const char* digest;  // of "snmp message head" + zeros + "tail"
  } kCases[] = {
      {SNMPAuthProtocol::kSHA1, "6695febc9288e36282235fc7151f128497b38f3f", nullptr},
      {SNMPAuthProtocol::kSHA224, "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674",
       "29ea9bb3b9420f1d1df24a48b8e6faba"},
      {SNMPAuthProtocol::kSHA256,
       "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b",
       "0d2e85b19a5eeff1149c7fef3a6927bb95435514e70297ee"},
      {SNMPAuthProtocol::kSHA384,
       "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f0455a53689a3937eea07319a633"
       "d2ccba78",
       "1a79b35bf5bd18e82ea5ded50d8e915b793b20d6d2280ba6e117e4d3fa7c0873"},
      {SNMPAuthProtocol::kSHA512,
       "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099ad1ea87a8db096714d9788bd"
       "544047c9021e4229ce27e4c0a69250adfcffbb0b",
       "18e84128341ba9996dcab5610dd13a1b508e9a6f0cf6643bdcb78efe99d84349ee015cf2946af16a48ecbbbc"
       "96e1379b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.localized);
    auto ku = PasswordToKey(c.auth, "maplesyrup");
    ASSERT_TRUE(ku.ok()) << ku.error().Message();
    auto kul = LocalizeKey(c.auth, *ku, kEngine);
    ASSERT_TRUE(kul.ok());
    EXPECT_EQ(hex(kul->view()), c.localized);
    // The SHA-1 row has no digest to compare and ends at its localised key.
    if (c.digest == nullptr) continue;
    // The zeros hold the place of the digest, so the message length varies by protocol: 17 + 16 +
    // 4 = 37 bytes for SHA-224.
    std::string msg = "snmp message head" + std::string(AuthParameterLength(c.auth), '\0') + "tail";
    auto digest = AuthDigest(
        c.auth, *kul, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(hex(*digest), c.digest);
  }
}

TEST(UsmTest, ShortPassphraseDerivesNoKey) {
  auto ku = PasswordToKey(SNMPAuthProtocol::kSHA256, "1234567");
  ASSERT_FALSE(ku.ok());
  EXPECT_EQ(ku.error().Message(), "passphrase too short");
  EXPECT_TRUE(PasswordToKey(SNMPAuthProtocol::kSHA256, "12345678").ok());
}

TEST(UsmTest, PrivacyKeyIsExtendedOnlyWhenTheHashIsTooShort) {
  const base::Secret key20(std::string(20, 'k'));
  auto aes128 = PrivacyKey(SNMPAuthProtocol::kSHA1, SNMPPrivProtocol::kAES128, key20);
  ASSERT_TRUE(aes128.ok());
  EXPECT_EQ(aes128->view(), std::string(16, 'k'));
  // One round of hashing takes 20 bytes to 40, cut to 32; the original key must remain the prefix.
  auto aes256 = PrivacyKey(SNMPAuthProtocol::kSHA1, SNMPPrivProtocol::kAES256, key20);
  ASSERT_TRUE(aes256.ok());
  ASSERT_EQ(aes256->size(), 32u);
  EXPECT_EQ(aes256->view().substr(0, 20), key20.view());
}

TEST(UsmTest, AesCfbRoundTripsAndDependsOnTheWholeIV) {
  const base::Secret key(std::string(16, 'k'));
  const std::string text = "a scoped pdu of some length, not a multiple of sixteen";
  const std::span data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto cipher = AesCfb(true, key, 1, 2, "saltsalt", data);
  ASSERT_TRUE(cipher.ok());
  EXPECT_EQ(cipher->size(), text.size());
  const std::span c(reinterpret_cast<const std::uint8_t*>(cipher->data()), cipher->size());
  EXPECT_EQ(*AesCfb(false, key, 1, 2, "saltsalt", c), text);
  // CFB has no integrity check, so decrypting with a wrong IV succeeds and only the text tells:
  // the first 16 bytes come out different. Each line changes one part of the IV: time, boots, then
  // the salt's last byte.
  EXPECT_NE(*AesCfb(false, key, 1, 3, "saltsalt", c), text);
  EXPECT_NE(*AesCfb(false, key, 2, 2, "saltsalt", c), text);
  EXPECT_NE(*AesCfb(false, key, 1, 2, "saltsalT", c), text);
  EXPECT_FALSE(AesCfb(false, key, 1, 2, "short", c).ok());
}

}  // namespace
}  // namespace agent::collector
