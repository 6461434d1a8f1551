/*
 * Derives two identifiers from one raw machine id by using it as the HMAC key over different
 * labels. Each public call goes through derived_id, which asks the current source afresh, trims
 * the answer and formats part of the digest. The replaceable source is the only shared state, and
 * source_mutex guards it.
 */
#include "core/store/device_id.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

namespace quibrelle {
namespace {

// Part of the credential key's password: with another label, credentials already saved could no
// longer be decrypted.
constexpr std::string_view kCredentialKeyLabel = "com.quibrelle.desktop/credential-key";
constexpr std::string_view kVendorIdLabel = "com.quibrelle.desktop/vendor-id";

std::mutex source_mutex;
MachineIdSource current_source;

Result<std::string> read_id_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(path) + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(std::string(path) + ": " + std::strerror(errno));
  return text.str();
}

// The second file is tried only when the first cannot be read. If both fail, the error for the
// first is reported.
Result<std::string> default_source() {
  auto id = read_id_file("/etc/machine-id");
  if (id) return id;
  auto fallback = read_id_file("/var/lib/dbus/machine-id");
  if (fallback) return fallback;
  return fail(id.error());
}

std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> derived_id(std::string_view label) {
  // Copied under the lock but called outside it, so a slow source blocks nobody and one that calls
  // set_machine_id_source cannot deadlock.
  MachineIdSource source;
  {
    std::lock_guard lock(source_mutex);
    source = current_source;
  }
  auto raw = source ? source() : default_source();
  if (!raw) return fail("读取机器码失败: " + raw.error());
  // The files usually end in a newline, which must not become part of the HMAC key.
  const std::string_view id = trim(*raw);
  // An empty key would give every such machine the same identifier. Blank is a success here;
  // fetch_machine_id turns it into an error.
  if (id.empty()) return std::string();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), reinterpret_cast<const unsigned char*>(label.data()),
           label.size(), mac, &mac_len) == nullptr) {
    return fail("读取机器码失败: HMAC-SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  // Uses the first 16 of the 32 digest bytes: 32 digits and 4 hyphens make the 36 characters
  // reserved. The letter case counts, as this text is itself the password.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xF];
  }
  return out;
}

}  // namespace

void set_machine_id_source(MachineIdSource source) {
  std::lock_guard lock(source_mutex);
  current_source = std::move(source);
}

Result<std::string> machine_id() { return derived_id(kCredentialKeyLabel); }

Result<std::string> vendor_machine_id() { return derived_id(kVendorIdLabel); }

// Key derivation calls this one, so no key is ever derived from an empty password.
Result<std::string> fetch_machine_id() {
  auto id = machine_id();
  if (!id) return id;
  const std::string_view trimmed = trim(*id);
  if (trimmed.empty()) return fail("机器码为空，无法派生加密密钥。");
  return std::string(trimmed);
}

}  // namespace quibrelle
