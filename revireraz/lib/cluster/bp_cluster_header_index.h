// The cluster header index: the on-disk index of the cluster header log.
// For every entry (log offset) of the circular header log it records which
// cluster's header lies there, so that opening a pool does not read the
// whole log; in memory it answers where a cluster's newest header lies and
// which cluster lies at a log offset.
//
// File "<cluster directory>cluster_header_index.dat": a disk array of
// 64-byte blocks (bp_cluster_log_header.h records), block o describing log
// offset o, growing by ClusterHeaderIndexFileGrowth. Each entry the log adds
// gets the next time stamp (dummies, entries without a header, get the
// dummy stamp). Entries are written E at a time (E = OptimumBlockTransferSize
// rounded up to 64, over 64: 8 by default); a flush writes a partial last
// group too but keeps its entries pending, so the next write rewrites the
// whole group. The tail -- the log offset after the last entry safe on
// disk -- is kept in BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET.
//
// Open and recovery: the index finds its tail from the time stamps (an
// entry stamped after the log's recorded time stamp, BP_STATES_CLUSTER_
// HEADER_LOG_TIME_STAMP, was written after the log's last safe point and is
// ignored), checks it against the log's tail and time stamp, and loads
// every entry. A partly written last group is put back on the pending list
// so that it is rewritten whole. An index that is out of date (the log went
// on further than one lap), damaged (a check value, an offset or the order
// of the time stamps is wrong) or inconsistent starts empty with a warning;
// the header log then rebuilds it. Only I/O failures fail the open.
//
// Thread rule: every operation takes the index mutex. The header log calls
// it while holding its own log lock. Functions returning error_stack*
// return NULL on success; the caller owns a returned stack. Misuse (cluster
// 0, an offset outside the index, an add at an unexpected offset) stops the
// process.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"

struct bp_cluster_header_index;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_CLUSTER_HEADER_INDEX_NONE = 0xFFFFFFFFu;
// Entry kind of a dummy (an entry without a header).
inline constexpr uint32_t BP_CLUSTER_HEADER_INDEX_DUMMY = 2;

// One log entry as the header log hands it to the index.
struct bp_cluster_header_index_entry {
  uint32_t cluster = 0;
  uint32_t kind = 0;   // BP_CLUSTER_HEADER_INDEX_DUMMY or anything else
  uint32_t value = 0;  // carried into the record's value field
};

// Opens (creating it when missing) the index of a header log of log_count
// entries. settings, stats and states must outlive the index.
[[nodiscard]] error_stack* bp_cluster_header_index_open(const bp_settings_t* settings, bv_log* log,
                                                        bp_statistics_t* stats, bp_states* states,
                                                        const char* cluster_directory, uint64_t log_count,
                                                        bp_cluster_header_index** out);
// Flushes, then closes the file and frees the index (both errors chained).
[[nodiscard]] error_stack* bp_cluster_header_index_close(bp_cluster_header_index* index, bv_log* log);
void bp_cluster_header_index_check(const bp_cluster_header_index* index);

// The log offset of the cluster's header, BP_CLUSTER_HEADER_INDEX_NONE when
// unknown.
uint32_t bp_cluster_header_index_get_offset(bp_cluster_header_index* index, uint32_t cluster);
// The cluster at a log offset (0 for none); the offset must lie in the
// index.
uint32_t bp_cluster_header_index_get_cluster(bp_cluster_header_index* index, uint64_t offset);
bool bp_cluster_header_index_lookup_offset(bp_cluster_header_index* index, uint64_t offset, uint32_t* cluster);
// The first offset at or after start (0 when start lies beyond the index)
// that holds a cluster, going round once; NONE when no cluster is mapped.
uint32_t bp_cluster_header_index_next_offset(bp_cluster_header_index* index, uint64_t start);

// Records count log entries written at first, first + 1, ... A first of 0
// means the log wrapped: what is pending is written out first. Any other
// first must continue the entries recorded so far.
[[nodiscard]] error_stack* bp_cluster_header_index_add(bp_cluster_header_index* index, bv_log* log,
                                                       const bp_cluster_header_index_entry* entries, uint64_t count,
                                                       uint64_t first);
// count (not 0) dummy entries from first, in batches.
[[nodiscard]] error_stack* bp_cluster_header_index_add_dummies(bp_cluster_header_index* index, bv_log* log,
                                                               uint64_t count, uint64_t first);
// Writes every pending entry (a partial last group included, which stays
// pending) and syncs the file.
[[nodiscard]] error_stack* bp_cluster_header_index_flush(bp_cluster_header_index* index, bv_log* log);

uint32_t bp_cluster_header_index_get_cluster_count(bp_cluster_header_index* index);
uint32_t bp_cluster_header_index_get_highest_cluster(bp_cluster_header_index* index);
void bp_cluster_header_index_set_highest_cluster(bp_cluster_header_index* index, uint32_t cluster);
uint64_t bp_cluster_header_index_get_time_stamp(bp_cluster_header_index* index);
void bp_cluster_header_index_set_time_stamp(bp_cluster_header_index* index, uint64_t time_stamp);
uint64_t bp_cluster_header_index_get_file_length(bp_cluster_header_index* index);
// Entries on disk that count; pending entries; the tail.
uint64_t bp_cluster_header_index_get_entries_on_disk(bp_cluster_header_index* index);
uint64_t bp_cluster_header_index_get_pending(bp_cluster_header_index* index);
uint64_t bp_cluster_header_index_get_tail(bp_cluster_header_index* index);
// Bytes of the two maps.
uint64_t bp_cluster_header_index_memory_size(bp_cluster_header_index* index);
// Entries per read batch: ClusterHeaderIndexBufferSize / 64, rounded down
// to whole groups.
uint64_t bp_cluster_header_index_batch_count(const bp_settings_t* settings);
// Entries per group (E).
uint32_t bp_cluster_header_index_group(const bp_settings_t* settings);
// Creates an empty index file; its bytes go to BP_STAT_DISK.
[[nodiscard]] error_stack* bp_cluster_header_index_create_file(const bp_settings_t* settings, bp_statistics_t* stats,
                                                               bv_log* log, const char* cluster_directory);
