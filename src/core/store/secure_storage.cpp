/*
 * Encrypts and decrypts the four credential fields of each station for storage, using AES-256-GCM
 * and a text form made of a prefix followed by Base64. encrypt_data and decrypt_data derive the
 * key once per call, run every credential field through encrypt_field or decrypt_field, and
 * replace the values in place. The prefix marks a field as encrypted: a non-empty value without it
 * passes through decryption unchanged, and empty values stay empty both ways. The same four fields
 * are named in credentials_are_text, has_encrypted_fields, encrypt_data and decrypt_data, so these
 * lists must change together.
 */
#include "core/store/secure_storage.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "core/base/json.hpp"

namespace quibrelle {
namespace {

// Encrypted bytes are laid out as nonce, ciphertext, tag. GCM keeps the length of the text, so 5
// bytes of text give 12 + 5 + 16 = 33 bytes, or 44 Base64 characters.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The position of a character is its 6-bit value, so the order must agree with the ranges in
// base64_value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too; base64_decode has to deal with valid padding before it calls this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Takes the oldest queued error as the cause and then empties the queue, so that leftovers do not
// show up in a later failure's message.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "cipher operation failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// `detail` reaches the user only for MachineIdUnavailable and Corrupted; for the other kinds it is
// dropped here.
std::string DecryptError::user_message() const {
  switch (kind) {
    case Kind::SaltMissing:
      return "本地凭据无法解密：缺少与本机匹配的密钥派生材料，可能是数据来自其它设备。";
    case Kind::MachineIdUnavailable:
      return "本地凭据无法解密：读取机器码失败（" + detail + "）。";
    case Kind::KeyMismatch:
      return "本地凭据无法解密：当前机器的指纹与加密时不一致，可能是更换了机器或重装了系统。";
    case Kind::Corrupted:
      return "本地凭据无法解密：密文已损坏（" + detail + "）。";
  }
  return {};
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise sign-extend
    // and overwrite the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte left fills two symbols: 'A' (0x41) becomes 0x410000, whose top two 6-bit groups are
    // both 16, giving "QQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of 4, white space is refused, and empty text
// gives empty bytes.
Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' counts as padding only in the third or fourth place of the last group. Once one is
      // seen, any other symbol after it is refused by the check below.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++padding;
        continue;
      }
      if (padding > 0 || (v[j] = base64_value(c)) < 0) {
        return fail("invalid symbol at offset " + std::to_string(i + j));
      }
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // Bits that padding leaves unused must be zero, so each byte string has just one accepted
    // spelling. "QQ==" gives 0x410000 and passes; "QR==" gives 0x411000, whose low 16 bits are not
    // zero, and is refused at offset 1.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      return fail("invalid last symbol at offset " + std::to_string(i + 3 - padding));
    }
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// A fresh random nonce is drawn per call, because GCM must not repeat a nonce under one key; equal
// texts therefore give different results. The cipher reads 32 bytes from `key`.
Result<std::string> encrypt_field(std::string_view plain, const CredentialKey& key) {
  if (plain.empty()) return std::string();
  std::string raw(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonceSize)) != 1) return fail("AES-GCM 加密失败: " + openssl_error());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The cipher is chosen first without key or nonce, so the nonce length can be set before the
  // nonce is read. The tag exists only after the final step, and its place is computed from
  // plain.size() because that step overwrites `len`.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes + kNonceSize + plain.size()) != 1) {
    return fail("AES-GCM 加密失败: " + openssl_error());
  }
  return std::string(kEncryptedPrefix) + base64_encode(raw);
}

DecryptResult<std::string> decrypt_field(std::string_view stored, const CredentialKey& key) {
  if (stored.empty()) return std::string();
  // Plain text that was stored unencrypted is accepted as it is.
  if (!stored.starts_with(kEncryptedPrefix)) return std::string(stored);
  auto raw = base64_decode(stored.substr(kEncryptedPrefix.size()));
  if (!raw) return std::unexpected(DecryptError{DecryptError::Kind::Corrupted, "Base64 解码失败: " + raw.error()});
  // Exactly 28 bytes is allowed and means an empty text, which still has to pass the tag check.
  if (raw->size() < kNonceSize + kTagSize) {
    return std::unexpected(DecryptError{DecryptError::Kind::Corrupted, "密文长度不足，无法提取 nonce 与 tag"});
  }
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  const std::size_t text_size = raw->size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The tag must be set before the final step, which does the comparison. Until that step
  // succeeds, `plain` holds unverified bytes and must not be returned.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                        static_cast<int>(text_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          bytes + kNonceSize + text_size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) {
    // A failed tag check usually queues no OpenSSL error, hence the fixed text. GCM cannot tell a
    // wrong key from altered bytes, so both end up as KeyMismatch.
    const std::string reason = ERR_peek_error() != 0 ? openssl_error() : "authentication tag mismatch";
    return std::unexpected(DecryptError{DecryptError::Kind::KeyMismatch, "AES-GCM 解密失败: " + reason});
  }
  if (auto bad = first_invalid_utf8(plain)) {
    return std::unexpected(DecryptError{DecryptError::Kind::Corrupted,
                                        "UTF-8 解码失败: invalid utf-8 sequence at byte " + std::to_string(*bad)});
  }
  return plain;
}

// Needs no key, so it can tell beforehand whether encrypt_data would refuse a station for its
// text.
bool credentials_are_text(const Station& station) {
  for (const std::string* field : {&station.cookie, &station.newApiUser, &station.loginUsername, &station.loginPassword}) {
    if (first_invalid_utf8(*field)) return false;
  }
  return true;
}

bool has_encrypted_fields(const std::vector<Station>& stations) {
  for (const auto& s : stations) {
    for (const std::string* field : {&s.cookie, &s.newApiUser, &s.loginUsername, &s.loginPassword}) {
      if (field->starts_with(kEncryptedPrefix)) return true;
    }
  }
  return false;
}

// Works in place: on failure, fields handled earlier are already encrypted while the rest are
// still plain, so the vector is neither form. The key is derived even for an empty list, and that
// failure is returned too.
Status encrypt_data(std::vector<Station>& stations, const std::filesystem::path& dir) {
  auto key = derive_master_key_for_encrypt(dir);
  if (!key) return fail(key.error());
  struct FieldName {
    std::string Station::*member;
    const char* label;
  };
  static constexpr FieldName kFields[] = {{&Station::cookie, "Cookie 加密失败: "},
                                          {&Station::newApiUser, "new_api_user 加密失败: "},
                                          {&Station::loginUsername, "登录账号加密失败: "},
                                          {&Station::loginPassword, "登录密码加密失败: "}};
  for (auto& station : stations) {
    for (const auto& field : kFields) {
      // The load refuses a value that does not decrypt to UTF-8 and with it the whole document, so
      // such a value is never written.
      if (first_invalid_utf8(station.*(field.member))) {
        // Every return after the key was derived wipes it first; OPENSSL_cleanse is not optimised
        // away as a plain memset could be.
        OPENSSL_cleanse(key->data(), key->size());
        return fail(std::string(field.label) + std::string(kCredentialNotText));
      }
      auto stored = encrypt_field(station.*(field.member), *key);
      if (!stored) {
        OPENSSL_cleanse(key->data(), key->size());
        return fail(field.label + stored.error());
      }
      station.*(field.member) = std::move(*stored);
    }
  }
  OPENSSL_cleanse(key->data(), key->size());
  return {};
}

DecryptResult<void> decrypt_data(std::vector<Station>& stations, const std::filesystem::path& dir) {
  // Without encrypted fields no key is derived, so such a document loads even where the machine id
  // or salt is unavailable.
  if (!has_encrypted_fields(stations)) return {};
  auto key = derive_master_key_for_decrypt(dir);
  if (!key) return std::unexpected(DecryptError{DecryptError::Kind::MachineIdUnavailable, key.error()});
  // A successful derivation without a value means the salt is missing, which is kept apart from a
  // failed one.
  if (!key->has_value()) return std::unexpected(DecryptError{DecryptError::Kind::SaltMissing, {}});
  // A reference, not a copy, so that the wipes below clear the derived key itself.
  CredentialKey& k = **key;
  for (auto& station : stations) {
    for (std::string* field : {&station.cookie, &station.newApiUser, &station.loginUsername, &station.loginPassword}) {
      // The first field that fails ends the whole call, leaving the earlier ones already in plain
      // text.
      auto plain = decrypt_field(*field, k);
      if (!plain) {
        OPENSSL_cleanse(k.data(), k.size());
        return std::unexpected(plain.error());
      }
      *field = std::move(*plain);
    }
  }
  OPENSSL_cleanse(k.data(), k.size());
  return {};
}

}  // namespace quibrelle
