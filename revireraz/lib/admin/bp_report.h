// Reports: a snapshot of an open pool's figures for an administrator, the
// text of the BLOBs report (one line per BLOB) and the XML of the
// connections report.
//
// A report record holds 122 numbered report fields, a copy of every
// setting, the 594 statistics, the 42 state counters, the pool's root and
// five packed date-times (report, creation, last upgrade, opened, server
// start; 0 where unknown). It is filled once, by bp_report_generate on the
// pool or by the Report request (bp_trans_report.h) from a server, read
// through the accessors and destroyed. Kinds fill different parts:
//
//   0 Full      the summary, the BLOB reference distribution (fields 39-48,
//               one visit of every BLOB), the index scan (23-26, every
//               cycle) and the blocklet reference distribution (27-37,
//               every existing cluster)
//   1 Summary   settings, cluster, cache and memory figures, every
//   2 Quick     statistic and state counter (Quick is the same)
//   6 Index     statistics, the index scan, settings and memory figures
//   7 Settings  the settings part only
//   8 Stats     the statistics only
//   5 BLOBs     no record: the BLOBs text report (bp_report_blobs_local)
//
// Distributions count a value into its decade: field base+1 holds 1..10,
// base+1+k holds 10^k+1..10^(k+1) (k up to 8), base+10 everything above
// 10^9, except 0xffffffff (an unset count), which is not counted; 0 counts
// into field 27 for blocklets and nowhere for BLOBs.
//
// Generation reads live structures under their own locks (cycle locks,
// cluster check-out, the statistics' and states' mutexes) and checks for
// cancellation after every cycle, BLOB and cluster, so a long Full report
// can be stopped (code 10017). A record belongs to one thread; bad
// indexes and a bad record stop the process.
#pragma once

#include <cstdint>
#include <string>

struct bp_blob_iterator;
struct bp_cluster_view;
struct bp_revireraz;
struct bp_settings_array_t;
struct bp_transaction;
struct bp_vserver_count_t;
struct bv_log;
struct error_stack;
struct o_stream;

struct bp_report_t;

inline constexpr uint32_t BP_REPORT_FIELD_COUNT = 122;

enum bp_report_kind : uint32_t {
  BP_REPORT_FULL = 0,
  BP_REPORT_SUMMARY = 1,
  BP_REPORT_QUICK = 2,
  BP_REPORT_BLOBS = 5,
  BP_REPORT_INDEX = 6,
  BP_REPORT_SETTINGS = 7,
  BP_REPORT_STATS = 8,
};

// The report fields a reader names (the others are numbered in
// bp_report.cpp's table).
enum bp_report_field : uint32_t {
  BP_REPORT_F_BUCKETS_PER_CYCLE = 8,
  BP_REPORT_F_ENTRIES_PER_BUCKET = 9,
  BP_REPORT_F_TAG_LENGTH = 17,
  BP_REPORT_F_CLUSTER_COUNT = 21,
  BP_REPORT_F_INDEX_CYCLES = 23,
  BP_REPORT_F_INDEX_BUCKETS = 24,
  BP_REPORT_F_INDEX_FULL_BUCKETS = 25,
  BP_REPORT_F_INDEX_USED_ENTRIES = 26,
  BP_REPORT_F_BLOCKLET_REFS = 27,  // 27..37
  BP_REPORT_F_BLOB_REFS = 38,      // 39..48 (38 stays 0)
  BP_REPORT_F_INDEX_MEMORY = 52,
  BP_REPORT_F_INDEX_DISK = 53,
  BP_REPORT_F_CLUSTER_CACHE_MEMORY = 54,
  BP_REPORT_F_INDEX_CACHE_MODE = 59,
  BP_REPORT_F_REPOSITORY_ID = 82,
  BP_REPORT_F_CLUSTER_BODY_SIZE = 87,
  BP_REPORT_F_HIGHEST_CLUSTER = 97,
};

bp_report_t* bp_report_create();
void bp_report_destroy(bp_report_t* report);
void bp_report_check(const bp_report_t* report);

// Fills the record from the pool through the cluster view (may be NULL:
// no cluster figures, and a Full report fails with code 7). Kinds 3, 4, 5
// and above 8: code 7 "Unknown report type.". A failure ends with "Error
// generating %s report." (the kind's name in lower case); the fields
// filled so far stay.
[[nodiscard]] error_stack* bp_report_generate(bp_report_t* report, bv_log* log, bp_revireraz* pool,
                                              bp_cluster_view* view, uint32_t kind);
// The same inside a shared-read operation of the local transaction.
[[nodiscard]] error_stack* bp_report_generate_local(bp_report_t* report, bv_log* log, bp_transaction* transaction,
                                                    uint32_t kind);

// A further stop test for a long generation, asked with arg after every
// cycle, BLOB and cluster beside the process's own (the server half stops
// a report whose client has gone). An error it returns ends the report.
using bp_report_stop_fn = error_stack* (*)(void* arg);
void bp_report_set_stop_test(bp_report_t* report, bp_report_stop_fn fn, void* arg);

// Counts value into the distribution at base (27 or 38; others stop the
// process).
void bp_report_count_distribution(bp_report_t* report, uint32_t base, uint64_t value);

// ---- Accessors --------------------------------------------------------------

uint64_t bp_report_get_field(const bp_report_t* report, uint32_t index);           // 0..121
uint64_t bp_report_get_statistic(const bp_report_t* report, uint32_t id);          // 0..593
uint64_t bp_report_get_state(const bp_report_t* report, uint32_t index);           // 0..41
// 0 or NULL when the report's settings lack the setting (0..195).
int64_t bp_report_get_setting_int(const bp_report_t* report, uint32_t n);
const char* bp_report_get_setting_text(const bp_report_t* report, uint32_t n);
const char* bp_report_get_root(const bp_report_t* report);
// The five packed date-times.
struct bp_report_times {
  uint32_t report = 0;
  uint32_t created = 0;
  uint32_t upgraded = 0;
  uint32_t opened = 0;
  uint32_t server_start = 0;
};
bp_report_times bp_report_get_times(const bp_report_t* report);
// "Full", "Summary", "Quick", "BLOBs", "Index", "Settings", "Stats"; NULL
// for kinds without a name.
const char* bp_report_kind_name(uint32_t kind);

// Filling a record from elsewhere (the Report request's reader).
void bp_report_set_field(bp_report_t* report, uint32_t index, uint64_t value);
void bp_report_set_statistic(bp_report_t* report, uint32_t id, uint64_t value);
void bp_report_set_state(bp_report_t* report, uint32_t index, uint64_t value);
void bp_report_set_root(bp_report_t* report, const std::string& root);
void bp_report_set_times(bp_report_t* report, const bp_report_times& times);
// The record's settings array (owned by the record).
bp_settings_array_t* bp_report_settings(bp_report_t* report);

// ---- The BLOBs report ---------------------------------------------------------

struct bp_blob_report_row_t {
  uint64_t position = 0;
  uint64_t sequence = 0;
  uint32_t blob_references = 0;
  uint32_t blocklet_references = 0;
  uint64_t length = 0;
  uint64_t blocklet_count = 0;
  uint32_t unique_clusters = 0;
  uint32_t start_cluster = 0;
  uint32_t end_cluster = 0;
  uint32_t flags = 0;
  std::string tag;  // the tag bytes
};
// The record's size on the engine's side: tag width + 60.
uint64_t bp_blob_report_row_size(uint32_t tag_width);

// The next row of the iterator (a BLOB tree iterator of all BLOBs) into
// *row; *more false at the end.
[[nodiscard]] error_stack* bp_blob_report_row_next(bp_blob_report_row_t* row, bool* more, bp_transaction* transaction,
                                                   bp_blob_iterator* iterator, bv_log* log);
// The head: separator, title, the five times (0: "Unknown.", "None.",
// "Unknown.", "Not running."), the description line, the two heading
// lines and a separator.
void bp_report_print_blobs_header(o_stream* out, const char* description, uint32_t tag_width,
                                  const bp_report_times& times);
// One row with the running position *counter (which it increments).
void bp_report_print_blob_row(o_stream* out, const bp_blob_report_row_t& row, uint64_t* counter,
                              uint32_t tag_width);
// The separator line of 2 x tag_width + 95 "=".
void bp_report_print_separator(o_stream* out, uint32_t tag_width);
// The whole local report from the iterator's start to the end of the tree.
[[nodiscard]] error_stack* bp_report_blobs_local(bp_transaction* transaction, bp_blob_iterator* iterator,
                                                 o_stream* out, bv_log* log);

// ---- The connections report ------------------------------------------------------

// XML version 2: the head with the time, one <Connection> element per
// entry and the closing tag without a line end; texts XML-escaped.
void bp_report_connections_begin(o_stream* out, uint32_t time);
void bp_report_connections_entry(o_stream* out, const bp_vserver_count_t* entry);
void bp_report_connections_end(o_stream* out);
std::string bp_report_xml_escape(const std::string& text);
// The printed date-time of a packed one ("05-Mar-2019 14:07:09").
std::string bp_report_time_text(uint32_t time);
