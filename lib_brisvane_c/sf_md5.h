// MD5 (RFC 1321): the streaming context of the md5 signature function and the
// one-call entry points used across the library. All are reentrant.
#pragma once

#include <cstdint>

struct signature_batch_entry;

struct sf_md5_ctx {
    uint32_t state[4];
    uint64_t bits;      // message length so far, in bits
    uint8_t buffer[64]; // partial block waiting for more bytes
};

void sf_md5_init(sf_md5_ctx* ctx);
void sf_md5_update(sf_md5_ctx* ctx, const void* data, uint64_t length);
void sf_md5_update_u32(sf_md5_ctx* ctx, uint32_t value); // most significant byte first
// Writes the digest of everything fed; the context is finished (init again
// before reuse).
void sf_md5_final(sf_md5_ctx* ctx, uint8_t digest[16]);

void sf_md5_buffer(const void* data, uint64_t length, uint8_t digest[16]);
[[nodiscard]] bool sf_md5_buffer_matches(const void* data, uint64_t length, const uint8_t digest[16]);
// Writes the MD5 of the first length - 16 bytes into the last 16 bytes
// (length must be at least 16).
void sf_md5_seal(void* block, uint64_t length);
// Whether the last 16 bytes are the MD5 of the bytes before them; false for
// blocks shorter than 16 bytes.
[[nodiscard]] bool sf_md5_check_sealed(const void* block, uint64_t length);

// Batch MD5: each entry's output gets the digest of its data (the same as
// sf_md5_buffer). With AVX-512 up to thirty-two messages are hashed side by
// side (two vectors of sixteen), with AVX2 eight; otherwise one at a time
// through the multi-buffer manager.
void sf_md5_isal_many(signature_batch_entry* entries, uint64_t count);
// The same with at most `lanes` messages side by side (32, 16, 8, or 1 for
// the manager), each width only where the CPU has it; for tests of every path.
void sf_md5_many_lanes(signature_batch_entry* entries, uint64_t count, int lanes);
// Self-check of the batch path against serial digests (asserts on a mismatch).
void sf_md5_vector_test();
