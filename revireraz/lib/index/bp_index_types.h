// Types shared by the blocklet index's cycle layer: index entries, the
// cache modes a cycle can be held in, the lookup context a cycle lock
// carries from a lookup to the add that follows it, the caller's match
// check, the memory figures the caches report, and the BLOB-budget hook of
// single-bucket reads.
#pragma once

#include <cstdint>

struct bv_log;
struct error_stack;

// One index entry: an index key and the cluster holding a blocklet with
// that key. Packed: 12 bytes, as in a bucket slot and in index_cache.dat.
// Cluster 0 marks an empty slot and is never a real entry.
struct __attribute__((packed)) bp_cycle_entry {
  uint64_t key;
  uint32_t cluster;
};
static_assert(sizeof(bp_cycle_entry) == 12);

inline constexpr uint32_t BP_CLUSTER_NONE = 0;

// Where a cycle's entries live while the index is open.
enum bp_index_cache_mode : uint32_t {
  BP_INDEX_CACHE_DISK = 0,      // on disk, searched bucket by bucket
  BP_INDEX_CACHE_HYBRID = 1,    // on disk, recent changes and a Bloom filter in memory
  BP_INDEX_CACHE_MEMORY = 2,    // the whole image in memory
  BP_INDEX_CACHE_COMPACT = 3,   // in memory, in a bucket array sized to the entries
  BP_INDEX_CACHE_EXTENDED = 4,  // on disk (a RAM disk): even the probe reads buckets
};
inline constexpr uint32_t BP_INDEX_CACHE_MODE_LAST = 4;

// Left by a lookup for the add of the same key that may follow it under the
// same cycle lock: the key, and the bucket where a new entry belongs.
struct bp_lookup_context {
  uint64_t key;
  uint32_t bucket;
};

// The caller's check that a candidate cluster really holds the blocklet
// looked up. Sets *matched; an error stack ends the lookup.
using bp_match_function = error_stack* (*)(void* user, bv_log* log, const void* blocklet, uint32_t cluster,
                                           bool* matched);

// Answers of a probe (a lookup that reads nothing from disk).
enum bp_probe_status : uint32_t {
  BP_PROBE_FOUND = 0,    // the cluster is set
  BP_PROBE_ABSENT = 1,   // certainly not in the cycle
  BP_PROBE_UNKNOWN = 2,  // only the disk can tell
};

// Memory figures (bytes) of the index, filled by the caches and read by the
// revireraz's memory report. The caller zeroes the record.
struct bp_index_memory_usage {
  uint64_t total;
  uint64_t fixed_overhead;
  uint64_t bitmap;
  uint64_t write_cache;
  uint64_t in_memory_cycles;
  uint64_t per_cycle;
  uint64_t reserved[8];  // figures of the revireraz's own report
};

// BLOB budgets limit the disk operations one store may cause (the reader's
// port of the cluster engine). Bucket reads charge operation kind 2
// ("IndexBucketReads") to the budget they are given; a null budget charges
// nothing.
namespace bp {
class BlobBudget;
}  // namespace bp
inline constexpr uint32_t BP_BLOB_BUDGET_INDEX_BUCKET_READS = 2;
