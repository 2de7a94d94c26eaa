// The small requests around the data path, each with its status reply on
// channels 0 and 1:
//
//   Open              1 "RecoverForeground"/"RecoverBackground"; reply: the
//                     pool's settings as decimal texts on 2-9, 11, 12, 14,
//                     its root directory on 10, the compression set (u64)
//                     on 13
//   Close, End, Ping  no arguments
//   QueryBLOB         1 tag bytes; reply: 2 reference count (u32), 3 length
//                     (u64), 4-7 attributes (u32), 8 attribute (u64)
//   QueryBLOBLength   1 tag bytes; reply: 2 "Yes"/"No", 3 length (u64)
//   TransactionStart, TransactionFinish: the bracket of a remote session
//
// Client halves return an error stack; a transport failure is 10021 (the
// connection is then dropped without End). Server halves return the loop's
// handler result (0 next state, 1 failure reported and state kept).
#pragma once

#include <cstdint>
#include <string>

struct bp_settings_t;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr const char* BP_OPEN_WORD_FOREGROUND = "RecoverForeground";
inline constexpr const char* BP_OPEN_WORD_BACKGROUND = "RecoverBackground";

// Client of Open: stores the server's settings into settings; *count is
// the server's settings count (-1 when not sent), *compression its
// compression set (bit n-1 for algorithm n), *root its pool's root
// directory. A value that fails its check is code 9 (the rest unread).
[[nodiscard]] error_stack* bp_trans_open(bv_transact* tr, const char* mode_word, bp_settings_t* settings,
                                         int64_t* count, uint64_t* compression, std::string* root);
// The reply's channels 2 to 14 as received (texts; channel 13 raw).
struct bp_open_reply {
  std::string channel[15];
};
// Checks and stores an Open reply as bp_trans_open does.
[[nodiscard]] error_stack* bp_trans_decode_open_reply(const bp_open_reply* reply, bp_settings_t* settings,
                                                      int64_t* count, uint64_t* compression, std::string* root);
[[nodiscard]] error_stack* bp_trans_close(bv_transact* tr);
// Leaves the transaction unended: the connection is dropped next.
[[nodiscard]] error_stack* bp_trans_end(bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_ping(bv_transact* tr);
// Outputs are set only when every required value arrived; *attribute64 is
// -1 when the server did not send it.
[[nodiscard]] error_stack* bp_trans_query_blob(bv_transact* tr, const uint8_t* tag, uint32_t tag_length,
                                               uint32_t* references, uint64_t* length, uint32_t attributes[4],
                                               int64_t* attribute64);
[[nodiscard]] error_stack* bp_trans_query_blob_length(bv_transact* tr, const uint8_t* tag, uint32_t tag_length,
                                                      bool* exists, uint64_t* length);
[[nodiscard]] error_stack* bp_trans_transaction_start(bv_transact* tr);
// A failure gets the line "Unable to finish the current transaction.".
[[nodiscard]] error_stack* bp_trans_transaction_finish(bv_transact* tr);

// Server halves on pools: the virtual server names the pool (its
// BPRootDir), the server access opens and shares it.
struct bp_handle;
struct bp_server_access;
struct bp_session_handle;
struct bp_vserver_t;
// Opens the pool and answers with its settings; 0 even when the pool could
// not be opened (the refusal is in the status). *pool is its handle or null.
int bp_trans_open_serve(bv_transact* tr, bv_log* log, const bp_vserver_t* vserver, bp_server_access* access,
                        bp_handle** pool);
// Closes the pool unless a session holds it (10019 in the status); 0.
int bp_trans_close_serve(bv_transact* tr, bv_log* log, const bp_vserver_t* vserver, bp_server_access* access);
// Takes a reference of the pool and a local session on it (*session); 0,
// or 1 when that failed (nothing is left held).
int bp_trans_transaction_start_serve(bv_transact* tr, bv_log* log, bp_server_access* access,
                                     const bp_vserver_t* vserver, bp_session_handle** session);
// Ends the session and gives the reference back; 0.
int bp_trans_transaction_finish_serve(bv_transact* tr, bv_log* log, bp_server_access* access,
                                      const bp_vserver_t* vserver, bp_session_handle** session);
int bp_trans_query_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_query_blob_length_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);

// Server halves that need no pool.
int bp_trans_end_serve(bv_transact* tr);
// 0, or 1 when the process is terminating (code 10017 in the reply).
int bp_trans_ping_serve(bv_transact* tr, bv_log* log);

// QueryAllBLOBs carries 32-bit values through these unchanged.
uint32_t bp_trans_value_to_wire(uint32_t value);
uint32_t bp_trans_value_from_wire(uint32_t value);
