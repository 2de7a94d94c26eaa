// OpenSSL backend of the link encryption engine (encrypt.h): one EVP
// cipher context per direction, CBC with an all-zero IV and padding off, so
// that successive updates continue one chain. Callers go through encrypt.h;
// this header exists so that the engine can be rebuilt on another library.
//
// A backend belongs to one encryption context and one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct ef_openssl;

// The EVP cipher of a cipher identifier (BV_CIPHER_*); any other identifier
// stops the process ("Failed switch statement.").
const void* ef_openssl_cipher(uint32_t cipher);
// A new context over key (at least the cipher's key length); encrypt picks
// the direction. A failure of OpenSSL to make the context stops the process.
ef_openssl* ef_openssl_create(uint32_t cipher, const uint8_t* key, bool encrypt);
// One update; false when OpenSSL refused it (*produced is then 0).
bool ef_openssl_update(ef_openssl* backend, const uint8_t* in, size_t length, uint8_t* out,
                       size_t* produced);
size_t ef_openssl_block_size(const ef_openssl* backend);
size_t ef_openssl_key_length(uint32_t cipher);
// Wipes and frees the context.
void ef_openssl_destroy(ef_openssl* backend);
