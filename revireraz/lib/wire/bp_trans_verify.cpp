// Verify, Verify2, VerifyBLOB and VerifyCluster, and the session front ends.
#include "revireraz/lib/wire/bp_trans_verify.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_trans_flush.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {

// Channel 2 carries the status text in the replies, and in Verify2 also the client's cancel byte.
// That is why Verify2 has its action on channel 1, while Verify and VerifyCluster send theirs on
// channel 2.
enum : uint32_t { kText = 2, kVerify2Action = 1, kVerify2Wait = 3, kVerify2Clusters = 4 };
// A quarter of a second, in microseconds. The client checks for a local cancel at this interval,
// and the server checks whether its verify thread is done.
constexpr int64_t kPollUs = 250 * 1000;
constexpr uint32_t kLevelWarning = 4;

// At most the text limit of a channel's bytes (after its end).
std::string text_of(bv_transact* tr, uint32_t channel) {
  std::string bytes = bp_admin::take(tr, channel);
  // Longer text is cut, not refused. The callers compare or parse the shortened text.
  if (bytes.size() > BP_TRANS_TEXT_LIMIT) bytes.resize(BP_TRANS_TEXT_LIMIT);
  return bytes;
}

bool parse_u32(const std::string& text, uint32_t* value) {
  // The conversion takes a C string and would stop at a NUL, so "7", NUL, "x" would otherwise pass
  // as 7. Empty text is no number either.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  return bv_string_to_u32(text.c_str(), value) == nullptr;
}

// The status pair and channel 2's text after the server's end.
error_stack* read_reply(bv_transact* tr, uint32_t* status, bool requested_allowed) {
  error_stack* outcome = bp_trans_receive_error(tr, kStatus, kError);
  // After a network error there is nothing more to read. Any other error is the server's refusal:
  // the transaction still works, so the text is read and the transaction ended before the refusal
  // is returned.
  if (outcome && errstack_code(outcome) == BP_ERR_NETWORK) return outcome;
  *status = bp_trans_verify_status_from_text(text_of(tr, kText), requested_allowed);
  if (outcome) return bp_trans_end_after_refusal(tr, outcome);
  if (error_stack* es = tr_end_e(tr)) return bp_trans_network_error(tr, es);
  return nullptr;
}

// Takes ownership: the error is logged and then freed, and null is accepted.
void drop(bv_log* log, error_stack* es) {
  if (!es) return;
  bp_trans_log_error(log, es);
  errstack_destroy(es);
}

std::string cluster_list_text(const std::vector<uint32_t>& clusters) {
  std::string text;
  // The comma goes before every number but the first: 3, 7 and 12 give "3,7,12".
  for (uint32_t n : clusters) text += (text.empty() ? "" : ",") + std::to_string(n);
  return text;
}

}  // namespace

// The match is exact, so "ok", empty text or an unknown word gives the error status. "Requested"
// is accepted only where the caller allows it, which here is the reply to VerifyCluster.
uint32_t bp_trans_verify_status_from_text(const std::string& text, bool requested_allowed) {
  if (text == "OK") return BP_VERIFY_STATUS_OK;
  if (text == "Corrupt") return BP_VERIFY_STATUS_CORRUPT;
  if (requested_allowed && text == "Requested") return BP_VERIFY_STATUS_REQUESTED;
  return BP_VERIFY_STATUS_ERROR;
}

const char* bp_trans_verify_status_wire_text(uint32_t status) {
  // Values above the last known status are caught here and sent as "Error", which the client's
  // parser maps back to the error status.
  return status <= BP_VERIFY_STATUS_REQUESTED ? bp_verify_status_text(status) : "Error";
}

// ---- Client halves ----------------------------------------------------------------

error_stack* bp_trans_verify(bv_transact* tr, uint32_t action, uint32_t* status) {
  *status = BP_VERIFY_STATUS_ERROR;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Verify");
  if (!es) es = bp_admin::write_eoc(tr, kText, std::to_string(action));
  // The whole request is sent and ended before the reply is read; the server half waits for this
  // end before it looks at the action.
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  return read_reply(tr, status, false);
}

// Sends the request but does not end the client's side, so that channel 2 can still carry a cancel
// byte. bp_trans_verify2_finish must follow to collect the reply.
error_stack* bp_trans_verify2_start(bv_transact* tr, uint32_t action, bool wait,
                                    const std::vector<uint32_t>* clusters) {
  // Null means no cluster list, and channel 4 is then not written. An empty list is misuse, since
  // the server reads empty text as no list at all.
  BV_ASSERT(clusters == nullptr || !clusters->empty(), "Zero length array.");
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Verify2");
  if (!es) es = bp_admin::write_eoc(tr, kVerify2Wait, wait ? "Yes" : "No");
  if (!es && clusters) es = bp_admin::write_eoc(tr, kVerify2Clusters, cluster_list_text(*clusters));
  // The action goes last because the server takes all three texts after a single call on this
  // channel; the wait and cluster texts have to be on their way before it.
  if (!es) es = bp_admin::write_eoc(tr, kVerify2Action, std::to_string(action));
  if (es) return bp_trans_network_error(tr, es);
  return nullptr;
}

// The verify counts as running until channel 2 has ended, which happens when the server has
// written its status text. One call makes at most one poll, so it can return with *running still
// true before the time is up.
error_stack* bp_trans_verify2_wait(bv_transact* tr, int64_t wait_us, bool* running) {
  *running = !tr_input_at_eoc(tr, kText);
  if (!*running) return nullptr;
  bool received = false;
  if (error_stack* es = tr_poll_receive_timeout_e(tr, wait_us, &received)) return bp_trans_network_error(tr, es);
  *running = !tr_input_at_eoc(tr, kText);
  return nullptr;
}

error_stack* bp_trans_verify2_poll(bv_transact* tr, bool* running) { return bp_trans_verify2_wait(tr, 0, running); }

// Only asks the server to stop. The transaction stays open, and the caller must still finish it to
// learn the outcome.
error_stack* bp_trans_verify2_cancel(bv_transact* tr) {
  const uint8_t cancel = 'C';
  error_stack* es = tr_write_e(tr, kText, &cancel, 1);
  if (!es) es = tr_flush_e(tr, kText);
  if (es) return bp_trans_network_error(tr, es);
  return nullptr;
}

error_stack* bp_trans_verify2_finish(bv_transact* tr, uint32_t* status) {
  *status = BP_VERIFY_STATUS_ERROR;
  // The server half of Verify2 waits for this end after writing its status, so both sides would
  // stay waiting if it were not sent.
  error_stack* es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  return read_reply(tr, status, false);
}

// Runs a whole Verify2 in the calling thread: start, wait in steps of kPollUs while looking for a
// local cancel, then finish.
error_stack* bp_trans_verify2_request(bv_transact* tr, uint32_t action, bool wait,
                                      const std::vector<uint32_t>* clusters, uint32_t* status) {
  *status = BP_VERIFY_STATUS_ERROR;
  error_stack* es = bp_trans_verify2_start(tr, action, wait, clusters);
  bool running = es == nullptr;
  while (!es && running) {
    if ((es = bp_trans_verify2_wait(tr, kPollUs, &running))) break;
    if (!running) break;
    // The local cancel error is freed and turned into a cancel byte. The loop stops there, but the
    // function goes on to finish, which waits for the server to wind up its work.
    if ((es = bp_check_cancelled())) {
      errstack_destroy(es);
      es = bp_trans_verify2_cancel(tr);
      break;
    }
  }
  if (es && errstack_code(es) != BP_ERR_CANCELLED) return es;
  errstack_discard(es);
  es = bp_trans_verify2_finish(tr, status);
  // A verify the server reports as cancelled is no error to the caller: null is returned, and
  // *status holds what the reply's text gave. The server half sends "Error" with any outcome, so
  // that is the error status.
  if (es && errstack_code(es) == BP_ERR_CANCELLED) {
    errstack_destroy(es);
    return nullptr;
  }
  return es;
}

error_stack* bp_trans_verify_blob(bv_transact* tr, const uint8_t* tag, uint64_t length, bool* valid) {
  *valid = false;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "VerifyBLOB");
  // The tag travels as raw bytes, not as hex text. Its length is not checked here; the server half
  // compares it with the session's tag width.
  if (!es) es = bp_admin::write_eoc(tr, 1, std::string(reinterpret_cast<const char*>(tag), length));
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  error_stack* outcome = bp_trans_receive_error(tr, kStatus, kError);
  if (outcome && errstack_code(outcome) == BP_ERR_NETWORK) return outcome;
  *valid = text_of(tr, kText) == "Valid";
  // A refusal overrides the text, so *valid is true only for the exact word "Valid" with no error
  // beside it.
  if (outcome) {
    *valid = false;
    return bp_trans_end_after_refusal(tr, outcome);
  }
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

// The channels differ from Verify2: action on 2, cluster number on 1, wait on 3. The client's side
// is ended at once, so this request cannot be cancelled with a byte on channel 2.
error_stack* bp_trans_verify_cluster(bv_transact* tr, uint32_t action, uint32_t number, bool wait,
                                     uint32_t* status) {
  *status = BP_VERIFY_STATUS_ERROR;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "VerifyCluster");
  if (!es) es = bp_admin::write_eoc(tr, kText, std::to_string(action));
  if (!es) es = bp_admin::write_eoc(tr, 1, std::to_string(number));
  if (!es) es = bp_admin::write_eoc(tr, 3, wait ? "Yes" : "No");
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  return read_reply(tr, status, true);
}

// ---- Request parsing --------------------------------------------------------------

error_stack* bp_trans_verify2_parse(const std::string& action, const std::string& wait, const std::string& list,
                                    bp_verify_request* out, bool* end) {
  *out = bp_verify_request{};
  *end = true;
  // *end is still true here and through the list parsing, so a malformed action or list tells the
  // caller to end the connection after answering.
  if (!parse_u32(action.substr(0, BP_TRANS_TEXT_LIMIT), &out->action) || !bp_verify_actions_valid(out->action))
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid verify action value.");
  // Any text other than the exact "Yes" gives false without an error. The server half passes this
  // flag on as skip_compact.
  out->flag = wait == "Yes";
  // Empty list text means the request names no clusters, and with_clusters stays false.
  if (!list.empty()) {
    bv_array* numbers = bv_array_create(4);
    error_stack* es = list.find('\0') == std::string::npos
                          ? bp_trans_parse_cluster_list(numbers, list.c_str())
                          : errstack_create(BP_ERR_INVALID_ARGUMENT, "The cluster list holds a NUL byte.");
    for (uint64_t i = 0; !es && i < array_get_length(numbers); ++i)
      out->clusters.push_back(*static_cast<uint32_t*>(bv_array_element(numbers, i)));
    bv_array_destroy(numbers);
    // Text that parses without error but yields no number is refused as well, so with_clusters is
    // never set beside an empty list.
    if (es || out->clusters.empty()) return errstack_create_or_add(es, BP_ERR_INVALID_ARGUMENT, "Invalid cluster list value.");
    out->with_clusters = true;
  }
  *end = false;
  // By now the request is well formed. If the check refuses the combination of actions and
  // clusters, *end is false and the connection goes on.
  return bp_verify_check_actions(out->action, out->with_clusters);
}

error_stack* bp_trans_verify_cluster_parse(const std::string& action, const std::string& number,
                                           const std::string& wait, bp_verify_request* out) {
  *out = bp_verify_request{};
  // Empty action text keeps this default, and empty wait text means true. The cluster number has
  // no default: parse_u32 refuses empty text.
  out->action = BP_VERIFY_CLUSTER;
  if (!action.empty() && (!parse_u32(action.substr(0, BP_TRANS_TEXT_LIMIT), &out->action) ||
                          !bp_verify_cluster_actions_valid(out->action)))
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid verify action value.");
  out->flag = true;
  // Stricter than Verify2: a word other than "Yes", "No" or empty text is an error and is not
  // taken as false.
  if (wait == "No")
    out->flag = false;
  else if (!wait.empty() && wait != "Yes")
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid wait verify value.");
  if (!parse_u32(number.substr(0, BP_TRANS_TEXT_LIMIT), &out->number))
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid verify action value.");
  return nullptr;
}

// ---- Server halves ----------------------------------------------------------------

namespace {

// Writes the status pair and the status text; ends the transaction (after
// the client's EOT when client_first).
int answer(bv_transact* tr, bv_log* log, error_stack* outcome, uint32_t status, bool client_first, int result) {
  // Takes ownership of outcome, which may be null, and frees it on every path. It must live until
  // its fields are written, so it is dropped only after the transaction steps.
  error_stack* fatal = bp_trans_put_error_fields(tr, outcome, kStatus, kError);
  if (!fatal) fatal = bp_admin::write_eoc(tr, kText, bp_trans_verify_status_wire_text(status));
  // A Verify2 client polls until channel 2 ends and only then sends its own end. The flush lets it
  // see that end; waiting with the text still buffered could leave both sides waiting for each
  // other.
  if (!fatal && client_first) fatal = tr_flush_e(tr, kText);
  if (!fatal && client_first) fatal = tr_wait_for_eot_e(tr);
  if (!fatal) fatal = tr_send_eot_e(tr);
  if (!fatal) fatal = tr_end_e(tr);
  drop(log, outcome);
  // A failed answer gives 2 whatever result the caller asked for, because the transaction was not
  // completed.
  if (fatal) {
    drop(log, fatal);
    return 2;
  }
  return result;
}

// A request too malformed to answer: the transaction ends without a
// status pair and the connection with it.
int refuse_silently(bv_transact* tr, bv_log* log) {
  (void)bp_trans_serve_end(tr, log, nullptr, nullptr, 2, kStatus, kError, true);
  return 2;
}

error_stack* invalid_action() {
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid verify action value.");
}

}  // namespace

int bp_trans_verify_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  bp_trans_observe_session observed(tr, session);
  if (error_stack* es = tr_wait_for_eot_e(tr)) return bp_trans_serve_end(tr, log, es, nullptr, 2, kStatus, kError);
  const std::string text = text_of(tr, kText);
  uint32_t action = 0;
  // Empty text is let through with action 0 and left to bp_verify_check_actions. Text that is
  // present but malformed gets an answer and the result 2.
  if (!text.empty() && (!parse_u32(text, &action) || !bp_verify_actions_valid(action))) {
    BP_WIRE_LOG(log, LOG_ERROR, "Invalid verify action value.");
    return answer(tr, log, invalid_action(), BP_VERIFY_STATUS_ERROR, false, 2);
  }
  uint32_t status = BP_VERIFY_STATUS_ERROR;
  error_stack* outcome = bp_verify_check_actions(action, false);
  // Verify carries no skip flag and no cluster list, hence false and null. If the session is
  // itself remote, this call forwards the request to that server.
  if (!outcome) outcome = bp_handle_verify(session, log, action, false, nullptr, &status);
  // The call may have written a status before it failed, so it is set back to the error status.
  if (outcome) status = BP_VERIFY_STATUS_ERROR;
  return answer(tr, log, outcome, status, false, 0);
}

namespace {

// Shared by bp_trans_verify2_serve and its verify thread, and it lives on the serving function's
// stack, so the thread must be joined before that function returns. While the thread runs, only
// done is read from outside; result and status are read after the join.
struct Verify2Job {
  bp_session_handle* session = nullptr;
  bv_log* log = nullptr;
  uint32_t action = 0;
  bool skip_compact = false;
  std::vector<uint32_t> clusters;
  bool with_clusters = false;
  uint32_t status = BP_VERIFY_STATUS_ERROR;
  std::atomic<bool> done{false};
  error_stack* result = nullptr;
  volatile uint8_t* cancel_flag = nullptr;
};

void verify2_thread(void* argument) {
  auto* job = static_cast<Verify2Job*>(argument);
  // The thread works with the serving thread's cancel flag, so a cancel set there is seen by the
  // verify too.
  ms_set_thread_cancel_flag(job->cancel_flag);
  job->result = bp_handle_verify(job->session, job->log, job->action, job->skip_compact,
                                 job->with_clusters ? &job->clusters : nullptr, &job->status);
  // Stored last, when result and status are already in place.
  job->done.store(true);
}

}  // namespace

// The verify runs in a thread of its own, so that this one can keep reading the connection and
// notice a cancel byte or a lost client.
int bp_trans_verify2_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  bp_trans_observe_session observed(tr, session);
  error_stack* fatal = tr_close_channel_e(tr, kVerify2Action);
  if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  Verify2Job job;
  job.session = session;
  job.log = log;
  bp_verify_request request;
  bool end = false;
  if (error_stack* refused = bp_trans_verify2_parse(bp_admin::take(tr, kVerify2Action), bp_admin::take(tr, kVerify2Wait),
                                                    bp_admin::take(tr, kVerify2Clusters), &request, &end)) {
    // Refused before any work, so a peer's word never stops the server.
    if (end) BP_WIRE_LOG(log, LOG_ERROR, "%s", errstack_line(refused, errstack_line_count(refused) - 1));
    // A malformed request is answered and then ends the connection with 2; a well-formed one that
    // is refused gives 0.
    return answer(tr, log, refused, BP_VERIFY_STATUS_ERROR, true, end ? 2 : 0);
  }
  job.action = request.action;
  job.skip_compact = request.flag;
  job.clusters = request.clusters;
  job.with_clusters = request.with_clusters;
  job.cancel_flag = ms_get_thread_cancel_flag();
  bv_thread* thread = bv_thread_create(verify2_thread, &job, "Verify");
  // No thread is running yet, so it can return without a join. The client gets the error and the
  // connection goes on.
  if (thread == nullptr) {
    return answer(tr, log, errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Cannot start the \"Verify\" thread."),
                  BP_VERIFY_STATUS_ERROR, true, 0);
  }
  bv_observe_t* observe = tr_get_observe(tr);
  error_stack* received_error = nullptr;
  bool cancelled = false;
  while (!job.done.load() && !cancelled) {
    // A client that has ended its side can send no cancel any more, so polling stops. The verify
    // goes on, and the join below waits for it.
    if (tr_input_at_eot(tr)) break;
    bool received = false;
    // The end of the thread does not wake this wait. If the verify finishes 10 ms into a quiet
    // wait of 250 ms, that is noticed about 240 ms later.
    received_error = tr_poll_receive_timeout_e(tr, kPollUs, &received);
    std::string bytes = received_error ? std::string() : bp_admin::take(tr, kText);
    // A receive error is handled like a cancel, because no client is left to take the result. Only
    // the last byte taken is compared with 'C'.
    if (received_error || (!bytes.empty() && bytes.back() == 'C')) {
      bv_observe_add(observe, BP_CANCEL_OBSERVATION, "TRUE", 0);
      cancelled = true;
    }
  }
  // The thread uses job until it returns, so this wait comes before job.result and job.status are
  // read, also after a cancel.
  bv_thread_join(thread);
  // Runs whether or not the observation was added; an error from the removal is freed and does not
  // affect the reply.
  if (error_stack* es = bv_observe_remove(observe, BP_CANCEL_OBSERVATION, 0)) errstack_destroy(es);
  error_stack* outcome = errstack_chain(received_error, job.result);
  // The connection failed while the verify ran, so no status is written: both errors are logged as
  // one chain and the result is 2.
  if (received_error) {
    drop(log, outcome);
    return bp_trans_serve_end(tr, log, nullptr, nullptr, 2, kStatus, kError, true);
  }
  return answer(tr, log, outcome, outcome ? BP_VERIFY_STATUS_ERROR : job.status, true, 0);
}

int bp_trans_verify_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  bp_trans_observe_session observed(tr, session);
  if (error_stack* es = tr_wait_for_eot_e(tr)) return bp_trans_serve_end(tr, log, es, nullptr, 2, kStatus, kError);
  const std::string tag = bp_admin::take(tr, 1);
  const uint64_t width = bp_session_handle_get_tag_width(session);
  error_stack* outcome = nullptr;
  bv_observe_t* observe = tr_get_observe(tr);
  // The length is checked first, as the conversion to hex and the verify both read exactly width
  // bytes from the tag.
  if (tag.size() == width) {
    // Two digits for each byte and one for the closing NUL: a width of 20 needs 41 characters.
    std::string hex(width * 2 + 1, '\0');
    bp_tag_bytes_to_hex(reinterpret_cast<const uint8_t*>(tag.data()), width, hex.data());
    bv_observe_add(observe, "BLOB Tag", hex.c_str(), 0);
    bool valid = false;
    outcome = bp_handle_verify_blob(session, log, reinterpret_cast<const uint8_t*>(tag.data()), width, &valid);
    if (!outcome) outcome = bp_admin::write_eoc(tr, kText, valid ? "Valid" : "Fail");
  } else {
    outcome = errstack_create(BP_ERR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
    errstack_add(outcome, "The specified tag was an incorrect length. Expected %lu characters.",
                 static_cast<unsigned long>(width));
  }
  // Worked out before outcome is freed below. A tag that fails the verify without an error is
  // answered with "Fail" and still gives 0; only an error gives 1.
  const int result = outcome ? 1 : 0;
  error_stack* fatal = bp_trans_put_error_fields(tr, outcome, kStatus, kError);
  drop(log, outcome);
  if (error_stack* es = bv_observe_remove(observe, "BLOB Tag", 0)) errstack_destroy(es);
  // A failure to end the transaction gives 2 and overrides the result worked out above.
  return bp_trans_serve_end(tr, log, fatal, nullptr, result, kStatus, kError, true) == 2 ? 2 : result;
}

int bp_trans_verify_cluster_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  bp_trans_observe_session observed(tr, session);
  if (error_stack* es = tr_wait_for_eot_e(tr)) return bp_trans_serve_end(tr, log, es, nullptr, 2, kStatus, kError);
  // Kept in a variable because the client's own number text is also shown in the observation
  // below.
  const std::string number_text = text_of(tr, 1);
  bp_verify_request request;
  if (error_stack* refused = bp_trans_verify_cluster_parse(text_of(tr, kText), number_text, text_of(tr, 3), &request)) {
    BP_WIRE_LOG(log, LOG_ERROR, "%s", errstack_line(refused, 0));
    errstack_destroy(refused);
    // Unlike Verify, a malformed request gets no status pair: the reason goes only to the server's
    // log, and the connection ends.
    return refuse_silently(tr, log);
  }
  const uint32_t action = request.action, number = request.number;
  const bool wait = request.flag;
  bv_observe_t* observe = tr_get_observe(tr);
  bv_observe_add(observe, "Cluster Number", number_text.c_str(), 0);
  uint32_t status = BP_VERIFY_STATUS_ERROR;
  error_stack* outcome = bp_handle_verify_cluster(session, log, number, action, wait, &status);
  if (outcome) status = BP_VERIFY_STATUS_ERROR;
  // Must be computed before answer(), which frees outcome. An error gives 1 here, where Verify and
  // Verify2 give 0.
  const int result = outcome ? 1 : 0;
  if (error_stack* es = bv_observe_remove(observe, "Cluster Number", 0)) errstack_destroy(es);
  return answer(tr, log, outcome, status, false, result);
}

// ---- Front ends ---------------------------------------------------------------------

namespace {

bool is_remote(bp_session_handle* session) {
  const uint32_t kind = bp_session_handle_get_type(session);
  BV_ASSERT(kind == BP_SESSION_LOCAL || kind == BP_SESSION_REMOTE, "Invalid handle type.");
  return kind == BP_SESSION_REMOTE;
}

// Only for remote sessions: the front ends call it after is_remote has said yes.
bv_transact* wire(bp_session_handle* session) {
  return bp_client_get_connection(bp_session_handle_get_client(session));
}

}  // namespace

error_stack* bp_handle_verify(bp_session_handle* session, bv_log* log, uint32_t actions, bool skip_compact,
                              const std::vector<uint32_t>* clusters, uint32_t* status) {
  *status = BP_VERIFY_STATUS_ERROR;
  // For a local session the clusters are copied into a bv_array of 4-byte elements, which is freed
  // after the run. Without clusters the list stays null, so it differs from an empty one.
  if (!is_remote(session)) {
    bv_array* list = nullptr;
    if (clusters) {
      list = bv_array_create(4);
      for (uint32_t n : *clusters) bv_array_append(list, &n);
    }
    error_stack* es =
        bp_verify_run(bp_session_handle_get_local(session), log, actions, skip_compact, list, status);
    if (list) bv_array_destroy(list);
    return es;
  }
  bp_client* client = bp_session_handle_get_client(session);
  // The server's features choose the request. Only Verify2 can carry the skip flag and the cluster
  // list, and only it can be cancelled while it runs.
  if (bp_server_features_test(bp_client_get_server_features(client), BP_SERVER_FEATURES_VERIFY2))
    return bp_trans_verify2_request(wire(session), actions, skip_compact, clusters, status);
  BP_WIRE_LOG(log, kLevelWarning, "The verify skip compact flag is not supported by this server. Ignoring.");
  if (clusters)
    BP_WIRE_LOG(log, kLevelWarning,
                "The blocklet references verify with specific clusters is not supported by this server. Ignoring.");
  // Verify sends the actions alone, so the verify on such a server is not limited to the given
  // clusters; the caller learns this only from the log.
  return bp_trans_verify(wire(session), actions, status);
}

error_stack* bp_handle_verify_blob(bp_session_handle* session, bv_log* log, const uint8_t* tag, uint64_t length,
                                   bool* valid) {
  *valid = false;
  if (is_remote(session)) return bp_trans_verify_blob(wire(session), tag, length, valid);
  return bp_verify_blob(bp_session_handle_get_local(session), log, tag, static_cast<uint32_t>(length), valid);
}

error_stack* bp_handle_verify_cluster(bp_session_handle* session, bv_log* log, uint32_t number, uint32_t action,
                                      bool wait, uint32_t* status) {
  *status = BP_VERIFY_STATUS_ERROR;
  // The front end takes number before action, while the calls below take action first. Both are
  // uint32_t, so the compiler would not notice if they were swapped.
  if (is_remote(session)) return bp_trans_verify_cluster(wire(session), action, number, wait, status);
  return bp_verify_cluster(bp_session_handle_get_local(session), log, action, number, wait, status);
}
