#pragma once
// Encryption of the credential fields of stations in the data file: "ENC:v2:" + Base64 of
// nonce (12) | AES-256-GCM ciphertext | tag (16), under the machine-bound credential key.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/key_derivation.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

inline constexpr std::string_view kEncryptedPrefix = "ENC:v2:";

struct DecryptError {
  enum class Kind { SaltMissing, MachineIdUnavailable, KeyMismatch, Corrupted };
  Kind kind;
  std::string detail;  // not shown for KeyMismatch

  // The text the user sees.
  std::string user_message() const;
};

template <class T>
using DecryptResult = std::expected<T, DecryptError>;

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Strict standard Base64: padding required, no white space, no non-zero trailing bits.
Result<std::string> base64_decode(std::string_view text);

// Empty text stays empty; anything else becomes "ENC:v2:..." with a fresh nonce.
Result<std::string> encrypt_field(std::string_view plain, const CredentialKey& key);

// Empty stays empty; a text without the prefix is an older plain value and comes back unchanged.
DecryptResult<std::string> decrypt_field(std::string_view stored, const CredentialKey& key);

// The reason a credential that is not UTF-8 text is refused (the data file could hold it, but
// the load would refuse it and with it every other credential).
inline constexpr std::string_view kCredentialNotText = "凭据不是有效的 UTF-8 文本，无法保存";

// True when the four credential fields of the station are all valid UTF-8.
bool credentials_are_text(const Station& station);

// True when any credential field of any station holds an encrypted value.
bool has_encrypted_fields(const std::vector<Station>& stations);

// Encrypts cookie, newApiUser, loginUsername and loginPassword of every station in place. Always
// derives the key, so every successful save leaves a salt file behind. A field that is not UTF-8
// fails it with the field's message and kCredentialNotText.
Status encrypt_data(std::vector<Station>& stations, const std::filesystem::path& dir);

// Decrypts the four fields in place. Without any encrypted value it touches nothing (no salt file
// or machine id needed).
DecryptResult<void> decrypt_data(std::vector<Station>& stations, const std::filesystem::path& dir);

}  // namespace quibrelle
