// "Hello": the first request of a connection. The client sends the
// protocol word, its version line and its session parameters; the server
// answers with its protocol word, version line, feature set (as a bitmap
// and as names), its session parameters and the client's address as the
// server sees it.
//
//   client: 0 "Hello", 1 "BNSP-V27", 2 version line, 3 session parameters
//   server: 1, 2 status reply; 3 "BNSP-V27"; 4 version line; 5 feature
//           bitmap; 6 feature names; 7 session parameters; 8 client address
//
// "SelectServer": the second request; the client names the virtual server
// by ID (channel 1) and the host it dialled (channel 2); the server picks
// the virtual server, checks the addresses and takes a connection slot.
#pragma once

#include <string>

struct bp_config_t;
struct bp_server_features;
struct bp_vserver_t;
struct bv_log;
struct bv_transact;
struct error_stack;

// Client: *version receives the server's version line, *features (must be
// null; bp_server_features_destroy) the server's features, *address the
// client's address as the server reported it (empty when not sent).
[[nodiscard]] error_stack* bp_trans_hello(bv_transact* tr, bv_log* log, std::string* version,
                                          bp_server_features** features, std::string* address);
// Server: 0, or 2 after an error (reported to the client and logged).
int bp_trans_hello_serve(bv_transact* tr, bv_log* log);

[[nodiscard]] error_stack* bp_trans_select_server(bv_transact* tr, const char* host, const char* vserver_id);
// Server: on success (0) *vserver is the chosen virtual server, holding a
// connection slot that the caller releases (bp_config_vserver_release);
// 2 after an error.
int bp_trans_select_server_serve(bv_transact* tr, bv_log* log, bp_config_t* config, bp_vserver_t** vserver);
