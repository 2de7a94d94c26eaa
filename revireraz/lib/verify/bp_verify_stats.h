// Statistics verification: what each BLOB instance and each cluster
// contributes to the pool statistics, the pool's disk usage, and the
// correction of the stored counters from a recount.
//
// A correction sets each corrected counter to N + P - S (N the recount, P
// the live value, S a snapshot taken when the recount began; each read as
// at least 0), so that what stores and deletes changed during the recount
// survives it.
#pragma once

#include <cstdint>
#include <vector>

struct bp_blob;
struct bp_cluster;
struct bp_cluster_view;
struct bp_revireraz;
struct bp_settings_t;
struct bp_statistics_t;
struct bp_transaction;
struct bv_log;
struct error_stack;

// The 333 corrected counters, in their order.
const std::vector<uint32_t>& bp_verify_corrected_statistics();
// A copy of stats in which negative counters read 0 (bp_statistics_destroy).
bp_statistics_t* bp_verify_statistics_snapshot(const bp_statistics_t* stats);
// Sets N's BP_STAT_DISK to the pool's disk usage.
[[nodiscard]] error_stack* bp_verify_disk_usage(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                bp_statistics_t* n);
void bp_verify_blob_statistics(bp_blob* blob, bv_log* log, const bp_settings_t* settings, bp_statistics_t* n);
void bp_verify_cluster_statistics(bp_cluster* cluster, bv_log* log, const bp_settings_t* settings,
                                  bp_statistics_t* n);
// Corrects p from n and s; *fixed (may be NULL) the counters that differed.
void bp_verify_statistics_fix(bv_log* log, const bp_statistics_t* s, bp_statistics_t* p, bp_statistics_t* n,
                              uint64_t* fixed);
// The Statistics action, inside an exclusive operation of the transaction.
[[nodiscard]] error_stack* bp_verify_statistics(bp_transaction* transaction, bv_log* log);
