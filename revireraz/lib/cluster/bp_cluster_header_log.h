// The cluster header log: the on-disk home of every cluster header of a
// pool. A circular log of entries of L bytes (L = bp_cluster_header_log_
// get_entry_length): each write of a cluster's header appends an entry at
// the tail, and the cluster's previous entry becomes invalid. The cluster
// header index (bp_cluster_header_index.h) maps each cluster to the offset
// of its one valid entry and each offset to the cluster whose valid entry
// lies there.
//
// Files: a disk array "<cluster directory>cluster_headers" with suffix
// ".dat", block size L, ClusterHeaderFileCount member files (one file:
// "cluster_headers.dat"; more: a directory of "0000.dat", "0001.dat", ...)
// striped in runs of ClusterHeaderFileBlocksPerRun blocks. Entry layout:
//
//    0  64      entry header (bp_cluster_log_header.h): log offset, time
//               stamp, cluster, move count, flags (0, or 1 when the entry
//               was found damaged while it was moved), MD5 prefix
//   64  L - 64  the cluster's serialised header (bp_cluster_header.h)
//
// Positions (block numbers, all below 2^32): capacity K (the tail wraps to
// 0 on reaching it; K only grows: at open and whenever clusters new to the
// log arrive it becomes at least max(ClusterHeaderRatio% x clusters,
// ClusterHeaderMinimumCapacity / L) + the low-space threshold), log count N
// (blocks on disk), tail T (the next entry goes there), head H (the oldest
// valid entry, 0xffffffff for none), guard G (the head at the last sync).
// Every entry written takes the next value of one 64-bit time stamp; the
// tail and the last time stamp are kept in the pool states 15 and 16 after
// every write. Available space A is K without a head, else the entries
// from T round to H.
//
// Low space: below the low-space threshold an append also moves the oldest
// valid entries (from the read-ahead ring that the thread "CHL_read" fills)
// to the tail, ratio old entries per 100 new ones, the ratio doubling with
// each of ClusterHeaderLowSpaceGrades grades down to the critical threshold;
// below critical + 1 entries only moves happen until the low threshold is
// reached. An append that would overwrite the entry at G syncs the log
// first, so every entry valid at the last sync survives until the entries
// replacing it are on disk.
//
// Recovery (bp_cluster_header_log_open): the tail is found from the time
// stamps, the pool states are fixed, an index that lags is rebuilt from the
// log, critical space is relieved and the clusters the log knows beyond the
// body files get their bodies written. Damaged entries are never a reason
// to stop: a read rebuilds the cluster's header from its body (forensics
// first), a move copies what it can with flag 1.
//
// Thread rule: one mutex ("cluster header log mutex") guards every field.
// Readers, the appender and the read-ahead thread exclude each other per
// cluster through a set of locked clusters, waiting on one change
// condition; a writer takes all its clusters or none. Appends must not
// nest (one appender: the cluster queue's header writer). Functions
// returning error_stack* return NULL on success; the caller owns a returned
// stack.
#pragma once

#include <cstdint>
#include <string>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_log_header.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster;
struct bp_cluster_body_tree;
struct bp_cluster_cache;
struct bp_cluster_header_log;
struct bp_cluster_header_log_iterator;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

namespace bp {
class QuarantinePort;
}

inline constexpr uint32_t BP_CLUSTER_HEADER_LOG_NONE = 0xFFFFFFFFu;
// Record kinds.
inline constexpr uint32_t BP_CLUSTER_HEADER_LOG_KIND_OLD = 0;
inline constexpr uint32_t BP_CLUSTER_HEADER_LOG_KIND_NEW = 1;    // the append found the cluster new to the log
inline constexpr uint32_t BP_CLUSTER_HEADER_LOG_KIND_DUMMY = 2;  // an index rebuild's entry without header
// Entry flag: the entry was found damaged while it was moved.
inline constexpr uint32_t BP_CLUSTER_HEADER_LOG_FLAG_REPAIRED = 1;

// One entry to append (or to record in the index). The caller of an append
// fills cluster and entry (from bp_cluster_header_log_make_entry) with
// move count 0 and flags 0; the log writes the entry header into entry.
struct bp_cluster_header_log_record {
  uint32_t cluster = 0;
  uint32_t kind = 0;
  uint8_t* entry = nullptr;
  uint32_t move_count = 0;
  uint32_t flags = 0;
};

// What the log holds in memory (bytes).
struct bp_cluster_header_log_memory {
  uint64_t ring = 0;   // buffered entries x L
  uint64_t index = 0;  // the index's maps
};

// ---- Format ----

// L: the serialised header length of the pool plus 64.
uint32_t bp_cluster_header_log_get_entry_length(const bp_settings_t* settings, bp_states* states);
// Code 9 when the thresholds do not suit L (see the messages).
[[nodiscard]] error_stack* bp_cluster_header_log_check_settings(const bp_settings_t* settings, bp_states* states);
// Checks the settings, then creates the member files of an empty log; the
// bytes created go to BP_STAT_DISK.
[[nodiscard]] error_stack* bp_cluster_header_log_create(bp_statistics_t* stats, const bp_settings_t* settings,
                                                        bp_states* states, bv_log* log,
                                                        const char* cluster_directory);
// Fills bytes 0-63 of an entry.
void bp_cluster_header_log_header_write(uint8_t* entry, uint64_t offset, uint64_t time_stamp, uint32_t cluster,
                                        uint32_t move_count, uint32_t flags);
// True and the fields (digest: the 8 check bytes, optional) when the entry
// header is intact; false for a damaged one, and for one whose flags are
// above 1 (disk content never stops the process).
bool bp_cluster_header_log_header_read(const uint8_t* entry, bp_cluster_log_header* out, uint8_t digest[8]);
// A new L-byte entry (free with bp_cluster_header_log_free_entry) holding
// the cluster's serialised header at byte 64.
uint8_t* bp_cluster_header_log_make_entry(bp_cluster_header_log* log, bp_cluster* cluster);
void bp_cluster_header_log_free_entry(uint8_t* entry);
// A cluster object from the pool with the header of an entry made by
// bp_cluster_header_log_make_entry (our own bytes: a load failure or another
// cluster number stops the process).
bp_cluster* bp_cluster_header_log_load_entry(bp_cluster_header_log* log, uint32_t number, const uint8_t* entry);
// The member file and byte position of the cluster's valid entry; false
// when it has none.
bool bp_cluster_header_log_get_file_for_cluster(bp_cluster_header_log* log, uint32_t number, std::string* file,
                                                uint64_t* position);
// Bytes of the log's files and of the index file.
uint64_t bp_cluster_header_log_get_disk_size(bp_cluster_header_log* log);

// ---- Arithmetic of the positions (pure) ----

// Available space A: capacity without a head (BP_CLUSTER_HEADER_LOG_NONE),
// else the entries from tail round to head.
uint64_t bp_cluster_header_log_available(uint64_t capacity, uint64_t tail, uint32_t head);
// Whether a write from tail up to end (one past its last entry) overwrites
// the entry at guard (never without a guard).
bool bp_cluster_header_log_passes_guard(uint64_t tail, uint64_t end, uint32_t guard);
// Old entries moved per 100 new ones at available space a, which must lie
// below low: base doubled once per grade, grades counted down from low to
// critical.
uint64_t bp_cluster_header_log_rewrite_ratio(uint64_t available, uint64_t low, uint64_t critical, uint32_t base,
                                             uint32_t grades);
// The capacity rule: max(capacity, count, max(ratio% x clusters, minimum)
// + low), all in entries.
uint64_t bp_cluster_header_log_capacity_for(uint64_t capacity, uint64_t count, uint64_t clusters, uint64_t ratio,
                                            uint64_t minimum, uint64_t low);

// ---- Open and close ----

// Opens the log of the pool (see the file comment for what open repairs).
// tree, pool, settings, states and stats must outlive the log; quarantine
// (may be NULL) receives forensics of damaged entries. On failure *out is
// NULL and nothing is left running.
[[nodiscard]] error_stack* bp_cluster_header_log_open(bp_cluster_body_tree* tree, bp::ClusterPool* pool,
                                                      bp::QuarantinePort* quarantine, bv_log* log,
                                                      const bp_settings_t* settings, bp_states* states,
                                                      bp_statistics_t* stats, const char* cluster_directory,
                                                      bp_cluster_header_log** out);
// Stops the read-ahead thread, closes the index (flushing it) and the
// files, frees the log; the chained errors.
[[nodiscard]] error_stack* bp_cluster_header_log_close(bp_cluster_header_log* log, bv_log* error_log);
void bp_cluster_header_log_check(const bp_cluster_header_log* log);

// ---- Writes ----

// Writes the entries of count records (see bp_cluster_header_log_record),
// moving old entries when space is low. count 0 returns at once.
[[nodiscard]] error_stack* bp_cluster_header_log_append(bp_cluster_header_log* log, bv_log* error_log,
                                                        bp_cluster_header_log_record* records, uint32_t count);
// Syncs the log's files; with index (and a good sync) also flushes the
// index.
[[nodiscard]] error_stack* bp_cluster_header_log_flush(bp_cluster_header_log* log, bv_log* error_log, bool index);
// The cache (may be NULL) whose cached headers the read-ahead thread copies
// instead of reading them from disk; both wait until the thread sleeps.
void bp_cluster_header_log_set_cluster_cache(bp_cluster_header_log* log, bp_cluster_cache* cache);
void bp_cluster_header_log_clear_cluster_cache(bp_cluster_header_log* log);
// The rewrite ratio and the low-space grades are read again at the next
// append.
void bp_cluster_header_log_settings_changed(bp_cluster_header_log* log);
// The same after the log is handed a new settings object, which it reads
// from now on (it must outlive the log).
void bp_cluster_header_log_use_settings(bp_cluster_header_log* log, const bp_settings_t* settings);

// ---- Reads ----

// The cluster's header in a cluster object from the pool (*out), or an
// empty cluster object for a cluster the log does not know and that has no
// body. A damaged or missing header of a cluster with a body is rebuilt
// from the body. Waits while the cluster is being written or moved.
[[nodiscard]] error_stack* bp_cluster_header_log_read(bp_cluster_header_log* log, bv_log* error_log,
                                                      uint32_t number, bp_cluster** out);
// Attaches the cluster's raw entry (and with_slice the run of the log
// around it) to a caller's event.
[[nodiscard]] error_stack* bp_cluster_header_log_attach_entry(bp_cluster_header_log* log,
                                                              bv_quarantine_event* event, uint32_t number,
                                                              bool with_slice, bv_log* error_log);

// ---- Queries ----

uint32_t bp_cluster_header_log_get_cluster_count(bp_cluster_header_log* log);
uint32_t bp_cluster_header_log_get_highest_cluster(bp_cluster_header_log* log);
// The cluster's valid offset, BP_CLUSTER_HEADER_LOG_NONE for none.
uint32_t bp_cluster_header_log_get_offset(bp_cluster_header_log* log, uint32_t number);
void bp_cluster_header_log_get_memory(bp_cluster_header_log* log, bp_cluster_header_log_memory* out);

// Positions, for reports and tests (under the mutex).
struct bp_cluster_header_log_positions {
  uint64_t capacity = 0;     // K
  uint64_t count = 0;        // N
  uint64_t tail = 0;         // T
  uint32_t head = 0;         // H
  uint32_t guard = 0;        // G
  uint64_t time_stamp = 0;   // the next time stamp
  uint64_t available = 0;    // A
  uint64_t low = 0;          // thresholds in entries
  uint64_t critical = 0;
  uint64_t ring = 0;         // entries in the read-ahead ring
};
void bp_cluster_header_log_get_positions(bp_cluster_header_log* log, bp_cluster_header_log_positions* out);

// ---- Iterator ----

// Every cluster with a valid entry once, in log order from the head, then
// (include_all: every; else those the index holds) the remaining numbers up
// to max(highest, the index's highest cluster). The log must outlive it.
bp_cluster_header_log_iterator* bp_cluster_header_log_iterator_create(bp_cluster_header_log* log, uint32_t highest,
                                                                      bool include_all);
// The next cluster number, 0 at the end.
uint32_t bp_cluster_header_log_iterator_next(bp_cluster_header_log_iterator* iterator);
// The bitmap's size - 1: an upper bound of the numbers it returns.
uint64_t bp_cluster_header_log_iterator_count(bp_cluster_header_log_iterator* iterator);
void bp_cluster_header_log_iterator_destroy(bp_cluster_header_log_iterator* iterator);

// The log as the cluster cache's header-log port (owned by the log).
bp::ClusterHeaderLog* bp_cluster_header_log_port(bp_cluster_header_log* log);
bp_cluster_header_log* bp_cluster_header_log_from_port(bp::ClusterHeaderLog* port);

// Test seam: runs inside the read-ahead thread each time it has locked a run
// of clusters and before it reads them (the log mutex not held). NULL: none.
void bp_cluster_header_log_set_read_hook(bp_cluster_header_log* log, void (*hook)(void* context, uint64_t offset,
                                                                                    uint64_t count),
                                         void* context);
