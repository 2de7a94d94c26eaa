// Online reference-count verification ("RCVOL"): rebuilds the reference
// counts of a pool's clusters from the BLOBs that use them while the pool
// stays online.
//
// Phases (state BP_STATES_RCVOL_PHASE, persistent, so a run survives a
// restart):
//   Idle -> Preparing pool      bp_verify_references_online_start, under
//                               exclusive access: every blocklet of the
//                               chosen clusters is marked (0x40000) and
//                               zeroed, every BLOB flagged "References
//                               required";
//   Preparing -> Rebuilding     the preparation committed; a job is queued
//                               on the work queue, whose steps add each
//                               flagged BLOB's references back (batches of
//                               VerifyReferencesOnlineBatchSize) and clear
//                               its flag; stores and deletes go on beside;
//   Rebuilding -> Verifying     the job's finish, once every flagged BLOB
//                               was handled; compaction is enabled again;
//   Verifying -> Idle           a pass over the cluster table that brings
//                               its flags in line with the headers.
// A run interrupted in Preparing is started again (it needs exclusive
// access, so it waits for the administrator); one interrupted in Rebuilding
// or Verifying is resumed by a start without a cluster list
// (bp_verify_references_online_resume at the pool's open).
//
// While the phase is Preparing or Rebuilding the marked clusters are never
// compacted (their counts are incomplete) and deletes leave the references
// of flagged BLOBs alone.
//
// A flagged BLOB whose blocklet list cannot be read whole (code 6) keeps
// "References required" and adds none of its references; the rebuild then
// ends incomplete (the phase stays Rebuilding, the marked clusters stay
// protected) and says how to resume. A job that was cancelled (the pool
// closing) or merged into one already queued (a second start) moves no
// phase: only a job that reached its end does.
//
// Threads: the job's steps may run on several work-queue threads at once;
// the context's mutex "RCVOL" guards its iterator, counts, bitmap and
// error. Each step works in a transaction of its own.
#pragma once

#include <cstdint>

struct bp_revireraz;
struct bp_states;
struct bp_statistics_t;
struct bp_transaction;
struct bv_array;
struct bv_log;
struct error_stack;

// "Idle", "Preparing pool", "Rebuilding references", "Verifying cluster
// table"; "Unknown" for any other value.
const char* bp_rcvol_phase_name(uint64_t phase);
// Preparing or Rebuilding.
bool bp_rcvol_phase_is_running(uint64_t phase);
bool bp_verify_references_online_is_running(bp_states* states);

// Starts (phase Idle or Preparing: prepares the pool, which needs exclusive
// access, then queues the job) or resumes (Rebuilding or Verifying, without
// a cluster list: queues the job) a run on the transaction's pool. The
// transaction must not be in an operation. clusters (4-byte numbers, may be
// NULL) limits a new run; a listed 0, a number above the highest cluster,
// a list while the counts are in doubt or compaction is disabled, and a
// list with a resume fail with code 8 before anything changes. stats (may
// be NULL) are the statistics a full run resets. *job (may be NULL)
// receives the queued job's number (0 when nothing was queued).
[[nodiscard]] error_stack* bp_verify_references_online_start(bp_transaction* transaction, bv_log* log,
                                                             bp_statistics_t* stats, const bv_array* clusters,
                                                             bool log_rebuilding, uint64_t* job);
// At the pool's open: queues the job again for a run found Rebuilding or
// Verifying; a run found Preparing is only logged (it needs exclusive
// access, which the administrator's start takes). *job as above.
[[nodiscard]] error_stack* bp_verify_references_online_resume(bp_revireraz* pool, bv_log* log, uint64_t* job);

// The job's figures: BLOBs handled and BLOBs left, for reports.
struct bp_rcvol_progress {
  uint64_t done = 0;
  uint64_t total = 0;
};
// The queued job's figures; false when no RCVOL job is queued on the pool.
bool bp_verify_references_online_get_progress(bp_revireraz* pool, bp_rcvol_progress* out);

// Tests only: called before every item of a run (a cluster prepared, a
// BLOB rebuilt, a cluster of the table pass) with its phase and its number
// from 0; a crash test ends the process there. NULL: none.
using bp_rcvol_item_hook = void (*)(uint64_t phase, uint64_t item);
void bp_rcvol_set_item_hook(bp_rcvol_item_hook hook);
