#include "revireraz/lib/wire/bp_server_admin_fuzz.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"
#include "revireraz/lib/wire/bp_trans_liberate.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "revireraz/lib/wire/bp_trans_tunnel.h"

namespace {

bv_log* g_log = nullptr;
// Replies stay below what a loopback socket holds, so one thread plays
// both sides.
constexpr size_t kMostReply = 32768;

void drop(error_stack* es) {
  if (es) errstack_destroy(es);
}

void server_set_texts(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 2);
  drop(bp_server_settings_parse(p[0].c_str(), nullptr, nullptr, false));
  drop(bp_vserver_settings_parse(p[1].c_str(), nullptr, nullptr, false));
}

void liberate_status(const uint8_t* data, size_t size) {
  bp_liberate_status status;
  size_t used = 0;
  drop(bp_trans_liberate_parse_status(data, size, &status, &used));
  if (used > size) abort();
}

void liberate_clusters(const uint8_t* data, size_t size) {
  std::vector<uint32_t> clusters;
  bool given = false;
  drop(bp_trans_liberate_parse_clusters(data, size, &clusters, &given));
  if (clusters.size() > size / 4) abort();
}

// The server's whole reply first (socket bytes on 1, a final field on 2,
// its end), then the client's reading of it.
void tunnel_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 2);
  if (p[0].size() + p[1].size() > kMostReply) return;
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  if (pair.client == nullptr || pair.server == nullptr) abort();
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  bp_tunnel_client* t = nullptr;
  if (bp_trans_tunnel_open(client, "/run/x.sock", nullptr, &t) != nullptr) abort();
  error_stack* es = p[0].empty() ? nullptr : tr_write_e(server, 1, p[0].data(), p[0].size());
  if (!es && !p[1].empty()) es = tr_write_e(server, 2, p[1].data(), p[1].size());
  if (!es) es = tr_send_eot_e(server);
  if (es) abort();
  char buffer[4096];
  for (int i = 0; i < 64; ++i) {
    size_t got = 0;
    error_stack* read = bp_trans_tunnel_read(t, buffer, sizeof buffer, &got);
    const bool done = read != nullptr || got == 0;
    drop(read);
    if (done) break;
  }
  drop(bp_trans_tunnel_close(t));
  tr_destroy(client);
  tr_destroy(server);
}

// A client's path block (any bytes) and its end; the server refuses every
// path but the one allowed, which names no socket here.
void tunnel_request(const uint8_t* data, size_t size) {
  if (size > kMostReply) return;
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  if (pair.client == nullptr || pair.server == nullptr) abort();
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  error_stack* es = tr_write_string_eoc_e(client, 0, "Tunnel");
  if (!es && size > 0) es = tr_write_e(client, 1, data, size);
  if (!es) es = tr_send_eoc_e(client, 1);
  if (!es) es = tr_send_eot_e(client);
  if (es) abort();
  drop(tr_close_channel_e(server, 0));
  // A malformed path ends the connection without an answer.
  if (bp_trans_tunnel_serve(server, g_log, {"/nonexistent/vv-fuzz.sock"}) == 0) {
    drop(tr_wait_for_eot_e(client));
    drop(tr_end_e(client));
  }
  tr_destroy(client);
  tr_destroy(server);
}

}  // namespace

const wire_fuzz_target kServerAdminFuzzTargets[] = {
    {"server set texts", server_set_texts}, {"liberate status", liberate_status},
    {"liberate clusters", liberate_clusters}, {"tunnel reply", tunnel_reply},
    {"tunnel request", tunnel_request},
};
const size_t kServerAdminFuzzTargetCount = sizeof kServerAdminFuzzTargets / sizeof kServerAdminFuzzTargets[0];

void server_admin_fuzz_init() {
  static const bool done = [] {
    bv::nettest::init();
    signal(SIGPIPE, SIG_IGN);
    g_log = log_create(nullptr, nullptr, nullptr);
    log_set_level(g_log, LOG_FACILITY_STREAM, LOG_SILENCE);
    return true;
  }();
  (void)done;
}
