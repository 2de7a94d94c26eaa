/*
 * Keeps one index cycle in memory as an array of buckets sized to the entries it holds, rather
 * than as a full disk image. Loading reads the image, applies pending entries and packs the
 * result; saving expands the array back into an image and writes that. The state hangs on the
 * cache record from load to unload, so load comes first. Lookups, adds and deletes probe from a
 * key's home bucket, and crossing a fill threshold on an add or delete re-sizes the array, which
 * gives the keys new homes. Both the state and the record count entries, and changes keep the two
 * in step.
 */
#include "revireraz/lib/index/bp_compact_cycle.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/index/bp_bucket_walk_i.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

// Shared by the whole process, because each load repeats the settings check and would otherwise
// repeat the warning for each cycle.
std::atomic<bool> g_fullness_warned{false};

bp_compact_cycle* state_of(bp_cycle_cache* record) {
  auto* state = static_cast<bp_compact_cycle*>(record->state);
  bp_compact_cycle_check(state);
  return state;
}

bp_bucket* bucket_at(const bp_compact_cycle* state, uint32_t b) {
  BV_ASSERT(b < state->bucket_count, "Requested bucket larger than current number of buckets");
  return &state->buckets[b];
}

// The home depends on the bucket count: a masked word of 100 lands in bucket 19 of 27 but in
// bucket 10 of 30. Entries therefore have to be placed anew whenever the count changes.
uint32_t home_of(const bp_compact_cycle* state, uint64_t key) {
  return bp_index_mask_bucket_word(key) % state->bucket_count;
}

bp_bucket* allocate_buckets(uint32_t count) {
  auto* buckets = static_cast<bp_bucket*>(mem_alloc(static_cast<uint64_t>(count) * sizeof(bp_bucket)));
  // New buckets have to read as empty, since probing starts on them at once and would take
  // leftover bytes for entries.
  memset(buckets, 0, static_cast<uint64_t>(count) * sizeof(bp_bucket));
  return buckets;
}

// Has to follow each change of the bucket count, or adds and deletes would re-size at limits meant
// for the old array.
void recompute_thresholds(bp_compact_cycle* state) {
  uint32_t low = 0;
  uint32_t high = 0;
  bp_compact_cycle_thresholds(state->bucket_count, state->target, state->tolerance, &low, &high);
  state->low_threshold = low;
  state->high_threshold = high;
}

// The entry count stays below the full cycle's capacity (an image can be
// rebuilt from the compact form). Only a damaged image gets this far.
bool has_room(const bp_compact_cycle* state, bv_log* log) {
  // The count stops one short of the capacity, as bp_compact_cycle_check demands: with a capacity
  // of 100, an add at 98 passes and an add at 99 is refused.
  if (static_cast<uint64_t>(state->entry_count) + 1 < state->capacity) return true;
  if (log != nullptr) BV_LOG(log, LOG_DEBUG, "Compact index cycle is full. Entry not added.");
  return false;
}

// Appends to a bucket; E counts it only when the bucket had room (a full
// bucket has slot 0 replaced).
void insert(bp_compact_cycle* state, bp_bucket* bucket, bv_log* log, uint32_t cluster, uint64_t key) {
  // Read before the append, which may itself fill the last slot.
  bool grows = !bp_bucket_is_full(bucket);
  bp_bucket_add_entry(bucket, log, cluster, key);
  if (grows) ++state->entry_count;
}

// Re-sizes in either direction by placing each entry again in a new array. Pointers and bucket
// numbers taken before the call are invalid afterwards.
void bp_compact_cycle_resize(bp_compact_cycle* state, bv_log* log) {
  uint32_t old_count = state->bucket_count;
  uint32_t wanted = bp_compact_cycle_bucket_count(state->entry_count, state->target);
  BV_ASSERT(state->entry_count < state->capacity, "Entry count too high");
  // A nearly empty cycle of one bucket stays below its low threshold, so each delete arrives here
  // and finds nothing to change.
  if (wanted == old_count) {
    recompute_thresholds(state);
    return;
  }
  bp_bucket* old = state->buckets;
  BV_ASSERT(old != nullptr, "Bucket array is NULL");
  state->buckets = allocate_buckets(wanted);
  BV_ASSERT(state->buckets != nullptr, "New bucket array is NULL");
  // Count and thresholds must be those of the new array before the loop, because probing derives
  // homes from the count. The entry count restarts at zero since each insert raises it again.
  state->bucket_count = wanted;
  recompute_thresholds(state);
  state->entry_count = 0;
  for (uint32_t b = 0; b < old_count; ++b) {
    for (const auto& slot : old[b].slots) {
      bp_cycle_entry e = slot;
      // A bucket is filled from the front, so the first empty slot ends it.
      if (e.cluster == BP_CLUSTER_NONE) break;
      bp_compact_cycle_add_probing(state, log, e.cluster, e.key);
    }
  }
  mem_free(old);
}

// Sizes the bucket array for the image's entries and fills it.
void rebuild_from(bp_compact_cycle* state, bv_log* log, bp_cycle* image) {
  if (state->buckets != nullptr) mem_free(state->buckets);
  uint64_t entries = bp_cycle_get_entry_count(image);
  state->bucket_count = bp_compact_cycle_bucket_count(entries, state->target);
  recompute_thresholds(state);
  state->buckets = allocate_buckets(state->bucket_count);
  bp_compact_cycle_fill_from_image(state, log, image);
}

}  // namespace

// Adds (100 - target) percent of slack to the entries and divides by 42 slots, rounding up: 1000
// entries at target 90 give 1100 / 42, so 27 buckets. The result is at least 1, as homes are taken
// modulo this count.
uint32_t bp_compact_cycle_bucket_count(uint64_t entries, uint32_t target) {
  if (entries == 0) return 1;
  double e = static_cast<double>(entries);
  double count = std::ceil((e / 100 * (100 - static_cast<double>(target)) + e) / 42);
  return count < 1 ? 1 : static_cast<uint32_t>(count);
}

// Entry counts at which the array is re-sized, target plus or minus tolerance in percent of all
// slots. For 27 buckets (1134 slots), target 90 and tolerance 5, high is 1078 and low is 964.
void bp_compact_cycle_thresholds(uint32_t buckets, uint32_t target, uint32_t tolerance, uint32_t* low, uint32_t* high) {
  double c = static_cast<double>(buckets) * 42 / 100;
  *high = static_cast<uint32_t>(std::ceil((static_cast<double>(target) + tolerance) * c));
  // A tolerance at or above the target gives a low threshold of 0, so deletes never shrink the
  // array; it also keeps a negative value out of the unsigned conversion.
  double lower = static_cast<double>(target) - tolerance;
  *low = lower > 0 ? static_cast<uint32_t>(std::ceil(lower * c)) : 0;
}

void bp_compact_cycle_check(const bp_compact_cycle* state) {
  BV_ASSERT(state != nullptr, "Compact Cycle is NULL");
  if (state == nullptr) return;
  BV_ASSERT(state->buckets != nullptr, "Bucket array is NULL!");
  BV_ASSERT(state->entry_count < state->capacity, "Entry count too high");
  BV_ASSERT(state->bucket_count != 0, "Bucket count is zero.");
}

// The state is attached to the record only once it is complete, so both error returns leave the
// record's state as it was. The working image may be the caller's own, and is destroyed here only
// when it is not.
error_stack* bp_compact_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  bp_cycle* work = nullptr;
  error_stack* error = bp_cycle_cache_load_image(record, io, image, &work);
  if (error != nullptr) return error;
  bp_disk_cache_cycle pending;
  error = bp_cycle_cache_load_pending(io, record->number, &pending);
  if (error != nullptr) {
    if (work != image) bp_cycle_destroy(work);
    return error;
  }
  // Applied before the array is built, so that its size and the record's entry count include the
  // pending entries.
  bp_disk_cache_cycle_apply(&pending, io->log, work);
  bp_disk_cache_cycle_finalise(&pending);

  int64_t target = bp_settings_get_int(io->settings, bp_index_setting::kCompactTarget);
  int64_t tolerance = bp_settings_get_int(io->settings, bp_index_setting::kCompactTolerance);
  target = target < 1 ? 1 : (target > 100 ? 100 : target);
  tolerance = tolerance < 0 ? 0 : tolerance;
  // For example, target 95 with tolerance 10 is cut to a tolerance of 5. Above 100 percent the
  // high threshold would exceed the number of slots, and full buckets would lose entries before
  // the array grew.
  if (target + tolerance > 100) {
    // Each setting is checked on its own; together they must leave the
    // buckets room to grow into.
    if (!g_fullness_warned.exchange(true) && io->log != nullptr)
      BV_LOG(io->log, LOG_WARNING,
             "IndexCompactTarget_ (%ld) and IndexCompactTolerance_ (%ld) add up to more than 100 percent. "
             "Using a tolerance of %ld.",
             static_cast<long>(target), static_cast<long>(tolerance), static_cast<long>(100 - target));
    tolerance = 100 - target;
  }
  auto* state = static_cast<bp_compact_cycle*>(mem_alloc(sizeof(bp_compact_cycle)));
  // The null bucket pointer tells rebuild_from that there is no earlier array to free.
  memset(state, 0, sizeof(bp_compact_cycle));
  state->number = record->number;
  state->capacity = bp_cycle_get_capacity(work);
  state->target = static_cast<uint8_t>(target);
  state->tolerance = static_cast<uint8_t>(tolerance);
  rebuild_from(state, io->log, work);
  record->entry_count = bp_cycle_get_entry_count(work);
  record->state = state;
  if (work != image) bp_cycle_destroy(work);
  return nullptr;
}

// Writes nothing to disk: changes not yet saved are lost.
void bp_compact_cycle_unload(bp_cycle_cache* record) {
  bp_compact_cycle* state = state_of(record);
  mem_free(state->buckets);
  mem_free(state);
  record->state = nullptr;
}

// Fetching a bucket cannot fail here, so an error comes from the match function. Without a match,
// the context holds the bucket where an add of this key belongs.
error_stack* bp_compact_cycle_lookup(bp_cycle_cache* record, bv_log* log, const bp_settings_t* settings,
                                     const void* blocklet, uint64_t key, bp_match_function match, void* user,
                                     bool* matched, uint32_t* cluster, bp_lookup_context* context) {
  bp_compact_cycle* state = state_of(record);
  *matched = false;
  *cluster = BP_CLUSTER_NONE;
  auto fetch = [state](uint32_t b, bp_bucket** out) {
    *out = bucket_at(state, b);
    return static_cast<error_stack*>(nullptr);
  };
  bp_bucket_walk walk;
  error_stack* error =
      bp_walk_buckets(home_of(state, key), state->bucket_count, key, blocklet, log, match, user, fetch, context, &walk);
  if (error != nullptr || !walk.matched) return error;
  *matched = true;
  *cluster = walk.cluster;
  // Moves the match away from slot 0, the one replaced when a full bucket takes another entry. A
  // lookup can therefore modify the buckets.
  if (bp_settings_get_int(settings, bp_index_setting::kSiftMethod) == 6)
    bp_bucket_move_entry_to_end(bucket_at(state, walk.bucket), walk.slot);
  return nullptr;
}

// The context must come from a lookup of the same key with no change to the cycle in between,
// since a re-size makes its bucket number stale.
void bp_compact_cycle_add_entry_at(bp_cycle_cache* record, bv_log* log, const bp_lookup_context* context,
                                   uint32_t cluster, uint64_t key) {
  bp_compact_cycle* state = state_of(record);
  BV_ASSERT(context->bucket < state->bucket_count, "Requested bucket larger than current number of buckets");
  uint32_t before = state->entry_count;
  bp_compact_cycle_add_to_bucket(state, context->bucket, log, cluster, key);
  // A refused add, or one that replaces an entry in a full bucket, leaves the count alone.
  if (state->entry_count != before) ++record->entry_count;
}

void bp_compact_cycle_add_entry(bp_cycle_cache* record, bv_log* log, const bp_settings_t* settings, uint32_t cluster,
                                uint64_t key) {
  bool matched = false;
  uint32_t found = 0;
  bp_lookup_context context{key, 0};
  // Without a match function the walk compares no slots and just finds the first bucket with room,
  // or home when all are full. An entry already present is thus added a second time.
  error_stack* error =
      bp_compact_cycle_lookup(record, log, settings, nullptr, key, nullptr, nullptr, &matched, &found, &context);
  BV_ASSERT(error == nullptr, "An error shouldn't occur here!");
  if (error != nullptr) errstack_destroy(error);
  bp_compact_cycle_add_entry_at(record, log, &context, cluster, key);
}

// Never re-sizes, which is what lets the re-size and the fill from an image use it for their own
// inserts.
void bp_compact_cycle_add_probing(bp_compact_cycle* state, bv_log* log, uint32_t cluster, uint64_t key) {
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Cluster none.");
  if (!has_room(state, log)) return;
  uint32_t home = home_of(state, key);
  uint32_t b = home;
  for (uint32_t visited = 0; visited < state->bucket_count; ++visited) {
    if (!bp_bucket_is_full(&state->buckets[b])) {
      insert(state, &state->buckets[b], log, cluster, key);
      return;
    }
    b = (b + 1) % state->bucket_count;
  }
  // With all buckets full, the entry replaces one in its home bucket, where a lookup looks first.
  insert(state, &state->buckets[home], log, cluster, key);
}

void bp_compact_cycle_add_to_bucket(bp_compact_cycle* state, uint32_t bucket, bv_log* log, uint32_t cluster,
                                    uint64_t key) {
  if (!has_room(state, log)) return;
  // With 27 buckets and a high threshold of 1078, the add that finds 1078 entries first grows the
  // array to 29 buckets.
  if (state->entry_count >= state->high_threshold) {
    // The bucket may not exist in the grown array.
    bp_compact_cycle_resize(state, log);
    bp_compact_cycle_add_probing(state, log, cluster, key);
    return;
  }
  insert(state, bucket_at(state, bucket), log, cluster, key);
}

// Key and cluster must both match, and one entry is removed per call even if there are duplicates.
void bp_compact_cycle_delete_entry(bp_cycle_cache* record, bv_log* log, uint32_t cluster, uint64_t key, bool report) {
  bp_compact_cycle* state = state_of(record);
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Cluster none.");
  uint32_t b = home_of(state, key);
  int64_t found = -1;
  for (uint32_t visited = 0; visited < state->bucket_count && found < 0; ++visited) {
    bp_bucket* bucket = &state->buckets[b];
    uint32_t n = bp_bucket_get_count(bucket);
    for (uint32_t s = 0; s < n; ++s) {
      if (bucket->slots[s].key == key && bucket->slots[s].cluster == cluster) {
        found = b;
        break;
      }
    }
    // An entry overflows only past full buckets, so one with room ends the search.
    if (found < 0 && n < BP_BUCKET_SLOTS) break;
    if (found < 0) b = (b + 1) % state->bucket_count;
  }
  if (found < 0) {
    if (log != nullptr && report) BV_LOG(log, LOG_WARNING, "Error deleting cycle entry, entry is missing.");
    return;
  }
  bp_bucket* hole = &state->buckets[found];
  bool was_full = bp_bucket_is_full(hole);
  bool deleted = bp_bucket_delete_entry(hole, nullptr, cluster, key, false);
  BV_ASSERT(deleted, "Entry was there a moment ago!");
  if (state->entry_count > 0) --state->entry_count;
  // Lookups stop at a bucket with room. If bucket 5 was full and an entry of home 5 sits in bucket
  // 6, the new gap in 5 would hide it unless it is moved back.
  if (was_full) {
    bp_pull_back_overflow(
        static_cast<uint32_t>(found), state->bucket_count, [state](uint32_t i) { return &state->buckets[i]; },
        [state](uint64_t k) { return home_of(state, k); });
  }
  // Comes after the pull-back, which still works with bucket numbers of the present array.
  if (state->entry_count < state->low_threshold) bp_compact_cycle_resize(state, log);
  if (record->entry_count > 0) --record->entry_count;
}

// The reset gives the image the cycle's number and mask, and each entry is then added anew because
// the image has its own bucket count.
void bp_compact_cycle_fill_image(const bp_compact_cycle* state, const bp_settings_t* settings, bp_cycle* image,
                                 bv_log* log) {
  BV_ASSERT(state != nullptr, "Compact Cycle is NULL");
  BV_ASSERT(image != nullptr, "Cycle is NULL");
  BV_ASSERT(state->entry_count <= state->capacity, "Entry count too high");
  bp_cycle_reset(image, settings, state->number, state->mask_bits, state->mask);
  for (uint32_t b = 0; b < state->bucket_count; ++b) {
    for (const auto& slot : state->buckets[b].slots) {
      bp_cycle_entry e = slot;
      if (e.cluster != BP_CLUSTER_NONE) bp_cycle_add_entry(image, log, e.cluster, e.key);
    }
  }
}

// Expects an allocated, empty array of the right size: it resets the entry count but clears no
// buckets.
void bp_compact_cycle_fill_from_image(bp_compact_cycle* state, bv_log* log, bp_cycle* image) {
  state->entry_count = 0;
  state->mask_bits = bp_cycle_get_mask_bits(image);
  state->mask = bp_cycle_get_mask(image);
  uint32_t buckets = bp_cycle_get_bucket_count(image);
  for (uint32_t b = 0; b < buckets; ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    for (const auto& slot : bucket->slots) {
      bp_cycle_entry e = slot;
      if (e.cluster == BP_CLUSTER_NONE) break;
      bp_compact_cycle_add_probing(state, log, e.cluster, e.key);
    }
  }
}

// The caller owns the returned image, normally until bp_compact_cycle_check_in takes it back. The
// compact state stays in place and does not follow changes made to the image.
void bp_compact_cycle_check_out(bp_cycle_cache* record, const bp_settings_t* settings, bp_cycle** out) {
  bp_compact_cycle* state = state_of(record);
  bp_cycle* image = bp_cycle_create(settings, state->number, 0, 0);
  bp_compact_cycle_fill_image(state, settings, image, nullptr);
  *out = image;
}

// Takes over the image and destroys it even when the write fails. Memory is updated first, so
// after a failed write it holds the new contents while the error goes to the caller.
error_stack* bp_compact_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  bp_compact_cycle* state = state_of(record);
  rebuild_from(state, io->log, image);
  error_stack* error = bp_cycle_write(io->array, io->log, io->stats, image);
  record->entry_count = bp_cycle_get_entry_count(image);
  bp_cycle_destroy(image);
  return error;
}

error_stack* bp_compact_cycle_save(bp_cycle_cache* record, const bp_cycle_io* io) {
  bp_compact_cycle* state = state_of(record);
  bp_cycle* image = bp_cycle_create(io->settings, state->number, 0, 0);
  bp_compact_cycle_fill_image(state, io->settings, image, io->log);
  error_stack* error = bp_cycle_write(io->array, io->log, io->stats, image);
  bp_cycle_destroy(image);
  return error;
}

// Does the work of bp_compact_cycle_save with an image lent by the caller, whose former contents
// are overwritten and which stays the caller's.
error_stack* bp_compact_cycle_write_back(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* spare) {
  bp_compact_cycle* state = state_of(record);
  bp_compact_cycle_fill_image(state, io->settings, spare, io->log);
  return bp_cycle_write(io->array, io->log, io->stats, spare);
}

// Adds to the totals rather than setting them, so one usage record can sum over many cycles.
void bp_compact_cycle_add_memory_usage(const bp_compact_cycle* state, bp_index_memory_usage* usage) {
  bp_compact_cycle_check(state);
  uint64_t bytes = static_cast<uint64_t>(state->bucket_count) * sizeof(bp_bucket) + BP_COMPACT_CYCLE_RECORD_SIZE;
  usage->total += bytes;
  usage->in_memory_cycles += bytes;
}
