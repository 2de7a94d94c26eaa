// Private to the signature functions: the implementation record that every
// function fills in, and the helpers the function files share.
#pragma once

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/signature.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SIGNATURE_IMPL_MAGIC1 = 0xA82D69E6u;
inline constexpr uint32_t SIGNATURE_IMPL_MAGIC2 = 0x6E32C3B3u;

// Standard tests are numbered 0..16, 100 and 101; answers are stored in that
// order, 19 of them.
inline constexpr size_t SIGNATURE_TEST_COUNT = 19;

struct signature_implementation {
    uint32_t magic1;
    uint64_t width;      // bytes of value, 1..32
    uint64_t state_size; // bytes of private state
    const char* nickname;
    const char* name;
    void (*init)(void* state);
    void (*copy)(const void* source, void* destination); // null: byte copy
    void (*block)(void* state, const uint8_t* data, uint64_t length);
    // Writes width bytes; leaves the computation open (sha256 excepted).
    void (*retrieve)(void* state, uint8_t* out);
    const char* (*answer)(uint64_t test);
    void (*hook)();
    void (*many)(signature_batch_entry* entries, uint64_t count);
    uint32_t magic2;
};

// Index of a standard test in an answer table; asserts on an unknown test.
size_t signature_answer_index(uint64_t test);

// Answer lookup over a table of SIGNATURE_TEST_COUNT texts in test order.
const char* signature_answer_from(const char* const* table, uint64_t test);

// The records, one per file.
extern const signature_implementation sf_adler_implementation;
extern signature_implementation sf_crc32_implementation;  // completed at lookup
extern signature_implementation sf_crc32c_implementation; // completed at lookup
extern const signature_implementation sf_collision_implementation;
extern const signature_implementation sf_fle_implementation;
extern const signature_implementation sf_ipc_implementation;
extern const signature_implementation sf_len_implementation;
extern const signature_implementation sf_md2_implementation;
extern const signature_implementation sf_md4_implementation;
extern const signature_implementation sf_md5_implementation;
extern const signature_implementation sf_partial_collision_implementation;
extern const signature_implementation sf_playback_md5_implementation;
extern const signature_implementation sf_random_implementation;
extern const signature_implementation sf_chkqv1_implementation;
extern const signature_implementation sf_sha0_implementation;
extern const signature_implementation sf_sha1_implementation;
extern const signature_implementation sf_snefru44_implementation;
extern const signature_implementation sf_snefru48_implementation;
extern const signature_implementation sf_snefru84_implementation;
extern const signature_implementation sf_snefru88_implementation;
extern const signature_implementation sf_sum1_implementation;
extern const signature_implementation sf_sum2_implementation;
extern const signature_implementation sf_sum4_implementation;
extern const signature_implementation sf_sha256_implementation;

// Chooses the CRC operations of functions 1 and 2 for a processor feature
// word (bits 0x2 SSE, 0x40 SSE4.2, 0x800 PCLMULQDQ). Not thread-safe: for
// tests that force a choice; the library uses sf_crc_choose_once.
void sf_crc32_choose(uint64_t features);
void sf_crc32c_choose(uint64_t features);
// The processor's choice for both, made once per process (thread-safe).
void sf_crc_choose_once();

// Fletcher check value (Y * 256 + X) of a byte stream; shared by the fle
// function and the table check.
uint16_t sf_fletcher16(const uint8_t* data, uint64_t length);

// Writes a 64-bit number big-endian (32-bit ones: en_put_be4).
inline void sf_put_be64(uint8_t* out, uint64_t v)
{
    en_put_be4(out, uint32_t(v >> 32));
    en_put_be4(out + 4, uint32_t(v));
}
