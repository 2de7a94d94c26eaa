// Settings of a running server over the wire:
//
//   ServerSet         1 server settings text; 2 virtual server settings
//                     text. Reply: status pair 0/1.
//   ServerGet         3 "Yes"/"No" (dump option, unused here). Reply:
//                     status pair 0/1; 2 the server settings text; 4 the
//                     virtual server settings text of the connection.
//   ServerReopenLogs  no argument. Reply: status pair 0/1.
//   SetSettings       1-4 a settings array (bp_settings_array.h). Reply:
//                     status pair 0/1.
//
// A settings text is "key=value" items joined by ':' (no quoting, so no
// value holds a ':'); keys and log level names compare without regard to
// ASCII case; an empty text changes nothing, and so does a text ending in
// ':' after its last item. Server keys: LogFileSeverity, LogStreamSeverity,
// LogSystemSeverity, NetworkLogSeverity (level names "Debug_3" ...
// "Silence") and MaxClients (1 to 1500). Virtual server key: MaxClients
// ("Unlimited" or a number, 0 allowed). ServerGet answers in the same form,
// so what it gives can be handed back to ServerSet.
//
// Every item of both texts is checked before any is applied: a bad item
// (code 9) changes nothing. The server serves ServerSet, ServerReopenLogs
// only to peers on its own host.
#pragma once

#include <cstdint>
#include <string>

struct bp_handle;
struct bp_settings_array_t;
struct bp_vserver_t;
struct bv_log;
struct bv_server;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_SERVER_MAX_CLIENTS_LIMIT = 1500;

// Checks the server settings text and, with apply, applies it once every
// item passed (log levels only when log is given; MaxClients needs the
// server). Code 9 for the first bad item.
[[nodiscard]] error_stack* bp_server_settings_parse(const char* text, bv_server* server, bv_log* log, bool apply);
// The same for the virtual server text; applies only with a virtual server
// and apply set. The change is logged on log (when given).
[[nodiscard]] error_stack* bp_vserver_settings_parse(const char* text, bp_vserver_t* vserver, bv_log* log,
                                                     bool apply);
// The current values in settings text form (the server's client limit
// left out when it has none).
std::string bp_server_settings_text(bv_server* server, bv_log* log);
std::string bp_vserver_settings_text(bp_vserver_t* vserver);

// Client halves. Invalid texts are refused before anything is sent.
[[nodiscard]] error_stack* bp_trans_server_set(bv_transact* tr, const std::string& server_text,
                                               const std::string& vserver_text);
// vserver_text may be null.
[[nodiscard]] error_stack* bp_trans_server_get(bv_transact* tr, std::string* server_text, bool dump,
                                               std::string* vserver_text = nullptr);
[[nodiscard]] error_stack* bp_trans_server_reopen_logs(bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_set_settings(bv_transact* tr, const bp_settings_array_t* array);

// Server halves. server_log is the server's own log (levels, reopening);
// tlog the transaction's. ServerSet gives 2 after a refused text.
int bp_trans_server_set_serve(bv_transact* tr, bv_server* server, bp_vserver_t* vserver, bv_log* server_log,
                              bv_log* tlog);
int bp_trans_server_get_serve(bv_transact* tr, bv_server* server, bp_vserver_t* vserver, bv_log* server_log,
                              bv_log* tlog);
int bp_trans_server_reopen_logs_serve(bv_transact* tr, bv_log* server_log, bv_log* tlog);
// The pool handle of the connection's open pool (the change applies to
// the pool, whether or not a transaction is started).
int bp_trans_set_settings_serve(bv_transact* tr, bv_log* log, bp_handle* pool);
