// The cluster queue: every read and write of cluster headers and bodies
// between the cluster cache and the two stores of cluster data, the cluster
// header log and the cluster body tree.
//
// Writes are queued as entries and carried out by ClusterQueueThreadCount
// background threads ("clu_queue_bg"); the caller returns once the entry is
// queued. Reads run on the caller's thread but are registered, so that a
// read never overlaps a write of the same cluster. Per cluster each of the
// two sub-queues (headers; bodies) holds at most one entry: a request for a
// cluster with an entry either rides on it (a read of a pending write is
// answered from its data, a further write replaces the pending data, a
// truncate cuts the pending body) or waits for it. Header writes of up to
// ClusterQueueMaxHeaderAppendBatch clusters share one append to the header
// log, and at most one header write runs at a time.
//
// Memory: the bytes held by queued writes (body lengths; entry lengths of
// headers) never exceed ClusterQueueSize; callers that need room wait in
// arrival order. A write that fails stays in the queue in its error state,
// keeping its bytes and its clusters; it is retried when a request merges
// into it and by the flushes and the drain, and its error is handed to
// later callers. When every queued write has failed, waiters for room get
// the oldest failure ("Cluster queue is full with all entries in error.")
// instead of waiting for ever.
//
// Entry states: initial -> read active -> read complete (reads);
// initial -> write pending -> write active -> write complete, or -> write
// error -> write pending again when retried (writes); an entry is freed when
// it is complete (or discarded at destruction) and no waiter holds it.
//
// Thread rule: one mutex ("cluster queue mutex") guards the queue, both
// sub-queues, the waiter list and every entry; no store is called with it
// held. Every function may be called from any thread. Functions returning
// error_stack* return NULL on success; the caller owns a returned stack.
// Blocking operations wait for conflicting entries and for room;
// non-blocking writes fail instead with code 17 ("Entry type: %s block.").
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster;
struct bp_cluster_body;
struct bp_cluster_body_tree;
struct bp_cluster_header_log;
struct bp_cluster_header_log_record;
struct bp_cluster_queue;
struct bp_states;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct error_stack;

namespace bp {

// The stores behind a queue. The standard ones are the pool's header log
// and body tree (bp_cluster_queue_create); tests substitute stores that
// fail or hold work back. Called without the queue's mutex, from any
// thread; the queue orders the work of one cluster.
class ClusterQueueStores {
 public:
  virtual ~ClusterQueueStores() = default;
  // Bytes one queued header holds against the size limit.
  virtual uint64_t header_entry_size() = 0;
  // A new entry holding the cluster's serialised header (freed with
  // free_header_entry); a cluster object built from such an entry.
  virtual uint8_t* make_header_entry(bp_cluster* cluster) = 0;
  virtual void free_header_entry(uint8_t* entry) = 0;
  virtual bp_cluster* cluster_from_entry(uint32_t number, const uint8_t* entry) = 0;
  [[nodiscard]] virtual error_stack* read_header(bv_log* log, uint32_t number, bp_cluster** out) = 0;
  [[nodiscard]] virtual error_stack* append_headers(bv_log* log, bp_cluster_header_log_record* records,
                                                    uint32_t count) = 0;
  // Writes out what the header log holds (without syncing its files).
  [[nodiscard]] virtual error_stack* flush_headers(bv_log* log) = 0;
  [[nodiscard]] virtual error_stack* read_body(bv_log* log, uint32_t number, bp_cluster_body* body) = 0;
  // Whether a body exists (an untouched pre-allocated file is none).
  [[nodiscard]] virtual error_stack* body_exists(bv_log* log, uint32_t number, bool* exists) = 0;
  [[nodiscard]] virtual error_stack* read_body_range(bv_log* log, uint32_t number, uint64_t offset, uint64_t length,
                                                     void* buffer, uint64_t* read) = 0;
  // delta: in, the change of the stored length; out, what is still to
  // change (see bp_cluster_body_tree_write).
  [[nodiscard]] virtual error_stack* write_body(bv_log* log, uint32_t number, bp_cluster_body* body, bool safe,
                                                int64_t* delta) = 0;
  // The same in place, where bytes [0, from) of the body already stand on
  // disk unchanged: a store may write only the rest.
  [[nodiscard]] virtual error_stack* write_body_from(bv_log* log, uint32_t number, bp_cluster_body* body,
                                                     uint64_t from, int64_t* delta) {
    (void)from;
    return write_body(log, number, body, false, delta);
  }
  [[nodiscard]] virtual error_stack* truncate_body(bv_log* log, uint32_t number, uint64_t length,
                                                   int64_t delta) = 0;
  [[nodiscard]] virtual error_stack* shrink_body(bv_log* log, uint32_t number) = 0;
  [[nodiscard]] virtual error_stack* delete_temporary_body(bv_log* log, uint32_t number) = 0;
  [[nodiscard]] virtual error_stack* sync_bodies(bv_log* log) = 0;
};

}  // namespace bp

// A queue over the pool's body tree and header log (both must outlive it).
// Requires ClusterQueueSize >= a header entry and >= ClusterBodySize,
// ClusterQueueMaxHeaderAppendBatch >= 1 and ClusterQueueThreadCount >= 1
// (the settings checks keep them so; otherwise the process stops). A
// mutex, condition or thread that cannot be made fails with code 10009
// and leaves nothing. settings, states and stats must outlive the queue;
// log (may be NULL) receives the queue's messages.
[[nodiscard]] error_stack* bp_cluster_queue_create(bp_cluster_queue** out, bv_log* log, bp_cluster_body_tree* tree,
                                                   bp_cluster_header_log* header_log, bp_statistics_t* stats,
                                                   const bp_settings_t* settings, bp_states* states);
// The same over other stores (borrowed).
[[nodiscard]] error_stack* bp_cluster_queue_create_with_stores(bp_cluster_queue** out, bv_log* log,
                                                               bp::ClusterQueueStores* stores,
                                                               bp_statistics_t* stats,
                                                               const bp_settings_t* settings);
// Waits until no write is pending or active, stops the threads and frees
// the queue. Writes left in error are logged and freed unwritten; then the
// oldest one's error is returned (with "Cluster queue destroyed with %u
// failed writes."), so that the pool is known not to have closed cleanly.
[[nodiscard]] error_stack* bp_cluster_queue_destroy(bp_cluster_queue* queue, bv_log* log);
void bp_cluster_queue_check(const bp_cluster_queue* queue);

// ---- Reads (blocking) ----

// The cluster with its header, from a pending or failed header write of it
// or from the header log.
[[nodiscard]] error_stack* bp_cluster_queue_read_header(bp_cluster_queue* queue, bv_log* log, uint32_t number,
                                                        bp_cluster** out);
// Fills the empty body with the cluster's body.
[[nodiscard]] error_stack* bp_cluster_queue_read_body(bp_cluster_queue* queue, bv_log* log, bp_cluster* cluster,
                                                      bp_cluster_body* body);
// length bytes of the body from offset into destination; *read the count
// (the rest of the destination is 0xFE after a read of the body file). A
// range beyond the body of a pending write is refused with code 8.
[[nodiscard]] error_stack* bp_cluster_queue_read_random(bp_cluster_queue* queue, bv_log* log, uint32_t number,
                                                        uint64_t offset, uint64_t length, void* destination,
                                                        uint64_t* read);

// ---- Writes ----

// Queues the cluster's header.
[[nodiscard]] error_stack* bp_cluster_queue_write_header(bp_cluster_queue* queue, bp_cluster* cluster, bool blocking,
                                                         bv_log* log);
// Queues the body (its length must be the cluster's body length, a whole
// number of OptimumBlockTransferSize units); on success the queue owns it,
// on failure the caller keeps it. shrink_allocate: release the file's space
// beyond the body afterwards; safe_write: through the body tree's
// temporary file (not both).
[[nodiscard]] error_stack* bp_cluster_queue_write_body(bp_cluster_queue* queue, bv_log* log, bp_cluster* cluster,
                                                       bp_cluster_body* body, bool shrink_allocate, bool safe_write,
                                                       bool blocking);
// Queues cutting the body file to the cluster's body length (blocking).
[[nodiscard]] error_stack* bp_cluster_queue_truncate_body(bp_cluster_queue* queue, bv_log* log, bp_cluster* cluster);
// Queues releasing the body file's space beyond its length (blocking).
[[nodiscard]] error_stack* bp_cluster_queue_shrink_allocate_body(bp_cluster_queue* queue, bv_log* log,
                                                                 uint32_t number);
// Queues deleting the cluster's temporary body file (blocking).
[[nodiscard]] error_stack* bp_cluster_queue_delete_temporary_body(bp_cluster_queue* queue, bv_log* log,
                                                                  uint32_t number);

// ---- Flushes and state ----

// Whether a write of the cluster is pending, active or failed.
bool bp_cluster_queue_has_write(bp_cluster_queue* queue, uint32_t number);
// Writes still to do (pending and active) of both sub-queues.
uint64_t bp_cluster_queue_pending_writes(bp_cluster_queue* queue);
// Waits until no write of the cluster is left (retrying a failed one once;
// its repeated failure is returned), then syncs.
[[nodiscard]] error_stack* bp_cluster_queue_flush_cluster(bp_cluster_queue* queue, uint32_t number);
// The same for each cluster of an array of 4-byte numbers, then one sync.
[[nodiscard]] error_stack* bp_cluster_queue_flush_clusters(bp_cluster_queue* queue, const bv_array* numbers);
// Retries every failed write, waits until none is pending or active and
// returns the first that failed again, else syncs.
[[nodiscard]] error_stack* bp_cluster_queue_drain(bp_cluster_queue* queue);
// Flushes the header log (no file sync of it), then syncs the body tree.
[[nodiscard]] error_stack* bp_cluster_queue_sync(bp_cluster_queue* queue);
// Whether the outstanding writes go down: false at once when idle (or
// busy at the first look); else up to nine more looks one second apart
// (slept through the foundation's clock seam).
bool bp_cluster_queue_is_progressing(bp_cluster_queue* queue);
// The same question without waiting, for the memory reclaim: judged over
// the looks of earlier calls. Writes outstanding and the count fell within
// the last ten seconds (a watch starts with the first look that finds
// writes, or one after ten quiet seconds) gives true; none outstanding,
// or no fall for ten seconds, false. With the queue's mutex busy the last
// answer stands.
bool bp_cluster_queue_writes_going_down(bp_cluster_queue* queue);
uint64_t bp_cluster_queue_memory_size(bp_cluster_queue* queue);
bp::ClusterQueueStores* bp_cluster_queue_get_stores(bp_cluster_queue* queue);
// The body tree and header log the queue was created over (NULL for a
// queue over other stores).
bp_cluster_body_tree* bp_cluster_queue_get_body_tree(bp_cluster_queue* queue);
bp_cluster_header_log* bp_cluster_queue_get_header_log(bp_cluster_queue* queue);

// The queue as the cluster cache's port (owned by the queue).
bp::ClusterQueue* bp_cluster_queue_port(bp_cluster_queue* queue);
