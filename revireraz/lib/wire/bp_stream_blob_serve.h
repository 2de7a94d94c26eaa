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
// is ended before the handler returns.
//
// Shared memory (7 read into a segment, 8 write from one, 9 release one):
// served only with a colocation record and only to a colocated client
// (bp_colocated.h; code 7 otherwise, nothing mapped); the segment must
// belong to the server's user (code 8). A range beyond the segment gives
// up the connection (result 2) without touching it. The segment in use
// keeps one reference in the server's table until another key is named, a
// release names it, or the handler ends.
//
// Asynchronous range requests (13 add, 14 next, 15 cancel) go to the
// retrieve's own request thread. A batch is checked before anything is
// allocated for it: more than 4096 requests ends the transaction (code 8);
// a zero length, an offset outside its buffer, a request with a token,
// bytes read or an error (code 8), and memory buffers beyond 256 MiB held
// at once by the stream (10009) are answered with count 0 and nothing is
// queued.
//
// Runs on the connection's thread; session, log and colocation are
// borrowed.
#pragma once

#include <cstdint>

#include "revireraz/lib/wire/bp_stream_blob_ports.h"

struct bp_server_access;
struct bv_client_server;
struct bv_log;
struct bv_transact;

// What the shared memory sub-commands need: the server's segment table,
// the client's connection (whose colocation is checked once, at the first
// of them) and whether a shared write is checked for changes of the
// segment while it is stored (the pool's SharedMemoryModificationCheck).
struct bp_trans_stream_colocation {
  bp_server_access* access = nullptr;
  bv_client_server* peer = nullptr;
  bool modification_check = false;
};

// tag_width: the pool's BLOB tag width (1 to 32); link_compression: the
// connection's link compression (0: none); colocation: none refuses the
// shared memory sub-commands with code 7.
int bp_trans_stream_serve(bv_transact* tr, bv_log* log, bp::StreamBlobSession* session, uint32_t tag_width,
                          uint32_t link_compression, const bp_trans_stream_colocation* colocation = nullptr);
