// Compression front end: one pair of calls makes and reads self-describing
// compressed blocks (a 32-byte header, see compress_header.h, then the body)
// for parcels, cluster bodies, parsed blocklets and BNP4 blocklets.
//
// bv_compress never makes a block longer than source + 32: when the coder
// fails or saves too little, the source is stored unchanged (algorithm 0).
// bv_decompress checks the header and CRCs and accepts a body only when its
// decoder produced exactly the promised length; everything it reads comes
// from peers or disk and gives an error stack, never an assertion.
//
// Algorithm numbers: 0 None, 1 RLC, 2 GZip, 3 BZip2, 4 FastGZip, 5 LZ
// (unusable), 6 Null, 7 LZJB, 8 Playback LZ (unusable), 9 Toofast,
// 10 Playback LZJB, 11 unknown. A compression set is 64-bit with algorithm n
// in bit n - 1; algorithm 0 is implicitly in every set.
//
// Stateless and safe for concurrent use with separate buffers.
#pragma once

#include <cstdint>

struct error_stack;
struct rope;

inline constexpr uint32_t BV_COMPRESS_NONE = 0;
inline constexpr uint32_t BV_COMPRESS_RLC = 1;
inline constexpr uint32_t BV_COMPRESS_GZIP = 2;
inline constexpr uint32_t BV_COMPRESS_BZIP2 = 3;
inline constexpr uint32_t BV_COMPRESS_FAST_GZIP = 4;
inline constexpr uint32_t BV_COMPRESS_LZ = 5;
inline constexpr uint32_t BV_COMPRESS_NULL = 6;
inline constexpr uint32_t BV_COMPRESS_LZJB = 7;
inline constexpr uint32_t BV_COMPRESS_PLAYBACK_LZ = 8;
inline constexpr uint32_t BV_COMPRESS_TOOFAST = 9;
inline constexpr uint32_t BV_COMPRESS_PLAYBACK_LZJB = 10;
inline constexpr uint32_t BV_COMPRESS_UNKNOWN = 11;

// Writes header version `version` (2 or 3) and the body into destination.
// *block_length is 0 on failure. Errors (code 3): a destination below 32
// bytes, or below source + 32 when the block must be stored unchanged.
// Null or overlapping buffers and unusable algorithms assert.
[[nodiscard]] error_stack* bv_compress(uint32_t algorithm, uint32_t version, const void* source,
                                       uint64_t source_length, void* destination, uint64_t destination_length,
                                       uint64_t* block_length);
// Restores a block's data; *data_length is set only on success. Errors:
// header problems (codes 4 and 1), "Compressed body CRC check failed." (1),
// "Unknown compression algorithm (%u)." / "Cannot decompress %s compressed
// blocks." (5), "Destination buffer is too small." (3), "Decompression
// failed." and "Uncompressed body CRC check failed." (2 when the body CRC
// was present and matched, else 1).
[[nodiscard]] error_stack* bv_decompress(const void* block, uint64_t block_length, void* destination,
                                         uint64_t destination_length, uint64_t* data_length);
// Restores a block whose data is exactly head_length + destination_length
// bytes, the first head_length into head and the rest into destination, with
// no copy between: an intact LZJB or stored block whose header carries no CRC
// of the data. Answers true when it did so; false for every other block
// (another algorithm or length, a damaged block, a failed decode), which
// bv_decompress then handles with its usual answer. Either buffer may hold
// anything after a false.
[[nodiscard]] bool bv_decompress_split(const void* block, uint64_t block_length, void* head, uint64_t head_length,
                                       void* destination, uint64_t destination_length);
// Where a stored (not compressed) block keeps its data: true, with the
// offset and length of the data inside the block, exactly when
// bv_decompress would take the block and copy those bytes out; false for
// every other block (compressed, damaged, unknown), which bv_decompress
// then handles with its usual answer. Lets a caller use the data in place.
[[nodiscard]] bool bv_decompress_stored_in_place(const void* block, uint64_t block_length, uint64_t* data_offset,
                                                 uint64_t* data_length);
// Checks a block without decoding: header, exact block length, the expected
// uncompressed length and the body CRC.
[[nodiscard]] error_stack* bv_compress_verify_block(const void* block, uint64_t block_length,
                                                    uint64_t expected_uncompressed_length);
[[nodiscard]] error_stack* bv_compress_check_header(const void* block, uint64_t block_length);
// Asserts non-null, non-overlapping buffers.
void bv_compress_check_buffers(const void* source, uint64_t source_length, const void* destination,
                               uint64_t destination_length);

// Names compare without regard to ASCII case; the whole text must match.
uint32_t bv_compress_algorithm_from_name(const char* name);
const char* bv_compress_algorithm_name(uint32_t algorithm);       // none for 5, 8, 11 and above
const char* bv_compress_algorithm_short_name(uint32_t algorithm); // same as _name
const char* bv_compress_algorithm_description(uint32_t algorithm);
bool bv_compress_algorithm_is_usable(uint32_t algorithm);
bool bv_compress_algorithm_is_unusable(uint32_t algorithm);

// Library start-up and shut-down hooks; they do no work.
bool bv_compress_initialise();
void bv_compress_finalise();

// Set operations take algorithms 1..10 (others assert).
uint64_t bv_compress_set_add(uint64_t set, uint32_t algorithm);
uint64_t bv_compress_set_remove(uint64_t set, uint32_t algorithm);
bool bv_compress_set_contains(uint64_t set, uint32_t algorithm);
uint64_t bv_compress_set_minus(uint64_t a, uint64_t b);
// "COMPRESS_NONE" and ",NAME" per set bit, as a new rope (rope_destroy).
[[nodiscard]] rope* bv_compress_set_to_text(uint64_t set);
