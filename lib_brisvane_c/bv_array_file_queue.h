// Array file queue: array file reads, writes and syncs run on a fixed pool
// of worker threads ("array_file_queu"), grouped under job ids.
//
// A caller takes an id (bv_array_file_queue_next_job_id), queues any number
// of jobs under it, may do other work meanwhile, and waits for the id; the
// wait returns the first error (in queuing order) among that id's jobs and
// discards the others. Jobs of one id are independent and may run in any
// order; jobs on one file meet at that file's reader/writer lock.
//
// The caller keeps the array files, buffers and short-read flags alive and
// unchanged until the wait for their id has returned.
//
// Thread rule: safe for concurrent use (one mutex guards the job list and
// counters; one condition, broadcast on every change, wakes workers and
// waiters). Destroy only when no thread queues or waits any more; jobs
// still pending then are never run.
#pragma once

#include <cstdint>

struct bv_array_file;
struct bv_io_stat;
struct bv_log;
struct error_stack;
struct bv_array_file_queue;

// Starts thread_count workers (0 is an assertion). On failure nothing is
// left and *out is NULL.
[[nodiscard]] error_stack* bv_array_file_queue_create(bv_log* log, uint32_t thread_count, const char* name,
                                                      bv_array_file_queue** out);
void bv_array_file_queue_destroy(bv_array_file_queue* queue);
// A new id; the first is 1.
uint64_t bv_array_file_queue_next_job_id(bv_array_file_queue* queue);
// length bytes at block x block size + offset (bv_array_file_write_bytes).
void bv_array_file_queue_write(bv_array_file_queue* queue, uint64_t job_id, bv_array_file* file, bv_io_stat* stat,
                               uint64_t block, uint32_t offset, const void* data, uint64_t length);
// A read with the caller's in/out short-read flag (bv_array_file_read_bytes).
void bv_array_file_queue_read(bv_array_file_queue* queue, uint64_t job_id, bv_array_file* file, bv_io_stat* stat,
                              uint64_t block, uint32_t offset, bool* short_read, void* buffer, uint64_t length);
// Flush and sync of the file.
void bv_array_file_queue_sync(bv_array_file_queue* queue, uint64_t job_id, bv_array_file* file);
// Waits until every job of the id has run; the first error among them.
// Jobs of the id that no worker has taken yet are run on the waiting
// thread, so a wait never lasts longer than doing the work alone.
[[nodiscard]] error_stack* bv_array_file_queue_wait(bv_array_file_queue* queue, uint64_t job_id);
