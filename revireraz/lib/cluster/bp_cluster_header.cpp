/*
 * Keeps the in-memory header of one cluster: a blocklet list, a map from 8-byte hash prefix to
 * blocklet number, and the bits saying what has changed since it was last clean. Blocklets enter
 * the list and the map together, and code that renumbers them must update both. Flag and reference
 * count changes pass through functions here that also set the modified bits and, for counts, the
 * statistics. Reading goes through one template that copies or decodes requested blocklets out of
 * a segment and checks them, either against the live header or against records copied from it.
 * Damage found through the live header sets the blocklet's corrupt flag, while the copied route
 * only asks for another read.
 */
#include "revireraz/lib/cluster/bp_cluster_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"

namespace {

constexpr uint32_t kMagic1 = 0x978B5573;
constexpr uint32_t kMagic2 = 0xA58E2743;
constexpr uint32_t kDead1 = 0x6874AA8C;
constexpr uint32_t kDead2 = 0x5A71D8BC;
constexpr const char* kCorruptLine = "BLOB or blocklet data is missing or corrupt.";

}  // namespace

// The two magics sit at the ends of the object, so an overwrite running in from either side is
// likely to spoil one of them. The map and the blocklet list belong to the header and go with it
// in bp_cluster_header_destroy; settings and states are borrowed and must outlive it.
struct bp_cluster_header {
  uint32_t magic1 = kMagic1;
  // Holds either BP_CLUSTER_CLEAN or a set of change bits without it.
  // bp_cluster_header_is_modified compares with CLEAN and not with zero, so a plain 0 must not be
  // stored here in its place.
  uint32_t modified = BP_CLUSTER_CLEAN;
  uint32_t number = 0;
  uint32_t integrity_tag = 0;
  uint64_t sequence = 0;
  hash_table* prefixes = nullptr;  // hash prefix -> blocklet number
  bp_cluster_blocklets* blocklets = nullptr;
  const bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  uint32_t hash_function = 0;
  uint32_t compression_function = 0;
  uint32_t magic2 = kMagic2;

  bool CompactSuspects() const { return bp_settings_get_int(settings, 171) == 1; }
  uint32_t Tenure() const { return static_cast<uint32_t>(bp_settings_get_int(settings, 50)); }
  // Unlike the hash_table_add calls elsewhere, no refusal of a known prefix is looked for. It
  // serves renumbering, where the prefix is already in the map and only its blocklet number
  // changes.
  void Insert(uint64_t prefix, uint32_t n) { hash_table_insert(prefixes, &prefix, &n); }
};

namespace {

// The rope is handed over to the caller, so the text is copied into the string before the rope is
// destroyed.
std::string HashText(const bp_cluster_header* h, uint32_t n) {
  rope* text = bp_cluster_blocklets_get_hash_text(h->blocklets, n);
  std::string out(rope_data(text), rope_length(text));
  rope_destroy(text);
  return out;
}

// Builds the error alone. It neither logs nor touches flags, because it is used for blocklets
// whose corrupt flag is already set.
error_stack* CorruptBlocklet(const bp_cluster_header* h, const char* reference, bool compressed) {
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference %s.", reference);
  errstack_add(e, compressed ? "Compressed blocklet in cluster %u is corrupt."
                             : "Uncompressed blocklet in cluster %u is corrupt.",
               h->number);
  errstack_add(e, "%s", kCorruptLine);
  return e;
}

// Goes through bp_cluster_header_change_flags, so marking the same blocklet twice has no further
// effect and the first marking also makes the header modified.
void MarkCorrupt(bp_cluster_header* h, uint32_t n) { bp_cluster_header_change_flags(h, n, BLOCKLET_CORRUPT, true); }

}  // namespace

bp_cluster_header* bp_cluster_header_create(uint32_t number, const bp_settings_t* settings, bp_states* states) {
  auto* h = new bp_cluster_header();
  h->settings = settings;
  h->states = states;
  // The blocklet list has to exist before the map, which takes its capacity from it. The map's 8
  // and 4 are the byte widths of the uint64_t prefix and the uint32_t blocklet number.
  h->blocklets = bp_cluster_blocklets_create(settings, states);
  h->prefixes = hash_table_create(HASH_TABLE_LINEAR, bp_cluster_blocklets_get_capacity(h->blocklets), 8, 4);
  h->hash_function = bp_settings_get_hash_function(settings);
  h->compression_function = static_cast<uint32_t>(bp_settings_get_int(settings, 5));
  h->number = number;
  h->integrity_tag = static_cast<uint32_t>(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
  return h;
}

// Entry guard of the functions below. The code after each BV_FAIL relies on it not returning: the
// magic tests would otherwise dereference a null header.
void bp_cluster_header_check(const bp_cluster_header* h) {
  if (h == nullptr) BV_FAIL("Cluster header is NULL.");
  if (h->magic1 != kMagic1) BV_FAIL("Cluster header MAG1.");
  if (h->magic2 != kMagic2) BV_FAIL("Cluster header MAG2.");
}

// Makes an existing header serve another cluster without allocating a new object. The settings
// pointer stays, but the values derived from settings and states are read afresh, since they may
// have changed since creation.
void bp_cluster_header_reset(bp_cluster_header* h, bp_states* states, uint32_t number) {
  bp_cluster_header_clear(h);
  h->states = states;
  h->number = number;
  h->modified = BP_CLUSTER_CLEAN;
  h->sequence = 0;
  h->integrity_tag = static_cast<uint32_t>(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
  h->hash_function = bp_settings_get_hash_function(h->settings);
  h->compression_function = static_cast<uint32_t>(bp_settings_get_int(h->settings, 5));
}

// Empties the list and the map together; clearing one alone would leave numbers in the map that
// find_by_prefix rejects as out of bounds. The modified bits are left as they were, so a caller
// wanting a clean header uses reset.
void bp_cluster_header_clear(bp_cluster_header* h) {
  bp_cluster_header_check(h);
  bp_cluster_blocklets_clear(h->blocklets);
  hash_table_clear(h->prefixes);
}

void bp_cluster_header_destroy(bp_cluster_header* h) {
  bp_cluster_header_check(h);
  // The magics are overwritten before the memory is released, so that a check made through a stale
  // pointer has a chance to fail.
  h->magic1 = kDead1;
  h->magic2 = kDead2;
  hash_table_destroy(h->prefixes);
  bp_cluster_blocklets_destroy(h->blocklets);
  delete h;
}

// Copies the contents into the map and list that the destination already owns; the two headers
// share no owned object afterwards, only the borrowed settings and states. The modified bits come
// along, so a copy of a dirty header is dirty too.
void bp_cluster_header_take_contents(bp_cluster_header* d, const bp_cluster_header* s) {
  bp_cluster_header_check(d);
  bp_cluster_header_check(s);
  if (d == s) BV_FAIL("Source and destination are the same!");
  d->modified = s->modified;
  d->number = s->number;
  d->integrity_tag = s->integrity_tag;
  d->sequence = s->sequence;
  d->settings = s->settings;
  d->states = s->states;
  d->hash_function = s->hash_function;
  d->compression_function = s->compression_function;
  hash_table_assign(d->prefixes, s->prefixes);
  bp_cluster_blocklets_copy(d->blocklets, s->blocklets);
}

uint64_t bp_cluster_header_memory_size(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return bp_cluster_blocklets_memory_size(h->blocklets) + hash_table_memory_size(h->prefixes) +
         sizeof(bp_cluster_header);
}

uint32_t bp_cluster_header_get_number(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->number;
}

uint32_t bp_cluster_header_get_integrity_tag(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->integrity_tag;
}

void bp_cluster_header_set_integrity_tag(bp_cluster_header* h, uint32_t tag) {
  bp_cluster_header_check(h);
  // Setting the value already held must not make a clean header modified; the same test guards the
  // sequence setter.
  if (h->integrity_tag == tag) return;
  h->integrity_tag = tag;
  bp_cluster_header_set_modified(h, BP_CLUSTER_HEADER_MODIFIED);
}

uint64_t bp_cluster_header_get_sequence(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->sequence;
}

void bp_cluster_header_set_sequence(bp_cluster_header* h, uint64_t sequence) {
  bp_cluster_header_check(h);
  if (h->sequence == sequence) return;
  h->sequence = sequence;
  bp_cluster_header_set_modified(h, BP_CLUSTER_HEADER_MODIFIED);
}

uint32_t bp_cluster_header_get_modified(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->modified;
}

bool bp_cluster_header_is_modified(const bp_cluster_header* h) {
  return bp_cluster_header_get_modified(h) != BP_CLUSTER_CLEAN;
}

void bp_cluster_header_set_modified(bp_cluster_header* h, uint32_t kinds) {
  bp_cluster_header_check(h);
  if (kinds == BP_CLUSTER_CLEAN) BV_FAIL("Bad modified type.");
  // Kinds accumulate and the CLEAN mark is dropped with the first one. Passing CLEAN here is
  // refused, as clearing the state is the task of bp_cluster_header_set_clean.
  h->modified = (h->modified | kinds) & ~BP_CLUSTER_CLEAN;
}

// Puts back bits saved earlier, replacing the present ones instead of adding to them. Zero,
// meaning no change bits, is turned into CLEAN to keep the field's rule.
void bp_cluster_header_restore_modified(bp_cluster_header* h, uint32_t bits) {
  bp_cluster_header_check(h);
  h->modified = bits == 0 ? BP_CLUSTER_CLEAN : bits;
}

void bp_cluster_header_set_clean(bp_cluster_header* h) {
  bp_cluster_header_check(h);
  h->modified = BP_CLUSTER_CLEAN;
}

uint32_t bp_cluster_header_get_compression_function(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->compression_function;
}

uint32_t bp_cluster_header_get_hash_function(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->hash_function;
}

const bp_settings_t* bp_cluster_header_get_settings(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->settings;
}

bp_states* bp_cluster_header_get_states(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->states;
}

bp_cluster_blocklets* bp_cluster_header_get_blocklets(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return h->blocklets;
}

// Returns the blocklet number, or -1 when the prefix is unknown. The signed 64-bit result leaves
// room for every uint32_t number beside -1. A match says only that the first 8 bytes agree;
// bp_cluster_header_find compares the whole hash.
int64_t bp_cluster_header_find_by_prefix(const bp_cluster_header* h, uint64_t prefix) {
  bp_cluster_header_check(h);
  const void* value = hash_table_lookup(h->prefixes, &prefix);
  if (value == nullptr) return -1;
  uint32_t n;
  // Copied bytewise, so nothing is assumed about the alignment of values inside the table.
  std::memcpy(&n, value, 4);
  // The map and the list are kept in step, so a number past the end is a broken invariant and not
  // a failed lookup.
  if (n >= bp_cluster_blocklets_get_count(h->blocklets)) BV_FAIL("Out of bounds.");
  return n;
}

// The prefix picks the single candidate and the full width of the header's hash function confirms
// it. A different hash with the same first 8 bytes therefore gives -1, even though
// bp_cluster_header_add_blocklet would refuse to add it.
int64_t bp_cluster_header_find(const bp_cluster_header* h, const uint8_t* hash) {
  int64_t n = bp_cluster_header_find_by_prefix(h, en_get_le(hash, 8));
  if (n < 0) return -1;
  uint64_t width = signature_output_size(h->hash_function);
  const uint8_t* stored = bp_cluster_blocklets_get_hash(h->blocklets, static_cast<uint32_t>(n));
  return std::memcmp(stored, hash, width) == 0 ? n : -1;
}

// The new blocklet gets the next number, which equals the count before the addition: with 7
// blocklets present it becomes number 7. Callers must rule out a known prefix first, as a
// duplicate is fatal here. The modified bits are not set, so that is left to the caller.
void bp_cluster_header_add_blocklet(bp_cluster_header* h, uint32_t length, uint32_t input_length, uint32_t offset,
                                    uint32_t serialised_length, const uint8_t* hash, uint32_t flags,
                                    uint32_t reference_count) {
  bp_cluster_header_check(h);
  uint64_t prefix = en_get_le(hash, 8);
  uint32_t n = bp_cluster_blocklets_get_count(h->blocklets);
  if (!hash_table_add(h->prefixes, &prefix, &n)) BV_FAIL("Blocklet already present in map.");
  bp_cluster_blocklets_add(h->blocklets, reference_count, length, input_length, offset, serialised_length, flags,
                           hash);
}

// Records a blocklet whose data is not there: serialised length 0, always flagged corrupt and
// never compacted, whatever flags come in. The corrupt flag makes the extraction below answer with
// an error before it looks for any bytes.
void bp_cluster_header_add_placeholder(bp_cluster_header* h, uint32_t length, uint32_t input_length,
                                       uint32_t offset, const uint8_t* hash, uint32_t flags,
                                       uint32_t reference_count) {
  flags = (flags & ~BLOCKLET_COMPACTED) | BLOCKLET_CORRUPT;
  bp_cluster_header_add_blocklet(h, length, input_length, offset, 0, hash, flags, reference_count);
}

void bp_cluster_header_change_flags(bp_cluster_header* h, uint32_t n, uint32_t mask, bool set) {
  bp_cluster_header_check(h);
  uint32_t old_flags = bp_cluster_blocklets_get_flags(h->blocklets, n);
  uint32_t flags = set ? old_flags | mask : old_flags & ~mask;
  // Calls that change nothing must not dirty the header. The hash check depends on this, because
  // it clears the corrupt flag after each match, and on an intact blocklet that has to leave a
  // clean header clean.
  if (flags == old_flags) return;
  bp_cluster_header_set_modified(h, BP_CLUSTER_HEADER_MODIFIED);
  bp_cluster_blocklets_set_flags(h->blocklets, n, flags);
}

// Stores the count exactly as given; limiting it to the tenure is done by the callers below. With
// stats given, two crossings are booked, that of the tenure threshold and that between zero and
// nonzero. The blocklet's info is read before the new count is stored.
void bp_cluster_header_set_reference_count(bp_cluster_header* h, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                           uint32_t count, bp_statistics_operation_t* op_stats) {
  bp_cluster_header_check(h);
  if (op_stats != nullptr) bp_statistics_operation_add(op_stats, 0, 0, 0);
  uint32_t current = bp_cluster_blocklets_get_reference_count(h->blocklets, n);
  if (count == current) return;
  if (stats != nullptr) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_info(h->blocklets, n);
    uint32_t tenure = h->Tenure();
    int64_t input = info.input_length;
    // Only a crossing of the threshold counts. With a tenure of 100, going from 99 to 100 adds one
    // blocklet and its input bytes, 100 to 120 books nothing, and 100 to 0 takes them away again.
    if (current < tenure && tenure <= count)
      bp_statistics_add_pair(stats, log, BP_STAT_TENURE_BLOCKLETS, 1, BP_STAT_TENURE_BYTES, input);
    if (count < tenure && tenure <= current)
      bp_statistics_add_pair(stats, log, BP_STAT_TENURE_BLOCKLETS, -1, BP_STAT_TENURE_BYTES, -input);
    // True only when the blocklet comes into use or goes out of it. A change from 3 to 2 leaves
    // the data totals alone.
    if ((current == 0) != (count == 0)) {
      bool limited = (info.flags & BLOCKLET_BUDGET_LIMITED) != 0;
      bool compressed = (info.flags & BLOCKLET_COMPRESSED) != 0;
      bool duplicate = (info.flags & BLOCKLET_DUPLICATE) != 0;
      // An element is the data with its 4-byte length prefix. For 1000 bytes of data it is 1004;
      // uncompressed, both the pre and post figures are 1004, while compressed to a serialised
      // length of 604 the post figure is 604.
      int64_t element = static_cast<int64_t>(info.length) + 4;
      int64_t serialised = info.serialised_length;
      int64_t post = compressed ? serialised : element;
      // The list is written as the gain from a blocklet coming into use, which is why the deleted
      // entries are negative. One list thus serves both directions: subtracting it when the count
      // falls to zero raises the deleted totals by one blocklet and its serialised bytes while
      // lowering the others.
      const bp_statistics_value list[] = {
          {BP_STAT_BUDGET_LIMITED_BLOCKLETS, limited ? 1 : 0},
          {BP_STAT_BUDGET_LIMITED_BYTES, limited ? input : 0},
          {BP_STAT_COMPRESS_BLOCKLETS, compressed ? 1 : 0},
          {BP_STAT_COMPRESS_INPUT_BYTES, compressed ? element : 0},
          {BP_STAT_COMPRESS_OUTPUT_BYTES, compressed ? serialised : 0},
          {BP_STAT_DATA_BLOCKLETS, 1},
          {BP_STAT_DATA_BYTES, input},
          {BP_STAT_DELETED_BLOCKLETS, -1},
          {BP_STAT_DELETED_BYTES, -serialised},
          {BP_STAT_DUPLICATE_BLOCKLETS, duplicate ? 1 : 0},
          {BP_STAT_DUPLICATE_BYTES, duplicate ? input : 0},
          {BP_STAT_SERIALISED_PRE_DATA_BYTES, element},
          {BP_STAT_SERIALISED_POST_DATA_BYTES, post},
          {BP_STAT_END, 0},
      };
      if (current != 0) {
        bp_statistics_subtract_list(stats, log, list);
        if (op_stats != nullptr)
          bp_statistics_operation_add(op_stats, 0, static_cast<uint64_t>(element), static_cast<uint64_t>(post));
      } else {
        bp_statistics_add_list(stats, log, list);
        bp_statistics_add(stats, log, BP_STAT_RESURRECTED_BLOCKLETS, 1);
      }
    }
  }
  bp_cluster_blocklets_set_reference_count(h->blocklets, n, count);
  bp_cluster_header_set_modified(h, BP_CLUSTER_HEADER_MODIFIED);
}

// Returns the count now held, which can be less than the present count plus k. With a tenure of 5,
// a blocklet at 3 given 4 more references ends at 5.
uint32_t bp_cluster_header_add_references(bp_cluster_header* h, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                          uint32_t k) {
  bp_cluster_header_check(h);
  uint32_t current = bp_cluster_blocklets_get_reference_count(h->blocklets, n);
  uint32_t tenure = h->Tenure();
  // A count that has reached the tenure is frozen, here and in bp_cluster_header_drop_references.
  // Since additions beyond it are not recorded, the true number of references is no longer known
  // and must not be counted down.
  if (current >= tenure) return current;
  uint32_t count = bp_misc_add_capped(current, k, tenure);
  bp_cluster_header_set_reference_count(h, stats, log, n, count, nullptr);
  return count;
}

// Returns the count now held and tells through suspect whether more references were dropped than
// were recorded. Dropping 3 from a count of 2 gives 0 with suspect set, where a plain unsigned
// subtraction would wrap to a huge count.
uint32_t bp_cluster_header_drop_references(bp_cluster_header* h, bp_statistics_t* stats, bv_log* log, uint32_t n,
                                           uint32_t k, bp_statistics_operation_t* op_stats, bool* suspect) {
  bp_cluster_header_check(h);
  *suspect = false;
  if (op_stats != nullptr) bp_statistics_operation_add(op_stats, 0, 0, 0);
  uint32_t current = bp_cluster_blocklets_get_reference_count(h->blocklets, n);
  if (current >= h->Tenure()) return current;
  uint32_t count = 0;
  if (current < k) {
    BP_LOG(log, LOG_WARNING,
           "Cluster %u contains a blocklet with hash %s, whose reference count was too low. Reference count was %u, "
           "decrement was %u. Flagged as suspect.",
           h->number, HashText(h, n).c_str(), current, k);
    *suspect = true;
    // One count proved wrong casts doubt on the others, so the whole cluster is flagged. If this
    // blocklet already carries the flag the pass is skipped, though the caller is still told
    // through suspect.
    if (!bp_cluster_blocklets_has_flags(h->blocklets, n, BLOCKLET_SUSPECT)) bp_cluster_header_mark_suspect(h, log);
  } else {
    count = current - k;
  }
  bp_cluster_header_set_reference_count(h, stats, log, n, count, op_stats);
  return count;
}

// Flags every blocklet in the cluster, not only the one that gave rise to the doubt. The header
// becomes modified only if at least one of them lacked the flag.
void bp_cluster_header_mark_suspect(bp_cluster_header* h, bv_log* log) {
  bp_cluster_header_check(h);
  uint32_t count = bp_cluster_blocklets_get_count(h->blocklets);
  for (uint32_t i = 0; i < count; ++i) bp_cluster_header_change_flags(h, i, BLOCKLET_SUSPECT, true);
  // One thread of the pool sees the old value, so the warning comes once.
  if (bp_states_exchange(h->states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1) != 1)
    BP_LOG(log, LOG_WARNING,
           "Cluster blocklet reference counts are now untrusted. It is possible data loss has already occurred and "
           "there is a risk of future data loss until a \"blocklet_references\" or \"blocklet_references_online\" "
           "verify is completed.");
}

// Moves a blocklet without data to the end by shifting the later ones down one place, and updates
// the caller's number. With 4 blocklets and n at 1, blocklets 2 and 3 become 1 and 2, and the
// placeholder becomes 3. Blocklet numbers held elsewhere for the shifted records no longer fit
// afterwards.
void bp_cluster_header_move_placeholder_last(bp_cluster_header* h, uint32_t* n) {
  bp_cluster_header_check(h);
  uint32_t count = bp_cluster_blocklets_get_count(h->blocklets);
  if (*n >= count) BV_FAIL("Blocklet index out of range.");
  if (!bp_cluster_blocklets_has_no_data(h->blocklets, *n)) BV_FAIL("Not a placeholder blocklet.");
  if (*n == count - 1) return;
  // The mark is taken out before the records are rewritten and put back at the end, so that moving
  // records already known to be corrupt cannot pass for new corruption.
  bool new_corruption = bp_cluster_blocklets_take_new_corruption(h->blocklets);
  bp_cluster_blocklet_info placeholder = bp_cluster_blocklets_get_stored_info(h->blocklets, *n);
  for (uint32_t i = *n + 1; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(h->blocklets, i);
    bp_cluster_blocklets_write_info(h->blocklets, i - 1, info);
    // The prefix is in the map already, under the old number. Without this the map would go on
    // pointing one place too far for each shifted blocklet.
    h->Insert(en_get_le(info.hash, 8), i - 1);
  }
  uint32_t last = count - 1;
  // After the shift, last - 1 holds what used to be the final blocklet. The placeholder's offset
  // is set to that blocklet's end, so offsets still rise with the number: after one at 8192 with
  // 512 serialised bytes it gets 8704.
  bp_cluster_blocklet_info before = bp_cluster_blocklets_get_stored_info(h->blocklets, last - 1);
  placeholder.offset = before.offset + before.serialised_length;
  bp_cluster_blocklets_write_info(h->blocklets, last, placeholder);
  h->Insert(en_get_le(placeholder.hash, 8), last);
  *n = last;
  bp_cluster_blocklets_set_new_corruption(h->blocklets, new_corruption);
}

// Returns the end of the last blocklet in use, or 0 when none is. The scan runs from the back and
// stops at the first hit, which relies on offsets rising with the blocklet number. With blocklet 5
// unused and blocklet 4 at 4096 with 512 bytes, the answer is 4608.
uint64_t bp_cluster_header_get_used_end(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  for (uint32_t i = bp_cluster_blocklets_get_count(h->blocklets); i-- > 0;) {
    if (!bp_cluster_header_is_in_use(h, i)) continue;
    // Widened before adding, as the sum of two 32-bit values may exceed 32 bits.
    return static_cast<uint64_t>(bp_cluster_blocklets_get_offset(h->blocklets, i)) +
           bp_cluster_blocklets_get_serialised_length(h->blocklets, i);
  }
  return 0;
}

// Collects the hashes of blocklets no longer in use, leaving out those flagged as not indexed, for
// which there is no entry to remove. The array is the caller's to destroy and is empty, not null,
// when nothing is stale.
bv_array* bp_cluster_header_get_stale_index_hashes(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  bv_array* hashes = bv_array_create(signature_output_size(h->hash_function));
  uint32_t count = bp_cluster_blocklets_get_count(h->blocklets);
  for (uint32_t i = 0; i < count; ++i) {
    if (bp_cluster_header_is_in_use(h, i)) continue;
    if (bp_cluster_blocklets_has_flags(h->blocklets, i, BLOCKLET_NOT_INDEXED)) continue;
    bv_array_append(hashes, bp_cluster_blocklets_get_hash(h->blocklets, i));
  }
  return hashes;
}

// Used when one header replaces another. The mark carries over if the old header had it; otherwise
// it is set when some blocklet is corrupt in the new header but absent from the old one or intact
// there. Corruption that both headers already know does not count as new.
void bp_cluster_header_inherit_new_corruption(bp_cluster_header* new_header, bp_cluster_header* old_header) {
  bp_cluster_header_check(new_header);
  bool flag = bp_cluster_blocklets_take_new_corruption(old_header->blocklets);
  if (!flag) {
    uint32_t count = bp_cluster_blocklets_get_count(new_header->blocklets);
    for (uint32_t i = 0; i < count && !flag; ++i) {
      if (!bp_cluster_blocklets_has_flags(new_header->blocklets, i, BLOCKLET_CORRUPT)) continue;
      // Blocklets are matched by hash prefix and not by number, because numbers may differ between
      // the two headers.
      int64_t old = bp_cluster_header_find_by_prefix(
          old_header, bp_cluster_blocklets_get_hash_prefix(new_header->blocklets, i));
      flag = old < 0 ||
             !bp_cluster_blocklets_has_flags(old_header->blocklets, static_cast<uint32_t>(old), BLOCKLET_CORRUPT);
    }
  }
  bp_cluster_blocklets_set_new_corruption(new_header->blocklets, flag);
}

bool bp_cluster_header_has_room(const bp_cluster_header* h, uint32_t k, bool count_unreferenced_as_free) {
  bp_cluster_header_check(h);
  return bp_cluster_blocklets_has_room(h->blocklets, k, count_unreferenced_as_free);
}

bool bp_cluster_header_is_in_use(const bp_cluster_header* h, uint32_t n) {
  return bp_cluster_blocklets_is_in_use(h->blocklets, n, h->CompactSuspects());
}

// Passes the negation of what bp_cluster_header_is_in_use passes, as does the length function
// below. Both senses come from CompactSuspects, so one setting governs what is in use and what is
// reclaimable; a change to one call needs the matching change in the others.
uint32_t bp_cluster_header_get_reclaimable_count(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return bp_cluster_blocklets_get_unreferenced_count(h->blocklets, !h->CompactSuspects());
}

uint64_t bp_cluster_header_get_reclaimable_length(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  return bp_cluster_blocklets_get_unreferenced_length(h->blocklets, !h->CompactSuspects());
}

// Worked out from the blocklet counts at each call and not stored, so the result cannot lag behind
// flag or reference changes. One blocklet of a kind is enough to raise the flag for the cluster.
uint32_t bp_cluster_header_get_cluster_flags(const bp_cluster_header* h) {
  bp_cluster_header_check(h);
  uint32_t flags = 0;
  if (bp_cluster_blocklets_get_corrupt_count(h->blocklets) != 0) flags |= BP_CLUSTER_FLAG_CORRUPT;
  if (bp_cluster_blocklets_get_skip_compression_count(h->blocklets) != 0) flags |= BP_CLUSTER_FLAG_SKIPPED_COMPRESSION;
  if (bp_cluster_blocklets_get_skipped_dedupe_count(h->blocklets) != 0) flags |= BP_CLUSTER_FLAG_SKIPPED_DEDUPE;
  if (bp_cluster_blocklets_get_rcvol_count(h->blocklets) != 0) flags |= BP_CLUSTER_FLAG_RCVOL;
  if (bp_cluster_header_get_reclaimable_count(h) != 0) flags |= BP_CLUSTER_FLAG_SKIPPED_COMPACTION;
  return flags;
}

// Replaces the list from its serialised form and rebuilds the map from it, as the map itself is
// not part of the region. On an error the list is loaded but the map stops short at the repeated
// prefix, so the header must not be used for lookups.
error_stack* bp_cluster_header_deserialise(bp_cluster_header* h, const uint8_t* region, uint64_t region_length,
                                           uint32_t n, uint32_t t) {
  bp_cluster_header_check(h);
  bp_cluster_blocklets_deserialise(h->blocklets, region, region_length, n, t);
  hash_table_clear(h->prefixes);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t prefix = bp_cluster_blocklets_get_hash_prefix(h->blocklets, i);
    // A repeated prefix is fatal in bp_cluster_header_add_blocklet, but here the data comes from
    // outside, so it is reported as corruption.
    if (!hash_table_add(h->prefixes, &prefix, &i)) {
      error_stack* e = errstack_create(BP_ERR_CORRUPT, "Blocklet already present in map.");
      errstack_add(e, "Header of cluster %u holds hash prefix %016lX twice.", h->number,
                   static_cast<unsigned long>(prefix));
      errstack_add(e, "%s", kCorruptLine);
      return e;
    }
  }
  return nullptr;
}

// The decoded element, length prefix included, is left in the context's buffer and lasts only
// until that buffer is used again. The size is 0 when the error is turned into a corrupt verdict.
// Neither the corrupt flag nor the log is touched; the header is const and the caller marks the
// blocklet.
error_stack* bp_cluster_header_decompress(const bp_cluster_header* h, bv_log*, bp_cluster_context* context,
                                          const uint8_t* block, uint64_t block_size, uint64_t* size) {
  bp_cluster_header_check(h);
  *size = 0;
  uint8_t* buffer = bp_cluster_context_get_buffer(context);
  uint32_t capacity = bp_cluster_context_get_buffer_size(context);
  error_stack* e = bp_wrapper_decompress_block(block, block_size, buffer, capacity, size);
  if (e == nullptr) return nullptr;
  // A block from disk that will not decompress into the longest element,
  // or names an algorithm nobody can decode, is damaged data like any other.
  int32_t code = errstack_code(e);
  if (code == 1 || code == 2 || code == 3 || code == 4 || code == 5) {
    errstack_add(e, "Compressed blocklet in cluster %u is corrupt.", h->number);
    errstack_add(e, "%s", kCorruptLine);
    errstack_set_code(e, BP_ERR_CORRUPT);
    // Wiped so that partly decoded bytes, or those of an earlier blocklet, cannot be taken for
    // this one's data.
    std::memset(buffer, 0, capacity);
    *size = 0;
  }
  return e;
}

error_stack* bp_cluster_header_decompress_element(const bp_cluster_header* h, bv_log* log,
                                                  bp_cluster_context* context, const uint8_t* element,
                                                  uint64_t element_size, uint64_t* size) {
  bp_cluster_header_check(h);
  *size = 0;
  // The compressed block starts after 4 leading bytes. A shorter element has to stop here, since
  // the unsigned element_size - 4 below would wrap to an enormous size.
  if (element_size < 4) {
    error_stack* e = errstack_create(BP_ERR_CORRUPT, "Compressed blocklet in cluster %u is corrupt.", h->number);
    errstack_add(e, "%s", kCorruptLine);
    return e;
  }
  return bp_cluster_header_decompress(h, log, context, element + 4, element_size - 4, size);
}

error_stack* bp_cluster_header_check_length(bp_cluster_header* h, bv_log* log, uint32_t n, uint32_t length,
                                            uint64_t size) {
  bp_cluster_header_check(h);
  // The decoded size includes the 4-byte prefix, so a blocklet of length 4096 needs at least 4100
  // bytes. More is accepted, because only the recorded length is used afterwards. The sum is made
  // in 64 bits to keep a length near the 32-bit limit from wrapping.
  if (size >= static_cast<uint64_t>(length) + 4) return nullptr;
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference #%s.", "F42968B5");
  errstack_add(e, "Cluster %u contains a corrupt blocklet.", h->number);
  errstack_add(e, "%s", kCorruptLine);
  MarkCorrupt(h, n);
  BP_LOG(log, LOG_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.", h->number, "F42968B5");
  return e;
}

// Hashes the data and compares it with the blocklet's recorded hash. A match clears the corrupt
// flag, so a blocklet once marked can recover; a mismatch sets it, logs and returns the error.
// With stop set, a mismatch ends in BV_FAIL before any flag or log line.
error_stack* bp_cluster_header_check_hash(bp_cluster_header* h, bv_log* log, bv_signature* hash, uint32_t n,
                                          const uint8_t* data, uint64_t length, bool compressed, bool stop) {
  bp_cluster_header_check(h);
  signature_reset(hash);
  signature_update(hash, data, length);
  const uint8_t* result = signature_result(hash);
  if (std::memcmp(result, bp_cluster_blocklets_get_hash(h->blocklets, n), signature_width(hash)) == 0) {
    bp_cluster_header_change_flags(h, n, BLOCKLET_CORRUPT, false);
    return nullptr;
  }
  const char* reference = compressed ? "A6934712" : "9B044AE3";
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference #%s.", reference);
  errstack_add(e, compressed ? "Compressed blocklet in cluster %u is corrupt."
                             : "Uncompressed blocklet in cluster %u is corrupt.",
               h->number);
  errstack_add(e, "%s", kCorruptLine);
  if (stop) {
    errstack_print(e);
    BV_FAIL("Blocklet hash check has failed.");
  }
  MarkCorrupt(h, n);
  // The blocklet is marked and the error returned either way; the reference count only decides the
  // wording of the log line, since damage to a blocklet nobody refers to matters less.
  if (bp_cluster_blocklets_get_reference_count(h->blocklets, n) != 0)
    BP_LOG(log, LOG_WARNING, "Cluster %u contains a corrupt blocklet. Internal reference #%s.", h->number, reference);
  else
    BP_LOG(log, LOG_WARNING, "Cluster %u contains an invalid, but unreferenced blocklet. Internal reference #%s.",
           h->number, reference);
  return e;
}

namespace {

struct ContextDeleter {
  void operator()(bp_cluster_context* c) const { bp_cluster_context_destroy(c); }
};

}  // namespace

namespace {

// Where the extraction reads each blocklet's record. From the header, with
// the cluster checked out: a failure gets its verdict (error, log line,
// corrupt flag). From records copied under an earlier check-out, with no
// lock held: nothing is touched, and any failure only says "read again
// under the check-out", where the header gives the verdict.
struct HeaderRecords {
  // Chosen at compile time, so the branches that touch the header drop out of the variant for
  // copied records, which has no header to touch.
  static constexpr bool kLocked = true;
  bp_cluster_header* h;
  bp_cluster_blocklet_info info(uint32_t n) const { return bp_cluster_blocklets_get_info(h->blocklets, n); }
  const uint8_t* hash(uint32_t n) const { return bp_cluster_blocklets_get_hash(h->blocklets, n); }
  const bp_settings_t* settings() const { return h->settings; }
};

struct CopiedRecords {
  static constexpr bool kLocked = false;
  const bp_cluster_record_copy* copy;
  const bp_cluster_blocklet_info& info(uint32_t n) const {
    // The records are sorted by blocklet number, so a binary search finds them. Asking for a
    // number that was not copied is a caller's error, as the same requests should have gone to
    // bp_cluster_header_copy_records.
    auto at = std::lower_bound(copy->records.begin(), copy->records.end(), n,
                               [](const bp_cluster_record_copy::Record& r, uint32_t key) { return r.blocklet < key; });
    if (at == copy->records.end() || at->blocklet != n) BV_FAIL("Blocklet record was not copied.");
    return at->info;
  }
  const uint8_t* hash(uint32_t n) const { return info(n).hash; }
  const bp_settings_t* settings() const { return copy->settings; }
};

error_stack* ReadAgainLocked(uint32_t cluster) {
  return errstack_create(BP_ERR_CORRUPT, "Blocklet of cluster %u to be read again under its check-out.", cluster);
}

// Fills each request in order with its data, flags and length, and stops at the first failure.
// Data may reach a destination before its hash has been checked, so no destination may be relied
// on until the function has returned null. The segment and the destinations must stay unchanged
// until then, as the queued checks read from them.
template <class Records>
error_stack* GetBlockletsData(const Records& records, uint32_t number, bv_log* log, uint64_t compression_set,
                              bp_cluster_context* context, const uint8_t* segment, uint64_t segment_start,
                              uint64_t segment_length, bp_cluster_data_request* requests, uint32_t count) {
  bv::MetricTimer timer("cluster header get blocklets data");
  // Stays null for copied records. Each use below therefore stands in a kLocked branch or after a
  // return taken when not kLocked, and new code has to keep to that.
  [[maybe_unused]] bp_cluster_header* h = nullptr;
  if constexpr (Records::kLocked) h = records.h;
  // Owns a context only when the caller passed none, so that every return path frees it while a
  // caller's context is left alone.
  std::unique_ptr<bp_cluster_context, ContextDeleter> temporary;
  if (context == nullptr) {
    temporary.reset(bp_cluster_context_create(records.settings()));
    context = temporary.get();
  }
  bool stop = bp_settings_get_int(records.settings(), 141) == 1;
  bv_signature* hash = bp_cluster_context_get_hash(context);
  // Plain blocklets are hash-checked in batches, side by side; the first
  // mismatch in request order is reported exactly as a single check would.
  struct Pending {
    uint32_t n;
    const uint8_t* data;
    uint64_t length;
    bool compressed;
  };
  // Thirty-two fill the batch MD5's two vectors of sixteen lanes.
  constexpr size_t kBatch = 32;
  constexpr size_t kMaxWidth = 64;
  Pending pending[kBatch];
  size_t waiting = 0;
  const uint32_t function = signature_function_number(hash);
  const uint64_t width = signature_width(hash);
  // The digests go into fixed rows of 64 bytes on the stack, so a wider hash would run from one
  // row into the next.
  if (width > kMaxWidth) BV_FAIL("Blocklet hash is wider than expected.");
  auto flush = [&]() -> error_stack* {
    if (waiting == 0) return nullptr;
    uint8_t digests[kBatch][kMaxWidth];
    signature_batch_entry entries[kBatch];
    for (size_t k = 0; k < waiting; ++k) entries[k] = {pending[k].data, pending[k].length, digests[k]};
    signature_many(function, entries, waiting);
    const size_t count = waiting;
    // The queue is emptied before the results are looked at, so it is empty whichever way the loop
    // below is left.
    waiting = 0;
    for (size_t k = 0; k < count; ++k) {
      const Pending& p = pending[k];
      if (std::memcmp(digests[k], records.hash(p.n), width) == 0) {
        if constexpr (Records::kLocked) bp_cluster_header_change_flags(h, p.n, BLOCKLET_CORRUPT, false);
        continue;
      }
      if constexpr (!Records::kLocked) return ReadAgainLocked(number);
      // The single check builds the verdict (error, log line, corrupt flag).
      error_stack* e = bp_cluster_header_check_hash(h, log, hash, p.n, p.data, p.length, p.compressed, stop);
      if (e != nullptr) {
        if (p.compressed && errstack_code(e) == BP_ERR_CORRUPT) MarkCorrupt(h, p.n);
        return e;
      }
    }
    return nullptr;
  };
  // Stores pointers only, not the data. The blocklet that fills the batch triggers the check, so
  // an error returned here may belong to any of the 32 queued ones.
  auto queue = [&](uint32_t n, const uint8_t* data, uint64_t length, bool compressed) -> error_stack* {
    pending[waiting++] = {n, data, length, compressed};
    return waiting == kBatch ? flush() : nullptr;
  };
  // Any other failure comes after the checks of the blocklets before it.
  auto fail = [&](error_stack* e) -> error_stack* {
    if (error_stack* first = flush()) {
      errstack_destroy(e);
      return first;
    }
    return e;
  };
  int64_t previous = -1;
  for (uint32_t r = 0; r < count; ++r) {
    bp_cluster_data_request& request = requests[r];
    uint32_t n = request.blocklet;
    const bp_cluster_blocklet_info info = records.info(n);
    bool compressed = (info.flags & BLOCKLET_COMPRESSED) != 0;
    // True when the request names the same blocklet as the one just before. For requests 5, 5, 7
    // the second 5 is copied again but its segment bytes are not checked twice; for 5, 7, 5 all
    // three are checked.
    bool checked = previous == static_cast<int64_t>(n);
    previous = n;
    if (info.flags & BLOCKLET_CORRUPT) {
      if constexpr (!Records::kLocked) return ReadAgainLocked(number);
      return fail(CorruptBlocklet(h, "#0x45AC5412", compressed));
    }
    if (info.offset < segment_start) BV_FAIL("Blocklet not in segment [1].");
    // Added in 64 bits, since offset plus length can pass the 32-bit limit. A blocklet outside the
    // segment means the caller loaded the wrong range, so it is fatal and not reported as
    // corruption.
    if (static_cast<uint64_t>(info.offset) + info.serialised_length > segment_start + segment_length)
      BV_FAIL("Blocklet not in segment [2].");
    // Offsets are relative to the cluster while the segment may begin further in: with a segment
    // start of 8192, a blocklet at 8704 lies 512 bytes into the buffer.
    const uint8_t* element = segment + (info.offset - segment_start);
    if (compressed) {
      // Guards the subtraction: a serialised length of 3 gives block size 0 instead of wrapping to
      // almost 4 GiB. The too short element then gets its verdict further down.
      uint64_t block_size = info.serialised_length >= 4 ? info.serialised_length - 4 : 0;
      uint32_t algorithm = bv_compress_header_peek_algorithm(element + (info.serialised_length >= 4 ? 4 : 0),
                                                             block_size);
      // The set names the algorithms to be decoded here; blocks of others are passed on still
      // compressed. Numbers outside 1 to 10 also take the decoding path, so that an unreadable
      // header ends in a proper error and is not handed to the caller as a valid block.
      bool plain = algorithm < 1 || algorithm > 10 || bv_compress_set_contains(compression_set, algorithm);
      if (plain) {
        if (request.destination_size < info.length) BV_FAIL("Buffer too small.");
        // An intact block of the element's exact length decodes straight
        // into the destination, its 4-byte length prefix aside; any other
        // goes the long way for its verdict.
        uint8_t prefix[4];
        if (info.serialised_length < 4 || info.length == 0 ||
            static_cast<uint64_t>(info.length) + 4 > bp_cluster_context_get_buffer_size(context) ||
            !bv_decompress_split(element + 4, block_size, prefix, sizeof prefix, request.destination, info.length)) {
          uint64_t size = 0;
          error_stack* e = nullptr;
          if constexpr (Records::kLocked) {
            e = bp_cluster_header_decompress_element(h, log, context, element, info.serialised_length, &size);
            if (e == nullptr) e = bp_cluster_header_check_length(h, log, n, info.length, size);
            if (e != nullptr) {
              if (errstack_code(e) == BP_ERR_CORRUPT) MarkCorrupt(h, n);
              return fail(e);
            }
          } else {
            if (info.serialised_length < 4 ||
                (e = bp_wrapper_decompress_block(element + 4, info.serialised_length - 4,
                                                 bp_cluster_context_get_buffer(context),
                                                 bp_cluster_context_get_buffer_size(context), &size)) != nullptr ||
                size < static_cast<uint64_t>(info.length) + 4) {
              // The error may be null here, when the element was too short or the decoded size too
              // small, so there is not always one to dispose of.
              errstack_discard(e);
              return ReadAgainLocked(number);
            }
          }
          // The context's buffer is reused by the next blocklet: the check
          // reads the copy in the destination.
          std::memcpy(request.destination, bp_cluster_context_get_buffer(context) + 4, info.length);
        }
        request.compressed = false;
        request.flags = info.flags;
        request.length = info.length;
        // Queued even for a repeated blocklet, as each request decodes into its own destination
        // and it is that output which is checked.
        if (error_stack* c = queue(n, request.destination, info.length, true)) return c;
        continue;
      }
      if (info.serialised_length < 4) BV_FAIL("Serialised blocklet length is too small.");
      if (request.destination_size < block_size) BV_FAIL("Buffer too small.");
      if (!checked) {
        // The data stays compressed, so its hash cannot be compared; the block's own checksum and
        // its expected decoded size of length + 4 are verified instead.
        if (error_stack* e = bp_wrapper_verify_compressed_block(log, element + 4, block_size,
                                                                static_cast<uint64_t>(info.length) + 4)) {
          if constexpr (!Records::kLocked) {
            errstack_destroy(e);
            return ReadAgainLocked(number);
          }
          // Earlier queued blocklets are settled before this error is completed. If one of them
          // fails, it alone is reported and this blocklet is not marked or counted against the
          // stop setting.
          if (error_stack* first = flush()) {
            errstack_destroy(e);
            return first;
          }
          errstack_add(e, "Internal reference #0x88A854F4.");
          errstack_add(e, "%s", kCorruptLine);
          errstack_set_code(e, BP_ERR_CORRUPT);
          if (stop) {
            errstack_print(e);
            BV_FAIL("Blocklet CRC check has failed.");
          }
          MarkCorrupt(h, n);
          return e;
        }
      }
      std::memcpy(request.destination, element + 4, block_size);
      request.compressed = true;
      request.flags = info.flags;
      // The length handed back is that of the compressed block without its 4 leading bytes, not
      // the blocklet's own length. Callers must look at the compressed field before they interpret
      // it.
      request.length = static_cast<uint32_t>(block_size);
      continue;
    }
    if (request.destination_size < info.length) BV_FAIL("Buffer too small.");
    if (info.serialised_length < info.length) BV_FAIL("Serialised blocklet length is too small.");
    std::memcpy(request.destination, element + 4, info.length);
    request.compressed = false;
    request.flags = info.flags;
    request.length = info.length;
    if (!checked) {
      // Hashed from the segment and not from the destination, which is why a repeated request just
      // after this one needs no second check.
      if (error_stack* e = queue(n, element + 4, info.length, false)) return e;
    }
  }
  // Checks the last, partly filled batch. Without it up to 31 blocklets would be returned
  // unchecked.
  return flush();
}

}  // namespace

error_stack* bp_cluster_header_get_blocklets_data(bp_cluster_header* h, bv_log* log, uint64_t compression_set,
                                                  bp_cluster_context* context, const uint8_t* segment,
                                                  uint64_t segment_start, uint64_t segment_length,
                                                  bp_cluster_data_request* requests, uint32_t count) {
  bp_cluster_header_check(h);
  return GetBlockletsData(HeaderRecords{h}, h->number, log, compression_set, context, segment, segment_start,
                          segment_length, requests, count);
}

// Must run while the header is held, with the same requests that are later passed to
// bp_cluster_record_copy_get_blocklets_data. A blocklet requested twice is copied twice, which
// does no harm as both records are equal and the search takes the first. The settings are kept as
// a pointer and must outlive the copy.
void bp_cluster_header_copy_records(const bp_cluster_header* h, const bp_cluster_data_request* requests,
                                    uint32_t count, bp_cluster_record_copy* out) {
  bp_cluster_header_check(h);
  out->cluster = h->number;
  out->settings = h->settings;
  out->records.clear();
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t n = requests[k].blocklet;
    out->records.push_back({n, bp_cluster_blocklets_get_info(h->blocklets, n)});
  }
  std::sort(out->records.begin(), out->records.end(),
            [](const bp_cluster_record_copy::Record& a, const bp_cluster_record_copy::Record& b) {
              return a.blocklet < b.blocklet;
            });
}

// Any error for damaged data means only that the blocklets should be read again through
// bp_cluster_header_get_blocklets_data, which decides whether they are corrupt. The requests may
// be partly filled by then.
error_stack* bp_cluster_record_copy_get_blocklets_data(const bp_cluster_record_copy* copy, bv_log* log,
                                                       uint64_t compression_set, bp_cluster_context* context,
                                                       const uint8_t* segment, uint64_t segment_start,
                                                       uint64_t segment_length, bp_cluster_data_request* requests,
                                                       uint32_t count) {
  return GetBlockletsData(CopiedRecords{copy}, copy->cluster, log, compression_set, context, segment, segment_start,
                          segment_length, requests, count);
}

uint64_t bp_cluster_header_record_size(const bp_settings_t* settings, bp_states* states) {
  return bp_cluster_blocklets_serialised_header_length(settings, states) - 64;
}

// Checks a serialised record before anything is built from it. Success returns the number in its
// first 4 bytes; failure returns 0 and names the part at fault through failed, which tells a
// failure apart from a stored 0.
uint32_t bp_cluster_header_record_check(const bp_settings_t* settings, bp_states* states, bv_log*,
                                        const uint8_t* record, const char** failed) {
  *failed = nullptr;
  // The summary's first 88 bytes are covered by the MD5 stored right after them. It is checked
  // first, because the counts read next come from those bytes.
  if (!sf_md5_buffer_matches(record, 88, record + 88)) {
    *failed = "header summary";
    return 0;
  }
  uint64_t n = en_get_le(record + 4, 4);
  uint64_t t = en_get_le(record + 12, 4);
  // Counts that do not fit the pool would size every later read wrongly: the
  // record is refused before anything is read by them.
  if (n + t > bp_cluster_blocklets_capacity(settings, states)) {
    *failed = "header summary";
    return 0;
  }
  uint64_t region = bp_cluster_header_record_size(settings, states) - BP_CLUSTER_RECORD_SUMMARY;
  if (const char* part =
          bp_cluster_blocklets_check_serialised(record + BP_CLUSTER_RECORD_SUMMARY, region, static_cast<uint32_t>(n))) {
    *failed = part;
    return 0;
  }
  return static_cast<uint32_t>(en_get_le(record, 4));
}
