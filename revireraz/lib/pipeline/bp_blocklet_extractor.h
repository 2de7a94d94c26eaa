// The blocklet extractor: after a cluster body (or a run of it) has been
// read, the wanted blocklets are found in it, checked and, when stored
// compressed, decompressed into their destinations. The extractor spreads
// that work over worker threads ("blocklet_extractor"): a caller hands over
// a run of copy-blocklet records and waits; the workers take the records
// one at a time by an atomic counter, each with its own cluster context.
//
// The number of workers follows the key/value parameter
// "blocklet_extractor.thread_count" (default: the machine's hardware
// threads; 0: none) and changes while the extractor runs. With no workers
// the caller copies the records itself; lowering the count to 0 hands the
// jobs still queued back to their callers, who then copy them themselves,
// without an error.
//
// A job: queued -> being worked (records handed out) -> exhausted (all
// handed out, or an error recorded: no more records are handed out) ->
// finished (the last reference to it gone) -> its caller returns. Only the
// first error of a job is kept.
//
// Lock rules: the threads mutex (worker set; held during a count change),
// then the queue mutex (accepting flag, job list), then a job's own mutex
// (error, finished); never the other way round. The extractor does not own
// the settings it is given: they must outlive it. Safe for concurrent
// callers; every job must have returned before the extractor is destroyed.
#pragma once

#include <cstdint>

#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_blocklet_extractor;
struct bp_cluster_context;
struct bp_cluster_data_request;
struct bp_settings_t;
struct bv_log;
struct error_stack;
struct o_stream;

// The extractor with the workers the parameter asks for (a worker that
// cannot be started is logged; the extractor keeps those it has). log and
// settings must outlive it. Mutex or condition failures: code 10009, *out
// untouched.
[[nodiscard]] error_stack* bp_blocklet_extractor_create(bv_log* log, const bp_settings_t* settings,
                                                        bp_blocklet_extractor** out);
// Stops and joins the workers; no job may be in flight.
void bp_blocklet_extractor_destroy(bp_blocklet_extractor* extractor);
void bp_blocklet_extractor_check(const bp_blocklet_extractor* extractor);

// Copies records first .. first + count - 1 of an array of size records
// (first + count beyond size is a caller's bug: "Expect at least %zu + %zu
// copy blocklets, have %zu."). context is the caller's, used when the
// caller copies itself. Returns NULL or the job's first error (the
// caller's). Safe for concurrent use.
[[nodiscard]] error_stack* bp_blocklet_extractor_get_data(bp_blocklet_extractor* extractor, bv_log* log,
                                                          const bp::BlockletCopy& copy, bp_cluster_context* context,
                                                          bp_cluster_data_request* records, uint64_t size,
                                                          uint64_t first, uint64_t count);
// The number of workers now.
uint64_t bp_blocklet_extractor_thread_count(bp_blocklet_extractor* extractor);
// The documentation of the extractor's parameter (also registered with the
// key/value store's documentation at start-up).
void bp_blocklet_extractor_print_help(o_stream* os);

// The extractor as the cluster cache takes it: the requests are filled
// from a body segment by the cluster header's blocklet copy, spread over
// the workers. Lives as long as the extractor.
bp::BlockletExtractor* bp_blocklet_extractor_port(bp_blocklet_extractor* extractor);
