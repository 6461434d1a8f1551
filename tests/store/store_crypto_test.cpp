// Credential encryption at rest: the machine identifiers, the salt file, the key and the
// encrypted field format with its decryption errors.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>

#include "core/store/secure_storage.hpp"
#include "store_support.hpp"

namespace quibrelle {
namespace {

namespace fs = std::filesystem;
using store_test::StoreTest;
using store_test::mode_of;
using store_test::read_bytes;
using store_test::write_bytes;
using Kind = DecryptError::Kind;

// Checks each layer of credential protection against values worked out separately, with OpenSSL
// calls or literal text. A raw machine id, supplied by the fixture and changed in mid-test to
// stand for another machine, is turned into an identifier; that and the salt file give the key,
// and the key encrypts single fields as well as whole station lists. The tests follow the same
// path and check how an error from a lower layer is worded and classified by the one above it.
std::string expected_identifier(std::string_view raw, std::string_view label) {
  unsigned char mac[32];
  unsigned int len = 0;
  // The raw id is the HMAC key and the label the message, so one machine gets unrelated
  // identifiers for different labels.
  HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), reinterpret_cast<const unsigned char*>(label.data()),
       label.size(), mac, &len);
  // The text needs 32 hex digits, 4 hyphens and the final zero, 37 bytes in all. Only the first 16
  // of the 32 MAC bytes are used.
  char out[40];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5], mac[6], mac[7], mac[8], mac[9], mac[10], mac[11], mac[12], mac[13],
                mac[14], mac[15]);
  return out;
}

// A constant key lets the field tests run without a salt, a machine id or the slow derivation.
CredentialKey test_key(unsigned char fill) {
  CredentialKey key;
  key.fill(fill);
  return key;
}

using MachineIdentity = StoreTest;

TEST_F(MachineIdentity, DerivedFromTheRawIdUnderTwoLabels) {
  const auto credential = machine_id();
  const auto vendor = vendor_machine_id();
  ASSERT_TRUE(credential && vendor);
  EXPECT_EQ(*credential, expected_identifier("0123456789abcdef0123456789abcdef", "com.quibrelle.desktop/credential-key"));
  EXPECT_EQ(*vendor, expected_identifier("0123456789abcdef0123456789abcdef", "com.quibrelle.desktop/vendor-id"));
  EXPECT_NE(*credential, *vendor);
  EXPECT_TRUE(std::regex_match(*credential, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(machine_id(), credential) << "same machine, same text";
  // The identifier follows the raw id at the time of the call, so a result remembered from the
  // first call would fail here.
  raw_machine_id_ = "ffffffffffffffffffffffffffffffff";
  EXPECT_NE(machine_id(), credential);
}

TEST_F(MachineIdentity, ErrorsAndBlankIds) {
  set_machine_id_source([]() -> Result<std::string> { return fail("no such file"); });
  EXPECT_EQ(machine_id().error(), "读取机器码失败: no such file");
  EXPECT_EQ(fetch_machine_id().error(), "读取机器码失败: no such file");
  EXPECT_EQ(vendor_machine_id().error(), "读取机器码失败: no such file");
  // The source succeeds but yields only white space, which counts as no id; a key derived from it
  // would be the same on every machine with a blank id.
  set_machine_id_source([]() -> Result<std::string> { return std::string(" \n\t "); });
  EXPECT_EQ(fetch_machine_id().error(), "机器码为空，无法派生加密密钥。");
}

TEST_F(MachineIdentity, ThisMachineHasAStableIdentifier) {
  // An empty source selects the real id of the machine running the tests; where none can be read
  // the test is skipped, not failed.
  set_machine_id_source({});
  const auto first = machine_id();
  if (!first) GTEST_SKIP() << first.error();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(machine_id(), first);
}

TEST(CredentialKeyDerivation, UsesTheFullIterationCountAndTheLabel) {
  // Zero selects the full iteration count, which the 100000 in the reference call below confirms.
  set_key_iterations_for_testing(0);
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 7);
  const std::string password = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  std::string full_salt(reinterpret_cast<const char*>(salt.data()), salt.size());
  full_salt += "quibrelle-credential-key-v2";
  // The label is appended to the 16 salt bytes: 16 + 27 = 43.
  ASSERT_EQ(full_salt.size(), 43u);
  unsigned char expected[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(full_salt.data()), static_cast<int>(full_salt.size()),
                    100000, EVP_sha256(), 32, expected);
  const CredentialKey key = derive_key_with_salt(password, salt);
  EXPECT_EQ(0, std::memcmp(key.data(), expected, 32));
}

TEST(FieldEncryption, FreshNonceEveryTimeAndEmptyStaysEmpty) {
  const auto key = test_key(1);
  const auto a = encrypt_field("session=秘密", key);
  const auto b = encrypt_field("session=秘密", key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_TRUE(a->starts_with("ENC:v2:"));
  // After the 7-character prefix come a 12-byte nonce, the cipher text and a 16-byte tag. GCM adds
  // no padding, so the 14 bytes of this text give 42.
  EXPECT_EQ(base64_decode(a->substr(7))->size(), 12 + std::string("session=秘密").size() + 16);
  EXPECT_EQ(decrypt_field(*a, key).value(), "session=秘密");
  EXPECT_EQ(decrypt_field(*b, key).value(), "session=秘密");
  EXPECT_EQ(encrypt_field("", key).value(), "");
  EXPECT_EQ(decrypt_field("", key).value(), "");
}

TEST(FieldEncryption, DecryptionCases) {
  const auto key = test_key(1);
  const std::string good = encrypt_field("token", key).value();
  std::string tampered = base64_decode(good.substr(7)).value();
  // The last byte belongs to the tag, so flipping one bit leaves the format valid and makes only
  // the authentication fail.
  tampered.back() ^= 1;
  // Bytes that are not UTF-8, encrypted under the same key.
  const std::string not_utf8 = encrypt_field("\xff\xfe", key).value();
  struct Case {
    const char* name;
    std::string stored;
    std::optional<Kind> kind;  // none: plain text expected back
    std::string expected;      // the plain text, or the detail's start
  };
  // Text without the exact prefix counts as plain and comes back unchanged. With it, at least 12 +
  // 16 = 28 bytes are needed, so 27 is one too few. 29 bytes encode to 40 characters ending in one
  // "=", which the cut to 39 removes.
  const Case cases[] = {
      {"plain", "abc", std::nullopt, "abc"},
      {"six_chars", "ENC:v2", std::nullopt, "ENC:v2"},
      {"lower_case_prefix", "enc:v2:AAAA", std::nullopt, "enc:v2:AAAA"},
      {"prefix_alone", "ENC:v2:", Kind::Corrupted, "密文长度不足，无法提取 nonce 与 tag"},
      {"27_bytes", "ENC:v2:" + base64_encode(std::string(27, 'x')), Kind::Corrupted, "密文长度不足，无法提取 nonce 与 tag"},
      {"missing_padding", "ENC:v2:" + base64_encode(std::string(29, 'x')).substr(0, 39), Kind::Corrupted, "Base64 解码失败: "},
      {"line_break", "ENC:v2:" + base64_encode(std::string(30, 'x')).insert(20, "\n"), Kind::Corrupted, "Base64 解码失败: "},
      {"tampered_tag", "ENC:v2:" + base64_encode(tampered), Kind::KeyMismatch, "AES-GCM 解密失败: "},
      {"not_utf8", not_utf8, Kind::Corrupted, "UTF-8 解码失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decrypt_field(c.stored, key);
    if (!c.kind) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.expected);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.kind);
    EXPECT_TRUE(got.error().detail.starts_with(c.expected)) << got.error().detail;
  }
  auto other_key = decrypt_field(good, test_key(2));
  ASSERT_FALSE(other_key);
  // A wrong key and altered data both show up as a failed tag check, so they share one kind.
  EXPECT_EQ(other_key.error().kind, Kind::KeyMismatch);
  EXPECT_EQ(other_key.error().user_message().find("AES"), std::string::npos) << "the detail is not shown";
}

TEST(FieldEncryption, Base64IsStrict) {
  EXPECT_EQ(base64_decode("QQ==").value(), "A");
  EXPECT_EQ(base64_decode("QUI=").value(), "AB");
  EXPECT_EQ(base64_decode("").value(), "");
  // The first two have the right length but set bits that the decoder would have to throw away: R
  // is 010001, and "QR==" uses only its first two bits. Accepting them would give one value
  // several spellings.
  for (const char* bad : {"QR==", "QUJ=", "QQ=", "QQ", "Q===", "QQ==QQ==", "QU I=", "QU-=", "=QQ="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

// Two of the kinds put the detail into their text; KeyMismatch leaves it out, as does SaltMissing.
TEST(DecryptErrorText, UserMessages) {
  EXPECT_EQ((DecryptError{Kind::SaltMissing, ""}.user_message()),
            "本地凭据无法解密：缺少与本机匹配的密钥派生材料，可能是数据来自其它设备。");
  EXPECT_EQ((DecryptError{Kind::MachineIdUnavailable, "x"}.user_message()), "本地凭据无法解密：读取机器码失败（x）。");
  EXPECT_EQ((DecryptError{Kind::KeyMismatch, "AES-GCM 解密失败: y"}.user_message()),
            "本地凭据无法解密：当前机器的指纹与加密时不一致，可能是更换了机器或重装了系统。");
  EXPECT_EQ((DecryptError{Kind::Corrupted, "z"}.user_message()), "本地凭据无法解密：密文已损坏（z）。");
}

using SaltFile = StoreTest;

TEST_F(SaltFile, CreatedOncePrivateAndReused) {
  // Reading alone reports a missing salt as an empty optional, not as an error, and creates
  // nothing.
  EXPECT_FALSE(read_salt_from_disk(dir_).value().has_value());
  const Salt first = read_or_create_salt(dir_).value();
  const auto salt_path = dir_ / ".quibrelle.salt";
  EXPECT_EQ(read_bytes(salt_path).size(), 16u);
  EXPECT_EQ(mode_of(salt_path), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(read_or_create_salt(dir_).value(), first);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), ".quibrelle.salt") << "no temporary sibling left";
  }
}

TEST_F(SaltFile, WrongSizeIsReportedAndNeverReplaced) {
  for (std::size_t size : {15u, 17u, 0u}) {
    SCOPED_TRACE(size);
    fs::create_directories(dir_);
    const auto salt_path = dir_ / ".quibrelle.salt";
    write_bytes(salt_path, std::string(size, 's'));
    const std::string expected = "盐文件 `" + salt_path.string() + "` 已损坏（期望 16 字节，实际 " +
                                 std::to_string(size) + " 字节），无法继续使用。";
    EXPECT_EQ(read_salt_from_disk(dir_).error(), expected);
    EXPECT_EQ(read_or_create_salt(dir_).error(), expected);
    std::vector<Station> stations(1);
    stations[0].cookie = "c";
    EXPECT_EQ(encrypt_data(stations, dir_).error(), expected);
    // The prefix is what forces the salt to be read; a plain value would decrypt without touching
    // the file.
    stations[0].cookie = "ENC:v2:" + base64_encode(std::string(40, 'x'));
    auto decrypted = decrypt_data(stations, dir_);
    ASSERT_FALSE(decrypted);
    // A damaged salt has no kind of its own: it is reported as MachineIdUnavailable, with the
    // salt's message as the detail.
    EXPECT_EQ(decrypted.error().kind, Kind::MachineIdUnavailable);
    EXPECT_EQ(decrypted.error().detail, expected);
    EXPECT_EQ(read_bytes(salt_path), std::string(size, 's'));
  }
}

// The key is derived even for an empty list, so a missing machine id shows up before there is any
// credential to encrypt. The id is read before the salt is created, which keeps a failed attempt
// from leaving a file behind.
TEST_F(SaltFile, EncryptionAlwaysDerivesAKeyButNotWithoutAMachineId) {
  std::vector<Station> none;
  set_machine_id_source([]() -> Result<std::string> { return fail("denied"); });
  EXPECT_EQ(encrypt_data(none, dir_).error(), "读取机器码失败: denied");
  EXPECT_FALSE(fs::exists(dir_ / ".quibrelle.salt")) << "no salt before the machine id is known";
  set_machine_id_source([this]() -> Result<std::string> { return raw_machine_id_; });
  EXPECT_TRUE(encrypt_data(none, dir_));
  EXPECT_TRUE(fs::exists(dir_ / ".quibrelle.salt"));
}

TEST_F(SaltFile, DocumentDecryptionErrors) {
  std::vector<Station> plain(2);
  plain[0].cookie = "c";
  plain[1].loginPassword = "p";
  auto untouched = plain;
  EXPECT_TRUE(decrypt_data(untouched, dir_)) << "plain values need neither salt nor machine id";
  EXPECT_EQ(untouched, plain);

  auto encrypted = plain;
  ASSERT_TRUE(encrypt_data(encrypted, dir_));
  EXPECT_TRUE(encrypted[0].cookie.starts_with("ENC:v2:"));
  EXPECT_EQ(encrypted[0].newApiUser, "");
  // Decryption works in place, so every attempt starts from a fresh copy of the encrypted list.
  auto round = encrypted;
  ASSERT_TRUE(decrypt_data(round, dir_));
  EXPECT_EQ(round, plain);

  raw_machine_id_ = "another machine";
  round = encrypted;
  EXPECT_EQ(decrypt_data(round, dir_).error().kind, Kind::KeyMismatch);

  fs::remove(dir_ / ".quibrelle.salt");
  round = encrypted;
  // Decryption does not create a missing salt, since a new one could never match the old cipher
  // text. The salt's absence is reported even though the machine id is also different at this
  // point.
  EXPECT_EQ(decrypt_data(round, dir_).error().kind, Kind::SaltMissing);
}

}  // namespace
}  // namespace quibrelle
