// Compressed block header: the 32-byte big-endian header in front of every
// block that bv_compress writes. It travels in compressed parcels, cluster
// bodies on disk and BNP4 blocklets, so its byte form is fixed:
//
//   0  magic 0xFE          1  algorithm (0: stored)   2  parameter (0)
//   3  flags (0x01 uncompressed CRC, 0x02 compressed CRC)
//   4  version (2: CRC-32, 3: complemented CRC-32C)
//   5  compressed length   9  compressed CRC   13 uncompressed length
//   17 uncompressed CRC    21 seven zero bytes 28 header CRC over 0..27
//
// The record below lives on the caller's stack for one operation. Misuse (a
// damaged record, an unknown version, a short buffer handed to the byte-form
// layer) asserts; problems with the bytes themselves are error stacks.
#pragma once

#include <cstdint>

struct error_stack;

inline constexpr uint32_t BV_COMPRESS_HEADER_SIZE = 32;

struct bv_compress_header {
    uint32_t magic1;
    uint32_t version;   // 0 (unknown), 2 or 3
    uint32_t algorithm; // 11 (unknown) in a record made ready for reading
    uint32_t parameter;
    int32_t compressed;
    uint32_t compressed_length;
    int32_t compressed_crc_present;
    uint32_t compressed_crc;
    uint32_t uncompressed_length;
    int32_t uncompressed_crc_present;
    uint32_t uncompressed_crc;
    uint32_t magic2;
};

void bv_compress_header_check(const bv_compress_header* h);
void bv_compress_header_init(bv_compress_header* h, uint32_t version, uint32_t algorithm, uint32_t parameter);
void bv_compress_header_set(bv_compress_header* h, uint32_t version, bool compressed, bool with_uncompressed_crc,
                            bool with_compressed_crc, const void* uncompressed, uint32_t uncompressed_length,
                            const void* compressed_bytes, uint32_t compressed_length);
void bv_compress_header_write(bv_compress_header* h, uint8_t out[BV_COMPRESS_HEADER_SIZE]);
// Parses the header at the start of bytes. Without check only recognition
// is done; with check the header CRC and the lengths are verified too.
// Errors: code 4 "Header is corrupt or of an unrecognized version.", code 1
// "Header CRC check failed." or "Header data corrupt.".
[[nodiscard]] error_stack* bv_compress_header_read(bv_compress_header* h, const void* bytes, uint64_t length,
                                                   bool check);
// Compares the compressed CRC, when present, with the CRC of the body;
// *present tells whether one was present.
[[nodiscard]] error_stack* bv_compress_header_check_compressed_crc(const bv_compress_header* h, const void* body,
                                                                   uint64_t length, bool* present);
[[nodiscard]] error_stack* bv_compress_header_check_uncompressed_crc(const bv_compress_header* h,
                                                                     const void* bytes, uint64_t length);
// Checks and poisons the record.
void bv_compress_header_finish(bv_compress_header* h);

uint32_t bv_compress_header_version(const bv_compress_header* h);
uint32_t bv_compress_header_algorithm(const bv_compress_header* h);
uint32_t bv_compress_header_parameter(const bv_compress_header* h);
bool bv_compress_header_is_compressed(const bv_compress_header* h);
uint32_t bv_compress_header_compressed_length(const bv_compress_header* h);
uint32_t bv_compress_header_uncompressed_length(const bv_compress_header* h);

bool bv_compress_header_version_valid(uint32_t version, bool zero_allowed);
uint32_t bv_compress_header_size(uint32_t version);
uint32_t bv_compress_header_body_crc(const bv_compress_header* h, const void* bytes, uint64_t length);
// Algorithm byte of a recognised header, else 11.
uint32_t bv_compress_header_peek_algorithm(const void* bytes, uint64_t length);
// Lengths from an unchecked read: the uncompressed length and 32 + the
// compressed length; both 0 on failure.
[[nodiscard]] error_stack* bv_compress_header_get_lengths(const void* bytes, uint64_t length,
                                                          uint64_t* uncompressed_length, uint64_t* block_length);
// Reads with every header check.
[[nodiscard]] error_stack* bv_compress_header_verify(const void* bytes, uint64_t length);

// Byte-form layer.
bool bv_compress_header_v2plus_is_header(const void* bytes, uint64_t length);
uint32_t bv_compress_header_v2plus_size();
uint32_t bv_compress_header_v2plus_algorithm(const void* bytes, uint64_t length);
void bv_compress_header_v2plus_read(bv_compress_header* h, const void* bytes, uint64_t length,
                                    uint32_t* stored_header_crc);
void bv_compress_header_v2plus_write(const bv_compress_header* h, uint8_t out[BV_COMPRESS_HEADER_SIZE]);
uint32_t bv_compress_header_v2plus_crc(const bv_compress_header* h, const void* bytes, uint64_t length);
