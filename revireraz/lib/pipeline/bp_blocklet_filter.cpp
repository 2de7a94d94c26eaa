/*
 * Keeps, for a chosen set of clusters, bitmaps recording which blocklet hashes BLOBs use, and
 * brings the clusters' reference counts into line with them. A rebuild maps the clusters to
 * entries and clears the bitmaps; adding BLOBs, lists or single hashes then sets bits, and queries
 * or the cluster pass test them. Bits are only ever set between rebuilds, so a wrong answer can
 * only be a false "may contain". Apply the filter to a cluster only after every BLOB has been
 * added, since a missing one looks like an unused blocklet.
 */
#include "revireraz/lib/pipeline/bp_blocklet_filter.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/cityhash.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"

namespace {

constexpr uint32_t kMagic1 = 0x2192dd88, kMagic2 = 0xf1769ae3;
constexpr uint32_t kDead1 = 0x0e89651c, kDead2 = 0xde6d2277;
constexpr uint64_t kEntries = 128;
constexpr uint64_t kBitsPerBlocklet = 7;
// The four 8-byte words overlap, covering bytes 0-7, 2-9, 5-12 and 8-15. The last one ends at byte
// 15, which is why widths below 16 are refused.
constexpr uint64_t kHashOffsets[4] = {0, 2, 5, 8};

struct MapEntry {
  bv_mutex* mutex = nullptr;
  std::vector<uint64_t> bits;
};

// Starts at p[7] so that p[0] ends up lowest, whatever the host's byte order: bytes 01 02 followed
// by six zeros give 0x0201, or 513. Needs 8 readable bytes but no alignment.
uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// size must not be zero. Callers get here only after Find has returned an entry, and a rebuild
// fills the table only together with a nonzero bitmap size.
uint64_t ClusterBit(uint32_t cluster, uint64_t size) {
  const uint8_t le[4] = {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8),
                         static_cast<uint8_t>(cluster >> 16), static_cast<uint8_t>(cluster >> 24)};
  return cityhash64(le, 4) % size;
}

bool Test(const std::vector<uint64_t>& bits, uint64_t bit) { return (bits[bit / 64] >> (bit % 64)) & 1; }
void Set(std::vector<uint64_t>& bits, uint64_t bit) { bits[bit / 64] |= 1ULL << (bit % 64); }

}  // namespace

struct bp_blocklet_filter {
  uint32_t magic1 = kMagic1;
  mutex_shared* lock = nullptr;                 // "Blocklet Filter"
  std::unordered_map<uint32_t, uint32_t> table;  // cluster -> map entry (writer lock)
  // Tracks the count the table was reserved for. It starts equal to largest and grows with it.
  uint64_t table_capacity = 0;
  MapEntry entries[kEntries];
  uint64_t used_entries = 0;
  // One size shared by all entries, so a bit position is computed the same way whichever entry it
  // falls in.
  uint64_t bitmap_bits = 0;
  // Never shrinks: a rebuild for fewer clusters leaves it alone, and a rebuild without a list
  // covers this many.
  uint64_t largest = 0;
  uint64_t blocklets_per_cluster = 0;
  // Borrowed pointers: destroying the filter does not touch the BLOBs.
  std::list<bp::FilterBlob*> partial;  // partial_mutex
  bv_mutex* partial_mutex = nullptr;    // "Blocklet filter partial BLOB list"
  uint32_t magic2 = kMagic2;
};

namespace {

// The entry of a cluster in the filter, or NULL (reader lock held).
MapEntry* Find(bp_blocklet_filter* f, uint32_t cluster) {
  auto it = f->table.find(cluster);
  return it == f->table.end() ? nullptr : &f->entries[it->second];
}

void SetHashBits(bp_blocklet_filter* f, MapEntry* e, const uint8_t* hash) {
  for (uint64_t at : kHashOffsets) Set(e->bits, Le64(hash + at) % f->bitmap_bits);
}

bool HasHashBits(const bp_blocklet_filter* f, const MapEntry* e, const uint8_t* hash) {
  for (uint64_t at : kHashOffsets)
    if (!Test(e->bits, Le64(hash + at) % f->bitmap_bits)) return false;
  return true;
}

// Adds a blocklet list (reader lock held).
void AddList(bp_blocklet_filter* f, const bp_blob_blocklet_list* list) {
  uint64_t width = bp_blob_blocklet_list_get_hash_width(list);
  if (width < 16) BV_FAIL("Hash width is too small.");
  std::unique_ptr<bp_blob_blocklet, void (*)(bp_blob_blocklet*)> b(bp_blob_blocklet_create_for_list(list),
                                                                    bp_blob_blocklet_destroy);
  std::vector<uint8_t> hash(width);
  MapEntry* held = nullptr;
  uint32_t current = 0;
  bool first = true;
  uint64_t count = bp_blob_blocklet_list_get_count(list);
  for (uint64_t i = 0; i < count; ++i) {
    bp_blob_blocklet_list_get_entry(list, i, b.get());
    uint32_t cluster = bp_blob_blocklet_get_cluster(b.get());
    if (first || cluster != current) {
      // Release the old entry before taking the next. Clusters can share an entry, so holding on
      // could mean locking the same mutex twice, and with at most one held, two threads adding
      // lists cannot deadlock on each other's entries.
      if (held != nullptr) bv_mutex_unlock(held->mutex);
      held = nullptr;
      first = false;
      current = cluster;
      // Pattern blocklets (cluster 0) and clusters outside the filter are
      // not counted.
      if (cluster != 0) held = Find(f, cluster);
      if (held != nullptr) {
        bv_mutex_lock(held->mutex);
        // Without this bit the cluster counts as unreferenced, and its hash bits are not even
        // looked at.
        Set(held->bits, ClusterBit(cluster, f->bitmap_bits));
      }
    }
    if (held == nullptr) continue;
    bp_blob_blocklet_copy_hash(b.get(), hash.data(), width);
    SetHashBits(f, held, hash.data());
  }
  if (held != nullptr) bv_mutex_unlock(held->mutex);
}

error_stack* ReadList(void* context, const bp_blob_blocklet_list* list) {
  // Calls AddList directly because add_blob already holds the reader lock; the public add_list
  // would take it a second time.
  AddList(static_cast<bp_blocklet_filter*>(context), list);
  return nullptr;
}

}  // namespace

void bp_blocklet_filter_check(const bp_blocklet_filter* f) {
  if (f == nullptr) BV_FAIL("blocklet_filter is NULL.");
  if (f->magic1 != kMagic1) BV_FAIL("Blocklet filter MAG1.");
  if (f->magic2 != kMagic2) BV_FAIL("Blocklet filter MAG2.");
}

bp_blocklet_filter* bp_blocklet_filter_create(uint64_t initial_clusters, uint64_t blocklets_per_cluster) {
  auto* f = new bp_blocklet_filter();
  f->lock = mutex_shared_create("Blocklet Filter", kBvMutexRankNone);
  if (f->lock == nullptr) BV_FAIL("Shared mutex initialise.");
  for (uint64_t i = 0; i < kEntries; ++i)
    f->entries[i].mutex = bv_mutex_create_printf(kBvMutexRankNone, "blocklet filter map entry %lu",
                                                 static_cast<unsigned long>(i));
  f->partial_mutex = bv_mutex_create("Blocklet filter partial BLOB list", false, kBvMutexRankNone);
  f->largest = initial_clusters;
  f->table.reserve(initial_clusters);
  f->table_capacity = initial_clusters;
  f->blocklets_per_cluster = blocklets_per_cluster;
  return f;
}

void bp_blocklet_filter_destroy(bp_blocklet_filter* f) {
  if (f == nullptr) return;
  bp_blocklet_filter_check(f);
  // The first mark changes before any mutex goes, the second only after the last, so a check made
  // during teardown fails.
  f->magic1 = kDead1;
  for (MapEntry& e : f->entries) bv_mutex_destroy_free(e.mutex);
  bv_mutex_destroy_free(f->partial_mutex);
  mutex_shared_destroy_free(f->lock);
  f->magic2 = kDead2;
  delete f;
}

error_stack* bp_blocklet_filter_rebuild(bp_blocklet_filter* f, const void* clusters, uint64_t count,
                                        uint64_t element_size, bv_log* log) {
  bp_blocklet_filter_check(f);
  mutex_shared_lock(f->lock, kMutexLockExclusive);
  uint64_t n = count;
  if (clusters != nullptr) {
    f->largest = std::max(f->largest, n);
    if (f->table_capacity < n) {
      f->table = std::unordered_map<uint32_t, uint32_t>();
      f->table.reserve(f->largest);
      f->table_capacity = f->largest;
    }
  } else {
    n = f->largest;
    if (f->table_capacity < n) {
      mutex_shared_unlock(f->lock, kMutexLockExclusive);
      BV_FAIL("Filter too small.");
    }
  }
  f->table.clear();
  uint64_t e = std::min<uint64_t>(n, kEntries);
  f->used_entries = e;
  f->bitmap_bits = 0;
  if (e != 0) {
    // Rounds the blocklets per entry up: 129 clusters of 1 blocklet over 128 entries give (129 +
    // 127) / 128 = 2, so 14 bits.
    f->bitmap_bits = kBitsPerBlocklet * ((n * f->blocklets_per_cluster + e - 1) / e);
    // A filter of no blocklets still needs a bit for each cluster.
    if (f->bitmap_bits == 0) f->bitmap_bits = 1;
  }
  // Resizes and zeroes without the entry mutexes, because the writer lock keeps out every
  // operation that would take one. The size is rounded up to whole words: 13678 bits need 214.
  for (MapEntry& entry : f->entries) entry.bits.assign(e == 0 ? 0 : (f->bitmap_bits + 63) / 64, 0);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t number = static_cast<uint32_t>(i);
    // Copied bytewise, so the elements need no particular alignment.
    if (clusters != nullptr) memcpy(&number, static_cast<const uint8_t*>(clusters) + i * element_size, 4);
    // Deals clusters out in turn: with 128 entries, the clusters at positions 0 and 128 share
    // entry 0. The modulo is never by zero, as the loop does not run when n is 0.
    if (!f->table.emplace(number, static_cast<uint32_t>(i % e)).second) {
      mutex_shared_unlock(f->lock, kMutexLockExclusive);
      BV_FAIL("Duplicate cluster number");
    }
  }
  // Must come before the partial BLOBs are added, since add_blob takes this same lock as a reader.
  mutex_shared_unlock(f->lock, kMutexLockExclusive);

  error_stack* first = nullptr;
  // Held over the whole loop so that no BLOB can leave the list while it is being read. This fixes
  // the order: list mutex, then filter lock, then entry mutex.
  bv_mutex_lock(f->partial_mutex);
  for (bp::FilterBlob* blob : f->partial) {
    error_stack* error = bp_blocklet_filter_add_blob(f, blob, log);
    // A failing BLOB does not stop the loop, so the rest are still added. The first error goes to
    // the caller and later ones are freed here.
    if (error != nullptr && first == nullptr)
      first = error;
    else if (error != nullptr)
      errstack_destroy(error);
  }
  bv_mutex_unlock(f->partial_mutex);
  return first;
}

error_stack* bp_blocklet_filter_add_blob(bp_blocklet_filter* f, bp::FilterBlob* blob, bv_log* log) {
  bp_blocklet_filter_check(f);
  mutex_shared_lock(f->lock, kMutexLockShared);
  // The reader lock stays held across the callback, so a rebuild cannot replace the table or
  // bitmaps while the list is being added. The BLOB's own lock is therefore taken inside the
  // filter's.
  error_stack* e = blob->read_blocklets(log, ReadList, f);
  mutex_shared_unlock(f->lock, kMutexLockShared);
  return e;
}

void bp_blocklet_filter_add_list(bp_blocklet_filter* f, const bp_blob_blocklet_list* list) {
  bp_blocklet_filter_check(f);
  mutex_shared_lock(f->lock, kMutexLockShared);
  AddList(f, list);
  mutex_shared_unlock(f->lock, kMutexLockShared);
}

void bp_blocklet_filter_add_hash(bp_blocklet_filter* f, const uint8_t* hash, uint64_t width, uint32_t cluster) {
  bp_blocklet_filter_check(f);
  if (width < 16) BV_FAIL("Hash width is too small.");
  mutex_shared_lock(f->lock, kMutexLockShared);
  MapEntry* e = Find(f, cluster);
  if (e != nullptr) {
    bv_mutex_lock(e->mutex);
    Set(e->bits, ClusterBit(cluster, f->bitmap_bits));
    SetHashBits(f, e, hash);
    bv_mutex_unlock(e->mutex);
  }
  mutex_shared_unlock(f->lock, kMutexLockShared);
}

bool bp_blocklet_filter_may_contain(bp_blocklet_filter* f, const uint8_t* hash, uint64_t width, uint32_t cluster) {
  bp_blocklet_filter_check(f);
  if (width < 16) BV_FAIL("Hash width is too small.");
  mutex_shared_lock(f->lock, kMutexLockShared);
  bool may = true;
  MapEntry* e = Find(f, cluster);
  if (e != nullptr) {
    // Needed for reading too, as other reader lock holders may be setting bits in the same words.
    bv_mutex_lock(e->mutex);
    may = Test(e->bits, ClusterBit(cluster, f->bitmap_bits)) && HasHashBits(f, e, hash);
    bv_mutex_unlock(e->mutex);
  }
  mutex_shared_unlock(f->lock, kMutexLockShared);
  return may;
}

void bp_blocklet_filter_apply_to_cluster(bp_blocklet_filter* f, bp_cluster* cluster, bp_statistics_t* stats,
                                         bv_log* log) {
  bp_blocklet_filter_check(f);
  uint32_t number = bp_cluster_get_number(cluster);
  mutex_shared_lock(f->lock, kMutexLockShared);
  MapEntry* e = Find(f, number);
  if (e != nullptr) {
    bv_mutex_lock(e->mutex);
    bool referenced = Test(e->bits, ClusterBit(number, f->bitmap_bits));
    uint32_t count = bp_cluster_get_blocklet_count(cluster);
    for (uint32_t n = 0; n < count; ++n) {
      bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, n);
      bool may = referenced && HasHashBits(f, e, info.hash);
      // Only whether the count is zero is compared, so a count of 3 on a blocklet that may be in
      // use stays 3, while 0 becomes 1. An unused blocklet with count 1 drops to 0.
      if (may != (info.reference_count != 0))
        bp_cluster_set_blocklet_reference_count(cluster, stats, log, n, may ? 1 : 0, nullptr);
    }
    bv_mutex_unlock(e->mutex);
  }
  mutex_shared_unlock(f->lock, kMutexLockShared);
}

void bp_blocklet_filter_add_partial(bp_blocklet_filter* f, bp::FilterBlob* blob) {
  bp_blocklet_filter_check(f);
  bv_mutex_lock(f->partial_mutex);
  f->partial.push_back(blob);
  bv_mutex_unlock(f->partial_mutex);
}

void bp_blocklet_filter_remove_partial(bp_blocklet_filter* f, bp::FilterBlob* blob) {
  bp_blocklet_filter_check(f);
  bv_mutex_lock(f->partial_mutex);
  // Removes every occurrence of the pointer, and does nothing if it is not listed.
  f->partial.remove(blob);
  bv_mutex_unlock(f->partial_mutex);
}

uint64_t bp_blocklet_filter_bitmap_bits(bp_blocklet_filter* f) {
  bp_blocklet_filter_check(f);
  mutex_shared_lock(f->lock, kMutexLockShared);
  uint64_t bits = f->bitmap_bits;
  mutex_shared_unlock(f->lock, kMutexLockShared);
  return bits;
}

uint64_t bp_blocklet_filter_entry_count(bp_blocklet_filter* f) {
  bp_blocklet_filter_check(f);
  mutex_shared_lock(f->lock, kMutexLockShared);
  uint64_t n = f->used_entries;
  mutex_shared_unlock(f->lock, kMutexLockShared);
  return n;
}
