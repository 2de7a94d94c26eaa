// A pool's retrieve queue: every read of stored blocklet data goes through
// it. A reader describes a batch of blocklets as retrieve blocklet records,
// adds them as one job and waits for the job. The queue sorts the records
// by cluster, makes one entry per cluster and lets its worker threads
// ("retrieve_queue", RetrieveQueueThreadCount of them, each with its own
// cluster context) read the entries concurrently through the job's
// session.
//
// Entry states: pending (added) -> active (taken by a worker) -> removed
// (read) or failed (read failed; removed by the wait). When an entry fails,
// the job's entries still pending are dropped unread: a job ends at its
// first failed cluster, and its wait returns that first error. Stopping
// fails the entries no worker has taken yet with code 10017 (so every
// waiter gets an answer), waits for the active ones and ends the workers;
// jobs added after that fail the same way. Stopping is one-way.
//
// Lock rules: one mutex ("retrieve queue mutex") guards every field and
// entry; idle workers wait on one condition of it (signalled once per new
// entry), waiters and stop on another (broadcast when a job ends and, once
// stopping, when any entry ends). Readers read clusters without the mutex. A job's
// records must stay alive, and untouched by the caller, until its wait
// returns. Safe for concurrent use; misuse (job number 0) stops.
#pragma once

#include <cstdint>

struct bp_cluster_context;
struct bp_retrieve_blocklet;
struct bp_retrieve_queue;
struct bp_settings_t;
struct bv_log;
struct error_stack;

namespace bp {

// The local session a job is read for: the pool's cluster read of one
// entry (the pool of the session's transaction, its cluster view).
// Called on a worker thread, concurrently for different entries.
class RetrieveSession {
 public:
  virtual ~RetrieveSession() = default;
  // Reads the records (all of one cluster; 0 for pattern blocklets) into
  // their destinations with the worker's cluster context.
  [[nodiscard]] virtual error_stack* retrieve_blocklets(bv_log* log, uint32_t cluster, uint64_t value,
                                                        bp_cluster_context* context, bp_retrieve_blocklet* records,
                                                        uint64_t count) = 0;
};

}  // namespace bp

// The queue with its workers running (settings and log must outlive it).
// RetrieveQueueThreadCount 0 would leave every job unserved: refused with
// code 9. Mutex, condition or thread failures are code 10009 (nothing is
// left behind). *out is set only on success.
[[nodiscard]] error_stack* bp_retrieve_queue_create(const bp_settings_t* settings, bv_log* log,
                                                    bp_retrieve_queue** out);
// Sorts records in place, queues one entry per cluster and returns the
// job number: never 0 and never one that a queued entry still carries. A
// job of no records gets a number and no entries. value is passed to the
// session's read unchanged.
uint64_t bp_retrieve_queue_add(bp_retrieve_queue* queue, bp::RetrieveSession* session, uint64_t value,
                               bp_retrieve_blocklet* records, uint64_t count);
// Waits until every entry of the job has been read or has failed: NULL, or
// the first failure's error stack (the caller's).
[[nodiscard]] error_stack* bp_retrieve_queue_wait(bp_retrieve_queue* queue, uint64_t job);
// add and wait in one, the caller reading entries of its own job (with its
// own cluster context) while any is pending instead of sleeping until a
// worker has read them; workers take the others. Same results, same error.
[[nodiscard]] error_stack* bp_retrieve_queue_run(bp_retrieve_queue* queue, bp::RetrieveSession* session,
                                                 uint64_t value, bp_retrieve_blocklet* records, uint64_t count,
                                                 bp_cluster_context* context);
void bp_retrieve_queue_stop(bp_retrieve_queue* queue);
// Stops, then frees the queue and any entries still held.
void bp_retrieve_queue_destroy(bp_retrieve_queue* queue);
void bp_retrieve_queue_check(const bp_retrieve_queue* queue);
uint64_t bp_retrieve_queue_thread_count(const bp_retrieve_queue* queue);
