// ombrind-admin's reports: report, blobs, connections and dump, on a
// running ombrind (through its admin virtual server) or, with --local ROOT,
// on the stopped server's pool opened in this process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/ombrind-admin/admin_cli.h"

struct bp_report_t;
struct bp_session_handle;
struct bv_log;

namespace ombrind_admin {

// The space figures of a report. A ratio whose divisor is 0 is negative.
struct SpaceFigures {
  uint64_t logical = 0;   // bytes written by clients
  uint64_t unique = 0;    // after deduplication, before compression
  uint64_t stored = 0;    // after compression
  uint64_t disk = 0;      // the pool's files
  uint64_t saved = 0;     // logical - disk (0 when the files are larger)
  uint64_t awaiting = 0;  // bytes deleted, back after compaction
  double dedup = -1;
  double compression = -1;
  double overall = -1;
};
SpaceFigures space_figures(const bp_report_t* report);
// "2.00", or "n/a" for a negative ratio.
std::string ratio_text(double ratio);
// Used index entries over all slots (buckets x 42); negative without buckets.
double index_occupancy(const bp_report_t* report);

// The report in sections with aligned labels (full: with the reference
// histograms), as JSON, and as every field and state by name.
std::string report_text(const bp_report_t* report, bool full);
std::string report_json(const bp_report_t* report, bool full);
std::string report_raw(const bp_report_t* report);
// The report's settings as a settings text (the settings a text may carry).
std::string report_settings_text(const bp_report_t* report);

// Whether the command is one of these, its help ("" when not), and the
// check of its arguments and options (kDone, or kUsage with *err).
bool is_report_command(const std::string& command);
std::string report_help(const std::string& command);
int check_report_options(const Options& options, std::string* err);

// Runs the command on a started session.
int run_report_command(bp_session_handle* session, bv_log* log, const Options& options, FILE* out, FILE* err);
// Runs the command on ROOT/pool/ opened here (options.local is ROOT).
int run_local(const Options& options, FILE* out, FILE* err);

}  // namespace ombrind_admin
