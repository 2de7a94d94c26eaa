// Requests that observe and control the server itself rather than a pool:
//
//   Status        no arguments; reply: status pair 0/1, then one observe
//                 object per connection of the requester's virtual server
//                 (the requester's own included): its data length (u32,
//                 209 bytes an entry) on 2, its entries on 3 (81-byte
//                 description, 128-byte value, NUL-padded) and the byte 1
//                 on 4. The requester's object carries "Revireraz Open?"
//                 and "Server State".
//   Terminate     1 connection number (u64; 0: every other connection);
//                 status pair 0/1. Served only to a peer on the server's
//                 own address.
//   FailureSet    1 failure point list (text); status pair 0/1
//   FailureUnSet  no arguments; status pair 0/1
//
// Failure points are test hooks this build does not have: both requests
// only log and succeed.
//
// The server copies every object it reports under the connection list's
// mutex and sends after unlocking it, so a requester that does not read
// its reply holds up nothing but its own connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_server_context;
struct bp_vserver_t;
struct bv_log;
struct bv_transact;
struct error_stack;

struct bp_status_entry {
  std::string description;
  std::string value;
};
using bp_status_object = std::vector<bp_status_entry>;

// The value of the first entry with that description, or null.
const std::string* bp_status_find(const bp_status_object& object, const char* description);

// ---- Client halves ----

// Appends the server's objects to *out (nothing on error).
[[nodiscard]] error_stack* bp_trans_status(bv_transact* tr, std::vector<bp_status_object>* out);
// Decodes a Status reply's channels 2 to 5 as received: bytes on channel 5
// mean a server of the old kind (code -1); a channel 2 without any object,
// or objects cut short, code 10021; a length that is not a whole number of
// entries, code -1 "Error de-serialising observation data.". Texts end at
// their first NUL or at the field's end.
[[nodiscard]] error_stack* bp_trans_status_parse(const std::string& lengths, const std::string& data,
                                                 const std::string& markers, const std::string& old_kind,
                                                 std::vector<bp_status_object>* out);
[[nodiscard]] error_stack* bp_trans_terminate(bv_transact* tr, uint64_t connection);
[[nodiscard]] error_stack* bp_trans_failure_set(bv_transact* tr, const char* list);
[[nodiscard]] error_stack* bp_trans_failure_unset(bv_transact* tr);

// ---- Server halves (handler results of the server loop) ----

// vserver: the requester's virtual server (objects of other virtual
// servers are not shown). 0, or 2 when the reply could not be written.
int bp_trans_status_serve(bp_server_context* context, bv_transact* tr, bv_log* log, const bp_vserver_t* vserver);
// 0; a number no connection has is answered with code 8.
int bp_trans_terminate_serve(bp_server_context* context, bv_transact* tr, bv_log* log);
int bp_trans_failure_set_serve(bv_transact* tr, bv_log* log);
int bp_trans_failure_unset_serve(bv_transact* tr, bv_log* log);
