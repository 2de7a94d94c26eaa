/*
 * Tests the password form from both sides. The Password tests mostly encrypt and decrypt with the
 * library itself, damage parts of a form and check which step's message comes back through
 * failure_of. The OpensslForm fixture builds forms with the openssl command, so a mistake made
 * alike in both directions of the library would still show. The key setting test changes the
 * process environment and must unset it again, because other tests use the built-in pair. The
 * openssl command and a writable /tmp are needed.
 */
#include "common/pgn_password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// Gives a fixed text when decryption succeeds, so a missing failure shows up as a mismatch in the
// caller's comparison. Exceptions of other types pass through.
std::string failure_of(const std::string& text) {
  try {
    decrypt_password_builtin(text.data(), text.size());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Password, PrefixCheck) {
  EXPECT_TRUE(is_encrypted_password("Enc:"));
  EXPECT_TRUE(is_encrypted_password("Enc:abc"));
  EXPECT_FALSE(is_encrypted_password("Enc"));
  EXPECT_FALSE(is_encrypted_password("enc:abc"));
  EXPECT_FALSE(is_encrypted_password(""));
}

TEST(Password, RoundTripsAroundTheBlockSize) {
  // The lengths sit around multiples of 16, where the padding adds a block: 15 bytes encrypt to
  // 16, but 16 bytes to 32. Ciphertexts of 16, 32 and 48 bytes also end in two, one and no "="
  // characters, so the trimming after base64 is tested for each.
  for (size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 200u}) {
    std::string password;
    for (size_t i = 0; i < len; ++i) password.push_back(static_cast<char>('a' + i % 26));
    std::string form = encrypt_password_builtin(password.data(), password.size());
    ASSERT_TRUE(is_encrypted_password(form));
    size_t bar = form.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(bar - 4, 684u);  // 512-byte RSA block in base64
    EXPECT_EQ(form.find('\n'), std::string::npos);
    EXPECT_EQ(decrypt_password_builtin(form.data(), form.size()), password) << len;
  }
}

TEST(Password, BadInputFailsWithTheStepsMessage) {
  std::string good = encrypt_password_builtin("secret", 6);
  size_t bar = good.find('|');
  std::string key_part = good.substr(4, bar - 4);
  std::string data_part = good.substr(bar + 1);

  // Wrong padding of the data part. A 16-byte password ends in a whole
  // block of padding bytes 0x10; flipping the matching byte of the block
  // before it turns the last padding byte into 0, which is never valid.
  std::string other = encrypt_password_builtin("other-password!!", 16);
  size_t other_bar = other.find('|');
  std::string other_data = other.substr(other_bar + 1);
  unsigned char raw[64];
  // The 44 characters end in one "=" and decode to 33 bytes. The last other character is at index
  // 42, so 44 - 42 - 1 = 1 is taken off below and 32 remain.
  int raw_length = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(other_data.data()),
                                   static_cast<int>(other_data.size()));
  // EVP_DecodeBlock counts base64 padding as data bytes.
  raw_length -= static_cast<int>(other_data.size() - other_data.find_last_not_of('=') - 1);
  ASSERT_EQ(raw_length, 32);  // two AES blocks
  // CBC decryption XORs each block with the ciphertext block before it, so byte 15 here changes
  // the last plaintext byte of the second block: 0x10 ^ 0x10 = 0.
  raw[15] ^= 0x10;
  unsigned char encoded[96];
  int encoded_length = EVP_EncodeBlock(encoded, raw, 32);
  std::string swapped = other.substr(0, other_bar + 1) + std::string(reinterpret_cast<char*>(encoded), encoded_length);

  // Without a separator the data part is empty, so the AES final step has no block to check.
  // Cutting one character from the key part leaves 683, not a multiple of 4. "QUJD" gives 3 bytes,
  // which rsa_decrypt trims to none. 684 times 'A' gives 513 zero bytes, trimmed to 512: the right
  // size for the key, but refused when unwrapped.
  struct Case {
    const char* what;
    std::string text;
    const char* prefix;
  } cases[] = {
      {"no separator", "Enc:" + key_part, "Unable to finalise AES decryption. "},
      {"key part not a multiple of 4", "Enc:" + key_part.substr(1) + "|" + data_part,
       "Unable to decode string. (error -1) "},
      {"key part of garbage", "Enc:QUJD|" + data_part, "Unable to decrypt string. "},
      {"short key block", "Enc:" + std::string(684, 'A') + "|" + data_part,
       "Unable to decrypt string. "},
      {"corrupted data padding", swapped, "Unable to finalise AES decryption. "},
      {"empty", "Enc:", "Unable to"},
  };
  for (const Case& c : cases) {
    std::string msg = failure_of(c.text);
    // Compares just the start of the message, since OpenSSL's own text can follow and differs
    // between versions.
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << c.what << ": " << msg;
    // Never the password in the message.
    EXPECT_EQ(msg.find("secret"), std::string::npos);
  }
}

// Forms made without this code: the openssl command wraps a key block with
// RSA-OAEP under the built-in public key and encrypts the password with
// AES-256-CBC under the block's first 32 bytes (key) and next 16 (IV).
class OpensslForm : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so pattern must be a writable array and holds
    // the directory's name afterwards.
    char pattern[] = "/tmp/vvencXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    write(dir_ + "/pub.pem", kBuiltinPublicKeyPem);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  static void write(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the openssl command reads them.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // With a signed char, a byte of 0x80 or more would give a negative index into digits.
    for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }

  // "Enc:" + base64(RSA-OAEP(block)) + "|" + base64(AES-256-CBC(password))
  // with the key and IV taken from key_iv (48 bytes), or "" when the openssl
  // command failed.
  std::string make(const std::string& password, const std::string& key_iv,
                   const std::string& block) {
    write(dir_ + "/block.bin", block);
    write(dir_ + "/password.bin", password);
    // Taken from key_iv rather than from block, so a block cut to 47 or 32 bytes is still paired
    // with properly encrypted data and the block's length is the one thing wrong.
    const std::string key = hex(key_iv.substr(0, 32));
    const std::string iv = hex(key_iv.substr(32, 16));
    const std::string cmd =
        "cd " + dir_ +
        " && openssl pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep"
        " -in block.bin -out key.bin"
        " && openssl base64 -A -in key.bin -out key.txt"
        " && openssl enc -aes-256-cbc -K " + key + " -iv " + iv +
        " -in password.bin -out data.bin"
        " && openssl base64 -A -in data.bin -out data.txt";
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return "";
    return "Enc:" + read(dir_ + "/key.txt") + "|" + read(dir_ + "/data.txt");
  }

  std::string dir_;
};

TEST_F(OpensslForm, DecryptsOrRefusesTheKeyBlock) {
  // 49 bytes of key material: the key, the IV and one byte more.
  const std::string material =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM";
  ASSERT_EQ(material.size(), 49u);
  struct Case {
    const char* what;
    std::string password;
    size_t block_length;
    const char* failure;  // null: decrypts to the password
  } cases[] = {
      {"empty password", "", 48, nullptr},
      {"a short password", "pa55 word!", 48, nullptr},
      {"a whole AES block", "sixteen-byte-pw!", 48, nullptr},
      {"a longer block uses its first 48 bytes", "secret", 49, nullptr},
      {"a block one byte short", "secret", 47,
       "Decrypted key block holds 47 bytes when 48 bytes were expected. "},
      {"a block of 32 bytes", "secret", 32,
       "Decrypted key block holds 32 bytes when 48 bytes were expected. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string form = make(c.password, material.substr(0, 48), material.substr(0, c.block_length));
    ASSERT_NE(form, "") << "the openssl command failed";
    // RSA output has the size of the key, so wrapped blocks of 32 and 49 bytes give 684 characters
    // as well.
    EXPECT_EQ(form.find('|') - 4, 684u);
    if (c.failure == nullptr) {
      EXPECT_EQ(decrypt_password_builtin(form.data(), form.size()), c.password);
    } else {
      // An exact match works here because the length check throws without adding OpenSSL's text.
      EXPECT_EQ(failure_of(form), c.failure);
    }
  }
}

TEST(Password, KeySettingReplacesTheBuiltinPair) {
  char dir[] = "/tmp/vvkeyXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string priv = std::string(dir) + "/key.pem";
  std::string pub = std::string(dir) + "/pub.pem";
  std::string cmd = "openssl genrsa -traditional -out " + priv +
                    " 2048 2>/dev/null && openssl rsa -in " + priv + " -RSAPublicKey_out -out " +
                    pub + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Made before the settings change, so it is bound to the built-in key. The library reads the
  // environment on each call, so the setenv calls below take effect at once.
  std::string builtin_form = encrypt_password_builtin("pw", 2);
  setenv(kPasswordKeyEnv, priv.c_str(), 1);
  setenv(kPasswordPubKeyEnv, pub.c_str(), 1);
  std::string own_form = encrypt_password_builtin("pw", 2);
  EXPECT_EQ(decrypt_password_builtin(own_form.data(), own_form.size()), "pw");
  // The built-in form carries a 512-byte block, which does not fit the 256 bytes of the 2048-bit
  // key.
  EXPECT_EQ(failure_of(builtin_form).rfind("Unable to decrypt string. ", 0), 0u);
  setenv(kPasswordKeyEnv, (std::string(dir) + "/missing.pem").c_str(), 1);
  EXPECT_EQ(failure_of(own_form).rfind("Unable to read the key file named by VEVEREZU_PASSWORD_KEY", 0),
            0u);
  unsetenv(kPasswordKeyEnv);
  unsetenv(kPasswordPubKeyEnv);
  EXPECT_EQ(decrypt_password_builtin(builtin_form.data(), builtin_form.size()), "pw");
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(Password, PublicKeyTextIsNotAPrivateKey) {
  std::string pub = kBuiltinPublicKeyPem;
  try {
    // The key is loaded before the text is split, so the failure comes from the key and the
    // payload is not reached.
    decrypt_password(pub.data(), pub.size(), "Enc:AAAA|AAAA");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not get RSA key. ", 0), 0u);
  }
}

}  // namespace
