// The BNP4 target's menu server: reads menus, cancels and stitches from
// channel 4, gives every offered blocklet a disposition (an earlier
// blocklet of a pending menu with the same hash and length, or the pool's
// copy, or data needed), asks for the missing data on channel 5 as soon as
// a menu is queued, stores the blocklets into one new BLOB through a
// store-parsed handle, settles the tag, finishes the BLOB and answers each
// menu in order.
//
// Every received blocklet is checked against its hash (compressed ones
// decompressed, their embedded length checked) before it is stored; a
// mismatch is 10021 "Blocklet hash or CRC does not match contents." and
// nothing is stored. With the pool's tag kind 0 the tag the source sends is
// compared with the hash of the stored stream and refused when it differs.
//
// Stream state (what the menus asked): 0 idle -> 1 open (FIRST) -> 2
// tagged (TAG) -> 3 finished (FINISH); a finished stream accepts a new
// FIRST. Store state (what was done): 0 -> 1 store open (first processed
// menu or stitch) -> 2 tagged -> 3 finished. A failed menu is answered with
// its error and the line of its result code.
//
// One thread serves one transaction; with the store lane (on unless
// switched off, bp_bnp4_menu_server_set_store_lane) the blocklets of menus
// needing several are stored on the lane (bp_bnp4_store_lane.h) while it
// reads the next replies, in the order received. Everything else that
// touches the store or the session (lookups, stitches, stored-by-hash
// blocklets, tags, answers) waits for the lane first; the store checks its
// clusters in whenever it changes threads.
#pragma once

#include <cstdint>
#include <string>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_bnp4_menu_server;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_MENU_SERVER_MAGIC1 = 0x50CDD863u;
inline constexpr uint32_t BP_BNP4_MENU_SERVER_MAGIC2 = 0x0EBFE171u;

// queue_capacity: the pending menu count + 1; menu_count: the most
// blocklets a menu may offer (what the 401 announced); buffer_size: the
// receive buffer (the pool's maximum blocklet length). session and observe
// (may be NULL) are borrowed.
[[nodiscard]] error_stack* bp_bnp4_menu_server_create(bp::Bnp4Session* session, bv_observe_t* observe, bv_log* log,
                                                      uint32_t queue_capacity, uint32_t menu_count,
                                                      uint64_t buffer_size, uint32_t version,
                                                      const bp_store_flags& flags, bp_bnp4_menu_server** out);
void bp_bnp4_menu_server_check(const bp_bnp4_menu_server* s);
// Reads what waits on channel 4 while the queue has room, then works on
// the oldest pending menu.
[[nodiscard]] error_stack* bp_bnp4_menu_server_receive(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log);
// Works on the oldest pending menu until it needs data that has not
// arrived, or answers it.
[[nodiscard]] error_stack* bp_bnp4_menu_server_process(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log);
// Waits until the blocklets received so far are stored (the store runs on
// a thread of the server's own beside the caller's); a store failure stays
// for the menu it belongs to. Before anything else uses the session.
void bp_bnp4_menu_server_quiesce(bp_bnp4_menu_server* s);
// Whether the oldest pending menu can go on without waiting for data.
bool bp_bnp4_menu_server_head_ready(const bp_bnp4_menu_server* s);
// Whether the exchange is over: a BLOB finished, a cancel answered, or a
// stitch failed (the source's store fails with it and sends no cancel).
bool bp_bnp4_menu_server_is_done(const bp_bnp4_menu_server* s);
// Whether a frame could not be read, so that the next one cannot be found:
// waiting for the source's cancel is pointless then.
bool bp_bnp4_menu_server_framing_lost(const bp_bnp4_menu_server* s);
// Over by a cancel or a failed stitch: the source expects nothing more.
bool bp_bnp4_menu_server_ended_in_order(const bp_bnp4_menu_server* s);
// The tag of the BLOB as hexadecimal text (empty before it is known).
std::string bp_bnp4_menu_server_tag_text(const bp_bnp4_menu_server* s);
// The input byte counter as decimal text.
std::string bp_bnp4_menu_server_input_bytes(const bp_bnp4_menu_server* s);
// After a failure the source is given time to give up: menus are read and
// dropped, a cancel request is answered; true when it was.
[[nodiscard]] error_stack* bp_bnp4_menu_server_drain(bp_bnp4_menu_server* s, bv_transact* tr, bv_log* log,
                                                     bool* cancel_answered);
// Drops pending menus, cancels an unfinished store and pending stitches,
// destroys the store-parsed handle.
void bp_bnp4_menu_server_close(bp_bnp4_menu_server* s, bv_log* log);
void bp_bnp4_menu_server_destroy(bp_bnp4_menu_server* s, bv_log* log);

// Test seam: how long the drain waits for each parcel, in microseconds.
void bp_bnp4_menu_server_set_drain_wait(int64_t microseconds);
// Whether menus needing several blocklets are stored on the store lane
// (default on); off, every store runs on the connection's thread.
void bp_bnp4_menu_server_set_store_lane(bool on);
