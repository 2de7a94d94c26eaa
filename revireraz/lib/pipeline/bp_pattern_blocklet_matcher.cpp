/*
 * Builds a table from the hash of each single-byte fill to that byte, then tells whether a given
 * blocklet is such a fill. Creation does all the hashing and inserting; afterwards the table is
 * only looked up, so a match changes nothing in the matcher. Both magic words are checked before a
 * match and before destruction.
 */
#include "revireraz/lib/pipeline/bp_pattern_blocklet_matcher.h"

#include <cstring>
#include <vector>

#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/signature.h"

struct bp_pattern_blocklet_matcher {
  uint32_t magic1;
  uint32_t blocklet_length;
  uint32_t hash_width;
  hash_table* patterns;  // hash -> byte value
  uint32_t magic2;
};

bp_pattern_blocklet_matcher* bp_pattern_blocklet_matcher_create(uint32_t blocklet_length, uint32_t signature) {
  auto* m = static_cast<bp_pattern_blocklet_matcher*>(mem_alloc(sizeof(bp_pattern_blocklet_matcher)));
  m->blocklet_length = blocklet_length;
  m->hash_width = static_cast<uint32_t>(signature_output_size(signature));
  // Keys are as wide as the signature's output, and each value is one byte, the fill itself.
  m->patterns = hash_table_create(HASH_TABLE_LINEAR, 256, m->hash_width, 1);
  std::vector<uint8_t> buffer(blocklet_length);
  std::vector<uint8_t> hash(m->hash_width);
  bv_signature* sig = signature_create(signature);
  for (uint32_t v = 0; v < 256; ++v) {
    std::memset(buffer.data(), static_cast<int>(v), buffer.size());
    signature_buffer(sig, buffer.data(), buffer.size(), hash.data());
    const auto value = static_cast<uint8_t>(v);
    hash_table_insert(m->patterns, hash.data(), &value);
  }
  signature_destroy(sig);
  // The magic words go in last, once the table holds all its entries.
  m->magic1 = BP_PATTERN_MATCHER_MAGIC1;
  m->magic2 = BP_PATTERN_MATCHER_MAGIC2;
  return m;
}

void bp_pattern_blocklet_matcher_check(const bp_pattern_blocklet_matcher* m) {
  if (m == nullptr) BV_FAIL("Blocklet pattern matcher is NULL.");
  if (m->magic1 != BP_PATTERN_MATCHER_MAGIC1) BV_FAIL("Blocklet pattern matcher MAG1.");
  if (m->magic2 != BP_PATTERN_MATCHER_MAGIC2) BV_FAIL("Blocklet pattern matcher MAG2.");
}

void bp_pattern_blocklet_matcher_destroy(bp_pattern_blocklet_matcher* m) {
  bp_pattern_blocklet_matcher_check(m);
  m->magic1 = BP_PATTERN_MATCHER_DEAD1;
  m->magic2 = BP_PATTERN_MATCHER_DEAD2;
  hash_table_destroy(m->patterns);
  mem_free(m);
}

bool bp_pattern_blocklet_matcher_match(const bp_pattern_blocklet_matcher* m, const uint8_t* hash,
                                       uint64_t hash_width, const uint8_t* data, uint64_t length, bool all_bytes,
                                       uint32_t* pattern) {
  bp_pattern_blocklet_matcher_check(m);
  if (hash_width != m->hash_width) BV_FAIL("Unexpected blocklet hash length.");
  *pattern = 0;
  // The table holds hashes for this one length, so a shorter run of a single byte is no match.
  if (length != m->blocklet_length) return false;
  const auto* value = static_cast<const uint8_t*>(hash_table_lookup(m->patterns, hash));
  if (value == nullptr) return false;
  if (all_bytes) {
    for (uint64_t i = 0; i < length; ++i)
      if (data[i] != *value) return false;
  } else if (length > 0 && data[0] != *value) {
    return false;
  }
  *pattern = *value * 0x01010101u;
  // Byte 0xAB gives 0xABABABAB. Byte 0 gives 0, the same as no match, so callers must go by the
  // return value.
  return true;
}
