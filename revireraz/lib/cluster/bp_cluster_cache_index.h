// The cluster cache index: for the 64-bit prefix of a blocklet hash, the
// clusters now in the cluster cache that hold a blocklet with that prefix,
// so that a new blocklet can be matched against cached clusters without the
// blocklet index on disk. A concurrent blocklet map (bp_cluster_ports.h)
// sized for the header capacity of the cache holds the (prefix, cluster)
// pairs.
//
// The cache adds a cluster when it is newly cached (all blocklets, or only
// the referenced ones) and the new blocklets of a check-in, removes and
// re-adds a cluster around a body load or a verification, removes an
// evicted cluster, and removes the unreferenced blocklets of a compaction.
// Additions never evict: once the map holds as many pairs as its capacity,
// additions are refused (one warning) while removals go on.
//
// Thread rule: safe for concurrent use. Additions, removals and look-ups
// share "cluster cache index mutex"; a resize takes it exclusively.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"

struct bp_cluster;
struct bp_cluster_cache_index;
struct bp_states;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct error_stack;

namespace bp {
class BlockletMapMaker;
}

// Map memory per cached cluster: a map of the most blocklets a cluster holds.
uint64_t bp_cluster_cache_index_memory_per_cluster(const bp_settings_t* settings, bp_states* states,
                                                   bp::BlockletMapMaker* maker);
// An index for header_capacity clusters; *out is set only on success. The
// maker must outlive the index. log (may be NULL) receives its warning.
[[nodiscard]] error_stack* bp_cluster_cache_index_create(const bp_settings_t* settings, bp_states* states,
                                                         bv_log* log, uint64_t header_capacity,
                                                         bp::BlockletMapMaker* maker, bp_cluster_cache_index** out);
void bp_cluster_cache_index_destroy(bp_cluster_cache_index* index);
void bp_cluster_cache_index_check(const bp_cluster_cache_index* index);

// Blocklets first .. first + count - 1 of the cluster; all, or only those
// referenced.
void bp_cluster_cache_index_add_range(bp_cluster_cache_index* index, bp_cluster* cluster, uint32_t first,
                                      uint32_t count, bool all);
void bp_cluster_cache_index_add_cluster(bp_cluster_cache_index* index, bp_cluster* cluster, bool all);
void bp_cluster_cache_index_remove_cluster(bp_cluster_cache_index* index, bp_cluster* cluster);
void bp_cluster_cache_index_remove_unreferenced(bp_cluster_cache_index* index, bp_cluster* cluster);
// Clusters recorded for the prefix, appended to clusters (4-byte elements,
// may be NULL); a hit counts BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT.
uint64_t bp_cluster_cache_index_lookup(bp_cluster_cache_index* index, bp_statistics_t* stats, uint64_t prefix,
                                       bv_array* clusters);
uint64_t bp_cluster_cache_index_get_count(bp_cluster_cache_index* index);
uint64_t bp_cluster_cache_index_get_memory(bp_cluster_cache_index* index);
uint64_t bp_cluster_cache_index_get_capacity(bp_cluster_cache_index* index);
bool bp_cluster_cache_index_is_full(bp_cluster_cache_index* index);
// New capacity max(pairs held, header_capacity x slots per cluster); the
// pairs move to a new map. When the map cannot be made the old one stays.
[[nodiscard]] error_stack* bp_cluster_cache_index_resize(bv_log* log, bp_cluster_cache_index* index,
                                                         const bp_settings_t* settings, bp_states* states,
                                                         uint64_t header_capacity);
