// ombrind-admin: administration of a running ombrind over the blob-store
// protocol's administrative requests, on the server's "admin" virtual
// server.
//
// The server is named by --root DIR (its address from DIR's blob-store
// configuration, its secret from DIR/admin.secret) or by --server in the
// remote-argument form [ID][/method][:secret]@host[:port] (ID "admin" and
// SHA256-AES256 unless given; a secret not given is read from
// OMBRIND_ADMIN_SECRET, or asked for on the terminal).
//
// Exit status: 0 done, 1 failed, 2 usage, 3 corrupt (verify), 130 cancelled
// (Ctrl-C).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct error_stack;

namespace ombrind_admin {

// ---- Output forms -------------------------------------------------------------

// Bytes in binary units: "0 B", "1023 B", "1.0 KiB", "12.5 MiB", "3.0 GiB".
std::string binary_size(uint64_t bytes);
// Rows under a header, columns padded to their widest cell; the columns
// marked right-aligned (numbers) are padded on the left. Lines end with
// "\n" and carry no trailing blanks.
std::string format_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right_aligned);
// A JSON string literal of text (control characters and non-ASCII bytes
// escaped as \u00XX).
std::string json_string(const std::string& text);
// Minutes and seconds ("0:07", "12:30"), or hours ("1:02:03").
std::string clock_text(uint64_t seconds);

// Where a compaction stands.
struct CompactProgress {
  uint32_t done = 0;
  uint32_t left = 0;
  uint64_t reclaimed = 0;
  double elapsed = 0;  // seconds since it started
};
// "42% 120 clusters done, 166 left, 1.2 GiB reclaimed, 0:35 left" (the
// time left once something was done).
std::string progress_line(const CompactProgress& p);

// A failure for the user: one sentence, the server's error lines and code
// (when es is given; it is destroyed) and what to try next.
std::string error_report(const std::string& sentence, error_stack* es, const std::string& next);

// ---- Command line ---------------------------------------------------------------

enum Exit : int { kDone = 0, kFailed = 1, kUsage = 2, kCancelled = 130 };

struct Options {
  std::string root;
  std::string server;
  std::string command;
  bool help = false;
  bool json = false;
  bool all = false;
  bool no_wait = false;
  std::string from;
  std::string local;  // --local ROOT: the stopped server's pool
  std::string tag;    // blobs --tag
  bool xml = false;
  bool raw = false;
  std::string clusters;  // liberate: a list of cluster numbers
  bool no_compact = false;
  std::string depth;  // verify --depth
  std::string check;  // verify --check
  bool fast = false;  // verify cluster --fast
  bool resume = false;  // verify rcvol --resume
  std::string to;       // replicate, replicate-file: the target server
  std::string to_root;  // or the root of an ombrind on this machine
  bool pull = false;
  bool no_refcounts = false;
  bool no_compress = false;
  bool blob = false;  // replicate-file: the source is a BLOB tag
  std::vector<std::string> arguments;
};

// Parses argv; kDone, or kUsage with the complaint in *err.
int parse_options(int argc, char** argv, Options* options, std::string* err);
// The help of a command ("" for the program's).
std::string help_text(const std::string& command);
// Runs the parsed command; messages go to out and err.
int run(const Options& options, FILE* out, FILE* err);

// Set by Ctrl-C (SIGINT); a second Ctrl-C ends the program at once.
void install_interrupt_handler();
bool interrupted();

}  // namespace ombrind_admin
