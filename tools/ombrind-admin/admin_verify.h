// ombrind-admin's verify commands:
//   verify [--depth data|index|full] [--check NAMES] [--clusters L]
//                        verifies the pool (Verify2); while it runs a second
//                        connection asks for Status each second and a line
//                        shows the step, what is done, now and pending, and
//                        the percent; Ctrl-C sends the cancel byte and waits
//   verify blob TAG      checks one BLOB (VerifyBLOB)
//   verify cluster N [--fast] [--no-wait]
//                        checks one cluster (VerifyCluster); --no-wait leaves
//                        it to a background job (see status)
//   verify rcvol [--resume] [--clusters L]
//                        starts (or resumes) the online reference-count
//                        verification, a background job
// Each ends with a verdict ("OK", "Corrupt", "Error") and what to do next.
// Exit status: 0 OK (or queued), 3 corrupt, 1 error, 2 usage, 130 cancelled.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_trans_status.h"

struct bp_session_handle;
struct bv_log;
struct bv_transact;
struct error_stack;

namespace ombrind_admin {

inline constexpr int kCorrupt = 3;

struct VerifyRequest {
  std::string kind;  // "", "blob", "cluster", "rcvol"
  std::string target;  // the TAG or N
  std::string depth;   // "data" (default), "index", "full"
  std::string check;   // action names joined by ','
  std::string clusters;
  bool fast = false;
  bool no_wait = false;
  bool resume = false;
};

// The action word of --depth and --check (check wins when given); false
// with *problem for an unknown name. Names: the actions' display names in
// lower case with '-' for blanks ("clusters", "blob-index", "blob-data",
// "index-blocklet-references", "index-cluster-references",
// "blocklet-references", "cluster-table", "clusters-fast", "index-fast",
// "repopulate-index", "blob-data-fast", "statistics").
bool verify_actions(const std::string& depth, const std::string& check, uint32_t* actions, std::string* problem);
// The progress line of a Status object of the verifying connection:
// "Clusters: Verifying cluster tree 42% (done: -; pending: BLOB Data)".
std::string verify_progress_line(const bp_status_object& object);
// The verifying connection's object among a Status reply's, or null.
const bp_status_object* verify_object(const std::vector<bp_status_object>& objects);
// The background jobs of a Status reply's "Background Jobs" object as
// table rows: job, type and description, done, remaining.
std::vector<std::vector<std::string>> background_rows(const bp_status_object& object);

// poll_status: asks a second connection for Status (NULL: no progress).
using StatusPoller = std::function<error_stack*(std::vector<bp_status_object>*)>;
int verify(bv_transact* tr, bp_session_handle* session, bv_log* log, const VerifyRequest& request,
           const StatusPoller& poll_status, FILE* out, FILE* err);

}  // namespace ombrind_admin
