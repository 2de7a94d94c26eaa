// Flushing a pool: writing chosen parts of its in-memory state to disk, or
// (emptying) also dropping what is cached. The parts are the bits of a
// flush type:
//   0x001 "Blob Tree"            0x040 "Cluster Header Index"
//   0x002 "Index"                0x080 "Reference Count Journal" (unsupported)
//   0x004 "States"               0x100 "Cluster Cache"
//   0x008 "Statistics"           0x200 "Cluster Queue"
//   0x010 "Cluster Table"        0x400 "Blob Tree All"
//   0x020 "Secondary Cluster Cache" (unsupported)
// 0x75E, every bit but 0x001, 0x020 and 0x080, is "All". Bits above 0x400
// are invalid: a local caller that passes one stops the process; a type
// from a peer (the Flush request) is refused with code 8.
//
// A flush takes no lock of its own (each part locks itself); every step
// runs even after an earlier one failed, and the first error is the result.
// Parts that are not members of the pool (yet) are skipped.
#pragma once

#include <cstdint>
#include <string>

struct bp_cluster_view;
struct bp_revireraz;
struct bp_transaction;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_FLUSH_BLOB_TREE = 0x001;
inline constexpr uint32_t BP_FLUSH_INDEX = 0x002;
inline constexpr uint32_t BP_FLUSH_STATES = 0x004;
inline constexpr uint32_t BP_FLUSH_STATISTICS = 0x008;
inline constexpr uint32_t BP_FLUSH_CLUSTER_TABLE = 0x010;
inline constexpr uint32_t BP_FLUSH_SECONDARY_CLUSTER_CACHE = 0x020;
inline constexpr uint32_t BP_FLUSH_CLUSTER_HEADER_INDEX = 0x040;
inline constexpr uint32_t BP_FLUSH_REFERENCE_COUNT_JOURNAL = 0x080;
inline constexpr uint32_t BP_FLUSH_CLUSTER_CACHE = 0x100;
inline constexpr uint32_t BP_FLUSH_CLUSTER_QUEUE = 0x200;
inline constexpr uint32_t BP_FLUSH_BLOB_TREE_ALL = 0x400;
inline constexpr uint32_t BP_FLUSH_ALL = 0x75E;
inline constexpr uint32_t BP_FLUSH_LAST = 0x7FF;

// Flushes (or empties) the parts of type; with report, each part's step is
// logged (Information) before ("Flushing "NAME" ..." / "Emptying "NAME"
// ...") and after ("Flushed." / "Flush failed.").
[[nodiscard]] error_stack* bp_flush(bp_revireraz* pool, uint32_t type, bool empty, bv_log* log, bool report);
// A transaction's end: the states and statistics as a quiet flush of both
// would write them, each only when changed since it was last written
// (concurrent ends share one statistics write). The first error.
[[nodiscard]] error_stack* bp_flush_changed_states_and_statistics(bp_revireraz* pool, bv_log* log);
// The Flush request of a client: checks the type (code 8), then flushes
// with reports inside an operation of mode 0 that waits for admission. A
// failure ends with "Error flushing the Revireraz.".
[[nodiscard]] error_stack* bp_flush_revireraz(bp_transaction* transaction, uint32_t type, bool empty, bv_log* log);
// Shared commits (group commit). A pool whose owner commits it every so
// often (a server's commit interval) can have its transactions share that
// commit: a transaction's own commit then writes and syncs the bodies of
// the clusters it changed but leaves each header that only gained
// blocklets to the pool's commit, which writes it once for all the
// transactions meanwhile; the session journals keep such clusters named
// until then, so that a recovery rebuilds their headers from the bodies
// (and the states and statistics wait for the pool's commit too). Every
// store is as durable when its transaction ends as without: its BLOB
// record, its blocklets and every other change are on disk.
void bp_revireraz_set_shared_commits(bp_revireraz* pool, bool shared);
bool bp_revireraz_has_shared_commits(const bp_revireraz* pool);
// Writes a cluster view's modified clusters as the pool's commits say:
// whole (bp_cluster_view_flush), or shared (bp_cluster_view_flush_deferring).
[[nodiscard]] error_stack* bp_revireraz_flush_view(bp_revireraz* pool, bp_cluster_view* view, bv_log* log);
// The pool's commit: every modified cached cluster written, the queue
// drained and synced, the clusters written since dropped from the retained
// journal, then the cluster table, states and statistics. The first error;
// every step runs.
[[nodiscard]] error_stack* bp_revireraz_commit(bp_revireraz* pool, bv_log* log);
// Code 8 "Unknown flush type: %u." for a type above 2047.
[[nodiscard]] error_stack* bp_flush_check_type(uint32_t type);
// The name of one bit (anything else stops the process).
const char* bp_flush_type_name(uint32_t bit);
// "" for 0, "All" for 0x75E, else the names of the set bits in ascending
// order joined by ", " (a type above 2047 stops the process).
std::string bp_flush_type_text(uint32_t type);
// Writes the statistics file when a drift-tracked statistic moved by 2^30
// or more since the last write.
[[nodiscard]] error_stack* bp_revireraz_write_statistics(bp_revireraz* pool, bv_log* log);
