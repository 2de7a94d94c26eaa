/*
 * Fills, compares, serialises and frees fixed-size hash records. Functions that take a finished
 * record check its two magic numbers first, while init and deserialise write straight into raw
 * storage. Create, copy, set and deserialise all fill the record through init, so the width limit
 * and the zeroed tail hold whichever way a record was made. Deinit swaps the magic numbers for
 * dead ones, after which the check refuses the record until init fills it again.
 */
#include "revireraz/lib/pipeline/bp_blocklet_hash.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/pipeline/bp_width_bytes_i.h"

// The null test comes first because the magic tests read through the pointer. The magics sit at
// both ends of the struct, so an overwrite running in from either side is noticed.
void bp_blocklet_hash_check(const bp_blocklet_hash* hash) {
  if (hash == nullptr) BV_FAIL("Blocklet hash is NULL.");
  if (hash->start_magic != BP_BLOCKLET_HASH_MAGIC_START) BV_FAIL("Incorrect starting magic number.");
  if (hash->end_magic != BP_BLOCKLET_HASH_MAGIC_END) BV_FAIL("Incorrect end magic number.");
}

void bp_blocklet_hash_init(bp_blocklet_hash* hash, const uint8_t* bytes, uint64_t width) {
  // Tested before anything is written, so the copy below stays within the 32 bytes.
  if (width > BP_BLOCKLET_HASH_MAX_WIDTH) BV_FAIL("Blocklet hash width larger than maximum hash width.");
  hash->start_magic = BP_BLOCKLET_HASH_MAGIC_START;
  hash->end_magic = BP_BLOCKLET_HASH_MAGIC_END;
  hash->width = width;
  // Clears what a longer earlier value left behind: going from width 32 to 4 leaves bytes 4 to 31
  // zero.
  std::memset(hash->bytes, 0, sizeof hash->bytes);
  if (bytes != nullptr) std::memcpy(hash->bytes, bytes, width);
}

bp_blocklet_hash* bp_blocklet_hash_create(const uint8_t* bytes, uint64_t width) {
  auto* hash = static_cast<bp_blocklet_hash*>(mem_alloc(sizeof(bp_blocklet_hash)));
  bp_blocklet_hash_init(hash, bytes, width);
  return hash;
}

bp_blocklet_hash* bp_blocklet_hash_copy(const bp_blocklet_hash* hash) {
  bp_blocklet_hash_check(hash);
  return bp_blocklet_hash_create(hash->bytes, hash->width);
}

// The record must already be initialised. bytes must not point into this same record, since init
// zeroes it before copying.
void bp_blocklet_hash_set(bp_blocklet_hash* hash, const uint8_t* bytes, uint64_t width) {
  bp_blocklet_hash_check(hash);
  bp_blocklet_hash_init(hash, bytes, width);
}

bool bp_blocklet_hash_equal(const bp_blocklet_hash* a, const bp_blocklet_hash* b) {
  bp_blocklet_hash_check(a);
  bp_blocklet_hash_check(b);
  // Widths are compared first, so a 4-byte hash differs from an 8-byte one that begins with the
  // same 4 bytes.
  return a->width == b->width && std::memcmp(a->bytes, b->bytes, a->width) == 0;
}

const uint8_t* bp_blocklet_hash_bytes(const bp_blocklet_hash* hash) {
  bp_blocklet_hash_check(hash);
  return hash->bytes;
}

uint64_t bp_blocklet_hash_width(const bp_blocklet_hash* hash) {
  bp_blocklet_hash_check(hash);
  return hash->width;
}

uint64_t bp_blocklet_hash_get_word(const bp_blocklet_hash* hash) {
  bp_blocklet_hash_check(hash);
  uint64_t word;
  // memcpy avoids an unaligned read. With a width below 8 the rest of the word is zeros. Equal
  // hashes give equal words, but equal words do not prove equal hashes.
  std::memcpy(&word, hash->bytes, sizeof word);
  return word;
}

uint64_t bp_blocklet_hash_get_serialised_length(const bp_blocklet_hash* hash) {
  bp_blocklet_hash_check(hash);
  // One width byte plus the hash: width 20 gives 21.
  return hash->width + 1;
}

void bp_blocklet_hash_serialise(const bp_blocklet_hash* hash, uint8_t* out, uint64_t out_length,
                                uint64_t* written) {
  bp_blocklet_hash_check(hash);
  if (out_length != hash->width + 1) BV_FAIL("Unexpected serialised length.");
  bp_width_bytes::serialise(hash->bytes, hash->width, out);
  *written = hash->width + 1;
}

// hash may be uninitialised storage, as it is written only after the read has succeeded.
error_stack* bp_blocklet_hash_deserialise(bp_blocklet_hash* hash, const uint8_t* in, uint64_t length,
                                          uint64_t* consumed) {
  uint64_t width = 0;
  const uint8_t* bytes = nullptr;
  error_stack* es = bp_width_bytes::read(
      in, length, "79EC6EB3", "Given buffer is too small for deserialized blocklet object, need to increase buffer size.",
      &width, &bytes);
  if (es != nullptr) return es;
  bp_blocklet_hash_init(hash, bytes, width);
  *consumed = width + 1;
  return nullptr;
}

void bp_blocklet_hash_deinit(bp_blocklet_hash* hash) {
  bp_blocklet_hash_check(hash);
  // The dead values are the bitwise complements of the live ones, so a second deinit stops at the
  // check.
  hash->start_magic = BP_BLOCKLET_HASH_DEAD_START;
  hash->end_magic = BP_BLOCKLET_HASH_DEAD_END;
}

void bp_blocklet_hash_destroy(bp_blocklet_hash* hash) {
  bp_blocklet_hash_deinit(hash);
  mem_free(hash);
}
