// The two bucket walks every form of a cycle shares (private): the lookup
// walk from a key's home bucket, and the pull-back of overflowed entries
// after a deletion. A full image, a bucket read from disk at a time and the
// compact bucket array differ only in how a bucket is reached and in the
// bucket count.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/index/bp_cycle.h"

// Where a lookup walk ended.
struct bp_bucket_walk {
  bool matched = false;
  uint32_t bucket = 0;  // the match's bucket, the first with room, or home when all were full
  uint32_t slot = 0;    // the match's slot
  uint32_t cluster = 0;
  uint32_t full_buckets = 0;  // full buckets passed without a match
  bool all_full = false;
  bool match_failed = false;  // the returned error came from the match function
};

// Visits buckets from home while they are full, at most bucket_count of
// them; fetch(b, &bucket) yields bucket b (or an error). For each slot of
// the key (cluster set) the match function decides; none given matches
// nothing. The context's bucket follows the walk; after bucket_count full
// buckets it is home again.
template <typename Fetch>
error_stack* bp_walk_buckets(uint32_t home, uint32_t bucket_count, uint64_t key, const void* blocklet, bv_log* log,
                             bp_match_function match, void* user, Fetch fetch, bp_lookup_context* context,
                             bp_bucket_walk* out) {
  *out = bp_bucket_walk{};
  uint32_t b = home;
  for (uint32_t visited = 0; visited < bucket_count; ++visited) {
    bp_bucket* bucket = nullptr;
    error_stack* error = fetch(b, &bucket);
    if (error != nullptr) return error;
    if (context != nullptr) context->bucket = b;
    uint32_t n = bp_bucket_get_count(bucket);
    for (uint32_t s = 0; s < n && match != nullptr; ++s) {
      bp_cycle_entry e = bucket->slots[s];
      if (e.key != key || e.cluster == BP_CLUSTER_NONE) continue;
      bool matched = false;
      error = match(user, log, blocklet, e.cluster, &matched);
      if (error != nullptr) {
        out->match_failed = true;
        return error;
      }
      if (matched) {
        out->matched = true;
        out->bucket = b;
        out->slot = s;
        out->cluster = e.cluster;
        return nullptr;
      }
    }
    if (n < BP_BUCKET_SLOTS) {
      out->bucket = b;
      return nullptr;
    }
    ++out->full_buckets;
    b = (b + 1) % bucket_count;
  }
  out->all_full = true;
  out->bucket = home;
  if (context != nullptr) context->bucket = home;
  return nullptr;
}

// The first occupied slot of bucket whose home (home(key)) lies outside the
// circular range hole + 1 .. scanned: an entry that overflowed past the hole
// and may move back into it.
template <typename Home>
bp_cycle_entry* bp_find_movable_entry(bp_bucket* bucket, uint32_t scanned, uint32_t hole, uint32_t bucket_count,
                                      Home home) {
  uint32_t n = bp_bucket_get_count(bucket);
  uint32_t after_hole = (hole + 1) % bucket_count;
  for (uint32_t i = 0; i < n; ++i) {
    bp_cycle_entry e = bucket->slots[i];
    if (e.cluster == BP_CLUSTER_NONE) continue;
    if (!bp_index_in_circular_range(after_hole, scanned, home(e.key))) return &bucket->slots[i];
  }
  return nullptr;
}

// After an entry left the full bucket hole: walks the following buckets
// while they were full, moving back each overflowed entry whose home lies
// at or before the current hole, so that every entry stays reachable from
// its home by the walk above.
template <typename BucketAt, typename Home>
void bp_pull_back_overflow(uint32_t hole, uint32_t bucket_count, BucketAt bucket_at, Home home) {
  uint32_t start = hole;
  for (uint32_t i = (hole + 1) % bucket_count; i != start; i = (i + 1) % bucket_count) {
    bp_bucket* bucket = bucket_at(i);
    bool full = bp_bucket_is_full(bucket);
    bp_cycle_entry* movable = bp_find_movable_entry(bucket, i, hole, bucket_count, home);
    if (movable != nullptr) {
      bp_cycle_entry e = *movable;
      bp_bucket_add_entry(bucket_at(hole), nullptr, e.cluster, e.key);
      bool moved = bp_bucket_delete_entry(bucket, nullptr, e.cluster, e.key, false);
      BV_ASSERT(moved, "Overflow entry disappeared!");
      hole = i;
    }
    if (!full) break;
  }
}
