// BLOB deletion and listing on the open pool of a server:
//
//   DeleteBLOB     1 tag bytes; 2 references to delete (u32; 0: all of
//                  them); 3 "Yes" to delete while compaction is held off
//                  (the clusters are compacted later); 4 "No" to fail at
//                  once with 10019 when another operation holds the BLOB
//                  (anything else, or nothing, waits). Reply: 2 the
//                  delete's operation statistics (only on success, and
//                  only when valid), status pair 0/1.
//   QueryAllBLOBs  1 start tag as hexadecimal text (when given); 2 most
//                  BLOBs to list (u32). Reply: status pair 0/1; 2 the tag
//                  width (u32); 3 the count (u32, on success); 4 to 11 the
//                  listed BLOBs' tags, reference counts (u32), lengths
//                  (u64), flags, unique cluster counts, lowest and highest
//                  clusters (u32 each) and 64-bit attributes, entry after
//                  entry. When the pool has fewer BLOBs than asked the
//                  channels hold one entry more, of reference count 0: the
//                  end.
//
// A listing from a tag starts with that tag when it still exists; the
// caller that walks batches (bp_handle_query_iterator) drops the repeat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_blob_attributes;
struct bp_client;
struct bp_delete_request;
struct bp_session_handle;
struct bp_statistics_operation_t;
struct bv_log;
struct bv_transact;
struct error_stack;

// Client halves. The statistics record (may be null) is cleared first and
// filled only when the server sends valid ones.
[[nodiscard]] error_stack* bp_trans_delete_blob_request(bp_client* client, bool all, const bp_delete_request* request,
                                                        bp_statistics_operation_t* statistics);
[[nodiscard]] error_stack* bp_trans_delete_blob(bp_client* client, const bp_delete_request* request,
                                                bp_statistics_operation_t* statistics);
[[nodiscard]] error_stack* bp_trans_delete_blob_all(bp_client* client, const bp_delete_request* request,
                                                    bp_statistics_operation_t* statistics);
// The exchange itself: offers_statistics tells whether the server sends
// the delete's statistics (its feature set).
[[nodiscard]] error_stack* bp_trans_delete_blob_exchange(bv_transact* tr, bool offers_statistics, bool all,
                                                         const bp_delete_request* request,
                                                         bp_statistics_operation_t* statistics);
// Appends one record per listed BLOB (bp_blob_attr_destroy) to *out; the
// end entry is not one of them.
[[nodiscard]] error_stack* bp_trans_query_all_blobs(bv_transact* tr, const std::string& start, uint32_t most,
                                                    std::vector<bp_blob_attributes*>* out);
// The reply's channels 2 to 11 as received (channels[0] is channel 2).
// Tag width or count not 4 bytes: code 10021; tags, reference counts or
// lengths short of the count: code 10021; shorter channels 7 to 11 leave
// their fields at the defaults (0, and -1 for the 64-bit attribute).
[[nodiscard]] error_stack* bp_trans_query_all_blobs_parse(const std::string channels[10],
                                                          std::vector<bp_blob_attributes*>* out);

// Server halves: 0, or 2 (DeleteBLOB) when the request was malformed.
int bp_trans_delete_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_query_all_blobs_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
