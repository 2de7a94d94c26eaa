// Settings of the automatic path optimisation: the blacklist of hosts that
// are never probed and the probe time-out. Written while the configuration
// is read at start-up; readable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util.h"

// Replaces the blacklist with the comma-separated items of `text` (trimmed).
// A list of two or more items containing "*" becomes just "*".
void path_opt_set_blacklist(std::string_view text);
// True when `text` equals one item exactly.
bool path_opt_blacklisted(std::string_view text);
// The items joined with ", " (empty for an empty list).
std::string path_opt_blacklist_text();
std::vector<std::string> path_opt_blacklist();

// Parses a positive 64-bit decimal number; on error logs the reason and keeps
// the previous value (default 1000 ms).
void path_opt_set_probe_timeout(std::string_view text);
int64_t path_opt_get_probe_timeout();

// ---- Automatic path optimisation ----
//
// An alternative to ost_mi_session with the same arguments and result: it
// connects to `host`, asks the server for its own addresses
// (MI_GET_IP_ADDRESSES), probes them all at once with TCP connections to the
// MI port (the slowest waits PATH_OPTIMIZATION_PROBE_TIMEOUT_MS), and moves
// the session to the best-ranked address that answers and proves to be the
// same server (MI_IDENTITY). Every problem leads back to the first
// connection, which is returned unless a better one replaced it (then it is
// shut down). Null only when the first connection fails (*errp as
// ost_mi_session sets it). When no probe socket can be made the first
// connection is shut down and std::system_error ("Error creating socket") is
// thrown. Messages go to the process-wide log. Safe for concurrent use.
struct ost_mi_client_t;
ost_mi_client_t* path_opt_session(const char* host, int port, void* log_ctx, ProgramLogFuncPtr_t log_fn,
                                  const char* ssl_dir, bool ssl_required, int* errp);

// A server id as text: two upper-case hex digits per byte, or "<empty ID>".
std::string path_opt_id_text(const std::string& id);

// The TCP port probes go to.
constexpr int kPathOptProbePort = 10002;
