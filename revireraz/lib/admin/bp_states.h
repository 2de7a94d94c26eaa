// Persistent state counters of a local pool: 42 numbered 64-bit values
// (recovery flags, upgrade progress, sequence counters, verification times)
// that survive restarts. The states file (admin/states.dat under the pool,
// with a copy in backup/admin/states.dat) is little-endian:
//   offset 0          4       count n
//   offset 4          8n      values 0 .. n-1
//   offset 4 + 8n     16      MD5 of everything before it
// so its size is 8n + 20 (356 bytes for 42 states).
//
// Life cycle: bp_states_create (defaults, clean) -> bp_states_load when the
// pool opens -> get/set while it runs -> bp_states_save (then
// bp_states_backup) when it closes or on demand -> bp_states_destroy.
// A save replaces the file crash-safely (temporary file, sync, rename), so
// a crash leaves the old values or the new ones, never a mix.
//
// Thread rule: one mutex ("bp_states_mutex") guards the values; every
// function is safe for concurrent use. A number above 41 is a caller's bug
// and stops the process ("State out of range.").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/bp_settings.h"

struct bp_statistics_t;
struct bp_states;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

namespace bp {
class QuarantinePort;
}

enum bp_states_id : uint32_t {
  BP_STATES_HAS_SIFTED_INDEX = 0,
  BP_STATES_UNCLEAN_SHUTDOWN = 1,
  BP_STATES_REPOPULATE_INDEX_CLUSTER = 2,
  BP_STATES_INTEGRITY_TAG = 3,
  BP_STATES_UPGRADE_CLUSTER_HEADER_STATE = 4,
  BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT = 5,
  BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT = 6,
  BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION = 7,
  BP_STATES_MAX_CLUSTER_RUN_SIZE = 8,
  BP_STATES_MIN_INDEX_FREQUENCY = 9,
  BP_STATES_MAX_INDEX_FREQUENCY = 10,
  BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC = 11,
  BP_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
  BP_STATES_LAST_BLOB_SEQUENCE_NUMBER = 13,
  BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET = 14,
  BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET = 15,
  BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP = 16,
  BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE = 17,
  BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS = 18,
  BP_STATES_REFERENCE_JOURNAL_TAIL_OFFSET = 19,
  BP_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET = 20,
  BP_STATES_REFERENCE_COUNTS_SUSPECT = 21,
  BP_STATES_CLUSTER_CACHE2_INDEX_AGE = 22,
  BP_STATES_MASTER_JOURNAL_COUNT = 23,
  BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED = 24,
  BP_STATES_BLOB_REFERENCE_COUNTS_INVALID = 25,
  BP_STATES_STORE_COMPACT_CLUSTERS = 26,
  BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG = 27,
  BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES = 28,
  BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS = 29,
  BP_STATES_CLUSTER_TABLE_VERIFY = 30,
  BP_STATES_BLOB_TREE_SUB_TREE_COUNT = 31,
  BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME = 32,
  BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME = 33,
  BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME = 34,
  BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME = 35,
  BP_STATES_COMPACT_DISABLED = 36,
  BP_STATES_RCVOL_PHASE = 37,
  BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
  BP_STATES_CLUSTER_BODY_EPOCH = 39,
  BP_STATES_CLUSTER_UPGRADE_USAGE_STATS = 40,
  BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY = 41,
};

inline constexpr uint32_t BP_STATES_COUNT = 42;
// The value of a state that has not been given one yet.
inline constexpr uint64_t BP_STATES_UNSET = 0x7fffffffffffffffULL;
// Phases of the online reference-count verification (state 37).
inline constexpr uint64_t BP_RCVOL_PHASE_IDLE = 0x56A6D861;
inline constexpr uint64_t BP_RCVOL_PHASE_PREPARING = 0x1D9EFADA;
inline constexpr uint64_t BP_RCVOL_PHASE_REBUILDING = 0x0BF1F11A;
inline constexpr uint64_t BP_RCVOL_PHASE_VERIFYING = 0x7A3E682B;

// Every state at its default, count 42, clean. Destroy with
// bp_states_destroy.
bp_states* bp_states_create();
void bp_states_destroy(bp_states* states);
void bp_states_check(const bp_states* states);

// Reads the states file at path (at most 102400 bytes). A missing or
// damaged file falls back to the backup (unless read_only), which is then
// copied over the main file. Failures reset every state to its default:
// neither file readable gives 10007 "Unable to read the states files.", a
// file whose length disagrees with its count gives code 6. Invalid values
// are logged (level Warning) and kept. A file of fewer than 42 states marks
// the states dirty and adds the missing bytes to BP_STAT_DISK (not in
// read-only mode). stats and log may be NULL.
[[nodiscard]] error_stack* bp_states_load(bp_states* states, bv_log* log, bp_statistics_t* stats, const char* path,
                                          bool read_only);
// When forced or dirty, replaces the file at path with the current states
// and clears the dirty mark. On failure the dirty mark stays (a later save
// retries) and the error carries "Error writing states to states file.".
[[nodiscard]] error_stack* bp_states_save(bp_states* states, bp_statistics_t* stats, bv_log* log, const char* path,
                                          bool force);
// When path contains "admin/states.dat", copies the file at path to the
// backup path (crash-safely); the backup's growth is added to BP_STAT_DISK.
// Logs "The states backup file %s is missing." when there was none.
[[nodiscard]] error_stack* bp_states_backup(bv_log* log, bp_statistics_t* stats, const char* path);
// The backup path of a states file path: "admin/states.dat" replaced by
// "backup/admin/states.dat" (empty when path does not contain it).
std::string bp_states_backup_path(const char* path);

uint64_t bp_states_get(bp_states* states, uint32_t number);
// Marks the states dirty only when the value changes.
void bp_states_set(bp_states* states, uint32_t number, uint64_t value);
// Sets the value and returns the one it replaces, in one step (so that of
// several threads only one sees the old value).
uint64_t bp_states_exchange(bp_states* states, uint32_t number, uint64_t value);
bool bp_states_is_dirty(bp_states* states);
uint32_t bp_states_count(bp_states* states);

// State 12; an unset state first takes setting 5 CompressionFunction.
int32_t bp_states_get_initial_compression(bp_states* states, const bp_settings_t* settings);
// State 26 is 1; an unset state first takes 1 or 0 for setting 156
// StoreCompactClusters being non-zero.
bool bp_states_get_store_compact_clusters(bp_states* states, const bp_settings_t* settings);
// Adds 1 to state 39 and returns it (0 after the addition stops the process).
uint64_t bp_states_next_cluster_body_epoch(bp_states* states);
// Adds 1 to state 13 and returns it (a result below 1 stops the process).
uint64_t bp_states_next_blob_sequence_number(bp_states* states);
// Returns state 31 and adds 1 to it (above 32 bits stops the process).
uint32_t bp_states_next_sub_tree_id(bp_states* states);
// Whether the online reference-count verification is preparing the pool or
// rebuilding references (state 37).
bool bp_states_rcvol_running(bp_states* states);

// Number of the state with this name (ASCII case ignored), -1 when none.
int32_t bp_states_index_by_name(const char* name);
// Name of state number (above 41 stops the process).
const char* bp_states_name(uint32_t number);
uint64_t bp_states_get_serialised_size(bp_states* states);
// The file image of the current states.
std::vector<uint8_t> bp_states_serialise(bp_states* states);
// Attaches the serialised states to the event as "serialized states".
[[nodiscard]] error_stack* bp_states_quarantine_attach(bp_states* states, bp::QuarantinePort* quarantine,
                                                       bv_quarantine_event* event, bv_log* log);
