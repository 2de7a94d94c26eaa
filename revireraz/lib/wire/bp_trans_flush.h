// Flushing the open pool of a server and defragmenting its BLOB tree:
//
//   Flush   1 flush type (u32, the bits of bp_flush.h; a channel that is
//           not 4 bytes means 0); 2 "Yes" to empty the caches as well.
//           Reply: status pair 0/1.
//   defrag  1 BLOB sub-tree number (u32). Reply: an error field on 0.
#pragma once

#include <cstdint>

struct bp_session_handle;
struct bv_log;
struct bv_transact;
struct error_stack;

// A type with bits above 0x7ff is refused (code 8) before anything is sent.
[[nodiscard]] error_stack* bp_trans_flush(bv_transact* tr, uint32_t type, bool empty);
[[nodiscard]] error_stack* bp_trans_defrag(bv_transact* tr, uint32_t sub_tree);

// Server halves: 0, or 2 (defrag) when the request or the reply failed.
int bp_trans_flush_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_defrag_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);

// While a handler works, the engine's progress observations of a local
// session land in the transaction's observe object (for Status).
class bp_trans_observe_session {
 public:
  bp_trans_observe_session(bv_transact* tr, bp_session_handle* session);
  ~bp_trans_observe_session();
  bp_trans_observe_session(const bp_trans_observe_session&) = delete;
  bp_trans_observe_session& operator=(const bp_trans_observe_session&) = delete;

 private:
  bp_session_handle* session_;
};
