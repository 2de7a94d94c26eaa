/*
 * Builds, checks, compares and converts BLOB tags held as fixed-size records. Init writes the two
 * magics that the other record functions test through bp_blob_tag_check before they touch the
 * bytes or width, and deinit replaces them, so a record must pass through init, create or
 * deserialise first. Create, copy and deserialise all end in init, which keeps the width limit in
 * one place for new records. Functions that take plain byte pointers have no magics to test and
 * rely on the caller's length.
 */
#include "revireraz/lib/pipeline/bp_blob_tag.h"

#include <cstring>

#include <openssl/crypto.h>

#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_width_bytes_i.h"

void bp_blob_tag_check(const bp_blob_tag* tag) {
  if (tag == nullptr) BV_FAIL("Tag is NULL.");
  if (tag->start_magic != BP_BLOB_TAG_MAGIC_START) BV_FAIL("Incorrect starting magic number.");
  if (tag->end_magic != BP_BLOB_TAG_MAGIC_END) BV_FAIL("Incorrect end magic number.");
}

void bp_blob_tag_init(bp_blob_tag* tag, const uint8_t* bytes, uint64_t width) {
  // Tested before the first write, so the copy below cannot run past the 32-byte array.
  if (width > BP_BLOB_TAG_MAX_WIDTH) BV_FAIL("BLOB tag larger than maximum BLOB tag width.");
  tag->start_magic = BP_BLOB_TAG_MAGIC_START;
  tag->end_magic = BP_BLOB_TAG_MAGIC_END;
  tag->width = width;
  if (bytes != nullptr)
    std::memcpy(tag->bytes, bytes, width);
  else
    std::memset(tag->bytes, 0, width);
}

bp_blob_tag* bp_blob_tag_create(const uint8_t* bytes, uint64_t width) {
  auto* tag = static_cast<bp_blob_tag*>(mem_alloc(sizeof(bp_blob_tag)));
  // Init writes only the first width bytes, so this clears the rest: a 20-byte tag has zeros in
  // bytes 20 to 31.
  std::memset(tag, 0, sizeof *tag);
  bp_blob_tag_init(tag, bytes, width);
  return tag;
}

bp_blob_tag* bp_blob_tag_copy(const bp_blob_tag* tag) {
  bp_blob_tag_check(tag);
  return bp_blob_tag_create(tag->bytes, tag->width);
}

void bp_blob_tag_set(bp_blob_tag* tag, const uint8_t* bytes, uint64_t width) {
  bp_blob_tag_check(tag);
  if (width > BP_BLOB_TAG_MAX_WIDTH) BV_FAIL("BLOB tag width larger than the maximum tag width.");
  // Must run while tag->width still holds the old value. Going from 32 to 20 clears all 32 bytes,
  // then 20 are copied, leaving 20 to 31 zero. Because of this clearing, bytes must not point into
  // the tag itself.
  if (width < tag->width) std::memset(tag->bytes, 0, tag->width);
  tag->width = width;
  if (bytes != nullptr)
    std::memcpy(tag->bytes, bytes, width);
  else
    std::memset(tag->bytes, 0, width);
}

const uint8_t* bp_blob_tag_get_bytes(const bp_blob_tag* tag) {
  bp_blob_tag_check(tag);
  return tag->bytes;
}

uint64_t bp_blob_tag_get_length(const bp_blob_tag* tag) {
  bp_blob_tag_check(tag);
  return tag->width;
}

bool bp_blob_tag_equal(const bp_blob_tag* a, const bp_blob_tag* b) {
  bp_blob_tag_check(a);
  bp_blob_tag_check(b);
  // Widths are compared first, so memcmp runs only when a->width is right for both arrays.
  return a->width == b->width && std::memcmp(a->bytes, b->bytes, a->width) == 0;
}

int bp_blob_tag_bytes_compare(const uint8_t* a, const uint8_t* b, uint64_t length) {
  // The first differing byte decides, so 01 FF sorts before 02 00; a length of 0 compares as
  // equal.
  for (uint64_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

bool bp_blob_tag_bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t length) {
  return bp_blob_tag_bytes_compare(a, b, length) == 0;
}

uint64_t bp_blob_tag_get_serialised_length(const bp_blob_tag* tag) {
  bp_blob_tag_check(tag);
  // The extra one is the leading width byte, so a full tag takes 33 bytes.
  return tag->width + 1;
}

void bp_blob_tag_serialise(const bp_blob_tag* tag, uint8_t* out, uint64_t out_length, uint64_t* written) {
  bp_blob_tag_check(tag);
  if (out_length != tag->width + 1) BV_FAIL("Unexpected serialised length.");
  bp_width_bytes::serialise(tag->bytes, tag->width, out);
  *written = tag->width + 1;
}

error_stack* bp_blob_tag_deserialise(bp_blob_tag* tag, const uint8_t* in, uint64_t length, uint64_t* consumed) {
  uint64_t width = 0;
  const uint8_t* bytes = nullptr;
  error_stack* es = bp_width_bytes::read(in, length, "0BF1BD20", "Buffer length is too small.", &width, &bytes);
  if (es != nullptr) return es;
  // Reached only after a successful read, which is why an error leaves the tag untouched. Init
  // does not look at the old magics, so the tag may be uninitialised memory.
  bp_blob_tag_init(tag, bytes, width);
  *consumed = width + 1;
  return nullptr;
}

void bp_tag_bytes_to_hex(const uint8_t* bytes, uint64_t count, char* text) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (uint64_t i = 0; i < count; ++i) {
    // The high nibble goes first: 0x3A becomes '3' then 'A'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  // A count of 0 gives an empty string; 32 bytes need room for 65 characters.
  text[2 * count] = '\0';
}

void bp_blob_tag_to_hex(const bp_blob_tag* tag, char* text) {
  bp_blob_tag_check(tag);
  bp_tag_bytes_to_hex(tag->bytes, tag->width, text);
}

error_stack* bp_tag_check_text_length(const bp_blob_tag* tag, const bp_settings_t* settings) {
  return bp_check_tag_length(static_cast<size_t>(tag->width), settings);
}

void bp_blob_tag_deinit(bp_blob_tag* tag) {
  // A record already deinitialised carries the dead magics, so a second deinit on it stops here.
  bp_blob_tag_check(tag);
  tag->start_magic = BP_BLOB_TAG_DEAD_START;
  tag->end_magic = BP_BLOB_TAG_DEAD_END;
}

void bp_blob_tag_destroy(bp_blob_tag* tag) {
  bp_blob_tag_deinit(tag);
  mem_free(tag);
}

void bp_blob_tag_encrypt(const uint8_t* input, uint64_t input_length, bv_encryption* first, bv_encryption* second,
                         uint8_t* output, uint64_t capacity, uint64_t* output_length) {
  bv_encryption_check(first);
  bv_encryption_check(second);
  if (bv_cipher_get_direction(first) != bv_cipher_get_direction(second))
    BV_FAIL("Encrypt objects are in different crypt action.");
  if (input_length > BP_BLOB_TAG_MAX_WIDTH) BV_FAIL("BLOB tag larger than maximum BLOB tag width.");
  uint8_t work[BP_BLOB_TAG_MAX_WIDTH];
  size_t first_length = 0;
  bv_cipher_update(first, input, input_length, work, sizeof work, &first_length);
  // A context that holds back or adds bytes would break the tag's width, so each stage must return
  // exactly what it was given.
  if (first_length != input_length)
    BV_FAIL("Unexpected output length %lu. Expecting %lu.", static_cast<unsigned long>(first_length),
            static_cast<unsigned long>(input_length));
  size_t second_length = 0;
  bv_cipher_update(second, work, first_length, output, capacity, &second_length);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
  // read again. It precedes the length test so that a mismatch there cannot skip it.
  OPENSSL_cleanse(work, sizeof work);
  if (second_length != first_length)
    BV_FAIL("Unexpected output length %lu. Expecting %lu.", static_cast<unsigned long>(second_length),
            static_cast<unsigned long>(first_length));
  *output_length = second_length;
}
