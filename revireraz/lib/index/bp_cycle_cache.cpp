/*
 * Routes each operation on an index cycle to the code for the record's cache mode: disk and
 * extended work on the stored buckets, memory on a whole image held in state, hybrid and compact
 * on structures of their own. Operations load the record on demand; in the disk and memory code,
 * loading also merges in changes waiting in the disk cache. Whole cycles are edited between
 * check-out and check-in, and meanwhile the record cannot be saved, unloaded or destroyed. The
 * second half implements the disk and memory modes and keeps entry_count in step with their
 * changes.
 */
#include "revireraz/lib/index/bp_cycle_cache.h"

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_bucket_walk_i.h"
#include "revireraz/lib/index/bp_compact_cycle.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_hybrid_cycle.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

// Both marks are tested by bp_cycle_cache_check. bp_cycle_cache_destroy overwrites them, so a
// later call with the old pointer fails the check as long as the memory has not been reused.
constexpr uint32_t kMagic1 = 0xD7790156;
constexpr uint32_t kMagic2 = 0xC213DB4D;
constexpr const char* kLoadMetric = "cycle cache load";
constexpr uint64_t kRecordSize = 56;

void count(const bp_cycle_io* io, uint32_t id) {
  if (io->stats != nullptr) bp_statistics_add(io->stats, io->log, id, 1);
}

// Guards the steps that replace, write or free the cached state. In memory mode the checked-out
// image is that state, so unloading it would leave the holder with a freed cycle.
void require_not_checked_out(const bp_cycle_cache* record) { BV_ASSERT(!record->checked_out, "Cycle is checked out."); }

void require_known_mode(uint32_t mode) { BV_ASSERT(mode <= BP_INDEX_CACHE_MODE_LAST, "Unknown index cache mode."); }

bp_cycle* memory_image(bp_cycle_cache* record) { return static_cast<bp_cycle*>(record->state); }

// Stops at zero, since an unsigned count would wrap round to a huge one.
void lower_count(bp_cycle_cache* record) {
  if (record->entry_count > 0) --record->entry_count;
}

// A given image spares the disk and memory modes a read of the cycle. The loaded flag is not
// touched here; bp_cycle_cache_load raises it on success.
error_stack* load_internal(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  BV_ASSERT(!record->loaded, "Already loaded.");
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      return bp_disk_cycle_load(record, io, image);
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_load(record, io, image);
    case BP_INDEX_CACHE_MEMORY:
      return bp_memory_cycle_load(record, io, image);
    case BP_INDEX_CACHE_COMPACT:
      return bp_compact_cycle_load(record, io, image);
    default:
      BV_FAIL("Unknown cache mode.");
      return nullptr;
  }
}

// Loads a record that is not loaded yet (every operation loads on demand).
error_stack* ensure_loaded(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  // Testing the flag here matters for a checked-out record: a loaded one can still serve lookups,
  // whereas bp_cycle_cache_load would fail its assert on it.
  if (record->loaded) return nullptr;
  return bp_cycle_cache_load(record, io, image);
}

}  // namespace

// The record starts out with no state, and the first operation that needs it loads it. The entry
// count is taken as given until a load or check-in counts the entries. The caller ends the record
// with bp_cycle_cache_destroy.
bp_cycle_cache* bp_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entry_count, uint64_t split_threshold) {
  require_known_mode(mode);
  auto* record = static_cast<bp_cycle_cache*>(mem_alloc(sizeof(bp_cycle_cache)));
  *record = {kMagic1, number, false, entry_count, split_threshold, mode, false, nullptr, kMagic2};
  return record;
}

void bp_cycle_cache_check(const bp_cycle_cache* record) {
  BV_ASSERT(record != nullptr, "Cycle cache is NULL.");
  if (record == nullptr) return;
  BV_ASSERT(record->magic1 == kMagic1, "Cycle cache mag1.");
  BV_ASSERT(record->magic2 == kMagic2, "Cycle cache mag2.");
}

void bp_cycle_cache_destroy(bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  require_not_checked_out(record);
  // Unloading comes before the marks change because it checks them itself. It does not write a
  // memory-mode image, so changes to keep must be saved first.
  bp_cycle_cache_unload(record);
  record->magic1 = 0x2886FEA9;
  record->magic2 = 0x3DEC24B2;
  mem_free(record);
}

// A record already loaded returns at once and ignores image. After an error loaded stays false, so
// the next operation tries again. The elapsed time is recorded for failed loads too.
error_stack* bp_cycle_cache_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  bp_cycle_cache_check(record);
  require_not_checked_out(record);
  if (record->loaded) return nullptr;
  uint64_t start = bv_metrics_now();
  error_stack* error = load_internal(record, io, image);
  bv_metrics_record_elapsed(kLoadMetric, start);
  if (error == nullptr) record->loaded = true;
  return error;
}

// Frees the state through the code for the current mode; a record that is not loaded is left
// alone. In memory mode the image goes without being written, so bp_cycle_cache_save has to come
// first if it has changed.
void bp_cycle_cache_unload(bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  require_not_checked_out(record);
  if (!record->loaded) return;
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      break;
    case BP_INDEX_CACHE_HYBRID:
      bp_hybrid_cycle_unload(record);
      break;
    case BP_INDEX_CACHE_MEMORY:
      bp_memory_cycle_unload(record);
      break;
    case BP_INDEX_CACHE_COMPACT:
      bp_compact_cycle_unload(record);
      break;
    default:
      BV_FAIL("Unknown cache mode.");
  }
  record->state = nullptr;
  record->loaded = false;
}

void bp_cycle_cache_set_mode(bp_cycle_cache* record, uint32_t mode) {
  bp_cycle_cache_check(record);
  require_known_mode(mode);
  if (record->mode == mode) return;
  // Must run while mode still names the old kind of state, because unloading picks the freeing
  // function by it. The next operation loads the record in the new mode.
  bp_cycle_cache_unload(record);
  record->mode = mode;
}

// Disk and extended write each change as it is made, so they reach the default branch with nothing
// to do. A record that is not loaded has nothing to write either.
error_stack* bp_cycle_cache_save(bp_cycle_cache* record, const bp_cycle_io* io) {
  bp_cycle_cache_check(record);
  require_not_checked_out(record);
  if (!record->loaded) return nullptr;
  switch (record->mode) {
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_save(record, io);
    case BP_INDEX_CACHE_MEMORY:
      return bp_memory_cycle_write(record, io);
    case BP_INDEX_CACHE_COMPACT:
      return bp_compact_cycle_save(record, io);
    default:
      require_known_mode(record->mode);
      return nullptr;
  }
}

error_stack* bp_cycle_cache_write_back(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* spare) {
  bp_cycle_cache_check(record);
  require_not_checked_out(record);
  if (!record->loaded) return nullptr;
  switch (record->mode) {
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_write_back(record, io, spare);
    case BP_INDEX_CACHE_MEMORY:
      return bp_memory_cycle_write(record, io);
    case BP_INDEX_CACHE_COMPACT:
      return bp_compact_cycle_write_back(record, io, spare);
    default:
      require_known_mode(record->mode);
      return nullptr;
  }
}

// Lends the whole cycle for editing, to one holder at a time. Disk and extended modes read a fresh
// image, memory mode hands out the cached one. On error *out is null and the record is not marked,
// so no check-in is due.
error_stack* bp_cycle_cache_check_out(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle** out) {
  bp_cycle_cache_check(record);
  BV_ASSERT(!record->checked_out, "Cycle is already checked out.");
  *out = nullptr;
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error != nullptr) return error;
  bp_cycle* image = nullptr;
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      error = bp_disk_cycle_check_out(record, io, &image);
      break;
    case BP_INDEX_CACHE_HYBRID:
      error = bp_hybrid_cycle_check_out(record, io, &image);
      break;
    case BP_INDEX_CACHE_MEMORY:
      image = bp_memory_cycle_check_out(record);
      break;
    case BP_INDEX_CACHE_COMPACT:
      bp_compact_cycle_check_out(record, io->settings, &image);
      break;
    default:
      BV_FAIL("Unknown index cache mode.");
  }
  if (error != nullptr) return error;
  record->checked_out = true;
  *out = image;
  return nullptr;
}

// Ends a check-out and takes the image back whatever the result, so the caller must not use it
// afterwards. The flag falls on error as well, which lets the record be loaded or checked out
// again.
error_stack* bp_cycle_cache_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  bp_cycle_cache_check(record);
  BV_ASSERT(bp_cycle_get_number(image) == record->number, "The cycle cache is caching a different cycle!");
  BV_ASSERT(record->checked_out, "Cycle is not checked out.");
  error_stack* error = nullptr;
  if (!record->loaded) {
    // bp_cycle_cache_load refuses a checked-out record, so the flag is lowered for the call and
    // raised again. Passing the image lets the load start from the caller's edited cycle instead
    // of the stored one.
    record->checked_out = false;
    error = bp_cycle_cache_load(record, io, image);
    record->checked_out = true;
  }
  if (error != nullptr) {
    bp_cycle_destroy(image);
    record->checked_out = false;
    return error;
  }
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      error = bp_disk_cycle_check_in(record, io, image);
      break;
    case BP_INDEX_CACHE_HYBRID:
      error = bp_hybrid_cycle_check_in(record, io, image);
      break;
    case BP_INDEX_CACHE_MEMORY:
      error = bp_memory_cycle_check_in(record, io, image);
      break;
    case BP_INDEX_CACHE_COMPACT:
      error = bp_compact_cycle_check_in(record, io, image);
      break;
    default:
      BV_FAIL("Unknown index cache mode.");
  }
  record->checked_out = false;
  return error;
}

// Gives a final answer, reading from disk if the mode needs it. When nothing matches, cluster
// stays BP_CLUSTER_NONE, and context can then be passed to bp_cycle_cache_add_entry_at.
error_stack* bp_cycle_cache_lookup(bp_cycle_cache* record, const bp_cycle_io* io, bp::BlobBudget* budget,
                                   const void* blocklet, uint64_t key, bp_match_function match, void* user,
                                   bool* matched, uint32_t* cluster, bp_lookup_context* context, bp_bucket* bucket) {
  bp_cycle_cache_check(record);
  *matched = false;
  *cluster = BP_CLUSTER_NONE;
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error != nullptr) return error;
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      return bp_disk_cycle_lookup(io, budget, record->number, blocklet, key, match, user, matched, cluster, context,
                                  bucket);
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_lookup(record, io, budget, blocklet, key, match, user, matched, cluster, context, bucket);
    case BP_INDEX_CACHE_MEMORY:
      return bp_memory_cycle_lookup(record, io, blocklet, key, match, user, matched, cluster, context);
    case BP_INDEX_CACHE_COMPACT:
      return bp_compact_cycle_lookup(record, io->log, io->settings, blocklet, key, match, user, matched, cluster,
                                     context);
    default:
      BV_FAIL("Unknown index cache mode.");
      return nullptr;
  }
}

// Answers found, absent or unknown, so that a caller can put off the disk read. Disk mode answers
// unknown and hybrid mode may do so; bp_cycle_cache_lookup_on_disk then settles the question.
error_stack* bp_cycle_cache_probe(bp_cycle_cache* record, const bp_cycle_io* io, const void* blocklet, uint64_t key,
                                  bp_match_function match, void* user, uint32_t* status, uint32_t* cluster,
                                  bp_lookup_context* context, bp_bucket* bucket) {
  bp_cycle_cache_check(record);
  *status = BP_PROBE_UNKNOWN;
  *cluster = BP_CLUSTER_NONE;
  // Returns before ensure_loaded, so a probe in disk mode causes no reading at all, not even of
  // pending changes.
  if (record->mode == BP_INDEX_CACHE_DISK) return nullptr;
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error != nullptr) return error;
  bool matched = false;
  switch (record->mode) {
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_probe(io->log, static_cast<bp_hybrid_cycle*>(record->state), io->stats, key, blocklet,
                                   match, user, status, cluster);
    case BP_INDEX_CACHE_MEMORY:
      error = bp_memory_cycle_lookup(record, io, blocklet, key, match, user, &matched, cluster, context);
      break;
    case BP_INDEX_CACHE_COMPACT:
      error = bp_compact_cycle_lookup(record, io->log, io->settings, blocklet, key, match, user, &matched, cluster,
                                      context);
      break;
    case BP_INDEX_CACHE_EXTENDED:
      error = bp_disk_cycle_lookup(io, nullptr, record->number, blocklet, key, match, user, &matched, cluster, context,
                                   bucket);
      break;
    default:
      BV_FAIL("Unknown index cache mode.");
  }
  if (error != nullptr) return error;
  *status = matched ? BP_PROBE_FOUND : BP_PROBE_ABSENT;
  return nullptr;
}

error_stack* bp_cycle_cache_lookup_on_disk(bp_cycle_cache* record, const bp_cycle_io* io, bp::BlobBudget* budget,
                                           const void* blocklet, uint64_t key, bp_match_function match, void* user,
                                           bool* matched, uint32_t* cluster, bp_lookup_context* context,
                                           bp_bucket* bucket) {
  bp_cycle_cache_check(record);
  require_known_mode(record->mode);
  *matched = false;
  *cluster = BP_CLUSTER_NONE;
  // The remaining modes answer fully in the probe, so there is nothing left to look for and no
  // match is reported. For hybrid the search goes to the stored buckets without consulting state,
  // so entries held only in memory have to be found by the probe first.
  if (record->mode != BP_INDEX_CACHE_DISK && record->mode != BP_INDEX_CACHE_HYBRID) return nullptr;
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error != nullptr) return error;
  return bp_disk_cycle_lookup(io, budget, record->number, blocklet, key, match, user, matched, cluster, context,
                              bucket);
}

// For callers without a lookup context: the disk and memory code walks the buckets itself to find
// the place. An equal entry already present does not stop the add there.
error_stack* bp_cycle_cache_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key,
                                      bp_bucket* bucket) {
  bp_cycle_cache_check(record);
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error != nullptr) return error;
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      return bp_disk_cycle_add_entry(record, io, cluster, key, bucket);
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_add_entry(record, io, cluster, key);
    case BP_INDEX_CACHE_MEMORY:
      bp_memory_cycle_add_entry(record, io, cluster, key);
      return nullptr;
    case BP_INDEX_CACHE_COMPACT:
      bp_compact_cycle_add_entry(record, io->log, io->settings, cluster, key);
      return nullptr;
    default:
      BV_FAIL("Unknown index cache mode.");
      return nullptr;
  }
}

// Adds at the place a lookup of the same key left in context, which saves a second walk. The cycle
// must not change between the two calls, and in disk and extended modes bucket must still hold
// what the lookup read. Hybrid mode is not given the place.
error_stack* bp_cycle_cache_add_entry_at(bp_cycle_cache* record, const bp_cycle_io* io, bp_lookup_context* context,
                                         uint32_t cluster, uint64_t key, bp_bucket* bucket) {
  bp_cycle_cache_check(record);
  BV_ASSERT(context->key == key, "Context does not match blocklet.");
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error == nullptr) {
    switch (record->mode) {
      case BP_INDEX_CACHE_DISK:
      case BP_INDEX_CACHE_EXTENDED:
        error = bp_disk_cycle_add_entry_at(record, io, context, cluster, key, bucket);
        break;
      case BP_INDEX_CACHE_HYBRID:
        error = bp_hybrid_cycle_add_entry(record, io, cluster, key);
        break;
      case BP_INDEX_CACHE_MEMORY:
        bp_memory_cycle_add_entry_at(record, io, context, cluster, key);
        break;
      case BP_INDEX_CACHE_COMPACT:
        bp_compact_cycle_add_entry_at(record, io->log, context, cluster, key);
        break;
      default:
        BV_FAIL("Unknown index cache mode.");
    }
  }
  // Spends the context, on errors too: a second add with it fails the key assert above, unless the
  // key is 0. After one add the place may no longer be right.
  context->key = 0;
  return error;
}

// In the disk and memory code the count falls only when an entry was really removed, and on disk
// only after the write succeeded. Hybrid mode is not given report.
error_stack* bp_cycle_cache_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key,
                                         bp_bucket* bucket, bool report) {
  bp_cycle_cache_check(record);
  error_stack* error = ensure_loaded(record, io, nullptr);
  if (error != nullptr) return error;
  switch (record->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
      return bp_disk_cycle_delete_entry(record, io, cluster, key, bucket, report);
    case BP_INDEX_CACHE_HYBRID:
      return bp_hybrid_cycle_delete_entry(record, io, cluster, key);
    case BP_INDEX_CACHE_MEMORY:
      bp_memory_cycle_delete_entry(record, io, cluster, key, report);
      return nullptr;
    case BP_INDEX_CACHE_COMPACT:
      bp_compact_cycle_delete_entry(record, io->log, cluster, key, report);
      return nullptr;
    default:
      BV_FAIL("Unknown index cache mode.");
      return nullptr;
  }
}

void bp_cycle_cache_add_memory_usage(bp_cycle_cache* record, const bp_settings_t* settings,
                                     bp_index_memory_usage* usage) {
  bp_cycle_cache_check(record);
  // Disk and extended modes add nothing beyond this, as they keep no image. In memory mode the
  // image size enters both total and in_memory_cycles, the second being a breakdown of the first
  // and not an extra amount.
  usage->total += kRecordSize;
  if (!record->loaded) return;
  switch (record->mode) {
    case BP_INDEX_CACHE_HYBRID:
      bp_hybrid_cycle_add_memory_usage(static_cast<bp_hybrid_cycle*>(record->state), usage);
      break;
    case BP_INDEX_CACHE_MEMORY:
      usage->total += bp_cycle_get_size(settings);
      usage->in_memory_cycles += bp_cycle_get_size(settings);
      break;
    case BP_INDEX_CACHE_COMPACT:
      bp_compact_cycle_add_memory_usage(static_cast<bp_compact_cycle*>(record->state), usage);
      break;
    default:
      require_known_mode(record->mode);
  }
}

uint32_t bp_cycle_cache_get_cycle_number(const bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  return record->number;
}
uint64_t bp_cycle_cache_get_entry_count(const bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  return record->entry_count;
}
uint32_t bp_cycle_cache_get_mode(const bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  return record->mode;
}
bool bp_cycle_cache_is_checked_out(const bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  return record->checked_out;
}
bool bp_cycle_cache_is_loaded(const bp_cycle_cache* record) {
  bp_cycle_cache_check(record);
  return record->loaded;
}

// On success the caller must compare *work with image: if they differ, the cycle was read here and
// the caller has to destroy it; if they are equal, it still belongs to whoever passed it in.
error_stack* bp_cycle_cache_load_image(const bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image,
                                       bp_cycle** work) {
  *work = nullptr;
  if (image != nullptr) {
    *work = image;
    return nullptr;
  }
  bp_cycle* read = bp_cycle_allocate(io->settings);
  error_stack* error = bp_cycle_read(io->array, io->log, io->stats, io->settings, read, record->number);
  if (error != nullptr) {
    bp_cycle_destroy(read);
    return error;
  }
  *work = read;
  return nullptr;
}

// Without a disk cache, out becomes an empty set, so callers can count, apply and finalise it
// without a special case. They finalise it only after a success.
error_stack* bp_cycle_cache_load_pending(const bp_cycle_io* io, uint32_t number, bp_disk_cache_cycle* out) {
  if (io->disk_cache == nullptr) {
    bp_disk_cache_cycle_init(out, false);
    return nullptr;
  }
  return bp_index_disk_cache_load_cycle(io->disk_cache, io->log, number, false, out);
}

// ---- Disk and extended modes ----

error_stack* bp_disk_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  // The mode keeps no image, so pending changes are merged into the stored cycle right away. With
  // none pending the cycle is not read and entry_count stays as it was.
  bp_disk_cache_cycle pending;
  error_stack* error = bp_cycle_cache_load_pending(io, record->number, &pending);
  if (error != nullptr) return error;
  if (bp_disk_cache_cycle_get_count(&pending) != 0) {
    bp_cycle* target = nullptr;
    error = bp_cycle_cache_load_image(record, io, image, &target);
    if (error == nullptr) {
      bp_disk_cache_cycle_apply(&pending, io->log, target);
      record->entry_count = bp_cycle_get_entry_count(target);
      error = bp_cycle_write(io->array, io->log, io->stats, target);
      // A cycle passed in stays with its owner, now with the pending changes applied;
      // bp_cycle_cache_check_in goes on to store that same image.
      if (target != image) bp_cycle_destroy(target);
    }
  }
  bp_disk_cache_cycle_finalise(&pending);
  return error;
}

error_stack* bp_disk_cycle_check_out(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle** out) {
  bp_cycle* image = bp_cycle_allocate(io->settings);
  error_stack* error = bp_cycle_read(io->array, io->log, io->stats, io->settings, image, record->number);
  if (error != nullptr) {
    bp_cycle_destroy(image);
    return error;
  }
  *out = image;
  return nullptr;
}

error_stack* bp_disk_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  error_stack* error = bp_cycle_write(io->array, io->log, io->stats, image);
  record->entry_count = bp_cycle_get_entry_count(image);
  bp_cycle_destroy(image);
  return error;
}

// Walks from the key's home bucket, reading one bucket at a time into the caller's buffer. On a
// miss the buffer is left holding the contents of context->bucket, which
// bp_disk_cycle_add_entry_at relies on.
error_stack* bp_disk_cycle_lookup(const bp_cycle_io* io, bp::BlobBudget* budget, uint32_t number, const void* blocklet,
                                  uint64_t key, bp_match_function match, void* user, bool* matched, uint32_t* cluster,
                                  bp_lookup_context* context, bp_bucket* bucket) {
  BV_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  *matched = false;
  *cluster = BP_CLUSTER_NONE;
  uint32_t home = bp_cycle_settings_home_bucket(io->settings, key);
  auto fetch = [&](uint32_t b, bp_bucket** out) {
    *out = bucket;
    return bp_cycle_read_bucket(io->array, io->log, io->stats, budget, bucket, number, b);
  };
  bp_bucket_walk walk;
  error_stack* error = bp_walk_buckets(home, bp_cycle_settings_bucket_count(io->settings), key, blocklet, io->log,
                                       match, user, fetch, context, &walk);
  if (io->stats != nullptr && walk.full_buckets != 0)
    bp_statistics_add(io->stats, io->log, BP_STAT_BUCKET_READ_OVERFLOW_COUNT, walk.full_buckets);
  if (error != nullptr) {
    count(io, BP_STAT_BUCKET_READ_ERROR_COUNT);
    return error;
  }
  if (walk.matched) {
    *matched = true;
    *cluster = walk.cluster;
    count(io, BP_STAT_BUCKET_READ_FOUND_COUNT);
    return nullptr;
  }
  if (!walk.all_full) {
    count(io, BP_STAT_BUCKET_READ_NOT_FOUND_COUNT);
    return nullptr;
  }
  // Every bucket is full: a following add overwrites slot 0 of home.
  count(io, BP_STAT_BUCKET_READ_FULL_COUNT);
  // By now the buffer holds the last bucket walked, so home is read again; otherwise the add would
  // write another bucket's entries over home.
  error = bp_cycle_read_bucket(io->array, io->log, io->stats, budget, bucket, number, home);
  if (error != nullptr) count(io, BP_STAT_BUCKET_READ_ERROR_COUNT);
  return error;
}

// Needs bucket to hold the current contents of context->bucket, since the whole bucket is written
// back with the new entry. The count rises only once that write has succeeded.
error_stack* bp_disk_cycle_add_entry_at(bp_cycle_cache* record, const bp_cycle_io* io, const bp_lookup_context* context,
                                        uint32_t cluster, uint64_t key, bp_bucket* bucket) {
  BV_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Cluster none.");
  bp_bucket_add_entry(bucket, io->log, cluster, key);
  error_stack* error = bp_cycle_write_bucket(io->array, io->log, io->stats, bucket, record->number, context->bucket);
  if (error == nullptr) ++record->entry_count;
  return error;
}

// The lookup runs only for the place and the bucket contents it leaves behind; matched and found
// are dropped, and no budget applies to its reads.
error_stack* bp_disk_cycle_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key,
                                     bp_bucket* bucket) {
  bool matched = false;
  uint32_t found = 0;
  bp_lookup_context context{key, 0};
  error_stack* error = bp_disk_cycle_lookup(io, nullptr, record->number, nullptr, key, nullptr, nullptr, &matched,
                                            &found, &context, bucket);
  if (error != nullptr) return error;
  return bp_disk_cycle_add_entry_at(record, io, &context, cluster, key, bucket);
}

error_stack* bp_disk_cycle_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key,
                                        bp_bucket* bucket, bool report) {
  BV_ASSERT(bucket != nullptr, "Bucket must not be NULL.");
  uint32_t home = bp_cycle_settings_home_bucket(io->settings, key);
  error_stack* error = bp_cycle_read_bucket(io->array, io->log, io->stats, nullptr, bucket, record->number, home);
  if (error != nullptr) return error;
  bool found = false;
  if (bp_bucket_is_full(bucket)) {
    // The entry may have overflowed, and removing one may pull others
    // back: work on the whole cycle.
    bp_cycle* image = bp_cycle_allocate(io->settings);
    error = bp_cycle_read(io->array, io->log, io->stats, io->settings, image, record->number);
    if (error == nullptr) {
      found = bp_cycle_delete_entry(image, io->log, cluster, key, report);
      if (found) error = bp_cycle_write(io->array, io->log, io->stats, image);
    }
    bp_cycle_destroy(image);
  } else {
    // A home bucket with room has not spilled over, so the entry is here or nowhere, and one
    // bucket read and written is enough.
    found = bp_bucket_delete_entry(bucket, io->log, cluster, key, report);
    if (found) error = bp_cycle_write_bucket(io->array, io->log, io->stats, bucket, record->number, home);
  }
  if (error == nullptr && found) lower_count(record);
  return error;
}

// ---- Memory mode ----

error_stack* bp_memory_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  // The record needs an image of its own, since it keeps it after the call; a given one is copied
  // and stays with the caller.
  bp_cycle* own = bp_cycle_allocate(io->settings);
  error_stack* error = nullptr;
  if (image != nullptr) {
    bp_cycle_copy(own, image);
  } else {
    error = bp_cycle_read(io->array, io->log, io->stats, io->settings, own, record->number);
  }
  bp_disk_cache_cycle pending;
  // Pending changes are loaded only once the image is good, and pending is set up only by this
  // call, so the error path below frees the image but does not finalise them.
  if (error == nullptr) error = bp_cycle_cache_load_pending(io, record->number, &pending);
  if (error != nullptr) {
    bp_cycle_destroy(own);
    return error;
  }
  // The merged changes reach the disk when the image is next written.
  bp_disk_cache_cycle_apply(&pending, io->log, own);
  bp_disk_cache_cycle_finalise(&pending);
  record->entry_count = bp_cycle_get_entry_count(own);
  record->state = own;
  return nullptr;
}

void bp_memory_cycle_unload(bp_cycle_cache* record) {
  bp_cycle_destroy(memory_image(record));
  record->state = nullptr;
}

// Hands out the cached image itself, not a copy: edits are visible to lookups at once, before the
// check-in.
bp_cycle* bp_memory_cycle_check_out(bp_cycle_cache* record) { return memory_image(record); }

error_stack* bp_memory_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image) {
  // The image must be the very one lent out. It stays in state after the write, and the count is
  // taken anew because the holder may have added or removed entries.
  BV_ASSERT(image == memory_image(record), "Attempting to put wrong index cycle.");
  record->entry_count = bp_cycle_get_entry_count(image);
  return bp_memory_cycle_write(record, io);
}

error_stack* bp_memory_cycle_write(bp_cycle_cache* record, const bp_cycle_io* io) {
  return bp_cycle_write(io->array, io->log, io->stats, memory_image(record));
}

// The same walk as bp_disk_cycle_lookup, but over buckets in memory, so no buffer or budget is
// needed. With sift method 6 a hit reorders its bucket, so a lookup can change the image.
error_stack* bp_memory_cycle_lookup(bp_cycle_cache* record, const bp_cycle_io* io, const void* blocklet, uint64_t key,
                                    bp_match_function match, void* user, bool* matched, uint32_t* cluster,
                                    bp_lookup_context* context) {
  bp_cycle* image = memory_image(record);
  *matched = false;
  *cluster = BP_CLUSTER_NONE;
  auto fetch = [image](uint32_t b, bp_bucket** out) {
    *out = bp_cycle_get_bucket(image, b);
    return static_cast<error_stack*>(nullptr);
  };
  bp_bucket_walk walk;
  error_stack* error = bp_walk_buckets(bp_cycle_home_bucket(image, key), bp_cycle_get_bucket_count(image), key,
                                       blocklet, io->log, match, user, fetch, context, &walk);
  if (error != nullptr || !walk.matched) return error;
  *matched = true;
  *cluster = walk.cluster;
  // LRU sifting drops the lowest slots: a hit moves the entry to the top.
  if (bp_settings_get_int(io->settings, bp_index_setting::kSiftMethod) == 6)
    bp_bucket_move_entry_to_end(bp_cycle_get_bucket(image, walk.bucket), walk.slot);
  return nullptr;
}

void bp_memory_cycle_add_entry_at(bp_cycle_cache* record, const bp_cycle_io* io, const bp_lookup_context* context,
                                  uint32_t cluster, uint64_t key) {
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Cluster none.");
  bp_cycle* image = memory_image(record);
  BV_ASSERT(context->bucket < bp_cycle_get_bucket_count(image),
            "Requested bucket larger than current number of buckets");
  bp_bucket_add_entry(bp_cycle_get_bucket(image, context->bucket), io->log, cluster, key);
  ++record->entry_count;
}

void bp_memory_cycle_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key) {
  bool matched = false;
  uint32_t found = 0;
  bp_lookup_context context{key, 0};
  error_stack* error = bp_memory_cycle_lookup(record, io, nullptr, key, nullptr, nullptr, &matched, &found, &context);
  // No match function is passed and fetching from memory cannot fail, so no error is expected; one
  // is still freed if the assert returns.
  BV_ASSERT(error == nullptr, "An error shouldn't occur here!");
  if (error != nullptr) errstack_destroy(error);
  bp_memory_cycle_add_entry_at(record, io, &context, cluster, key);
}

void bp_memory_cycle_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key,
                                  bool report) {
  // Like the add, this changes only the image and the count; the stored cycle follows with the
  // next save, write-back or check-in.
  if (bp_cycle_delete_entry(memory_image(record), io->log, cluster, key, report)) lower_count(record);
}
