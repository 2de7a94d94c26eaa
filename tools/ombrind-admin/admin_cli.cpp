/*
 * Turns the words of an ombrind-admin command line into a checked Options, connects to the server
 * they name, carries out one command there and returns the exit status. parse_options goes first:
 * run and the command functions index o.arguments without looking at its size, because the counts
 * were settled there. run then builds a Target from the server's root directory or from the
 * --server text, opens a Connection and hands its transaction or session to the function of the
 * command. Errors travel as error_stack pointers that fail prints and destroys, so each may be
 * reported only once. The Ctrl-C handler only counts, and long loops such as the one in compact
 * ask interrupted() between steps so that they can close their job properly.
 */
#include "tools/ombrind-admin/admin_cli.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "lib_brisvane_c/bv_arg.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_trans_compact.h"
#include "revireraz/lib/wire/bp_trans_flush.h"
#include "revireraz/lib/wire/bp_trans_status.h"
#include "tools/ombrind-admin/admin_report.h"
#include "tools/ombrind-admin/admin_replicate.h"
#include "tools/ombrind-admin/admin_server.h"
#include "tools/ombrind-admin/admin_verify.h"
#include "tools/ombrind/blob_store.h"

namespace ombrind_admin {

// ---- Output forms -------------------------------------------------------------

std::string binary_size(uint64_t bytes) {
  // The divisions start at KiB because plain bytes are answered before them. 1536 gives 1.5 and
  // "1.5 KiB"; the largest uint64_t comes out as "16.0 EiB", so no value needs a unit beyond the
  // table.
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // The unit is chosen before rounding, so the text can still reach 1024.0. 1048575 bytes are
  // 1023.999 KiB: the loop does not run, "%.1f" makes "1024.0 KiB", and the check below replaces
  // it with "1.0 MiB".
  snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  // 1023.96 KiB rounds to "1024.0 KiB": say the next unit instead.
  if (std::strncmp(text, "1024.0", 6) == 0 && unit + 1 < sizeof kUnits / sizeof kUnits[0])
    snprintf(text, sizeof text, "1.0 %s", kUnits[unit + 1]);
  return text;
}

std::string format_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right_aligned) {
  // Two passes: every row is measured before any line is built, since one long cell near the end
  // widens its column from the header down. The header fixes the number of columns; further cells
  // of a row are neither measured nor printed.
  std::vector<size_t> widths(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  std::string out;
  auto line = [&](const std::vector<std::string>& row) {
    // A row shorter than the header gets empty cells. The subtraction for pad cannot wrap below
    // zero, because measure has already seen this same row and widths[c] is at least the cell's
    // size. Trailing blanks are cut afterwards, so a left-aligned last column leaves no padding at
    // the line's end.
    std::string text;
    for (size_t c = 0; c < widths.size(); ++c) {
      const std::string cell = c < row.size() ? row[c] : "";
      const std::string pad(widths[c] - cell.size(), ' ');
      if (c > 0) text += "  ";
      text += (c < right_aligned.size() && right_aligned[c]) ? pad + cell : cell + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + "\n";
  };
  line(header);
  for (const auto& row : rows) line(row);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char cell[8];
      snprintf(cell, sizeof cell, "\\u%04x", c);
      out += cell;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Hours appear only from 3600 seconds on: 125 gives "2:05", and 3725 gives "1:02:05" (3725 / 60 is
// 62, and 62 % 60 is 2). The first field is not padded, the later ones always have two digits.
std::string clock_text(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
             seconds % 60);
  else
    snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
  return text;
}

std::string progress_line(const CompactProgress& p) {
  // The sum is made in 64 bits because done and left together can exceed 32. With nothing done and
  // nothing left the job counts as complete, which also avoids a division by zero.
  const uint64_t total = static_cast<uint64_t>(p.done) + p.left;
  const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(100 * static_cast<uint64_t>(p.done) / total);
  std::string text = std::to_string(percent) + "% " + std::to_string(p.done) + " clusters done, " +
                     std::to_string(p.left) + " left, " + binary_size(p.reclaimed) + " reclaimed";
  // The time left assumes that the remaining clusters go at the average pace so far. With 30 done,
  // 90 left and 20 seconds elapsed the line says 25% and 20 * 90 / 30 = 60 seconds, "1:00 left";
  // the 0.5 rounds to the nearest second. Without a first finished cluster or an elapsed time
  // there is no pace, and the clause is dropped.
  if (p.done > 0 && p.left > 0 && p.elapsed > 0)
    text += ", " + clock_text(static_cast<uint64_t>(p.elapsed * p.left / p.done + 0.5)) + " left";
  return text;
}

// Takes ownership of es and destroys it, so a caller that needs the error code for its hint must
// read it before this call returns. A null es leaves out the server's lines and the code, an empty
// next leaves out the "try:" line.
std::string error_report(const std::string& sentence, error_stack* es, const std::string& next) {
  std::string out = "ombrind-admin: " + sentence + "\n";
  if (es) {
    for (uint64_t i = 0; i < errstack_line_count(es); ++i) out += "  server: " + std::string(errstack_line(es, i)) + "\n";
    out += "  code: " + std::to_string(errstack_code(es)) + "\n";
    errstack_destroy(es);
  }
  if (!next.empty()) out += "  try: " + next + "\n";
  return out;
}

// ---- Interrupts -----------------------------------------------------------------

namespace {
// Written by the signal handler and read by ordinary code: volatile sig_atomic_t is the type for
// which the language allows that. Nothing sets it back to 0, so after one Ctrl-C interrupted()
// stays true until the program ends.
volatile sig_atomic_t g_interrupts = 0;
// The first Ctrl-C is only counted, and the running command stops at its next look at
// interrupted(). The second ends the process on the spot, for a command stuck in a call that does
// not return. _exit may be called from a signal handler, unlike exit; it runs no destructors and
// flushes no stdio buffers.
void on_interrupt(int) {
  g_interrupts = g_interrupts + 1;
  if (g_interrupts > 1) _exit(kCancelled);
}
}  // namespace

void install_interrupt_handler() {
  // The empty initialiser leaves sa_flags at 0, without SA_RESTART, so a blocking system call that
  // supports it returns with EINTR on Ctrl-C rather than being resumed by the kernel.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  // Without this, writing to a socket or pipe whose other end is closed would kill the process
  // silently. Ignored, the write fails with EPIPE and the command can report it.
  signal(SIGPIPE, SIG_IGN);
}

bool interrupted() { return g_interrupts > 0; }

// ---- Command line -----------------------------------------------------------------

namespace {

// The words parse_options accepts as a command. A new command needs its name here, its argument
// count in parse_options and its branch in run; with the name alone it would be refused for any
// argument and would end with kFailed.
const char* const kCommands[] = {"status",      "compact",  "list",   "delete", "flush",       "defrag",
                                 "terminate",   "report",   "blobs",  "connections", "dump", "server",
                                 "reopen-logs", "liberate", "pool",   "tunnel", "verify", "replicate",
                                 "replicate-file"};

const char kProgramHelp[] =
    "Usage: ombrind-admin (--root DIR | --server [ID][/METHOD][:SECRET]@HOST[:PORT]) COMMAND [ARGS]\n"
    "\n"
    "Administers a running ombrind through its \"admin\" virtual server.\n"
    "\n"
    "Commands:\n"
    "  status               the server's state and each admin connection's job\n"
    "  compact              compacts the pool's clusters to the end\n"
    "  list                 lists the pool's BLOBs\n"
    "  delete TAG           deletes a reference of a BLOB\n"
    "  flush [TYPE]         writes the pool's tables and caches to disk\n"
    "  defrag N             defragments BLOB sub-tree N\n"
    "  terminate [ID]       ends connection ID (every other one without ID)\n"
    "  report [KIND]        space, dedup and health of the pool (KIND: full, settings,\n"
    "                       stats, index)\n"
    "  blobs [--tag TAG]    the BLOBs report, one line per BLOB\n"
    "  connections [--xml]  connections per virtual server\n"
    "  dump TYPE [ARGS]     a diagnostic dump\n"
    "  server get|set ...   shows or changes the server's run-time settings\n"
    "  pool set KEY=VALUE   changes run-time settings of the pool\n"
    "  reopen-logs          makes the server reopen its log file\n"
    "  liberate             frees the space of a pool without reference counts\n"
    "  tunnel SOCKET        standard input and output to a Unix socket on the server\n"
    "  verify [WHAT]        checks the pool, a BLOB or a cluster and repairs what it can\n"
    "  replicate --to T TAG...  copies BLOBs to the server T (--all: every BLOB)\n"
    "  replicate-file --to T SOURCE PATH  copies a file (or with --blob a BLOB) to T\n"
    "\n"
    "--local ROOT runs report, blobs and dump on the pool of a stopped ombrind.\n"
    "--root DIR reads the address and DIR/admin.secret of the ombrind serving DIR.\n"
    "With --server a secret not given is read from OMBRIND_ADMIN_SECRET or asked for.\n"
    "'ombrind-admin COMMAND --help' describes a command.\n"
    "Exit status: 0 done, 1 failed, 2 usage, 3 damage found (verify), 130 cancelled.\n";

// Looked up by help_text under the command's name. Commands for which is_report_command is true
// take their help from report_help before this map is asked, so they have no entry here.
const std::map<std::string, std::string> kCommandHelp = {
    {"verify",
     "Usage: ombrind-admin ... verify [--depth data|index|full] [--check NAMES] [--clusters N[,N...]]\n"
     "       ombrind-admin ... verify blob TAG\n"
     "       ombrind-admin ... verify cluster N [--fast] [--no-wait]\n"
     "       ombrind-admin ... verify rcvol [--resume] [--clusters N[,N...]]\n"
     "Checks the pool and repairs damaged data from other copies where it can. --depth data\n"
     "(the default) checks clusters, the BLOB index and every BLOB's data; index adds the\n"
     "blocklet index; full adds the index's links and the reference counts. --check runs\n"
     "named checks instead: clusters, blob-index, blob-data, index-blocklet-references,\n"
     "index-cluster-references, blocklet-references, cluster-table, clusters-fast,\n"
     "index-fast, repopulate-index, blob-data-fast, statistics (the last three kinds of\n"
     "index and reference checks run only alone). A line shows the progress; Ctrl-C stops\n"
     "the verification cleanly. 'verify rcvol' starts the online reference-count check in\n"
     "the background ('status' follows it).\n"
     "Exit status: 0 OK, 3 damage found that could not be repaired, 1 error, 130 cancelled.\n"},
    {"status",
     "Usage: ombrind-admin ... status [--json]\n"
     "Shows whether the server runs and its pool is open, and each connection on the admin\n"
     "virtual server with its request and progress.\n"},
    {"compact",
     "Usage: ombrind-admin ... compact\n"
     "Compacts the pool's clusters until none is left, showing the progress. Ctrl-C stops\n"
     "the compaction cleanly between two batches and says what was done (exit 130).\n"},
    {"list",
     "Usage: ombrind-admin ... list [--from TAG] [--json]\n"
     "Lists the pool's BLOBs in tag order: tag, references, length, clusters. --from lists\n"
     "the BLOBs after TAG; --json prints one JSON array.\n"},
    {"delete",
     "Usage: ombrind-admin ... delete TAG [--all] [--no-wait]\n"
     "Deletes one reference of the BLOB (--all: every reference). --no-wait fails at once\n"
     "when another operation holds the BLOB instead of waiting for it.\n"},
    {"flush",
     "Usage: ombrind-admin ... flush [TYPE]\n"
     "Writes the pool's tables and caches to disk. TYPE is a number of flush bits (decimal\n"
     "or 0x...) or \"all\" (the default).\n"},
    {"defrag",
     "Usage: ombrind-admin ... defrag N\n"
     "Defragments BLOB sub-tree N.\n"},
    {"terminate",
     "Usage: ombrind-admin ... terminate [ID]\n"
     "Ends the connection numbered ID (see status), or every connection but this one.\n"
     "Served only to a client on the server's own address.\n"},
    {"server",
     "Usage: ombrind-admin ... server get\n"
     "       ombrind-admin ... server set KEY=VALUE...\n"
     "get prints the run-time settings one KEY=VALUE a line, in the form set takes:\n"
     "LogFileSeverity, LogStreamSeverity, LogSystemSeverity, NetworkLogSeverity (Debug_3 ...\n"
     "Silence), MaxClients (1 to 1500) and vserver.MaxClients (a number or Unlimited).\n"
     "set checks every item before it changes any; served only on the server's own machine.\n"},
    {"pool",
     "Usage: ombrind-admin ... pool set KEY=VALUE...\n"
     "Changes run-time settings of the pool (as LiberateClusterCount=50000); settings that\n"
     "take effect only when the pool opens are refused.\n"},
    {"reopen-logs",
     "Usage: ombrind-admin ... reopen-logs\n"
     "Makes the server close and reopen its log file (after the file was rotated away).\n"
     "Served only on the server's own machine.\n"},
    {"liberate",
     "Usage: ombrind-admin ... liberate [--clusters N[,N...]] [--no-compact]\n"
     "Frees the space of blocklets no BLOB uses any more, in a pool made with\n"
     "'ombrind --new-pool-no-refcounts', showing the progress. --clusters limits it to those\n"
     "clusters; --no-compact only marks the space for the next compaction. Ctrl-C stops it\n"
     "cleanly and says what was done (exit 130).\n"},
    {"replicate",
     "Usage: ombrind-admin ... replicate (--to TARGET | --to-root DIR) (TAG... | --all)\n"
     "                       [--pull] [--no-refcounts] [--no-compress]\n"
     "Has the server copy BLOBs to another ombrind, sending only the blocklets the target\n"
     "lacks; prints per BLOB its tag on the target, its length and the bytes sent. TARGET is\n"
     "[ID][/METHOD][:SECRET]@HOST[:PORT] (ID \"admin\", SHA256-AES256; a secret not given is\n"
     "read from OMBRIND_TARGET_SECRET); --to-root DIR names an ombrind on this machine by its\n"
     "root. The target must be listed in the source's ROOT/replication_targets.txt (one\n"
     "host[:port] a line). --pull turns the copy round: this server fetches the BLOBs from\n"
     "TARGET (the tags are TARGET's; --all is not taken with it); --no-refcounts leaves a\n"
     "BLOB the target holds as it is; --no-compress sends blocklets plain. Ctrl-C stops\n"
     "between two BLOBs (exit 130).\n"},
    {"replicate-file",
     "Usage: ombrind-admin ... replicate-file (--to TARGET | --to-root DIR) SOURCE PATH [--blob]\n"
     "Has the server copy the file SOURCE below its FileWriteRoot (ROOT/files/) to PATH below\n"
     "the target's; with --blob SOURCE is the tag of a BLOB. The file is synchronised on the\n"
     "target before the command succeeds.\n"},
    {"tunnel",
     "Usage: ombrind-admin ... tunnel SOCKET\n"
     "Connects standard input and output to the Unix socket SOCKET on the server's machine,\n"
     "through the blob-store connection, until the socket closes (or Ctrl-C). ombrind reaches\n"
     "only the sockets given to it with --tunnel-socket; served only on its own machine.\n"},
};

bool known_command(const std::string& name) {
  for (const char* c : kCommands)
    if (name == c) return true;
  return false;
}

// Base 0 lets the text choose its notation: "0x7ff" is 2047, and a leading 0 means octal, so "010"
// is 8. A leading minus is refused up front because strtoull would accept "-1" and wrap it to the
// largest value. On failure *out keeps what it held, which flush uses for its default.
bool parse_number(const std::string& text, uint64_t limit, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  // strtoull reports an overflow only through errno and does not clear it on success, so an old
  // error would otherwise be taken for one of this call. The test of *end refuses text with
  // something after the number, such as "12x".
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

// The verify command's forms: [], [blob TAG], [cluster N], [rcvol].
int check_verify_options(const Options& o, std::string* err) {
  // The form is settled first, and the later checks may then take kind to be empty, blob, cluster
  // or rcvol. Each of them ties an option to the forms that can use it, so an option that would
  // have no effect is refused and not silently dropped.
  const size_t n = o.arguments.size();
  const std::string kind = n > 0 ? o.arguments[0] : "";
  // The size is tested along with the word: "verify blob" without a tag has n == 1 and fails, and
  // so does an empty string given as argument, where kind is empty but n is 1. run relies on this
  // when it takes the second argument as the target.
  const bool shape = (kind.empty() && n == 0) || ((kind == "blob" || kind == "cluster") && n == 2) ||
                     (kind == "rcvol" && n == 1);
  if (!shape) {
    *err = "verify takes nothing, blob TAG, cluster N or rcvol";
    return kUsage;
  }
  const bool whole = kind.empty();
  if ((!o.depth.empty() || !o.check.empty()) && !whole) {
    *err = "--depth and --check apply to the verification of the whole pool";
    return kUsage;
  }
  if ((o.fast || o.no_wait) && kind != "cluster") {
    *err = "--fast and --no-wait apply to verify cluster";
    return kUsage;
  }
  if (o.resume && kind != "rcvol") {
    *err = "--resume applies to verify rcvol";
    return kUsage;
  }
  if (!o.clusters.empty() && !whole && kind != "rcvol") {
    *err = "--clusters applies to verify and verify rcvol";
    return kUsage;
  }
  if (o.json || o.all || !o.from.empty() || !o.tag.empty() || o.xml || o.raw || o.no_compact || !o.local.empty()) {
    *err = "an option given does not apply to verify";
    return kUsage;
  }
  return kDone;
}

}  // namespace

// Works in two steps: the loop sorts the words into *o, then the checks below compare options,
// command and arguments with each other. kDone also comes back for --help, before any of those
// checks, so the caller must look at o->help before it calls run. On kUsage the reason is in *err.
int parse_options(int argc, char** argv, Options* o, std::string* err) {
  // Moves the loop's own index past the value, so the value is not read again as an option or
  // argument. The next word is taken whatever it looks like: "--from --json" makes "--json" the
  // tag. When an option is repeated, its last value holds.
  auto value = [&](int* i, const char* name, std::string* out) {
    if (*i + 1 >= argc) {
      *err = std::string(name) + " needs a value";
      return false;
    }
    *out = argv[++*i];
    return true;
  };
  // Options may stand before or after the command. A word starting with a dash that matches none
  // of them is an error, except a lone "-" or a dash followed by a digit: "-5" goes on as an
  // argument, so that the command can complain about the number itself.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      o->help = true;
    } else if (a == "--root") {
      if (!value(&i, "--root", &o->root)) return kUsage;
    } else if (a == "--server") {
      if (!value(&i, "--server", &o->server)) return kUsage;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--all") {
      o->all = true;
    } else if (a == "--no-wait") {
      o->no_wait = true;
    } else if (a == "--from") {
      if (!value(&i, "--from", &o->from)) return kUsage;
    } else if (a == "--local") {
      if (!value(&i, "--local", &o->local)) return kUsage;
    } else if (a == "--tag") {
      if (!value(&i, "--tag", &o->tag)) return kUsage;
    } else if (a == "--xml") {
      o->xml = true;
    } else if (a == "--raw") {
      o->raw = true;
    } else if (a == "--clusters") {
      if (!value(&i, "--clusters", &o->clusters)) return kUsage;
    } else if (a == "--no-compact") {
      o->no_compact = true;
    } else if (a == "--depth") {
      if (!value(&i, "--depth", &o->depth)) return kUsage;
    } else if (a == "--check") {
      if (!value(&i, "--check", &o->check)) return kUsage;
    } else if (a == "--fast") {
      o->fast = true;
    } else if (a == "--resume") {
      o->resume = true;
    } else if (a == "--to") {
      if (!value(&i, "--to", &o->to)) return kUsage;
    } else if (a == "--to-root") {
      if (!value(&i, "--to-root", &o->to_root)) return kUsage;
    } else if (a == "--pull") {
      o->pull = true;
    } else if (a == "--no-refcounts") {
      o->no_refcounts = true;
    } else if (a == "--no-compress") {
      o->no_compress = true;
    } else if (a == "--blob") {
      o->blob = true;
    } else if (a.size() > 1 && a[0] == '-' && !(a.size() > 1 && isdigit(static_cast<unsigned char>(a[1])))) {
      *err = "unknown option " + a;
      return kUsage;
    } else if (o->command.empty()) {
      // The first word that is no option has to be the command. It is checked at once, so a
      // mistyped command is named in the message and does not surface later as a wrong number of
      // arguments.
      if (!known_command(a)) {
        *err = "unknown command \"" + a + "\"";
        return kUsage;
      }
      o->command = a;
    } else {
      o->arguments.push_back(a);
    }
  }
  // Help needs neither a command nor a server, so it is answered before both are demanded. The
  // loop has finished by now: an unknown option beside --help is still an error.
  if (o->help) return kDone;
  if (o->command.empty()) {
    *err = "no command given";
    return kUsage;
  }
  // Each test counts as 0 or 1, so the sum is the number of ways in which the pool was named. None
  // gives 0, --root together with --server gives 2, and both are refused; run depends on exactly
  // one being set.
  if ((!o->root.empty()) + (!o->server.empty()) + (!o->local.empty()) != 1) {
    *err = "name the server with either --root DIR or --server ADDRESS (or a stopped pool with --local ROOT)";
    return kUsage;
  }
  const std::string& c = o->command;
  // verify leaves for its own checks here, ahead of the next test, which would refuse its
  // --clusters: that test lets the option through for liberate alone.
  if (c == "verify") return check_verify_options(*o, err);
  if ((!o->clusters.empty() || o->no_compact) && c != "liberate") {
    *err = "an option given does not apply to " + c;
    return kUsage;
  }
  // The report commands also leave early, because they may come with --local, --tag, --xml or
  // --raw, which the tests after this one refuse for the remaining commands.
  if (is_report_command(c)) return check_report_options(*o, err);
  if (!o->local.empty()) {
    *err = "--local serves report, blobs and dump; " + c + " needs the running ombrind";
    return kUsage;
  }
  if (!o->tag.empty() || o->xml || o->raw) {
    *err = "an option given does not apply to " + c;
    return kUsage;
  }
  const bool replicating = c == "replicate" || c == "replicate-file";
  // For the two replicating commands the number of targets given must be 1: without a target it is
  // 0, with both --to and --to-root it is 2, and either differs from what is wanted.
  if (replicating != ((!o->to.empty()) + (!o->to_root.empty()) == 1)) {
    *err = replicating ? "name the target with either --to TARGET or --to-root DIR"
                       : "an option given does not apply to " + c;
    return kUsage;
  }
  if (((o->pull || o->no_refcounts || o->no_compress) && c != "replicate") || (o->blob && c != "replicate-file")) {
    *err = "an option given does not apply to " + c;
    return kUsage;
  }
  // The equality catches two mistakes at once: --all together with tags compares true with true,
  // and neither of them compares false with false. Only one of the two makes the sides differ.
  if (c == "replicate" && (o->all == !o->arguments.empty() || (o->all && o->pull))) {
    *err = "give the tags to replicate, or --all (not with --pull)";
    return kUsage;
  }
  const size_t n = o->arguments.size();
  const std::string first = n > 0 ? o->arguments[0] : "";
  // The counts on which run and the command functions rely when they read o.arguments[0] or [1]
  // directly. "server set" and "pool set" need at least two because the word "set" is itself an
  // argument. replicate passes here since its tags were checked above, and a command not named
  // must have no argument.
  const bool ok = (c == "delete" || c == "defrag" || c == "tunnel") ? n == 1
                  : (c == "flush" || c == "terminate")               ? n <= 1
                  : c == "server" ? (first == "get" && n == 1) || (first == "set" && n >= 2)
                  : c == "pool"   ? first == "set" && n >= 2
                  : c == "replicate" ? true
                  : c == "replicate-file" ? n == 2
                                  : n == 0;
  if (!ok) {
    *err = "wrong number of arguments for " + c;
    return kUsage;
  }
  // --all has two meanings, every reference for delete and every BLOB for replicate, so it is let
  // through for both.
  if ((o->json && c != "list" && c != "status") || (!o->from.empty() && c != "list") ||
      ((o->all || o->no_wait) && c != "delete" && !(o->all && c == "replicate"))) {
    *err = "an option given does not apply to " + c;
    return kUsage;
  }
  return kDone;
}

// An empty command or one without an entry falls back to the program's own help, so "ombrind-admin
// --help" needs no case of its own.
std::string help_text(const std::string& command) {
  if (is_report_command(command)) return report_help(command);
  auto it = kCommandHelp.find(command);
  return it == kCommandHelp.end() ? kProgramHelp : it->second;
}

// ---- The server ---------------------------------------------------------------------

namespace {

// The defaults are what an ombrind's admin virtual server is reached with when the command line
// says nothing else. target_from_root fills in only host and secret and so depends on the others;
// target_from_remote replaces those that its text names.
struct Target {
  std::string host;
  uint16_t port = 1062;
  std::string vserver = ombrind::kAdminVserver;
  std::string method = "SHA256-AES256";
  std::string secret;
};

// The ListenIP of the blob-store configuration under root.
bool target_from_root(const std::string& root, Target* t, std::string* err) {
  std::ifstream in(root + "/revireraz_config.txt");
  if (!in) {
    *err = "cannot read " + root + "/revireraz_config.txt";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // A file with CRLF line ends leaves the carriage return on the line, and it would become part
    // of the host name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The nine characters include the blank, so a longer key that merely starts with ListenIP does
    // not match. If the key occurs more than once, the last line counts.
    if (line.compare(0, 9, "ListenIP ") == 0) t->host = line.substr(9);
  }
  // A wildcard says where to listen and is no address to connect to, so it becomes the loopback
  // address of the same family. A configuration without the key is treated like the IPv4 wildcard.
  if (t->host.empty() || t->host == "*" || t->host == "0.0.0.0") t->host = "127.0.0.1";
  if (t->host == "::") t->host = "::1";
  return ombrind::read_admin_secret(root, &t->secret, err);
}

constexpr const char* kSecretVariable = "OMBRIND_ADMIN_SECRET";

bool target_from_remote(const std::string& text, Target* t, std::string* err) {
  // The parser writes into ropes that the caller provides, so all five exist before remote is put
  // together and are destroyed at the end on success and failure alike. 1062 is the port that
  // stands when the text names none.
  rope* parts[5];
  for (rope*& r : parts) r = rope_create_from_text("");
  bv_arg_remote remote{parts[0], parts[1], parts[2], parts[3], parts[4], 1062, false};
  // The parser's messages are collected in a rope and not printed, so that the caller can show
  // them behind its own "ombrind-admin:" prefix. The return value alone does not decide: a severe
  // or fatal message counted in report also makes the text invalid.
  rope* complaints = rope_create_from_text("");
  o_stream* os = os_create();
  os_att_rope(os, complaints);
  dg_tuple_t report{};
  const bool ok = bv_arg_parse_remote(os, &report, "--server", &remote, BV_ARG_NODE, 'S', text.c_str()) &&
                  report.severe == 0 && report.fatal == 0;
  os_destroy(os);
  if (ok) {
    t->host = rope_data_const(remote.domain);
    t->port = remote.port;
    // Only parts that were given replace the defaults, so a text that names just the host keeps
    // the admin virtual server and the default method. The std::string members take copies, which
    // is why the ropes can be destroyed below.
    if (!rope_is_empty(remote.id)) t->vserver = rope_data_const(remote.id);
    if (!rope_is_empty(remote.security_method)) t->method = rope_data_const(remote.security_method);
    t->secret = rope_data_const(remote.credential);
  } else {
    *err = rope_is_empty(complaints) ? "--server names no server" : rope_data_const(complaints);
    while (!err->empty() && err->back() == '\n') err->pop_back();
  }
  for (rope* r : parts) rope_destroy(r);
  rope_destroy(complaints);
  if (ok && t->secret.empty()) {
    // Asked for on a terminal (without echo) unless the variable holds it:
    // whoever set it is not stopped by a question.
    const bool ask = isatty(STDIN_FILENO) != 0 && getenv(kSecretVariable) == nullptr;
    rope* secret = rope_create_from_text("");
    (void)bv_arg_get_credential(secret, ask, "Admin", kSecretVariable);
    t->secret = rope_data_const(secret);
    rope_destroy(secret);
  }
  return ok;
}

// The target of a replication, by --to or --to-root.
bool replication_target(const Options& o, ReplicationTarget* to, std::string* problem) {
  Target t;
  if (!o.to_root.empty()) {
    // An ombrind on this machine is described by its root: address and secret come from the files
    // there, and neither environment variable plays a part.
    if (!target_from_root(o.to_root, &t, problem)) return false;
  } else {
    // The source's secret variable must not stand in for the target's.
    const char* saved = getenv(kSecretVariable);
    // A copy, because the pointer from getenv may no longer be valid once setenv or unsetenv has
    // changed the same variable.
    const std::string keep = saved ? saved : "";
    const char* target_secret = getenv("OMBRIND_TARGET_SECRET");
    // target_from_remote reads a missing secret from the admin variable, so that variable holds
    // the target's secret for the length of the call. Without one it is removed altogether, since
    // its mere presence would keep the question on the terminal from being asked.
    if (target_secret) setenv(kSecretVariable, target_secret, 1);
    else unsetenv(kSecretVariable);
    const bool ok = target_from_remote(o.to, &t, problem);
    // The old state is put back before the result is looked at, so a target that could not be
    // parsed leaves the environment as it was. A variable that was unset before is unset again and
    // not left empty.
    if (saved) setenv(kSecretVariable, keep.c_str(), 1);
    else unsetenv(kSecretVariable);
    if (!ok) return false;
  }
  *to = {t.host, t.port, t.vserver, t.method, t.secret};
  return true;
}

// A started session on the server's admin virtual server.
class Connection {
 public:
  Connection() : log_(log_create(nullptr, nullptr, nullptr)) {}
  ~Connection() { close(nullptr); }
  // The members are raw pointers that close destroys; a copy would destroy them a second time.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Without a session the connection opens no pool (the server's own
  // settings and the tunnel need none).
  error_stack* open(const Target& t, bool with_session = true) {
    // Builds in a fixed order: credential, handle, connection, session. Any failure returns at
    // once and leaves the earlier parts in place; close undoes just what exists, going by the
    // pointers and the two flags. The returned error belongs to the caller.
    const uint32_t method = bp_security_method_parse(t.method.c_str());
    if (method == 0 || !bp_security_method_takes_password(method))
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "The security method \"%s\" does not take a secret.",
                             t.method.c_str());
    if (error_stack* es = bp_credential_create_password(method, t.secret.c_str(), &credential_)) return es;
    handle_ = bp_handle_create_remote("ombrind-admin");
    bp_connect_info* info = bp_connect_info_create();
    info->virtual_server = t.vserver;
    info->host = t.host;
    info->port = t.port;
    info->credential = credential_;
    info->kind = BP_HANDLE_REMOTE;
    // bp_handle_establish is the way without a pool, for commands that must work on the server
    // alone. The connect information serves this one call and is destroyed before es is tested, so
    // both outcomes free it.
    error_stack* es = with_session ? bp_handle_connect(handle_, info, 0, BP_CONNECT_MODE_FOREGROUND, log_, nullptr)
                                   : bp_handle_establish(handle_, info);
    bp_connect_info_destroy(info);
    if (es) return es;
    // Set only after success, as is started_ below: close ends a connection or finishes a session
    // only if it really began, while the objects themselves are destroyed in either case.
    connected_ = true;
    if (!with_session) return nullptr;
    if ((es = bp_session_handle_create(handle_, nullptr, &session_))) return es;
    if ((es = bp_session_handle_start(session_))) return es;
    started_ = true;
    return nullptr;
  }
  // Ends the session and the connection; after a network error (code
  // 10021 in error) the connection is only dropped.
  void close(const error_stack* error) {
    // On a lost network, finishing the session or ending the connection in an orderly way would
    // mean talking to a peer that is gone, so the session is only destroyed and the handle
    // disconnected. The order runs backwards from open: session, handle, credential, log. Each
    // pointer is cleared, so the destructor may call this again after run already did.
    const bool lost = error && errstack_code(error) == BP_ERR_NETWORK;
    if (session_) {
      if (started_ && !lost) drop(bp_session_handle_finish(session_));
      drop(bp_session_handle_destroy(session_, nullptr));
      session_ = nullptr;
    }
    if (handle_) {
      if (connected_) drop(lost ? bp_handle_disconnect(handle_) : bp_handle_end(handle_));
      bp_handle_destroy(handle_);
      handle_ = nullptr;
    }
    if (credential_) bp_credential_destroy(credential_);
    credential_ = nullptr;
    if (log_) log_destroy(log_);
    log_ = nullptr;
  }
  // Needs an open that succeeded, since handle_ is null before open and after close.
  bv_transact* tr() { return bp_client_get_connection(bp_handle_get_client(handle_)); }
  bp_session_handle* session() { return session_; }
  bv_log* log() { return log_; }

 private:
  // Errors while closing are thrown away: the command's own result is already known, and nobody is
  // left to act on them. They still have to be destroyed, as the stack belongs to whoever receives
  // it.
  static void drop(error_stack* es) {
    if (es) errstack_destroy(es);
  }
  bv_log* log_;
  bp_credential* credential_ = nullptr;
  bp_handle* handle_ = nullptr;
  bp_session_handle* session_ = nullptr;
  bool connected_ = false;
  bool started_ = false;
};

// ---- Commands ---------------------------------------------------------------------

int fail(FILE* err, const std::string& sentence, error_stack* es, const std::string& next) {
  // The error is consumed here, so a caller must not touch es afterwards. Callers that choose next
  // by errstack_code do so in the argument list or earlier, which is evaluated before the stack is
  // destroyed.
  fputs(error_report(sentence, es, next).c_str(), err);
  return kFailed;
}

const char kNetworkHint[] = "check that ombrind still runs, then run the command again";

int status(Connection& c, const Options& o, FILE* out, FILE* err) {
  std::vector<bp_status_object> objects;
  if (error_stack* es = bp_trans_status(c.tr(), &objects))
    return fail(err, "the server did not report its status.", es, kNetworkHint);
  // A missing field reads as an empty string, so the code below can treat "not sent" and "empty"
  // alike; strtoul turns both into 0.
  auto get = [](const bp_status_object& obj, const char* name) {
    const std::string* v = bp_status_find(obj, name);
    return v ? *v : std::string();
  };
  std::string state, open;
  for (const auto& obj : objects)
    if (bp_status_find(obj, "Server State")) {
      state = get(obj, "Server State");
      open = get(obj, "Revireraz Open?");
    }
  if (o.json) {
    // The JSON form passes on each object with the server's own descriptions as keys and every
    // value as a string, in the order received. Only the two leading fields are interpreted, and
    // pool_open is true for exactly "Yes".
    std::string text = "{\"server_state\": " + json_string(state) + ", \"pool_open\": " +
                       (open == "Yes" ? "true" : "false") + ", \"connections\": [";
    for (size_t i = 0; i < objects.size(); ++i) {
      text += i ? ", {" : "{";
      for (size_t e = 0; e < objects[i].size(); ++e)
        text += (e ? ", " : "") + json_string(objects[i][e].description) + ": " + json_string(objects[i][e].value);
      text += "}";
    }
    fputs((text + "]}\n").c_str(), out);
    return kDone;
  }
  fprintf(out, "Server: %s\nPool open: %s\n\n", state.c_str(), open.c_str());
  std::vector<std::vector<std::string>> rows;
  const bp_status_object* background = nullptr;
  for (const auto& obj : objects) {
    if (bp_status_find(obj, "Background Jobs")) {
      // The object with the background jobs describes no connection, so it gets no row in the
      // table and is printed after it. The pointer refers into objects, which must not change
      // until then.
      background = &obj;
      continue;
    }
    std::string progress;
    if (bp_status_find(obj, "Currently Verifying")) progress = "verify: " + verify_progress_line(obj);
    const std::string compact = get(obj, "Compact Status");
    if (!compact.empty()) {
      CompactProgress p;
      p.done = static_cast<uint32_t>(std::strtoul(get(obj, "Compact Clusters Compacted").c_str(), nullptr, 10));
      p.left = static_cast<uint32_t>(std::strtoul(get(obj, "Compact Clusters Remaining").c_str(), nullptr, 10));
      p.reclaimed = std::strtoull(get(obj, "Compact Bytes Reclaimed").c_str(), nullptr, 10);
      progress = compact + ", " + progress_line(p);
    }
    // The server's state is looked for in the object that stands for this very connection, so the
    // same field marks the row as "(this)". That helps to choose an ID for terminate.
    std::string me = bp_status_find(obj, "Server State") ? " (this)" : "";
    rows.push_back({get(obj, "Connection ID") + me, get(obj, "Peer"), get(obj, "Server Transaction Type"), progress});
  }
  fputs(format_table({"ID", "PEER", "REQUEST", "PROGRESS"}, rows, {true, false, false, false}).c_str(), out);
  if (background != nullptr) {
    const auto jobs = background_rows(*background);
    fputs("\nBackground jobs:\n", out);
    if (jobs.empty())
      fputs("  none\n", out);
    else
      fputs(format_table({"JOB", "TYPE", "DONE", "REMAINING"}, jobs, {true, false, true, true}).c_str(), out);
    fprintf(out, "\nRCVOL phase: %s\n", get(*background, "RCVOL Phase").c_str());
    fprintf(out, "Scrub clusters (fast): started %s, finished %s\n", get(*background, "Scrub Clusters Fast Started").c_str(),
            get(*background, "Scrub Clusters Fast Finished").c_str());
    fprintf(out, "Scrub BLOBs (fast): started %s, finished %s\n", get(*background, "Scrub BLOBs Fast Started").c_str(),
            get(*background, "Scrub BLOBs Fast Finished").c_str());
  }
  return kDone;
}

int compact(Connection& c, FILE* out, FILE* err) {
  bp_trans_compact* job = nullptr;
  if (error_stack* es = bp_trans_compact_open(c.tr(), BP_COMPACT_FLAG_K, &job))
    return fail(err, "the compaction could not be asked for.", es, kNetworkHint);
  const bool terminal = isatty(fileno(err)) != 0;
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  // From here on no error returns directly: it is kept in es, so that every way out passes the
  // close and destroy below. running is false at once if the job failed to start or is already
  // closed, and the loop is then skipped.
  error_stack* es = bp_trans_compact_start(job);
  bool running = !es && !bp_trans_compact_is_closed(job);
  CompactProgress p;
  double last_line = 0;
  bool cancelled = false;
  while (running && !es) {
    // Looked at once per round, so Ctrl-C takes effect after the current poll has returned. After
    // the stop the code goes on to the final figures, and the message can say how far the
    // compaction came.
    if (interrupted()) {
      cancelled = true;
      es = bp_trans_compact_stop(job);
      break;
    }
    bp_compact_stat stat;
    // An error and a job that closed meanwhile both leave the loop here, before p is changed, so p
    // keeps the last good figures for the closing message.
    if ((es = bp_trans_compact_get_stat(job, &stat)) || bp_trans_compact_is_closed(job)) break;
    p = {stat.clusters_compacted, stat.clusters_remaining, stat.bytes_reclaimed, elapsed()};
    // On a terminal the line is redrawn in place: back to the first column, erase to its end,
    // write, and flush because no newline follows. In a log file that would be one endless line,
    // so there a whole line appears once 10 seconds have passed since the last: after one at 10.4
    // seconds, the next comes from 20.4 on.
    if (terminal) {
      fprintf(err, "\r\033[K%s", progress_line(p).c_str());
      fflush(err);
    } else if (p.elapsed - last_line >= 10) {
      fprintf(err, "%s\n", progress_line(p).c_str());
      last_line = p.elapsed;
    }
    if ((es = bp_trans_compact_poll(job, &running, 500000))) break;
  }
  // The final figures, asked before the conversation ends.
  if (!es && !bp_trans_compact_is_closed(job)) {
    bp_compact_stat stat;
    // If the figures cannot be had, p keeps those of the last round, and the error makes the
    // command fail below.
    if (!(es = bp_trans_compact_get_stat(job, &stat)))
      p = {stat.clusters_compacted, stat.clusters_remaining, stat.bytes_reclaimed, elapsed()};
  }
  if (!bp_trans_compact_is_closed(job)) {
    // The first error is the one worth reporting. A second one from closing is destroyed, since
    // only one stack can be handed to fail.
    error_stack* closing = bp_trans_compact_close(job);
    if (!es) es = closing;
    else if (closing) errstack_destroy(closing);
  }
  bp_trans_compact_destroy(job);
  if (terminal) fputs("\r\033[K", err);
  // Tested before cancelled: if the stop, the final figures or the close failed, it cannot be said
  // that the compaction stopped cleanly, and the exit status is kFailed even after Ctrl-C.
  if (es) return fail(err, "the compaction failed.", es, kNetworkHint);
  if (cancelled) {
    fprintf(out, "Compaction stopped: %u clusters compacted, %s reclaimed; %u clusters remain.\n", p.done,
            binary_size(p.reclaimed).c_str(), p.left);
    return kCancelled;
  }
  fprintf(out, "Compaction done: %u clusters compacted, %s reclaimed.\n", p.done, binary_size(p.reclaimed).c_str());
  return kDone;
}

int list(Connection& c, const Options& o, FILE* out, FILE* err) {
  bp_handle_query_iterator* it = o.from.empty() ? bp_handle_query_iterator_create(c.session(), c.log())
                                                : bp_handle_query_iterator_create_from(c.session(), c.log(), o.from);
  std::vector<std::vector<std::string>> rows;
  bool first = true;
  // JSON goes out entry by entry, so a large pool need not be held in memory. The table has to
  // collect its rows, because format_table needs them all to find the widths.
  if (o.json) fputs("[", out);
  error_stack* es = nullptr;
  for (;;) {
    bp_query_entry e;
    // An entry with an empty tag marks the end of the pool; an error ends the loop as well and
    // stays in es.
    if ((es = bp_handle_query_iterator_next(it, c.log(), &e)) || e.tag.empty()) break;
    const std::string tag = bp_tag_to_hex(e.tag);
    if (o.json) {
      // Each entry after the first brings its own leading comma, so no look ahead is needed: two
      // entries give "[", "\n {...}", ",\n {...}" and "\n]".
      fprintf(out, "%s\n {\"tag\": \"%s\", \"references\": %u, \"length\": %" PRIu64
                   ", \"flags\": %u, \"unique_clusters\": %u, \"lowest_cluster\": %u, \"highest_cluster\": %u}",
              first ? "" : ",", tag.c_str(), e.references, e.length, e.flags, e.unique_clusters, e.lowest_cluster,
              e.highest_cluster);
    } else {
      rows.push_back({tag, std::to_string(e.references), binary_size(e.length), std::to_string(e.unique_clusters)});
    }
    first = false;
  }
  bp_handle_query_iterator_destroy(it);
  // The bracket is written before es is tested, so the array is closed even when the listing broke
  // off; then only the exit status and the message tell that entries are missing. An empty pool
  // gives "[]".
  if (o.json) fputs(first ? "]\n" : "\n]\n", out);
  if (es)
    return fail(err, "the listing of the pool's BLOBs failed.", es,
                errstack_code(es) == BP_ERR_INVALID_ARGUMENT ? "give --from a tag as the list prints it"
                                                             : kNetworkHint);
  // Reached only after a complete listing: on an error the rows collected so far are not printed.
  if (!o.json) fputs(format_table({"TAG", "REFS", "LENGTH", "CLUSTERS"}, rows, {false, true, true, true}).c_str(), out);
  return kDone;
}

int remove(Connection& c, const Options& o, FILE* out, FILE* err) {
  std::vector<uint8_t> tag;
  // The width is in bytes and belongs to the pool, so a tag can be checked only once the session
  // exists; the message names twice as many digits, two for each byte. A malformed tag is a usage
  // error, and no delete request is sent.
  const uint32_t width = bp_session_handle_get_tag_width(c.session());
  if (!bp_tag_from_hex(o.arguments[0], width, &tag)) {
    fprintf(err, "ombrind-admin: \"%s\" is not a BLOB tag of this pool (%u hexadecimal digits).\n",
            o.arguments[0].c_str(), 2 * width);
    return kUsage;
  }
  bp_delete_request request;
  bp_blob_tag_init(&request.tag, tag.data(), tag.size());
  request.reference_count = 1;
  request.wait = o.no_wait ? 0 : 1;
  bp_statistics_operation_t stats;
  error_stack* es = o.all ? bp_handle_delete_blob_all(c.session(), c.log(), &request, &stats)
                          : bp_handle_delete_blob(c.session(), c.log(), &request, &stats);
  // Released right after the call, ahead of the test of es, so that the error path frees the tag
  // too.
  bp_blob_tag_deinit(&request.tag);
  if (es) {
    // Read before fail, which destroys the stack. The code picks the advice: a BLOB in use calls
    // for another try, an unknown tag for a look at the list.
    const int32_t code = errstack_code(es);
    const std::string next = code == BP_ERR_BUSY       ? "run it again later, or without --no-wait to wait for the BLOB"
                             : code == BP_ERR_NOT_FOUND ? "see 'ombrind-admin list' for the pool's tags"
                                                        : kNetworkHint;
    return fail(err, "BLOB " + o.arguments[0] + " was not deleted.", es, next);
  }
  fprintf(out, "Deleted %s of BLOB %s.\n", o.all ? "every reference" : "one reference", bp_tag_to_hex(tag).c_str());
  if (stats.valid)
    fprintf(out, "It held %s, %s of them unique (%s stored).\n", binary_size(stats.input_bytes).c_str(),
            binary_size(stats.unique_before).c_str(), binary_size(stats.unique_after).c_str());
  return kDone;
}

int flush(Connection& c, const Options& o, FILE* out, FILE* err) {
  // The default stands for no argument and for "all"; anything else must parse as a number of at
  // most BP_FLUSH_LAST, a limit that also keeps the casts below from cutting bits off.
  uint64_t type = BP_FLUSH_ALL;
  if (!o.arguments.empty() && o.arguments[0] != "all" && !parse_number(o.arguments[0], BP_FLUSH_LAST, &type)) {
    fprintf(err, "ombrind-admin: \"%s\" is not a flush type (\"all\" or a number up to 0x7ff).\n",
            o.arguments[0].c_str());
    return kUsage;
  }
  if (error_stack* es = bp_trans_flush(c.tr(), static_cast<uint32_t>(type), false))
    return fail(err, "the pool was not flushed.", es, kNetworkHint);
  fprintf(out, "Flushed: %s.\n", bp_flush_type_text(static_cast<uint32_t>(type)).c_str());
  return kDone;
}

int defrag(Connection& c, const Options& o, FILE* out, FILE* err) {
  uint64_t n = 0;
  // The limit of UINT32_MAX is what allows the cast to uint32_t below; a larger number would
  // otherwise silently name another sub-tree.
  if (!parse_number(o.arguments[0], UINT32_MAX, &n)) {
    fprintf(err, "ombrind-admin: \"%s\" is not a sub-tree number.\n", o.arguments[0].c_str());
    return kUsage;
  }
  if (error_stack* es = bp_handle_defrag(c.session(), c.log(), static_cast<uint32_t>(n)))
    return fail(err, "BLOB sub-tree " + o.arguments[0] + " was not defragmented.", es,
                "give the number of an existing sub-tree (0 is the first)");
  fprintf(out, "BLOB sub-tree %" PRIu64 " defragmented.\n", n);
  return kDone;
}

int terminate(Connection& c, const Options& o, FILE* out, FILE* err) {
  // 0 stands for every other connection in the request, so it is what remains without an argument.
  // A typed 0 is refused: "terminate 0" would otherwise end all of them and not a single one.
  uint64_t id = 0;
  if (!o.arguments.empty() && (!parse_number(o.arguments[0], UINT64_MAX, &id) || id == 0)) {
    fprintf(err, "ombrind-admin: \"%s\" is not a connection number (see 'ombrind-admin status').\n",
            o.arguments[0].c_str());
    return kUsage;
  }
  if (error_stack* es = bp_trans_terminate(c.tr(), id))
    return fail(err, "the termination was refused.", es,
                errstack_code(es) == BP_ERR_ADDRESS_REFUSED ? "run ombrind-admin on the server's own machine"
                                                             : "see 'ombrind-admin status' for the connections");
  if (id)
    fprintf(out, "Connection %" PRIu64 " was asked to end.\n", id);
  else
    fputs("Every other connection was asked to end.\n", out);
  return kDone;
}

}  // namespace

int run(const Options& o, FILE* out, FILE* err) {
  // A stopped pool has no server to talk to, so this way branches off before any target or
  // connection is made.
  if (!o.local.empty()) return run_local(o, out, err);
  Target t;
  std::string problem;
  if (!(o.root.empty() ? target_from_remote(o.server, &t, &problem) : target_from_root(o.root, &t, &problem))) {
    fprintf(err, "ombrind-admin: %s\n", problem.c_str());
    // A --server text that cannot be used is a mistake on the command line, whereas a root that
    // cannot be read is a failure of the machine or the path; hence the two exit statuses.
    return o.root.empty() ? kUsage : kFailed;
  }
  Connection c;
  const std::string& cmd = o.command;
  // These three need no open pool, so they also work when none can be opened. c.session() is null
  // for them and must not be passed on.
  const bool with_session = cmd != "server" && cmd != "reopen-logs" && cmd != "tunnel";
  if (error_stack* es = c.open(t, with_session)) {
    // Closed before fail is called, because close reads the error's code to see whether the
    // network was lost, and fail destroys the stack.
    c.close(es);
    return fail(err, "cannot reach the administration of the server at " + t.host + ":" + std::to_string(t.port) + ".",
                es,
                o.root.empty() ? "check the address, the virtual server and the secret"
                               : "check that ombrind runs with --root " + o.root);
  }
  // Holds if no branch below matches, so a command accepted by parse_options but not handled here
  // ends as failed.
  int rc = kFailed;
  if (cmd == "status") rc = status(c, o, out, err);
  if (cmd == "compact") rc = compact(c, out, err);
  if (cmd == "list") rc = list(c, o, out, err);
  if (cmd == "delete") rc = remove(c, o, out, err);
  if (cmd == "flush") rc = flush(c, o, out, err);
  if (cmd == "defrag") rc = defrag(c, o, out, err);
  if (cmd == "terminate") rc = terminate(c, o, out, err);
  if (is_report_command(cmd)) rc = run_report_command(c.session(), c.log(), o, out, err);
  // Drops the leading "set", leaving the KEY=VALUE items for server_set and pool_set. The test for
  // an empty list is needed because this line runs for every command, and begin() + 1 would lie
  // beyond the end.
  const std::vector<std::string> items(o.arguments.begin() + (o.arguments.empty() ? 0 : 1), o.arguments.end());
  if (cmd == "server") rc = o.arguments[0] == "get" ? server_get(c.tr(), out, err) : server_set(c.tr(), items, out, err);
  if (cmd == "pool") rc = pool_set(c.tr(), items, out, err);
  if (cmd == "reopen-logs") rc = reopen_logs(c.tr(), out, err);
  if (cmd == "liberate") rc = liberate(c.session(), c.log(), o.clusters, o.no_compact, out, err);
  if (cmd == "tunnel") rc = tunnel(c.tr(), o.arguments[0], fileno(stdin), fileno(out), err);
  if (cmd == "verify") {
    // Progress comes from a second connection's Status: the first one is
    // busy with the verification until it ends.
    Connection watcher;
    // The second connection is made without a session, which is enough to ask for the status. If
    // it cannot be opened, poll stays empty and the verification is run all the same.
    const bool watching = watcher.open(t, false) == nullptr;
    StatusPoller poll;
    // The function refers to watcher and does not own it, so it may be called only inside this
    // block; verify is called while both still live.
    if (watching) poll = [&](std::vector<bp_status_object>* objects) { return bp_trans_status(watcher.tr(), objects); };
    VerifyRequest request;
    request.kind = o.arguments.empty() ? "" : o.arguments[0];
    request.target = o.arguments.size() > 1 ? o.arguments[1] : "";
    request.depth = o.depth;
    request.check = o.check;
    request.clusters = o.clusters;
    request.fast = o.fast;
    request.no_wait = o.no_wait;
    request.resume = o.resume;
    rc = verify(c.tr(), c.session(), c.log(), request, poll, out, err);
  }
  if (cmd == "replicate" || cmd == "replicate-file") {
    ReplicationTarget to;
    if (!replication_target(o, &to, &problem)) {
      fprintf(err, "ombrind-admin: %s\n", problem.c_str());
      // The same split as for the server itself: a bad --to text is a usage error, an unreadable
      // --to-root a failure. The destructor of c ends the session that is already open.
      return o.to_root.empty() ? kUsage : kFailed;
    }
    // Filled by position, so the order must follow the fields of ReplicateRequest: the four flags
    // are all bool, and two of them swapped would still compile.
    ReplicateRequest r{o.arguments, o.all, o.pull, o.no_refcounts, o.no_compress};
    rc = cmd == "replicate" ? replicate(c.tr(), c.session(), c.log(), to, r, out, err)
                            : replicate_file(c.tr(), to, o.arguments[0], o.arguments[1], o.blob,
                                             bp_session_handle_get_tag_width(c.session()), out, err);
  }
  return rc;
}

}  // namespace ombrind_admin
