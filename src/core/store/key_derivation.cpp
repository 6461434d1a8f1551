#include "core/store/key_derivation.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "build_config.hpp"
#include "core/store/device_id.hpp"

namespace quibrelle {
namespace {

std::atomic<std::uint32_t> test_iterations{0};
std::atomic<std::uint64_t> derivations{0};

// The last key derived, with what it was derived from. It protects nothing that this process's
// memory does not already hold in the clear (the decrypted credentials), and deriving it costs
// 100,000 rounds; a new salt file or machine id gives a new key.
struct CachedKey {
  std::mutex mutex;
  bool valid = false;
  std::string password;
  Salt salt{};
  std::uint32_t iterations = 0;
  CredentialKey key{};
};

CachedKey& cached_key() {
  static CachedKey cache;
  return cache;
}

}  // namespace

std::uint64_t key_derivation_count() { return derivations.load(); }

void set_key_iterations_for_testing(std::uint32_t iterations) {
  if constexpr (build::kTesting) test_iterations = iterations;
}

CredentialKey derive_key_with_salt(std::string_view password, const Salt& salt) {
  std::array<unsigned char, 16 + kCredentialKeyLabel.size()> full_salt{};
  std::memcpy(full_salt.data(), salt.data(), salt.size());
  std::memcpy(full_salt.data() + salt.size(), kCredentialKeyLabel.data(), kCredentialKeyLabel.size());
  std::uint32_t iterations = kCredentialKeyIterations;
  if constexpr (build::kTesting) {
    if (const auto t = test_iterations.load(); t != 0) iterations = t;
  }
  CachedKey& cache = cached_key();
  std::lock_guard lock(cache.mutex);
  if (cache.valid && cache.iterations == iterations && cache.salt == salt && cache.password == password) {
    return cache.key;
  }
  CredentialKey key{};
  // With valid arguments PKCS5_PBKDF2_HMAC only fails on allocation failure.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), full_salt.data(),
                    static_cast<int>(full_salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    static_cast<int>(key.size()), key.data());
  derivations.fetch_add(1);
  cache.valid = true;
  cache.password.assign(password);
  cache.salt = salt;
  cache.iterations = iterations;
  cache.key = key;
  return key;
}

Result<CredentialKey> derive_master_key_for_encrypt(const std::filesystem::path& dir) {
  auto password = fetch_machine_id();
  if (!password) return fail(password.error());
  auto salt = read_or_create_salt(dir);
  if (!salt) return fail(salt.error());
  return derive_key_with_salt(*password, *salt);
}

Result<std::optional<CredentialKey>> derive_master_key_for_decrypt(const std::filesystem::path& dir) {
  auto salt = read_salt_from_disk(dir);
  if (!salt) return fail(salt.error());
  if (!salt->has_value()) return std::optional<CredentialKey>();
  auto password = fetch_machine_id();
  if (!password) return fail(password.error());
  return std::optional<CredentialKey>(derive_key_with_salt(*password, **salt));
}

}  // namespace quibrelle
