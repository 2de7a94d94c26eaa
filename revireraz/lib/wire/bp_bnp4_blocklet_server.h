// The blocklet server of a replication source: answers the target's
// blocklet requests by reading the blocklets from the local pool in
// batches (jobs) whose data goes into one buffer managed in 4096-byte
// frames, and sends a reply per blocklet in request order.
//
// A request is cut into jobs of at most a quarter of the buffer; at most
// 100 jobs are queued, and a job starts once frames for its data are free,
// so the data in flight never exceeds the buffer. Replies are flushed once
// per job. When the target has ended channel 5 and the last job is
// answered, the server ends channel 5 too.
//
// States: serving -> failed (a retrieve or a read failed: the next job's
// first blocklet is answered with the error, the queue is drained, and
// later requests are read and discarded) -> destroyed. One thread (the
// replication's); the retrieve jobs may run elsewhere and are only waited
// for.
#pragma once

#include <cstdint>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_bnp4_blocklet_server;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_BLOCKLET_SERVER_MAGIC1 = 0x4B646985u;
inline constexpr uint32_t BP_BNP4_BLOCKLET_SERVER_MAGIC2 = 0x136B50DAu;
inline constexpr uint32_t BP_BNP4_BLOCKLET_SERVER_DEAD1 = 0xB49B967Au;
inline constexpr uint32_t BP_BNP4_BLOCKLET_SERVER_DEAD2 = 0xEC94AF25u;
inline constexpr uint64_t BP_BNP4_BLOCKLET_SERVER_MAX_JOBS = 100;

// A server over the transaction's channel; session (for the pool's
// settings and statistics) and retrieve are borrowed. compression: the
// algorithm for blocklet data, or -1 for none. The buffer holds at least
// four maximum blocklets. *out must be NULL.
[[nodiscard]] error_stack* bp_bnp4_blocklet_server_create(bp::Bnp4Session* session, bv_transact* tr,
                                                          uint32_t channel, bv_log* log, uint32_t version,
                                                          int32_t compression, bp::ParsedRetrieve* retrieve,
                                                          uint64_t buffer_size, bp_bnp4_blocklet_server** out);
void bp_bnp4_blocklet_server_check(const bp_bnp4_blocklet_server* s);
// Reads the requests waiting on the channel into jobs and starts what the
// buffer has room for.
[[nodiscard]] error_stack* bp_bnp4_blocklet_server_serve(bp_bnp4_blocklet_server* s);
// Waits for the oldest started job and sends its replies.
[[nodiscard]] error_stack* bp_bnp4_blocklet_server_reply_oldest(bp_bnp4_blocklet_server* s);
uint64_t bp_bnp4_blocklet_server_job_count(const bp_bnp4_blocklet_server* s);
uint64_t bp_bnp4_blocklet_server_unstarted_count(const bp_bnp4_blocklet_server* s);
uint64_t bp_bnp4_blocklet_server_started_count(const bp_bnp4_blocklet_server* s);
uint64_t bp_bnp4_blocklet_server_replies_sent(const bp_bnp4_blocklet_server* s);
// Keeps a copy of the first error reported from outside; serve returns it.
void bp_bnp4_blocklet_server_set_error(bp_bnp4_blocklet_server* s, const error_stack* es);
void bp_bnp4_blocklet_server_destroy(bp_bnp4_blocklet_server* s);
