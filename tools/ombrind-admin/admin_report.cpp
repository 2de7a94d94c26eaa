/*
 * Turns a bp_report_t into text, JSON or a raw listing, and runs the commands that print reports,
 * BLOBs, connections and dumps to a FILE. A command passes its option check, then the dispatcher
 * hands it a session; for a stopped pool a wrapper opens the pool itself and runs the same
 * dispatcher on it. Text and JSON share one set of space figures and warnings, so the two forms
 * agree. Results go to out, while progress, errors and stop notices go to err, which keeps out fit
 * for piping. Failures arrive as an error_stack and end as one of the exit codes, with a stop by
 * Ctrl-C kept apart from a failure.
 */
#include "tools/ombrind-admin/admin_report.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cinttypes>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_report.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings_table.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_trans_dump.h"
#include "revireraz/lib/wire/bp_trans_report.h"

namespace ombrind_admin {

namespace {

uint64_t stat(const bp_report_t* r, uint32_t id) { return bp_report_get_statistic(r, id); }

// -1 marks a ratio without a divisor. Both text formatters and the JSON writer test for a negative
// value, so a fresh pool shows n/a or null instead of dividing by zero.
double ratio(uint64_t a, uint64_t b) { return b == 0 ? -1 : static_cast<double>(a) / static_cast<double>(b); }

// A state that was never given a value reads as 0.
uint64_t state(const bp_report_t* r, uint32_t n) {
  const uint64_t v = bp_report_get_state(r, n);
  return v == BP_STATES_UNSET ? 0 : v;
}

// A time of 0 means that none was recorded, so the caller picks the words for that case.
std::string time_or(uint32_t t, const char* none) { return t ? bp_report_time_text(t) : none; }

std::string bytes_text(uint64_t n) { return binary_size(n) + " (" + std::to_string(n) + " bytes)"; }

// Takes a fraction, not a percentage: 0.25 prints as "25.0%", and the -1 from ratio() as "n/a".
std::string percent_text(double v) {
  if (v < 0) return "n/a";
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", 100 * v);
  return text;
}

// nullptr means that no verification phase is running; warnings() uses it directly as its
// condition.
const char* rcvol_phase(uint64_t v) {
  switch (v) {
    case BP_RCVOL_PHASE_PREPARING: return "preparing";
    case BP_RCVOL_PHASE_REBUILDING: return "rebuilding references";
    case BP_RCVOL_PHASE_VERIFYING: return "verifying";
    default: return nullptr;
  }
}

// Builds the sentences shared by the text and JSON reports. The order counts in the text form,
// where the first sentence takes the labelled row and the others follow under it.
std::vector<std::string> warnings(const bp_report_t* r) {
  std::vector<std::string> w;
  if (state(r, BP_STATES_UNCLEAN_SHUTDOWN)) w.push_back("the last run ended uncleanly; clusters are checked as they load");
  // Either of the two suspect states is enough, and both together still give one sentence.
  if (state(r, BP_STATES_REFERENCE_COUNTS_SUSPECT) || state(r, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT))
    w.push_back("reference counts are suspect until a verification");
  if (state(r, BP_STATES_COMPACT_DISABLED)) w.push_back("compaction is disabled");
  if (const char* phase = rcvol_phase(state(r, BP_STATES_RCVOL_PHASE)))
    w.push_back(std::string("reference-count verification running: ") + phase);
  // The state holds this word once the cluster table was verified.
  if (bp_report_get_state(r, BP_STATES_CLUSTER_TABLE_VERIFY) != 0x0d80313e)
    w.push_back("a cluster table verification is pending");
  return w;
}

// A scrub's finishing time; all ones (or nothing) until one has finished.
std::string scrub_text(const bp_report_t* r, uint32_t n) {
  const uint64_t v = state(r, n);
  // Once this test has passed, the value fits 32 bits, so the casts below lose nothing. A number
  // that is no valid date is printed as it stands rather than as a false time.
  if (v == 0 || v >= 0xffffffffull) return "never";
  return bv_date_is_valid(static_cast<uint32_t>(v)) ? bp_report_time_text(static_cast<uint32_t>(v)) : std::to_string(v);
}

// "0", "1-10", "11-100", ... "100000001-1000000000", ">1000000000".
std::vector<std::string> decade_labels() {
  // Gives ten labels, starting at "1-10"; report_lines adds the "0" row itself. Label k belongs to
  // histogram field 1 + k, so the count and order here must match the report's fields.
  std::vector<std::string> labels = {"1-10"};
  uint64_t low = 11, high = 100;
  // low * 10 - 9 keeps each range starting one above the end of the previous one: 11 becomes 101
  // while high goes from 100 to 1000. The eighth and last pass pushes 100000001-1000000000.
  for (int k = 1; k < 9; ++k, low = low * 10 - 9, high *= 10)
    labels.push_back(std::to_string(low) + "-" + std::to_string(high));
  labels.push_back(">1000000000");
  return labels;
}

// One row of the text report. An empty label continues the row above, as the second and later
// warnings do.
struct Line {
  std::string section;
  std::string label;
  std::string value;
};

// Collects the rows before any layout, because report_text needs the longest label first. Rows of
// one section must stay together: a heading is printed whenever the section name changes, so a
// stray row would repeat it.
std::vector<Line> report_lines(const bp_report_t* r, bool full) {
  const SpaceFigures s = space_figures(r);
  const bp_report_times t = bp_report_get_times(r);
  std::vector<Line> lines = {
      {"Space", "Logical (written)", bytes_text(s.logical)},
      {"Space", "Unique", bytes_text(s.unique)},
      {"Space", "Stored (compressed)", bytes_text(s.stored)},
      {"Space", "Disk", bytes_text(s.disk)},
      {"Space", "Dedup ratio", ratio_text(s.dedup)},
      {"Space", "Compression ratio", ratio_text(s.compression)},
      {"Space", "Overall ratio", ratio_text(s.overall)},
      {"Space", "Bytes saved", bytes_text(s.saved)},
      {"Space", "Awaiting compaction",
       bytes_text(s.awaiting) + (s.awaiting ? "; 'ombrind-admin compact' reclaims them" : "")},
      {"Pool", "Root", bp_report_get_root(r)},
      {"Pool", "Created", time_or(t.created, "Unknown.")},
      {"Pool", "Upgraded", time_or(t.upgraded, "None.")},
      {"Pool", "Opened", time_or(t.opened, "Unknown.")},
      {"Pool", "Server start", time_or(t.server_start, "Not running.")},
      {"Clusters", "Highest number", std::to_string(bp_report_get_field(r, BP_REPORT_F_HIGHEST_CLUSTER))},
      {"Clusters", "Body size", binary_size(bp_report_get_field(r, BP_REPORT_F_CLUSTER_BODY_SIZE))},
  };
  std::string usage;
  // Sixteen classes, each one MiB wide except the last, which is open-ended. Empty classes are
  // dropped: 3 clusters in class 0 and 2 in class 15 give "0-1 MiB: 3, 15+ MiB: 2". The JSON form
  // keeps all sixteen, so a position there identifies the class.
  for (uint32_t i = 0; i < 16; ++i) {
    const uint64_t n = stat(r, BP_STAT_CLUSTER_USAGE_REFERENCED + i);
    if (n == 0) continue;
    usage += (usage.empty() ? "" : ", ") + (i < 15 ? std::to_string(i) + "-" + std::to_string(i + 1) + " MiB"
                                                   : std::string("15+ MiB")) +
             ": " + std::to_string(n);
  }
  lines.push_back({"Clusters", "Usage classes", usage.empty() ? "none counted" : usage + " (referenced bytes: clusters)"});
  const std::vector<std::string> w = warnings(r);
  // w[0] is read only when there is a warning; otherwise the row says "none", so its absence can't
  // be mistaken for a missing check.
  lines.push_back({"Clusters", "Warnings", w.empty() ? "none" : w[0]});
  for (size_t i = 1; i < w.size(); ++i) lines.push_back({"Clusters", "", w[i]});
  lines.push_back({"Clusters", "Last cluster scrub", scrub_text(r, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME)});
  lines.push_back({"Clusters", "Last BLOB scrub", scrub_text(r, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME)});
  const uint64_t cycles = bp_report_get_field(r, BP_REPORT_F_INDEX_CYCLES);
  lines.push_back({"Index", "Cycles", std::to_string(cycles)});
  lines.push_back({"Index", "Buckets", std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_BUCKETS))});
  lines.push_back({"Index", "Used entries", std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_USED_ENTRIES))});
  lines.push_back({"Index", "Occupancy", percent_text(index_occupancy(r))});
  lines.push_back({"Index", "Full buckets", std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_FULL_BUCKETS))});
  lines.push_back({"Index", "Sifted", state(r, BP_STATES_HAS_SIFTED_INDEX) ? "yes" : "no"});
  lines.push_back({"Index", "Memory", binary_size(bp_report_get_field(r, BP_REPORT_F_INDEX_MEMORY))});
  lines.push_back({"Index", "Disk", binary_size(bp_report_get_field(r, BP_REPORT_F_INDEX_DISK))});
  if (full) {
    const std::vector<std::string> labels = decade_labels();
    // The blocklet histogram has a row for 0 references at its first field, and the decades follow
    // from the next one.
    lines.push_back({"Blocklet references", "0", std::to_string(bp_report_get_field(r, BP_REPORT_F_BLOCKLET_REFS))});
    for (uint32_t k = 0; k < labels.size(); ++k)
      lines.push_back({"Blocklet references", labels[k],
                       std::to_string(bp_report_get_field(r, BP_REPORT_F_BLOCKLET_REFS + 1 + k))});
    // BLOB references start at the first decade; the field at offset 0 is not shown here or in the
    // JSON form.
    for (uint32_t k = 0; k < labels.size(); ++k)
      lines.push_back(
          {"BLOB references", labels[k], std::to_string(bp_report_get_field(r, BP_REPORT_F_BLOB_REFS + 1 + k))});
  }
  return lines;
}

}  // namespace

// Derives all space figures in one place for both output forms. Example: 3000 bytes written, 1040
// serialised bytes in 10 blocklets, 500 stored and 600 on disk give unique 1040 - 40 = 1000, dedup
// 3.00, compression 2.00, overall 5.00 and saved 2400.
SpaceFigures space_figures(const bp_report_t* r) {
  SpaceFigures s;
  s.logical = stat(r, BP_STAT_INPUT_BYTES);
  const uint64_t pre = stat(r, BP_STAT_SERIALISED_PRE_DATA_BYTES), headers = 4 * stat(r, BP_STAT_DATA_BLOCKLETS);
  // The subtraction is unsigned, so counters that don't fit together must end at 0 instead of
  // wrapping to a huge number. A unique of 0 then makes the dedup ratio n/a.
  s.unique = pre > headers ? pre - headers : 0;
  s.stored = stat(r, BP_STAT_DATA_BYTES);
  s.disk = stat(r, BP_STAT_DISK);
  // A small or new pool can take more disk than was written to it; it then counts as saving
  // nothing.
  s.saved = s.logical > s.disk ? s.logical - s.disk : 0;
  s.awaiting = stat(r, BP_STAT_DELETED_BYTES);
  s.dedup = ratio(s.logical, s.unique);
  s.compression = ratio(s.unique, s.stored);
  s.overall = ratio(s.logical, s.disk);
  return s;
}

// Also formats the JSON numbers, through num in report_json, which keeps negative values away from
// it because n/a would not be valid JSON.
std::string ratio_text(double v) {
  if (v < 0) return "n/a";
  char text[32];
  snprintf(text, sizeof text, "%.2f", v);
  return text;
}

double index_occupancy(const bp_report_t* r) {
  // Each bucket counts as 42 entries, as the help text also says, so the two must change together.
  // 10 buckets make 420 slots, and 105 used entries give 0.25. With no buckets the result is -1.
  const uint64_t slots = bp_report_get_field(r, BP_REPORT_F_INDEX_BUCKETS) * 42;
  return ratio(bp_report_get_field(r, BP_REPORT_F_INDEX_USED_ENTRIES), slots);
}

// Lays the rows out in two passes: the first finds the widest label, the second prints the rows
// with their values in one column.
std::string report_text(const bp_report_t* r, bool full) {
  const std::vector<Line> lines = report_lines(r, full);
  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, l.label.size());
  std::string out, section;
  for (const Line& l : lines) {
    // Works as a change detector: the first section gets no blank line before it, and each later
    // one does.
    if (l.section != section) {
      out += (section.empty() ? "" : "\n") + l.section + "\n";
      section = l.section;
    }
    std::string label = l.label.empty() ? "" : l.label + ":";
    // label already holds its colon, so it is at most width + 1 long; the padding is therefore at
    // least one space and the unsigned subtraction can't wrap. With a widest label of 19, "Root:"
    // gets 19 + 2 - 5 = 16 spaces.
    out += "  " + label + std::string(width + 2 - label.size(), ' ') + l.value + "\n";
  }
  return out;
}

// Builds the object by hand, so each part must bring its own comma and closing brace. Sizes are
// plain byte counts here, without the readable units of the text form.
std::string report_json(const bp_report_t* r, bool full) {
  const SpaceFigures s = space_figures(r);
  const bp_report_times t = bp_report_get_times(r);
  // A missing ratio or time becomes null, which keeps the key present for programs that read it.
  // Occupancy also passes through num and so stays a fraction: 0.25 here, "25.0%" in the text.
  auto num = [](double v) { return v < 0 ? std::string("null") : ratio_text(v); };
  auto tm = [](uint32_t v) { return v ? json_string(bp_report_time_text(v)) : std::string("null"); };
  std::string j = "{\"space\": {\"logical\": " + std::to_string(s.logical) + ", \"unique\": " + std::to_string(s.unique) +
                  ", \"stored\": " + std::to_string(s.stored) + ", \"disk\": " + std::to_string(s.disk) +
                  ", \"dedup_ratio\": " + num(s.dedup) + ", \"compression_ratio\": " + num(s.compression) +
                  ", \"overall_ratio\": " + num(s.overall) + ", \"saved\": " + std::to_string(s.saved) +
                  ", \"awaiting_compaction\": " + std::to_string(s.awaiting) + "}";
  j += ", \"pool\": {\"root\": " + json_string(bp_report_get_root(r)) + ", \"created\": " + tm(t.created) +
       ", \"upgraded\": " + tm(t.upgraded) + ", \"opened\": " + tm(t.opened) + ", \"server_start\": " +
       tm(t.server_start) + "}";
  j += ", \"clusters\": {\"highest\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_HIGHEST_CLUSTER)) +
       ", \"body_size\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_CLUSTER_BODY_SIZE)) +
       ", \"usage_referenced\": [";
  for (uint32_t i = 0; i < 16; ++i)
    j += (i ? ", " : "") + std::to_string(stat(r, BP_STAT_CLUSTER_USAGE_REFERENCED + i));
  j += "], \"warnings\": [";
  const std::vector<std::string> w = warnings(r);
  for (size_t i = 0; i < w.size(); ++i) j += (i ? ", " : "") + json_string(w[i]);
  j += "]}";
  j += ", \"index\": {\"cycles\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_CYCLES)) +
       ", \"buckets\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_BUCKETS)) +
       ", \"used_entries\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_USED_ENTRIES)) +
       ", \"occupancy\": " + num(index_occupancy(r)) +
       ", \"full_buckets\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_FULL_BUCKETS)) +
       ", \"sifted\": " + (state(r, BP_STATES_HAS_SIFTED_INDEX) ? "true" : "false") +
       ", \"memory\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_MEMORY)) +
       ", \"disk\": " + std::to_string(bp_report_get_field(r, BP_REPORT_F_INDEX_DISK)) + "}";
  if (full) {
    j += ", \"blocklet_references\": [";
    // Eleven numbers, for 0 references and then the ten decades. The BLOB array below starts one
    // field later and has ten, so the same position means different ranges in the two arrays.
    for (uint32_t f = BP_REPORT_F_BLOCKLET_REFS; f <= BP_REPORT_F_BLOCKLET_REFS + 10; ++f)
      j += (f > BP_REPORT_F_BLOCKLET_REFS ? ", " : "") + std::to_string(bp_report_get_field(r, f));
    j += "], \"blob_references\": [";
    for (uint32_t f = BP_REPORT_F_BLOB_REFS + 1; f <= BP_REPORT_F_BLOB_REFS + 10; ++f)
      j += (f > BP_REPORT_F_BLOB_REFS + 1 ? ", " : "") + std::to_string(bp_report_get_field(r, f));
    j += "]";
  }
  return j + "}\n";
}

// Prints values without interpretation: times as numbers with 0 for none, and states as stored, so
// one that was never set shows its marker and not the 0 that state() would give.
std::string report_raw(const bp_report_t* r) {
  std::string out = "root " + std::string(bp_report_get_root(r)) + "\n";
  const bp_report_times t = bp_report_get_times(r);
  const std::pair<const char*, uint32_t> times[] = {{"created", t.created},
                                                    {"upgraded", t.upgraded},
                                                    {"opened", t.opened},
                                                    {"server_start", t.server_start}};
  for (const auto& [name, v] : times) out += std::string("time.") + name + " " + std::to_string(v) + "\n";
  for (uint32_t f = 0; f < BP_REPORT_FIELD_COUNT; ++f)
    out += "field." + std::to_string(f) + " " + std::to_string(bp_report_get_field(r, f)) + "\n";
  for (uint32_t s = 0; s < BP_STATES_COUNT; ++s)
    out += std::string("state.") + bp_states_name(s) + " " + std::to_string(bp_report_get_state(r, s)) + "\n";
  char name[BP_STAT_NAME_MAX + 1];
  // Ids for which no name is returned are left out, so the lines don't map to ids by position.
  for (uint32_t id = 0; id < BP_STAT_COUNT; ++id)
    if (bp_statistics_name(id, name)) out += std::string(name) + " " + std::to_string(stat(r, id)) + "\n";
  return out;
}

// ---- Commands ----------------------------------------------------------------------------

namespace {

// The words accepted after report. The choice of kind in report() must know the same words: one
// added only here would pass the check and then run as a summary.
const char* const kReportKinds[] = {"full", "settings", "stats", "index"};

// Serves as the list of commands as well as their help: is_report_command looks only at these
// keys. A new entry also needs its branch in run_report_command, which otherwise treats it as a
// dump.
const std::map<std::string, std::string> kHelp = {
    {"report",
     "Usage: ombrind-admin ... report [full|settings|stats|index] [--json|--raw]\n"
     "Shows how much the pool holds and saves and how healthy it is, in sections:\n"
     "  Space     logical: bytes clients wrote (BP_STAT_INPUT_BYTES); unique: after\n"
     "            deduplication (serialised blocklet bytes less their 4-byte headers);\n"
     "            stored: after compression (BP_STAT_DATA_BYTES); disk: the pool's files\n"
     "            (BP_STAT_DISK); dedup = logical / unique; compression = unique / stored;\n"
     "            overall = logical / disk; saved = logical - disk; awaiting compaction:\n"
     "            deleted bytes 'ombrind-admin compact' gives back. A ratio over 0 is n/a.\n"
     "  Pool      root, creation, last upgrade, open and server start times\n"
     "  Clusters  highest number, body size, clusters by referenced MiB, warnings\n"
     "            (unclean shutdown, suspect counts, compaction disabled, reference\n"
     "            verification phase, table verification pending) and the last scrubs\n"
     "  Index     cycles, buckets, used entries, occupancy = used / (buckets x 42),\n"
     "            full buckets, whether it was sifted, memory and disk\n"
     "'full' also walks every BLOB, cycle and cluster for the reference histograms and\n"
     "shows the time it took (Ctrl-C stops it); 'settings' prints the settings text,\n"
     "'stats' every statistic by name, 'index' the index section after a scan of every\n"
     "cycle. --json prints one JSON object; --raw every field and state by name.\n"},
    {"blobs",
     "Usage: ombrind-admin ... blobs [--tag TAG]\n"
     "Prints the BLOBs report: one line per BLOB with its tag, position, sequence,\n"
     "references, length, blocklets and flags. --tag starts at TAG (on a running\n"
     "server: shows only the BLOBs of that tag). On a terminal the rows so far are\n"
     "counted on standard error. Ctrl-C stops it.\n"},
    {"connections",
     "Usage: ombrind-admin ... connections [--xml]\n"
     "Shows the connections to each virtual server; --xml prints the XML report.\n"
     "Served only to a client on the server's own address.\n"},
    {"dump",
     "Usage: ombrind-admin ... dump TYPE [ARGS...]\n"
     "Streams a diagnostic dump, then its findings. TYPE and ARGS as the server\n"
     "knows them, e.g. 'Metrics NoResetMetrics', 'BLOBSReport [TAG]', 'Cluster N\n"
     "DontDumpData DontListMetaData'; tags and blocklet hashes in hexadecimal.\n"
     "Ctrl-C asks the server to cancel; the text still runs to its end.\n"},
};

bool found(const char* const* list, size_t n, const std::string& word) {
  for (size_t i = 0; i < n; ++i)
    if (word == list[i]) return true;
  return false;
}

// Output into a FILE that counts lines; on a terminal the count is shown on
// err now and then.
struct CountingSink {
  // The stream holds a pointer to this struct as its callback argument, so the sink must outlive
  // the stream; the commands destroy the stream first.
  FILE* out;
  FILE* err;
  bool terminal;
  uint64_t lines = 0;
  std::chrono::steady_clock::time_point last{};
  static void write(void* self, const void* bytes, uint64_t n) {
    auto* s = static_cast<CountingSink*>(self);
    fwrite(bytes, 1, n, s->out);
    // Counts line ends and not calls, since one write may carry several lines or only part of one.
    s->lines += static_cast<uint64_t>(std::count(static_cast<const char*>(bytes), static_cast<const char*>(bytes) + n, '\n'));
    if (!s->terminal) return;
    const auto now = std::chrono::steady_clock::now();
    // Limits the counter to about three updates a second, so a long listing isn't slowed by
    // terminal output.
    if (now - s->last < std::chrono::milliseconds(300)) return;
    s->last = now;
    // Goes back to the start of the line and clears it, so each count replaces the last. The
    // command must clear the line once more when it ends.
    fprintf(s->err, "\r\033[K%" PRIu64 " lines so far", s->lines);
    fflush(s->err);
  }
  static void flush(void* self) { fflush(static_cast<CountingSink*>(self)->out); }
};

bool stop_requested() { return interrupted(); }

// The result counts only when *ok is true. An odd number of digits fails before the parser is
// called; "0aff" gives two bytes. The string is built from a range, so zero bytes inside a hash
// survive.
std::string hex_to_bytes(const std::string& hex, bool* ok) {
  std::vector<uint8_t> bytes;
  *ok = hex.size() % 2 == 0 && bp_tag_from_hex(hex, static_cast<uint32_t>(hex.size() / 2), &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Prints the failure with its next step and returns kFailed, so a command can end with one return.
// Callers read the error code before or while making this call and don't use es afterwards.
int fail(FILE* err, const std::string& sentence, error_stack* es, const std::string& next) {
  fputs(error_report(sentence, es, next).c_str(), err);
  return kFailed;
}

const char kNext[] = "check that ombrind still runs (or the pool with --local), then run the command again";

}  // namespace

// Writes one "name value" line per setting between the begin and end markers. Inactive settings
// and strings without a value are left out.
std::string report_settings_text(const bp_report_t* r) {
  std::string out = std::string(BP_SETTINGS_TEXT_BEGIN) + "\n";
  for (uint32_t n = 0; n < 196; ++n) {
    // Settings a settings text never carries are left out.
    const bp_setting_text_form form = bp_settings_definition(n).text_form;
    if (!bp_settings_is_active(n) || form == BP_SETTING_TEXT_REFUSED || form == BP_SETTING_TEXT_NONE) continue;
    std::string value;
    if (bp_settings_is_string(n)) {
      const char* v = bp_report_get_setting_text(r, n);
      if (!v) continue;
      value = std::string("\"") + v + "\"";  // an empty text needs its quotes
    } else if (!bp_settings_value_text(n, bp_report_get_setting_int(r, n), &value)) {
      // Where a number has no text form of its own, it is written in decimal, so the setting is
      // still listed.
      value = std::to_string(bp_report_get_setting_int(r, n));
    }
    out += std::string(bp_settings_name(n)) + " " + value + "\n";
  }
  return out + BP_SETTINGS_TEXT_END + "\n";
}

namespace {

// The stop test of a Full report generated in this process.
error_stack* local_stop(void*) {
  return interrupted() ? errstack_create(BP_ERR_CANCELLED, "The report was stopped (Ctrl-C).") : nullptr;
}

// Runs one of five kinds of report and prints it only when it is complete: nothing goes to out
// before the end, so a failed or stopped report leaves out empty. The raw form is tested first and
// applies to each kind.
int report(bp_session_handle* session, bv_log* log, const Options& o, FILE* out, FILE* err) {
  const std::string what = o.arguments.empty() ? "" : o.arguments[0];
  // No argument leads to the summary, and so would an unknown word, which check_report_options has
  // to turn away beforehand.
  const uint32_t kind = what == "full"       ? BP_REPORT_FULL
                        : what == "settings" ? BP_REPORT_SETTINGS
                        : what == "stats"    ? BP_REPORT_STATS
                        : what == "index"    ? BP_REPORT_INDEX
                                             : BP_REPORT_SUMMARY;
  bp_report_t* r = bp_report_create();
  const auto began = std::chrono::steady_clock::now();
  // Tests err and not out, since progress is shown on err; it thus still appears when the report
  // itself is piped to a file.
  const bool terminal = isatty(fileno(err)) != 0;
  error_stack* es = nullptr;
  if (kind == BP_REPORT_FULL && bp_session_handle_get_type(session) == BP_SESSION_REMOTE) {
    // The server walks the whole pool: the wait shows its time, and Ctrl-C
    // leaves at once (the server stops its walk when the connection goes).
    std::atomic<bool> done{false};
    // The request blocks, so it runs on its own thread while this one watches the clock and
    // Ctrl-C. Until join returns, es and r belong to the worker and must not be touched here.
    std::thread worker([&] {
      es = bp_handle_report(session, log, kind, r);
      // Set after a failure too, or the loop below would never end.
      done = true;
    });
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
      if (interrupted()) {
        fprintf(err, "%sFull report stopped after %s; nothing was changed.\n", terminal ? "\r\033[K" : "",
                clock_text(static_cast<uint64_t>(seconds.count())).c_str());
        // _exit doesn't flush stdio buffers, so the message has to be pushed out first.
        fflush(err);
        // The worker may still be blocked in its request. Returning would destroy a joinable
        // std::thread, which ends the program through std::terminate, and joining would wait for
        // the whole walk. _exit leaves at once with the right code.
        _exit(kCancelled);
      }
      if (terminal) {
        fprintf(err, "\r\033[KFull report: %s elapsed", clock_text(static_cast<uint64_t>(seconds.count())).c_str());
        fflush(err);
      }
    }
    // Besides ending the thread, the join makes what the worker wrote to es and r visible here.
    worker.join();
    if (terminal) fputs("\r\033[K", err);
  } else {
    // The stop test must be in place before the call, because the walk runs inside it on this same
    // thread.
    if (kind == BP_REPORT_FULL) bp_report_set_stop_test(r, local_stop, nullptr);
    es = bp_handle_report(session, log, kind, r);
  }
  if (!es && kind == BP_REPORT_SUMMARY) {
    // The summary does not scan the index: an Index report adds it.
    bp_report_t* index = bp_report_create();
    es = bp_handle_report(session, log, BP_REPORT_INDEX, index);
    // Copies a run of fields and so relies on their numbers: every field from the cycles to the
    // used entries must belong to the index scan. After a failed scan the !es test skips the copy,
    // and the error is reported below.
    for (uint32_t f = BP_REPORT_F_INDEX_CYCLES; !es && f <= BP_REPORT_F_INDEX_USED_ENTRIES; ++f)
      bp_report_set_field(r, f, bp_report_get_field(index, f));
    bp_report_destroy(index);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (es) {
    bp_report_destroy(r);
    // Both tests are needed: a cancellation without Ctrl-C here is reported as a failure. This
    // path never reaches fail(), so it frees the error itself.
    if (errstack_code(es) == BP_ERR_CANCELLED && interrupted()) {
      errstack_destroy(es);
      fputs("Report stopped; nothing was changed.\n", err);
      return kCancelled;
    }
    return fail(err, "the report failed.", es, kNext);
  }
  std::string text;
  if (o.raw) {
    text = report_raw(r);
  } else if (kind == BP_REPORT_SETTINGS) {
    // The JSON form isn't a translation of this text: it also lists active settings that the text
    // leaves out because of their form, and gives numbers as stored. Strings without a value are
    // missing from both.
    text = o.json ? "" : report_settings_text(r);
    if (o.json) {
      text = "{";
      // first replaces n == 0 as the comma test, since the first settings may be skipped.
      for (uint32_t n = 0, first = 1; n < 196; ++n) {
        if (!bp_settings_is_active(n)) continue;
        const char* s = bp_settings_is_string(n) ? bp_report_get_setting_text(r, n) : nullptr;
        if (bp_settings_is_string(n) && !s) continue;
        text += (first ? "" : ", ") + json_string(bp_settings_name(n)) + ": " +
                (s ? json_string(s) : std::to_string(bp_report_get_setting_int(r, n)));
        first = 0;
      }
      text += "}\n";
    }
  } else if (kind == BP_REPORT_STATS) {
    char name[BP_STAT_NAME_MAX + 1];
    text = o.json ? "{" : "";
    for (uint32_t id = 0, first = 1; id < BP_STAT_COUNT; ++id) {
      if (!bp_statistics_name(id, name)) continue;
      const std::string v = std::to_string(bp_report_get_statistic(r, id));
      // The same loop feeds both forms; the comma depends on first because ids without a name are
      // skipped.
      text += o.json ? (first ? "" : ", ") + json_string(name) + ": " + v : std::string(name) + " " + v + "\n";
      first = 0;
    }
    if (o.json) text += "}\n";
  } else {
    text = o.json ? report_json(r, kind == BP_REPORT_FULL) : report_text(r, kind == BP_REPORT_FULL);
    // Only the text form gets the time taken; added to the JSON form, it would follow the closing
    // brace and spoil the single object.
    if (kind == BP_REPORT_FULL && !o.json) text += "\nFull report took " + clock_text(static_cast<uint64_t>(elapsed)) + ".\n";
  }
  fputs(text.c_str(), out);
  bp_report_destroy(r);
  return kDone;
}

// Streams rows straight to out as they arrive instead of collecting them, so a stopped or failed
// run leaves the rows printed so far.
int blobs(bp_session_handle* session, bv_log* log, const Options& o, FILE* out, FILE* err) {
  // A test switch: the paged request even where the server offers the dump.
  if (const char* paged = getenv("OMBRIND_ADMIN_BLOBS_PAGED"); paged && *paged == '1')
    bp_handle_report_blobs_force_paging(true);
  CountingSink sink{out, err, isatty(fileno(err)) != 0};
  o_stream* os = os_create();
  os_att(os, &sink, CountingSink::write, CountingSink::flush);
  error_stack* es = bp_handle_report_blobs(session, os, o.tag, log, stop_requested);
  // Flushed and destroyed before es is looked at, so the last rows come out before any error
  // message and no return path leaves the stream behind.
  os_flush(os);
  os_destroy(os);
  if (sink.terminal) fputs("\r\033[K", err);
  if (es) {
    if (errstack_code(es) == BP_ERR_CANCELLED && interrupted()) {
      errstack_destroy(es);
      fputs("BLOBs report stopped.\n", err);
      return kCancelled;
    }
    return fail(err, "the BLOBs report failed.", es,
                o.tag.empty() ? kNext : "give --tag a tag as 'ombrind-admin blobs' prints it");
  }
  // The listing can also end without an error after Ctrl-C; the exit code must then still say that
  // it may be incomplete.
  return interrupted() ? kCancelled : kDone;
}

// Needs a live server connection, so the session type is checked before the client is asked for
// its connection.
int connections(bp_session_handle* session, const Options& o, FILE* out, FILE* err) {
  if (bp_session_handle_get_type(session) != BP_SESSION_REMOTE) {
    fputs("ombrind-admin: a stopped pool has no connections; run 'connections' against the running ombrind.\n", err);
    return kUsage;
  }
  uint32_t time = 0;
  std::vector<bp_vserver_count_t> entries;
  bv_transact* tr = bp_client_get_connection(bp_session_handle_get_client(session));
  if (error_stack* es = bp_trans_report_connections_request(tr, &time, &entries))
    return fail(err, "the connections report was refused.", es,
                errstack_code(es) == BP_ERR_ADDRESS_REFUSED ? "run ombrind-admin on the server's own machine" : kNext);
  // The XML form goes through the same kind of sink with the counter switched off; begin, the
  // entries and end must come in this order to form one document.
  if (o.xml) {
    o_stream* os = os_create();
    CountingSink sink{out, err, false};
    os_att(os, &sink, CountingSink::write, CountingSink::flush);
    bp_report_connections_begin(os, time);
    for (const bp_vserver_count_t& e : entries) bp_report_connections_entry(os, &e);
    bp_report_connections_end(os);
    os_flush(os);
    os_destroy(os);
    fputs("\n", out);
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const bp_vserver_count_t& e : entries)
      rows.push_back({rope_data_const(e.id), rope_data_const(e.name), std::to_string(e.count)});
    fprintf(out, "Connections at %s\n\n", bp_report_time_text(time).c_str());
    fputs(format_table({"VIRTUAL SERVER", "NAME", "CONNECTIONS"}, rows, {false, false, true}).c_str(), out);
  }
  // Both forms read the ids and names out of the entries, so these are released only after the
  // output is written.
  bp_report_connections_clear(&entries);
  return kDone;
}

int dump(bp_session_handle* session, bv_log* log, const Options& o, FILE* out, FILE* err) {
  // Reads the first argument unchecked; check_report_options must have accepted the options, since
  // it demands at least a type for dump.
  const std::string type = o.arguments[0];
  // Arguments go on as typed, except that the first one of the three types below is turned from
  // hexadecimal into bytes. An empty one is left alone.
  std::vector<std::string> args(o.arguments.begin() + 1, o.arguments.end());
  // Tags and hashes travel as bytes; people type them in hexadecimal.
  if ((type == "BLOBSReport" || type == "Tag" || type == "Find-Blocklet") && !args.empty() && !args[0].empty()) {
    bool ok = false;
    const std::string bytes = hex_to_bytes(args[0], &ok);
    if (!ok) {
      // Cut to 200 characters so that a long pasted argument doesn't flood the terminal.
      fprintf(err, "ombrind-admin: \"%s\" is not hexadecimal.\n", args[0].substr(0, 200).c_str());
      return kUsage;
    }
    args[0] = bytes;
  }
  dg_tuple_t tuple{};
  CountingSink sink{out, err, false};
  o_stream* os = os_create();
  os_att(os, &sink, CountingSink::write, CountingSink::flush);
  error_stack* es =
      bp_session_handle_get_type(session) == BP_SESSION_REMOTE
          ? bp_trans_dump_request(os, &tuple, bp_client_get_connection(bp_session_handle_get_client(session)), type,
                                  args, stop_requested)
          : bp_handle_dump_local(session, os, &tuple, log, type, args);
  os_flush(os);
  os_destroy(os);
  if (es) return fail(err, "the dump failed.", es, "see 'ombrind-admin dump --help' for the dump types");
  char text[DG_TEXT_SIZE];
  fprintf(out, "%s%s\n", sink.lines || sink.terminal ? "\n" : "", dg_str(&tuple, text));
  // A stopped dump that returns no error still prints its findings; only the exit code tells it
  // from a full one.
  return interrupted() ? kCancelled : kDone;
}

}  // namespace

bool is_report_command(const std::string& command) { return kHelp.count(command) != 0; }

std::string report_help(const std::string& command) {
  auto it = kHelp.find(command);
  return it == kHelp.end() ? "" : it->second;
}

// Checks the arguments first, then options of other commands, then --local, and reports the first
// problem only. *err is written only when kUsage is returned. "report full --json" passes, while
// "blobs --json" and "report --json --raw" are refused.
int check_report_options(const Options& o, std::string* err) {
  const std::string& c = o.command;
  const size_t n = o.arguments.size();
  bool ok = true;
  if (c == "report")
    ok = n == 0 || (n == 1 && found(kReportKinds, sizeof kReportKinds / sizeof *kReportKinds, o.arguments[0]));
  else if (c == "dump")
    ok = n >= 1 && n <= 1 + BP_DUMP_MAX_ARGUMENTS;
  else
    ok = n == 0;
  if (!ok) {
    *err = c == "report" ? "report takes one of full, settings, stats, index" : "wrong number of arguments for " + c;
    return kUsage;
  }
  // all, no_wait and from belong to none of the commands here, so they are refused whatever the
  // command. An ignored option could make the user believe it took effect.
  if ((o.json && c != "report") || (o.raw && c != "report") || (o.json && o.raw) || (o.xml && c != "connections") ||
      (!o.tag.empty() && c != "blobs") || o.all || o.no_wait || !o.from.empty()) {
    *err = "an option given does not apply to " + c;
    return kUsage;
  }
  if (!o.local.empty() && c == "connections") {
    *err = "a stopped pool has no connections: run connections against the running ombrind";
    return kUsage;
  }
  return kDone;
}

// Expects a command that is_report_command accepts; whatever isn't one of the three named here is
// run as a dump.
int run_report_command(bp_session_handle* session, bv_log* log, const Options& o, FILE* out, FILE* err) {
  const std::string& c = o.command;
  if (c == "report") return report(session, log, o, out, err);
  if (c == "blobs") return blobs(session, log, o, out, err);
  if (c == "connections") return connections(session, o, out, err);
  return dump(session, log, o, out, err);
}

// Opens the pool in this process, runs the command on it and closes it again. Setup goes handle,
// pool, session, and teardown runs in reverse, with the log destroyed last because opening and
// closing use it.
int run_local(const Options& o, FILE* out, FILE* err) {
  if (!is_report_command(o.command)) {
    fprintf(err, "ombrind-admin: --local serves report, blobs and dump; %s needs the running ombrind.\n",
            o.command.c_str());
    return kUsage;
  }
  std::string root = o.local;
  // A relative path is joined to the current directory and trailing slashes are cut: "data//"
  // given in /srv leads to /srv/data/pool/. An empty path ends as the current directory itself.
  if (root.empty() || root[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) root = std::string(cwd) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string pool = root + "/pool/";
  bp_revireraz_allow_local(true);
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  bp_handle* handle = bp_handle_create_local();
  bp_session_handle* session = nullptr;
  int rc = kFailed;
  error_stack* es = bp_handle_establish_local(handle, pool.c_str());
  // Opening is tried only after the handle was established; either error ends in the same block
  // below.
  if (!es) es = bp_handle_open(handle, BP_OPEN_RECOVER_FOREGROUND, 0, log);
  if (es) {
    // Read before es is passed to fail(), because it selects both the message and the next step.
    const int32_t code = errstack_code(es);
    if (code == BP_ERR_CONCURRENT_ACCESS)
      rc = fail(err, "ombrind holds the pool at " + pool + " (it is running).", es,
                "ask it instead: ombrind-admin --root " + root + " " + o.command);
    else
      rc = fail(err, "cannot open the pool at " + pool + ".", es,
                code == BP_ERR_NO_POOL || code == BP_ERR_POOL_IO ? "give --local the ombrind ROOT that holds pool/"
                                                                 : kNext);
    // The pool was never opened, so this path destroys the handle without closing it.
    bp_handle_destroy(handle);
    log_destroy(log);
    return rc;
  }
  es = bp_session_handle_create(handle, log, &session);
  if (es) {
    rc = fail(err, "cannot start a transaction on the pool.", es, kNext);
  } else {
    rc = run_report_command(session, log, o, out, err);
    // An error from ending the session is dropped on purpose of the result: the command's own exit
    // code stands.
    if ((es = bp_session_handle_destroy(session, nullptr))) errstack_destroy(es);
  }
  // The close runs even when the command or the session failed, since the pool is open by now.
  if ((es = bp_handle_close(handle, true, true, log))) {
    fputs(error_report("the pool did not close cleanly.", es, "").c_str(), err);
    // A bad close turns success into failure but doesn't hide an earlier result: a command stopped
    // by Ctrl-C still returns kCancelled.
    if (rc == kDone) rc = kFailed;
  }
  bp_handle_destroy(handle);
  log_destroy(log);
  return rc;
}

}  // namespace ombrind_admin
