// The cluster table: six per-cluster flags kept outside the cluster
// headers, so that questions such as "which clusters may be reused" or
// "which are corrupt" need no header read.
//
//   flag  file        default  display name
//   0x01  reuse       0        "Skip Reuse"
//   0x02  compact     0        "Skipped compaction"
//   0x04  compress    0        "Skipped compression"
//   0x08  dedupe      0        "Skipped dedupe"
//   0x10  corrupt     1        "Corrupt"
//   0x20  verified    0        "Verified"
//
// Each flag is a disk bitmap (lib_brisvane_c/bv_disk_bitmap.h) named
// DIR/cluster_table/<file>, so DIR/cluster_table/<file>.dat holds one block
// of ClusterTableBlockSize bytes per run (L = (block size - 16) x 8 bits,
// run bit 0 in the top bit of the first byte, then the MD5 of the bits) and
// <file>_counts.dat the u64 LE set-bit count of every run and an MD5.
// Cluster n (never 0) is bit (n - 1) mod L of run (n - 1) div L.
//
// Runs are read on demand into an LRU cache of runs
// (ClusterTableCacheSize_ / (L / 8) of them), changed there and written
// back when ClusterTableFlushPercent_ percent of their bits changed, when
// evicted (pinned runs never are) and by flushes. Setting Corrupt is
// written and flushed before the call returns; other changes are lost if
// the process stops before their run is written. A run whose block fails
// its digest reads as the flag's default with a warning and is never an
// error. When a header and the table disagree, the header wins: the
// correcting modes fix the table with a warning.
//
// Thread rule: one mutex ("cluster table mutex") serialises every call,
// disk I/O included. Functions returning error_stack* return NULL on
// success; the caller owns a returned stack. Contract violations (bad
// masks, cluster 0, reversed ranges) stop the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster_table;
struct bp_cluster_table_iterator;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_range_list;
struct error_stack;

inline constexpr uint32_t BP_CLUSTER_TABLE_REUSE = 0x01;
inline constexpr uint32_t BP_CLUSTER_TABLE_COMPACT = 0x02;
inline constexpr uint32_t BP_CLUSTER_TABLE_COMPRESS = 0x04;
inline constexpr uint32_t BP_CLUSTER_TABLE_DEDUPE = 0x08;
inline constexpr uint32_t BP_CLUSTER_TABLE_CORRUPT = 0x10;
inline constexpr uint32_t BP_CLUSTER_TABLE_VERIFIED = 0x20;
inline constexpr uint32_t BP_CLUSTER_TABLE_ALL = 0x3f;

// Modes of a flag change.
inline constexpr uint32_t BP_CLUSTER_TABLE_UPDATE = 0x7c21923d;
inline constexpr uint32_t BP_CLUSTER_TABLE_CORRECT = 0x4b4f018e;
inline constexpr uint32_t BP_CLUSTER_TABLE_CORRECT_CORRUPT_SILENT = 0x26fe25ee;

// Opens (creating what is missing) the table under
// cluster_directory/cluster_table/. With check_sizes every flag file is cut
// or grown to the runs `highest` needs. settings, states and stats (may be
// NULL) must outlive the table; log (may be NULL) is kept for warnings. On
// failure *out is NULL and nothing stays open.
[[nodiscard]] error_stack* bp_cluster_table_create(bp_cluster_table** out, bp_statistics_t* stats, bv_log* log,
                                                   const char* cluster_directory, const bp_settings_t* settings,
                                                   bp_states* states, bool check_sizes, uint32_t highest);
// Flushes and closes; the table is freed in every case.
[[nodiscard]] error_stack* bp_cluster_table_destroy(bp_cluster_table* table);
[[nodiscard]] error_stack* bp_cluster_table_flush(bp_cluster_table* table);
[[nodiscard]] error_stack* bp_cluster_table_flush_and_sync(bp_cluster_table* table);
void bp_cluster_table_drop_clean_runs(bp_cluster_table* table);
uint32_t bp_cluster_table_get_highest_cluster(bp_cluster_table* table);
uint32_t bp_cluster_table_run_length(bp_cluster_table* table);

[[nodiscard]] error_stack* bp_cluster_table_set_flags(bp_cluster_table* table, uint32_t number, uint32_t mask,
                                                      bool value, uint32_t mode);
// last 0xffffffff: through the highest cluster.
[[nodiscard]] error_stack* bp_cluster_table_set_flags_range(bp_cluster_table* table, uint32_t first, uint32_t last,
                                                            uint32_t mask, bool value, uint32_t mode);
// Inside mask, the flags present in word become 1, the others 0.
[[nodiscard]] error_stack* bp_cluster_table_apply_flags(bp_cluster_table* table, uint32_t number, uint32_t word,
                                                        uint32_t mask, uint32_t mode);
[[nodiscard]] error_stack* bp_cluster_table_get_flags(bp_cluster_table* table, uint32_t number, uint32_t* word);
[[nodiscard]] error_stack* bp_cluster_table_test_flag(bp_cluster_table* table, uint32_t number, uint32_t mask,
                                                      bool all, bool* out);
// 0 no, 1 yes, 2 a run needed is not cached; never reads.
uint32_t bp_cluster_table_test_cached(bp_cluster_table* table, uint32_t number, uint32_t mask, bool all);
[[nodiscard]] error_stack* bp_cluster_table_update_flag(bp_cluster_table* table, uint32_t number, uint32_t flag,
                                                        bool value, bool* changed);
[[nodiscard]] error_stack* bp_cluster_table_find(bp_cluster_table* table, uint32_t first, uint32_t last,
                                                 uint32_t mask, bool value, uint32_t* out);
void bp_cluster_table_locate(bp_cluster_table* table, uint32_t number, uint32_t* run_first, uint32_t* bit);
[[nodiscard]] error_stack* bp_cluster_table_best_run(bp_cluster_table* table, const bv_range_list* exclusions,
                                                     uint32_t flag, bool value, uint32_t* first, uint32_t* count);
[[nodiscard]] error_stack* bp_cluster_table_pin_runs(bp_cluster_table* table, uint32_t first, uint32_t last,
                                                     uint32_t flag, bool pinned);
[[nodiscard]] error_stack* bp_cluster_table_clear_flag_above(bp_cluster_table* table, uint32_t number, uint32_t flag,
                                                             bool* changed);
bool bp_cluster_table_verify_pending(bp_cluster_table* table);
void bp_cluster_table_verify_done(bp_cluster_table* table);
uint64_t bp_cluster_table_memory_size(bp_cluster_table* table);
uint64_t bp_cluster_table_disk_size(bp_cluster_table* table);
// The table as the cluster cache's port (owned by the table).
bp::ClusterTable* bp_cluster_table_port(bp_cluster_table* table);

// Clusters with some flag of mask set, ascending, up to the highest
// cluster; the table must outlive the iterator.
bp_cluster_table_iterator* bp_cluster_table_iterator_create(bp_cluster_table* table, uint32_t mask);
[[nodiscard]] error_stack* bp_cluster_table_iterator_next(bp_cluster_table_iterator* it, uint32_t* number);
// Returned so far plus those still to come.
[[nodiscard]] error_stack* bp_cluster_table_iterator_count(bp_cluster_table_iterator* it, uint32_t* count);
void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator* it);

// Helpers that work on a cluster directory without a table.
[[nodiscard]] error_stack* bp_cluster_table_exists(const char* cluster_directory, bool* exists);
[[nodiscard]] error_stack* bp_cluster_table_create_files(bp_statistics_t* stats, bv_log* log,
                                                         const char* cluster_directory);
[[nodiscard]] error_stack* bp_cluster_table_delete_files(const char* cluster_directory);
std::string bp_cluster_table_dump_title(const std::vector<uint32_t>* numbers);
