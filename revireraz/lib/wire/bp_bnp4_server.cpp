/*
 * Runs the target side of a BNP4 exchange, taking in the BLOB that a source offers. The accept
 * function settles options and version, answers on the command channel, announces its limits on
 * the control channel and then enters the target loop. That loop hands incoming bytes to a tag
 * server and a menu server, which share one session and one transaction. Two results come back,
 * the error and an orderly flag, and together they decide whether the connection may carry another
 * request.
 */
#include "revireraz/lib/wire/bp_bnp4_server.h"

#include <algorithm>
#include <string>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_menu_server.h"
#include "revireraz/lib/wire/bp_bnp4_tag_server.h"

namespace {

// Keys for looking up pool settings, not the limits themselves: 120 is the number under which the
// menu count is found, not a count of 120.
constexpr uint64_t kMaximumLength = 4;
constexpr uint64_t kMenuCount = 120;
constexpr uint64_t kPendingMenuCount = 121;

// Leaves the stack with the caller, who must still destroy it, also when there is no log.
void log_error(bv_log* log, error_stack* es) {
  if (log != nullptr && es != nullptr) bp_error_log_stack(log, es);
}

// Clamps instead of wrapping: -1 gives 0, and 5000000000 gives 4294967295.
uint32_t setting_u32(const bp_settings_t* s, uint64_t n) {
  const int64_t v = bp_settings_get_int(s, n);
  return v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX));
}

// After these the connection cannot be trusted to carry more.
bool ends_connection(bv_transact* tr, const error_stack* es) {
  return tr_has_error(tr) || errstack_code(es) == BP_ERR_NETWORK || errstack_code(es) == BP_ERR_PROTOCOL;
}

}  // namespace

// A failure in here is logged and destroyed rather than returned, so the caller's own error stays
// the one that counts. Each step runs only if the one before it succeeded.
void bp_bnp4_send_cancelled(bv_transact* tr, bv_log* log) {
  error_stack* es = tr_write_string_eoc_e(tr, BP_BNP4_CHANNEL_COMMAND, "Cancelled");
  if (es == nullptr) es = tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND);
  if (es == nullptr) es = tr_reset_channel_e(tr, BP_BNP4_CHANNEL_CONTROL);
  if (es != nullptr) {
    log_error(log, es);
    errstack_destroy(es);
  }
}

// The returned error belongs to the caller. It must be read together with orderly: an error with
// orderly set means this BLOB failed but the channels can still be made new for another request.
error_stack* bp_bnp4_target_run(bp::Bnp4Session* session, bv_transact* tr, uint32_t pending_menus,
                                const bp_store_flags& flags, uint32_t version, std::string* tag_text,
                                bv_observe_t* observe, bv_log* log, bool* orderly) {
  *orderly = false;
  const bp_settings_t* settings = session->settings();
  bp_bnp4_menu_server* server = nullptr;
  // The server gets room for one menu more than the pending count, so 8 becomes 9. A menu count of
  // 0 is raised to 1, the same floor the accept function applies to the count it announces.
  error_stack* es = bp_bnp4_menu_server_create(
      session, observe, log, pending_menus + 1, std::max<uint32_t>(setting_u32(settings, kMenuCount), 1),
      static_cast<uint64_t>(bp_settings_get_int(settings, kMaximumLength)), version, flags, &server);
  if (es != nullptr) return es;
  // The counters belong to the connection, which may have carried earlier traffic, so the figures
  // reported at the end are differences from these starting values.
  const uint64_t received_at_start = cs_get_bytes_received(tr_get_clientsv(tr));
  const uint64_t sent_at_start = cs_get_bytes_sent(tr_get_clientsv(tr));
  if (observe != nullptr) {
    char now[64];
    bv_datetime_format(bv_datetime_now(), now);
    bv_observe_add(observe, "Start Time", now, 0);
    bv_observe_add(observe, "BNP version", "BNP4", 0);
  }
  // Filled by the tag server but destroyed here. It is declared outside the loop so that every
  // break reaches the one destroy below.
  bp_blob_tag* checked = nullptr;
  bool corrupt = false;
  for (;;) {
    if (error_stack* cancelled = bp_check_cancelled()) {
      es = cancelled;
      break;
    }
    // Waits for the peer only when no menu at the head is ready to be worked on; otherwise the
    // pass would block although there is work to do.
    if (!bp_bnp4_menu_server_head_ready(server)) {
      bool received = false;
      es = tr_poll_receive_timeout_e(tr, -1, &received);
      if (es != nullptr || !received) break;
    }
    uint64_t handled = 0;
    // The menu server is quiesced before the tag server runs, because both work on the same
    // session.
    if (tr_bytes_available(tr, BP_BNP4_CHANNEL_TAG) > 0) bp_bnp4_menu_server_quiesce(server);
    es = bp_bnp4_tag_server_serve(session, tr, BP_BNP4_CHANNEL_TAG, log, version, &handled, &corrupt, &checked,
                                  observe);
    if (es != nullptr || handled > 0) break;
    es = bp_bnp4_menu_server_receive(server, tr, log);
    *tag_text = bp_bnp4_menu_server_tag_text(server);
    if (es != nullptr || bp_bnp4_menu_server_is_done(server)) break;
  }
  if (checked != nullptr) bp_blob_tag_destroy(checked);
  *orderly = bp_bnp4_menu_server_is_done(server) &&
             (es == nullptr || bp_bnp4_menu_server_ended_in_order(server));
  // The source is expected to give up with a cancel request, but not when
  // the process is ending: a termination stops the loop without answering
  // the pending menus, so the source would wait for their replies while
  // this waited for its cancel, each for the other's time-out, and the
  // server's stop with them.
  if (es != nullptr && !*orderly && !ms_termination_requested() && !ends_connection(tr, es) &&
      !bp_bnp4_menu_server_framing_lost(server)) {
    bool answered = false;
    error_stack* drained = bp_bnp4_menu_server_drain(server, tr, log, &answered);
    *orderly = answered;
    // The error that ended the loop is the one to return, so a failure while draining is only
    // logged.
    if (drained != nullptr) {
      log_error(log, drained);
      errstack_destroy(drained);
    }
  }
  if (observe != nullptr) {
    bv_observe_add(observe, "Actual Tx (bytes)",
                   std::to_string(cs_get_bytes_sent(tr_get_clientsv(tr)) - sent_at_start).c_str(), 0);
    bv_observe_add(observe, "Actual Rx (bytes)",
                   std::to_string(cs_get_bytes_received(tr_get_clientsv(tr)) - received_at_start).c_str(), 0);
    bv_observe_add(observe, "Pre-dedup Tx (bytes)", bp_bnp4_menu_server_input_bytes(server).c_str(), 0);
  }
  // Comes after the observed figures, since the input byte count is read from the server.
  bp_bnp4_menu_server_close(server, log);
  bp_bnp4_menu_server_destroy(server, log);
  // The tag text was copied out of the server before the loop tested for errors, so it is still
  // usable now that the server is destroyed.
  if (es != nullptr && log != nullptr) {
    if (tag_text->empty())
      errstack_add(es, "Failed to replicate.");
    else
      errstack_add(es, "Failed to replicate BLOB %s.", tag_text->c_str());
  }
  return es;
}

// Returns 0 when the transaction can carry another request, even if this BLOB failed in an orderly
// way, and 2 after logging an error that rules that out.
int bp_bnp4_server_accept(bp::Bnp4Session* session, bv_transact* tr, bv_log* log) {
  const bp_settings_t* settings = session->settings();
  const uint32_t pending = setting_u32(settings, kPendingMenuCount);
  const uint32_t menu_count = std::max<uint32_t>(setting_u32(settings, kMenuCount), 1);
  uint32_t options = 0;
  uint16_t announced = BP_BNP4_VERSION_UNANNOUNCED;
  // The client message is optional: without it no option is set and the unannounced version value
  // goes into the negotiation.
  if (tr_bytes_available(tr, BP_BNP4_CHANNEL_CONTROL) > 0) {
    if (error_stack* es = bp_bnp4_read_client_message(tr, BP_BNP4_CHANNEL_CONTROL, &options, &announced)) {
      bp_bnp4_send_cancelled(tr, log);
      log_error(log, es);
      errstack_destroy(es);
      return 2;
    }
  }
  // The lower of the two versions wins. A peer announcing 4 gets at most 4, so the two flags below
  // that require version 5 stay 0 whatever its option bits say.
  const uint32_t version = std::min<uint32_t>(announced, BP_BNP4_VERSION);
  BP_LOG(log, LOG_DEBUG, "BNP4 version %u.", version);
  const std::string answer = "BNP4Server_V" + std::to_string(version);
  error_stack* es = tr_write_string_eoc_e(tr, BP_BNP4_CHANNEL_COMMAND, answer.c_str());
  if (es == nullptr) es = tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND);
  if (es == nullptr) es = bp_bnp4_write_server_configuration(tr, BP_BNP4_CHANNEL_CONTROL, pending, menu_count, 2);
  bool orderly = false;
  if (es == nullptr) {
    bp_store_flags flags;
    flags.skip_compaction = (options & BP_BNP4_OPTION_SKIP_COMPACTION) != 0 ? 1 : 0;
    flags.skip_compression = version == 5 && (options & BP_BNP4_OPTION_SKIP_COMPRESSION) != 0 ? 1 : 0;
    flags.unfiltered = version == 5 && (options & BP_BNP4_OPTION_UNFILTERED) != 0 ? 1 : 0;
    flags.settings_budget = 0;
    flags.reference_count = 1;
    std::string tag_text;
    es = bp_bnp4_target_run(session, tr, pending, flags, version, &tag_text, nullptr, log, &orderly);
  }
  // An orderly failure is logged and freed here, which leaves es free to take the result of the
  // channel reset. If that reset fails, its error falls through to the return of 2.
  if (es == nullptr || orderly) {
    if (es != nullptr) {
      log_error(log, es);
      errstack_destroy(es);
    }
    // The exchange is over; the transaction carries the next request.
    es = bp_bnp4_reset_channels(tr);
    if (es == nullptr) return 0;
  }
  log_error(log, es);
  errstack_destroy(es);
  return 2;
}
