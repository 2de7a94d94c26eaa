#include "revireraz/lib/wire/bp_server_admin_fuzz.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"
#include "revireraz/lib/wire/bp_trans_liberate.h"
#include "revireraz/lib/wire/bp_trans_remote_connect.h"
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "revireraz/lib/wire/bp_trans_tunnel.h"
#include "revireraz/lib/wire/bp_trans_verify.h"
#include "revireraz/lib/wire/bp_trans_write_file.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/verify/bp_verify.h"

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

// Verify2's channels 1, 3 and 4 as a server takes them: what it accepts
// is a word the engine runs as asked.
void verify2_request(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 3);
  bp_verify_request r;
  bool end = false;
  error_stack* es = bp_trans_verify2_parse(p[0], p[1], p[2], &r, &end);
  if (es == nullptr) {
    if (!bp_verify_actions_valid(r.action)) abort();
    if ((r.action & BP_VERIFY_RCVOL) && (r.action & BP_VERIFY_RCVOL_RESUME)) abort();
    if ((r.action & BP_VERIFY_RCVOL_RESUME) && r.with_clusters) abort();
    if (r.with_clusters == r.clusters.empty()) abort();
  } else if (errstack_code(es) != BP_ERR_INVALID_ARGUMENT) {
    abort();
  }
  drop(es);
}

// VerifyCluster's channels 2, 1 and 3.
void verify_cluster_request(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 3);
  bp_verify_request r;
  error_stack* es = bp_trans_verify_cluster_parse(p[0], p[1], p[2], &r);
  if (es == nullptr && !bp_verify_cluster_actions_valid(r.action)) abort();
  drop(es);
}

// A server's reply to VerifyCluster (status channel, error text, status
// text), then the client's reading of it.
void verify_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 3);
  if (p[0].size() + p[1].size() + p[2].size() > kMostReply) return;
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  if (pair.client == nullptr || pair.server == nullptr) abort();
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  error_stack* es = nullptr;
  for (uint32_t channel = 0; !es && channel < 3; ++channel) {
    if (!p[channel].empty()) es = tr_write_e(server, channel, p[channel].data(), p[channel].size());
    if (!es) es = tr_send_eoc_e(server, channel);
  }
  if (!es) es = tr_send_eot_e(server);
  if (es) abort();
  uint32_t status = 99;
  drop(bp_trans_verify_cluster(client, 4096, 1, true, &status));
  if (status > BP_VERIFY_STATUS_REQUESTED) abort();
  tr_destroy(client);
  tr_destroy(server);
}

std::string g_file_root;  // a scratch FileWriteRoot for WriteFile

// A client's whole request: the parts on channels 1 to n (each closed),
// its end; the server half runs on the same thread (its replies fit the
// socket), then the client's end of the transaction.
template <typename Serve>
void replication_request(const char* word, size_t channels, const uint8_t* data, size_t size, Serve serve) {
  if (size > kMostReply) return;
  const std::vector<std::string> p = wire_fuzz_split(data, size, channels);
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  if (pair.client == nullptr || pair.server == nullptr) abort();
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  // As a connection's session parameters agree.
  tr_set_channel_count(client, 32);
  tr_set_channel_count(server, 32);
  error_stack* es = tr_write_string_eoc_e(client, 0, word);
  for (size_t c = 0; c < channels && !es; ++c) {
    if (!p[c].empty()) es = tr_write_e(client, static_cast<uint32_t>(c + 1), p[c].data(), p[c].size());
    if (!es) es = tr_send_eoc_e(client, static_cast<uint32_t>(c + 1));
  }
  if (!es) es = tr_send_eot_e(client);
  if (es) abort();
  drop(tr_close_channel_e(server, 0));
  if (serve(server) != 2) {
    drop(tr_wait_for_eot_e(client));
    drop(tr_end_e(client));
  }
  tr_destroy(client);
  tr_destroy(server);
}

// WriteFile's channels 1 to 7 (parameters, command bytes, lengths, data).
void write_file_request(const uint8_t* data, size_t size) {
  replication_request("WriteFile", 7, data, size,
                      [](bv_transact* tr) { return bp_trans_write_file_serve(tr, g_log, g_file_root.c_str(), 0); });
}

// RemoteConnect's channels 1 to 6; the one listed target names a port
// nothing listens on.
void remote_connect_request(const uint8_t* data, size_t size) {
  static const std::vector<std::string> allowed = {"127.0.0.1:9"};
  replication_request("RemoteConnect", 6, data, size, [](bv_transact* tr) {
    bp_remote_context c;
    c.tr = tr;
    c.log = g_log;
    c.io_limit_ms = 1000;
    c.allowed = &allowed;
    bp_client* slot = nullptr;
    const int result = bp_trans_remote_connect_serve(c, &slot);
    if (slot != nullptr) abort();
    return result;
  });
}

// ReplicateBLOB's channels 1 to 6, without a remote connection.
void replicate_blob_request(const uint8_t* data, size_t size) {
  replication_request("ReplicateBLOB", 6, data, size, [](bv_transact* tr) {
    return bp_trans_replicate_blob_serve(tr, g_log, nullptr, nullptr);
  });
}

// ReplicateBLOBV2's channels 1 to 22, without a remote connection.
void replicate_blob_v2_request(const uint8_t* data, size_t size) {
  replication_request("ReplicateBLOBV2", 22, data, size, [](bv_transact* tr) {
    return bp_trans_replicate_blob_v2_serve(tr, g_log, nullptr, nullptr, g_file_root.c_str());
  });
}

}  // namespace

const wire_fuzz_target kServerAdminFuzzTargets[] = {
    {"verify2 request", verify2_request}, {"verify cluster request", verify_cluster_request},
    {"verify reply", verify_reply},
    {"server set texts", server_set_texts}, {"liberate status", liberate_status},
    {"liberate clusters", liberate_clusters}, {"tunnel reply", tunnel_reply},
    {"tunnel request", tunnel_request}, {"write file request", write_file_request},
    {"remote connect request", remote_connect_request}, {"replicate blob request", replicate_blob_request},
    {"replicate blob v2 request", replicate_blob_v2_request},
};
const size_t kServerAdminFuzzTargetCount = sizeof kServerAdminFuzzTargets / sizeof kServerAdminFuzzTargets[0];

void server_admin_fuzz_init() {
  static const bool done = [] {
    bv::nettest::init();
    signal(SIGPIPE, SIG_IGN);
    g_log = log_create(nullptr, nullptr, nullptr);
    log_set_level(g_log, LOG_FACILITY_STREAM, LOG_SILENCE);
    char dir[] = "/tmp/vv-fuzz-files-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_file_root = std::string(dir) + "/";
    return true;
  }();
  (void)done;
}
