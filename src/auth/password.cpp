#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/crypto.h"
#include "base/worker_pool.h"

namespace zandel {
namespace {

// bcrypt runs on a pool of its own, one thread per usable CPU, at a lower priority: a burst of
// logins then queues here instead of crowding out the I/O threads that answer everyone else.
WorkerPool& hashingPool() {
  static auto* pool = new WorkerPool(WorkerPool::Options{.max_threads = usableCpuCount(),
                                                         .stack_bytes = size_t{1} << 20,
                                                         .idle_seconds = 30,
                                                         .nice = 10});
  return *pool;
}

// Runs `work` on the hashing pool and waits for its result.
template <typename F>
auto onHashingPool(F work) -> decltype(work()) {
  std::promise<decltype(work())> result;
  auto future = result.get_future();
  hashingPool().submit([&] { result.set_value(work()); });
  return future.get();
}

std::atomic<uint64_t> comparisons{0};

bool isBcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

}  // namespace

void runOnPasswordPool(const std::function<void()>& work) {
  onHashingPool([&] {
    work();
    return true;
  });
}

uint64_t passwordComparisonCount() { return comparisons.load(std::memory_order_relaxed); }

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
  std::string text(password);
  std::string hash = onHashingPool([&] {
    auto data = std::make_unique<crypt_data>();
    const char* computed = crypt_r(text.c_str(), setting, data.get());
    return computed == nullptr ? std::string() : std::string(computed);
  });
  OPENSSL_cleanse(text.data(), text.size());
  if (hash.empty() || hash[0] == '*') {
    return Error("bcrypt: hashing failed");
  }
  return hash;
}

bool passwordMatches(std::string_view password, std::string_view hash) {
  // bcrypt would compare only the first 72 bytes; a longer password can never have been set.
  if (!isBcryptHash(hash) || password.size() > kBcryptMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string text(password);
  std::string setting(hash);
  comparisons.fetch_add(1, std::memory_order_relaxed);
  std::string computed = onHashingPool([&] {
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(text.c_str(), setting.c_str(), data.get());
    return result == nullptr ? std::string() : std::string(result);
  });
  OPENSSL_cleanse(text.data(), text.size());
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace zandel
