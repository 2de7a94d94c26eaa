/*
 * Turns the words of a command into request texts, sends them to a running server, and reports the
 * outcome as an exit status with a sentence and a next step. Pure text helpers check and convert
 * the items first, so a malformed item ends in kUsage before a request goes out. The settings
 * commands are then a single call each, while liberation and the tunnel are loops that also watch
 * interrupted(). Errors come back as error_stack pointers, null on success; each is either handed
 * to fail or error_report, or destroyed here. Results go to out, progress and errors to err.
 */
#include "tools/ombrind-admin/admin_server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <thread>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/wire/bp_handle_liberate.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "revireraz/lib/wire/bp_trans_tunnel.h"
#include "tools/ombrind-admin/admin_cli.h"

namespace ombrind_admin {

namespace {

// The next step given when an error has no more specific advice; the commands compare the error
// code first and fall back to this.
const char kNetworkHint[] = "check that ombrind still runs, then run the command again";
const char kVserverPrefix[] = "vserver.";

// Returns kFailed so that a command can print and leave in one statement. Callers do not touch es
// after this call, so whatever they need from it, such as its code, is read beforehand.
int fail(FILE* err, const std::string& sentence, error_stack* es, const std::string& next) {
  fputs(error_report(sentence, es, next).c_str(), err);
  return kFailed;
}

// KEY=VALUE with both sides present.
bool split_item(const std::string& item, std::string* key, std::string* value) {
  const size_t eq = item.find('=');
  // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c", while "a=" and "=b" are
  // refused. The outputs are written only on success.
  if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) return false;
  *key = item.substr(0, eq);
  *value = item.substr(eq + 1);
  return true;
}

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

}  // namespace

// Sorts the items into two lists by their prefix and joins each list with ':'. Both texts are set
// only when every item passed; on false they keep what they held. A list that got no items becomes
// an empty text.
bool server_set_texts(const std::vector<std::string>& items, std::string* server, std::string* vserver,
                      std::string* problem) {
  std::vector<std::string> s, v;
  for (const std::string& item : items) {
    std::string key, value;
    // The ':' check covers the whole item because the joined text has no escaping: "a=1:b=2" would
    // arrive as two settings.
    if (!split_item(item, &key, &value) || item.find(':') != std::string::npos) {
      *problem = "\"" + item + "\" is not KEY=VALUE (a value cannot hold ':')";
      return false;
    }
    // sizeof counts the terminating zero, hence the - 1: eight characters are compared and then
    // cut off, so "vserver.MaxClients=64" goes on as "MaxClients=64".
    if (key.compare(0, sizeof kVserverPrefix - 1, kVserverPrefix) == 0)
      v.push_back(item.substr(sizeof kVserverPrefix - 1));
    else
      s.push_back(item);
  }
  *server = join(s, ":");
  *vserver = join(v, ":");
  return true;
}

// Undoes the joining of server_set_texts: "a=1:b=2" becomes two lines, and the second text gets
// the prefix back, so a printed line has the form that 'server set' takes.
std::string server_get_lines(const std::string& server, const std::string& vserver) {
  std::string out;
  auto add = [&](const std::string& text, const char* prefix) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(':', at);
      if (end == std::string::npos) end = text.size();
      // Empty pieces print nothing, so a doubled or trailing ':' leaves no blank line.
      if (end > at) out += prefix + text.substr(at, end - at) + "\n";
      at = end + 1;
    }
  };
  add(server, "");
  add(vserver, kVserverPrefix);
  return out;
}

bool pool_settings_text(const std::vector<std::string>& items, std::string* text, std::string* problem) {
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  *text = BP_SETTINGS_TEXT_BEGIN;
  *text += '\n';
  for (const std::string& item : items) {
    std::string key, value;
    // In the settings text a space ends the key and a line break ends the entry, so neither may
    // come from the key, nor a line break from the value. A space inside the value is accepted.
    // "Key=5" is written as "Key 5".
    if (!split_item(item, &key, &value) || item.find_first_of("\r\n#") != std::string::npos ||
        key.find(' ') != std::string::npos) {
      *problem = "\"" + item + "\" is not KEY=VALUE";
      // The text already holds the begin line and the items before the bad one, so after false it
      // must not be used.
      return false;
    }
    *text += key + " " + value + "\n";
  }
  *text += BP_SETTINGS_TEXT_END;
  *text += '\n';
  return true;
}

bool parse_cluster_list(const std::string& text, std::vector<uint32_t>* clusters) {
  clusters->clear();
  size_t at = 0;
  // The <= lets an empty last piece be seen: for "3," the second round starts at 2, the text's
  // size, finds an empty piece and refuses the list. An empty text fails the same way.
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(at, end - at);
    // Only digits get through, which keeps out the signs and blanks strtoull would accept. Ten
    // characters are enough for 4294967295 and too few to overflow the 64-bit result, so the range
    // test below is reliable. A refused list may leave earlier numbers in clusters.
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos || piece.size() > 10) return false;
    const unsigned long long n = std::strtoull(piece.c_str(), nullptr, 10);
    if (n == 0 || n > UINT32_MAX) return false;
    clusters->push_back(static_cast<uint32_t>(n));
    at = end + 1;
  }
  return !clusters->empty();
}

std::string liberate_progress_line(const bp_liberate_status& s) {
  // Five numbers of at most 20 digits and 41 characters of fixed text need 142 bytes with the
  // terminator, so the line is not cut.
  char text[160];
  snprintf(text, sizeof text, "pass %" PRIu64 ": %" PRIu64 " of %" PRIu64 " clusters, %" PRIu64 " of %" PRIu64
           " BLOBs filtered",
           s.pass, s.clusters_processed, s.clusters_total, s.blobs_filtered, s.blobs_in_tree);
  return text;
}

int server_get(bv_transact* tr, FILE* out, FILE* err) {
  std::string server, vserver;
  if (error_stack* es = bp_trans_server_get(tr, &server, false, &vserver))
    return fail(err, "the server did not give its settings.", es, kNetworkHint);
  fputs(server_get_lines(server, vserver).c_str(), out);
  return kDone;
}

int server_set(bv_transact* tr, const std::vector<std::string>& items, FILE* out, FILE* err) {
  std::string server, vserver, problem;
  // The items are checked as a whole before the request, so one bad item means that none of them
  // is sent.
  if (!server_set_texts(items, &server, &vserver, &problem)) {
    fprintf(err, "ombrind-admin: %s.\n", problem.c_str());
    return kUsage;
  }
  if (error_stack* es = bp_trans_server_set(tr, server, vserver)) {
    const bool refused = errstack_code(es) == BP_ERR_BAD_SETTINGS;
    return fail(err, "the server settings were not changed.", es,
                refused ? "see 'ombrind-admin server get' for the keys and their values"
                        : errstack_code(es) == BP_ERR_ADDRESS_REFUSED ? "run ombrind-admin on the server's own machine"
                                                                      : kNetworkHint);
  }
  fprintf(out, "Server settings changed: %s.\n", join(items, ", ").c_str());
  return kDone;
}

int pool_set(bv_transact* tr, const std::vector<std::string>& items, FILE* out, FILE* err) {
  std::string text, problem;
  if (!pool_settings_text(items, &text, &problem)) {
    fprintf(err, "ombrind-admin: %s.\n", problem.c_str());
    return kUsage;
  }
  bp_settings_array_t* array = bp_settings_array_create();
  // Parsing the text here catches a bad setting before the server is asked, which is why this
  // failure returns kUsage and a refusal by the server below returns kFailed.
  error_stack* es = bp_settings_array_parse_text(array, text.c_str());
  if (es) {
    bp_settings_array_destroy(array);
    fputs(error_report("the pool settings are not valid.", es, "give KEY=VALUE items with the pool's setting names")
              .c_str(),
          err);
    return kUsage;
  }
  es = bp_trans_set_settings(tr, array);
  // The array serves only the request, so it is destroyed before the result is examined, which
  // covers both exits below.
  bp_settings_array_destroy(array);
  if (es) {
    const int32_t code = errstack_code(es);
    return fail(err, "the pool settings were not changed.", es,
                code == BP_ERR_NOT_SUPPORTED ? "that setting takes effect only when the pool opens; change it while "
                                               "ombrind is stopped"
                : code == BP_ERR_BAD_SETTINGS || code == BP_ERR_INVALID_ARGUMENT ? "check the values given"
                                                                                  : kNetworkHint);
  }
  fprintf(out, "Pool settings changed: %s.\n", join(items, ", ").c_str());
  return kDone;
}

int reopen_logs(bv_transact* tr, FILE* out, FILE* err) {
  if (error_stack* es = bp_trans_server_reopen_logs(tr))
    return fail(err, "the server did not reopen its log.", es,
                errstack_code(es) == BP_ERR_ADDRESS_REFUSED ? "run ombrind-admin on the server's own machine"
                                                             : kNetworkHint);
  fputs("The server reopened its log file.\n", out);
  return kDone;
}

// Starts the run, polls it twice a second for progress, then waits for it and reports. From
// creation on, every exit must destroy the run, and once it has started it must be waited for
// before that.
int liberate(bp_session_handle* session, bv_log* log, const std::string& clusters, bool no_compact, FILE* out,
             FILE* err) {
  std::vector<uint32_t> list;
  if (!clusters.empty() && !parse_cluster_list(clusters, &list)) {
    fprintf(err, "ombrind-admin: \"%s\" is not a list of cluster numbers (as 3,7,12).\n", clusters.c_str());
    return kUsage;
  }
  bp_handle_liberate* run = bp_handle_liberate_create(session);
  // Without a cluster list a null pointer is passed, not an empty vector.
  error_stack* es = bp_handle_liberate_start(run, log, clusters.empty() ? nullptr : &list, no_compact);
  if (es) {
    bp_handle_liberate_destroy(run);
    return fail(err, "liberation did not start.", es,
                errstack_code(es) == BP_ERR_NOT_SUPPORTED
                    ? "liberation is for a pool made with 'ombrind --new-pool-no-refcounts'; a pool that counts "
                      "references gives its space back by itself"
                : errstack_code(es) == BP_ERR_BUSY ? "wait for the compaction that runs to end, then try again"
                                                   : kNetworkHint);
  }
  // Progress goes to err, so that stream decides its form: one line redrawn in place on a
  // terminal, separate lines otherwise.
  const bool terminal = isatty(fileno(err)) != 0;
  const auto began = std::chrono::steady_clock::now();
  // Counted from 0, so without a terminal the first progress line comes after about 10 seconds,
  // and a shorter run prints none.
  double last_line = 0;
  bool cancelled = false;
  bp_liberate_status status;
  for (;;) {
    if (interrupted()) {
      cancelled = true;
      // Stopping only ends the polling here; the wait below still collects the run's result.
      es = bp_handle_liberate_stop(run);
      break;
    }
    if ((es = bp_handle_liberate_get_status(run, &status))) break;
    // Any state other than started ends the polling, whether the run succeeded or not; the wait
    // tells which.
    if (status.state != BP_LIBERATE_STARTED) break;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (terminal) {
      fprintf(err, "\r\033[K%s", liberate_progress_line(status).c_str());
      fflush(err);
    } else if (elapsed - last_line >= 10) {
      fprintf(err, "%s\n", liberate_progress_line(status).c_str());
      last_line = elapsed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The run is waited for in every case, so the connection is free again.
  error_stack* result = bp_handle_liberate_wait(run);
  // The first error is the one reported. A second one is destroyed, since only one can be handed
  // on.
  if (!es) {
    es = result;
  } else if (result) {
    errstack_destroy(result);
  }
  // Read after the wait so the closing message has the final counters, and before the destroy
  // because it needs the run. An error here is dropped: the outcome is already in es.
  error_stack* counters = bp_handle_liberate_get_status(run, &status);
  if (counters) errstack_destroy(counters);
  bp_handle_liberate_destroy(run);
  if (terminal) fputs("\r\033[K", err);
  // After Ctrl-C, no error or a cancelled error both count as a clean stop. Any other error is
  // still reported as a failure below, even though the user interrupted.
  if (cancelled && (!es || errstack_code(es) == BP_ERR_CANCELLED)) {
    if (es) errstack_destroy(es);
    fprintf(out, "Liberation stopped in pass %" PRIu64 ": %" PRIu64 " of %" PRIu64 " clusters processed.\n",
            status.pass, status.clusters_processed, status.clusters_total);
    return kCancelled;
  }
  if (es) return fail(err, "liberation failed.", es, kNetworkHint);
  fprintf(out, "Liberation done: %" PRIu64 " clusters processed in %" PRIu64 " passes%s.\n",
          status.clusters_processed, status.pass, no_compact ? " (compaction left for later)" : "");
  return kDone;
}

// Pumps both directions in one thread: each round looks at the input first and then at the tunnel.
// Errors inside the loop are kept in es, which ends the loop, so that the tunnel is closed in one
// place.
int tunnel(bv_transact* tr, const std::string& socket, int in_fd, int out_fd, FILE* err) {
  bp_tunnel_client* t = nullptr;
  if (error_stack* es = bp_trans_tunnel_open(tr, socket, nullptr, &t))
    return fail(err, "the tunnel could not be opened.", es, kNetworkHint);
  std::vector<char> buffer(BP_TUNNEL_PIECE);
  bool input_open = true;
  error_stack* es = nullptr;
  while (!es && !interrupted()) {
    if (input_open) {
      pollfd p{in_fd, POLLIN, 0};
      // The short timeout keeps an idle input from holding up data that comes from the socket. At
      // the end of the input poll also reports an event, and read then returns 0.
      if (poll(&p, 1, 10) > 0) {
        const ssize_t n = read(in_fd, buffer.data(), buffer.size());
        if (n > 0) {
          es = bp_trans_tunnel_write(t, buffer.data(), static_cast<size_t>(n));
          if (!es) es = bp_trans_tunnel_flush(t);
          continue;
        }
        // The end of input, or a read error other than an interrupted call, stops only the
        // sending. The loop goes on so that the socket's remaining answer still reaches out_fd.
        if (n == 0 || errno != EINTR) input_open = false;
      }
    }
    bool ready = false;
    // The wait is ten times shorter while input is open, because new input is noticed only in the
    // next round. The continue also serves the error case: the loop condition sees es and ends.
    if ((es = bp_trans_tunnel_wait(t, input_open ? 10000 : 100000, &ready)) || !ready) continue;
    size_t got = 0;
    if ((es = bp_trans_tunnel_read(t, buffer.data(), buffer.size(), &got))) break;
    if (got == 0) break;  // the socket ended
    // write may take only part of the piece: with 100 bytes got and 60 written, the next turn
    // writes the remaining 40 from offset 60.
    for (size_t at = 0; at < got;) {
      const ssize_t w = write(out_fd, buffer.data() + at, got - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        es = errstack_create(BP_ERR_FILE_IO, "Standard output could not be written.");
        // Leaves only the inner loop; the outer one ends because es is now set.
        break;
      }
      at += static_cast<size_t>(w);
    }
  }
  // Reached from every way out of the loop. A closing error is reported only when nothing failed
  // earlier.
  error_stack* closing = bp_trans_tunnel_close(t);
  if (!es) es = closing;
  else if (closing) errstack_destroy(closing);
  if (es) {
    const int32_t code = errstack_code(es);
    return fail(err, "the tunnel to " + socket + " failed.", es,
                code == BP_ERR_INVALID_ARGUMENT ? "start ombrind with --tunnel-socket " + socket
                : code == BP_ERR_ADDRESS_REFUSED ? "run ombrind-admin on the server's own machine"
                                                 : kNetworkHint);
  }
  // An error was handled above, so it takes precedence over Ctrl-C in the exit status.
  return interrupted() ? kCancelled : kDone;
}

}  // namespace ombrind_admin
