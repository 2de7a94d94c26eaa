// The BLOB tag: the name of a stored BLOB, up to 32 bytes, computed when a
// BLOB is finished and used by every later operation to find it. This
// module carries the tag and converts it between its forms:
//   record      the bytes and their width (this struct, heap or embedded);
//   serialised  one width byte, then the bytes (also the interface's form
//               and, with width 0 meaning "no tag", the BNP4 tag field);
//   ASCII       two upper-case hexadecimal digits per byte, high nibble
//               first (exchanged with the server over MI).
//
// A tag is valid from init/create until deinit/destroy, which overwrite its
// magics. Misuse (a damaged record, a width above 32 given by a caller, a
// serialise buffer of the wrong length) stops the process; what arrives
// from outside is answered with an error stack (deserialise, text length).
// Tags are values with no lock: one thread at a time, or read only.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct bv_encryption;
struct error_stack;

inline constexpr uint32_t BP_BLOB_TAG_MAGIC_START = 0xD5247490u;
inline constexpr uint32_t BP_BLOB_TAG_MAGIC_END = 0xE7EA8144u;
inline constexpr uint32_t BP_BLOB_TAG_DEAD_START = 0x2ADB8B6Fu;
inline constexpr uint32_t BP_BLOB_TAG_DEAD_END = 0x18157EBBu;
inline constexpr uint64_t BP_BLOB_TAG_MAX_WIDTH = 32;

struct bp_blob_tag {
  uint32_t start_magic;
  uint8_t bytes[BP_BLOB_TAG_MAX_WIDTH];  // only the first width are meaningful
  uint64_t width;
  uint32_t end_magic;
};

void bp_blob_tag_check(const bp_blob_tag* tag);
// Fills a record in place (no prior state needed): width bytes copied, or
// zeros when bytes is NULL.
void bp_blob_tag_init(bp_blob_tag* tag, const uint8_t* bytes, uint64_t width);
// A heap tag, freed with bp_blob_tag_destroy.
[[nodiscard]] bp_blob_tag* bp_blob_tag_create(const uint8_t* bytes, uint64_t width);
[[nodiscard]] bp_blob_tag* bp_blob_tag_copy(const bp_blob_tag* tag);
// New width and bytes; bytes beyond a smaller new width become zero.
void bp_blob_tag_set(bp_blob_tag* tag, const uint8_t* bytes, uint64_t width);
const uint8_t* bp_blob_tag_get_bytes(const bp_blob_tag* tag);
uint64_t bp_blob_tag_get_length(const bp_blob_tag* tag);
// Equal widths and equal bytes (a prefix is not equal).
bool bp_blob_tag_equal(const bp_blob_tag* a, const bp_blob_tag* b);
// -1, 0 or 1 comparing unsigned bytes: the order of tags in the BLOB tree.
int bp_blob_tag_bytes_compare(const uint8_t* a, const uint8_t* b, uint64_t length);
bool bp_blob_tag_bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t length);

uint64_t bp_blob_tag_get_serialised_length(const bp_blob_tag* tag);
// out_length must be exactly width + 1; *written gets width + 1.
void bp_blob_tag_serialise(const bp_blob_tag* tag, uint8_t* out, uint64_t out_length, uint64_t* written);
// Fills tag in place from a serialised form of at most `length` bytes and
// sets *consumed. Errors leave tag untouched: code -1 "Buffer length is too
// small." for a short buffer, code 8 for a width byte above 32.
[[nodiscard]] error_stack* bp_blob_tag_deserialise(bp_blob_tag* tag, const uint8_t* in, uint64_t length,
                                                   uint64_t* consumed);
// ASCII form and a NUL into text (2 * width + 1 bytes).
void bp_blob_tag_to_hex(const bp_blob_tag* tag, char* text);
void bp_tag_bytes_to_hex(const uint8_t* bytes, uint64_t count, char* text);
// Code 10000 when the tag's width is not the store's tag width.
[[nodiscard]] error_stack* bp_tag_check_text_length(const bp_blob_tag* tag, const bp_settings_t* settings);

// Runs tag bytes through two cipher contexts of the same direction (the
// caller's, with its own keys; nothing here stores a key): first into a
// 32-byte work area, then into output (capacity bytes). input_length is a
// multiple of the cipher block and at most 32; *output_length gets the
// length written, which equals input_length. Contexts of different
// directions, or a stage that does not give back as many bytes as it was
// given, stop the process. The work area is wiped afterwards.
void bp_blob_tag_encrypt(const uint8_t* input, uint64_t input_length, bv_encryption* first, bv_encryption* second,
                         uint8_t* output, uint64_t capacity, uint64_t* output_length);
void bp_blob_tag_deinit(bp_blob_tag* tag);
void bp_blob_tag_destroy(bp_blob_tag* tag);
