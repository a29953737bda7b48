// The vault cipher: derivation against a published vector, the stored text form, and that any
// damage to a stored text is reported as one of the two decryption errors, never as text.
#include "notes/vault_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <new>
#include <set>
#include <string>

#include "base/crypto.h"

namespace zandel {
namespace {

// Two different fill values give two different keys, so tests that aren't about derivation can
// name a key by one number and skip PBKDF2.
VaultKey keyOf(unsigned char fill) {
  VaultKey key;
  key.bytes().fill(fill);
  return key;
}

TEST(VaultCryptoTest, DerivationMatchesThePublishedPbkdf2Sha256Vector) {
  // RFC 7914, section 11: P = "passwd", S = "salt", c = 1 (the first 32 of its 64 bytes).
  auto key = deriveVaultKey("passwd", "salt", 1);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hexEncode(key->view()),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  // The password is used as typed: surrounding blanks change the key.
  auto spaced = deriveVaultKey(" passwd", "salt", 1);
  ASSERT_TRUE(spaced.ok());
  EXPECT_NE(spaced->view(), key->view());
}

TEST(VaultCryptoTest, DerivationAgreesWithOpenSslsPbkdf2) {
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
  };
  // The lengths come from the strings, so an empty password and an empty salt are ordinary inputs
  // here. The binary salt needs its explicit length 3: built from the literal alone it would end
  // at its leading NUL and be empty.
  const Case cases[] = {
      {"", "salt", 1},
      {"password", "salt", 2},
      {"password", "salt", 4096},
      {std::string(64, 'p'), "0123456789abcdef", 3},  // exactly one block of key
      {std::string(65, 'p'), "0123456789abcdef", 3},  // hashed first
      {"пароль с пробелом ", std::string("\0\1\2", 3), 1000},
      {"x", "", 10},
  };
  for (const Case& c : cases) {
    unsigned char expected[32];
    // OpenSSL returns 1 on success. Both sizes are passed explicitly, so the NUL in the binary
    // salt counts as data on this side too.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()),
                                static_cast<int>(c.salt.size()), c.iterations, EVP_sha256(),
                                sizeof expected, expected),
              1);
    auto key = deriveVaultKey(c.password, c.salt, c.iterations);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hexEncode(key->view()),
              hexEncode(std::string_view(reinterpret_cast<const char*>(expected), sizeof expected)))
        << c.password.size() << " " << c.iterations;
  }
  // Zero iterations must come back as an error, not as a key made without any work.
  EXPECT_FALSE(deriveVaultKey("x", "salt", 0).ok());
}

TEST(VaultCryptoTest, StoredIterationCountsBelowTheFloorUseTheDefault) {
  struct Case {
    int64_t stored;
    int expected;
  };
  // The pair 9999 and 10000 fixes the floor exactly: the first falls back to 200000, the second is
  // kept. Negative counts and 2^40, which does not fit an int, also end at the default.
  for (const Case& c : {Case{0, 200000}, Case{9999, 200000}, Case{10000, 10000},
                        Case{200000, 200000}, Case{-5, 200000}, Case{int64_t{1} << 40, 200000}}) {
    EXPECT_EQ(effectiveVaultIterations(c.stored), c.expected) << c.stored;
  }
}

TEST(VaultCryptoTest, VerifierIsTheKeysDigestAndComparesWholly) {
  const VaultKey key = keyOf(7);
  const std::string verifier = vaultVerifier(key);
  EXPECT_EQ(verifier.size(), 32U);
  EXPECT_TRUE(vaultVerifierMatches(verifier, key));
  EXPECT_FALSE(vaultVerifierMatches(verifier, keyOf(8)));
  // A prefix of 31 bytes and an extension to 33 must both fail, so comparing only the common
  // length would not be enough.
  EXPECT_FALSE(vaultVerifierMatches(verifier.substr(0, 31), key));
  EXPECT_FALSE(vaultVerifierMatches(verifier + "x", key));
  std::string last_changed = verifier;
  // Flipping the lowest bit of the last byte catches a comparison that stops before the end.
  last_changed[31] = static_cast<char>(last_changed[31] ^ 1);
  EXPECT_FALSE(vaultVerifierMatches(last_changed, key));
}

TEST(VaultCryptoTest, RoundTripsAndFormOfStoredTexts) {
  const VaultKey key = keyOf(1);
  for (const std::string& plain :
       {std::string(), std::string("a"), std::string("Заметка с текстом"), std::string(1000, 'x'),
        std::string("nul\0inside", 10)}) {
    auto sealed = vaultEncrypt(key, plain);
    ASSERT_TRUE(sealed.ok());
    auto raw = base64Decode(*sealed);
    ASSERT_TRUE(raw.ok());
    // The raw form is 12 bytes of nonce, as many bytes as the text has, and 16 more. The text "a"
    // therefore gives 29 bytes.
    EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
    auto opened = vaultDecrypt(key, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  // An empty text still seals: 28 bytes, 40 characters.
  auto empty = vaultEncrypt(key, "");
  ASSERT_TRUE(empty.ok());
  // 28 bytes are nine groups of three and one byte left over, so base64 writes ten groups of four
  // characters, the last one padded.
  EXPECT_EQ(empty->size(), 40U);
}

TEST(VaultCryptoTest, EveryEncryptionDrawsAFreshNonce) {
  const VaultKey key = keyOf(2);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto sealed = vaultEncrypt(key, "same text");
    ASSERT_TRUE(sealed.ok());
    // Four base64 characters hold three bytes, so the first 16 characters are exactly the 12 nonce
    // bytes and can be compared without decoding.
    EXPECT_TRUE(seen.insert(sealed->substr(0, 16)).second) << "nonce repeated";
    EXPECT_EQ(*vaultDecrypt(key, *sealed), "same text");
  }
}

TEST(VaultCryptoTest, AnyChangedByteIsADecryptionErrorNeverText) {
  const VaultKey key = keyOf(3);
  auto sealed = vaultEncrypt(key, "the secret note");
  ASSERT_TRUE(sealed.ok());
  // Damage is done to the decoded bytes and then encoded again, so the base64 stays well formed
  // and the failure must come from decryption.
  const std::string raw = *base64Decode(*sealed);
  for (size_t i = 0; i < raw.size(); ++i) {
    // None of the masks is zero, so each one really changes the byte: the lowest bit, the highest
    // bit, then all eight.
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = raw;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      auto opened = vaultDecrypt(key, base64Encode(damaged));
      ASSERT_FALSE(opened.ok()) << "byte " << i;
      EXPECT_TRUE(opened.error().is(errVaultDecryption)) << "byte " << i;
    }
  }
  // Up to 11 bytes cannot hold a nonce and count as corrupt. From 12 on the nonce is whole, and
  // the cut text is a decryption error even where fewer than 16 bytes follow it.
  for (size_t keep = 0; keep < raw.size(); ++keep) {
    auto opened = vaultDecrypt(key, base64Encode(raw.substr(0, keep)));
    ASSERT_FALSE(opened.ok()) << keep;
    EXPECT_TRUE(opened.error().is(keep < 12 ? errVaultCorrupt : errVaultDecryption)) << keep;
  }
  // A wrong key gives the same error as damage; the caller cannot tell the two apart.
  EXPECT_TRUE(vaultDecrypt(keyOf(4), *sealed).error().is(errVaultDecryption));
}

TEST(VaultCryptoTest, MalformedStoredTextsAreCorruptData) {
  const VaultKey key = keyOf(5);
  // Twenty bytes hold the nonce but leave only 8 after it, fewer than the 16 that even an empty
  // text needs. That is a decryption error, not corrupt data.
  auto twenty = secureRandomBytes(20);
  ASSERT_TRUE(twenty.ok());
  struct Case {
    std::string stored;
    const Error* expected;
  };
  const Case cases[] = {
      {"not base64!", &errVaultCorrupt},
      {"QUJD", &errVaultCorrupt},    // 3 bytes: shorter than the nonce
      {"QUJDRA", &errVaultCorrupt},  // missing padding
      {base64Encode(*twenty), &errVaultDecryption},
      {"", &errVaultCorrupt},
  };
  for (const Case& c : cases) {
    auto opened = vaultDecrypt(key, c.stored);
    ASSERT_FALSE(opened.ok()) << c.stored;
    EXPECT_TRUE(opened.error().is(*c.expected)) << c.stored;
    EXPECT_EQ(opened.error().message(), c.expected->message());
  }
  EXPECT_EQ(errVaultCorrupt.message(), "Повреждённые данные зашифрованной заметки");
  EXPECT_EQ(errVaultDecryption.message(), "Не удалось расшифровать заметку");
}

TEST(VaultCryptoTest, KeyBytesAreWipedWhenTheKeyIsDestroyed) {
  // The key is built inside a local buffer so that its bytes can still be looked at after the
  // explicit destructor call. Placement new needs the buffer to have the alignment of VaultKey.
  alignas(VaultKey) unsigned char storage[sizeof(VaultKey)];
  auto* key = new (storage) VaultKey();
  key->bytes().fill(0xA5);
  key->~VaultKey();
  // This covers the whole object, not just the key bytes, so a new member of VaultKey that is not
  // zero after destruction would fail here.
  for (unsigned char byte : storage) {
    EXPECT_EQ(byte, 0);
  }
}

TEST(VaultCryptoTest, Base64IsTheStandardPaddedForm) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The last case reaches the two symbols outside letters and digits: FB FF splits into 62, 63 and
  // 60, which are "+", "/" and "8", plus one pad.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="},
                        Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  // Line breaks inside the text are skipped, but the list below shows that a plain space is not.
  // It also refuses missing or misplaced padding, data after padding and the URL-safe alphabet.
  EXPECT_EQ(*base64Decode("Zm9v\r\nYmFy"), "foobar");
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v-_8=", "Zm=v", "Zm9 v"}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zandel
