// Signature functions: checksums, digests and test hashes numbered 0..23,
// all behind one streaming interface. Everything that hashes or checksums in
// the library goes through these numbers (parcels use 1, blocklet hashes the
// store's configured function, compressed blocks the CRCs of 1 and 2).
//
// A computation (bv_signature) belongs to one thread at a time. Misuse (a
// number above 23, a damaged computation) stops the process through the
// assertion handler; there are no recoverable failures here.
#pragma once

#include <cstdint>

struct rope;
struct bv_signature;
struct signature_implementation;

inline constexpr uint32_t SIGNATURE_FUNCTION_COUNT = 24;

enum : uint32_t {
    SIG_ADLER = 0,
    SIG_CRC32 = 1,
    SIG_CRC32C = 2,
    SIG_COLLISION = 3,
    SIG_FLE = 4,
    SIG_IPC = 5,
    SIG_LEN = 6,
    SIG_MD2 = 7,
    SIG_MD4 = 8,
    SIG_MD5 = 9,
    SIG_PARTIAL_COLLISION = 10,
    SIG_PLAYBACK_MD5 = 11,
    SIG_RANDOM = 12,
    SIG_CHKQV1 = 13,
    SIG_SHA0 = 14,
    SIG_SHA1 = 15,
    SIG_SNEFRU44 = 16,
    SIG_SNEFRU48 = 17,
    SIG_SNEFRU84 = 18,
    SIG_SNEFRU88 = 19,
    SIG_SUM1 = 20,
    SIG_SUM2 = 21,
    SIG_SUM4 = 22,
    SIG_SHA256 = 23,
};

// One buffer of a batch: the caller owns data and output (width bytes).
struct signature_batch_entry {
    const uint8_t* data;
    uint64_t length;
    uint8_t* output;
};

// Creates a computation of function `function` (0..23), initialised, byte
// count 0. Freed with signature_destroy.
[[nodiscard]] bv_signature* signature_create(uint32_t function);
void signature_destroy(bv_signature* sig);
// Switches an existing computation to another function and restarts it.
void signature_change_function(bv_signature* sig, uint32_t function);
// Asserts that the computation is intact.
void signature_check(const bv_signature* sig);

void signature_reset(bv_signature* sig);
void signature_update(bv_signature* sig, const void* data, uint64_t length);
void signature_update_byte(bv_signature* sig, uint8_t byte);
void signature_update_u32(bv_signature* sig, uint32_t value); // most significant byte first
// Reset, feed, retrieve into output (width bytes).
void signature_buffer(bv_signature* sig, const void* data, uint64_t length, uint8_t* output);
// Value of everything fed so far into output (width bytes). The computation
// stays open.
void signature_retrieve(bv_signature* sig, uint8_t* output);
// Value into the computation's own buffer; valid until the next call.
const uint8_t* signature_result(bv_signature* sig);
// First four value bytes as a big-endian number (the CRC for crc32).
uint32_t signature_result_u32(bv_signature* sig);
// Upper-case hexadecimal value into text (2 * width + 1 bytes).
void signature_hex_into(bv_signature* sig, char* text);
// Same, into the computation's own text buffer, which is returned.
const char* signature_hex(bv_signature* sig);
// New computation of the same function with the same state and counts.
[[nodiscard]] bv_signature* signature_clone(const bv_signature* sig);

uint64_t signature_width(const bv_signature* sig);
const char* signature_nickname(const bv_signature* sig);
const char* signature_name(const bv_signature* sig);
uint32_t signature_function_number(const bv_signature* sig);
uint64_t signature_byte_count(const bv_signature* sig);

// Per-number queries without a computation (a number above 23 asserts).
uint64_t signature_output_size(uint32_t function);
const char* signature_nickname_of(uint32_t function);
const signature_implementation* signature_implementation_of(uint32_t function);
// The function number with this nickname, or -1 when none has it.
int32_t signature_function_from_nickname(const char* nickname);

// Hex text of the signature of the signature of the rope's bytes, as a new
// rope (freed with rope_destroy).
[[nodiscard]] rope* signature_rehash_text(uint32_t function, const rope* text);

// Fills each entry's output with the signature of its data; count 0 does
// nothing. Outputs equal those of single computations.
void signature_many(uint32_t function, signature_batch_entry* entries, uint64_t count);

// Registers the computation record's kind with the object-kind registry
// (library start-up).
void signature_register_kinds();

// Standard tests (0..16, 100, 101): input, display text and the function's
// answer. A failing comparison stops the process with a report.
void signature_test_input(uint64_t test, const char** text, uint64_t* times, const char** display);
void signature_standard_test(bv_signature* sig, uint64_t test);
void signature_test_many(uint32_t function);
// Record check, hook, tests 0..16 and, with full, 100, 101 and the batch test.
void signature_self_test(uint32_t function, bool full);
// Feeds text byte by byte and compares the hex value (ignoring case).
void signature_sanity_check(uint32_t function, const char* text, const char* expected);
// Fletcher check of a constant table (unit size 1, 2 or 4, bytes most
// significant first); a mismatch stops the process naming `message`.
void signature_table_checksum(const void* table, uint64_t unit_size, uint64_t unit_count,
                              uint64_t expected, const char* message);
