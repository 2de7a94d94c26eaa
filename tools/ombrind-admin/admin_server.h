// ombrind-admin's commands on the server itself and on liberation:
//   server get                 the run-time settings, one KEY=VALUE a line
//   server set KEY=VALUE...    changes them (vserver.MaxClients=... the admin
//                              virtual server's client limit)
//   pool set KEY=VALUE...      changes run-time settings of the pool
//   reopen-logs                the server reopens its log file
//   liberate [--clusters LIST] [--no-compact]
//                              frees the space of a pool without reference
//                              counts, with progress; Ctrl-C stops it
//   tunnel SOCKET              standard input and output through the
//                              server's tunnel to a Unix socket it allows
// Each returns an exit status of admin_cli.h and writes its messages to out
// and err.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_liberate.h"

struct bp_session_handle;
struct bv_log;
struct bv_transact;

namespace ombrind_admin {

// The two ServerSet texts of `server set` items; false with *problem for
// an item that is not KEY=VALUE or holds a ':'.
bool server_set_texts(const std::vector<std::string>& items, std::string* server, std::string* vserver,
                      std::string* problem);
// What `server get` prints of ServerGet's two texts: one item a line, the
// virtual server's with "vserver." before the key.
std::string server_get_lines(const std::string& server, const std::string& vserver);
// The settings text of `pool set` items ("Key Value" lines); false with
// *problem for an item that is not KEY=VALUE or holds a line break.
bool pool_settings_text(const std::vector<std::string>& items, std::string* text, std::string* problem);
// "3,7,12" as cluster numbers (each 1 to 2^32-1); false for anything else.
bool parse_cluster_list(const std::string& text, std::vector<uint32_t>* clusters);
// "pass 2: 120 of 250 clusters, 3 of 7 BLOBs filtered".
std::string liberate_progress_line(const bp_liberate_status& status);

int server_get(bv_transact* tr, FILE* out, FILE* err);
int server_set(bv_transact* tr, const std::vector<std::string>& items, FILE* out, FILE* err);
int pool_set(bv_transact* tr, const std::vector<std::string>& items, FILE* out, FILE* err);
int reopen_logs(bv_transact* tr, FILE* out, FILE* err);
int liberate(bp_session_handle* session, bv_log* log, const std::string& clusters, bool no_compact, FILE* out,
             FILE* err);
// Copies in_fd to the socket and the socket to out_fd until the socket
// ends (or Ctrl-C); the end of in_fd only stops the sending.
int tunnel(bv_transact* tr, const std::string& socket, int in_fd, int out_fd, FILE* err);

}  // namespace ombrind_admin
