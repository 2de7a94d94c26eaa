// Liberation through a session handle: a local session runs the pool's
// liberation (bp_liberate.h) on its transaction, a remote one steers the
// server's through the Liberate conversation (bp_trans_liberate.h), so one
// front end serves a pool on this machine and a server alike; the server
// half calls it with its connection's local session.
//
// Life: create -> start -> (status, stop)* -> wait -> destroy. A handle is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/admin/bp_liberate.h"

struct bp_handle_liberate;
struct bp_session_handle;
struct bv_log;
struct error_stack;

// The session must outlive the handle.
bp_handle_liberate* bp_handle_liberate_create(bp_session_handle* session);
// Local: code 7 "Liberate is only supported when reference counts are
// disabled." on a pool that counts references, before any work; otherwise
// the engine's start. Remote: the Liberate request. clusters may be null
// (every cluster).
[[nodiscard]] error_stack* bp_handle_liberate_start(bp_handle_liberate* handle, bv_log* log,
                                                    const std::vector<uint32_t>* clusters, bool skip_compaction);
// The run's counters (remotely asked for until the run has ended).
[[nodiscard]] error_stack* bp_handle_liberate_get_status(bp_handle_liberate* handle, bp_liberate_status* out);
[[nodiscard]] error_stack* bp_handle_liberate_stop(bp_handle_liberate* handle);
// Waits for the end of the run and returns its result; the final counters
// are kept for get_status.
[[nodiscard]] error_stack* bp_handle_liberate_wait(bp_handle_liberate* handle);
// A local run still going is stopped and waited for first.
void bp_handle_liberate_destroy(bp_handle_liberate* handle);
