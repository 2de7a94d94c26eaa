// The report requests and their handle-level front ends. Integers are
// big-endian; a value array is a u32 count and that many u64 values (a
// reader takes min(count, n), zeroes the rest, ignores the surplus).
//
//   Report             1 kind word: "Full", "Sum", "Quick", "IndexTree",
//                      "Settings", "Stats"
//                      reply: status pair 0/1; 2 root text; 3 the 122
//                      report fields; 4 the 594 statistics; 5 the settings
//                      (complete array form); 6 the 42 state counters;
//                      7 (IndexTree only) u32 0; 8 four packed times:
//                      creation, last upgrade, opened, server start
//   BLOBReport         1 start tag bytes (empty: from the first BLOB);
//                      2 u32 skip count
//                      reply: status pair 0/1; 2 rows; 3 u32 row count
//                      (at most 1000); 4 root text; 5 four packed times
//                      row (73 + w bytes): 0 u32 w, 4 u64 position,
//                      12 u32 BLOB refs, 16 u32 blocklet refs, 20 u64
//                      length, 28 16 zero bytes, 44 u64 blocklets, 52 u32
//                      unique clusters, 56 u32 start cluster, 60 u32 end
//                      cluster, 64 u64 sequence, 72 u8 flags (low byte),
//                      73 the tag
//   ConnectionsReport  no arguments
//                      reply: status pair 0/1; 2 u32 packed time; 3 u32 n;
//                      6 n blocks (u32 length, bytes) of IDs; 4 n blocks
//                      of display names; 5 n u32 counts
//
// A paged BLOBs report asks again from the last row's tag with the count
// of rows of that tag already seen as skip count, so a page boundary
// inside a run of one tag neither loses nor repeats a row.
//
// Readers take peer input: counts and lengths are checked against the
// bytes present before anything is allocated; a reply that does not add
// up is code 10021.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_report.h"

struct bp_config_t;
struct bp_session_handle;
struct bp_vserver_count_t;
struct bv_log;
struct bv_transact;
struct error_stack;
struct o_stream;

inline constexpr uint32_t BP_BLOB_REPORT_PAGE = 1000;
inline constexpr uint32_t BP_BLOB_REPORT_ROW_FIXED = 73;

// The kind word of a report kind (NULL for a kind without one), and back
// (exact case; false for an unknown word).
const char* bp_report_kind_word(uint32_t kind);
bool bp_report_kind_from_word(const std::string& word, uint32_t* kind);

// ---- Report ----

[[nodiscard]] error_stack* bp_trans_report_request(bv_transact* tr, uint32_t kind, bp_report_t* report);
// The reply's channels 2, 3, 4, 6, 7 and 8 into the record (not the
// settings): the incompatibility (code 7) when 4, 6 and 7 are all empty,
// code 10021 "Error retrieving report values." for an array cut short.
[[nodiscard]] error_stack* bp_trans_report_parse(const std::string& root, const std::string& fields,
                                                 const std::string& statistics, const std::string& states,
                                                 const std::string& index_tree, const std::string& times,
                                                 bp_report_t* report);
// server_start: the serving process's packed start time.
int bp_trans_report_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, uint32_t server_start);

// ---- BLOBReport ----

struct bp_blob_report_page {
  std::vector<bp_blob_report_row_t> rows;
  uint32_t tag_width = 0;  // of the rows (0 for a page without rows)
  std::string description;
  bp_report_times times;
};
// One row in the wire layout.
std::string bp_blob_report_row_encode(const bp_blob_report_row_t& row, uint32_t tag_width);
[[nodiscard]] error_stack* bp_trans_report_blobs_request(bv_transact* tr, bv_log* log, const std::string& start_tag,
                                                         uint32_t skip, bp_blob_report_page* out);
// Decodes a reply's channels 2 to 5 (rows, count, description, times).
[[nodiscard]] error_stack* bp_trans_report_blobs_parse(const std::string& rows, const std::string& count,
                                                       const std::string& description, const std::string& times,
                                                       bp_blob_report_page* out);
int bp_trans_report_blobs_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, uint32_t server_start);

// ---- ConnectionsReport ----

// Entries are made with bp_vserver_count_init; free them with
// bp_report_connections_clear.
[[nodiscard]] error_stack* bp_trans_report_connections_request(bv_transact* tr, uint32_t* time,
                                                               std::vector<bp_vserver_count_t>* entries);
// Decodes a reply's channels 2 to 6.
[[nodiscard]] error_stack* bp_trans_report_connections_parse(const std::string& time, const std::string& count,
                                                             const std::string& names, const std::string& counts,
                                                             const std::string& ids, uint32_t* time_out,
                                                             std::vector<bp_vserver_count_t>* entries);
void bp_report_connections_clear(std::vector<bp_vserver_count_t>* entries);
int bp_trans_report_connections_serve(bv_transact* tr, bv_log* log, bp_config_t* config);

// ---- On a session handle, local or remote ----

[[nodiscard]] error_stack* bp_handle_report(bp_session_handle* session, bv_log* log, uint32_t kind,
                                            bp_report_t* report);
// Prints the BLOBs report of the BLOBs from the tag (hexadecimal; empty:
// all). Locally from that tag to the end of the tree; remotely only the
// BLOBs of that tag, through a "BLOBSReport" dump when the server offers
// it, else page by page. On failure the head and the closing line are
// still printed. stop: as for bp_trans_dump_request (a paged report
// checks it between pages).
[[nodiscard]] error_stack* bp_handle_report_blobs(bp_session_handle* session, o_stream* out, const std::string& tag,
                                                  bv_log* log, bool (*stop)() = nullptr);
// Tests only: remote BLOBs reports page with BLOBReport even when the
// server offers the "BLOBSReport" dump.
void bp_handle_report_blobs_force_paging(bool force);
// Code 50008 on a local session.
[[nodiscard]] error_stack* bp_handle_report_connections(bp_session_handle* session, o_stream* out);
