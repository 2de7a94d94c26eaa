/*
 * Guards a cipher backend with a checked handle: creation copies the key and builds a backend,
 * updates pass whole blocks through it, and destruction wipes the key and spoils the marks. The
 * chain state lives in the backend, while the key, cipher and direction kept beside it allow a
 * restart to build a new one. bv_encrypt_buffer runs that whole life cycle for a single buffer.
 */
#include "lib_brisvane_c/encrypt.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib_brisvane_c/ef_openssl.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0xb6d10bdc;
constexpr uint32_t kMagic2 = 0x11c3d86b;
// The dead marks are the bitwise complements of the live ones, so a destroyed context fails
// bv_encryption_check as long as its memory is not reused.
constexpr uint32_t kDeadMagic1 = 0x492ef423;
constexpr uint32_t kDeadMagic2 = 0xee3c2794;

}  // namespace

struct bv_encryption {
  uint32_t magic1;
  ef_openssl* backend;
  bool encrypt;
  uint32_t cipher;
  uint8_t key[BV_CIPHER_MAX_KEY];
  uint32_t magic2;
};

void bv_encryption_check(const bv_encryption* context) {
  if (context == nullptr) BV_FAIL("NULL encryption context");
  else if (context->magic1 != kMagic1) BV_FAIL("Mag1.");
  else if (context->magic2 != kMagic2) BV_FAIL("Mag2.");
}

bv_encryption* bv_encryption_create(uint32_t cipher, int mode, const void* key,
                                    size_t key_length) {
  // Looked up first, so an unknown cipher is caught before the key is touched. Only this many
  // bytes are copied below: 16 of a 20-byte key for AES-128.
  const size_t needed = ef_openssl_key_length(cipher);
  BV_ASSERT(key != nullptr, "NULL.");
  BV_ASSERT(key_length >= needed, "Key is too short.");
  auto* context = static_cast<bv_encryption*>(mem_alloc(sizeof(bv_encryption)));
  std::memset(context, 0, sizeof *context);
  context->magic1 = kMagic1;
  context->encrypt = mode == BV_CIPHER_ENCRYPT;
  context->cipher = cipher;
  std::memcpy(context->key, key, needed);
  context->backend = ef_openssl_create(cipher, context->key, context->encrypt);
  context->magic2 = kMagic2;
  return context;
}

void bv_cipher_update(bv_encryption* context, const void* input, size_t input_length,
                      void* output, size_t output_capacity, size_t* output_length) {
  bv_encryption_check(context);
  const size_t block = ef_openssl_block_size(context->backend);
  // A length of 20 leaves 4 over a 16-byte block and is refused; a length of 0 passes and produces
  // 0 bytes.
  if (input_length % block != 0)
    BV_FAIL("Input length (%lu) is not a multiple of block length (%lu).",
            static_cast<unsigned long>(input_length), static_cast<unsigned long>(block));
  BV_ASSERT(output_capacity >= input_length, "Output buffer too small.");
  size_t produced = 0;
  if (!ef_openssl_update(context->backend, static_cast<const uint8_t*>(input), input_length,
                         static_cast<uint8_t*>(output), &produced))
    produced = 0;
  *output_length = produced;
}

size_t bv_encryption_block_size(const bv_encryption* context) {
  bv_encryption_check(context);
  return ef_openssl_block_size(context->backend);
}

size_t bv_cipher_key_length(uint32_t cipher) { return ef_openssl_key_length(cipher); }

bool bv_cipher_get_direction(const bv_encryption* context) {
  bv_encryption_check(context);
  return context->encrypt;
}

void bv_encryption_restart(bv_encryption* context) {
  bv_encryption_check(context);
  ef_openssl_destroy(context->backend);
  // Uses the stored key copy, so the caller's key need not exist any more.
  context->backend = ef_openssl_create(context->cipher, context->key, context->encrypt);
}

void bv_encryption_destroy(bv_encryption* context) {
  bv_encryption_check(context);
  ef_openssl_destroy(context->backend);
  OPENSSL_cleanse(context->key, sizeof context->key);
  context->backend = nullptr;
  context->magic1 = kDeadMagic1;
  context->magic2 = kDeadMagic2;
  mem_free(context);
}

void bv_encrypt_buffer(uint32_t cipher, int mode, const void* key, size_t key_length,
                       void* buffer, size_t length) {
  bv_encryption* context = bv_encryption_create(cipher, mode, key, key_length);
  // One byte at least, so an empty buffer does not ask for a zero-size allocation.
  auto* scratch = static_cast<uint8_t*>(mem_alloc(length > 0 ? length : 1));
  size_t produced = 0;
  bv_cipher_update(context, buffer, length, scratch, length, &produced);
  // Handing back the input unchanged would pass plain text off as cipher text.
  BV_ASSERT(produced == length, "Cipher produced %lu of %lu bytes.",
            static_cast<unsigned long>(produced), static_cast<unsigned long>(length));
  std::memcpy(buffer, scratch, produced);
  // After decryption the scratch copy holds plain text, which must not go back to the heap.
  OPENSSL_cleanse(scratch, length);
  mem_free(scratch);
  bv_encryption_destroy(context);
}
