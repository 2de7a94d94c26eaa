/*
 * Encrypts and decrypts passwords in a hybrid form: a random AES key and IV protect the password,
 * and RSA wraps that 48-byte block. encrypt_password draws the block, encrypts the password under
 * it, wraps the block and joins the two base64 parts; decrypt_password must unwrap the block
 * before it can use the data part. The _builtin variants fetch the PEM text anew on each call
 * through read_pem_setting. A failing step throws instead of returning a partial result.
 */
#include "common/pgn_password.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/com_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// These deleters let unique_ptr release OpenSSL objects when fail throws out of the middle of a
// function.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_error_text() {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::string();
  // Printing also empties the thread's error queue, so a later failure does not report these
  // errors again. The memory belongs to the BIO, hence the copy before it is freed.
  ERR_print_errors(bio.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

[[noreturn]] void fail(const std::string& words) {
  throw std::runtime_error(words + openssl_error_text());
}

// Reads a PKCS#1 (or any PEM RSA) key; private = 1, public = 0.
Pkey load_rsa_key(const char* pem, size_t length, int is_private) {
  if (is_private != 0 && is_private != 1) fail("Could not get RSA key. ");
  EVP_PKEY* raw = nullptr;
  // The selection decides what the PEM text must hold: asking for a key pair makes a public key
  // fail to decode, which is how decrypt_password rejects one.
  int selection = is_private ? OSSL_KEYMGMT_SELECT_KEYPAIR : OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
  if (!dctx) fail("Could not get EVP_PKEY from RSA key. ");
  const unsigned char* data = reinterpret_cast<const unsigned char*>(pem);
  size_t left = length;
  if (OSSL_DECODER_from_data(dctx.get(), &data, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    fail("Could not get RSA key. ");
  }
  return Pkey(raw);
}

Bytes rsa_crypt(EVP_PKEY* key, const Bytes& in, bool encrypt) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) fail("No EVP context. ");
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) <= 0)
    fail(encrypt ? "Unable to initialise RSA encryption. " : "Unable to initialise RSA decryption. ");
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
    fail("Unable to set RSA padding. ");
  size_t out_len = 0;
  // With a null output OpenSSL gives an upper bound for the length; the second call stores the
  // real one. A 48-byte block may get a 512-byte buffer here, so without the final resize the
  // length check in decrypt_password would mean nothing.
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, in.data(), in.size());
  if (rc <= 0)
    fail(encrypt ? "Unable to get length of encrypted string. "
                 : "Unable to get length of decrypted string. ");
  Bytes out(out_len, 0);
  rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, in.data(), in.size())
               : EVP_PKEY_decrypt(ctx.get(), out.data(), &out_len, in.data(), in.size());
  if (rc <= 0) fail(encrypt ? "Unable to encrypt string. " : "Unable to decrypt string. ");
  out.resize(out_len);
  return out;
}

Bytes rsa_encrypt(EVP_PKEY* key, const Bytes& in) { return rsa_crypt(key, in, true); }

// Relies on RSA blocks being a multiple of 64 bytes long: 684 base64 characters decode to 513
// bytes, and 513 / 64 * 64 gives back 512. Input under 64 bytes shrinks to nothing and fails in
// rsa_crypt.
Bytes rsa_decrypt(EVP_PKEY* key, Bytes in) {
  // Drops the zero bytes that base64 "=" padding decodes to.
  in.resize(in.size() / 64 * 64);
  return rsa_crypt(key, in, false);
}

std::string base64_encode(const Bytes& in) {
  size_t expected = 4 * ((in.size() + 2) / 3);
  // EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator.
  std::string out(expected, '\0');
  int count = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                              static_cast<int>(in.size()));
  if (count < 0 || static_cast<size_t>(count) != expected) {
    throw std::runtime_error("Encoded " + std::to_string(count) + " bytes when " +
                             std::to_string(expected) + " bytes were expected.");
  }
  return out;
}

// Keeps the zero bytes that "=" padding decodes to, so the result can be up to two bytes too long;
// rsa_decrypt and aes_decrypt cut it back to whole blocks. A length that is not a multiple of 4
// makes EVP_DecodeBlock return -1.
Bytes base64_decode(std::string_view text) {
  size_t expected = text.size() / 4 * 3;
  Bytes out(expected + 1, 0);
  int count = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size()));
  if (count < 0) fail("Unable to decode string. (error " + std::to_string(count) + ") ");
  if (static_cast<size_t>(count) != expected) {
    throw std::runtime_error("Decoded " + std::to_string(count) + " bytes when " +
                             std::to_string(expected) + " bytes were expected");
  }
  out.resize(expected);
  return out;
}

Bytes aes_encrypt(const unsigned char* data, size_t len, const unsigned char* key,
                  const unsigned char* iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("No EVP context. ");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1)
    fail("Unable to initialise AES encryption. ");
  // CBC padding adds 1 to 16 bytes: 16 bytes of input become 32, empty input becomes 16. For 1
  // byte the capacity is 32 but 16 are used, so the final resize is needed.
  size_t cap = (len + 15) / 16 * 16 + 16;
  Bytes out(cap, 0);
  int n = 0, m = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(len)) != 1)
    fail("Unable to encrypt text using AES. ");
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    fail("Unable to finalise AES encryption. ");
  size_t total = static_cast<size_t>(n) + static_cast<size_t>(m);
  if (total > cap) {
    throw std::runtime_error("Encrypted text exceeded size of target buffer. (" +
                             std::to_string(total) + " > " + std::to_string(cap) + ")");
  }
  out.resize(total);
  return out;
}

std::string aes_decrypt(const Bytes& in, const unsigned char* key, const unsigned char* iv) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("No EVP context. ");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1)
    fail("Unable to initialise AES encryption. ");
  size_t len = in.size();
  size_t cap = len % 16 == 0 ? len + 16 : len / 16 * 16 + 32;
  std::string out(cap, '\0');
  unsigned char* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  // Feeding whole blocks drops the extra base64 bytes: a 16-byte ciphertext arrives as 18 bytes,
  // and 18 / 16 * 16 is 16. OpenSSL holds the last block back until EVP_DecryptFinal_ex has
  // checked its padding, so damaged data usually shows up there.
  if (EVP_DecryptUpdate(ctx.get(), dst, &n, in.data(), static_cast<int>(len / 16 * 16)) != 1)
    fail("Unable to decrypt text using AES. ");
  if (EVP_DecryptFinal_ex(ctx.get(), dst + n, &m) != 1) fail("Unable to finalise AES decryption. ");
  size_t total = static_cast<size_t>(n) + static_cast<size_t>(m);
  if (total > cap) {
    throw std::runtime_error("Decrypted text exceeded size of target buffer. (" +
                             std::to_string(total) + " > " + std::to_string(cap) + ")");
  }
  out.resize(total);
  return out;
}

std::string read_pem_setting(const char* env, const char* builtin) {
  const char* path = std::getenv(env);
  // An empty setting counts as unset. A named file that cannot be opened throws rather than
  // falling back, so a mistyped path does not silently switch to the built-in key.
  if (path == nullptr || *path == '\0') return builtin;
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("Unable to read the key file named by ") + env + ". ");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool is_encrypted_password(std::string_view password) {
  return password.size() >= 4 && password.substr(0, 4) == "Enc:";
}

std::string password_private_key_pem() {
  return read_pem_setting(kPasswordKeyEnv, kBuiltinPrivateKeyPem);
}

std::string password_public_key_pem() {
  return read_pem_setting(kPasswordPubKeyEnv, kBuiltinPublicKeyPem);
}

std::string decrypt_password(const char* pem, size_t pem_length, std::string_view text) {
  // The four prefix characters are skipped, not compared; is_encrypted_password is the check for
  // them.
  std::string_view rest = text.size() >= 4 ? text.substr(4) : std::string_view();
  Pkey key = load_rsa_key(pem, pem_length, 1);
  std::string key_part, data_part;
  split_at(rest, '|', key_part, data_part);
  Bytes block = rsa_decrypt(key.get(), base64_decode(key_part));
  // Bytes 0 to 31 are the AES key and 32 to 47 the IV. A longer block is accepted and its tail
  // ignored; with a shorter one the IV would be read past the end.
  if (block.size() < 48) {
    throw std::runtime_error("Decrypted key block holds " + std::to_string(block.size()) +
                             " bytes when 48 bytes were expected. ");
  }
  std::string plain = aes_decrypt(base64_decode(data_part), block.data(), block.data() + 32);
  // A memset just before the memory is freed could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(block.data(), block.size());
  return plain;
}

std::string decrypt_password_with_key(const char* pem, size_t pem_length, std::string_view text) {
  return decrypt_password(pem, pem_length, text);
}

std::string decrypt_password_builtin(const char* text, size_t length) {
  std::string pem = password_private_key_pem();
  std::string plain = decrypt_password(pem.data(), pem.size(), std::string_view(text, length));
  OPENSSL_cleanse(pem.data(), pem.size());
  return plain;
}

std::string encrypt_password(const char* pem, size_t pem_length, const void* password,
                             size_t length) {
  Pkey key = load_rsa_key(pem, pem_length, 0);
  Bytes block(48, 0);
  // A fresh key and IV per call make two encryptions of the same password differ, so comparing
  // forms does not tell whether the passwords match.
  if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1)
    fail("Unable to generate AES key. ");
  Bytes data = aes_encrypt(static_cast<const unsigned char*>(password), length, block.data(),
                           block.data() + 32);
  std::string data_part = base64_encode(data);
  std::string key_part = base64_encode(rsa_encrypt(key.get(), block));
  OPENSSL_cleanse(block.data(), block.size());
  return "Enc:" + key_part + "|" + data_part;
}

std::string encrypt_password_with_key(const char* pem, size_t pem_length, const void* password,
                                      size_t length) {
  return encrypt_password(pem, pem_length, password, length);
}

std::string encrypt_password_builtin(const void* password, size_t length) {
  std::string pem = password_public_key_pem();
  return encrypt_password(pem.data(), pem.size(), password, length);
}
