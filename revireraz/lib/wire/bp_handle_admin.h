// Administrative work on stored BLOBs through a session handle: deleting,
// defragmenting the BLOB tree and listing every BLOB. A local session runs
// the work in the pool's engine, a remote one sends the matching request
// (DeleteBLOB, defrag, QueryAllBLOBs), so one call serves a pool on this
// machine and a server alike; the server halves call these with their
// connection's local session.
//
// A session is used by one thread at a time; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_delete_request;
struct bp_session_handle;
struct bp_statistics_operation_t;
struct bv_log;
struct error_stack;

[[nodiscard]] error_stack* bp_handle_defrag(bp_session_handle* session, bv_log* log, uint32_t sub_tree);
// Deletes request->reference_count references of the BLOB (all of them).
[[nodiscard]] error_stack* bp_handle_delete_blob(bp_session_handle* session, bv_log* log,
                                                 const bp_delete_request* request,
                                                 bp_statistics_operation_t* statistics);
[[nodiscard]] error_stack* bp_handle_delete_blob_all(bp_session_handle* session, bv_log* log,
                                                     const bp_delete_request* request,
                                                     bp_statistics_operation_t* statistics);

// One listed BLOB; an empty tag is the end of the listing.
struct bp_query_entry {
  std::vector<uint8_t> tag;
  uint32_t references = 0;
  uint64_t length = 0;
  uint32_t flags = 0;
  uint32_t unique_clusters = 0;
  uint32_t lowest_cluster = 0;
  uint32_t highest_cluster = 0;
  int64_t attribute64 = -1;
};

// Every BLOB of the pool in tag order, each once. Remotely the BLOBs come
// in batches of BP_QUERY_BATCH, each asked from the last tag seen.
inline constexpr uint32_t BP_QUERY_BATCH = 1024;
struct bp_handle_query_iterator;
bp_handle_query_iterator* bp_handle_query_iterator_create(bp_session_handle* session, bv_log* log);
// From the BLOB whose tag the hexadecimal text names (or the next one); a
// text that is not a tag of the pool's width fails the first next with
// code 8.
bp_handle_query_iterator* bp_handle_query_iterator_create_from(bp_session_handle* session, bv_log* log,
                                                               const std::string& start);
// The next BLOB into *entry (an empty tag at the end). Code 10017 when the
// process was asked to stop.
[[nodiscard]] error_stack* bp_handle_query_iterator_next(bp_handle_query_iterator* it, bv_log* log,
                                                         bp_query_entry* entry);
void bp_handle_query_iterator_destroy(bp_handle_query_iterator* it);

// Tag bytes as upper-case hexadecimal, and back (either case; false for a text
// that is not 2 x width hexadecimal digits).
std::string bp_tag_to_hex(const std::vector<uint8_t>& tag);
bool bp_tag_from_hex(const std::string& text, uint32_t width, std::vector<uint8_t>* tag);
