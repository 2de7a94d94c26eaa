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
#include <functional>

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
// With BP_CHECK_IN_WRITE_NOW: the body itself is queued, not a copy, and the
// cluster leaves the body cache (incomplete, as after an eviction).
inline constexpr uint32_t BP_CHECK_IN_HAND_OVER_BODY = 0x2;

// Caller tags handed to the table and the allocator.
inline constexpr uint32_t BP_CACHE_TAG_NEW = 0x7c21923d;
inline constexpr uint32_t BP_CACHE_TAG_EXISTING = 0x4b4f018e;
inline constexpr uint32_t BP_CACHE_TAG_EXISTING_EMPTY = 0x26fe25ee;

struct bp_cluster_body_tree;
struct bp_cluster_context;
struct bp_cluster_data_request;
struct bv_array;
struct bv_quarantine_event;

namespace bp {

// The engine parts a cache open builds from outside this folder: the
// cluster pool, the cluster header log (with its header index), the body
// pre-allocator, the cluster table and the cluster queue. The cache owns
// what these make and gives it back through the matching close, in the
// teardown order of bp_cluster_cache_destroy.
class ClusterEngineParts {
 public:
  struct Context {
    bv_log* log;
    bp_statistics_t* stats;
    bp_states* states;
    const bp_settings_t* settings;
    const char* cluster_directory;
    QuarantinePort* quarantine;  // may be NULL
  };
  virtual ~ClusterEngineParts() = default;
  [[nodiscard]] virtual error_stack* create_pool(const Context& c, uint64_t count, ClusterPool** out) = 0;
  [[nodiscard]] virtual error_stack* destroy_pool(const Context& c, ClusterPool* pool) = 0;
  // Removes body files that were allocated ahead and never used (at every
  // open, right after the body tree is opened).
  [[nodiscard]] virtual error_stack* fix_unused_preallocations(const Context& c, bp_cluster_body_tree* tree) = 0;
  [[nodiscard]] virtual error_stack* open_header_log(const Context& c, bp_cluster_body_tree* tree, ClusterPool* pool,
                                                     ClusterHeaderLog** out) = 0;
  [[nodiscard]] virtual error_stack* close_header_log(const Context& c, ClusterHeaderLog* log) = 0;
  [[nodiscard]] virtual error_stack* create_preallocator(const Context& c, bp_cluster_body_tree* tree,
                                                         ClusterPreallocator** out) = 0;
  [[nodiscard]] virtual error_stack* destroy_preallocator(const Context& c, ClusterPreallocator* p) = 0;
  // The table sized for the header log's highest cluster.
  [[nodiscard]] virtual error_stack* create_table(const Context& c, uint32_t highest, ClusterTable** out) = 0;
  [[nodiscard]] virtual error_stack* destroy_table(const Context& c, ClusterTable* table) = 0;
  [[nodiscard]] virtual error_stack* create_queue(const Context& c, bp_cluster_body_tree* tree, ClusterHeaderLog* log,
                                                  ClusterQueue** out) = 0;
  [[nodiscard]] virtual error_stack* destroy_queue(const Context& c, ClusterQueue* queue) = 0;
};

}  // namespace bp

// The cache's memory figures (bytes).
struct bp_cluster_cache_memory {
  uint64_t headers = 0;       // cluster pool and header cache
  uint64_t index = 0;         // cache index (0 without one)
  uint64_t bodies = 0;        // bodies in use and the body cache
  uint64_t header_log = 0;
  uint64_t queue = 0;
  uint64_t table = 0;
};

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
// A closed cache that builds the whole engine when it opens: the pool, the
// body tree over cluster_directory (which must outlive the cache), the
// header log, the pre-allocator (only when ClusterAllocateHighThreshold is
// not 0), the creator, the cluster table, the allocator, the queue and the
// cache index (over the striped blocklet map); parts builds what lies
// outside this folder. quarantine, integrity and extractor may be NULL.
[[nodiscard]] error_stack* bp_cluster_cache_create_engine(bp_cluster_cache** out, bv_log* log, bp_statistics_t* stats,
                                                          bp_states* states, const char* cluster_directory,
                                                          const bp_settings_t* settings, bp::IntegrityState* integrity,
                                                          bp::QuarantinePort* quarantine,
                                                          bp::BlockletExtractor* extractor,
                                                          bp::ClusterEngineParts* parts, bool open_now);
// Opens the cache if it is not open (every call below opens it on first
// use). A failed open leaves it closed and built nothing.
[[nodiscard]] error_stack* bp_cluster_cache_open(bp_cluster_cache* cache);
// Writes every modified cached cluster back (waiting for busy ones),
// drains the queue, syncs the body tree, empties the cache (no cluster may
// then be checked out: "Cluster %u is still busy.") and tears the engine
// down: index, queue, allocator, table, creator, header log,
// pre-allocator, body tree, pool. Returns the chained errors (the cache is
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
// refuses leaves it modified and complete, to be written later). The
// cluster lock is released in every case.
[[nodiscard]] error_stack* bp_cluster_cache_check_in(bp_cluster_cache* cache, bp_cluster* cluster, uint32_t flags);
// Loads the body of a checked-out cluster that is not complete.
[[nodiscard]] error_stack* bp_cluster_cache_make_complete(bp_cluster_cache* cache, bv_log* log, bp_cluster* cluster);
// True when the cache is not open; otherwise, without waiting, false when
// the cluster is locked or its cached copy is modified, else whether the
// queue has no work for it.
bool bp_cluster_cache_is_idle(bp_cluster_cache* cache, uint32_t number);

// ---- Services ----

// Writes back every modified cached cluster nobody holds.
[[nodiscard]] error_stack* bp_cluster_cache_flush(bp_cluster_cache* cache, bv_log* log);
// Writes back the listed clusters that the cache holds modified, waiting
// for those held elsewhere; every cluster is tried, errors are chained.
// Nothing for an empty list or a closed cache.
[[nodiscard]] error_stack* bp_cluster_cache_flush_clusters(bp_cluster_cache* cache, bv_log* log,
                                                           const bv_array* numbers);
// The same, then waits until the queue has written them.
[[nodiscard]] error_stack* bp_cluster_cache_flush_clusters_and_queue(bp_cluster_cache* cache, bv_log* log,
                                                                     const bv_array* numbers);
// The same for a pool whose commits are shared (group commit), then waits
// until the queue has written and synced them: a cluster that only gained
// blocklets since its header was last written has its body written and its
// header left modified, for a later flush to write once for many stores;
// any other change is written whole. The caller keeps such clusters named
// in its journal until bp_cluster_cache_is_idle says they are written, so
// that a recovery rebuilds their headers from the bodies.
[[nodiscard]] error_stack* bp_cluster_cache_flush_bodies_and_queue(bp_cluster_cache* cache, bv_log* log,
                                                                   const bv_array* numbers);
// Evicts unmodified clusters nobody holds, one at a time.
[[nodiscard]] error_stack* bp_cluster_cache_evict_clean(bp_cluster_cache* cache, bv_log* log);
// Waits for the queue's pending work; its first write error.
[[nodiscard]] error_stack* bp_cluster_cache_drain_queue(bp_cluster_cache* cache);
// Adopts changed settings: header capacity (evicting the surplus, or
// keeping as many as are busy with the Information "Cluster header cache is
// too small. Increasing cache size."), pool and index sizes; tells the body
// tree and the header log.
[[nodiscard]] error_stack* bp_cluster_cache_settings_changed(bp_cluster_cache* cache, bv_log* log);
// The same with a new settings object that the cache, its body tree and its
// header log read from now on (it must outlive the cache); a closed cache
// only keeps it.
[[nodiscard]] error_stack* bp_cluster_cache_use_settings(bp_cluster_cache* cache, const bp_settings_t* settings,
                                                         bv_log* log);

// Fills the requests (blocklet numbers of the checked-out cluster) from its
// body: from memory when complete, else by range reads of the body file,
// blocklets within RetrieveMaxGapSize of each other merged into one read.
// A blocklet flagged corrupt fails with code 6 ("Internal reference
// #1AD947DD.").
[[nodiscard]] error_stack* bp_cluster_cache_read_blocklets(bp_cluster_cache* cache, bv_log* log, bp_cluster* cluster,
                                                           bp_cluster_data_request* requests, uint32_t count);
// The same, with blocklets whose compression the set lacks handed back as
// their checked compressed block (as bp_cluster_header_get_blocklets_data
// does; an extractor port hands every blocklet back plain). context may be
// NULL.
[[nodiscard]] error_stack* bp_cluster_cache_read_blocklets_with(bp_cluster_cache* cache, bv_log* log,
                                                                bp_cluster* cluster, uint64_t compression_set,
                                                                bp_cluster_context* context,
                                                                bp_cluster_data_request* requests, uint32_t count);
// How a read that lets go of its cluster ended (below).
enum class bp_cluster_released_read {
  done,               // checked in (check_in's error returned) and read
  still_checked_out,  // nothing done: read it with bp_cluster_cache_read_blocklets_with
  again,              // checked in, not read: check it out and read it again
};
// bp_cluster_cache_read_blocklets_with for a cluster whose body is not in
// memory, without holding the cluster while its data is decoded and
// checked: the body ranges and the blocklets' records are read under the
// check-out, then check_in is called and the data taken out of the ranges.
// A cluster with its body in memory, a request for a corrupt blocklet or a
// failed range read leaves the cluster checked out (still_checked_out); a
// failure of the decoding or a check after the check-in asks for the read
// again (again), so that its verdict comes from the cluster's header as
// before. The requests' data is only valid when done.
[[nodiscard]] error_stack* bp_cluster_cache_read_blocklets_released(
    bp_cluster_cache* cache, bv_log* log, bp_cluster* cluster, uint64_t compression_set, bp_cluster_context* context,
    bp_cluster_data_request* requests, uint32_t count, const std::function<error_stack*()>& check_in,
    bp_cluster_released_read* outcome);
// Reclaims the space of unreferenced blocklets of a checked-out cluster (by
// truncation when only its tail is dead). *freed receives the deleted bytes
// released; *compacted whether it was compacted. Code 17 "Compact
// operations are temporarily unavailable." while compaction is disabled.
[[nodiscard]] error_stack* bp_cluster_cache_compact_cluster(bp_cluster_cache* cache, bv_log* log, bp_cluster* cluster,
                                                            uint64_t* freed, bool* compacted);
// One liberation step on a cluster nobody holds: applies the filter;
// *modified whether it changed the cluster, *kept whether it stays cached
// because keep was asked and it has reclaimable blocklets. A cluster another
// operation holds is left alone with *busy set (when busy is given), unless
// wait is set: then the step waits for it (the caller must hold no cluster).
[[nodiscard]] error_stack* bp_cluster_cache_liberate_cluster(bp_cluster_cache* cache, bp::LiberationFilter* filter,
                                                             bv_log* log, uint32_t number, bp_statistics_t* stats,
                                                             bool keep, bool wait, bool* modified, bool* kept,
                                                             bool* busy = nullptr);
// Verifies a checked-out complete cluster for the integrity epoch; corrupt
// data (code 6) is no failure: *skipped is set (the cluster still gets the
// current tag).
[[nodiscard]] error_stack* bp_cluster_cache_verify_cluster(bp_cluster_cache* cache, bv_log* log,
                                                           bp_cluster_context* context, bp_cluster* cluster,
                                                           bool decompress, bool* skipped);
[[nodiscard]] error_stack* bp_cluster_cache_delete_temporary_body(bp_cluster_cache* cache, bv_log* log,
                                                                  uint32_t number);
// Attaches the cluster's header log entry to a quarantine event.
[[nodiscard]] error_stack* bp_cluster_cache_quarantine_header(bp_cluster_cache* cache, bv_quarantine_event* event,
                                                              uint32_t number, bv_log* log);
// The cluster the cache index gives for the hash's prefix (0: none, or no
// index); the index's entry count.
uint32_t bp_cluster_cache_index_lookup(bp_cluster_cache* cache, const uint8_t* hash, bv_log* log);
uint64_t bp_cluster_cache_index_count(bp_cluster_cache* cache);
// Parts of an open cache (each opens it; NULL / an error when it cannot).
[[nodiscard]] error_stack* bp_cluster_cache_get_allocator(bp_cluster_cache* cache, bp::ClusterAllocator** out);
[[nodiscard]] error_stack* bp_cluster_cache_get_header_log(bp_cluster_cache* cache, bp::ClusterHeaderLog** out);
bp::ClusterTable* bp_cluster_cache_get_cluster_table(bp_cluster_cache* cache);
// The body tree the cache built (NULL for a cache over given ports).
bp_cluster_body_tree* bp_cluster_cache_get_body_tree(bp_cluster_cache* cache);
// The creator's cluster count and highest number (0 when it cannot open).
uint32_t bp_cluster_cache_get_cluster_count(bp_cluster_cache* cache);
uint32_t bp_cluster_cache_get_highest_cluster(bp_cluster_cache* cache);
// Cached clusters; *pool_total the pool's objects, *index_full the index's
// full flag (both untouched when closed).
uint64_t bp_cluster_cache_get_counts(bp_cluster_cache* cache, uint64_t* pool_total, bool* index_full);
// Whether the queue's outstanding writes are not going down.
bool bp_cluster_cache_is_queue_busy(bp_cluster_cache* cache);
// Whether the queue's outstanding writes are going down, answered at once
// (the memory reclaim asks; bp_cluster_queue_writes_going_down). False
// while the cache is not open. Not to be called during the destroy.
bool bp_cluster_cache_release_memory(bp_cluster_cache* cache);
void bp_cluster_cache_estimate_memory(bp_cluster_cache* cache, bp_cluster_cache_memory* record);
// Header capacity and body cache entries of the settings, for reports.
uint64_t bp_cluster_cache_body_entries(const bp_settings_t* settings);

// Upgrade statistics: while a flag is up, each cluster checked out for the
// first time adds to the deleted bytes, deleted clusters or usage groups.
bool bp_cluster_cache_upgrade_pending(bp_cluster_cache* cache, uint32_t which);  // 0 bytes, 1 clusters, 2 usage
void bp_cluster_cache_upgrade_done(bp_cluster_cache* cache, uint32_t which);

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
