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
struct bp_cluster_context;
struct bp_cluster_cache;
struct bp_cluster_data_request;
struct bp_statistics_t;
struct bp_settings_t;
struct bv_array;
struct bv_log;
struct bv_quarantine_event;
struct bv_range_list;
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
  // Grows or shrinks the pool to count objects.
  [[nodiscard]] virtual error_stack* resize(bv_log* log, uint64_t count) = 0;
  virtual uint64_t object_count() = 0;
  virtual uint64_t memory_size() = 0;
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
  // Reads length bytes of the cluster's body from offset into buffer (a
  // queued write's body when there is one); *read is the count, the rest
  // of the buffer is 0xFE.
  [[nodiscard]] virtual error_stack* read_body_range(bv_log* log, uint32_t number, uint64_t offset, uint64_t length,
                                                     void* buffer, uint64_t* read) = 0;
  // Queues cutting the cluster's body file to its body length.
  [[nodiscard]] virtual error_stack* truncate_body(bv_log* log, bp_cluster* cluster) = 0;
  // Waits until no work is queued or running; the first write error.
  [[nodiscard]] virtual error_stack* drain() = 0;
  // Whether the outstanding writes are going down.
  virtual bool is_progressing() = 0;
  // Writes queued or running (the default: none).
  virtual uint64_t pending_writes() { return 0; }
  // Whether they are going down, answered at once (the default: no).
  virtual bool writes_going_down() { return false; }
  virtual uint64_t memory_size() = 0;
};

// Per-cluster flags kept on disk (cluster table flags: 0x1 Skip Reuse, 0x2
// Skipped compaction, 0x4 Skipped compression, 0x8 Skipped dedupe, 0x10
// Corrupt, 0x20 Verified). Each flag is a bitmap cut into runs of
// run_length() clusters (run r holds clusters r * L + 1 .. r * L + L), read
// on demand into a cache of runs; a run can be pinned there. Masks are
// combinations of the six bits; "flag" arguments are exactly one bit. Every
// call locks the table itself (the cache calls set_flags with its mutex
// held; the reuse table calls everything under its own mutex).
class ClusterTable {
 public:
  virtual ~ClusterTable() = default;
  // Sets the flags under mask to the given bits. tag is the mode:
  // 0x7c21923d update (silent), 0x4b4f018e correction of a stale flag
  // (reported), 0x26fe25ee the same but clearing Corrupt silently.
  [[nodiscard]] virtual error_stack* set_flags(bv_log* log, uint32_t number, uint32_t flags, uint32_t mask,
                                               uint32_t tag) = 0;
  // The highest cluster number the table knows.
  virtual uint32_t highest_cluster() = 0;
  virtual uint32_t run_length() = 0;
  // Whether the cluster has every (all) or any flag of mask; reads runs as
  // needed.
  [[nodiscard]] virtual error_stack* test_flag(bv_log* log, uint32_t number, uint32_t mask, bool all, bool* out) = 0;
  // The same answered from cached runs only: 0 no, 1 yes, 2 a run needed is
  // not cached. Never reads, never fails.
  virtual int test_cached(uint32_t number, uint32_t mask, bool all) = 0;
  // Sets one flag to value (update mode) when it differs; *changed tells.
  [[nodiscard]] virtual error_stack* update_flag(bv_log* log, uint32_t number, uint32_t flag, bool value,
                                                 bool* changed) = 0;
  // The lowest cluster in [first, last] where some flag of mask has value,
  // 0 when none.
  [[nodiscard]] virtual error_stack* find(bv_log* log, uint32_t first, uint32_t last, uint32_t mask, bool value,
                                          uint32_t* out) = 0;
  // The first cluster of the number's run and its bit in the run.
  virtual void locate(uint32_t number, uint32_t* run_first, uint32_t* bit) = 0;
  // The run of flag's file with the most clusters whose flag has value,
  // those in exclusions not counted; the earliest run wins a tie. With no
  // runs: cluster 1 with count 0 for value true, run_length() for false.
  [[nodiscard]] virtual error_stack* best_run(bv_log* log, const bv_range_list* exclusions, uint32_t flag,
                                              bool value, uint32_t* first, uint32_t* count) = 0;
  // Reads every run of flag that [first, last] touches and pins or unpins
  // it in the cache.
  [[nodiscard]] virtual error_stack* pin_runs(bv_log* log, uint32_t first, uint32_t last, uint32_t flag,
                                              bool pinned) = 0;
  // The next cluster above `after`, up to the highest, with some flag of
  // mask set (0: none); and how many clusters above `after` have one.
  [[nodiscard]] virtual error_stack* next_flagged(bv_log* log, uint32_t after, uint32_t mask, uint32_t* out) = 0;
  [[nodiscard]] virtual error_stack* count_flagged(bv_log* log, uint32_t after, uint32_t mask, uint64_t* out) = 0;
  // Bytes of its files; bytes of its cached runs.
  virtual uint64_t disk_size() = 0;
  virtual uint64_t memory_size() = 0;
};

// Chooses clusters for new blocklets (bp_cluster_allocator.h). The cache
// calls set_reusable with its mutex held; the views call the rest with no
// lock of theirs held.
class ClusterAllocator {
 public:
  virtual ~ClusterAllocator() = default;
  // Records whether the cluster can take more blocklets.
  [[nodiscard]] virtual error_stack* set_reusable(bv_log* log, uint32_t number, bool reusable, uint32_t tag) = 0;
  // Appends n numbers to numbers (4-byte elements); *fill is a partly
  // filled cluster to go on filling, or 0. On failure nothing is appended.
  [[nodiscard]] virtual error_stack* allocate(uint32_t n, uint32_t* fill, bv_array* numbers) = 0;
  // Takes back the numbers of an allocation and records fill (not 0) as
  // partly filled. keep: the numbers go out again first.
  virtual void give_back(uint32_t fill, const bv_array* numbers, bool keep) = 0;
  virtual void free_number(uint32_t number, bool keep) = 0;
  // Brings the recorded reusable state in line with the header's.
  [[nodiscard]] virtual error_stack* check_reusable(bv_log* log, uint32_t number, bool reusable) = 0;
};

// An operation's session journal: which clusters have work in progress.
class SessionJournal {
 public:
  virtual ~SessionJournal() = default;
  // Records the clusters as open.
  [[nodiscard]] virtual error_stack* open_clusters(bv_log* log, const bv_array* numbers) = 0;
  // Marks open clusters closed.
  [[nodiscard]] virtual error_stack* close_clusters(bv_log* log, const bv_array* numbers) = 0;
  // Forgets the listed clusters that are closed (their writes are done).
  virtual void release_closed(const bv_array* numbers) = 0;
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
  // The position of the cluster's header in the log, -1 when the index has
  // none.
  virtual int64_t lookup(uint32_t number) = 0;
  // Bytes of its index and log files.
  virtual uint64_t disk_size() = 0;
  virtual uint64_t memory_size() = 0;
  virtual void settings_changed() = 0;
  // The same with a new settings object to read from now on (it outlives
  // the log); the default keeps the old one.
  virtual void use_settings(const bp_settings_t*) { settings_changed(); }
  // The cache whose cached headers the log may copy instead of reading
  // them from disk; NULL forgets it (the cache calls this once open, and
  // with NULL before it closes). The default keeps nothing.
  virtual void set_cluster_cache(bp_cluster_cache*) {}
  // The cluster numbers of the log: first those its index holds, in log
  // order from the oldest, then the remaining numbers up to highest (with
  // all every one of them, else only those the index holds). Caller
  // deletes the iterator.
  class Iterator {
   public:
    virtual ~Iterator() = default;
    virtual uint32_t next() = 0;  // 0 at the end
    virtual uint64_t count() = 0; // an upper bound of what next returns
  };
  [[nodiscard]] virtual error_stack* iterate(uint32_t highest, bool all, Iterator** out) = 0;
};

// The copy the extractor divides among its threads: copies count records
// with the given cluster context (NULL: the copy makes its own). Called on
// several threads at once, each time with different records and its own
// context.
class BlockletCopy {
 public:
  virtual ~BlockletCopy() = default;
  [[nodiscard]] virtual error_stack* copy(bp_cluster_context* context, bp_cluster_data_request* records,
                                          uint64_t count) const = 0;
};

// Takes the data of wanted blocklets out of a body segment held in memory
// (segment holds the body bytes from offset start on): extract with the
// checked-out cluster's header, run with any copy. context is the caller's
// own, which the extractor may use on the caller's thread; NULL when it has
// none.
class BlockletExtractor {
 public:
  virtual ~BlockletExtractor() = default;
  [[nodiscard]] virtual error_stack* extract(bv_log* log, bp_cluster* cluster, const uint8_t* segment,
                                             uint64_t start, uint64_t length, bp_cluster_data_request* requests,
                                             uint32_t count, bp_cluster_context* context) = 0;
  [[nodiscard]] virtual error_stack* run(bv_log* log, const BlockletCopy& copy, bp_cluster_data_request* requests,
                                         uint32_t count, bp_cluster_context* context) = 0;
};

// The blocklet index as compaction needs it: the entry mapping a dropped
// blocklet's hash to its cluster goes, under the lock of the index cycle
// that holds the hash (taken and released by the call).
class BlockletIndexEntries {
 public:
  virtual ~BlockletIndexEntries() = default;
  [[nodiscard]] virtual error_stack* remove(bv_log* log, const uint8_t* hash, uint32_t cluster) = 0;
};

// What the master journal knows of clusters with work that may not have
// finished: whether it is incomplete (then every cluster of the header log
// must be looked at), else the cluster numbers its journals name.
class MasterJournalClusters {
 public:
  virtual ~MasterJournalClusters() = default;
  virtual bool incomplete() = 0;
  // Sorted, without repeats; 4-byte elements; the caller destroys it.
  virtual bv_array* clusters() = 0;
};

// Changes the reference counts of a cluster's blocklets from what the
// pool's BLOBs still use (liberation of pools without reference counts).
class LiberationFilter {
 public:
  virtual ~LiberationFilter() = default;
  [[nodiscard]] virtual error_stack* apply(bv_log* log, bp_cluster* cluster, bp_statistics_t* stats) = 0;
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
  // Whether the cluster may be checked out: it was charged already, or one
  // more cluster header write (kind 1) is allowed.
  virtual bool check_cluster(uint32_t) { return check_operation(1); }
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
  bp::BlockletExtractor* extractor = nullptr;  // NULL: blocklets are copied inline
};
