// The target side of BNP4 on a blob-store server: the "BNP4Server"
// handler negotiates the version and configuration, then serves menus,
// tag checks, stitches and cancels until the BLOB is finished or the
// source cancels.
//
// The exchange: the source's client message (402) on channel 6 announces
// its highest version and the store options; the handler answers
// "BNP4Server_V<version>" (the smaller of the announced version and 5; 2
// without a 402) on channel 0 and the configuration (401: pending menu
// count, menu count, compressed block header version 2) on channel 6. When
// the exchange ends in order (a finished BLOB or an answered cancel) both
// sides make channels 0 and 3 to 6 new and the connection goes on with the
// next request; any other failure ends the connection.
#pragma once

#include <cstdint>
#include <string>

#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;

// The handler of "BNP4Server" (the command word already read): 0, or 2
// after logging an error that leaves the connection unusable.
int bp_bnp4_server_accept(bp::Bnp4Session* session, bv_transact* tr, bv_log* log);
// Refuses the exchange: "Cancelled" with EOC on channel 0 (a failure is
// logged), and channels 0 and 6 made new for the next request.
void bp_bnp4_send_cancelled(bv_transact* tr, bv_log* log);
// The menu serving loop. *tag_text gets the BLOB's tag as hexadecimal
// text once known; *orderly tells whether the exchange ended in order
// (finished, or a cancel answered) even when an error is returned.
[[nodiscard]] error_stack* bp_bnp4_target_run(bp::Bnp4Session* session, bv_transact* tr, uint32_t pending_menus,
                                              const bp_store_flags& flags, uint32_t version, std::string* tag_text,
                                              bv_observe_t* observe, bv_log* log, bool* orderly);
