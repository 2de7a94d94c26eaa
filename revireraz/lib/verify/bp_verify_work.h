// Verification work that runs outside a verify request, as jobs of the
// pool's work queue: one cluster ("Verify Cluster", type 0), every cluster
// quickly ("Verify Scrub Clusters Fast", 1) and every BLOB quickly
// ("Verify Scrub BLOBs Fast", 2); and the verify threads the cluster pass
// runs its clusters on.
//
// An entry belongs to the queue once added and is freed by its finish
// callback. A caller that waits for a job gives an error slot: it receives
// a copy of the entry's first error (NULL: none); a second request equal
// to a queued job shares it, its slot joining the queued entry's.
//
// The scrub entries stamp BP_STATES_VERIFY_SCRUB_*_STARTED_TIME when they
// start and *_FINISHED_TIME when they end (the BLOBs entry only when it
// ended without error). With VerifyBLOBsThreadCount 0 the BLOBs entry
// finishes at its first step without checking anything (logged), so a
// queue never waits for a job that cannot run.
//
// Threads: entries are stepped by the queue's workers; "verify cluster" on
// one worker at a time, "verify clusters" on up to VerifyThreadCount at
// once (its mutex is released while a cluster is checked), "verify BLOBs"
// holds its mutex for a whole batch.
#pragma once

#include <cstdint>
#include <vector>

struct bp_revireraz;
struct bp_statistics_t;
struct bp_transaction;
struct bp_verify_blobs_t;
struct bp_verify_cluster_t;
struct bp_verify_clusters_t;
struct bp_verify_thread_t;
struct bp_cluster_view;
struct bv_log;
struct error_stack;

// Gives the work queue the callbacks of types 0, 1 and 2 (once per
// process; later calls do nothing). Every creator below calls it.
void bp_verify_register_work_types();

// ---- Error slots ----

// A slot is an error_stack* the waiter owns; a non-NULL slot array entry
// receives a copy of the entry's error.
using bp_work_error_slots = std::vector<error_stack**>;
// Hands es (kept by the caller) to every slot; without slots logs it at
// Warning.
void bp_work_entry_set_error(const error_stack* es, bp_work_error_slots* slots, bv_log* log);
// A later error of the same entry: logged at Warning and destroyed.
void bp_work_entry_log_error(error_stack* es, bv_log* log);

// ---- Entries ----

// With a transaction (the caller waits and its log is used) or a pool
// (the job goes on alone). slot may be NULL. action 0x1000 or 0x2000.
bp_verify_cluster_t* bp_verify_cluster_create_for_transaction(uint32_t number, uint32_t action,
                                                              bp_transaction* transaction, bv_log* log,
                                                              error_stack** slot);
bp_verify_cluster_t* bp_verify_cluster_create_for_revireraz(uint32_t number, uint32_t action, bp_revireraz* pool,
                                                            error_stack** slot);
// stats may be NULL. *out set only on success.
[[nodiscard]] error_stack* bp_verify_clusters_create(bp_revireraz* pool, bp_statistics_t* stats, bool recovery,
                                                     bool table_only, bool decompress, bv_log* log,
                                                     error_stack** slot, bp_verify_clusters_t** out);
[[nodiscard]] error_stack* bp_verify_blobs_create(bp_revireraz* pool, bool recovery, bv_log* log, error_stack** slot,
                                                  bp_verify_blobs_t** out);
// "Verify Cluster %u", "Verify clusters (...)" and "Verify BLOBs (...)":
// the description a job is queued with.
const char* bp_verify_cluster_describe(bp_verify_cluster_t* entry);

// ---- Verify threads ----

// A thread ("verify_cluster") that checks the clusters assigned to it.
// active: the shared count of busy threads, guarded by the pass's mutex
// and condition (the thread decrements it and signals when a check ends).
struct bp_verify_thread_shared;
bp_verify_thread_shared* bp_verify_thread_shared_create();
void bp_verify_thread_shared_destroy(bp_verify_thread_shared* shared);
// Waits until fewer than limit threads are busy.
void bp_verify_thread_shared_wait_below(bp_verify_thread_shared* shared, uint32_t limit);
uint32_t bp_verify_thread_shared_active(bp_verify_thread_shared* shared);

[[nodiscard]] error_stack* bp_verify_thread_create(bp_revireraz* pool, bp_cluster_view* view, bp_statistics_t* stats,
                                                   bool recovery, bool table_only, bool decompress,
                                                   bp_verify_thread_shared* shared, bv_log* log,
                                                   bp_verify_thread_t** out);
// The thread must be idle (code 10000 otherwise).
[[nodiscard]] error_stack* bp_verify_thread_assign(bp_verify_thread_t* thread, uint32_t number);
// *idle; when idle hands over (and clears) the thread's stored error.
[[nodiscard]] error_stack* bp_verify_thread_poll(bp_verify_thread_t* thread, bool* idle);
// Waits until idle; hands over the stored error.
[[nodiscard]] error_stack* bp_verify_thread_wait(bp_verify_thread_t* thread);
// Stops and joins the thread; returns its stored error.
[[nodiscard]] error_stack* bp_verify_thread_destroy(bp_verify_thread_t* thread);
// Clusters that stayed damaged after repair, over the thread's life.
uint64_t bp_verify_thread_corrupt_count(bp_verify_thread_t* thread);

// Tests only: called before every cluster a "verify clusters" entry checks
// (type 1) and every BLOB a "verify BLOBs" entry checks (type 2), with its
// number from 0 in the entry; a crash test ends the process there. NULL:
// none.
using bp_verify_work_item_hook = void (*)(uint32_t type, uint64_t item);
void bp_verify_work_set_item_hook(bp_verify_work_item_hook hook);
