// Verification of an open pool: a set of verify actions, one bit each of a
// 32-bit action word, run on one revireraz transaction in a fixed order
// (bp_verify_run), plus the checks of one cluster (bp_verify_cluster) and
// of one BLOB tag (bp_verify_blob), and the two maintenance verifications
// the server runs when it opens a pool (bp_verify_recover after an unclean
// end, bp_verify_settings_changed when the compact-cluster setting moved).
//
// Order of a run (each step only when its bit is set): index fix (0x100);
// cluster pass (0x1 decompressing, 0x80 fast, 0x40 table only); BLOB tree
// (0x2); BLOB lists (0x4, 0x400 fast); RCVOL start or resume (0x4000,
// 0x10000); statistics correction when both 0x1 and 0x4 ran; statistics
// recount (0x800); index blocklet references (0x8); and, only for the exact
// words 0x10, 0x20, 0x200 and the Full depth 0x7F, index cluster
// references, repopulation and reference counts (RCV).
//
// Action words from a peer are checked before anything runs, and every
// refusal is an error of code 8, never a stop of the process: bits outside
// the action mask, both RCVOL bits, a cluster list with a resume, and any
// word that names 0x10, 0x20 or 0x200 together with other actions (those
// would be skipped silently).
//
// Unclean state: a run clears BP_STATES_UNCLEAN_SHUTDOWN and the cluster
// table's pending-verify mark only when its cluster pass (0x1 or 0x80) and
// its BLOB list pass (0x4) both ran and the run succeeded; any other word
// (0 included) leaves them, so a pool is never declared checked unchecked.
//
// Status: 0 "OK", 1 "Corrupt" (the run completed and found damaged BLOB
// data), 2 "Error" (the run failed), 3 (a cluster check was queued and has
// no result yet). The status variable is the caller's; a run publishes it
// through the transaction's observe object while it runs.
//
// Threads: everything runs on the caller's thread except the cluster pass,
// which hands clusters to VerifyThreadCount "verify_cluster" threads.
// Functions returning error_stack* return NULL on success; the caller owns
// a returned stack.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct bp_cluster_view;
struct bp_master_journal;
struct bp_revireraz;
struct bp_states;
struct bp_transaction;
struct bv_array;
struct bv_log;
struct bv_observe_t;
struct error_stack;

// ---- Actions ----

inline constexpr uint32_t BP_VERIFY_CLUSTERS = 0x1;
inline constexpr uint32_t BP_VERIFY_BLOB_INDEX = 0x2;
inline constexpr uint32_t BP_VERIFY_BLOB_DATA = 0x4;
inline constexpr uint32_t BP_VERIFY_INDEX_BLOCKLET_REFERENCES = 0x8;
inline constexpr uint32_t BP_VERIFY_INDEX_CLUSTER_REFERENCES = 0x10;
inline constexpr uint32_t BP_VERIFY_BLOCKLET_REFERENCES = 0x20;
inline constexpr uint32_t BP_VERIFY_CLUSTER_TABLE = 0x40;
inline constexpr uint32_t BP_VERIFY_CLUSTERS_FAST = 0x80;
inline constexpr uint32_t BP_VERIFY_INDEX_FAST = 0x100;
inline constexpr uint32_t BP_VERIFY_REPOPULATE_INDEX = 0x200;
inline constexpr uint32_t BP_VERIFY_BLOB_DATA_FAST = 0x400;
inline constexpr uint32_t BP_VERIFY_STATISTICS = 0x800;
inline constexpr uint32_t BP_VERIFY_CLUSTER = 0x1000;
inline constexpr uint32_t BP_VERIFY_CLUSTER_FAST = 0x2000;
inline constexpr uint32_t BP_VERIFY_RCVOL = 0x4000;
inline constexpr uint32_t BP_VERIFY_RCVOL_RESUME = 0x10000;
// Bits that are no action of a run.
inline constexpr uint32_t BP_VERIFY_INVALID_MASK = 0xFFFE8000;

// Depths.
inline constexpr uint32_t BP_VERIFY_DEPTH_DATA = 0x47;
inline constexpr uint32_t BP_VERIFY_DEPTH_INDEX = 0x4F;
inline constexpr uint32_t BP_VERIFY_DEPTH_FULL = 0x7F;

// Status.
inline constexpr uint32_t BP_VERIFY_STATUS_OK = 0;
inline constexpr uint32_t BP_VERIFY_STATUS_CORRUPT = 1;
inline constexpr uint32_t BP_VERIFY_STATUS_ERROR = 2;
inline constexpr uint32_t BP_VERIFY_STATUS_REQUESTED = 3;

// Progress step numbers that are not action bits.
inline constexpr uint32_t BP_VERIFY_STEP_INITIALISING = 0;
inline constexpr uint32_t BP_VERIFY_STEP_STATISTICS_FIX = 5;

// Whether bp_verify_run may take the word: 0, or no bit of the invalid mask.
bool bp_verify_actions_valid(uint32_t actions);
// Exactly 0x1000 or 0x2000.
bool bp_verify_cluster_actions_valid(uint32_t action);
// The word's refusal before a run (code 8, the text says why), or NULL:
// invalid bits ("Unknown verify actions."), both RCVOL bits ("RCVOL resume
// and normal actions should not both be set."), a cluster list with a resume
// ("Cluster list not allowed when resuming RCVOL."), and 0x10, 0x20 or 0x200
// combined with anything but the Full depth ("Verify actions 0x%x would skip
// %s; give it alone or use the Full depth.").
[[nodiscard]] error_stack* bp_verify_check_actions(uint32_t actions, bool with_clusters);

// The display name of one action bit ("Clusters", ...), NULL for none.
const char* bp_verify_action_name(uint32_t bit);
// "Data", "Index" or "Full" for the three depth words, NULL otherwise.
const char* bp_verify_depth_name(uint32_t actions);
// Copies "OK", "Corrupt" or "Error" with its NUL into value (at least 12
// bytes); for any other status writes "Unavailable" and returns code -1
// "Unknown Verify Status.". Usable as an observation function.
[[nodiscard]] error_stack* bp_verify_status_name(const uint32_t* status, char* value);
// "OK", "Corrupt", "Error", "Requested" ("Unavailable" for others).
const char* bp_verify_status_text(uint32_t status);

// Of two error stacks keeps one and destroys the other: a missing one gives
// the other; codes 5 and 6 rank below every other code; between equals the
// first wins.
[[nodiscard]] error_stack* bp_verify_merge_errors(error_stack* first, error_stack* second);

// Code 7 "Verify is unsupported on an analysis Revireraz." on a pool whose
// PoolType_ is 1.
[[nodiscard]] error_stack* bp_verify_check_pool_type(bp_revireraz* pool);
// Code 8 when RCV or RCVOL may not be limited to a cluster list: compaction
// disabled, or reference counts in doubt.
[[nodiscard]] error_stack* bp_verify_check_cluster_list(bp_states* states);

// The three progress lists of a run for actions at step (0: initialising),
// each "A, B, C" ("" when empty; "Initialising" for the current step 0).
struct bp_verify_progress_lists {
  std::string completed;
  std::string pending;
  std::string current;
};
bp_verify_progress_lists bp_verify_progress(uint32_t actions, uint32_t step);
// Publishes them on the observe object (NULL: nothing) as "Verification
// Completed", "Verification Pending" and "Currently Verifying".
void bp_verify_publish_progress(bv_observe_t* observe, uint32_t actions, uint32_t step);

// ---- Runs ----

// Runs the actions on the transaction (not in an operation). clusters: NULL
// or 4-byte cluster numbers limiting RCV and RCVOL. *status is set to 0 at
// once, 1 or 2 at the end. A refused word (bp_verify_check_actions) runs
// nothing and sets the status 2.
[[nodiscard]] error_stack* bp_verify_run(bp_transaction* transaction, bv_log* log, uint32_t actions,
                                         bool skip_compact, const bv_array* clusters, uint32_t* status);
// Verifies cluster number with action 0x1000 or 0x2000 (else code 8) as a
// "Verify Cluster" job of the pool's work queue: with wait, the job's error
// is returned; without, *status becomes 3 and the job goes on alone.
[[nodiscard]] error_stack* bp_verify_cluster(bp_transaction* transaction, bv_log* log, uint32_t action,
                                             uint32_t number, bool wait, uint32_t* status);
// Verifies every instance of the tag with blocklet checking. *good is true
// when the tag is sound (corruption is no error: *good stays false).
[[nodiscard]] error_stack* bp_verify_blob(bp_transaction* transaction, bv_log* log, const uint8_t* tag,
                                          uint32_t width, bool* good);

// After an unclean end: the clusters the journals name (all of them when
// they are incomplete) are checked and repaired, the BLOB tree recovers,
// the BLOBs the journals name are checked (every BLOB, fast, when the
// journals are incomplete), partly deleted BLOBs are removed, and the pool
// is marked clean. Runs on the transaction's view, inside an operation the
// caller holds. *status as for a run.
[[nodiscard]] error_stack* bp_verify_recover(bp_transaction* transaction, bv_log* log, uint32_t* status);
// After StoreCompactClusters changed: a table-only pass over the clusters
// flagged "compact", then the state follows the setting.
[[nodiscard]] error_stack* bp_verify_settings_changed(bp_transaction* transaction, bv_log* log);
// What the server runs right after it opened a pool, before it serves it:
// the recovery when the pool ended uncleanly (and VerifyUncleanShutdown is
// on), the settings pass when BP_STATES_STORE_COMPACT_CLUSTERS disagrees
// with StoreCompactClusters. A failure is returned; the pool stays open and
// suspect.
[[nodiscard]] error_stack* bp_verify_open_maintenance(bp_revireraz* pool, bv_log* log);

// What the server's Status reply shows of the pool's background work, as
// (description, value) entries: "Background Jobs" (their count), for each
// queued job "Job N" (its type name and description), "Job N Done" and
// "Job N Remaining"; then "RCVOL Phase" and the four scrub times ("Scrub
// Clusters Fast Started", "... Finished", "Scrub BLOBs Fast Started", "...
// Finished"; "Never" for none).
std::vector<std::pair<std::string, std::string>> bp_verify_background_status(bp_revireraz* pool);
