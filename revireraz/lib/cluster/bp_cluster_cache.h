// The cluster cache: the single door to the clusters of a local pool. Every
// operation that needs a cluster checks it out by number, works on it while
// holding it exclusively, and checks it back in. The cache keeps recently
// used cluster headers in a header cache (at most its header capacity of
// them) and, for some, their bodies in a body cache (each body charged at
// ClusterBodySize against ClusterBodyCacheSize); it creates new clusters
// through the cluster creator, reads and writes headers and bodies through
// the cluster queue, keeps the cluster table, the allocator and the usage
// statistics in step with each cluster, and feeds the cluster cache index.
//
// States of a cluster: uncached -> cached (header only) -> cached complete
// (header and body). Check-out moves it up as its flags ask; eviction moves
// it down, writing it back first; check-in never evicts. A cluster lock is
// held from the end of a successful check-out to the end of its check-in.
//
// Locks: a cluster's lock (mutex space "clusters") comes before "cluster
// cache mutex". The cache releases its mutex around every queue call, every
// index update of a body load and every wait; eviction takes other
// clusters' locks only with try-lock, so the cache never waits for a
// cluster lock while holding its mutex (asserted). Waiters for room wait on
// the release condition, broadcast whenever a cluster lock is released.
//
// Every function returning error_stack* returns NULL on success; the
// caller owns a returned stack.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster;
struct bp_cluster_cache;
struct bp_cluster_cache_index;
struct bp_cluster_creator;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

// Check-out flags.
inline constexpr uint32_t BP_CHECK_OUT_COMPLETE = 0x01;         // load the body
inline constexpr uint32_t BP_CHECK_OUT_CACHED_ONLY = 0x02;      // never read from disk
inline constexpr uint32_t BP_CHECK_OUT_NO_AGING = 0x04;         // leave the aging order alone
inline constexpr uint32_t BP_CHECK_OUT_REFERENCED_ONLY = 0x08;  // index only referenced blocklets
inline constexpr uint32_t BP_CHECK_OUT_RELOAD = 0x10;           // write back, drop, read afresh
inline constexpr uint32_t BP_CHECK_OUT_NO_WAIT = 0x20;          // a busy cluster gives none
// Check-in flag: write the cluster back at once.
inline constexpr uint32_t BP_CHECK_IN_WRITE_NOW = 0x1;

// Caller tags handed to the table and the allocator.
inline constexpr uint32_t BP_CACHE_TAG_NEW = 0x7c21923d;
inline constexpr uint32_t BP_CACHE_TAG_EXISTING = 0x4b4f018e;
inline constexpr uint32_t BP_CACHE_TAG_EXISTING_EMPTY = 0x26fe25ee;

// Headers the cache holds for these settings: max(1, ClusterHeaderCacheSize
// / (bp_cluster_memory_size + the index's memory per cluster when the index
// is enabled)).
uint64_t bp_cluster_cache_header_capacity(const bp_settings_t* settings, bp_states* states,
                                          bp::BlockletMapMaker* maker);

// A closed cache over the engine parts in ports (which must outlive it);
// opened at once when open_now. On failure *out is NULL and nothing is
// left. settings, states and stats must outlive the cache; log (may be
// NULL) receives its messages.
[[nodiscard]] error_stack* bp_cluster_cache_create(bp_cluster_cache** out, bv_log* log, bp_statistics_t* stats,
                                                   bp_states* states, const bp_settings_t* settings,
                                                   const bp_cluster_store_ports& ports, bool open_now);
// Opens the cache if it is not open (every call below opens it on first
// use). A failed open leaves it closed.
[[nodiscard]] error_stack* bp_cluster_cache_open(bp_cluster_cache* cache);
// Writes every cached cluster back, empties the cache and frees it. No
// cluster may be checked out. Returns the first error met (the cache is
// freed in every case).
[[nodiscard]] error_stack* bp_cluster_cache_destroy(bp_cluster_cache* cache, bv_log* log);
void bp_cluster_cache_check(const bp_cluster_cache* cache);

// Checks cluster number (not 0) out. On success *out is the cluster, held
// exclusively until bp_cluster_cache_check_in, or NULL: with
// BP_CHECK_OUT_CACHED_ONLY for an uncached cluster, with BP_CHECK_OUT_NO_WAIT
// for a busy one, or when the budget (may be NULL) denied the header read.
// On error *out is NULL and the cluster lock is released. A body that
// cannot be given room because every cached body is held fails after a
// bounded wait with code 10009.
[[nodiscard]] error_stack* bp_cluster_cache_check_out(bp_cluster_cache* cache, bv_log* log, bp::BlobBudget* budget,
                                                      uint32_t number, uint32_t flags, bp_cluster** out);
// Gives a checked-out cluster back, recording what changed; with
// BP_CHECK_IN_WRITE_NOW it is written back at once (a write the queue
// refuses leaves it modified, to be written later). The cluster lock is
// released in every case.
[[nodiscard]] error_stack* bp_cluster_cache_check_in(bp_cluster_cache* cache, bp_cluster* cluster, uint32_t flags);
// Loads the body of a checked-out cluster that is not complete.
[[nodiscard]] error_stack* bp_cluster_cache_make_complete(bp_cluster_cache* cache, bv_log* log, bp_cluster* cluster);
// True when the cache is not open; otherwise, without waiting, false when
// the cluster is locked or its cached copy is modified, else whether the
// queue has no work for it.
bool bp_cluster_cache_is_idle(bp_cluster_cache* cache, uint32_t number);

// ---- Queries ----

bool bp_cluster_cache_is_open(bp_cluster_cache* cache);
uint64_t bp_cluster_cache_get_header_capacity(bp_cluster_cache* cache);
uint64_t bp_cluster_cache_get_cached_count(bp_cluster_cache* cache);
uint64_t bp_cluster_cache_get_complete_count(bp_cluster_cache* cache);
uint64_t bp_cluster_cache_get_body_bytes(bp_cluster_cache* cache);
bool bp_cluster_cache_is_cached(bp_cluster_cache* cache, uint32_t number);
// NULL when closed or running without an index.
bp_cluster_cache_index* bp_cluster_cache_get_index(bp_cluster_cache* cache);
// NULL when closed.
bp_cluster_creator* bp_cluster_cache_get_creator(bp_cluster_cache* cache);
// How long a body reservation waits for a held body to be released before
// it fails (default 30 s); for tests that need it short.
void bp_cluster_cache_set_body_wait_limit(bp_cluster_cache* cache, uint64_t milliseconds);
