#include "revireraz/lib/wire/bp_admin_reply_fuzz.h"

#include <signal.h>

#include <cstdlib>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_report.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_compact.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_report.h"
#include "revireraz/lib/wire/bp_trans_status.h"

namespace {

// Null until admin_reply_fuzz_init runs; compact_commands passes it to the server side.
bv_log* g_log = nullptr;

void status_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 4);
  std::vector<bp_status_object> out;
  if (error_stack* es = bp_trans_status_parse(p[0], p[1], p[2], p[3], &out)) errstack_destroy(es);
}

void query_all_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 10);
  std::vector<bp_blob_attributes*> out;
  if (error_stack* es = bp_trans_query_all_blobs_parse(p.data(), &out)) errstack_destroy(es);
  // The vector holds raw pointers that belong to this function. They are released after a failed
  // parse too, because entries may have been added before the error.
  for (bp_blob_attributes* a : out) bp_blob_attr_destroy(a);
}

void report_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 6);
  bp_report_t* r = bp_report_create();
  if (error_stack* es = bp_trans_report_parse(p[0], p[1], p[2], p[3], p[4], p[5], r)) errstack_destroy(es);
  bp_report_destroy(r);
}

void blob_report_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 4);
  bp_blob_report_page page;
  if (error_stack* es = bp_trans_report_blobs_parse(p[0], p[1], p[2], p[3], &page)) errstack_destroy(es);
}

void connections_reply(const uint8_t* data, size_t size) {
  const std::vector<std::string> p = wire_fuzz_split(data, size, 5);
  uint32_t time = 0;
  std::vector<bp_vserver_count_t> entries;
  if (error_stack* es = bp_trans_report_connections_parse(p[0], p[1], p[2], p[3], p[4], &time, &entries))
    errstack_destroy(es);
  bp_report_connections_clear(&entries);
}

// The tuple text a Dump reply ends with, as the client reads it (at most
// 255 bytes, then parsed and added).
void dump_tuple(const uint8_t* data, size_t size) {
  // The copy supplies the terminating zero that the raw input lacks. Since dg_parse gets a C
  // string, a zero byte inside the input ends the text early.
  const std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, BP_TRANS_TEXT_LIMIT));
  dg_tuple_t t{}, sum{};
  if (dg_parse(&t, text.c_str())) dg_add(&sum, &t);
}

// A compaction of five clusters, one per batch.
struct StandIn {
  uint32_t done = 0;
};
// The context made here belongs to the engine's caller until standin_destroy deletes it.
error_stack* standin_start(bp_transaction*, uint32_t, void** context, bv_log*) {
  *context = new StandIn;
  return nullptr;
}
// Each call moves one cluster whatever batch size is asked for, so the fifth call reports the end.
// Further calls leave done at 5, which keeps the subtraction in standin_stat from wrapping below
// zero.
error_stack* standin_run(void* context, uint32_t, bool* finished) {
  auto* s = static_cast<StandIn*>(context);
  if (s->done < 5) ++s->done;
  *finished = s->done == 5;
  return nullptr;
}
// The two cluster counts add up to 5 at each point: after two runs it reports 2 compacted, 3
// remaining and 1024 bytes reclaimed.
error_stack* standin_stat(void* context, bp_compact_stat* stat) {
  auto* s = static_cast<StandIn*>(context);
  stat->clusters_compacted = s->done;
  stat->clusters_remaining = 5 - s->done;
  stat->bytes_reclaimed = 512ull * s->done;
  return nullptr;
}
error_stack* standin_destroy(void* context) {
  delete static_cast<StandIn*>(context);
  return nullptr;
}
const bp_compact_engine kStandIn = {standin_start, standin_run, standin_stat, standin_destroy};

constexpr size_t kMostCodes = 512;

// The client's whole side first (flags, word, codes, its end), then the
// server's conversation on the same thread: the answers fit the socket.
void compact_commands(const uint8_t* data, size_t size) {
  // The first byte is read below, so empty input is turned away. The upper bound matters because
  // nobody drains the socket while this thread is still writing the client's side.
  if (size == 0 || size > kMostCodes + 1) return;
  bv::trtest::StreamPair pair("127.0.0.1", 10000);
  if (pair.client == nullptr || pair.server == nullptr) abort();
  bv_transact* client = tr_create(pair.client);
  bv_transact* server = tr_create(pair.server);
  // An odd first byte gives the flag "K", an even one is sent as the flag text itself. The same
  // byte also picks the cut.
  const std::string flags = (data[0] & 1) ? "K" : std::string(reinterpret_cast<const char*>(data), 1);
  error_stack* es = tr_write_string_eoc_e(client, 1, flags.c_str());
  if (!es) es = tr_write_string_eoc_e(client, 0, "Compact");
  // Codes in up to three parcels, cut where the input says.
  const size_t codes = size - 1;
  // The remainder lies between 0 and codes, so both writes stay inside the input. For "KTSTPT",
  // 'K' is 75 and codes is 5: 75 % 6 = 3, so "TST" goes before the flush and "PT" after it.
  const size_t cut = codes ? data[0] % (codes + 1) : 0;
  if (!es && cut > 0) es = tr_write_e(client, 2, data + 1, cut);
  if (!es) es = tr_flush_e(client, 2);
  if (!es && codes > cut) es = tr_write_e(client, 2, data + 1 + cut, codes - cut);
  if (!es) es = tr_send_eot_e(client);
  // A failure up to here comes from the set-up and not from the input under test, so it stops the
  // process instead of passing unnoticed.
  if (es) abort();
  std::string word;
  if ((es = bp_trans_read_text(server, 0, BP_TRANS_TEXT_LIMIT, &word))) abort();
  (void)bp_trans_compact_serve_on(server, g_log, nullptr, 2);
  // The server may have ended the conversation with an error for odd codes, so what the client
  // sees here is dropped.
  if ((es = tr_wait_for_eot_e(client))) errstack_destroy(es);
  if ((es = tr_end_e(client))) errstack_destroy(es);
  // Both transactions go before the pair, whose connections they use and which is released when
  // the function returns.
  tr_destroy(client);
  tr_destroy(server);
}

}  // namespace

// The seed-corpus test finds targets by these names and expects one row of seeds for each entry,
// so a new or renamed entry needs a change there too.
const wire_fuzz_target kAdminFuzzTargets[] = {
    {"status reply", status_reply},
    {"query all blobs reply", query_all_reply},
    {"compact commands", compact_commands},
    {"report reply", report_reply},
    {"blob report reply", blob_report_reply},
    {"connections reply", connections_reply},
    {"dump tuple", dump_tuple},
};
// Computed here because the header declares the array without a size, so other files cannot apply
// sizeof to it.
const size_t kAdminFuzzTargetCount = sizeof kAdminFuzzTargets / sizeof kAdminFuzzTargets[0];

void admin_reply_fuzz_init() {
  static const bool done = [] {
    bv::nettest::init();
    // Without this, writing to a connection whose other end has closed would kill the process by
    // signal instead of returning an error. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    g_log = log_create(nullptr, nullptr, nullptr);
    log_set_level(g_log, LOG_FACILITY_STREAM, LOG_SILENCE);
    bp_trans_compact_set_engine(&kStandIn);
    return true;
  }();
  (void)done;
}

std::string admin_reply_fuzz_input(const std::vector<std::string>& parts) { return wire_fuzz_parts(parts); }
