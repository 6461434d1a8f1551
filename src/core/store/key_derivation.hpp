#pragma once
// The credential key: PBKDF2-HMAC-SHA256 over the machine's credential password and the salt file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/store/key_storage.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

using CredentialKey = std::array<unsigned char, 32>;

// Mixed into the salt so the key is bound to this purpose and format version (27 ASCII bytes).
inline constexpr std::string_view kCredentialKeyLabel = "quibrelle-credential-key-v2";

inline constexpr std::uint32_t kCredentialKeyIterations = 100000;

// PBKDF2-HMAC-SHA256, salt = the 16 salt bytes followed by the label. Cannot fail. The last key is
// kept for the rest of the run and derived again only when the password or the salt differs.
CredentialKey derive_key_with_salt(std::string_view password, const Salt& salt);

// How many times a key has really been derived in this process (tests check the reuse).
std::uint64_t key_derivation_count();

// fetch_machine_id, then read_or_create_salt, then the key; the first error unchanged.
Result<CredentialKey> derive_master_key_for_encrypt(const std::filesystem::path& dir);

// No salt file: no key (the machine id is not asked for). Otherwise the key or the first error.
Result<std::optional<CredentialKey>> derive_master_key_for_decrypt(const std::filesystem::path& dir);

// Test builds only: a lower iteration count keeps tests that save hundreds of times fast. Release
// builds ignore it. 0 restores the real count.
void set_key_iterations_for_testing(std::uint32_t iterations);

}  // namespace quibrelle
