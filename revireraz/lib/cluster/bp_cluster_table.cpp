/*
 * Keeps six yes/no flags per cluster, one bitmap file per flag, with clusters numbered from 1. The
 * bits are read and written in runs of run_length clusters, and loaded runs share one
 * least-recently-used cache: GetRun brings a run in, SetFlagsLocked changes its bits, and WriteRun
 * passes it to the disk bitmap once enough changes have gathered, on eviction or on a flush.
 * Searches and counts ask for set-bit totals first, so runs that cannot matter are not loaded.
 * Entry points that touch the cache take the mutex through Hold and then call helpers that expect
 * it held; TablePort offers the same operations through bp::ClusterTable. Failures of the disk
 * come back as error stacks, while broken preconditions and invariants go to BV_FAIL.
 */
#include "revireraz/lib/cluster/bp_cluster_table.h"

#include <cstring>
#include <memory>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_cache.h"
#include "lib_brisvane_c/bv_disk_bitmap.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_range_list.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filetype.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

// Check wants this pair in the first and last field of a table. Free swaps in the dead pair just
// before the delete, so that a stale or damaged pointer has a chance of being noticed. Iterators
// have their own pairs.
constexpr uint32_t kMagic1 = 0xd22f4db8;
constexpr uint32_t kMagic2 = 0xed779bba;
constexpr uint32_t kDead1 = 0x2dd0b247;
constexpr uint32_t kDead2 = 0x12886445;
constexpr uint32_t kIterMagic1 = 0xdd57fe69;
constexpr uint32_t kIterMagic2 = 0xe845520a;
constexpr uint32_t kIterDead1 = 0x22a80196;
constexpr uint32_t kIterDead2 = 0x17baadf5;

constexpr int kFlags = 6;
// The position in these three arrays is the flag's bit number: entry f belongs to flag 1 << f, so
// entry 4 is flag 0x10. FlagIndex must give the same order, or a flag would be stored in another
// flag's file.
constexpr const char* kFileNames[kFlags] = {"reuse", "compact", "compress", "dedupe", "corrupt", "verified"};
// What a bit counts as while the file has no data for it, or when its run is damaged. Only
// "corrupt" defaults to set, so a cluster nothing is known about is reported as corrupt until the
// flag is cleared.
constexpr bool kDefaults[kFlags] = {false, false, false, false, true, false};
constexpr const char* kDisplay[kFlags] = {"Skip Reuse",     "Skipped compaction", "Skipped compression",
                                          "Skipped dedupe", "Corrupt",            "Verified"};

// Without an upgrade marker, create asks for a verify unless the stored verify state equals this
// value.
constexpr uint64_t kVerifiedState = 0xd80313e;
// This stored value differs from kVerifiedState, so it still leads to a verify, but it also
// silences the stale-flag warnings until bp_cluster_table_verify_done.
constexpr uint64_t kSettingsDoubtState = 0x287456aa;

int FlagIndex(uint32_t flag) {
  switch (flag) {
    case 0x01: return 0;
    case 0x02: return 1;
    case 0x04: return 2;
    case 0x08: return 3;
    case 0x10: return 4;
    case 0x20: return 5;
  }
  BV_FAIL("Invalid flag.");
  return -1;
}

void CheckMask(uint32_t mask) {
  if (mask == 0) BV_FAIL("Flags should not be empty.");
  if ((mask & ~BP_CLUSTER_TABLE_ALL) != 0) BV_FAIL("Invalid flags.");
}

// Clearing the lowest set bit must leave nothing: 0x04 & 0x03 is 0 and passes, while 0x06 & 0x05
// is 0x04 and fails. CheckMask has already refused 0, which would pass this test.
void CheckSingle(uint32_t flag) {
  CheckMask(flag);
  if ((flag & (flag - 1)) != 0) BV_FAIL("Single flag expected.");
}

void CheckNumber(uint32_t n) {
  if (n == 0) BV_FAIL("Invalid cluster number.");
}

void CheckRange(uint32_t first, uint32_t last) {
  if (first == 0 || last == 0 || last < first) BV_FAIL("Invalid cluster range %u-%u.", first, last);
}

// One cached stretch of run_length bits for one flag. The cache holds only a pointer to it, so
// whoever removes the cache entry must also call FreeRun.
struct Run {
  uint32_t flag = 0;
  // The lowest cluster number of the run, so bit b stands for cluster first + b.
  uint32_t first = 0;
  bv_bitmap* bits = nullptr;
  // The number of set bits, kept in step with each bit change so that counts and searches need not
  // scan. WriteRun compares it with the real count before writing.
  uint32_t set = 0;
  // Counts bit changes since the last successful write, not distinct bits: setting and then
  // clearing one bit makes 2. Zero means there is nothing to write.
  uint32_t dirty = 0;
  // Evict and bp_cluster_table_drop_clean_runs pass over a pinned run. It is a plain switch, not a
  // counter, so one unpin undoes any number of pins.
  bool pinned = false;
};

// The cache key as raw bytes. A byte array has no padding, so equal flag and run always give equal
// bytes.
struct Key {
  uint8_t bytes[5];
};

// Flag first, then the run's first cluster, low byte first: flag 0x10 with first 257 gives 10 01
// 01 00 00 in hexadecimal. first must come from RunFirst, or the same run would get a second key.
Key MakeKey(uint32_t flag, uint32_t first) {
  Key k;
  k.bytes[0] = static_cast<uint8_t>(flag);
  for (int i = 0; i < 4; ++i) k.bytes[1 + i] = static_cast<uint8_t>(first >> (8 * i));
  return k;
}

// Declared ahead because the table owns its port while the port's methods need the complete table.
class TablePort;

}  // namespace

struct bp_cluster_table {
  uint32_t magic1 = kMagic1;
  // Create only records that a verify is wanted; the table does not run one itself.
  // bp_cluster_table_verify_done clears this.
  bool verify_pending = false;
  // While true, SetFlagsLocked corrects flags that disagree with the header without logging a
  // warning for each.
  bool quiet_stale = false;
  bv_mutex mutex;
  bp_statistics_t* stats = nullptr;
  bv_log* log = nullptr;
  bv_disk_bitmap* bitmaps[kFlags] = {};
  bv_cache* cache = nullptr;  // key: Key, value: Run*
  // Measured in runs, not bytes, and shared by the runs of all six flags.
  uint64_t cache_capacity = 0;
  uint32_t run_length = 0;
  // A run is written as soon as its dirty count reaches this, which bounds how many changes wait
  // in memory.
  uint32_t flush_threshold = 0;
  // The highest cluster number known. After create it changes only through RaiseHighest, so it
  // never goes down, and clearing a cluster's flags does not lower it.
  uint32_t highest = 0;
  std::unique_ptr<TablePort> port;
  uint32_t magic2 = kMagic2;
};

// A cursor over the clusters that have at least one flag of mask set. It holds a plain pointer to
// the table, so it must be destroyed or left unused once the table is gone.
struct bp_cluster_table_iterator {
  uint32_t magic1 = kIterMagic1;
  bp_cluster_table* table = nullptr;
  uint32_t mask = 0;
  // The last cluster returned, 0 before the first; the search goes on at position + 1.
  uint32_t position = 0;
  uint32_t returned = 0;
  uint32_t magic2 = kIterMagic2;
};

namespace {

void Check(const bp_cluster_table* t) {
  if (t == nullptr) BV_FAIL("NULL.");
  if (t->magic1 != kMagic1) BV_FAIL("Mag1.");
  if (t->magic2 != kMagic2) BV_FAIL("Mag2.");
}

// Checks the table, then holds its mutex for the scope, so every early return of an error also
// unlocks. Helpers whose names end in Locked, and those that reach the cache, rely on the caller
// having one.
class Hold {
 public:
  explicit Hold(bp_cluster_table* t) : t_(t) {
    Check(t);
    bv_mutex_lock(&t->mutex);
  }
  ~Hold() { bv_mutex_unlock(&t_->mutex); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bp_cluster_table* t_;
};

// Does nothing without statistics or for a value of 0, so callers can pass the byte growth from a
// disk call unchecked.
void Stat(bp_cluster_table* t, uint32_t id, int64_t value) {
  if (t->stats != nullptr && value != 0) bp_statistics_add(t->stats, t->log, id, value);
}

// Cluster numbers start at 1 and bits at 0, hence the n - 1. With a run length of 1000, cluster
// 1000 is run 0, first 1, bit 999, and cluster 1001 is run 1, first 1001, bit 0. Cluster 0 would
// wrap round, which is why CheckNumber comes first.
uint32_t RunIndex(const bp_cluster_table* t, uint32_t n) { return (n - 1) / t->run_length; }
uint32_t RunFirst(const bp_cluster_table* t, uint32_t n) { return RunIndex(t, n) * t->run_length + 1; }
uint32_t BitOf(const bp_cluster_table* t, uint32_t n) { return (n - 1) % t->run_length; }

void RaiseHighest(bp_cluster_table* t, uint32_t n) {
  if (n > t->highest) t->highest = n;
}

// The set-bit count of run r from the counts the disk bitmap keeps; runs
// the file does not hold yet count as their default.
uint32_t FileCount(bp_cluster_table* t, int f, uint64_t r) {
  if (r >= bv_disk_bitmap_get_run_total(t->bitmaps[f], nullptr)) return kDefaults[f] ? t->run_length : 0;
  return static_cast<uint32_t>(bv_disk_bitmap_run_count(t->bitmaps[f], r));
}

// Looks for a run without loading it and without touching the read statistics. NULL means not
// cached, which says nothing about the flags themselves.
Run* Peek(bp_cluster_table* t, uint32_t flag, uint32_t first) {
  Key k = MakeKey(flag, first);
  auto* v = static_cast<Run**>(bv_cache_peek(t->cache, &k));
  return v == nullptr ? nullptr : *v;
}

void FreeRun(Run* r) {
  bv_bitmap_destroy(r->bits);
  delete r;
}

// The stored total steers which runs are skipped, so a mismatch would hide or invent clusters. It
// stops here before such a run reaches the disk.
void CheckCount(const Run* r) {
  uint64_t c = bv_bitmap_count(r->bits);
  if (c > r->set) BV_FAIL("Too many set bits.");
  if (c < r->set) BV_FAIL("Too many unset bits.");
}

// Passes a changed run to its disk bitmap; a clean one costs nothing. After a failure the dirty
// count stays as it was, so the run remains in the cache and a later change, flush or eviction
// tries again.
error_stack* WriteRun(bp_cluster_table* t, Run* r) {
  if (r->dirty == 0) return nullptr;
  CheckCount(r);
  int f = FlagIndex(r->flag);
  uint64_t added = 0;
  error_stack* e =
      bv_disk_bitmap_write_run(t->bitmaps[f], r->bits, (r->first - 1) / t->run_length, nullptr, &added);
  // Counted before the error is looked at, since the file may have grown even when the write
  // failed.
  Stat(t, BP_STAT_DISK, static_cast<int64_t>(added));
  if (e != nullptr) {
    errstack_add(e, "Cluster table run write failed for \"%s\".", kDisplay[f]);
    return e;
  }
  r->dirty = 0;
  Stat(t, BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT, 1);
  return nullptr;
}

// Makes room for one more run: the least recently used unpinned run that
// can be written goes.
error_stack* Evict(bp_cluster_table* t, bool* evicted) {
  *evicted = false;
  // Only the newest write error is kept. It is returned when no run could be dropped, and
  // destroyed when another run could be, because the caller then has its room.
  error_stack* last = nullptr;
  bv_cache_iterator it;
  bv_cache_iterator_init(t->cache, BV_CACHE_ITERATE_FROM_BACK, &it);
  Run* victim = nullptr;
  while (void* v = bv_cache_iterator_next(&it)) {
    Run* r = *static_cast<Run**>(v);
    if (r->pinned) continue;
    // A changed run must reach the disk bitmap before it is freed, or its changes would be lost.
    // If that fails, the walk moves on to the next older candidate.
    error_stack* e = WriteRun(t, r);
    if (e != nullptr) {
      if (last != nullptr) errstack_destroy(last);
      last = e;
      continue;
    }
    victim = r;
    break;
  }
  // The iterator is finished before the entry is removed, so the cache does not change under it.
  bv_cache_iterator_finalise(&it);
  // With no victim, a NULL result means that every cached run is pinned; GetRun treats that as
  // fatal.
  if (victim == nullptr) return last;
  if (last != nullptr) errstack_destroy(last);
  Key k = MakeKey(victim->flag, victim->first);
  bv_cache_remove(t->cache, &k);
  FreeRun(victim);
  *evicted = true;
  return nullptr;
}

// The run of flag holding cluster n, from the cache or read from disk.
error_stack* GetRun(bp_cluster_table* t, uint32_t flag, uint32_t n, Run** out) {
  *out = nullptr;
  int f = FlagIndex(flag);
  uint32_t first = RunFirst(t, n);
  Key k = MakeKey(flag, first);
  // Every request counts as a read. Hits are counted below, and disk reads only when the data
  // arrived undamaged.
  Stat(t, BP_STAT_CLUSTER_TABLE_READ_COUNT, 1);
  if (auto* v = static_cast<Run**>(bv_cache_lookup(t->cache, &k))) {
    Stat(t, BP_STAT_CLUSTER_TABLE_HIT_COUNT, 1);
    *out = *v;
    return nullptr;
  }
  // The run is read before room is made for it, so a failed read does not cost another run its
  // place in the cache.
  auto* r = new Run;
  r->flag = flag;
  r->first = first;
  r->bits = bv_bitmap_create(t->run_length);
  uint64_t index = RunIndex(t, n);
  uint64_t added = 0;
  error_stack* e = bv_disk_bitmap_read_run(t->bitmaps[f], r->bits, index, nullptr, t->log, &added);
  Stat(t, BP_STAT_DISK, static_cast<int64_t>(added));
  // Damage is logged and not passed on: the run takes the flag's default bits. Its dirty count
  // stays 0, so these defaults are not written until some flag in the run changes.
  if (e != nullptr && errstack_code(e) == BV_DISK_BITMAP_RUN_DAMAGED) {
    errstack_add(e, "Cluster table run %lu read for %s encountered corruption. Ignored. Cached bitmap are all default "
                    "to %s.",
                 static_cast<unsigned long>(index), kDisplay[f], kDefaults[f] ? "set" : "cleared");
    BP_LOG(t->log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
    errstack_destroy(e);
    e = nullptr;
    if (kDefaults[f]) bv_bitmap_set_all(r->bits);
    else bv_bitmap_clear_all(r->bits);
  } else if (e != nullptr) {
    FreeRun(r);
    errstack_add(e, "Cluster table run read failed for \"%s\".", kDisplay[f]);
    return e;
  } else {
    Stat(t, BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
  }
  // Counted from the bits: the counts file may lag after a crash.
  r->set = static_cast<uint32_t>(bv_bitmap_count(r->bits));
  // A refused add means the cache is full. Evict frees one place, and the second add must then
  // succeed. The run handed out is not pinned, so the pointer is good only until the next GetRun,
  // which may evict it.
  if (!bv_cache_add(t->cache, &k, &r)) {
    bool evicted = false;
    e = Evict(t, &evicted);
    if (!evicted) {
      if (e == nullptr) BV_FAIL("Cache full of pinned entries.");
      FreeRun(r);
      errstack_add(e, "Cluster table run read failed for \"%s\".", kDisplay[f]);
      return e;
    }
    if (!bv_cache_add(t->cache, &k, &r)) BV_FAIL("Failed to cache entry twice.");
  }
  *out = r;
  return nullptr;
}

// Works in two stages: all cached runs of the chosen flags go to their disk bitmaps, then each of
// those bitmaps is flushed. Write errors are gathered so that one bad run does not keep the others
// from being written.
error_stack* FlushMask(bp_cluster_table* t, uint32_t mask) {
  error_stack* errors = nullptr;
  bv_cache_iterator it;
  bv_cache_iterator_init(t->cache, BV_CACHE_ITERATE_FROM_BACK, &it);
  while (void* v = bv_cache_iterator_next(&it)) {
    Run* r = *static_cast<Run**>(v);
    if ((r->flag & mask) != 0) errors = errstack_chain(errors, WriteRun(t, r));
  }
  bv_cache_iterator_finalise(&it);
  // After a failed write no bitmap is flushed. The runs that failed are still dirty, so a later
  // flush can repeat the work.
  if (errors != nullptr) return errors;
  for (int f = 0; f < kFlags; ++f) {
    if ((mask & (1u << f)) == 0) continue;
    error_stack* e = bv_disk_bitmap_flush(t->bitmaps[f], nullptr, t->log);
    if (e == nullptr) Stat(t, BP_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT, 1);
    errors = errstack_chain(errors, e);
  }
  return errors;
}

// Sets or clears every flag of mask for one cluster. All bit changes pass through here, which
// keeps set, dirty and highest in step. The flags are handled one after another, so an error
// leaves the earlier ones changed.
error_stack* SetFlagsLocked(bp_cluster_table* t, uint32_t n, uint32_t mask, bool value, uint32_t mode) {
  CheckNumber(n);
  CheckMask(mask);
  if (mode != BP_CLUSTER_TABLE_UPDATE && mode != BP_CLUSTER_TABLE_CORRECT &&
      mode != BP_CLUSTER_TABLE_CORRECT_CORRUPT_SILENT)
    BV_FAIL("Invalid mode 0x%x.", mode);
  // Done even if no bit changes, so merely recording a cluster's state makes it known to searches
  // and counts.
  RaiseHighest(t, n);
  for (int f = 0; f < kFlags; ++f) {
    uint32_t flag = 1u << f;
    if ((mask & flag) == 0) continue;
    Run* r = nullptr;
    if (error_stack* e = GetRun(t, flag, n, &r)) return e;
    uint32_t bit = BitOf(t, n);
    bool old = bv_bitmap_test(r->bits, bit);
    // This mode silences one case, the clearing of the corrupt flag. Other corrections made in it
    // still log a warning.
    bool silent_corrupt = mode == BP_CLUSTER_TABLE_CORRECT_CORRUPT_SILENT && flag == BP_CLUSTER_TABLE_CORRUPT && !value;
    // An unchanged bit must not reach the counters below, or set would no longer match the bits
    // and WriteRun would stop.
    if (old == value) continue;
    // An update is expected to change flags. In the correcting modes a difference means the table
    // disagreed with the cluster's header, which is worth a warning unless quiet_stale is on.
    if (mode != BP_CLUSTER_TABLE_UPDATE && !silent_corrupt && !t->quiet_stale)
      BP_LOG(t->log, LOG_WARNING,
             "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. Internal "
             "reference #%s.",
             n, kDisplay[f], value ? "clear" : "set", "CC8A629C");
    if (value) {
      bv_bitmap_set(r->bits, bit);
      ++r->set;
    } else {
      bv_bitmap_clear(r->bits, bit);
      --r->set;
    }
    ++r->dirty;
    // With a threshold of 250, the 250th change to a run writes it. If the write fails the count
    // stays at or above the threshold, so the next change tries again.
    if (r->dirty >= t->flush_threshold)
      if (error_stack* e = WriteRun(t, r)) return e;
  }
  // Setting the corrupt flag does not wait for the threshold: it is written and flushed at once,
  // even if the bit was already set. Clearing it waits like any other change.
  if (value && (mask & BP_CLUSTER_TABLE_CORRUPT) != 0) return FlushMask(t, BP_CLUSTER_TABLE_CORRUPT);
  return nullptr;
}

// 0, 1, or 2 (cheap only: a run is not cached).
error_stack* TestLocked(bp_cluster_table* t, uint32_t n, uint32_t mask, bool all, bool cheap, uint32_t* out) {
  // With all false, one set flag settles the answer as 1; with all true, one clear flag settles it
  // as 0. If nothing settles it, the result is 0 for any, 1 for all, or 2 when a run was not
  // cached in cheap mode.
  CheckNumber(n);
  CheckMask(mask);
  uint32_t answer = 0;
  for (int f = 0; f < kFlags; ++f) {
    uint32_t flag = 1u << f;
    if ((mask & flag) == 0) continue;
    Run* r = Peek(t, flag, RunFirst(t, n));
    bool set = false;
    if (r == nullptr && cheap) {
      // The loop goes on because a later cached flag may still decide. For all of 0x03 with the
      // run of 0x01 not cached, a clear 0x02 gives 0, but a set 0x02 leaves the answer at 2.
      answer = 2;
      continue;
    }
    if (r != nullptr) {
      set = bv_bitmap_test(r->bits, BitOf(t, n));
    } else if (FileCount(t, f, RunIndex(t, n)) != 0) {
      if (error_stack* e = GetRun(t, flag, n, &r)) return e;
      set = bv_bitmap_test(r->bits, BitOf(t, n));
    }
    if (set) {
      if (!all) {
        *out = 1;
        return nullptr;
      }
      // Leaves a 2 in place, since one set flag cannot make up for an unknown one.
      if (answer == 0) answer = 1;
    } else if (all) {
      *out = 0;
      return nullptr;
    }
  }
  if (answer == 2 && !cheap) BV_FAIL("Maybe generated when not operating cheaply.");
  *out = answer;
  return nullptr;
}

// A cached run's own total comes first, because the file's count does not yet include changes that
// wait in memory.
uint32_t SetCountOf(bp_cluster_table* t, int f, uint64_t r) {
  Run* run = Peek(t, 1u << f, static_cast<uint32_t>(r * t->run_length + 1));
  return run != nullptr ? run->set : FileCount(t, f, r);
}

// Finds the lowest cluster in first..last where at least one flag of mask has the given value, or
// 0 if there is none. With value false and several flags, one clear flag is enough.
error_stack* FindLocked(bp_cluster_table* t, uint32_t first, uint32_t last, uint32_t mask, bool value,
                        uint32_t* out) {
  CheckRange(first, last);
  CheckMask(mask);
  *out = 0;
  uint32_t L = t->run_length;
  // A 64-bit index, and offsets cut to the ends of the range. With runs of 1000, a search of
  // 990-1010 looks at bits 989-999 of run 0, then bits 0-9 of run 1.
  for (uint64_t ri = RunIndex(t, first); ri <= RunIndex(t, last); ++ri) {
    uint64_t run_first = ri * L + 1;
    uint64_t from = ri == RunIndex(t, first) ? BitOf(t, first) : 0;
    uint64_t to = ri == RunIndex(t, last) ? BitOf(t, last) : L - 1;
    uint64_t best = UINT64_MAX;
    for (int f = 0; f < kFlags; ++f) {
      uint32_t flag = 1u << f;
      if ((mask & flag) == 0) continue;
      uint32_t count = SetCountOf(t, f, ri);
      // Nothing to find: no set bit in an empty run, no clear bit in a full one. This keeps long
      // searches from reading every run.
      if ((value && count == 0) || (!value && count == L)) continue;
      Run* r = nullptr;
      if (error_stack* e = GetRun(t, flag, static_cast<uint32_t>(run_first), &r)) return e;
      uint64_t at = 0;
      // The position counts from the start of the run. Every flag is tried before answering,
      // because a later flag may match at a lower cluster: hits at 40 and 12 must give 12.
      if (bv_bitmap_find_in_range(r->bits, value, from, to - from + 1, &at) && at < best) best = at;
    }
    if (best != UINT64_MAX) {
      uint64_t n = run_first + best;
      if (n < first || n > last) BV_FAIL("Cluster out of range.");
      *out = static_cast<uint32_t>(n);
      return nullptr;
    }
  }
  return nullptr;
}

// Clusters in [a, e] (one run) with some flag of mask set.
error_stack* CountInRun(bp_cluster_table* t, uint32_t a, uint32_t e, uint32_t mask, uint64_t* out) {
  if (RunIndex(t, a) != RunIndex(t, e)) BV_FAIL("Cluster range not within one run.");
  uint32_t L = t->run_length;
  uint64_t ri = RunIndex(t, a);
  uint64_t span = uint64_t{e} - a + 1;
  bool single = (mask & (mask - 1)) == 0;
  for (int f = 0; f < kFlags; ++f) {
    if ((mask & (1u << f)) == 0) continue;
    // If one flag is set for the whole run, every cluster asked about matches, whatever the other
    // flags say.
    if (SetCountOf(t, f, ri) == L) {
      *out = span;
      return nullptr;
    }
    // A single flag over a whole uncached run is answered from the file's count without a read.
    // Several flags cannot use this, as their counts may include the same cluster twice.
    if (single && span == L && Peek(t, 1u << f, RunFirst(t, a)) == nullptr) {
      *out = FileCount(t, f, ri);
      return nullptr;
    }
  }
  // The flags are joined with OR so that a cluster with two of them counts once. Joining into a
  // separate bitmap also means that each run may be evicted when the next one is loaded.
  std::unique_ptr<bv_bitmap, void (*)(bv_bitmap*)> matches(bv_bitmap_create(L), bv_bitmap_destroy);
  for (int f = 0; f < kFlags; ++f) {
    uint32_t flag = 1u << f;
    if ((mask & flag) == 0 || SetCountOf(t, f, ri) == 0) continue;
    Run* r = nullptr;
    if (error_stack* err = GetRun(t, flag, a, &r)) return err;
    if (bv_bitmap_size(matches.get()) != bv_bitmap_size(r->bits))
      BV_FAIL("p_matches and p_entry->p_bitmap have different size.");
    bv_bitmap_or(matches.get(), r->bits);
  }
  *out = bv_bitmap_count_range(matches.get(), BitOf(t, a), span);
  return nullptr;
}

// Counts clusters above after, up to the highest known one, with at least one flag of mask. Bits
// beyond highest are left out even where the file holds them.
error_stack* CountFlaggedLocked(bp_cluster_table* t, uint32_t after, uint32_t mask, uint64_t* out) {
  CheckMask(mask);
  *out = 0;
  if (after >= t->highest) return nullptr;
  uint32_t first = after + 1;
  uint32_t last = t->highest;
  uint64_t total = 0;
  for (uint64_t ri = RunIndex(t, first); ri <= RunIndex(t, last); ++ri) {
    uint64_t run_first = ri * t->run_length + 1;
    // The first and last runs are cut to the range in 64 bits, as the end of the last run may lie
    // above the largest 32-bit number. With runs of 1000, after 1500 and highest 2300, the parts
    // are 1501-2000 and 2001-2300.
    uint64_t a = std::max<uint64_t>(run_first, first);
    uint64_t e = std::min<uint64_t>(run_first + t->run_length - 1, last);
    uint64_t n = 0;
    if (error_stack* err = CountInRun(t, static_cast<uint32_t>(a), static_cast<uint32_t>(e), mask, &n)) return err;
    total += n;
    if (total > uint64_t{last} - first + 1) BV_FAIL("Error counting clusters.");
  }
  *out = total;
  return nullptr;
}

// Clusters of run ri whose flag has value and which no exclusion holds.
error_stack* RunCountExcluding(bp_cluster_table* t, const bv_range_list* exclusions, int f, uint64_t ri, bool value,
                               uint64_t* out) {
  uint32_t L = t->run_length;
  uint64_t run_first = ri * L + 1;
  uint64_t run_last = std::min<uint64_t>(run_first + L - 1, UINT32_MAX);
  // Tells whether an exclusion reaches into this run. If none does, the stored total is enough and
  // the run need not be loaded.
  bool touched = false;
  if (exclusions != nullptr) {
    bv_range_list_iterator it;
    bv_range_list_iterator_start(exclusions, static_cast<uint32_t>(run_first), &it);
    uint32_t s = 0, e = 0;
    touched = bv_range_list_iterator_next(exclusions, &it, &s, &e) && s <= run_last;
  }
  if (!touched) {
    uint64_t set = SetCountOf(t, f, ri);
    *out = value ? set : L - set;
    return nullptr;
  }
  Run* r = nullptr;
  if (error_stack* e = GetRun(t, 1u << f, static_cast<uint32_t>(run_first), &r)) return e;
  uint64_t count = 0;
  uint64_t pos = run_first;
  bv_range_list_iterator it;
  bv_range_list_iterator_start(exclusions, static_cast<uint32_t>(run_first), &it);
  uint32_t s = 0, e = 0;
  // Counts the gaps between exclusions. For run 1-1000 with 11-20 and 501-2000 excluded, it counts
  // 1-10 and 21-500; pos then becomes 2001 and the loop ends.
  while (pos <= run_last) {
    bool more = bv_range_list_iterator_next(exclusions, &it, &s, &e);
    uint64_t stop = more ? std::min<uint64_t>(s, run_last + 1) : run_last + 1;
    if (stop > pos) count += bv_bitmap_count_value_range(r->bits, value, pos - run_first, stop - pos);
    if (!more) break;
    // Added in 64 bits, so an exclusion ending at the largest 32-bit number cannot wrap pos to 0.
    // The max keeps pos from moving back.
    pos = std::max<uint64_t>(pos, uint64_t{e} + 1);
  }
  *out = count;
  return nullptr;
}

// The table as seen through bp::ClusterTable. Most methods forward to the public function, which
// does its own checking and locking, so they take no Hold themselves. The log argument is ignored,
// as the table uses its own.
class TablePort : public bp::ClusterTable {
 public:
  explicit TablePort(bp_cluster_table* t) : t_(t) {}
  error_stack* set_flags(bv_log*, uint32_t number, uint32_t flags, uint32_t mask, uint32_t tag) override {
    return bp_cluster_table_apply_flags(t_, number, flags, mask, tag);
  }
  uint32_t highest_cluster() override { return bp_cluster_table_get_highest_cluster(t_); }
  uint32_t run_length() override { return bp_cluster_table_run_length(t_); }
  error_stack* test_flag(bv_log*, uint32_t number, uint32_t mask, bool all, bool* out) override {
    return bp_cluster_table_test_flag(t_, number, mask, all, out);
  }
  int test_cached(uint32_t number, uint32_t mask, bool all) override {
    return static_cast<int>(bp_cluster_table_test_cached(t_, number, mask, all));
  }
  error_stack* update_flag(bv_log*, uint32_t number, uint32_t flag, bool value, bool* changed) override {
    return bp_cluster_table_update_flag(t_, number, flag, value, changed);
  }
  error_stack* find(bv_log*, uint32_t first, uint32_t last, uint32_t mask, bool value, uint32_t* out) override {
    return bp_cluster_table_find(t_, first, last, mask, value, out);
  }
  void locate(uint32_t number, uint32_t* run_first, uint32_t* bit) override {
    bp_cluster_table_locate(t_, number, run_first, bit);
  }
  error_stack* best_run(bv_log*, const bv_range_list* exclusions, uint32_t flag, bool value, uint32_t* first,
                        uint32_t* count) override {
    return bp_cluster_table_best_run(t_, exclusions, flag, value, first, count);
  }
  error_stack* pin_runs(bv_log*, uint32_t first, uint32_t last, uint32_t flag, bool pinned) override {
    return bp_cluster_table_pin_runs(t_, first, last, flag, pinned);
  }
  error_stack* next_flagged(bv_log*, uint32_t after, uint32_t mask, uint32_t* out) override {
    // Held across both steps, so the highest cluster that bounds the search cannot change between
    // the test and the search. As after is below highest, after + 1 cannot wrap.
    Hold hold(t_);
    *out = 0;
    if (after >= t_->highest) return nullptr;
    return FindLocked(t_, after + 1, t_->highest, mask, true, out);
  }
  error_stack* count_flagged(bv_log*, uint32_t after, uint32_t mask, uint64_t* out) override {
    Hold hold(t_);
    return CountFlaggedLocked(t_, after, mask, out);
  }
  uint64_t disk_size() override { return bp_cluster_table_disk_size(t_); }
  uint64_t memory_size() override { return bp_cluster_table_memory_size(t_); }

 private:
  bp_cluster_table* t_;
};

// Adds the separating slash only where it is missing, so "a" and "a/" both give
// "a/cluster_table/". The result always ends in a slash, and callers append file names directly.
std::string TableDirectory(const char* cluster_directory) {
  std::string d = cluster_directory;
  if (!d.empty() && d.back() != '/') d += '/';
  return d + "cluster_table/";
}

// Creates the directory and any missing parents.
error_stack* MakeDirectory(bp_statistics_t* stats, bv_log* log, const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  bool missing = false;
  // Tries the full path first, so the usual case takes one call. For "a/b/c" with only "a"
  // present, the first try reports a missing parent, "a/b" is made, and "a/b/c" is tried again.
  error_stack* e = bp_wrapper_create_file_object(stats, log, true, p.c_str(), FT_DIRECTORY, &missing);
  if (e != nullptr && errstack_code(e) == BP_ERR_EXISTS) {
    errstack_destroy(e);
    return nullptr;
  }
  if (e != nullptr && missing) {
    size_t slash = p.find_last_of('/');
    // No parent is left to make, so the first error stands.
    if (slash == std::string::npos || slash == 0) return e;
    errstack_destroy(e);
    if ((e = MakeDirectory(stats, log, p.substr(0, slash))) != nullptr) return e;
    return MakeDirectory(stats, log, p);
  }
  return e;
}

error_stack* CreateDirectory(bp_statistics_t* stats, bv_log* log, const std::string& dir) {
  error_stack* e = MakeDirectory(stats, log, dir);
  if (e != nullptr) {
    errstack_set_code(e, 1);
    errstack_add(e, "Internal reference #69790B0B.");
    errstack_add(e, "Error creating cluster table directory \"%s\".", dir.c_str());
  }
  return e;
}

// Frees the runs and then the cache, which holds only pointers to them. Both callers pass false
// for check_clean: after a failed flush, runs may still be dirty and must not stop the teardown.
void FreeAll(bp_cluster_table* t, bool check_clean) {
  if (t->cache == nullptr) return;
  bv_cache_iterator it;
  bv_cache_iterator_init(t->cache, BV_CACHE_ITERATE_FROM_BACK, &it);
  std::vector<Run*> runs;
  while (void* v = bv_cache_iterator_next(&it)) runs.push_back(*static_cast<Run**>(v));
  bv_cache_iterator_finalise(&it);
  for (Run* r : runs) {
    if (check_clean && r->dirty != 0) BV_FAIL("Dirty entry being destroyed.");
    FreeRun(r);
  }
  bv_cache_destroy(t->cache);
  t->cache = nullptr;
}

// Closes whatever is open and carries on after an error. Entries that are still NULL are skipped,
// so create can call this with only some of the files open.
error_stack* CloseBitmaps(bp_cluster_table* t) {
  error_stack* errors = nullptr;
  for (auto& b : t->bitmaps) {
    if (b == nullptr) continue;
    errors = errstack_chain(errors, bv_disk_bitmap_close(b, nullptr, t->log));
    b = nullptr;
  }
  return errors;
}

// Needs the mutex initialised and unlocked, and the bitmaps already closed, since it does not
// close them. The cache may be NULL.
void Free(bp_cluster_table* t) {
  FreeAll(t, false);
  bv_mutex_finalise(&t->mutex);
  t->magic1 = kDead1;
  t->magic2 = kDead2;
  delete t;
}

}  // namespace

error_stack* bp_cluster_table_create(bp_cluster_table** out, bp_statistics_t* stats, bv_log* log,
                                     const char* cluster_directory, const bp_settings_t* settings, bp_states* states,
                                     bool check_sizes, uint32_t highest) {
  if (out == nullptr) BV_FAIL("pp_table should not be NULL!");
  if (cluster_directory == nullptr) BV_FAIL("p_directory should not be NULL!");
  *out = nullptr;
  // A marker in any of the first four states asks for a verify whatever the fifth says. Two values
  // of the first one also suppress the warnings about missing or short files.
  uint64_t s41 = bp_states_get(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY);
  uint64_t s28 = bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES);
  uint64_t s29 = bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS);
  uint64_t s40 = bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_USAGE_STATS);
  uint64_t s30 = bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY);
  bool verify = false;
  bool quiet_missing = false;
  if (s41 != 0 || s28 == 1 || s29 == 1 || s40 == 1) {
    BP_LOG(log, LOG_INFORMATION, "An automatic background cluster table verify will be run. Internal reference #%s.",
           "C4BE8879");
    verify = true;
    quiet_missing = s41 == 0x800 || s41 == 0xc18;
  } else {
    verify = s30 != kVerifiedState;
  }
  int64_t block = bp_settings_get_int(settings, 94);
  if (block < 17) BV_FAIL("BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE too small.");
  uint64_t L = bv_disk_bitmap_bits_for_size(static_cast<uint32_t>(block));
  if (L == 0 || L > 0xffffffffull) BV_FAIL("Bitmap run length too short, or too long.");
  // The setting is in bytes and a run takes L / 8 of them: with L 8000, a setting of 1000000 gives
  // room for 1000 runs. At least 2 are needed, since with a single place one pinned run would
  // leave GetRun nothing to evict.
  uint64_t capacity = static_cast<uint64_t>(bp_settings_get_int(settings, 96)) / (L / 8);
  if (capacity < 2) BV_FAIL("Cluster table cache too small.");
  uint64_t percent = static_cast<uint64_t>(bp_settings_get_int(settings, 95));
  // A percentage of the run, rounded up: 25 percent of 1000 is 250, and 1 percent of 8 is (8 + 99)
  // / 100 = 1. Only a percentage of 0 can therefore give 0.
  uint64_t threshold = (L * percent + 99) / 100;
  if (threshold == 0) BV_FAIL("Dirty flush threshold too low.");

  auto* t = new bp_cluster_table;
  // Initialised before the first step that can fail, because Free finalises it on every error
  // path.
  bv_mutex_initialise(&t->mutex, "cluster table mutex", kBvMutexRankNone);
  t->stats = stats;
  t->log = log;
  std::string dir = TableDirectory(cluster_directory);
  if (error_stack* e = CreateDirectory(stats, log, dir)) {
    Free(t);
    return e;
  }
  for (int f = 0; f < kFlags; ++f) {
    std::string name = dir + kFileNames[f];
    bool created = false, repaired = false;
    uint64_t added = 0;
    error_stack* e = bv_disk_bitmap_open(name.c_str(), L, kDefaults[f], false, nullptr, log, &t->bitmaps[f],
                                         &created, &repaired, &added);
    if (e != nullptr) {
      errstack_add(e, "Cluster table open failed for \"%s\".", kDisplay[f]);
      // Closes the files opened by earlier rounds; Free alone would leave them open.
      e = errstack_chain(e, CloseBitmaps(t));
      Free(t);
      return e;
    }
    Stat(t, BP_STAT_DISK, static_cast<int64_t>(added));
    if (created && !quiet_missing)
      BP_LOG(log, LOG_WARNING, "Cluster table file(s) for \"%s\" missing, recreated.", kDisplay[f]);
    if (repaired) BP_LOG(log, LOG_WARNING, "Cluster table meta data corrupt, recreating...");
  }
  t->verify_pending = verify;
  t->quiet_stale = s30 == kSettingsDoubtState || s41 == 0xc18;
  t->run_length = static_cast<uint32_t>(bv_disk_bitmap_run_length(t->bitmaps[0]));
  t->flush_threshold = static_cast<uint32_t>(threshold);
  t->cache_capacity = capacity;
  t->cache = bv_cache_create(capacity, sizeof(Key), sizeof(Run*), BV_CACHE_LRU);
  t->highest = highest;
  t->port = std::make_unique<TablePort>(t);

  if (check_sizes) {
    // The number of runs needed to reach the highest cluster, rounded up: highest 2500 with runs
    // of 1000 needs 3. A file with 4 is cut to 3, and one with 2 is extended.
    uint64_t want = (uint64_t{highest} + L - 1) / L;
    bool reuse_off = bp_settings_get_int(settings, 57) == 0;
    for (int f = 0; f < kFlags; ++f) {
      uint64_t have = bv_disk_bitmap_get_run_total(t->bitmaps[f], nullptr);
      error_stack* e = nullptr;
      if (have > want) {
        BP_LOG(log, LOG_WARNING, "Cluster table data file too large for flag \"%s\", correcting...", kDisplay[f]);
        uint64_t before = bv_disk_bitmap_disk_size(t->bitmaps[f]);
        e = bv_disk_bitmap_truncate_reserve(t->bitmaps[f], want, nullptr);
        uint64_t after = bv_disk_bitmap_disk_size(t->bitmaps[f]);
        // Tested first because the difference is unsigned and would wrap if the file had not
        // become smaller.
        if (after < before && stats != nullptr)
          bp_statistics_subtract(stats, log, BP_STAT_DISK, static_cast<int64_t>(before - after));
      } else if (have < want && !(f == 0 && reuse_off)) {
        if (!quiet_missing)
          BP_LOG(log, LOG_WARNING, "Cluster table data file too small for flag \"%s\", correcting...", kDisplay[f]);
        std::unique_ptr<bv_bitmap, void (*)(bv_bitmap*)> scratch(bv_bitmap_create(L), bv_bitmap_destroy);
        uint64_t added = 0;
        // Touches the last wanted run; the bits read are thrown away, and what counts is the
        // growth reported in added. As have is below want, want is at least 1 and want - 1 cannot
        // wrap.
        e = bv_disk_bitmap_read_run(t->bitmaps[f], scratch.get(), want - 1, nullptr, log, &added);
        Stat(t, BP_STAT_DISK, static_cast<int64_t>(added));
        if (e != nullptr && errstack_code(e) == BV_DISK_BITMAP_RUN_DAMAGED) {
          errstack_add(e, "Cluster table run %lu read for %s encountered corruption. Ignored.",
                       static_cast<unsigned long>(want - 1), kDisplay[f]);
          BP_LOG(log, LOG_WARNING, "%s", errstack_to_text(e, kErrstackSingleLine));
          errstack_destroy(e);
          e = nullptr;
        }
        Stat(t, BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT, 1);
      }
      if (e != nullptr) {
        errstack_add(e, "Error creating cluster table.");
        e = errstack_chain(e, CloseBitmaps(t));
        Free(t);
        return e;
      }
    }
  }
  *out = t;
  return nullptr;
}

// Writes the runs while the bitmaps are open, closes the files, then frees the memory. Errors are
// gathered and the table is gone even when some are returned. Nobody may use the table, its port
// or an iterator on it during or after this call.
error_stack* bp_cluster_table_destroy(bp_cluster_table* t) {
  Check(t);
  error_stack* errors = nullptr;
  {
    Hold hold(t);
    errors = FlushMask(t, BP_CLUSTER_TABLE_ALL);
  }
  errors = errstack_chain(errors, CloseBitmaps(t));
  {
    Hold hold(t);
    FreeAll(t, false);
  }
  if (errors != nullptr) errstack_add(errors, "Error destroying cluster table.");
  t->port.reset();
  Free(t);
  return errors;
}

error_stack* bp_cluster_table_flush(bp_cluster_table* t) {
  Hold hold(t);
  error_stack* e = FlushMask(t, BP_CLUSTER_TABLE_ALL);
  if (e != nullptr) errstack_add(e, "Error flushing cluster table.");
  return e;
}

// The sync is tried on every bitmap even if the flush failed, so that what was written still gets
// synced. All errors come back in one chain.
error_stack* bp_cluster_table_flush_and_sync(bp_cluster_table* t) {
  Hold hold(t);
  error_stack* errors = FlushMask(t, BP_CLUSTER_TABLE_ALL);
  if (errors != nullptr) errstack_add(errors, "Error flushing cluster table.");
  for (auto* b : t->bitmaps) {
    error_stack* e = bv_disk_bitmap_sync(b, nullptr, t->log);
    if (e != nullptr) {
      errstack_add(e, "Error syncing cluster table.");
      errors = errstack_chain(errors, e);
    }
  }
  return errors;
}

// Frees memory without writing: dirty runs stay because their changes exist nowhere else, and
// pinned runs stay because they were asked to. The runs are listed first, so the cache is not
// changed under the iterator.
void bp_cluster_table_drop_clean_runs(bp_cluster_table* t) {
  Hold hold(t);
  std::vector<Run*> drop;
  bv_cache_iterator it;
  bv_cache_iterator_init(t->cache, BV_CACHE_ITERATE_FROM_BACK, &it);
  while (void* v = bv_cache_iterator_next(&it)) {
    Run* r = *static_cast<Run**>(v);
    if (!r->pinned && r->dirty == 0) drop.push_back(r);
  }
  bv_cache_iterator_finalise(&it);
  for (Run* r : drop) {
    Key k = MakeKey(r->flag, r->first);
    bv_cache_remove(t->cache, &k);
    FreeRun(r);
  }
}

uint32_t bp_cluster_table_get_highest_cluster(bp_cluster_table* t) {
  Hold hold(t);
  return t->highest;
}

uint32_t bp_cluster_table_run_length(bp_cluster_table* t) {
  Check(t);
  return t->run_length;
}

error_stack* bp_cluster_table_set_flags(bp_cluster_table* t, uint32_t number, uint32_t mask, bool value,
                                        uint32_t mode) {
  Hold hold(t);
  return SetFlagsLocked(t, number, mask, value, mode);
}

error_stack* bp_cluster_table_set_flags_range(bp_cluster_table* t, uint32_t first, uint32_t last, uint32_t mask,
                                              bool value, uint32_t mode) {
  Hold hold(t);
  // This value means "up to the highest cluster". Raising highest to first beforehand keeps the
  // range from being empty: first 50 with highest 30 gives 50-50.
  if (last == 0xffffffff) {
    RaiseHighest(t, first);
    last = t->highest;
  }
  CheckRange(first, last);
  RaiseHighest(t, last);
  // A 64-bit counter, so the loop ends even if last is the largest 32-bit number. On an error, the
  // clusters before the failing one keep their new flags.
  for (uint64_t n = first; n <= last; ++n)
    if (error_stack* e = SetFlagsLocked(t, static_cast<uint32_t>(n), mask, value, mode)) return e;
  return nullptr;
}

error_stack* bp_cluster_table_apply_flags(bp_cluster_table* t, uint32_t number, uint32_t word, uint32_t mask,
                                          uint32_t mode) {
  Hold hold(t);
  CheckMask(mask);
  // Splits the word into flags to set and flags to clear; those outside mask are left alone. Word
  // 0x05 with mask 0x07 sets 0x05 and clears 0x02. An empty half is skipped because SetFlagsLocked
  // refuses a mask of 0.
  uint32_t on = word & mask;
  uint32_t off = ~word & mask;
  if (on != 0)
    if (error_stack* e = SetFlagsLocked(t, number, on, true, mode)) return e;
  if (off != 0) return SetFlagsLocked(t, number, off, false, mode);
  return nullptr;
}

error_stack* bp_cluster_table_get_flags(bp_cluster_table* t, uint32_t number, uint32_t* word) {
  Hold hold(t);
  CheckNumber(number);
  *word = 0;
  for (int f = 0; f < kFlags; ++f) {
    Run* r = nullptr;
    if (error_stack* e = GetRun(t, 1u << f, number, &r)) return e;
    // The bit is taken before the next round, as loading the next flag's run may evict this one.
    if (bv_bitmap_test(r->bits, BitOf(t, number))) *word |= 1u << f;
  }
  return nullptr;
}

error_stack* bp_cluster_table_test_flag(bp_cluster_table* t, uint32_t number, uint32_t mask, bool all, bool* out) {
  Hold hold(t);
  uint32_t answer = 0;
  if (error_stack* e = TestLocked(t, number, mask, all, false, &answer)) return e;
  if (answer > 1) BV_FAIL("Unexpected non-Boolean result returned.");
  *out = answer == 1;
  return nullptr;
}

// Answers from cached runs alone: 0, 1, or 2 for "not known without a read". No disk is touched in
// this mode, so an error stack here would break a rule.
uint32_t bp_cluster_table_test_cached(bp_cluster_table* t, uint32_t number, uint32_t mask, bool all) {
  Hold hold(t);
  uint32_t answer = 0;
  if (error_stack* e = TestLocked(t, number, mask, all, true, &answer)) {
    errstack_destroy(e);
    BV_FAIL("Unexpected error stack.");
  }
  return answer;
}

error_stack* bp_cluster_table_update_flag(bp_cluster_table* t, uint32_t number, uint32_t flag, bool value,
                                          bool* changed) {
  Hold hold(t);
  CheckSingle(flag);
  CheckNumber(number);
  *changed = false;
  Run* r = nullptr;
  if (error_stack* e = GetRun(t, flag, number, &r)) return e;
  if (bv_bitmap_test(r->bits, BitOf(t, number)) == value) {
    // The cluster becomes known even when its flag already had the right value, just as
    // SetFlagsLocked does for a change.
    RaiseHighest(t, number);
    return nullptr;
  }
  *changed = true;
  return SetFlagsLocked(t, number, flag, value, BP_CLUSTER_TABLE_UPDATE);
}

error_stack* bp_cluster_table_find(bp_cluster_table* t, uint32_t first, uint32_t last, uint32_t mask, bool value,
                                   uint32_t* out) {
  Hold hold(t);
  return FindLocked(t, first, last, mask, value, out);
}

void bp_cluster_table_locate(bp_cluster_table* t, uint32_t number, uint32_t* run_first, uint32_t* bit) {
  Check(t);
  CheckNumber(number);
  *run_first = RunFirst(t, number);
  *bit = BitOf(t, number);
}

// Picks the run with the most clusters whose flag has value, leaving out the excluded ones. Only
// runs present in the file are compared. With no runs there, it returns first 1 and the count the
// default gives when the flag is clear.
error_stack* bp_cluster_table_best_run(bp_cluster_table* t, const bv_range_list* exclusions, uint32_t flag,
                                       bool value, uint32_t* first, uint32_t* count) {
  Hold hold(t);
  CheckSingle(flag);
  int f = FlagIndex(flag);
  uint64_t runs = bv_disk_bitmap_get_run_total(t->bitmaps[f], nullptr);
  *first = 1;
  *count = value ? 0 : t->run_length;
  if (runs == 0) return nullptr;
  uint64_t best = 0;
  uint64_t best_run = 0;
  bool any = false;
  for (uint64_t ri = 0; ri < runs; ++ri) {
    uint64_t n = 0;
    if (error_stack* e = RunCountExcluding(t, exclusions, f, ri, value, &n)) return e;
    if (n > 0xfffffffe) BV_FAIL("Too many bits for 1 flag.");
    // Strictly greater, so the lowest run wins a tie: counts 5, 9, 9 with runs of 1000 give first
    // 1001. The any test lets run 0 be chosen even with a count of 0.
    if (!any || n > best) {
      best = n;
      best_run = ri;
      any = true;
    }
  }
  *first = static_cast<uint32_t>(best_run * t->run_length + 1);
  *count = static_cast<uint32_t>(best);
  return nullptr;
}

error_stack* bp_cluster_table_pin_runs(bp_cluster_table* t, uint32_t first, uint32_t last, uint32_t flag,
                                       bool pinned) {
  Hold hold(t);
  CheckSingle(flag);
  CheckRange(first, last);
  // Loads each run that is not cached, then marks it. If a read fails, the runs before it keep the
  // new state.
  for (uint64_t ri = RunIndex(t, first); ri <= RunIndex(t, last); ++ri) {
    Run* r = nullptr;
    if (error_stack* e = GetRun(t, flag, static_cast<uint32_t>(ri * t->run_length + 1), &r)) return e;
    r->pinned = pinned;
  }
  return nullptr;
}

// Clears one flag for every cluster above number, as far as the file's runs reach, which may be
// beyond the highest known cluster. With runs of 1000, 3 runs and number 1500, it looks at
// 1501-3000. *changed tells whether any bit was found set.
error_stack* bp_cluster_table_clear_flag_above(bp_cluster_table* t, uint32_t number, uint32_t flag, bool* changed) {
  Hold hold(t);
  CheckSingle(flag);
  *changed = false;
  int f = FlagIndex(flag);
  uint64_t runs = bv_disk_bitmap_get_run_total(t->bitmaps[f], nullptr);
  if (runs == 0 || number == 0xffffffff) return nullptr;
  uint64_t end = runs * t->run_length;
  if (end > 0xffffffffull) BV_FAIL("Disk bitmap too big.");
  for (uint64_t n = uint64_t{number} + 1; n <= end; ++n) {
    Run* r = nullptr;
    if (error_stack* e = GetRun(t, flag, static_cast<uint32_t>(n), &r)) return e;
    if (!bv_bitmap_test(r->bits, BitOf(t, static_cast<uint32_t>(n)))) continue;
    *changed = true;
    if (error_stack* e = SetFlagsLocked(t, static_cast<uint32_t>(n), flag, false, BP_CLUSTER_TABLE_UPDATE)) return e;
  }
  return nullptr;
}

bool bp_cluster_table_verify_pending(bp_cluster_table* t) {
  Hold hold(t);
  return t->verify_pending;
}

void bp_cluster_table_verify_done(bp_cluster_table* t) {
  Hold hold(t);
  t->verify_pending = false;
  t->quiet_stale = false;
}

uint64_t bp_cluster_table_memory_size(bp_cluster_table* t) {
  Hold hold(t);
  // Counts only the bitmaps' bits: 3 cached runs of 8000 bits give 3000 bytes.
  return bv_cache_used_count(t->cache) * (t->run_length / 8);
}

uint64_t bp_cluster_table_disk_size(bp_cluster_table* t) {
  Hold hold(t);
  uint64_t total = 0;
  for (auto* b : t->bitmaps) total += bv_disk_bitmap_disk_size(b);
  return total;
}

// The port belongs to the table and dies with it, so the caller must not free it.
bp::ClusterTable* bp_cluster_table_port(bp_cluster_table* t) {
  Check(t);
  return t->port.get();
}

bp_cluster_table_iterator* bp_cluster_table_iterator_create(bp_cluster_table* t, uint32_t mask) {
  Check(t);
  CheckMask(mask);
  auto* it = new bp_cluster_table_iterator;
  it->table = t;
  it->mask = mask;
  return it;
}

namespace {
void CheckIterator(const bp_cluster_table_iterator* it) {
  if (it == nullptr) BV_FAIL("NULL.");
  if (it->magic1 != kIterMagic1) BV_FAIL("Mag1.");
  if (it->magic2 != kIterMagic2) BV_FAIL("Mag2.");
}
}  // namespace

// Returns flagged clusters in ascending order, then 0. Each call searches the table as it is now:
// a cluster flagged ahead of the position is found, one flagged behind it is not. The position
// stays put at the end, so a later call can find newer clusters.
error_stack* bp_cluster_table_iterator_next(bp_cluster_table_iterator* it, uint32_t* number) {
  CheckIterator(it);
  Hold hold(it->table);
  *number = 0;
  if (it->position >= it->table->highest) return nullptr;
  uint32_t found = 0;
  if (error_stack* e = FindLocked(it->table, it->position + 1, it->table->highest, it->mask, true, &found)) return e;
  if (found != 0) {
    it->position = found;
    ++it->returned;
  }
  *number = found;
  return nullptr;
}

// Gives the whole number of matches, not just the rest: after 2 clusters returned with 3 still
// ahead it gives 5. The sum stays the same while iterating as long as the flags do not change.
error_stack* bp_cluster_table_iterator_count(bp_cluster_table_iterator* it, uint32_t* count) {
  CheckIterator(it);
  if (count == nullptr) BV_FAIL("Count pointer is NULL");
  Hold hold(it->table);
  uint64_t rest = 0;
  if (error_stack* e = CountFlaggedLocked(it->table, it->position, it->mask, &rest)) return e;
  *count = static_cast<uint32_t>(rest + it->returned);
  return nullptr;
}

void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator* it) {
  CheckIterator(it);
  it->magic1 = kIterDead1;
  it->magic2 = kIterDead2;
  delete it;
}

// True when the directory and at least one of the six files exist. A missing path, or one that is
// not a directory, is a plain "no" and not an error; errors are for checks that could not be made.
error_stack* bp_cluster_table_exists(const char* cluster_directory, bool* exists) {
  *exists = false;
  auto fail = [&](error_stack* e) {
    errstack_add(e, "Error determining the existence of a cluster table at \"%s\".", cluster_directory);
    return e;
  };
  std::string top = cluster_directory;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  bool present = false;
  ft_k kind = 0;
  if (error_stack* e = file_exists(top.c_str(), &present)) return fail(e);
  if (!present) return nullptr;
  if (error_stack* e = file_get_type(top.c_str(), top.size(), true, &kind)) return fail(e);
  if (kind != FT_DIRECTORY) return nullptr;
  std::string dir = TableDirectory(cluster_directory);
  // Without the trailing slash, so the checks get the path of the directory itself.
  std::string bare = dir.substr(0, dir.size() - 1);
  if (error_stack* e = file_exists(bare.c_str(), &present)) return fail(e);
  if (!present) return nullptr;
  if (error_stack* e = file_get_type(bare.c_str(), bare.size(), true, &kind)) {
    errstack_add(e, "Could not determine the type of \"%s\".", dir.c_str());
    return fail(e);
  }
  if (kind != FT_DIRECTORY) return nullptr;
  for (const char* name : kFileNames) {
    bool found = false;
    if (error_stack* e = bv_disk_bitmap_exists((dir + name).c_str(), nullptr, nullptr, &found)) return fail(e);
    if (found) {
      *exists = true;
      return nullptr;
    }
  }
  return nullptr;
}

// Works without an open table, so it reports disk growth directly and not through Stat. It stops
// at the first error, and files already made stay.
error_stack* bp_cluster_table_create_files(bp_statistics_t* stats, bv_log* log, const char* cluster_directory) {
  std::string dir = TableDirectory(cluster_directory);
  if (error_stack* e = CreateDirectory(stats, log, dir)) return e;
  for (const char* name : kFileNames) {
    std::string path = dir + name;
    uint64_t added = 0;
    error_stack* e = bv_disk_bitmap_create_files(path.c_str(), nullptr, log, &added);
    if (stats != nullptr && added != 0) bp_statistics_add(stats, log, BP_STAT_DISK, static_cast<int64_t>(added));
    if (e != nullptr) {
      errstack_add(e, "Error creating cluster table file \"%s\".", path.c_str());
      return e;
    }
  }
  return nullptr;
}

// Tries all six files even after a failure and returns the errors as one chain. The directory
// itself is left in place.
error_stack* bp_cluster_table_delete_files(const char* cluster_directory) {
  std::string dir = TableDirectory(cluster_directory);
  error_stack* errors = nullptr;
  for (const char* name : kFileNames) {
    std::string path = dir + name;
    if (error_stack* e = bv_disk_bitmap_delete(path.c_str())) {
      errstack_add(e, "Error deleting cluster table file \"%s\".", path.c_str());
      errors = errstack_chain(errors, e);
    }
  }
  return errors;
}

std::string bp_cluster_table_dump_title(const std::vector<uint32_t>* numbers) {
  if (numbers == nullptr) return "Dumping cluster table flags for each cluster.";
  std::string s = "Dumping cluster table flags for cluster";
  if (numbers->empty()) return s;
  if (numbers->size() > 1) s += "s";
  // A comma follows each number but the last, which gets a full stop: 3 and 7 give "clusters 3,
  // 7." and a lone 7 gives "cluster 7."
  for (size_t i = 0; i < numbers->size(); ++i)
    s += " " + std::to_string((*numbers)[i]) + (i + 1 == numbers->size() ? "." : ",");
  return s;
}
