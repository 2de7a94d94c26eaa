/*
 * Holds one record per index cycle, in a vector indexed by cycle number, and moves records to
 * cheaper cache modes step by step when memory has to be released. One mutex guards the vector,
 * the per-mode counts, the rolling state and the memory figures, while a pool of mutexes, chosen
 * by cycle number, guards the cycles themselves. Code holding the mutex only tries a pool lock; a
 * blocking wait for a cycle starts after the mutex is released. Each release call rolls at most
 * one cycle, and the mode change it causes is logged by a later add or blocking lock.
 */
#include "revireraz/lib/index/bp_index_cache.h"

#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

constexpr uint32_t kMagic1 = 0xD8F12032;
constexpr uint32_t kMagic2 = 0xE2840497;
constexpr uint64_t kOverhead = 56;

void default_sleep(void*, uint32_t milliseconds) { ms_sleep_milliseconds(milliseconds); }

}  // namespace

struct bp_index_cache {
  uint32_t magic1 = kMagic1;
  bv_mutex* mutex = nullptr;
  mutex_pool* pool = nullptr;
  bp_cycle_io io{};
  bp_cycle* spare = nullptr;  // lent to cycles for write-backs during roll-over
  // Guarded by mutex:
  uint32_t current_mode = 0;
  // The mode being emptied. It equals current_mode at creation; during a roll current_mode is
  // already the cheaper mode that rolled and new cycles get.
  uint32_t rolling_mode = 0;
  // Where the next pass starts. It moves past a cycle only when nothing before it in that pass was
  // skipped.
  uint32_t cursor = 0;
  // The pending flags are set by bp_index_cache_release_memory and consumed by the next add or
  // blocking lock of a cycle, which does the logging.
  bool pending_to_hybrid = false;
  bool pending_to_disk = false;
  std::vector<bp_cycle_cache*> records;
  // Cycles per mode, including one that bp_index_cache_add_cycle has counted but not yet appended
  // to records.
  uint32_t mode_counts[BP_INDEX_CACHE_MODE_LAST + 1] = {};
  bool figures_valid = false;
  bp_index_memory_usage figures{};
  // Set before concurrent use:
  bp_index_cache_sleep_fn sleep = default_sleep;
  void* sleep_user = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

using Cache = bp_index_cache;

// Stays silent without a log, before usebanks is initialised, or for a reason the switch does not
// list.
void bp_index_cache_log_roll(Cache* ic, const char* from, const char* to) {
  bv_log* log = ic->io.log;
  if (log == nullptr || !usebanks_is_initialised()) return;
  const char* lead = "Running low on memory. Rolling index cache mode from";
  switch (usebanks_last_oom_reason()) {
    case kMemStatusLimit: {
      char limit[MISC_TEXT_SIZE];
      misc_bytes_to_text(usebanks_get_memory_limit(), limit);
      BV_LOG(log, LOG_NOTICE, "%s %s to %s mode. Encountered self-imposed limit (%s).", lead, from, to, limit);
      break;
    }
    case kMemStatusMachine:
      BV_LOG(log, LOG_NOTICE,
             "%s %s to %s mode. Malloc() call failed. BFST is within its memory budget but the machine has run out "
             "of memory.",
             lead, from, to);
      break;
    case kMemStatusSuccess:
      BV_LOG(log, LOG_NOTICE, "%s %s to %s mode. Unknown reason.", lead, from, to);
      break;
    default:
      break;
  }
}

// With the mutex held; logs with it released.
void bp_index_cache_report_rolls(Cache* ic) {
  if (ic->pending_to_hybrid) {
    bool also_disk = ic->pending_to_disk;
    // Cleared before the mutex is released, so that another thread coming in meanwhile does not
    // report the same roll again.
    ic->pending_to_hybrid = false;
    ic->pending_to_disk = false;
    bv_mutex_unlock(ic->mutex);
    bp_index_cache_log_roll(ic, "memory", "hybrid");
    if (also_disk) bp_index_cache_log_roll(ic, "hybrid", "disk");
    bv_mutex_lock(ic->mutex);
  } else if (ic->pending_to_disk) {
    ic->pending_to_disk = false;
    bv_mutex_unlock(ic->mutex);
    bp_index_cache_log_roll(ic, "hybrid", "disk");
    bv_mutex_lock(ic->mutex);
  }
}

// While memory or compact cycles are being emptied, only that same mode qualifies. In the later
// stages whatever is still memory, compact or hybrid does.
bool is_candidate(uint32_t rolling, uint32_t mode) {
  switch (rolling) {
    case BP_INDEX_CACHE_MEMORY:
    case BP_INDEX_CACHE_COMPACT:
      return mode == rolling;
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_HYBRID:
    case BP_INDEX_CACHE_EXTENDED:
      return mode == BP_INDEX_CACHE_HYBRID || mode == BP_INDEX_CACHE_MEMORY || mode == BP_INDEX_CACHE_COMPACT;
    default:
      BV_FAIL("Unknown cache mode.");
      return false;
  }
}

// Works from the counts without touching a record. With 3 memory, 2 hybrid and 5 disk cycles, the
// memory stage gives 3 and the hybrid stage 5.
uint64_t candidate_count(const Cache* ic) {
  uint64_t total = 0;
  for (uint32_t m = 0; m <= BP_INDEX_CACHE_MODE_LAST; ++m) {
    if (is_candidate(ic->rolling_mode, m)) total += ic->mode_counts[m];
  }
  return total;
}

// Moves one cycle of the rolling mode to the current mode (mutex held).
// Busy cycles are skipped; between sweeps over all cycles it sleeps, with
// the mutex released so cycle fetches go on.
bool bp_index_cache_roll_one(Cache* ic) {
  int64_t limit = bp_settings_get_int(ic->io.settings, bp_index_setting::kSweepCount);
  int64_t delay = bp_settings_get_int(ic->io.settings, bp_index_setting::kSweepDelay);
  int64_t sweeps = 0;
  bool rolled = false;
  for (;;) {
    // Ends when no candidate is left, the passes are used up or one cycle was rolled. With a limit
    // of 2 and every candidate busy, two passes run, each followed by a sleep, and the result is
    // false.
    if (candidate_count(ic) == 0 || sweeps >= limit || rolled) return rolled;
    bool skipped = false;
    for (uint32_t j = ic->cursor; j < ic->records.size(); ++j) {
      // Only a try, because the holder of a cycle may itself be waiting for the index cache mutex.
      // It can also fail because another cycle sharing the pool mutex is locked.
      if (!mutex_pool_try_lock(ic->pool, j)) {
        skipped = true;
        continue;
      }
      bp_cycle_cache* record = ic->records[j];
      uint32_t mode = record->mode;
      if (!is_candidate(ic->rolling_mode, mode)) {
        mutex_pool_unlock(ic->pool, j);
        if (!skipped) ic->cursor = j + 1;
        continue;
      }
      BV_ASSERT(mode != BP_INDEX_CACHE_DISK && mode != BP_INDEX_CACHE_EXTENDED, "Can't rollover cycle.");
      BV_ASSERT(mode <= BP_INDEX_CACHE_COMPACT, "Unknown index cache mode.");
      // The single spare image is shared by all rolls; the index cache mutex held here keeps two
      // write-backs from using it together.
      error_stack* error = bp_cycle_cache_write_back(record, &ic->io, ic->spare);
      if (error != nullptr) {
        // Unloading now would lose the changes held only in memory: the
        // cycle keeps its mode and a later sweep tries it again.
        if (ic->io.log != nullptr)
          log_print_with_errstack(ic->io.log, LOG_WARNING, error, __FILE__, __func__, __LINE__,
                                  "Could not write back index cycle %u; it stays in its cache mode.", j);
        errstack_destroy(error);
        mutex_pool_unlock(ic->pool, j);
        skipped = true;
        continue;
      }
      bp_cycle_cache_set_mode(record, ic->current_mode);
      // The old mode was read before the record changed, so one count rises, the other falls and
      // their sum stays the same.
      ++ic->mode_counts[ic->current_mode];
      --ic->mode_counts[mode];
      ic->figures_valid = false;
      mutex_pool_unlock(ic->pool, j);
      // If cycle 4 was busy and cycle 5 was rolled, the cursor stays at 4 and the next call tries
      // 4 again.
      if (!skipped) ic->cursor = j + 1;
      rolled = true;
      break;
    }
    if (rolled) {
      ++sweeps;
      continue;
    }
    // Nothing was rolled in this pass, so the next one starts from the first cycle and reaches
    // those skipped earlier.
    ic->cursor = 0;
    bv_mutex_unlock(ic->mutex);
    ic->sleep(ic->sleep_user, static_cast<uint32_t>(delay > 0 ? delay : 0));
    // Cycles and modes may have changed during the sleep, so the loop reads the counts and the
    // vector size afresh.
    bv_mutex_lock(ic->mutex);
    ++sweeps;
  }
}

}  // namespace

void bp_index_cache_check(const bp_index_cache* cache) {
  BV_ASSERT(cache != nullptr, "bp_index_cache_check: NULL.");
  if (cache == nullptr) return;
  BV_ASSERT(cache->magic1 == kMagic1, "bp_index_cache_check: Mag1.");
  BV_ASSERT(cache->magic2 == kMagic2, "bp_index_cache_check: Mag2.");
}

error_stack* bp_index_cache_create(bp_index_cache** out, bv_log* log, const bp_settings_t* settings,
                                   bp_index_disk_cache* disk_cache, bp_index_data_array* array, bp_statistics_t* stats,
                                   uint32_t initial_mode) {
  *out = nullptr;
  BV_ASSERT(initial_mode <= BP_INDEX_CACHE_MODE_LAST, "Unknown index cache mode.");
  bv_mutex* mutex = nullptr;
  // Made first because it is the one step here that reports an error, when there is still nothing
  // to free.
  error_stack* error = bp_wrapper_create_mutex(&mutex, "index cache mutex");
  if (error != nullptr) return error;
  auto* ic = new bp_index_cache;
  ic->mutex = mutex;
  int64_t pool_size = bp_settings_get_int(settings, bp_index_setting::kMutexCount);
  ic->pool = mutex_pool_create(static_cast<uint32_t>(pool_size > 0 ? pool_size : 1), kBvMutexRankNone,
                               "index cache mutex pool");
  // The pointers are kept for later loads and write-backs, so what they point to has to outlive
  // the cache.
  ic->io = {log, settings, stats, disk_cache, array};
  ic->spare = bp_cycle_create(settings, 0, 0, 0);
  ic->current_mode = initial_mode;
  ic->rolling_mode = initial_mode;
  *out = ic;
  return nullptr;
}

// Takes no lock and asks for no write-back: no other thread may still use the cache, and changes
// to keep must have been saved.
void bp_index_cache_destroy(bp_index_cache* cache) {
  bp_index_cache_check(cache);
  for (bp_cycle_cache* record : cache->records) bp_cycle_cache_destroy(record);
  cache->records.clear();
  bp_cycle_destroy(cache->spare);
  mutex_pool_destroy(cache->pool);
  bv_mutex_destroy_free(cache->mutex);
  // The bitwise complements of the live magics, so that a check through a stale pointer is likely
  // to fail.
  cache->magic1 = 0x270EDFCD;
  cache->magic2 = 0x1D7BFB68;
  delete cache;
}

error_stack* bp_index_cache_add_cycle(bp_index_cache* cache, uint64_t entry_count, uint64_t split_threshold,
                                      bool load_now, bp_cycle* image) {
  bp_index_cache_check(cache);
  bv_mutex_lock(cache->mutex);
  uint32_t mode = cache->current_mode;
  auto number = static_cast<uint32_t>(cache->records.size());
  // Counted before the record exists, under the mode it will be created with. A roll starting
  // meanwhile therefore cannot consider that mode emptied until the record has been appended and
  // rolled.
  ++cache->mode_counts[mode];
  cache->figures_valid = false;
  bp_index_cache_report_rolls(cache);
  bv_mutex_unlock(cache->mutex);

  bp_cycle_cache* record = bp_cycle_cache_create(mode, number, entry_count, split_threshold);
  // Loading runs without the mutex, so other cycles stay reachable; this record is not visible to
  // other threads yet.
  error_stack* error = load_now ? bp_cycle_cache_load(record, &cache->io, image) : nullptr;
  bv::MutexLock hold(cache->mutex);
  // Appended even when loading failed, which keeps records and counts in step. A caller that gives
  // up on the cycle has to remove it.
  cache->records.push_back(record);
  return error;
}

// Does not take the cycle's pool lock before destroying the record, so nobody may hold or await
// the last cycle.
void bp_index_cache_remove_last_cycle(bp_index_cache* cache) {
  bp_index_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  BV_ASSERT(!cache->records.empty(), "There are no cycles in the index cache.");
  if (cache->records.empty()) return;
  bp_cycle_cache* last = cache->records.back();
  BV_ASSERT(cache->mode_counts[last->mode] > 0, "The index cache mode count is wrong.");
  if (cache->mode_counts[last->mode] > 0) --cache->mode_counts[last->mode];
  cache->figures_valid = false;
  cache->records.pop_back();
  bp_cycle_cache_destroy(last);
}

uint32_t bp_index_cache_get_cycle_count(bp_index_cache* cache) {
  bp_index_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return static_cast<uint32_t>(cache->records.size());
}

bp_cycle_cache* bp_index_cache_lock_cycle(bp_index_cache* cache, uint32_t n) {
  bp_index_cache_check(cache);
  bv_mutex_lock(cache->mutex);
  bp_index_cache_report_rolls(cache);
  bp_cycle_cache* record = n < cache->records.size() ? cache->records[n] : nullptr;
  // Released before the wait below, since the current holder of the cycle may need this mutex
  // before it unlocks.
  bv_mutex_unlock(cache->mutex);
  BV_ASSERT(record != nullptr, "Cycle number too high.");
  if (record != nullptr) mutex_pool_lock(cache->pool, n);
  return record;
}

// NULL means either the mutex or the cycle was busy; the two are not told apart. Pending rolls are
// not reported here.
bp_cycle_cache* bp_index_cache_try_lock_cycle(bp_index_cache* cache, uint32_t n) {
  bp_index_cache_check(cache);
  if (!bv_mutex_try_lock(cache->mutex)) return nullptr;
  bool known = n < cache->records.size();
  bp_cycle_cache* record = known ? cache->records[n] : nullptr;
  if (record != nullptr && !mutex_pool_try_lock(cache->pool, n)) record = nullptr;
  bv_mutex_unlock(cache->mutex);
  BV_ASSERT(known, "Cycle number too high.");
  return record;
}

void bp_index_cache_unlock_cycle(bp_index_cache* cache, bp_cycle_cache* record) {
  bp_index_cache_check(cache);
  mutex_pool_unlock(cache->pool, bp_cycle_cache_get_cycle_number(record));
}

// The mode new cycles get; existing cycles may still be in an earlier one.
uint32_t bp_index_cache_get_mode(bp_index_cache* cache) {
  bp_index_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return cache->current_mode;
}

uint32_t bp_index_cache_get_mode_cycle_count(bp_index_cache* cache, uint32_t mode) {
  bp_index_cache_check(cache);
  BV_ASSERT(mode <= BP_INDEX_CACHE_MODE_LAST, "bp_index_cache_get_mode_cycle_count: Unknown index cache mode.");
  if (mode > BP_INDEX_CACHE_MODE_LAST) return 0;
  bv::MutexLock hold(cache->mutex);
  return cache->mode_counts[mode];
}

// True means one cycle was rolled. Starting with two memory cycles, calls one and two move them to
// hybrid, call three finds none left, changes stage and moves one to disk, call four moves the
// other, and call five returns false.
bool bp_index_cache_release_memory(bp_index_cache* cache) {
  bp_index_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  if (cache->rolling_mode == BP_INDEX_CACHE_MEMORY || cache->rolling_mode == BP_INDEX_CACHE_COMPACT) {
    if (cache->current_mode == cache->rolling_mode) {
      // Switched before rolling, so cycles added from now on do not refill the mode being emptied.
      cache->current_mode = BP_INDEX_CACHE_HYBRID;
      cache->pending_to_hybrid = true;
    }
    if (bp_index_cache_roll_one(cache)) return true;
    // Cycles that were only busy (or could not be written back) are
    // rolled by a later call: the next stage starts when none is left.
    if (candidate_count(cache) != 0) return false;
    cache->rolling_mode = BP_INDEX_CACHE_HYBRID;
    // Cycles the cursor has passed become candidates in the new stage, so the search starts over.
    cache->cursor = 0;
  }
  if (cache->rolling_mode == BP_INDEX_CACHE_HYBRID) {
    if (cache->current_mode == BP_INDEX_CACHE_HYBRID) {
      cache->current_mode = BP_INDEX_CACHE_DISK;
      cache->pending_to_disk = true;
    }
    if (bp_index_cache_roll_one(cache)) return true;
    if (candidate_count(cache) != 0) return false;
    cache->rolling_mode = BP_INDEX_CACHE_DISK;
    cache->cursor = 0;
    return false;
  }
  return bp_index_cache_roll_one(cache);
}

void bp_index_cache_add_memory_usage(bp_index_cache* cache, bp_index_memory_usage* usage) {
  bp_index_cache_check(cache);
  bv_mutex_lock(cache->mutex);
  // Compact cycles, and hybrid ones with a bitmap compression function set, force a new sum on
  // every call; otherwise the stored figures serve until a count changes.
  bool stale = !cache->figures_valid || cache->mode_counts[BP_INDEX_CACHE_COMPACT] != 0 ||
               (cache->mode_counts[BP_INDEX_CACHE_HYBRID] != 0 &&
                bp_settings_get_int(cache->io.settings, bp_index_setting::kBitmapCompressionFunction) != 0);
  if (stale) {
    // Set before summing, so that a mode change during the sum clears it again and the next call
    // recomputes.
    cache->figures_valid = true;
    // The loop takes the mutex itself and waits for each cycle in turn, so the caller must not
    // hold a cycle lock.
    bv_mutex_unlock(cache->mutex);
    bp_index_memory_usage sum{};
    for (uint32_t n = 0; n < bp_index_cache_get_cycle_count(cache); ++n) {
      bp_cycle_cache* record = bp_index_cache_lock_cycle(cache, n);
      bp_cycle_cache_add_memory_usage(record, cache->io.settings, &sum);
      bp_index_cache_unlock_cycle(cache, record);
    }
    bv_mutex_lock(cache->mutex);
    cache->figures = sum;
  }
  // Added to what usage already holds, so the caller sets the starting values.
  usage->total += cache->figures.total;
  usage->bitmap += cache->figures.bitmap;
  usage->write_cache += cache->figures.write_cache;
  usage->in_memory_cycles += cache->figures.in_memory_cycles;
  usage->fixed_overhead += kOverhead;
  bv_mutex_unlock(cache->mutex);
}

// Points into the cache, so it is valid only until bp_index_cache_destroy.
const bp_cycle_io* bp_index_cache_io(const bp_index_cache* cache) {
  bp_index_cache_check(cache);
  return &cache->io;
}

void bp_index_cache_set_sleep(bp_index_cache* cache, bp_index_cache_sleep_fn fn, void* user) {
  bp_index_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  cache->sleep = fn != nullptr ? fn : default_sleep;
  cache->sleep_user = user;
}
