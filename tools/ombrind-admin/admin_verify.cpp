/*
 * Checks a single BLOB, a single cluster or the whole pool on a running server and turns the
 * result into a verdict line and an exit status. The first two are one call each on the session.
 * The pool-wide check is started on the transaction, waited for in short steps with progress and
 * Ctrl-C handled in between, and then finished to fetch its status. Progress comes from a separate
 * poller as status objects, from which the other functions pick entries by name. Damage found is a
 * result with its own exit status, apart from a check that could not be carried out.
 */
#include "tools/ombrind-admin/admin_verify.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/wire/bp_trans_verify.h"
#include "tools/ombrind-admin/admin_cli.h"
#include "tools/ombrind-admin/admin_server.h"

namespace ombrind_admin {

namespace {

// In microseconds, so a quarter of a second. It bounds how long Ctrl-C waits to be noticed, while
// the status is asked for at most once in kStatusEvery seconds, about every fourth round.
constexpr int64_t kPollUs = 250 * 1000;
constexpr double kStatusEvery = 1.0;

// Derives the command-line spelling from a display name: lower case, spaces as '-', parentheses
// dropped, so a name like "Some Check (Fast)" is typed "some-check-fast". Changing a display name
// therefore changes the option.
std::string option_name(const char* display) {
  std::string name;
  for (const char* p = display; *p; ++p) {
    if (*p == '(' || *p == ')') continue;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    name += *p == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return name;
}

// An absent entry and an empty one look the same to the caller, both as an empty string.
std::string get(const bp_status_object& object, const char* name) {
  const std::string* v = bp_status_find(object, name);
  return v ? *v : std::string();
}

int fail(FILE* err, const std::string& sentence, error_stack* es, const std::string& next) {
  fputs(error_report(sentence, es, next).c_str(), err);
  return kFailed;
}

// The verdict line and the next step; the exit status.
int verdict(uint32_t status, const std::string& what, FILE* out) {
  // The error status and any value not listed share the default branch, so an unknown status ends
  // as kFailed and not as success.
  switch (status) {
    case BP_VERIFY_STATUS_OK:
      fprintf(out, "Verdict: OK (%s found no damage).\n", what.c_str());
      return kDone;
    case BP_VERIFY_STATUS_CORRUPT:
      fprintf(out,
              "Verdict: Corrupt (%s found damage that no other copy could repair).\n"
              "Next: 'ombrind-admin report' lists what is affected; files whose data is damaged read as I/O "
              "errors and must be restored from a backup.\n",
              what.c_str());
      return kCorrupt;
    case BP_VERIFY_STATUS_REQUESTED:
      fprintf(out, "Verdict: Requested (%s runs in the background; 'ombrind-admin status' follows it).\n",
              what.c_str());
      return kDone;
    default:
      fprintf(out, "Verdict: Error (%s did not complete).\nNext: see the server's log, then run it again.\n",
              what.c_str());
      return kFailed;
  }
}

const char kHint[] = "check that ombrind still runs, then run the command again";

}  // namespace

// A non-empty check list wins and depth is then not even looked at. The word in actions is written
// only on success.
bool verify_actions(const std::string& depth, const std::string& check, uint32_t* actions, std::string* problem) {
  if (!check.empty()) {
    uint32_t word = 0;
    size_t at = 0;
    while (at <= check.size()) {
      size_t end = check.find(',', at);
      if (end == std::string::npos) end = check.size();
      const std::string name = check.substr(at, end - at);
      uint32_t bit = 0;
      // Tries each single bit up to BP_VERIFY_STATISTICS and compares its name as typed on the
      // command line; bits without a name are skipped. A check added above that bit would not be
      // found until this bound is raised.
      for (uint32_t b = 1; b <= BP_VERIFY_STATISTICS; b <<= 1)
        if (const char* display = bp_verify_action_name(b); display && option_name(display) == name) bit = b;
      if (bit == 0) {
        *problem = "\"" + name + "\" is not a verify check (see 'ombrind-admin verify --help')";
        return false;
      }
      // The bits are combined with OR, so order and repeats do not matter.
      word |= bit;
      at = end + 1;
    }
    *actions = word;
    return true;
  }
  // Without --depth the data depth is used.
  if (depth.empty() || depth == "data") *actions = BP_VERIFY_DEPTH_DATA;
  else if (depth == "index") *actions = BP_VERIFY_DEPTH_INDEX;
  else if (depth == "full") *actions = BP_VERIFY_DEPTH_FULL;
  else {
    *problem = "--depth takes data, index or full";
    return false;
  }
  return true;
}

const bp_status_object* verify_object(const std::vector<bp_status_object>& objects) {
  // The object is recognised by having this entry, whatever its value. The returned pointer points
  // into the caller's vector and is valid only as long as that is unchanged.
  for (const bp_status_object& o : objects)
    if (bp_status_find(o, "Currently Verifying")) return &o;
  return nullptr;
}

std::string verify_progress_line(const bp_status_object& object) {
  const std::string now = get(object, "Currently Verifying"), done = get(object, "Verification Completed"),
                    pending = get(object, "Verification Pending"), what = get(object, "Progress Description"),
                    percent = get(object, "Percent Complete");
  // With "Blobs" current, 40 percent, no description, nothing done and "Logs" pending, the line
  // reads "Blobs 40% (done: -; pending: Logs)".
  std::string line = now.empty() ? "Starting" : now;
  if (!what.empty()) line += ": " + what;
  if (!percent.empty()) line += " " + percent + "%";
  line += " (done: " + (done.empty() ? std::string("-") : done) +
          "; pending: " + (pending.empty() ? std::string("-") : pending) + ")";
  return line;
}

// Each job is spread over several entries: "Job 3" gives the row, and "Job 3 Done" and "Job 3
// Remaining" are looked up to fill it, giving "3", its value, done and remaining. A missing
// companion leaves an empty cell.
std::vector<std::vector<std::string>> background_rows(const bp_status_object& object) {
  std::vector<std::vector<std::string>> rows;
  for (const bp_status_entry& e : object) {
    if (e.description.rfind("Job ", 0) != 0) continue;
    const std::string rest = e.description.substr(4);
    if (rest.find(' ') != std::string::npos) continue;  // "Job N Done" and the like
    const std::string done = get(object, (e.description + " Done").c_str());
    const std::string left = get(object, (e.description + " Remaining").c_str());
    rows.push_back({rest, e.value, done, left});
  }
  return rows;
}

int verify(bv_transact* tr, bp_session_handle* session, bv_log* log, const VerifyRequest& r,
           const StatusPoller& poll_status, FILE* out, FILE* err) {
  std::vector<uint32_t> clusters;
  // Parsed before the kind is looked at, so a malformed list is a usage error for every kind,
  // although only the pool-wide check below uses it.
  if (!r.clusters.empty() && !parse_cluster_list(r.clusters, &clusters)) {
    fprintf(err, "ombrind-admin: \"%s\" is not a list of cluster numbers (as 3,7,12).\n", r.clusters.c_str());
    return kUsage;
  }
  if (r.kind == "blob") {
    std::string bytes;
    const std::string& hex = r.target;
    // Takes two digits a turn, so "0a1f" becomes the bytes 0x0a and 0x1f. With an odd count the
    // last turn has no second digit and the tag is refused.
    for (size_t i = 0; i < hex.size(); i += 2) {
      if (i + 1 >= hex.size() || !isxdigit(static_cast<unsigned char>(hex[i])) ||
          !isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
        fprintf(err, "ombrind-admin: \"%s\" is not a BLOB tag in hexadecimal.\n", hex.c_str());
        return kUsage;
      }
      bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    // Two results are kept apart: an error means the check could not be made, while valid left
    // false means it was made and the BLOB is corrupt.
    bool valid = false;
    if (error_stack* es = bp_handle_verify_blob(session, log, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                bytes.size(), &valid))
      return fail(err, "the BLOB could not be verified.", es,
                  errstack_code(es) == BP_ERR_TAG_LENGTH ? "give the whole tag as 'ombrind-admin list' shows it"
                                                         : kHint);
    return verdict(valid ? BP_VERIFY_STATUS_OK : BP_VERIFY_STATUS_CORRUPT, "the check of BLOB " + hex, out);
  }
  if (r.kind == "cluster") {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(r.target.c_str(), &end, 10);
    // Text after the digits is refused through end. A number too large for strtoull comes back as
    // its maximum, which the upper bound refuses too.
    if (r.target.empty() || *end != '\0' || n == 0 || n > UINT32_MAX) {
      fprintf(err, "ombrind-admin: \"%s\" is not a cluster number.\n", r.target.c_str());
      return kUsage;
    }
    uint32_t status = BP_VERIFY_STATUS_ERROR;
    if (error_stack* es =
            bp_handle_verify_cluster(session, log, static_cast<uint32_t>(n),
                                     r.fast ? BP_VERIFY_CLUSTER_FAST : BP_VERIFY_CLUSTER, !r.no_wait, &status)) {
      // This code is a finding, not a failure of the command, so it becomes the Corrupt verdict.
      // The error is destroyed here because verdict does not take it.
      if (errstack_code(es) == BP_ERR_CORRUPT) {
        errstack_destroy(es);
        return verdict(BP_VERIFY_STATUS_CORRUPT, "the check of cluster " + r.target, out);
      }
      return fail(err, "the cluster could not be verified.", es, kHint);
    }
    return verdict(status, "the check of cluster " + r.target, out);
  }
  uint32_t actions = 0;
  std::string problem;
  if (r.kind == "rcvol") {
    // This kind has its own action words, so depth and check are not consulted.
    actions = r.resume ? BP_VERIFY_RCVOL_RESUME : BP_VERIFY_RCVOL;
  } else if (!verify_actions(r.depth, r.check, &actions, &problem)) {
    fprintf(err, "ombrind-admin: %s.\n", problem.c_str());
    return kUsage;
  }
  const bool terminal = isatty(fileno(err)) != 0;
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
  error_stack* es = bp_trans_verify2_start(tr, actions, false, clusters.empty() ? nullptr : &clusters);
  // A failed start leaves running false and es set, which skips both the loop and the finish and
  // goes straight to the report.
  bool running = es == nullptr, cancelled = false;
  double last_status = 0;
  std::string last_line;
  while (!es && running) {
    // The wait paces the loop, so no sleep is needed. It clears running when the verification has
    // ended.
    if ((es = bp_trans_verify2_wait(tr, kPollUs, &running)) || !running) break;
    // The cancel is sent once, and the loop then keeps waiting until the server says the run is
    // over, so that finish below comes after its end.
    if (interrupted() && !cancelled) {
      cancelled = true;
      if (terminal) fputs("\r\033[K", err);
      fputs("Stopping the verification...\n", err);
      if ((es = bp_trans_verify2_cancel(tr))) break;
    }
    // No progress is asked for after a cancel, which keeps the "Stopping" message from being
    // followed by further progress.
    if (poll_status && !cancelled && elapsed() - last_status >= kStatusEvery) {
      last_status = elapsed();
      std::vector<bp_status_object> objects;
      if (error_stack* polled = poll_status(&objects)) {
        errstack_destroy(polled);  // the progress line is a courtesy; the verification goes on
      } else if (const bp_status_object* o = verify_object(objects)) {
        const std::string line = verify_progress_line(*o);
        if (terminal)
          fprintf(err, "\r\033[K%s", line.c_str());
        else if (line != last_line)
          fprintf(err, "%s\n", line.c_str());
        last_line = line;
      }
    }
  }
  if (terminal && !last_line.empty()) fputs("\r\033[K", err);
  uint32_t status = BP_VERIFY_STATUS_ERROR;
  // Fetches the status after a cancel too, but not when starting, waiting or cancelling has
  // failed.
  if (!es) es = bp_trans_verify2_finish(tr, &status);
  const std::string what = r.kind == "rcvol" ? std::string("the online reference-count verification start")
                                             : std::string("the verification");
  if (cancelled) {
    if (es) errstack_destroy(es);
    fprintf(out, "Verification cancelled after %.0f seconds; nothing it found before was lost.\n", elapsed());
    return kCancelled;
  }
  if (es) {
    const bool refused = errstack_code(es) == BP_ERR_INVALID_ARGUMENT;
    // The return value is not needed: the verdict below adds its line on out and returns kFailed
    // as well.
    fail(err, "the verification failed.", es,
         refused ? "give the checks named in the message separately, or use --depth full" : kHint);
    return verdict(BP_VERIFY_STATUS_ERROR, what, out);
  }
  // For this kind OK covers only the start, as the work itself goes on in the background, so the
  // verdict is Requested and the exit status still kDone.
  if (r.kind == "rcvol" && status == BP_VERIFY_STATUS_OK)
    return verdict(BP_VERIFY_STATUS_REQUESTED, "the online reference-count verification", out);
  return verdict(status, what, out);
}

}  // namespace ombrind_admin
