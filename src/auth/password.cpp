#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "base/crypto.h"

namespace zandel {
namespace {

bool isBcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) {
    return Error("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error("bcrypt: password contains a NUL byte");
  }
  ASSIGN_OR_RETURN(std::string random, secureRandomBytes(16));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, random.data(), static_cast<int>(random.size()), setting,
                       sizeof setting) == nullptr) {
    return Error("bcrypt: cannot make a salt");
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  const char* hash = crypt_r(text.c_str(), setting, data.get());
  OPENSSL_cleanse(text.data(), text.size());
  if (hash == nullptr || hash[0] == '*') {
    return Error("bcrypt: hashing failed");
  }
  return std::string(hash);
}

bool passwordMatches(std::string_view password, std::string_view hash) {
  // bcrypt would compare only the first 72 bytes; a longer password can never have been set.
  if (!isBcryptHash(hash) || password.size() > kBcryptMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(password);
  std::string setting(hash);
  const char* computed = crypt_r(text.c_str(), setting.c_str(), data.get());
  OPENSSL_cleanse(text.data(), text.size());
  return computed != nullptr && std::string_view(computed).size() == hash.size() &&
         CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

}  // namespace zandel
