// Compaction of an open pool: deleting BLOBs leaves blocklets with no
// reference in their clusters, and the cluster table flags such clusters
// "compact". A compaction walks the flagged clusters in batches and
// compacts each (bp_compact_cluster: the cluster is rewritten without its
// unreferenced blocklets and their index entries go), on the calling
// thread or, with CompactThreadCount of 2 or more, on that many
// "compact_cluster" threads.
//
// Life: bp_compact_start (admits the transaction's compact operation,
// shared write, without waiting) -> bp_compact_run, one batch per call,
// until it reports finished -> bp_compact_destroy (stops the threads, ends
// the operation). Between two runs the caller may stop for as long as it
// likes (a paused compaction), read the statistics or give up by
// destroying the context. Each batch's clusters are recorded open in the
// transaction's session journal while they are compacted and the cluster
// view is flushed at the batch's end, so a crash leaves at most one batch
// for the recovery to check.
//
// Cancellation: after each batch that leaves work, the progress object of
// the transaction's observe object is checked; a cancelled transaction or
// a termination request ends the run with code 10017.
//
// Errors are error stacks (NULL on success; the caller owns one returned).
// Flags other than 0 and 1, and a thread hand-over that finds no idle
// thread, are errors of the request (code 8 and 10000), never a stop of
// the process: both can follow from what a peer asked.
//
// Thread rule: a context is used by one thread at a time; its statistics
// readers take no lock and must be called by that thread too.
#pragma once

#include <cstdint>

struct bp_cluster_view;
struct bp_compact_context_t;
struct bp_revireraz;
struct bp_transaction;
struct bv_log;
struct error_stack;

// Bit 0: the only flag a compaction knows; it selects nothing further.
inline constexpr uint32_t BP_COMPACT_FLAG_K = 1;

struct bp_compact_stat {
  uint64_t bytes_reclaimed = 0;
  uint32_t clusters_compacted = 0;
  // Flagged clusters counted at start less those compacted (0 when the
  // count failed).
  uint32_t clusters_remaining = 0;
};

// Code 8 "Unknown compact flags." for anything but 0 and 1.
[[nodiscard]] error_stack* bp_compact_check_flags(uint32_t flags);

// Starts a compaction on the transaction (which must outlive the context
// and not be in an operation). Fails with code 7 on an analysis pool, with
// 10019 when the pool's access refuses a compaction just now (another one
// runs, or an exclusive operation), and when threads cannot be made.
// *out is set only on success.
[[nodiscard]] error_stack* bp_compact_start(bp_transaction* transaction, uint32_t flags, bp_compact_context_t** out,
                                            bv_log* log);
// Compacts up to batch_count clusters. *finished is true when the
// compaction is over: no cluster left (the summary is then logged) or an
// error (which ends in "Error compacting the repository."). A cancellation
// found after the batch is an error with *finished false.
[[nodiscard]] error_stack* bp_compact_run(bp_compact_context_t* context, uint32_t batch_count, bool* finished);
// Stops and joins the threads, ends the operation and frees the context;
// returns the threads' errors.
[[nodiscard]] error_stack* bp_compact_destroy(bp_compact_context_t* context);

// Code 10000 when the remaining count cannot be read (the other two fields
// are filled all the same).
[[nodiscard]] error_stack* bp_compact_get_cluster_stat(bp_compact_context_t* context, bp_compact_stat* out);
uint32_t bp_compact_get_compacted_count(const bp_compact_context_t* context);
uint64_t bp_compact_get_reclaimed_bytes(const bp_compact_context_t* context);
uint32_t bp_compact_get_remaining_count(bp_compact_context_t* context);
uint32_t bp_compact_get_thread_count(const bp_compact_context_t* context);

// Runs a whole compaction (batches of CompactClustersBatchCount_) on the
// calling thread. *cancelled is set when a cancellation ended it before
// the work was done; that is not an error.
[[nodiscard]] error_stack* bp_compact_all(bp_transaction* transaction, bool* cancelled, bv_log* log);

// After an unclean end the cluster table may disagree with the cluster
// headers: it writes its changed runs lazily, and a run the table grew holds
// each flag's default (Corrupt set) until its first write. A cluster
// lacking its "compact" flag would never be compacted again, and one
// flagged corrupt is sound data waiting to be refused. Walks every cluster
// and sets its table flags (and its reuse record) from its header, which
// wins; *marked gets how many lacked the "compact" flag, *corrected (when
// given) how many table flags it changed in all. Headers and data stay as
// they are. Code 7 without the pool's cluster store.
[[nodiscard]] error_stack* bp_compact_mark_from_headers(bp_transaction* transaction, uint32_t* marked, bv_log* log,
                                                        uint32_t* corrected = nullptr);

// Compacts one cluster of the pool through the view, dropping the index
// entries of the blocklets it removes; a cluster another operation holds
// just now, or compaction switched off meanwhile, is left for a later run.
// *bytes receives the space released. Safe for concurrent use by the
// threads of one operation.
[[nodiscard]] error_stack* bp_compact_one_cluster(bp_revireraz* pool, bp_cluster_view* view, uint32_t number,
                                                  uint64_t* bytes, bv_log* log);
