/*
 * Maps hashes to index cycles, hands out locks on those cycles, and carries out lookups, changes
 * and balancing under them. A caller locks the cycle that owns a hash, looks up or changes entries
 * through the cycle cache, and unlocks; an add ends by splitting or sifting a cycle that has grown
 * past its threshold. The tree, which knows the cycles and their entry counts, is shared and
 * guarded by the index mutex, while a cycle's content is guarded by its own lock. A thread may
 * take the mutex while holding a cycle lock, but must not wait for a cycle lock while holding the
 * mutex. The cache has to be attached to a created index before any cycle can be locked.
 */
#include "revireraz/lib/index/bp_index.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_slab.h"
#include "lib_brisvane_c/miscsys.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_hybrid_cycle.h"
#include "revireraz/lib/index/bp_index_cache.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_i.h"
#include "revireraz/lib/index/bp_index_settings_i.h"
#include "revireraz/lib/index/bp_index_tree.h"

namespace {

constexpr uint32_t kMagic1 = 0xD45D5613;
constexpr uint32_t kMagic2 = 0xC4DD112F;
constexpr uint32_t kLockMagic1 = 0x9EA1ED42;
constexpr uint32_t kLockMagic2 = 0xE2CA258B;
// The dead values are the bitwise complements of the live ones, so a released lock object fails
// the checks and is still recognisable in a memory dump.
constexpr uint32_t kLockDead1 = 0x615E12BD;
constexpr uint32_t kLockDead2 = 0x1D35DA74;
// Room for at most 768000 / 512 = 1500 scratch buckets; locks beyond that get theirs from the
// heap.
constexpr uint64_t kBucketMemory = 768000;
constexpr uint64_t kBucketSize = 512;
// The setting holds the index size limit in bytes; 0 means no limit.
constexpr uint32_t kSetting_IndexMaxSize = 20;
// Attempts after which locking by key gives up on an inconsistent index.
constexpr uint32_t kLockAttempts = 10001;

using Index = bp_index;

void require_locked(const bp_cycle_lock* lock) {
  BV_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
}

void require_unlocked(const bp_cycle_lock* lock) {
  BV_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}

}  // namespace

// Wraps a cycle record that the cache has already locked. The old field values are overwritten
// without being freed, so the object must not be in use; callers check that with require_unlocked.
void bp_cycle_lock_init(bp_cycle_lock* lock, bp_cycle_cache* cache) {
  BV_ASSERT(cache != nullptr, "Cycle cache must not be NULL.");
  lock->magic1 = kLockMagic1;
  lock->cycle_cache = cache;
  lock->context = {0, 0};
  lock->stale = nullptr;
  lock->bucket = nullptr;
  lock->magic2 = kLockMagic2;
}

// Retires the lock object only. The cycle record must already be unlocked and the scratch bucket
// given back, which bp_index_unlock_cycle does first; afterwards the dead magics make every
// function that calls require_locked stop on it.
void bp_cycle_lock_release(bp_cycle_lock* lock) {
  require_locked(lock);
  delete lock->stale;
  lock->stale = nullptr;
  lock->cycle_cache = nullptr;
  lock->magic1 = kLockDead1;
  lock->magic2 = kLockDead2;
}

bp_bucket* bp_cycle_lock_get_bucket(const bp_cycle_lock* lock) {
  require_locked(lock);
  return lock->bucket;
}

void bp_cycle_lock_set_bucket(bp_cycle_lock* lock, bp_bucket* bucket) {
  require_locked(lock);
  // A second bucket would overwrite the pointer to the first, which could then never be given
  // back.
  BV_ASSERT(lock->bucket == nullptr, "Cycle lock bucket can only be set once.");
  lock->bucket = bucket;
}

// The lock's scratch bucket for cycles held on disk. Beyond the slab's
// frames a bucket comes from the heap: the number of locks held at once has
// no bound the index could promise.
bp_bucket* bp_index_take_bucket(bp_index* index, bp_cycle_lock* lock) {
  uint32_t mode = bp_cycle_cache_get_mode(lock->cycle_cache);
  // These modes work without a scratch bucket, and the null is passed on to the cycle cache as it
  // is.
  if (mode == BP_INDEX_CACHE_MEMORY || mode == BP_INDEX_CACHE_COMPACT) return nullptr;
  // One bucket serves the lock for its whole life, so repeated calls are cheap. It is not cleared
  // again and may hold data from an earlier operation.
  if (bp_cycle_lock_get_bucket(lock) != nullptr) return lock->bucket;
  void* frame = nullptr;
  {
    bv::MutexLock hold(index->bucket_mutex);
    frame = mem_slab_alloc(index->bucket_slab, 1);
  }
  // Same size and alignment as a slab frame, so users of the bucket need not know where it came
  // from.
  if (frame == nullptr) frame = mem_aligned_alloc(kBucketSize, kBucketSize);
  memset(frame, 0, kBucketSize);
  bp_cycle_lock_set_bucket(lock, static_cast<bp_bucket*>(frame));
  return lock->bucket;
}

namespace {

void give_back_bucket(Index* index, bp_cycle_lock* lock) {
  if (lock->bucket == nullptr) return;
  void* frame = lock->bucket;
  lock->bucket = nullptr;
  // The address alone tells slab frames from heap ones; nothing else records the origin, and each
  // must go back to its own allocator.
  if (mem_slab_contains(index->bucket_slab, frame)) {
    bv::MutexLock hold(index->bucket_mutex);
    mem_slab_free(index->bucket_slab, frame);
  } else {
    mem_aligned_free(frame);
  }
}

// Locks the cycle that owns the key, or gives up at once if the index mutex or the cycle is busy.
// The mutex stays held while the cycle lock is tried, so no split can move the key in between and
// no ownership check is needed afterwards. Holding it here cannot deadlock against
// bp_index_balance_cycle, which takes the two in the other order, because neither attempt waits.
bool try_lock_key(Index* index, uint64_t key, bp_cycle_lock* lock) {
  require_unlocked(lock);
  if (!bv_mutex_try_lock(index->mutex)) return false;
  uint32_t n = bp_index_tree_get_cycle(index->tree, key);
  bp_cycle_cache* record = bp_index_cache_try_lock_cycle(index->cache, n);
  bv_mutex_unlock(index->mutex);
  if (record == nullptr) return false;
  bp_cycle_lock_init(lock, record);
  return true;
}

// Takes the index mutex itself. Code that already holds it, such as balancing and splitting, sets
// the count in the tree directly.
void record_entries(Index* index, bv_log* log, uint32_t cycle, uint64_t count) {
  bv::MutexLock hold(index->mutex);
  bp_index_tree_set_cycle_entries(index->tree, log, cycle, count);
}

error_stack* delete_key(Index* index, bv_log* log, bp_cycle_lock* lock, uint64_t key, uint32_t cluster) {
  bp_cycle_io io = bp_index_io(index, log);
  bp_bucket* bucket = bp_index_take_bucket(index, lock);
  // On failure the tree keeps its old count; the new one is recorded only once the cycle cache has
  // accepted the deletion.
  error_stack* error = bp_cycle_cache_delete_entry(lock->cycle_cache, &io, cluster, key, bucket, false);
  if (error != nullptr) return error;
  record_entries(index, log, bp_cycle_lock_get_cycle_number(lock), bp_cycle_cache_get_entry_count(lock->cycle_cache));
  return nullptr;
}

}  // namespace

// ---- Balancing ----

error_stack* bp_index_sift_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image) {
  // Entered with the index mutex held and left with it held, but released in between so that other
  // cycles stay usable during the sift and the disk write. The cycle lock protects the image
  // meanwhile. The threshold is read before the release because it comes from the tree.
  uint32_t c = bp_cycle_lock_get_cycle_number(lock);
  uint64_t threshold = bp_index_tree_get_split_threshold(index->tree, c);
  // Sifts of different cycles run at once with the index mutex released:
  // each gets its own generator, seeded from the index's while it is held.
  bv_random random;
  bv_random_init(&random, bv_random_u64(&index->random));
  bv_mutex_unlock(index->mutex);
  bool lost_any = false;
  // One pass may not be enough, so passes repeat until the count is at or below the threshold.
  while (bp_cycle_get_entry_count(image) > threshold) {
    bool lost = false;
    uint64_t removed = bp_cycle_sift(image, log, index->settings, &random, &lost);
    lost_any = lost_any || lost;
    // A pass that removes nothing would be repeated without end.
    if (removed == 0) break;
  }
  bv_random_finalise(&random);
  // The state marks the index as incomplete from now on, see bp_index_is_complete. Changing it
  // only from 0 keeps later sifts from logging the notice again.
  if (lost_any && index->states != nullptr && bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) == 0) {
    bp_states_set(index->states, BP_STATES_HAS_SIFTED_INDEX, 1);
    BP_LOG(log, LOG_NOTICE, "Maximum index size reached. Index cycles will now be sifted.");
  }
  bp_cycle_io io = bp_index_io(index, log);
  error_stack* error = bp_cycle_cache_check_in(lock->cycle_cache, &io, image);
  if (error == nullptr) {
    // Without a disk cache the save has to go to the cycle on disk. Only this local copy of the io
    // changes; the cache's own one keeps its disk cache.
    io.disk_cache = nullptr;
    error = bp_cycle_cache_save(lock->cycle_cache, &io);
  }
  bv_mutex_lock(index->mutex);
  // Runs on failure too, so the tree follows whatever count the record holds.
  bp_index_tree_set_cycle_entries(index->tree, log, c, bp_cycle_cache_get_entry_count(lock->cycle_cache));
  return error;
}

// Called after an add, with the cycle lock held. Brings the tree's count up to date and, if the
// cycle is over its threshold, checks the image out and either splits or sifts it; both of those
// check the image in again. A return of null can also mean that the work was put off.
error_stack* bp_index_balance_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock) {
  uint32_t c = bp_cycle_lock_get_cycle_number(lock);
  bp_cycle_cache* record = lock->cycle_cache;
  bv::MutexLock hold(index->mutex);
  // Must come before the threshold test, which reads the count from the tree.
  bp_index_tree_set_cycle_entries(index->tree, log, c, bp_cycle_cache_get_entry_count(record));
  if (!bp_index_tree_cycle_over_threshold(index->tree, c)) return nullptr;
  bool hybrid = bp_cycle_cache_get_mode(record) == BP_INDEX_CACHE_HYBRID;
  // A hybrid cycle needs a disk read to produce its image. While that is not cheap the cycle is
  // left over its threshold, and a later add tries again, at the latest when the write cache is
  // nearly full.
  if (hybrid && bp_cycle_cache_is_loaded(record) &&
      !bp_hybrid_cycle_is_cheap_to_check_out(static_cast<const bp_hybrid_cycle*>(record->state))) {
    return nullptr;
  }
  bp_cycle_io io = bp_index_io(index, log);
  bp_cycle* image = nullptr;
  error_stack* error = bp_cycle_cache_check_out(record, &io, &image);
  if (error != nullptr) return error;
  bool complete = index->states == nullptr || (bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) == 0 &&
                                               bp_states_get(index->states, BP_STATES_MAX_INDEX_FREQUENCY) == 1);
  // In an incomplete index the image's own count replaces the one kept for the hybrid record. If
  // that puts the cycle back under its threshold there is nothing to split or sift, and the image
  // only has to be checked in.
  if (!complete && hybrid) {
    bp_index_tree_set_cycle_entries(index->tree, log, c, bp_cycle_get_entry_count(image));
    if (!bp_index_tree_cycle_over_threshold(index->tree, c)) {
      error = bp_cycle_cache_check_in(record, &io, image);
      BP_LOG(log, LOG_DEBUG, "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
      return error;
    }
  }
  // The mutex is held here: the checks below read the tree directly.
  int64_t max_size = bp_settings_get_int(index->settings, kSetting_IndexMaxSize);
  BV_ASSERT(max_size >= 0, "Index is bigger than max size.");
  // Asks whether one more cycle would still fit, by the same sum as bp_index_is_at_max_size. That
  // function cannot be called here because it takes the index mutex.
  bool at_max = max_size > 0 && bp_cycle_get_size(index->settings) *
                                        (static_cast<uint64_t>(bp_index_tree_get_cycle_count(index->tree)) + 1) >
                                    static_cast<uint64_t>(max_size);
  // At the size limit a split is impossible, so entries are dropped instead.
  if (at_max) return bp_index_sift_cycle(index, log, lock, image);
  if (bp_index_tree_can_split(index->tree, c, index->frequency_mask)) {
    return bp_index_split_cycle(index, log, lock, image);
  }
  // There is room for another cycle, but the tree cannot divide this one any further, so sifting
  // is the only way to get below the threshold.
  error = bp_index_sift_cycle(index, log, lock, image);
  BP_LOG(log, LOG_WARNING, "Index cycle too deep. Index is either unbalanced or nearly full.");
  return error;
}

namespace {

// Matches an entry when it names the wanted cluster.
struct ClusterWanted {
  uint32_t cluster;
};

// Ignores the blocklet and compares clusters only. As lookups offer entries that fit the key, a
// match means that this exact pair of key and cluster is in the index.
error_stack* match_cluster(void* user, bv_log*, const void*, uint32_t cluster, bool* matched) {
  *matched = cluster == static_cast<ClusterWanted*>(user)->cluster;
  return nullptr;
}

}  // namespace

// Takes the first 8 bytes of the hash as a little-endian number, whatever the byte order of the
// host. A hash starting 01 02 followed by six zero bytes gives 0x0201 = 513. The hash must have at
// least 8 bytes.
uint64_t bp_index_key(const uint8_t* hash) {
  uint64_t key = 0;
  for (int i = 7; i >= 0; --i) key = key << 8 | hash[i];
  return key;
}

// Returns a copy so that each call can carry its own log without disturbing other threads. The
// index must already have its cache.
bp_cycle_io bp_index_io(bp_index* index, bv_log* log) {
  bp_cycle_io io = *bp_index_cache_io(index->cache);
  io.log = log;
  return io;
}

// ---- Creation and accessors ----

error_stack* bp_index_create(bp_index** out, bp_statistics_t* stats, bp_states* states, const char* directory,
                             const bp_settings_t* settings, uint32_t cache_mode) {
  *out = nullptr;
  BV_ASSERT(directory != nullptr && directory[0] != '\0', "Directory is empty.");
  BV_ASSERT(cache_mode <= BP_INDEX_CACHE_MODE_LAST, "Unknown mode.");
  int64_t f = bp_settings_get_int(settings, bp_index_setting::kFrequency);
  // The power of 2 lets the frequency become a bit mask: 16 gives 15, or 0x0F, and the largest,
  // 256, gives 255, which just fits the 8-bit field.
  BV_ASSERT(f >= 1 && f <= 256 && std::has_single_bit(static_cast<uint64_t>(f)),
            "Index frequency must be a power of 2.");
  bv_mutex* mutex = nullptr;
  bv_mutex* bucket_mutex = nullptr;
  error_stack* error = bp_wrapper_create_mutex(&mutex, "index object mutex");
  if (error == nullptr) error = bp_wrapper_create_mutex(&bucket_mutex, "index object bucket mutex");
  if (error != nullptr) {
    // Reached with a mutex only when the first was created and the second failed.
    if (mutex != nullptr) bv_mutex_destroy_free(mutex);
    errstack_add(error, "Error creating mutex.");
    return error;
  }
  if (states != nullptr) {
    auto uf = static_cast<uint64_t>(f);
    // The states remember the widest range of frequencies this index has been opened with, where 0
    // means not yet set. An index used with 4 and now opened with 16 ends with highest 16 and
    // lowest 4. The highest never goes down here, which bp_index_is_complete relies on.
    uint64_t highest = bp_states_get(states, BP_STATES_MAX_INDEX_FREQUENCY);
    if (highest < uf || highest == 0) bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, uf);
    uint64_t lowest = bp_states_get(states, BP_STATES_MIN_INDEX_FREQUENCY);
    if (lowest > uf || lowest == 0) bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, uf);
  }
  auto* index = new bp_index;
  index->magic1 = kMagic1;
  index->mutex = mutex;
  index->stats = stats;
  index->states = states;
  index->settings = settings;
  index->directory = directory;
  index->cache_mode = cache_mode;
  index->loaded = false;
  index->array = nullptr;
  index->disk_array = nullptr;
  index->tree = bp_index_tree_create(stats, settings, directory);
  index->cache = nullptr;
  index->disk_cache = nullptr;
  // The fixed seed gives each new index object the same random sequence.
  bv_random_init(&index->random, 42);
  index->progress = nullptr;
  index->frequency_mask = static_cast<uint8_t>(f - 1);
  // The memory is aligned to the bucket size, as the heap buckets in bp_index_take_bucket are.
  index->bucket_memory = mem_aligned_alloc(kBucketMemory, kBucketSize);
  index->bucket_slab = mem_slab_create(index->bucket_memory, kBucketMemory, kBucketSize);
  index->bucket_mutex = bucket_mutex;
  index->magic2 = kMagic2;
  *out = index;
  return nullptr;
}

void bp_index_check(const bp_index* index) {
  BV_ASSERT(index != nullptr, "Index is null.");
  BV_ASSERT(index->magic1 == kMagic1, "Index mag1.");
  BV_ASSERT(index->magic2 == kMagic2, "Index mag2.");
}

bp_index_tree* bp_index_get_tree(bp_index* index) {
  bp_index_check(index);
  return index->tree;
}

uint32_t bp_index_get_cache_mode(bp_index* index) {
  bp_index_check(index);
  // Until a cache is attached the mode is the one asked for at creation; after that the cache has
  // the say.
  return index->cache != nullptr ? bp_index_cache_get_mode(index->cache) : index->cache_mode;
}

uint32_t bp_index_get_mode_cycle_count(bp_index* index, uint32_t mode) {
  bp_index_check(index);
  return index->cache != nullptr ? bp_index_cache_get_mode_cycle_count(index->cache, mode) : 0;
}

uint32_t bp_index_get_cycle_count(bp_index* index) {
  bp_index_check(index);
  bv::MutexLock hold(index->mutex);
  return bp_index_tree_get_cycle_count(index->tree);
}

uint64_t bp_index_get_size(bp_index* index) {
  return bp_index_get_cycle_count(index) * bp_cycle_get_size(index->settings);
}

uint64_t bp_index_get_bucket_count(bp_index* index) {
  // Widened before the multiplication, so a large index does not wrap at 32 bits.
  return static_cast<uint64_t>(bp_index_get_cycle_count(index)) * bp_cycle_settings_bucket_count(index->settings);
}

uint64_t bp_index_get_entry_count(bp_index* index) {
  bp_index_check(index);
  bv::MutexLock hold(index->mutex);
  // Sums what the tree has recorded, without touching the cycles. The figure is as fresh as the
  // last recorded counts.
  return bp_index_tree_get_entry_count(index->tree);
}

uint64_t bp_index_get_disk_size(bp_index* index) {
  bp_index_check(index);
  bv::MutexLock hold(index->mutex);
  // The array and the disk cache may not be attached yet; they then add nothing.
  uint64_t size = bp_index_tree_get_file_size(index->tree);
  if (index->array != nullptr) size += index->array->length();
  if (index->disk_cache != nullptr) size += bp_index_disk_cache_get_size(index->disk_cache);
  return size;
}

bool bp_index_is_at_max_size(bp_index* index) {
  bp_index_check(index);
  int64_t max_size = bp_settings_get_int(index->settings, kSetting_IndexMaxSize);
  BV_ASSERT(max_size >= 0, "Index is bigger than max size.");
  if (max_size <= 0) return false;
  // Tests the size after one more cycle. With cycles of 100 bytes and a limit of 1000, 9 cycles
  // give 100 * 10 = 1000, which still fits; 10 cycles give 1100 and the index is at its maximum.
  // The caller must not hold the index mutex, since the cycle count takes it.
  uint64_t next = bp_cycle_get_size(index->settings) * (static_cast<uint64_t>(bp_index_get_cycle_count(index)) + 1);
  return next > static_cast<uint64_t>(max_size);
}

bool bp_index_is_complete(bp_index* index) {
  bp_index_check(index);
  // With no states there is no record of sifting or of sparse frequencies, and the index counts as
  // complete.
  if (index->states == nullptr) return true;
  bv::MutexLock hold(index->mutex);
  // An index once opened with frequency 16 stays incomplete when reopened with 1, because the
  // recorded highest remains 16.
  return bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) == 0 &&
         bp_states_get(index->states, BP_STATES_MAX_INDEX_FREQUENCY) == 1;
}

bool bp_index_is_loaded(bp_index* index) {
  bp_index_check(index);
  return index->loaded.load();
}

void bp_index_set_loaded(bp_index* index, bool loaded) {
  bp_index_check(index);
  index->loaded.store(loaded);
}

error_stack* bp_index_wait_until_loaded(bp_index* index) {
  bp_index_check(index);
  // Polls once a second, so both the end of loading and a cancellation may be noticed up to a
  // second late. Cancellation is the only way out with an error.
  while (!index->loaded.load()) {
    ms_sleep_milliseconds(1000);
    error_stack* error = bp_check_cancelled();
    if (error != nullptr) return error;
  }
  return nullptr;
}

void bp_index_get_memory_usage(bp_index* index, bp_index_memory_usage* usage) {
  bp_index_check(index);
  // Everything starts from zero because the cache and the tree add to the figures.
  usage->total = 0;
  usage->fixed_overhead = 0;
  usage->bitmap = 0;
  usage->write_cache = 0;
  usage->in_memory_cycles = 0;
  usage->per_cycle = 0;
  if (index->cache != nullptr) bp_index_cache_add_memory_usage(index->cache, usage);
  uint32_t cycles = 0;
  {
    bv::MutexLock hold(index->mutex);
    bp_index_tree_get_memory_usage(index->tree, usage);
    cycles = bp_index_tree_get_cycle_count(index->tree);
  }
  // The tree's share must already be in the total here. An index without cycles has no average and
  // would divide by zero.
  if (cycles != 0) usage->per_cycle += usage->total / cycles;
}

bool bp_index_release_memory(bp_index* index) {
  bp_index_check(index);
  return index->cache != nullptr && bp_index_cache_release_memory(index->cache);
}

bool bp_index_skips_hash(bp_index* index, const uint8_t* hash) {
  bp_index_check(index);
  return bp_cycle_key_is_unsampled(index->frequency_mask, bp_index_key(hash));
}

// ---- Cycle locks ----

error_stack* bp_index_lock_cycle(bp_index* index, bv_log* log, const uint8_t* hash, bp_cycle_lock* lock) {
  // On success the caller holds a cycle that owns the key. On error nothing is locked, as each
  // failed attempt unlocks its cycle before the next one.
  bp_index_check(index);
  require_unlocked(lock);
  uint64_t key = bp_index_key(hash);
  // A split may move the key between finding its cycle and locking it;
  // only splits move keys and each halves a cycle, so a sound index ends
  // this within a few attempts. One whose tree and cycle records disagree
  // would loop for ever: past the bound the caller gets an error, never a
  // lock on a cycle that does not own the key.
  uint32_t c = 0;
  uint32_t held = 0;
  for (uint32_t attempt = 1; attempt <= kLockAttempts; ++attempt) {
    {
      // The mutex is dropped before waiting for the cycle. A thread that holds the cycle may be
      // waiting for this mutex in bp_index_balance_cycle, and keeping it would block both.
      bv::MutexLock hold(index->mutex);
      c = bp_index_tree_get_cycle(index->tree, key);
    }
    bp_index_lock_cycle_number(index, c, lock);
    held = bp_cycle_lock_get_cycle_number(lock);
    bool owns = false;
    {
      // Asked again now that the cycle is locked. A split of this cycle needs its lock, so a yes
      // stays true for as long as the caller holds it.
      bv::MutexLock hold(index->mutex);
      owns = bp_index_tree_owns(index->tree, held, key);
    }
    if (owns) return nullptr;
    bp_index_unlock_cycle(index, log, lock);
  }
  BP_LOG(log, LOG_DEBUG, "The index tree cycle map is causing problems.");
  error_stack* e = errstack_create(BP_ERR_POOL_CORRUPT, "The index tree cycle map is causing problems.");
  errstack_add(e, "Cycle %u (locked as cycle %u) does not own index key 0x%016" PRIx64 " after %u attempts.", c, held,
               key, kLockAttempts);
  return e;
}

// Makes a single attempt without waiting. False only means busy, either the index mutex or the
// cycle, and says nothing about the hash.
bool bp_index_try_lock_cycle(bp_index* index, const uint8_t* hash, bp_cycle_lock* lock) {
  bp_index_check(index);
  return try_lock_key(index, bp_index_key(hash), lock);
}

// Waits for the cycle and does not look at any key. A caller that wants a certain key must check
// ownership afterwards, as bp_index_lock_cycle does.
void bp_index_lock_cycle_number(bp_index* index, uint32_t n, bp_cycle_lock* lock) {
  bp_index_check(index);
  require_unlocked(lock);
  bp_cycle_lock_init(lock, bp_index_cache_lock_cycle(index->cache, n));
}

bool bp_index_try_lock_cycle_number(bp_index* index, uint32_t n, bp_cycle_lock* lock) {
  bp_index_check(index);
  require_unlocked(lock);
  bp_cycle_cache* record = bp_index_cache_try_lock_cycle(index->cache, n);
  if (record == nullptr) return false;
  bp_cycle_lock_init(lock, record);
  return true;
}

void bp_index_unlock_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock) {
  bp_index_check(index);
  require_locked(lock);
  // An image left out would outlive the lock that protects it, so it must be checked in first.
  BV_ASSERT(!bp_cycle_cache_is_checked_out(lock->cycle_cache), "Cycle is still checked out.");
  // The record is unlocked before the stale entries are handled: their keys may belong to this
  // very cycle, and trying to lock it again would fail while it is held.
  bp_index_cache_unlock_cycle(index->cache, lock->cycle_cache);
  if (lock->stale != nullptr) {
    uint64_t deleted = 0;
    for (const bp_stale_entry& entry : *lock->stale) {
      // Zeroed, so that it counts as unlocked when try_lock_key checks it.
      bp_cycle_lock other{};
      // Removing stale entries is best effort. If the cycle is busy or the deletion fails, the
      // entry simply stays in the index.
      if (!try_lock_key(index, entry.key, &other)) continue;
      error_stack* error = delete_key(index, log, &other, entry.key, entry.cluster);
      if (error == nullptr) {
        ++deleted;
      } else {
        errstack_destroy(error);
      }
      // This calls itself only one level deep, because deleting a key adds no stale entries to the
      // inner lock.
      bp_index_unlock_cycle(index, log, &other);
    }
    if (deleted != 0) {
      BP_LOG(log, LOG_DEBUG, "Deleted %lu stale index entries referencing cluster %u et. al.",
             static_cast<unsigned long>(deleted), lock->stale->front().cluster);
    }
  }
  give_back_bucket(index, lock);
  bp_cycle_lock_release(lock);
  BV_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}

// False for null, for a zeroed object and for a released one. It looks at the object only and does
// not ask the cache who holds the record.
bool bp_cycle_lock_is_locked(const bp_cycle_lock* lock) {
  return lock != nullptr && lock->magic1 == kLockMagic1 && lock->magic2 == kLockMagic2 &&
         lock->cycle_cache != nullptr;
}

void bp_cycle_lock_check(const bp_cycle_lock* lock) {
  BV_ASSERT(lock != nullptr, "Cycle lock is NULL.");
  BV_ASSERT(lock->magic1 == kLockMagic1, "Cycle lock mag1.");
  BV_ASSERT(lock->magic2 == kLockMagic2, "Cycle lock mag2.");
}

bp_cycle_cache* bp_cycle_lock_get_cache(const bp_cycle_lock* lock) {
  bp_cycle_lock_check(lock);
  return lock->cycle_cache;
}

uint32_t bp_cycle_lock_get_cycle_number(const bp_cycle_lock* lock) {
  require_locked(lock);
  return bp_cycle_cache_get_cycle_number(lock->cycle_cache);
}

// Look-ups store their key here, and bp_index_add_entry_at passes the context on so that the add
// can build on the look-up before it.
bp_lookup_context* bp_cycle_lock_get_context(bp_cycle_lock* lock) {
  bp_cycle_lock_check(lock);
  return &lock->context;
}

// Only notes the entry; the deletion is tried in bp_index_unlock_cycle. The list is made on first
// use, so most of its users must expect null. The same pair may be noted twice.
void bp_cycle_lock_add_stale_entry(bp_cycle_lock* lock, uint64_t key, uint32_t cluster) {
  require_locked(lock);
  if (lock->stale == nullptr) lock->stale = new std::vector<bp_stale_entry>;
  lock->stale->push_back({key, cluster});
}

bool bp_cycle_lock_has_stale_entry(const bp_cycle_lock* lock, uint64_t key, uint32_t cluster) {
  require_locked(lock);
  if (lock->stale == nullptr) return false;
  return std::any_of(lock->stale->begin(), lock->stale->end(),
                     [&](const bp_stale_entry& e) { return e.key == key && e.cluster == cluster; });
}

void bp_cycle_lock_remove_stale_entry(bp_cycle_lock* lock, uint64_t key, uint32_t cluster) {
  require_locked(lock);
  BV_ASSERT(lock->stale != nullptr, "Cycle lock contains no stale entries.");
  size_t before = lock->stale->size();
  // Removes every copy of the pair, so that a double note cannot delete the entry after all.
  std::erase_if(*lock->stale, [&](const bp_stale_entry& e) { return e.key == key && e.cluster == cluster; });
  BV_ASSERT(lock->stale->size() != before, "Cycle lock does not contain stale entry.");
}

const std::vector<bp_stale_entry>* bp_cycle_lock_get_stale_entries(const bp_cycle_lock* lock) {
  require_locked(lock);
  // Null if nothing was ever noted, but an empty list if all notes were withdrawn. The lock owns
  // it and frees it on release.
  return lock->stale;
}

// ---- Entries ----

error_stack* bp_index_add_entry(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t cluster,
                                const uint8_t* hash) {
  bp_index_check(index);
  require_locked(lock);
  bp_cycle_io io = bp_index_io(index, log);
  bp_bucket* bucket = bp_index_take_bucket(index, lock);
  error_stack* error = bp_cycle_cache_add_entry(lock->cycle_cache, &io, cluster, bp_index_key(hash), bucket);
  // Past this point the entry is in the cycle. An error from balancing therefore does not mean
  // that the add failed.
  if (error != nullptr) return error;
  return bp_index_balance_cycle(index, log, lock);
}

error_stack* bp_index_add_entry_at(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t cluster,
                                   const uint8_t* hash) {
  bp_index_check(index);
  require_locked(lock);
  uint64_t key = bp_index_key(hash);
  // The pair is still in the index and only marked for deletion at unlock. Withdrawing the mark is
  // enough, and adding it again would leave two copies.
  if (bp_cycle_lock_has_stale_entry(lock, key, cluster)) {
    bp_cycle_lock_remove_stale_entry(lock, key, cluster);
    return nullptr;
  }
  bp_cycle_io io = bp_index_io(index, log);
  bp_bucket* bucket = bp_index_take_bucket(index, lock);
  error_stack* error = bp_cycle_cache_add_entry_at(lock->cycle_cache, &io, &lock->context, cluster, key, bucket);
  if (error != nullptr) return error;
  return bp_index_balance_cycle(index, log, lock);
}

error_stack* bp_index_update_entry(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t cluster,
                                   const uint8_t* hash) {
  ClusterWanted wanted{cluster};
  bool matched = false;
  uint32_t found = 0;
  // Besides searching for the pair, this fills the lock's lookup context, which the add below
  // depends on. If the pair is found, the null error is returned and nothing is written.
  error_stack* error = bp_index_find(index, log, nullptr, lock, hash, match_cluster, &wanted, &matched, &found);
  if (error != nullptr || matched) return error;
  return bp_index_add_entry_at(index, log, lock, cluster, hash);
}

error_stack* bp_index_delete_entry(bp_index* index, bv_log* log, bp_cycle_lock* lock, const uint8_t* hash,
                                   uint32_t cluster) {
  bp_index_check(index);
  require_locked(lock);
  return delete_key(index, log, lock, bp_index_key(hash), cluster);
}

namespace {

// What every look-up does first: the key goes to the lock's lookup context
// (for an add that follows), the scratch bucket is taken, the cluster
// cleared.
struct Lookup {
  uint64_t key;
  bp_bucket* bucket;
  bp_cycle_io io;
};

Lookup start_lookup(Index* index, bv_log* log, bp_cycle_lock* lock, const uint8_t* hash, bp_match_function match,
                    uint32_t* cluster) {
  bp_index_check(index);
  require_locked(lock);
  BV_ASSERT(match != nullptr, "Missing match function.");
  Lookup l{bp_index_key(hash), nullptr, bp_index_io(index, log)};
  lock->context.key = l.key;
  l.bucket = bp_index_take_bucket(index, lock);
  *cluster = 0;
  return l;
}

}  // namespace

// Searches memory and disk in one call. The two functions below do the halves separately, so that
// a caller can treat the disk part differently.
error_stack* bp_index_find(bp_index* index, bv_log* log, bp::BlobBudget* budget, bp_cycle_lock* lock,
                           const uint8_t* hash, bp_match_function match, void* state, bool* matched,
                           uint32_t* cluster) {
  Lookup l = start_lookup(index, log, lock, hash, match, cluster);
  *matched = false;
  return bp_cycle_cache_lookup(lock->cycle_cache, &l.io, budget, hash, l.key, match, state, matched, cluster,
                               &lock->context, l.bucket);
}

error_stack* bp_index_find_in_memory(bp_index* index, bv_log* log, bp_cycle_lock* lock, const uint8_t* hash,
                                     bp_match_function match, void* state, uint32_t* status, uint32_t* cluster) {
  Lookup l = start_lookup(index, log, lock, hash, match, cluster);
  *status = BP_PROBE_UNKNOWN;
  return bp_cycle_cache_probe(lock->cycle_cache, &l.io, hash, l.key, match, state, status, cluster, &lock->context,
                              l.bucket);
}

// Meant for a key that bp_index_find_in_memory left undecided, under the same cycle lock. It
// repeats the common start, so the context key is set even when it is called alone.
error_stack* bp_index_find_on_disk(bp_index* index, bv_log* log, bp::BlobBudget* budget, bp_cycle_lock* lock,
                                   const uint8_t* hash, bp_match_function match, void* state, bool* matched,
                                   uint32_t* cluster) {
  Lookup l = start_lookup(index, log, lock, hash, match, cluster);
  *matched = false;
  return bp_cycle_cache_lookup_on_disk(lock->cycle_cache, &l.io, budget, hash, l.key, match, state, matched, cluster,
                                       &lock->context, l.bucket);
}

// ---- Whole cycles ----

error_stack* bp_index_check_out_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle** image) {
  bp_index_check(index);
  require_locked(lock);
  BV_ASSERT(!bp_cycle_cache_is_checked_out(lock->cycle_cache), "Cycle is already checked out.");
  bp_cycle_io io = bp_index_io(index, log);
  error_stack* error = bp_cycle_cache_check_out(lock->cycle_cache, &io, image);
  if (error != nullptr) return error;
  // Check-out merges the write cache into the image, after which the image's count is the one to
  // record. In the other modes the tree is left alone.
  if (bp_cycle_cache_get_mode(lock->cycle_cache) == BP_INDEX_CACHE_HYBRID) {
    record_entries(index, log, bp_cycle_lock_get_cycle_number(lock), bp_cycle_get_entry_count(*image));
  }
  return nullptr;
}

// Does not touch the tree's entry count. Whoever changed the number of entries records it
// separately, for instance with bp_index_recount_cycle.
error_stack* bp_index_check_in_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image) {
  bp_index_check(index);
  require_locked(lock);
  BV_ASSERT(bp_cycle_cache_is_checked_out(lock->cycle_cache), "Cycle is not checked out.");
  bp_cycle_io io = bp_index_io(index, log);
  return bp_cycle_cache_check_in(lock->cycle_cache, &io, image);
}

error_stack* bp_index_load_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock) {
  bp_index_check(index);
  require_locked(lock);
  BV_ASSERT(!bp_cycle_cache_is_checked_out(lock->cycle_cache), "Cycle is checked out.");
  bp_cycle_io io = bp_index_io(index, log);
  return bp_cycle_cache_load(lock->cycle_cache, &io, nullptr);
}

error_stack* bp_index_fix_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t highest_cluster,
                                bool* changed) {
  *changed = false;
  bp_cycle* image = nullptr;
  error_stack* error = bp_index_check_out_cycle(index, log, lock, &image);
  if (error != nullptr) return error;
  // Asked before the mutex is taken below, because bp_index_is_complete takes it too.
  bool complete = bp_index_is_complete(index);
  {
    bv::MutexLock hold(index->mutex);
    *changed = bp_index_tree_fix_cycle(index->tree, log, image, complete, highest_cluster);
  }
  // Needed even if nothing changed, since a cycle that is checked out cannot be unlocked.
  return bp_index_check_in_cycle(index, log, lock, image);
}

void bp_index_recount_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image) {
  bp_index_check(index);
  require_locked(lock);
  uint32_t c = bp_cycle_lock_get_cycle_number(lock);
  // The image must belong to the locked cycle, or its count would be recorded for the wrong one.
  // The image stays with the caller, who still has to check it in.
  BV_ASSERT(bp_cycle_get_number(image) == c, "Lock/cycle mismatch.");
  uint64_t count = bp_cycle_rebuild(image, log, index->settings);
  record_entries(index, log, c, count);
}

// ---- Splitting (index mutex held) ----

error_stack* bp_index_split_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image) {
  // Created blank, since the number of the new cycle is known only after the tree has split the
  // old one; bp_index_tree_init_cycle then fills it in.
  bp_cycle* fresh = bp_cycle_create(index->settings, 0, 0, 0);
  uint32_t c = bp_cycle_get_number(image);
  uint32_t r = bp_index_tree_split_cycle(index->tree, image);
  bp_index_tree_init_cycle(index->tree, fresh, r);
  uint64_t kept = 0;
  uint64_t moved = 0;
  // Divides the entries between the old image and the new one. Both counts go to the tree under
  // the mutex held by the caller, so no other thread sees the split half done.
  bp_index_tree_split_entries(index->tree, log, image, fresh, &kept, &moved);
  bp_index_tree_set_cycle_entries(index->tree, log, c, kept);
  bp_index_tree_set_cycle_entries(index->tree, log, r, moved);
  error_stack* added =
      bp_index_cache_add_cycle(index->cache, moved, bp_index_tree_get_split_threshold(index->tree, r), true, fresh);
  bp_cycle_io io = bp_index_io(index, log);
  // Done even if adding the new cycle failed, because the old image must not remain checked out.
  error_stack* checked_in = bp_cycle_cache_check_in(lock->cycle_cache, &io, image);
  // The tree and the index cache know cycle r now, so its block must exist
  // whatever the cache made of it: without it the array is one cycle short
  // of the tree and r's entries would be gone.
  error_stack* written = checked_in == nullptr ? bp_cycle_write(index->array, log, index->stats, fresh) : nullptr;
  // The new image still belongs to this function after the cache has been given it.
  bp_cycle_destroy(fresh);
  // Joins the errors of all three steps, so that an early failure does not hide a later one.
  return errstack_chain(errstack_chain(added, checked_in), written);
}
