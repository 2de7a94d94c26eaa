/*
 * Wraps one OpenSSL EVP cipher context in a small heap object. Creating it looks up the cipher,
 * loads key, direction and zero IV and turns padding off; each update then continues from the
 * chaining state that the previous one left in the context, and nothing here calls a final step.
 * Destroying it wipes and frees both the context and the wrapper.
 */
#include "lib_brisvane_c/ef_openssl.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

struct ef_openssl {
  const EVP_CIPHER* cipher;
  EVP_CIPHER_CTX* context;
};

const void* ef_openssl_cipher(uint32_t cipher) {
  switch (cipher) {
    case BV_CIPHER_AES128_CBC: return EVP_aes_128_cbc();
    case BV_CIPHER_AES256_CBC: return EVP_aes_256_cbc();
    default: BV_FAIL("Failed switch statement."); return nullptr;
  }
}

ef_openssl* ef_openssl_create(uint32_t cipher, const uint8_t* key, bool encrypt) {
  const auto* evp = static_cast<const EVP_CIPHER*>(ef_openssl_cipher(cipher));
  auto* backend = static_cast<ef_openssl*>(mem_alloc(sizeof(ef_openssl)));
  backend->cipher = evp;
  backend->context = EVP_CIPHER_CTX_new();
  BV_ASSERT(backend->context != nullptr, "EVP_CIPHER_CTX_new() failed.");
  EVP_CIPHER_CTX_reset(backend->context);
  // Both ends start every chain from sixteen zero bytes.
  static const uint8_t kZeroIv[EVP_MAX_IV_LENGTH] = {};
  BV_ASSERT(EVP_CipherInit_ex(backend->context, evp, nullptr, key, kZeroIv, encrypt ? 1 : 0) == 1,
            "EVP_CipherInit_ex() failed.");
  // Without padding, decryption releases each whole block at once instead of holding the last one
  // back for a final call.
  EVP_CIPHER_CTX_set_padding(backend->context, 0);
  return backend;
}

bool ef_openssl_update(ef_openssl* backend, const uint8_t* in, size_t length, uint8_t* out,
                       size_t* produced) {
  *produced = 0;
  size_t total = 0;
  while (length > 0) {
    // EVP takes an int length, so larger input goes in pieces. INT_MAX is 15 more than a multiple
    // of 16; the context keeps those 15 bytes until the next piece arrives.
    const int piece = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    int got = 0;
    if (EVP_CipherUpdate(backend->context, out + total, &got, in, piece) != 1) return false;
    total += static_cast<size_t>(got);
    in += piece;
    length -= static_cast<size_t>(piece);
  }
  *produced = total;
  return true;
}

size_t ef_openssl_block_size(const ef_openssl* backend) {
  return static_cast<size_t>(EVP_CIPHER_block_size(backend->cipher));
}

size_t ef_openssl_key_length(uint32_t cipher) {
  return static_cast<size_t>(
      EVP_CIPHER_key_length(static_cast<const EVP_CIPHER*>(ef_openssl_cipher(cipher))));
}

void ef_openssl_destroy(ef_openssl* backend) {
  // Reset wipes the key schedule before the context is freed.
  EVP_CIPHER_CTX_reset(backend->context);
  EVP_CIPHER_CTX_free(backend->context);
  OPENSSL_cleanse(backend, sizeof *backend);
  mem_free(backend);
}
