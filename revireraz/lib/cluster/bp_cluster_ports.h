// What the cluster cache, its index and the cluster creator need of the rest
// of the cluster store engine, each as a small interface: the cluster pool,
// the cluster queue (every header and body read and write), the cluster
// table, the cluster allocator, the cluster body tree, the cluster header
// log, the body pre-allocator, the pool's integrity state, the blocklet map
// behind the cache index, the BLOB budget of a reader, and the meta-data
// reader that a header rebuild uses to recognise meta-data blocklets.
//
// The cache owns none of these objects; whoever opens the pool builds them,
// hands them over in a bp_cluster_store_ports record, and keeps them alive
// until the cache is destroyed. Every function returning error_stack*
// returns NULL on success; the caller owns a returned stack.
//
// Thread rule: the cache calls these from any thread, never while holding a
// cluster lock of another thread, and (where the comment says so) with its
// own mutex released; implementations lock themselves.
#pragma once

#include <cstdint>

struct bp_cluster;
struct bp_cluster_body;
struct bv_array;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

namespace bp {

class QuarantinePort;

// Cluster objects for cluster numbers, so that the cache does not allocate
// a header per read.
class ClusterPool {
 public:
  virtual ~ClusterPool() = default;
  // A cluster object for number: incomplete, or complete with an empty body
  // when fresh (a cluster being created).
  virtual bp_cluster* get(uint32_t number, bool fresh) = 0;
  // Takes back a cluster object the pool gave out.
  virtual void put(bp_cluster* cluster) = 0;
};

// Every read and write of cluster headers and bodies. Writes are queued and
// carried out later; reads see queued writes. The cache calls every
// function with its mutex released.
class ClusterQueue {
 public:
  virtual ~ClusterQueue() = default;
  // The cluster's newest header, as a cluster object from the pool.
  [[nodiscard]] virtual error_stack* read_header(bv_log* log, uint32_t number, bp_cluster** out) = 0;
  // Reads the cluster's body into the empty body.
  [[nodiscard]] virtual error_stack* read_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body) = 0;
  // Queues the cluster's serialised header for the header log.
  [[nodiscard]] virtual error_stack* write_header(bv_log* log, bp_cluster* cluster) = 0;
  // Queues a body write and takes the body; on failure it stays the
  // caller's. preallocated: the body may go to a pre-allocated file;
  // shrunk: the stored body may be cut to the new length.
  [[nodiscard]] virtual error_stack* write_body(bv_log* log, bp_cluster* cluster, bp_cluster_body* body,
                                                bool preallocated, bool shrunk) = 0;
  // Queues the shrinking (or allocation) of a body file.
  [[nodiscard]] virtual error_stack* shrink_allocate_body(bv_log* log, uint32_t number) = 0;
  // Queues the deletion of a temporary body left by an interrupted write.
  [[nodiscard]] virtual error_stack* delete_temporary_body(bv_log* log, uint32_t number) = 0;
  // Carries out the queued work of one cluster; the first write error.
  [[nodiscard]] virtual error_stack* flush_cluster(uint32_t number) = 0;
  // Whether work for the cluster is queued or running.
  virtual bool has_pending(uint32_t number) = 0;
};

// Per-cluster flags kept on disk (cluster table flags: 0x1 Skip Reuse, 0x2
// Skipped compaction, 0x4 Skipped compression, 0x8 Skipped dedupe, 0x10
// Corrupt, 0x20 Verified, 0x40 RCVOL). Called with the cache mutex held.
class ClusterTable {
 public:
  virtual ~ClusterTable() = default;
  // Sets the flags under mask to the given bits. tag names the caller.
  [[nodiscard]] virtual error_stack* set_flags(bv_log* log, uint32_t number, uint32_t flags, uint32_t mask,
                                               uint32_t tag) = 0;
};

// Chooses clusters for new blocklets. Called with the cache mutex held.
class ClusterAllocator {
 public:
  virtual ~ClusterAllocator() = default;
  // Records whether the cluster can take more blocklets.
  [[nodiscard]] virtual error_stack* set_reusable(bv_log* log, uint32_t number, bool reusable, uint32_t tag) = 0;
};

// One body file per cluster.
class ClusterBodyTree {
 public:
  virtual ~ClusterBodyTree() = default;
  // Makes sure the body directories exist for every number up to number.
  [[nodiscard]] virtual error_stack* prepare(bv_log* log, uint32_t number) = 0;
  // Attaches the cluster's body files to a quarantine event.
  [[nodiscard]] virtual error_stack* quarantine_attach(bv_quarantine_event* event, bv_log* log, uint32_t number) = 0;
};

// The on-disk log of cluster headers, as far as the cache and the creator
// need it: how many clusters it knows, and forensic copies of entries.
class ClusterHeaderLog {
 public:
  virtual ~ClusterHeaderLog() = default;
  // Clusters with a valid entry.
  virtual uint32_t valid_count() = 0;
  // Highest cluster number the log's index records.
  virtual uint32_t highest_cluster() = 0;
  // Attaches the cluster's newest log entry to a quarantine event.
  [[nodiscard]] virtual error_stack* quarantine_attach_entry(bv_quarantine_event* event, bv_log* log,
                                                             uint32_t number) = 0;
};

// Pre-allocated body files for new clusters (optional).
class ClusterPreallocator {
 public:
  virtual ~ClusterPreallocator() = default;
  // Takes the pre-allocated body file for a new cluster.
  [[nodiscard]] virtual error_stack* claim(bv_log* log, uint32_t number) = 0;
};

// The pool's integrity epoch: clusters whose integrity tag is stale are
// verified when they are next checked out (optional; without it every tag
// counts as current).
class IntegrityState {
 public:
  virtual ~IntegrityState() = default;
  // Whether the cluster's integrity tag is stale.
  virtual bool needs_check(bp_cluster* cluster) = 0;
  // Gives the cluster the current integrity tag.
  virtual void set_tag(bp_cluster* cluster) = 0;
};

// A reader's budget of disk operations (kind 0: a cluster header read).
class BlobBudget {
 public:
  virtual ~BlobBudget() = default;
  virtual bool check_operation(uint32_t kind) = 0;
  virtual void spend_operation(uint32_t kind) = 0;
};

// A concurrent multimap from 64-bit hash prefix to cluster numbers (never 0).
// Safe for concurrent use.
class BlockletMap {
 public:
  virtual ~BlockletMap() = default;
  // Adds the pair unless it is already there.
  virtual void insert(uint64_t prefix, uint32_t cluster) = 0;
  // Removes the pair; false when it is not there.
  virtual bool remove(uint64_t prefix, uint32_t cluster) = 0;
  // Appends every cluster recorded for prefix to the array of 4-byte
  // elements (when given); returns how many there are.
  virtual uint64_t lookup(uint64_t prefix, bv_array* clusters) = 0;
  virtual uint64_t count() = 0;
  virtual uint64_t memory() = 0;
  // Calls visit for every pair; visit returns false to stop.
  virtual void for_each(void* context, bool (*visit)(void* context, uint64_t prefix, uint32_t cluster)) = 0;
};

// Makes blocklet maps of a given capacity.
class BlockletMapMaker {
 public:
  virtual ~BlockletMapMaker() = default;
  // *out (set only on success) belongs to the caller, who deletes it.
  [[nodiscard]] virtual error_stack* create(uint64_t entries, bv_log* log, BlockletMap** out) = 0;
  // Bytes a map of that many entries takes.
  virtual uint64_t memory_for(uint64_t entries) = 0;
};

// Meta-data blocklets: blocklets whose data is a sequence of meta-data
// records. A header rebuild asks which blocklets found in a body are such,
// and how many stream bytes their records stand for.
class MetaDataReader {
 public:
  virtual ~MetaDataReader() = default;
  virtual bool is_blocklet(const uint8_t* data, uint64_t length) = 0;
  // The input length of a meta-data blocklet: the lengths of its records
  // that are not repeats, summed.
  [[nodiscard]] virtual error_stack* input_length(const uint8_t* data, uint64_t length, uint64_t* out) = 0;
};

}  // namespace bp

// The engine parts the cluster cache drives. Required: pool, queue, table,
// allocator, body_tree, header_log; map_maker when the cache index is
// enabled (bp_cluster_cache_index_enabled). Optional (NULL: absent):
// preallocator, quarantine, integrity.
struct bp_cluster_store_ports {
  bp::ClusterPool* pool = nullptr;
  bp::ClusterQueue* queue = nullptr;
  bp::ClusterTable* table = nullptr;
  bp::ClusterAllocator* allocator = nullptr;
  bp::ClusterBodyTree* body_tree = nullptr;
  bp::ClusterHeaderLog* header_log = nullptr;
  bp::BlockletMapMaker* map_maker = nullptr;
  bp::ClusterPreallocator* preallocator = nullptr;
  bp::QuarantinePort* quarantine = nullptr;
  bp::IntegrityState* integrity = nullptr;
};
