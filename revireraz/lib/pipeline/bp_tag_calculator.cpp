/*
 * Builds one tag for a BLOB by one of three algorithms, read from the settings at creation and
 * fixed for the calculator's life. The feeding calls return at once when the algorithm is not
 * theirs, so a store can make them without asking which one is in use. Raw bytes go to a hash
 * thread and blocklet hashes to a signature; both paths move next_offset, the point up to which
 * input was consumed in order. Finish compares the bytes counted with the BLOB's length and, for
 * hashes of hashes, reads blocklets that came out of order back from the stored BLOB. Broken call
 * rules go to BV_FAIL, while other failures come back as an error_stack.
 */
#include "revireraz/lib/pipeline/bp_tag_calculator.h"

#include <cinttypes>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/worker_threads.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

constexpr uint32_t kMagic1 = 0x0265ac43, kMagic2 = 0x0afa8449;
// Bitwise complements of the live values, ~0x0265ac43 being 0xfd9a53bc; destroy writes them so
// that a dead calculator no longer matches.
constexpr uint32_t kDead1 = 0xfd9a53bc, kDead2 = 0xf5057bb6;
constexpr uint64_t kSettingTag = 7;  // BLOBTag

}  // namespace

struct bp_tag_calculator {
  uint32_t magic1 = kMagic1;
  uint64_t next_offset = 0;
  uint32_t algorithm = 0;
  // Stays 1 until a blocklet arrives at an offset other than next_offset. Finish treats a missed
  // blocklet with this still set as an internal contradiction.
  uint8_t linear = 1;
  hash_thread* thread = nullptr;    // Hash only
  bv_signature* signature = nullptr;  // HashOfHashes only
  uint64_t blocklets_hashed = 0;
  // Includes blocklets given out of order whose hashes are still to be read, so it can reach the
  // BLOB's length while blocklets_hashed lags behind.
  uint64_t bytes_tagged = 0;
  uint64_t hash_length = 0;
  // Zero-length blocklets (meta-data) hashed at next offset since it last
  // moved: the walk at finish starts there and must not hash them again.
  uint64_t hashed_at_next = 0;
  uint32_t magic2 = kMagic2;
};

// Needs BV_FAIL not to return, since the line after the null test reads c.
void bp_tag_calculator_check(const bp_tag_calculator* c) {
  if (c == nullptr) BV_FAIL("Tag calculator is NULL.");
  if (c->magic1 != kMagic1) BV_FAIL("MAG1.");
  if (c->magic2 != kMagic2) BV_FAIL("MAG2.");
  if (c->algorithm == BP_TAG_ALGORITHM_HASH && c->thread == nullptr)
    BV_FAIL("Hash thread needed for hash tag algorithm.");
  if (c->algorithm == BP_TAG_ALGORITHM_HASH_OF_HASHES && c->signature == nullptr)
    BV_FAIL("Signature needed for hash of hashes tag algorithm.");
}

error_stack* bp_tag_calculator_create(const bp_settings_t* settings, bv_log*, bp_tag_calculator** out) {
  // *out is read here, so the caller has to set it to null first; it is filled only after
  // everything has succeeded.
  if (*out != nullptr) BV_FAIL("NULL context required.");
  uint32_t algorithm = static_cast<uint32_t>(bp_settings_get_int(settings, kSettingTag));
  uint32_t function = bp_settings_get_hash_function(settings);
  auto* c = new bp_tag_calculator();
  c->algorithm = algorithm;
  c->hash_length = signature_output_size(function);
  switch (algorithm) {
    case BP_TAG_ALGORITHM_HASH: {
      error_stack* e = bp_wrapper_hash_thread_create(nullptr, function, &c->thread);
      if (e != nullptr) {
        delete c;
        return e;
      }
      break;
    }
    case BP_TAG_ALGORITHM_HASH_OF_HASHES:
      c->signature = signature_create(function);
      break;
    case BP_TAG_ALGORITHM_SEQUENCE:
      break;
    default:
      delete c;
      BV_FAIL("Unknown BLOB tag algorithm.");
      return nullptr;
  }
  *out = c;
  return nullptr;
}

void bp_tag_calculator_add_data(bp_tag_calculator* c, const uint8_t* data, uint64_t length, uint64_t offset) {
  bp_tag_calculator_check(c);
  if (c->algorithm != BP_TAG_ALGORITHM_HASH) return;
  if (offset != c->next_offset)
    BV_FAIL("The hash tag algorithm takes bytes in order only: got offset %" PRIu64 ", expected %" PRIu64 ".", offset,
            c->next_offset);
  // The offset test comes first, so an empty call at the wrong offset still stops.
  if (length == 0) return;
  hash_thread_start(c->thread, data, length);
  c->next_offset += length;
  c->bytes_tagged += length;
}

void bp_tag_calculator_add_blocklet(bp_tag_calculator* c, const uint8_t* hash, uint64_t length, uint64_t offset) {
  bp_tag_calculator_check(c);
  if (c->algorithm != BP_TAG_ALGORITHM_HASH_OF_HASHES) return;
  if (offset == c->next_offset) {
    signature_update(c->signature, hash, c->hash_length);
    c->next_offset += length;
    c->hashed_at_next = length == 0 ? c->hashed_at_next + 1 : 0;
    ++c->blocklets_hashed;
  } else {
    // The hash is dropped, not kept; TagPostStore reads it back from the BLOB.
    c->linear = 0;
  }
  c->bytes_tagged += length;
}

void bp_tag_calculator_wait(bp_tag_calculator* c) {
  bp_tag_calculator_check(c);
  if (c->algorithm == BP_TAG_ALGORITHM_HASH) hash_thread_wait(c->thread);
}

namespace {

// Also reached when too many bytes were given, as finish compares with !=.
error_stack* NotAllTagged(const bp_tag_calculator* c, uint64_t length) {
  error_stack* e = errstack_create(BP_ERR_INTERNAL, "Internal reference #6A13D0E2.");
  errstack_add(e, "Not all bytes have been tagged.");
  errstack_add(e, "Tagged %" PRIu64 " of %" PRIu64 " bytes.", c->bytes_tagged, length);
  return e;
}

// The blocklets the writes did not give in order, read back from the
// stored BLOB from the next offset on.
error_stack* TagPostStore(bp_tag_calculator* c, bp::TaggedBlob* blob, bv_log* log) {
  if (c->algorithm != BP_TAG_ALGORITHM_HASH_OF_HASHES)
    BV_FAIL("Post store tagging is only supported for the hash of hashes tag algorithm.");
  std::vector<uint8_t> hash(c->hash_length);
  // Example: with 0-60 and a zero-length blocklet at 60 hashed, next_offset is 60 and skip is 1,
  // so the walk begins at index 1 there, the data blocklet. Later offsets start from index 0.
  uint64_t skip = c->hashed_at_next;
  for (;;) {
    uint64_t at = c->next_offset;
    bool any = false;
    for (uint64_t index = skip;; ++index) {
      bool found = false, more = false;
      uint64_t length = 0, start = 0;
      error_stack* e = blob->blocklet_at(log, at, index, &found, hash.data(), &length, &start, &more);
      if (e != nullptr) return e;
      if (!found) break;
      any = true;
      // A data blocklet has to be the last at its offset: it moves next_offset, so another one
      // with the same start would fail the order check below.
      if (more && length != 0) BV_FAIL("Can't have more than one data blocklet.");
      if (start != c->next_offset) BV_FAIL("Hashing blocklets out of order.");
      signature_update(c->signature, hash.data(), c->hash_length);
      c->next_offset += length;
      ++c->blocklets_hashed;
      if (!more) break;
    }
    skip = 0;
    // If next_offset has not moved, another round would read the same offset and hash its
    // zero-length blocklets twice. A gap also ends the walk here, and finish notices the missing
    // count.
    if (!any || c->next_offset == at) break;
  }
  return nullptr;
}

}  // namespace

error_stack* bp_tag_calculator_finish(bp_tag_calculator* c, bp::TaggedBlob* blob, bv_log* log, bp_blob_tag* out) {
  bp_tag_calculator_check(c);
  std::vector<uint8_t> bytes(c->hash_length);
  switch (c->algorithm) {
    case BP_TAG_ALGORITHM_HASH:
      // The thread may still be reading the last bytes, so the wait must come before the result is
      // fetched.
      hash_thread_wait(c->thread);
      if (c->bytes_tagged != blob->length()) return NotAllTagged(c, blob->length());
      hash_thread_result(c->thread, bytes.data());
      bp_blob_tag_init(out, bytes.data(), c->hash_length);
      return nullptr;
    case BP_TAG_ALGORITHM_HASH_OF_HASHES: {
      if (c->bytes_tagged != blob->length()) return NotAllTagged(c, blob->length());
      uint64_t count = blob->blocklet_count();
      if (c->blocklets_hashed != count) {
        if (c->linear) BV_FAIL("Blocklets missed when tagging a linear store.");
        error_stack* e = TagPostStore(c, blob, log);
        if (e != nullptr) return e;
        if (c->blocklets_hashed != count)
          BV_FAIL("Hash of blocklet hashes did not hash every blocklet. Hashed %lu of %lu blocklets. Hashed %lu of "
                  "%lu bytes.",
                  static_cast<unsigned long>(c->blocklets_hashed), static_cast<unsigned long>(count),
                  static_cast<unsigned long>(c->next_offset), static_cast<unsigned long>(blob->length()));
      }
      signature_retrieve(c->signature, bytes.data());
      bp_blob_tag_init(out, bytes.data(), c->hash_length);
      return nullptr;
    }
    default:
      // Create refuses unknown algorithms, so this is the sequence case; no byte count is
      // compared.
      return blob->sequence_tag(log, out);
  }
}

uint32_t bp_tag_calculator_get_algorithm(const bp_tag_calculator* c) {
  bp_tag_calculator_check(c);
  return c->algorithm;
}

void bp_tag_calculator_destroy(bp_tag_calculator* c) {
  // Null is accepted so that cleanup can run after a failed create.
  if (c == nullptr) return;
  bp_tag_calculator_check(c);
  if (c->thread != nullptr) hash_thread_destroy(c->thread);
  if (c->signature != nullptr) signature_destroy(c->signature);
  c->magic1 = kDead1;
  c->magic2 = kDead2;
  delete c;
}
