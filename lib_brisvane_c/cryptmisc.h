// Cryptographic utilities of the blob-store authentication and the BLOB
// tag code: random fill for nonces and challenges, iterated digests for
// session keys, and the digest of a whole file. The processor feature word
// that accelerated CRCs read lives in bv_cpu.h (bv_cpu_features).
//
// Safe for concurrent use; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack;

// Fills buffer with bytes from the operating system's cryptographically
// secure generator: what it fills (nonces, challenges, keys) must not be
// predictable by a peer. A failing source stops the process rather than
// hand out guessable bytes.
void bv_random_fill(void* buffer, size_t length);

// Digests data with signature function `function`, then digests each
// digest again (its full width), `times` digests in all (times > 0, else
// the process stops); output receives the function's width in bytes.
void bv_digest_repeat(uint32_t function, const void* data, size_t length, uint64_t times,
                      uint8_t* output);
// bv_digest_repeat with SHA-1 (20 bytes) and SHA-256 (32 bytes).
void bv_sha1_repeat(const void* data, size_t length, uint64_t times, uint8_t* output);
void bv_sha256_repeat(const void* data, size_t length, uint64_t times, uint8_t* output);

// Digest of the whole file at path with signature function `function`,
// read in 2 MiB pieces, into output (the function's width). Returns the
// first error of opening, reading or closing the file; output is written
// only on success.
[[nodiscard]] error_stack* bv_file_digest(const char* path, uint32_t function, uint8_t* output);
