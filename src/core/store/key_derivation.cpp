#include "core/store/key_derivation.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "build_config.hpp"
#include "core/store/device_id.hpp"

namespace quibrelle {
namespace {

std::atomic<std::uint32_t> test_iterations{0};

}  // namespace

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
  CredentialKey key{};
  // With valid arguments PKCS5_PBKDF2_HMAC only fails on allocation failure.
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), full_salt.data(),
                    static_cast<int>(full_salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    static_cast<int>(key.size()), key.data());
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
