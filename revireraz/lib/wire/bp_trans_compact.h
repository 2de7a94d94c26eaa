// Compact: compaction of the open pool's clusters on a server, steered by
// the client over one open transaction.
//
// Request: 1 the flags as text ("K" for bit 0, the only flag; empty
// otherwise), then "Compact" on 0. Unlike other requests the client does
// not end its side: it sends one-byte control codes on 2 and the server
// answers on its own channels:
//
//   'S' start or resume   answered by the status byte 'S' on 0
//   'P' stop (pause)      answered by the status byte 'P' on 0
//   'T' statistics        answered by clusters compacted, clusters remaining
//                         and bytes reclaimed, u64 each, on 3, 4 and 5
//
// The server also sends 'P' unasked when no cluster is left. The client's
// end of transaction ends the compaction; the server then answers with
// the status pair on 1 and 2 and ends its side. Between batches of
// clusters the server reads the control codes; while stopped it waits for
// the next one (a second at most at a time) rather than spinning.
//
// While it runs the handler's transaction carries the observations
// "Compact Status" ("Started", "Stopped"), "Compact Clusters Compacted",
// "Compact Clusters Remaining" and "Compact Bytes Reclaimed" (for Status).
#pragma once

#include <cstdint>

// BP_COMPACT_FLAG_K and the statistics a compaction reports.
#include "revireraz/lib/admin/bp_compact.h"

struct bp_session_handle;
struct bp_transaction;
struct bv_log;
struct bv_transact;
struct error_stack;


// ---- Client ----

struct bp_trans_compact;
// Sends the request (no end of transaction); flags other than bit 0 are
// refused (code 8) before anything is sent.
[[nodiscard]] error_stack* bp_trans_compact_open(bv_transact* tr, uint32_t flags, bp_trans_compact** out);
[[nodiscard]] error_stack* bp_trans_compact_start(bp_trans_compact* c);
[[nodiscard]] error_stack* bp_trans_compact_stop(bp_trans_compact* c);
// Sends 'S' or 'P' and waits for the server's answer (or its end).
[[nodiscard]] error_stack* bp_trans_compact_send_command(bp_trans_compact* c, uint8_t code);
// When the server ended the conversation: ends this side, reads the status
// pair and finishes the transaction (the object is then closed).
[[nodiscard]] error_stack* bp_trans_compact_finish_if_ended(bp_trans_compact* c);
// Takes what the server sent without waiting; *running: the last status
// is 'S'. Waits at most wait_us for input first (0: not at all).
[[nodiscard]] error_stack* bp_trans_compact_poll(bp_trans_compact* c, bool* running, int64_t wait_us = 0);
[[nodiscard]] error_stack* bp_trans_compact_get_stat(bp_trans_compact* c, bp_compact_stat* stat);
// Ends the conversation: this side's end, the server's status pair. The
// object is closed afterwards whatever happened.
[[nodiscard]] error_stack* bp_trans_compact_close(bp_trans_compact* c);
// The object must be closed.
void bp_trans_compact_destroy(bp_trans_compact* c);
bool bp_trans_compact_is_closed(const bp_trans_compact* c);
// Runs a whole compaction: open with "K", start, poll every 500 ms until
// the server stops, close. A termination request of this process stops
// it cleanly (*cancelled, no error).
[[nodiscard]] error_stack* bp_trans_compact_request(bv_transact* tr, bool* cancelled);

// ---- Server ----

// The compaction a server drives, batch by batch.
struct bp_compact_engine {
  error_stack* (*start)(bp_transaction* transaction, uint32_t flags, void** context, bv_log* log);
  // Compacts up to batch clusters; *done when none is left (or on error).
  error_stack* (*run)(void* context, uint32_t batch, bool* done);
  error_stack* (*get_stat)(void* context, bp_compact_stat* stat);
  // Stops its threads and frees the context.
  error_stack* (*destroy)(void* context);
};
// The engine the server half drives (tests); null restores the pool's own
// compaction (bp_compact.h).
void bp_trans_compact_set_engine(const bp_compact_engine* engine);

// The handler: 0, or 2 when the connection failed.
int bp_trans_compact_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
// The same on the session's transaction, batch clusters at a time.
int bp_trans_compact_serve_on(bv_transact* tr, bv_log* log, bp_transaction* local, uint32_t batch);
