/*
 * Keeps a cycle's entries on disk and only its recent changes in memory, in a write cache, with an
 * optional bitmap that rules out absent keys. Load builds this state from the disk image and the
 * pending record; adds and deletes then go to the write cache, and lookups ask the bitmap and the
 * write cache before they read the disk. When the write cache is nearly full, or on flush and
 * write back, its changes are merged into the image on disk. Check out and check in lend the
 * merged image to a caller and take it back.
 */
#include "revireraz/lib/index/bp_hybrid_cycle.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

// Guard values around the state, tested by bp_hybrid_cycle_check before a function relies on it.
constexpr uint32_t kMagic1 = 0xD515AC76;
constexpr uint32_t kMagic2 = 0xE785231C;
// A pending record larger than this is merged into the cycle at load
// rather than moved into the write cache.
constexpr uint64_t kLargestPendingForCache = 32767;

// The record stores its state without a type, so the guard check here is what catches a record
// whose state is missing or of another kind.
bp_hybrid_cycle* state_of(bp_cycle_cache* record) {
  auto* state = static_cast<bp_hybrid_cycle*>(record->state);
  bp_hybrid_cycle_check(state);
  return state;
}

void destroy_state(bp_hybrid_cycle* state) {
  // The guards become their bitwise complements, so a stale pointer is likely to fail the check.
  state->magic1 = 0x2AEA5389;
  if (state->bitmap_enabled) bp_bitmap_finalise(&state->bitmap);
  // Frees the write cache without writing it. Changes that must survive have to be saved or
  // flushed before.
  bp_index_write_cache_finalise(&state->write_cache);
  state->magic2 = 0x187ADCE3;
  mem_free(state);
}

// The write cache's changes applied to an image; the cache itself is left
// as it is.
void apply_changes(bp_hybrid_cycle* state, bv_log* log, bp_cycle* image) {
  bp_index_write_cache* wc = &state->write_cache;
  // Deletions come first, so an entry that is recorded as both deleted and new ends up present.
  bp_cycle_delete_entries(image, log, bp_index_write_cache_get_deleted(wc), bp_index_write_cache_deleted_count(wc),
                          false);
  bp_cycle_add_entries(image, log, bp_index_write_cache_get_new(wc), bp_index_write_cache_new_count(wc));
}

uint64_t entry_estimate(bp_cycle* image, const bp_index_write_cache* wc) {
  uint64_t present = bp_cycle_get_entry_count(image) + bp_index_write_cache_new_count(wc);
  uint64_t deleted = bp_index_write_cache_deleted_count(wc);
  // Avoids wrapping below zero, since recorded deletions may name entries that don't exist: 5
  // stored, 2 new and 9 deleted give 0.
  return present > deleted ? present - deleted : 0;
}

// Reads the cycle into image, merges the write cache and writes it; only
// a successful write empties the write cache, so a failure loses nothing.
error_stack* merge_into_disk(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  bp_hybrid_cycle* state = state_of(record);
  if (bp_index_write_cache_count(&state->write_cache) == 0) return nullptr;
  error_stack* error = bp_cycle_read(io->array, io->log, io->stats, io->settings, image, record->number);
  if (error != nullptr) return error;
  // Has to be read now, because the reset below empties the list of deletions.
  bool had_deletions = bp_index_write_cache_deleted_count(&state->write_cache) != 0;
  apply_changes(state, io->log, image);
  error = bp_cycle_write(io->array, io->log, io->stats, image);
  if (error != nullptr) return error;
  bp_index_write_cache_reset(&state->write_cache);
  // The exact count replaces the running estimate that adds and deletes have kept since the last
  // merge.
  record->entry_count = bp_cycle_get_entry_count(image);
  // Deleted keys leave their bits behind; only a rebuild drops them.
  if (had_deletions && state->bitmap_enabled) bp_bitmap_rebuild(&state->bitmap, io->log, image);
  return nullptr;
}

}  // namespace

void bp_hybrid_cycle_check(const bp_hybrid_cycle* state) {
  BV_ASSERT(state != nullptr, "Hybrid cycle is NULL.");
  if (state == nullptr) return;
  BV_ASSERT(state->magic1 == kMagic1, "Hybrid cycle mag1.");
  BV_ASSERT(state->magic2 == kMagic2, "Hybrid cycle mag2.");
}

// Builds the state completely before it is attached to the record, so a failure at any step leaves
// record->state untouched. Pending changes go to the write cache if they are few enough, otherwise
// straight into the image, which is then written.
error_stack* bp_hybrid_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  auto* state = static_cast<bp_hybrid_cycle*>(mem_alloc(sizeof(bp_hybrid_cycle)));
  state->magic1 = kMagic1;
  state->magic2 = kMagic2;
  bp_index_write_cache_init(&state->write_cache, io->settings, record->number);
  // Set before anything can fail, because destroy_state relies on it to decide whether there is a
  // bitmap to free.
  state->bitmap_enabled = bp_settings_get_int(io->settings, bp_index_setting::kBitmapSize) > 0;
  if (state->bitmap_enabled) bp_bitmap_init(&state->bitmap, io->settings, record->split_threshold);

  bp_cycle* work = nullptr;
  // work is the image to use from here on. It may or may not be the caller's image, hence the
  // comparison before it is destroyed below.
  error_stack* error = bp_cycle_cache_load_image(record, io, image, &work);
  bp_disk_cache_cycle pending;
  bool have_pending = false;
  if (error == nullptr) {
    error = bp_cycle_cache_load_pending(io, record->number, &pending);
    // pending is uninitialised until this call succeeds, so the flag guards the finalise further
    // down.
    have_pending = error == nullptr;
  }
  if (error == nullptr) {
    uint64_t n = bp_disk_cache_cycle_get_count(&pending);
    // Both limits must hold: a record of 32768 changes is merged even if the write cache had room
    // for it.
    if (n <= kLargestPendingForCache && bp_index_write_cache_has_room(&state->write_cache, n)) {
      bp_disk_cache_cycle_apply_to_write_cache(&pending, work, &state->write_cache);
    } else {
      bp_disk_cache_cycle_apply(&pending, io->log, work);
      // The changes no longer exist in the record or the write cache at this point, so the image
      // has to reach the disk now.
      error = bp_cycle_write(io->array, io->log, io->stats, work);
    }
  }
  if (have_pending) bp_disk_cache_cycle_finalise(&pending);
  if (error == nullptr) {
    if (state->bitmap_enabled) {
      // The rebuild covers the keys in the image only. Keys waiting in the write cache are added
      // afterwards, or the bitmap would report them as absent.
      bp_bitmap_rebuild(&state->bitmap, io->log, work);
      const bp_cycle_entry* added = bp_index_write_cache_get_new(&state->write_cache);
      for (uint32_t i = 0; i < bp_index_write_cache_new_count(&state->write_cache); ++i)
        bp_bitmap_add_key(&state->bitmap, added[i].key);
    }
    record->entry_count = entry_estimate(work, &state->write_cache);
  }
  if (work != image) bp_cycle_destroy(work);  // NULL when the read failed
  if (error != nullptr) {
    destroy_state(state);
    return error;
  }
  record->state = state;
  return nullptr;
}

// Drops the state together with unwritten changes, so save, flush or write back has to run first
// if they are to be kept.
void bp_hybrid_cycle_unload(bp_cycle_cache* record) {
  bp_hybrid_cycle* state = state_of(record);
  record->state = nullptr;
  destroy_state(state);
}

// Answers from memory alone. The status is absent when the bitmap excludes the key, and otherwise
// whatever the write cache lookup reports. Unknown means that the caller has to look on disk.
// stats may be null.
error_stack* bp_hybrid_cycle_probe(bv_log* log, bp_hybrid_cycle* state, bp_statistics_t* stats, uint64_t key,
                                   const void* blocklet, bp_match_function match, void* user, uint32_t* status,
                                   uint32_t* cluster) {
  bp_hybrid_cycle_check(state);
  *status = BP_PROBE_UNKNOWN;
  *cluster = BP_CLUSTER_NONE;
  if (state->bitmap_enabled) {
    // A bitmap can err only towards "possible": deleted keys keep their bits until a rebuild, but
    // a key that was added is never denied.
    bool possible = bp_bitmap_test_key(&state->bitmap, key);
    if (stats != nullptr) bp_statistics_add(stats, log, BP_STAT_BITMAP_TEST_COUNT, 1);
    if (!possible) {
      *status = BP_PROBE_ABSENT;
      return nullptr;
    }
    if (stats != nullptr) bp_statistics_add(stats, log, BP_STAT_BITMAP_HIT_COUNT, 1);
  }
  return bp_index_write_cache_lookup(&state->write_cache, log, key, blocklet, match, user, stats, status, cluster);
}

error_stack* bp_hybrid_cycle_lookup(bp_cycle_cache* record, const bp_cycle_io* io, bp::BlobBudget* budget,
                                    const void* blocklet, uint64_t key, bp_match_function match, void* user,
                                    bool* matched, uint32_t* cluster, bp_lookup_context* context, bp_bucket* bucket) {
  uint32_t status = BP_PROBE_UNKNOWN;
  *matched = false;
  error_stack* error =
      bp_hybrid_cycle_probe(io->log, state_of(record), io->stats, key, blocklet, match, user, &status, cluster);
  // Absent is a normal result without an error, and matched is already false. It saves the disk
  // read.
  if (error != nullptr || status == BP_PROBE_ABSENT) return error;
  if (status == BP_PROBE_FOUND) {
    *matched = true;
    return nullptr;
  }
  return bp_disk_cycle_lookup(io, budget, record->number, blocklet, key, match, user, matched, cluster, context,
                              bucket);
}

// Moves the changes into an image in memory without writing it. The write cache is empty
// afterwards, so the image is then the only place that holds them and must be written by the
// caller. The bitmap is left as it is, which can only give extra "possible" answers.
void bp_hybrid_cycle_apply_write_cache(bp_cycle_cache* record, bp_hybrid_cycle* state, bv_log* log, bp_cycle* image) {
  bp_hybrid_cycle_check(state);
  if (bp_index_write_cache_count(&state->write_cache) == 0) return;
  apply_changes(state, log, image);
  bp_index_write_cache_reset(&state->write_cache);
  record->entry_count = bp_cycle_get_entry_count(image);
}

error_stack* bp_hybrid_cycle_flush(bp_cycle_cache* record, const bp_cycle_io* io) {
  // Checked here as well as in merge_into_disk, to save allocating a whole cycle image when there
  // is nothing to write.
  if (bp_index_write_cache_count(&state_of(record)->write_cache) == 0) return nullptr;
  bp_cycle* image = bp_cycle_allocate(io->settings);
  error_stack* error = merge_into_disk(record, io, image);
  bp_cycle_destroy(image);
  return error;
}

// Prefers to store the changes in the disk cache, which avoids reading and writing the whole
// cycle. Without a disk cache, or when it can't hold that many changes, the changes are merged
// into the cycle.
error_stack* bp_hybrid_cycle_save(bp_cycle_cache* record, const bp_cycle_io* io) {
  bp_hybrid_cycle* state = state_of(record);
  if (io->disk_cache != nullptr &&
      bp_index_disk_cache_can_hold(io->disk_cache, bp_index_write_cache_count(&state->write_cache)))
    return bp_index_disk_cache_save_write_cache(io->disk_cache, io->log, record->number, &state->write_cache);
  return bp_hybrid_cycle_flush(record, io);
}

// Same merge as flush, but in a buffer lent by the caller. Its old content is overwritten, and it
// stays the caller's.
error_stack* bp_hybrid_cycle_write_back(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* spare) {
  return merge_into_disk(record, io, spare);
}

error_stack* bp_hybrid_cycle_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key) {
  bp_hybrid_cycle* state = state_of(record);
  // Room is made before anything is recorded. If the flush fails, the entry is not added and the
  // changes held so far stay in the write cache.
  if (bp_index_write_cache_is_nearly_full(&state->write_cache)) {
    error_stack* error = bp_hybrid_cycle_flush(record, io);
    if (error != nullptr) return error;
  }
  // Without this bit a probe would answer absent for a key that is in the write cache.
  if (state->bitmap_enabled) bp_bitmap_add_key(&state->bitmap, key);
  bp_index_write_cache_add_new(&state->write_cache, cluster, key);
  ++record->entry_count;
  return nullptr;
}

error_stack* bp_hybrid_cycle_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                          uint64_t key) {
  bp_hybrid_cycle* state = state_of(record);
  if (bp_index_write_cache_is_nearly_full(&state->write_cache)) {
    error_stack* error = bp_hybrid_cycle_flush(record, io);
    if (error != nullptr) return error;
  }
  // The bitmap is not touched, because a bit may be shared with other keys. The key stays
  // "possible" until the next rebuild.
  bp_index_write_cache_add_deleted(&state->write_cache, cluster, key);
  // The deletion isn't checked against the disk, so the count is an estimate until the next merge
  // and must not wrap below zero.
  if (record->entry_count > 0) --record->entry_count;
  return nullptr;
}

// Hands out an image with the pending changes already in it and leaves the write cache empty. On
// success the caller owns the image and has to return it through check in. On failure *out is not
// set and the write cache is unchanged.
error_stack* bp_hybrid_cycle_check_out(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle** out) {
  bp_hybrid_cycle* state = state_of(record);
  bp_cycle* image = bp_cycle_allocate(io->settings);
  error_stack* error = bp_cycle_read(io->array, io->log, io->stats, io->settings, image, record->number);
  if (error != nullptr) {
    bp_cycle_destroy(image);
    return error;
  }
  bp_hybrid_cycle_apply_write_cache(record, state, io->log, image);
  *out = image;
  return nullptr;
}

// Takes over the image and destroys it even when the write fails, so the caller must not use it
// again. Bitmap and count are taken from the image, which may have changed a lot since check out.
error_stack* bp_hybrid_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  bp_hybrid_cycle* state = state_of(record);
  if (state->bitmap_enabled) bp_bitmap_rebuild(&state->bitmap, io->log, image);
  record->entry_count = bp_cycle_get_entry_count(image);
  error_stack* error = bp_cycle_write(io->array, io->log, io->stats, image);
  bp_cycle_destroy(image);
  return error;
}

bool bp_hybrid_cycle_is_cheap_to_check_out(const bp_hybrid_cycle* state) {
  bp_hybrid_cycle_check(state);
  // Nearly full means that the next change would trigger a read and a write anyway. The other case
  // is a write cache with at most one new entry; deletions don't count there. Two new entries with
  // plenty of room left give false.
  return bp_index_write_cache_is_nearly_full(&state->write_cache) ||
         bp_index_write_cache_new_count(&state->write_cache) <= 1;
}

void bp_hybrid_cycle_add_memory_usage(const bp_hybrid_cycle* state, bp_index_memory_usage* usage) {
  bp_hybrid_cycle_check(state);
  uint64_t cache = bp_index_write_cache_memory_size(&state->write_cache);
  uint64_t bits = state->bitmap_enabled ? bp_bitmap_memory_size(&state->bitmap) : 0;
  // Adds to the caller's figures instead of setting them, so usage can be summed over many cycles
  // and must start from zero.
  usage->total += cache + bits + 16;
  usage->write_cache += cache;
  usage->bitmap += bits;
}
