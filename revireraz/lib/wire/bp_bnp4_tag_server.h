// The target's side of the tag checks that open a replication: for each
// tag request waiting on channel 3, store a new reference to the BLOB when
// the pool already holds it (or make the empty BLOB itself) and answer
// whether its data must come.
#pragma once

#include <cstdint>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_blob_tag;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;

// Answers every tag request waiting on the channel (until a termination
// request). *handled counts the BLOBs found (or made empty); *corrupt and
// *tag (a new tag replacing the previous one, destroyed by the caller) are
// those of the last request read. observe may be NULL.
[[nodiscard]] error_stack* bp_bnp4_tag_server_serve(bp::Bnp4Session* session, bv_transact* tr, uint32_t channel,
                                                    bv_log* log, uint32_t version, uint64_t* handled,
                                                    bool* corrupt, bp_blob_tag** tag, bv_observe_t* observe);
