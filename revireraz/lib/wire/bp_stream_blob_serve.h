// The "StreamBLOB" transaction, server half: reads the request (the
// command word on channel 0 was read by the server loop), opens a retrieve
// stream (OpenBLOB) or a store stream (CreateBLOB) on the connection's
// local session, then runs the client's sub-commands one by one until the
// client closes or aborts, or an error ends the transaction. The channel
// layout is the client half's (bp_stream_blob.h).
//
// Writes are gathered in a 1 MiB buffer and passed to the store when it is
// full, when the client's data stops arriving, and before any other
// sub-command. Reads go out in pieces of at most 1 MiB, then the count.
//
// Results, as the server loop expects them: 0 when the transaction ended
// in order (also with an error status sent to the client); 2 when the
// connection is to be given up (the client vanished, a transport failure,
// an unknown word or sub-command). Whatever the result, a store that was
// not finished is cancelled (its half-made BLOB abandoned) and a retrieve
// is ended before the handler returns. Shared memory and asynchronous
// sub-commands (7 to 9, 13 to 15) are answered with code 7.
//
// Runs on the connection's thread; session and log are borrowed.
#pragma once

#include <cstdint>

#include "revireraz/lib/wire/bp_stream_blob_ports.h"

struct bv_log;
struct bv_transact;

// tag_width: the pool's BLOB tag width (1 to 32); link_compression: the
// connection's link compression (0: none).
int bp_trans_stream_serve(bv_transact* tr, bv_log* log, bp::StreamBlobSession* session, uint32_t tag_width,
                          uint32_t link_compression);
