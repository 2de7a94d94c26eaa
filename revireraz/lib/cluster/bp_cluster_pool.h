// Two companions of the cluster cache, both made when it opens and
// destroyed when it closes.
//
// The cluster pool keeps cluster objects for reuse: an object is built once
// and handed out again for other cluster numbers. It grows only when every
// object is out and shrinks only by an explicit resize. Invariants:
// outstanding <= total; idle objects = total - outstanding.
//
// The body pre-allocator keeps body files allocated up to a requested mark
// ahead of the highest cluster in use, on a thread named "preallocator".
// A request for cluster n moves the requested mark to n + high threshold
// (at most MaxClusterCount) whenever n comes within low threshold of it,
// and returns once n's body is allocated. A failed bulk allocation is
// logged once and kept: requests for numbers it did not reach get a copy
// of it, and the next request drops it and lets the thread try again.
// Bodies allocated ahead and never used are removed at start-up
// (bp_cluster_preallocator_fix_unused, run whether or not a pre-allocator
// exists) and when the pre-allocator is destroyed.
//
// Thread rule: both are safe for concurrent use (each has its own mutex).
// Functions returning error_stack* return NULL on success; the caller owns
// a returned stack.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster;
struct bp_cluster_body_tree;
struct bp_cluster_pool;
struct bp_cluster_preallocator;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

// A pool of count idle cluster objects. Creation reports progress under
// "Creating cluster pool"; a cancelled progress fails it (code of the
// progress, "Error creating cluster pool.") and nothing is left. settings
// and states must outlive the pool.
[[nodiscard]] error_stack* bp_cluster_pool_create(const bp_settings_t* settings, bp_states* states, uint64_t count,
                                                  bv_log* log, bp_cluster_pool** out);
// Stops the process while a cluster is outstanding.
void bp_cluster_pool_destroy(bp_cluster_pool* pool, bv_log* log);
// A cluster object set up for number: complete with an empty body when
// complete, else incomplete. Builds a new object when none is idle.
bp_cluster* bp_cluster_pool_get(bp_cluster_pool* pool, uint32_t number, bool complete);
// Takes back an object the pool gave out; a body it holds is destroyed.
void bp_cluster_pool_put(bp_cluster_pool* pool, bp_cluster* cluster);
// Grows by building idle objects or shrinks by destroying idle ones; a
// shrink beyond the idle objects fails (code 1) and changes nothing.
[[nodiscard]] error_stack* bp_cluster_pool_resize(bp_cluster_pool* pool, bv_log* log, uint64_t total);
uint64_t bp_cluster_pool_count(bp_cluster_pool* pool);
uint64_t bp_cluster_pool_outstanding(bp_cluster_pool* pool);
uint64_t bp_cluster_pool_memory_size(bp_cluster_pool* pool);
// The pool as the cluster cache's port (owned by the pool).
bp::ClusterPool* bp_cluster_pool_port(bp_cluster_pool* pool);

// Removes body files allocated ahead and never used (empty, with space
// allocated), from the tree's highest prepared cluster down to the first
// body in use, and lowers that mark to it.
[[nodiscard]] error_stack* bp_cluster_preallocator_fix_unused(bp_cluster_body_tree* tree, bv_log* log);
// Starts the pre-allocator (both marks at the tree's highest prepared
// cluster). Stops the process when ClusterAllocateLowThreshold is 0. On
// failure (code 10009) *out is NULL. tree, stats and log must outlive it.
[[nodiscard]] error_stack* bp_cluster_preallocator_create(bp_cluster_preallocator** out, bv_log* log,
                                                          bp_cluster_body_tree* tree, bp_statistics_t* stats,
                                                          const bp_settings_t* settings);
// Returns once cluster number's body is allocated, or with a copy of the
// stored allocation error.
[[nodiscard]] error_stack* bp_cluster_preallocator_request(bp_cluster_preallocator* p, uint32_t number);
// Stops the thread and removes every body allocated ahead and not used;
// the chained errors of the removals (the pre-allocator is freed always).
[[nodiscard]] error_stack* bp_cluster_preallocator_destroy(bp_cluster_preallocator* p);
// For tests: the allocated and requested marks.
void bp_cluster_preallocator_marks(bp_cluster_preallocator* p, uint32_t* allocated, uint32_t* requested);
// The pre-allocator as the cluster cache's port (owned by it).
bp::ClusterPreallocator* bp_cluster_preallocator_port(bp_cluster_preallocator* p);
