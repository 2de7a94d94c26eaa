// The Liberate conversation: a liberation run of the server's open pool
// (bp_liberate.h) started by one request and then steered by follow-up
// transactions on the same connection, which the request's handler (not
// the server loop) answers until the client sends "wait".
//
//   Liberate   0 "Liberate"; 3 the cluster list: u64 count, then that many
//              u32 cluster numbers (count 0: every cluster); 2 flags (u16;
//              bit 0: set the holds without compacting).
//              Reply: an error field on 1 (did the run start).
//   follow-up  no wire name; 1 a u32 command word:
//                0x0cdffa98 status  reply: status on 2, error field on 1
//                0x0faa00a4 stop    reply: error field on 1
//                0x08ca20d5 wait    reply: status on 2, error field on 1;
//                                   the run has ended, the connection
//                                   returns to ordinary requests
//              anything else: code 7 "Unknown liberate command." (the run
//              goes on).
//   status     u32 length (56), then the seven u64 counters of
//              bp_liberate_status in their order. A reader takes a length
//              of at least 56 and skips what lies beyond 56; less is code
//              10021 "Incomplete liberate status returned." with the record
//              zeroed.
//
// While the run goes the handler wakes at least every 10 seconds to notice
// a termination request. A follow-up without a command word, a broken
// connection or a termination stops and waits for the run, and the
// connection ends.
//
// A peer's cluster count is bounded by the bytes it sent (a larger one is
// refused and logged); repeated numbers and cluster 0 are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "revireraz/lib/admin/bp_liberate.h"

struct bp_session_handle;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_LIBERATE_COMMAND_STATUS = 0x0cdffa98;
inline constexpr uint32_t BP_LIBERATE_COMMAND_STOP = 0x0faa00a4;
inline constexpr uint32_t BP_LIBERATE_COMMAND_WAIT = 0x08ca20d5;
inline constexpr uint16_t BP_LIBERATE_FLAG_SKIP_COMPACTION = 1;

// Client halves, on the connection's transaction; transport failures come
// back as returned errors. clusters may be null; an empty list is misuse.
[[nodiscard]] error_stack* bp_trans_liberate_start(bv_transact* tr, const std::vector<uint32_t>* clusters,
                                                   uint16_t flags);
[[nodiscard]] error_stack* bp_trans_liberate_get_status(bv_transact* tr, bp_liberate_status* out);
[[nodiscard]] error_stack* bp_trans_liberate_stop(bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_liberate_wait(bv_transact* tr, bp_liberate_status* out);

// The status on channel 2, and its reading from what has arrived (the
// record is zeroed on error).
[[nodiscard]] error_stack* bp_trans_liberate_write_status(bv_transact* tr, const bp_liberate_status* status);
[[nodiscard]] error_stack* bp_trans_liberate_read_status(bv_transact* tr, bp_liberate_status* out);
// The same over bytes in memory; *used the bytes the status took.
[[nodiscard]] error_stack* bp_trans_liberate_parse_status(const uint8_t* bytes, size_t length,
                                                          bp_liberate_status* out, size_t* used);
// The first request's channel 3 held in memory: the cluster list (count
// bounded by the bytes, then sorted, without repeats and without 0).
// Code 10026 for a malformed list.
[[nodiscard]] error_stack* bp_trans_liberate_parse_clusters(const uint8_t* bytes, size_t length,
                                                            std::vector<uint32_t>* clusters, bool* given);

// Server half: 0 (the run ended by "wait"), 1 (it did not start) or 2 (the
// connection must end).
int bp_trans_liberate_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
