// Link encryption engine: a block cipher context that runs one continuous
// CBC chain (all-zero IV, no padding) through every update, so that parcel
// after parcel of one direction of a transaction forms a single CBC stream;
// the peer's context must see exactly the same bytes in the same cut.
//
// Ownership: bv_encryption_create returns a context that the caller frees
// with bv_encryption_destroy, which wipes the key copy and the cipher
// state. A context belongs to one direction of one transaction and is used
// by one thread at a time. Misuse (unknown cipher, short key, input not a
// multiple of the block size, small output) stops the process.
#pragma once

#include <cstddef>
#include <cstdint>

// Cipher identifiers, as the peers exchange them.
inline constexpr uint32_t BV_CIPHER_AES128_CBC = 0x093cc888;
inline constexpr uint32_t BV_CIPHER_AES256_CBC = 0x09e92fcc;

// Mode codes: 27 encrypts; any other code decrypts (callers pass 43).
inline constexpr int BV_CIPHER_ENCRYPT = 27;
inline constexpr int BV_CIPHER_DECRYPT = 43;

inline constexpr size_t BV_CIPHER_MAX_KEY = 32;

struct bv_encryption;

// A new context with a copy of the first key-length bytes of key (a longer
// key is cut, so a 20-byte digest serves AES-128; a shorter one stops the
// process: "Key is too short.").
bv_encryption* bv_encryption_create(uint32_t cipher, int mode, const void* key,
                                    size_t key_length);
// Runs the chain over input (a multiple of the block size) into output
// (capacity at least the input length) and stores the bytes produced in
// *output_length, which is 0 when the cipher library refused the update.
// input and output may be the same buffer.
void bv_cipher_update(bv_encryption* context, const void* input, size_t input_length,
                      void* output, size_t output_capacity, size_t* output_length);
size_t bv_encryption_block_size(const bv_encryption* context);
// Key length of a cipher identifier in bytes (16 or 32).
size_t bv_cipher_key_length(uint32_t cipher);
// True for an encrypting context.
bool bv_cipher_get_direction(const bv_encryption* context);
// Starts the chain again from the zero IV with the same cipher, key and
// direction.
void bv_encryption_restart(bv_encryption* context);
void bv_encryption_check(const bv_encryption* context);
void bv_encryption_destroy(bv_encryption* context);

// One-shot: encrypts or decrypts buffer (length a multiple of 16) in place
// with a fresh chain; the temporary copy is wiped before it is freed.
void bv_encrypt_buffer(uint32_t cipher, int mode, const void* key, size_t key_length,
                       void* buffer, size_t length);
