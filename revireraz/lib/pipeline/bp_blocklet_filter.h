// The blocklet filter: Bloom filters of the blocklet hashes that BLOBs
// reference, grouped by cluster, for the liberate pass. The pass rebuilds
// the filter for its clusters, adds every stored BLOB to it, then corrects
// each cluster's reference counts by it: a blocklet the filter cannot
// contain is not referenced by any BLOB. BLOBs being stored are registered
// as partial BLOBs so that a rebuild counts their blocklets too.
//
// Layout: at most 128 map entries, each a bitmap of 7 x ceil(n x
// blocklets per cluster / entries) bits; the i-th cluster of a rebuild goes
// to entry i mod entries. A cluster's own bit is cityhash64(its number as 4
// little-endian bytes) mod the bitmap size; a blocklet hash (at least 16
// bytes) has four bits, the little-endian 64-bit words at byte offsets 0,
// 2, 5 and 8, each mod the bitmap size. A cluster outside the filter may
// contain anything.
//
// Lock rules: rebuild holds the shared mutex "Blocklet Filter" as writer,
// every other operation as reader; each map entry's mutex guards its
// bitmap; the partial BLOB list has its own mutex, taken by rebuild only
// after the writer lock is released. Safe for concurrent use.
#pragma once

#include <cstdint>

struct bp_blob_blocklet_list;
struct bp_blocklet_filter;
struct bp_cluster;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

namespace bp {

// A BLOB as the filter reads it: its blocklet list, read under the BLOB's
// own lock.
class FilterBlob {
 public:
  virtual ~FilterBlob() = default;
  // Calls read with the BLOB's blocklet list; returns read's result or the
  // error of getting at the list.
  using Reader = error_stack* (*)(void* context, const bp_blob_blocklet_list* list);
  [[nodiscard]] virtual error_stack* read_blocklets(bv_log* log, Reader read, void* context) = 0;
};

}  // namespace bp

// An empty filter (no cluster in it) sized for initial_clusters; a shared
// mutex that cannot be made stops the process.
[[nodiscard]] bp_blocklet_filter* bp_blocklet_filter_create(uint64_t initial_clusters, uint64_t blocklets_per_cluster);
void bp_blocklet_filter_destroy(bp_blocklet_filter* filter);
void bp_blocklet_filter_check(const bp_blocklet_filter* filter);

// Empties the filter for the given clusters (elements of element_size
// bytes whose first 4 bytes are the number, host order), or with clusters
// NULL for clusters 0 .. n - 1 of the largest count seen; then adds every
// partial BLOB (the first error is returned). A cluster listed twice stops
// the process.
[[nodiscard]] error_stack* bp_blocklet_filter_rebuild(bp_blocklet_filter* filter, const void* clusters,
                                                      uint64_t count, uint64_t element_size, bv_log* log);
// Adds every blocklet of the BLOB whose cluster is in the filter.
[[nodiscard]] error_stack* bp_blocklet_filter_add_blob(bp_blocklet_filter* filter, bp::FilterBlob* blob, bv_log* log);
// The same for a blocklet list the caller holds still.
void bp_blocklet_filter_add_list(bp_blocklet_filter* filter, const bp_blob_blocklet_list* list);
// width must be at least 16 ("Hash width is too small.").
void bp_blocklet_filter_add_hash(bp_blocklet_filter* filter, const uint8_t* hash, uint64_t width, uint32_t cluster);
bool bp_blocklet_filter_may_contain(bp_blocklet_filter* filter, const uint8_t* hash, uint64_t width,
                                    uint32_t cluster);
// Sets the reference count of each blocklet of the cluster that disagrees
// with the filter to 1 (may be referenced) or 0 (is not); a cluster whose
// own bit is clear loses every reference. Nothing for a cluster outside the
// filter. The caller has the cluster checked out.
void bp_blocklet_filter_apply_to_cluster(bp_blocklet_filter* filter, bp_cluster* cluster, bp_statistics_t* stats,
                                         bv_log* log);
// A store enters the partial list when it starts and leaves it when it
// finishes or is destroyed; blob must stay alive while listed. A rebuild
// reads the listed BLOBs under the list's mutex, so neither call may be
// made while holding the BLOB's own lock.
void bp_blocklet_filter_add_partial(bp_blocklet_filter* filter, bp::FilterBlob* blob);
void bp_blocklet_filter_remove_partial(bp_blocklet_filter* filter, bp::FilterBlob* blob);
// Bits of each map entry's bitmap, and the number of entries in use.
uint64_t bp_blocklet_filter_bitmap_bits(bp_blocklet_filter* filter);
uint64_t bp_blocklet_filter_entry_count(bp_blocklet_filter* filter);
