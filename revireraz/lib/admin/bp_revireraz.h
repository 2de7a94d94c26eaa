// The revireraz: one local pool on disk, and the object that owns its
// engine members while it is open.
//
// Layout under the root (an absolute path ending in '/'):
//   blobs/ clusters/ index/ journal/ quarantine/    the engine's stores
//   admin/settings.dat admin/statistics.dat admin/states.dat
//   admin/file_lock.txt   the process id of the process that has it open
//   backup/admin/states.dat
// The presence of admin/ marks a directory as a pool.
//
// Life: bp_revireraz_create (paths only, no file touched) -> open (every
// member filled, lock file held, registered) -> close (members torn down,
// lock file released and deleted) -> destroy. A new pool is laid out by
// bp_revireraz_create_pool: its tree and first files are built under a
// temporary sibling directory that is renamed into place last, so a crash
// never leaves half a pool at the root.
//
// This program refuses local pools ("Revireraz feature is not supported.",
// code 7) unless the server-only switch is on (bp_revireraz_allow_local):
// the daemon never sets it; the stand-in server does.
//
// Tests may put a stand-in in front of the pool (bp_revireraz_set_lines):
// a pool created while one is installed sends its open, close,
// transactions and BLOB queries to the stand-in instead, whatever the
// switch says. No program installs one.
//
// Clean and unclean ends: a close deletes the lock file. An open that finds
// the file left behind (its holder died) treats the previous run as ended
// uncleanly: the unclean state is set, the integrity tag raised and the
// journalled clusters are checked as they load, until a verification
// clears it. A lock file held by a running process is refused (10002); so
// is a second open of the same pool in this process.
//
// Settings: the live settings are published whole (bp_settings_live); a
// reader's pointer (bp_revireraz_get_settings) stays valid until the close
// even after a remote change replaced them. A local change is saved and
// takes effect at the next open; a remote change of run-time settings takes
// effect at once.
//
// Thread rule: open and close run while nobody else uses the pool; every
// member locks itself; settings changes are serialised by the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct blocklet_parser;
struct bp_access_t;
struct bp_blob_tree;
struct bp_blocklet_extractor;
struct bp_blocklet_filter;
struct bp_cluster_cache;
struct bp_cluster_store_ports;
struct bp_cluster_table;
struct bp_index;
struct bp_integrity_t;
struct bp_master_journal;
struct bp_pattern_blocklet_matcher;
struct bp_retrieve_queue;
struct bp_revireraz;
struct bp_settings_array_t;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bp_verify_scrub;
struct bp_work_queue;
struct bv_log;
struct bv_observe_t;
struct bv_quarantine;
struct error_stack;

using bp_revireraz_t = bp_revireraz;

namespace bp {
class BlobFinder;
class Bnp4Session;
class ClusterEngineParts;
class MasterJournal;
class StreamBlobSession;
}

// Open modes (the recovery an Open request asked for).
inline constexpr uint32_t BP_OPEN_RECOVER_FOREGROUND = 0x53a48cea;
inline constexpr uint32_t BP_OPEN_RECOVER_BACKGROUND = 0x3a972922;

// The open flag the blob-store server opens its pools with.
inline constexpr uint32_t BP_OPEN_FLAG_SERVER = 8;

// ---- The server-only switch ----

// Allows local pools in this process (the stand-in server sets it at start).
void bp_revireraz_allow_local(bool allow);
bool bp_revireraz_local_allowed();

// ---- The stand-in seam (tests only) ----

// The lines a stand-in replaces; each receives the pool object. argument
// is the log the caller passed.
struct bp_revireraz_lines {
  error_stack* (*open)(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log);
  error_stack* (*close)(bp_revireraz* pool, bool flag, bv_log* log);
  error_stack* (*transaction_create)(bp_revireraz* pool, void* argument, void** state);
  error_stack* (*transaction_destroy)(bp_revireraz* pool, void* state, void* argument);
  // The seven values of a BLOB query; code 5 for a tag the pool lacks.
  error_stack* (*query_blob)(bp_revireraz* pool, void* state, const uint8_t* tag, uint32_t width,
                             uint32_t* references, uint64_t* length, uint32_t attributes[4], int64_t* attribute64);
  error_stack* (*query_blob_length)(bp_revireraz* pool, void* state, const uint8_t* tag, uint32_t width,
                                    bool* exists, uint64_t* length);
  // The BLOB streams of a local transaction (reading and storing whole
  // BLOBs for "StreamBLOB"); the session stays the stand-in's.
  error_stack* (*stream_session)(bp_revireraz* pool, void* state, bp::StreamBlobSession** out);
  // A BLOB's reference count, length and flags; code 5 for a tag the pool
  // lacks. Optional: without it the lookup answers code 7.
  error_stack* (*find_blob)(bp_revireraz* pool, void* state, const uint8_t* tag, uint32_t width,
                            uint32_t* references, uint64_t* length, uint32_t* flags);
  // The session the BNP4 target stores through ("BNP4Server"); it stays
  // the stand-in's until the transaction is destroyed.
  error_stack* (*bnp4_session)(bp_revireraz* pool, void* state, bp::Bnp4Session** out);
};
// Installs lines for pools created from now on (null: the real pool). Set
// before the server starts.
void bp_revireraz_set_lines(const bp_revireraz_lines* lines);
const bp_revireraz_lines* bp_revireraz_get_lines(const bp_revireraz* pool);
// The settings a stand-in's open fills in (owned by the pool, fresh
// defaults at each open); they become the live settings when its open
// succeeds.
bp_settings_t* bp_revireraz_stand_in_settings(bp_revireraz* pool);

// ---- Record and paths ----

// A closed pool object for root (no file is touched). Destroy it with
// bp_revireraz_destroy after it was closed.
bp_revireraz* bp_revireraz_create(const char* root);
void bp_revireraz_destroy(bp_revireraz* pool);
void bp_revireraz_check(const bp_revireraz* pool);
// Code 4 for a root that is not an absolute directory path ending in '/',
// 10003 "No directory found at "%s"." for a missing one, 10007 "Critical
// files were not found in "%s"." for one without admin/.
[[nodiscard]] error_stack* bp_revireraz_check_root_dir(const char* root);
std::string bp_revireraz_settings_file_path(const char* root);
std::string bp_revireraz_statistics_file_path(const char* root);
std::string bp_revireraz_states_file_path(const char* root);
std::string bp_revireraz_lock_file_path(const char* root);
std::string bp_revireraz_disk_reserve_path(const char* root);
std::string bp_revireraz_clusters_dir_path(const char* root);
std::string bp_revireraz_quarantine_dir_path(const char* root);

// ---- A new pool ----

// Lays out a new pool at root with the settings (validated first: code 9),
// their first files and an empty journal, quarantine and backup. root must
// be missing or an empty directory, and its parent must exist; an existing
// pool there gives code 2. Nothing is left at root on failure.
[[nodiscard]] error_stack* bp_revireraz_create_pool(const char* root, const bp_settings_t* settings, bv_log* log);

// ---- Open and close ----

// The cluster store's ports the cluster cache is opened over (the
// integrity port is the pool's own), in place of the real cluster store
// (tests). The parts must outlive the open pool. Set before the open.
void bp_revireraz_set_cluster_ports(bp_revireraz* pool, const bp_cluster_store_ports& ports);
// The engine parts the open builds the cluster cache with when no cluster
// ports were given, in place of the real ones (tests; must outlive the open
// pool; NULL: the real ones). Set before the open.
void bp_revireraz_set_cluster_engine_parts(bp_revireraz* pool, bp::ClusterEngineParts* parts);
// The master journal transactions record their work in (must outlive the
// open pool; NULL: transactions keep no session journal). Set before the
// open.
void bp_revireraz_set_master_journal_port(bp_revireraz* pool, bp::MasterJournal* master);
bp::MasterJournal* bp_revireraz_get_master_journal_port(bp_revireraz* pool);
// Opens the pool (see bp_revireraz_open.cpp for the order of its members).
// mode is the recovery mode an Open request named (kept for the recovery
// after an unclean end); flags are 0 or BP_OPEN_FLAG_SERVER. On failure everything opened is
// closed again and the error names the failing member. The work queue and
// the BLOB tree log to log from their own threads, so log must outlive the
// open pool.
[[nodiscard]] error_stack* bp_revireraz_open(bp_revireraz* pool, uint32_t mode, uint32_t flags, bv_log* log);
// Tears every member down in the fixed close order; with save, the states
// and statistics are written. Every member is torn down even after an
// error; the first error gets "Error closing the Revireraz.".
[[nodiscard]] error_stack* bp_revireraz_close(bp_revireraz* pool, bool save, bv_log* log);
bool bp_revireraz_is_open(const bp_revireraz* pool);
// Whether the open found that the previous run had ended uncleanly.
bool bp_revireraz_opened_after_unclean_end(const bp_revireraz* pool);
uint32_t bp_revireraz_get_open_mode(const bp_revireraz* pool);

// ---- Accessors (members are NULL while closed or not built) ----

// The live settings at the time of the call; valid until the pool next
// opens or closes.
const bp_settings_t* bp_revireraz_get_settings(bp_revireraz* pool);
std::shared_ptr<const bp_settings_t> bp_revireraz_acquire_settings(bp_revireraz* pool);
int64_t bp_revireraz_get_setting(bp_revireraz* pool, uint32_t n);
uint32_t bp_revireraz_get_tag_width(bp_revireraz* pool);
const char* bp_revireraz_root_dir(const bp_revireraz* pool);
const char* bp_revireraz_get_settings_file(const bp_revireraz* pool);
const char* bp_revireraz_get_states_file(const bp_revireraz* pool);
const char* bp_revireraz_get_statistics_file(const bp_revireraz* pool);
bp_states* bp_revireraz_get_states(bp_revireraz* pool);
bp_statistics_t* bp_revireraz_get_statistics(bp_revireraz* pool);
bp_access_t* bp_revireraz_get_access(bp_revireraz* pool);
uint64_t bp_revireraz_get_hash_width(bp_revireraz* pool);
uint32_t bp_revireraz_get_compression_type(bp_revireraz* pool);
bool bp_revireraz_is_compressed(bp_revireraz* pool);
uint32_t bp_revireraz_get_signature_function(bp_revireraz* pool);
blocklet_parser* bp_revireraz_get_blocklet_parser(bp_revireraz* pool);
bp_index* bp_revireraz_get_index(bp_revireraz* pool);
bp_cluster_cache* bp_revireraz_get_cluster_cache(bp_revireraz* pool);
// The cluster table the pool's own cluster store built (NULL over given
// ports or engine parts of another kind).
bp_cluster_table* bp_revireraz_get_cluster_table(bp_revireraz* pool);
bv_quarantine* bp_revireraz_get_quarantine(bp_revireraz* pool);
bp_blob_tree* bp_revireraz_get_blob_tree(bp_revireraz* pool);
bool bp_revireraz_get_blob_logging(bp_revireraz* pool);
bp_master_journal* bp_revireraz_get_master_journal(bp_revireraz* pool);
bp_integrity_t* bp_revireraz_get_integrity(bp_revireraz* pool);
bp_blocklet_extractor* bp_revireraz_get_blocklet_extractor(bp_revireraz* pool);
bp_retrieve_queue* bp_revireraz_get_retrieve_queue(bp_revireraz* pool);
bp_work_queue* bp_revireraz_get_work_queue(bp_revireraz* pool);
// The lookup parsed reads find their BLOBs with: the BLOB tree's, while the
// pool is open (NULL otherwise).
bp::BlobFinder* bp_revireraz_blob_finder(bp_revireraz* pool);
bp_pattern_blocklet_matcher* bp_revireraz_get_pattern_matcher(bp_revireraz* pool);
bp_blocklet_filter* bp_revireraz_get_blocklet_filter(bp_revireraz* pool);
bv_observe_t* bp_revireraz_get_observe(bp_revireraz* pool);
// The foundation's packed date-time of the open; 0 while closed.
uint32_t bp_revireraz_get_open_time(bp_revireraz* pool);

// ---- Limits and memory ----

// With MaxDisk 0 no limit; else code 10013 once BP_STAT_DISK reached it.
[[nodiscard]] error_stack* bp_revireraz_check_disk_usage(bp_revireraz* pool);
// Counts length more bytes stored towards the next progress step (every
// 1 MiB): true when this call takes the step (the count starts again at
// length). Safe for concurrent use: exactly one caller takes each step.
bool bp_revireraz_count_progress(bp_revireraz* pool, uint64_t length);
// Fourteen counts: the estimated total first, then the index's six and the
// cluster cache's seven.
struct bp_memory_estimate_t {
  uint64_t counts[14];
};
void bp_revireraz_estimate_memory(bp_revireraz* pool, bp_memory_estimate_t* record);
// Asks the index to give memory back and, only when it gives nothing, the
// cluster cache whether its queue's outstanding writes are going down (so
// memory will come free); true when either says yes. Never waits: it runs
// on whatever thread failed to allocate, under the registry's mutex; while
// a close tears the members down it answers false.
bool bp_revireraz_release_memory(bp_revireraz* pool);
// Index cycles held in a cache mode (0 to 4); 0 without an index or while
// a close tears it down.
uint64_t bp_revireraz_index_mode_cycles(bp_revireraz* pool, uint32_t mode);

// ---- Settings ----

// The checks a change from the live settings to proposed ones must pass:
// create-time settings unchanged (-1), proposed settings valid (9), tenure
// thresholds not raised (-1), the change rule (9). Logs the compression
// notices.
[[nodiscard]] error_stack* bp_revireraz_check_new_settings(bp_revireraz* pool, bv_log* log,
                                                           const bp_settings_t* proposed);
// A local change: checked, saved to the settings file; the live settings
// stay (the change takes effect at the next open). Failures end with
// "Error updating settings." (code 9 for invalid settings).
[[nodiscard]] error_stack* bp_revireraz_set_settings(bp_revireraz* pool, const bp_settings_array_t* array,
                                                     bv_log* log);
// A remote change (the SetSettings request): as above, and only run-time
// settings may differ (code 7 "%s can only be changed locally."); the new
// settings are saved, published as the live settings and handed to the
// members.
[[nodiscard]] error_stack* bp_revireraz_update_settings(bp_revireraz* pool, const bp_settings_array_t* array,
                                                        bv_log* log);
// Loads the key/value parameter file INIFilePath names (relative to root
// unless it starts with '/'); a missing file is only logged.
[[nodiscard]] error_stack* bp_revireraz_load_extra_parameters(bv_log* log, const char* root,
                                                              const bp_settings_t* settings);
