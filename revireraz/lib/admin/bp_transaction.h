// Revireraz transactions: every piece of work on a local pool (a store, a
// retrieve, a verification, a report, a flush) runs inside one. A
// transaction runs one operation at a time, each admitted by the pool's
// access control in an access mode (bp_access.h); it remembers whether any
// operation could write, and its commit makes the work durable: the
// clusters it changed are written through its cluster view, its session
// journal is committed, and the pool's tables, states and statistics are
// flushed. A transaction whose operations were all shared reads skips the
// cluster view and table flushes.
//
// The session journal and the cluster view are made with the transaction
// when the pool has a master journal and a cluster cache; otherwise a
// transaction holds neither and its commit only flushes the pool.
//
// Life: bp_transaction_create -> (begin operation -> end operation)* ->
// bp_transaction_destroy (which commits). Thread rule: a transaction is
// used by one thread at a time; transactions of one pool run at once.
#pragma once

#include <cstdint>

struct bp_cluster_view;
struct bp_revireraz;
struct bp_session_journal;
struct bp_transaction;
struct bv_log;
struct bv_observe_t;
struct error_stack;

namespace bp {
class Bnp4Session;
class StreamBlobSession;
}

using bp_transaction_t = bp_transaction;

// *out is set only on success; a failure ends with "Error starting new
// transaction.".
[[nodiscard]] error_stack* bp_transaction_create(bp_revireraz* pool, bv_log* log, bp_transaction** out);
// Ends an open operation (logged at level Assert), commits and frees the
// transaction in every case; a failure ends with "Error finishing
// transaction.".
[[nodiscard]] error_stack* bp_transaction_destroy(bp_transaction* transaction, bv_log* log);
void bp_transaction_check(const bp_transaction* transaction);
// Flushes the cluster view (writers only; its failure skips the journal),
// commits the journal, flushes the cluster table (and the BLOB tree with
// ReplicateDeferBlobTreeFlush) for writers, then the states and statistics.
// The first error is the result; the later steps still run.
[[nodiscard]] error_stack* bp_transaction_commit(bp_transaction* transaction, bv_log* log);

// Starts an operation: 10010 "Already in operation." when one is open,
// 10017 once the operation was asked to stop; otherwise the access control
// admits it, waiting or (no_wait) refusing with 10019. A mode other than
// shared read makes the transaction a writer for good.
[[nodiscard]] error_stack* bp_transaction_begin_operation(bp_transaction* transaction, bv_log* log, uint32_t mode,
                                                          uint32_t kind, bool no_wait);
// Ends the open operation ("Not in operation." stops the process without).
void bp_transaction_end_operation(bp_transaction* transaction);
bool bp_transaction_is_in_operation(const bp_transaction* transaction);
bool bp_transaction_is_read_only(const bp_transaction* transaction);
// Waits until every operation admitted on the pool before the call ended.
[[nodiscard]] error_stack* bp_transaction_wait_access(bp_transaction* transaction, bv_log* log);

bp_revireraz* bp_transaction_get_revireraz(bp_transaction* transaction);
bp_session_journal* bp_transaction_get_session_journal(bp_transaction* transaction);
bp_cluster_view* bp_transaction_get_cluster_view(bp_transaction* transaction);
bv_observe_t* bp_transaction_get_observe(bp_transaction* transaction);
// The observe object progress reports go to (not owned; may be NULL).
void bp_transaction_set_observe(bp_transaction* transaction, bv_observe_t* observe);

// A BLOB's seven query values (code 5 for a tag the pool lacks), and its
// existence and length, from the pool's BLOB tree: the reference count
// (capped at 2^32 - 1), the length, the attributes flags, unique, lowest
// and highest cluster, and the disk location. A tag of another width than
// the pool's is code 10018.
[[nodiscard]] error_stack* bp_revireraz_query_blob(bp_transaction* transaction, const uint8_t* tag, uint32_t width,
                                                   uint32_t* references, uint64_t* length, uint32_t attributes[4],
                                                   int64_t* attribute64);
[[nodiscard]] error_stack* bp_revireraz_query_blob_length(bp_transaction* transaction, const uint8_t* tag,
                                                          uint32_t width, bool* exists, uint64_t* length);
// What a BLOB lookup finds: its reference count, length and flags
// (BP_BLOB_FLAG_*).
inline constexpr uint32_t BP_BLOB_FLAG_CORRUPT = 0x1;
inline constexpr uint32_t BP_BLOB_FLAG_UNFILTERED = 0x20;
struct bp_blob_found {
  uint32_t references = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
};
// Looks a BLOB up by its tag, inside an operation: code 5 for a tag the
// pool lacks.
[[nodiscard]] error_stack* bp_revireraz_find_blob(bp_transaction* transaction, const uint8_t* tag, uint32_t width,
                                                  bp_blob_found* out);
// The transaction's BLOB streams (owned by the transaction, or by a test's
// stand-in; valid until the transaction is destroyed).
[[nodiscard]] error_stack* bp_revireraz_stream_session(bp_transaction* transaction, bp::StreamBlobSession** out);
// The transaction's BNP4 target session (owned by the transaction, or by a
// test's stand-in; valid until the transaction is destroyed). On a real
// pool its members are the engine's (bp_local_session.h).
[[nodiscard]] error_stack* bp_revireraz_bnp4_session(bp_transaction* transaction, bp::Bnp4Session** out);
