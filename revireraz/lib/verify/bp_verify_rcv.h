// Blocklet reference counts as verification sees them: the offline
// recount (RCV) and the start of the online one (RCVOL), both run by
// bp_verify_run.
#pragma once

struct bp_statistics_t;
struct bp_transaction;
struct bv_array;
struct bv_log;
struct bv_observe_t;
struct error_stack;

// RCV, inside the transaction's open operation (exclusive write, verify
// kind). clusters: NULL or 4-byte cluster numbers, already checked with
// bp_verify_check_cluster_list. skip_compact: a cluster whose orphan
// blocklets were dropped is not compacted.
[[nodiscard]] error_stack* bp_verify_rcv_run(bp_transaction* transaction, bv_log* log, bool skip_compact,
                                             bv_observe_t* observe, const bv_array* clusters);
// Starts (or, with resume, resumes) RCVOL as a job of the pool's work
// queue and returns; the job outlives the request. Called with no
// operation open on the transaction; the phase and cluster-list checks are
// done by the caller.
[[nodiscard]] error_stack* bp_verify_rcvol_start(bp_transaction* transaction, bv_log* log, bp_statistics_t* stats,
                                                 const bv_array* clusters, bool resume);
