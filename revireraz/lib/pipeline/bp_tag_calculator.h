// The BLOB tag calculator: computes the tag of a BLOB being stored on a
// local pool by the pool's tag algorithm (setting BLOBTag):
//   0 Hash          the pool's hash function over every byte of the BLOB,
//                   in order; bytes must arrive at the next offset (no
//                   seeks), and are hashed on a hash thread of its own
//                   while the store parses;
//   1 HashOfHashes  the hash function over the full hashes of the BLOB's
//                   blocklets in offset order (meta-data blocklets
//                   included); a blocklet given out of order is left for a
//                   walk of the stored BLOB at finish;
//   2 Sequence      the next sequence tag of the BLOB's sub-tree, taken at
//                   finish.
// A BNP4 client computes Hash and HashOfHashes tags by the same
// definitions, so both sides agree on a tag without sending it.
//
// Life: created with the store, fed during the writes, finished once when
// the tag is taken, destroyed with the store. One thread at a time (the
// hash thread is internal). Order violations stop the process.
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bp_settings_t;
struct bp_tag_calculator;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_TAG_ALGORITHM_HASH = 0;
inline constexpr uint32_t BP_TAG_ALGORITHM_HASH_OF_HASHES = 1;
inline constexpr uint32_t BP_TAG_ALGORITHM_SEQUENCE = 2;

namespace bp {

// The stored BLOB as the calculator needs it at finish (the store of
// parsed blocklets).
class TaggedBlob {
 public:
  virtual ~TaggedBlob() = default;
  virtual uint64_t length() = 0;
  virtual uint64_t blocklet_count() = 0;
  // The index-th blocklet stored at offset: *found false when there is
  // none; else its full hash (hash length bytes into hash), unfiltered
  // length, start offset, and *more when another follows at the same
  // offset.
  [[nodiscard]] virtual error_stack* blocklet_at(bv_log* log, uint64_t offset, uint64_t index, bool* found,
                                                 uint8_t* hash, uint64_t* length, uint64_t* start, bool* more) = 0;
  // The next sequence tag of the BLOB's sub-tree.
  [[nodiscard]] virtual error_stack* sequence_tag(bv_log* log, bp_blob_tag* out) = 0;
};

}  // namespace bp

// *out must be NULL ("NULL context required."). Hash starts a hash thread
// (a failure: code 10009, *out left NULL). An unknown algorithm stops.
// settings must outlive the calculator.
[[nodiscard]] error_stack* bp_tag_calculator_create(const bp_settings_t* settings, bv_log* log,
                                                    bp_tag_calculator** out);
// Hash only (a no-op otherwise): data must stay untouched until the next
// call or bp_tag_calculator_wait. offset must be the next offset.
void bp_tag_calculator_add_data(bp_tag_calculator* c, const uint8_t* data, uint64_t length, uint64_t offset);
// HashOfHashes only (a no-op otherwise): the blocklet's full hash (hash
// length bytes), its unfiltered length and BLOB offset.
void bp_tag_calculator_add_blocklet(bp_tag_calculator* c, const uint8_t* hash, uint64_t length, uint64_t offset);
// Hash: returns when the hash thread has consumed the last bytes given.
void bp_tag_calculator_wait(bp_tag_calculator* c);
// The tag, into out (initialised here). Every byte of the BLOB must have
// been tagged ("Not all bytes have been tagged.", code 10000). Errors of
// the BLOB's walk or sequence are returned.
[[nodiscard]] error_stack* bp_tag_calculator_finish(bp_tag_calculator* c, bp::TaggedBlob* blob, bv_log* log,
                                                    bp_blob_tag* out);
uint32_t bp_tag_calculator_get_algorithm(const bp_tag_calculator* c);
void bp_tag_calculator_check(const bp_tag_calculator* c);
void bp_tag_calculator_destroy(bp_tag_calculator* c);
