// Requests that have the server do the data work on its side, inside a
// started transaction, each answered with the status reply on channels 0
// and 1:
//
//   RetrieveLocalBLOB  1 tag, 2 destination path, 3 "RandomAccess"/"File",
//                      4 u64 start and 5 u64 length (RandomAccess), 6
//                      integrity check Yes/No, 7 direct I/O Yes/No, 8
//                      alignment (decimal), 9 u64 file offset, 10 extra
//                      open flag Yes/No, 11 truncate Yes/No
//   StoreLocalBLOB     1 source path, 2 shift (decimal), 3 check data
//                      Yes/No, 4 u64 start, 5 u64 length, 6 direct I/O, 7
//                      alignment, 8 u32 filter kind, 9 skip compression, 10
//                      skip de-duplication, 11 extra open flag, 12 skip
//                      compaction; reply: 2 the tag, 3 three u64 operation
//                      statistics (when the store made valid ones)
//   StoreParsedTag     1 tag, 2 u32 increment, 3 allow corrupt Yes/No;
//                      reply: 2 three u64 operation statistics
//
// The first two read or write a file on the server's host: they are served
// only to colocated clients (bp_colocated.h; the server loop refuses others
// with 10024) and only for paths bp_colocated_check_path accepts (code 8 in
// the status reply). A malformed channel is logged, gets no status reply
// and ends the connection (handler result 2); a failed store or retrieve
// travels in the status reply. Handlers run on the connection's thread.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_statistics.h"

struct bp_client;
struct bp_handle_file_description;
struct bp_session_handle;
struct bp_store_flags;
struct bp_store_options;
struct bv_log;
struct bv_transact;
struct error_stack;

// Client halves; each ends the transaction unless the connection failed.
// A byte range (random_access) writes [start, start + length) of the BLOB;
// otherwise the whole BLOB, with the hash check when check is set.
[[nodiscard]] error_stack* bp_trans_retrieve_local_blob(bv_transact* tr, const bp_handle_file_description& file,
                                                        const uint8_t* tag, uint32_t tag_length, bool random_access,
                                                        uint64_t start, uint64_t length, bool check);
// tag receives at most capacity bytes of the stored BLOB's tag; statistics
// are valid only when the server sent them (its feature 14).
[[nodiscard]] error_stack* bp_trans_store_local_blob(bp_client* client, const bp_handle_file_description& file,
                                                     const bp_store_options& options, const bp_store_flags& flags,
                                                     uint8_t* tag, uint32_t capacity,
                                                     bp_statistics_operation_t* statistics);
[[nodiscard]] error_stack* bp_trans_store_parsed_tag(bp_client* client, const uint8_t* tag, uint32_t tag_length,
                                                     uint32_t count, bool allow_corrupt,
                                                     bp_statistics_operation_t* statistics);

// Server halves (session: the connection's local session). Result 0, or 2
// when the connection is to be given up.
int bp_trans_retrieve_local_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_store_local_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);
int bp_trans_store_parsed_tag_serve(bv_transact* tr, bv_log* log, bp_session_handle* session);

// Stores the BLOB tag (tag_length: the session's width) once more, raising
// its reference count by count: on a local session in the pool itself
// (allow_corrupt accepts a BLOB marked corrupt; the pool's own setting
// decides whether it logs the store), on a remote one the StoreParsedTag
// request. statistics gains the store's operation statistics when valid.
[[nodiscard]] error_stack* bp_handle_store_parsed_tag(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                      uint32_t tag_length, uint32_t count, bool allow_corrupt,
                                                      bp_statistics_operation_t* statistics);
