// Liberate: the first request, the follow-up commands and the handler's
// conversation loop.
#include "revireraz/lib/wire/bp_trans_liberate.h"

#include <algorithm>
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_handle_liberate.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

// Seven fields of eight bytes each; the four-byte length in front is not counted.
constexpr uint32_t kStatusLength = 56;
// Ten seconds, in microseconds.
constexpr int64_t kCommandWaitUs = 10 * 1000 * 1000;

// Fixes the order of the fields on the wire. Writer and parser both go through it, so a reordering
// here keeps them in step with each other but breaks peers built with the old order.
uint64_t* field(bp_liberate_status* s, int i) {
  uint64_t* fields[] = {&s->state,          &s->clusters_per_pass,  &s->blobs_in_tree, &s->blobs_filtered,
                        &s->clusters_total, &s->clusters_processed, &s->pass};
  return fields[i];
}

// Ends the client's side of a request written on tr, then reads the error
// field on channel 1 and, with status given and no error, the status.
error_stack* finish_client(bv_transact* tr, error_stack* es, bp_liberate_status* status) {
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return es;
  error_stack* outcome = nullptr;
  // es is a failure to read the answer, outcome the error the server reported. A status is read
  // only when there is no such error, since the server writes none beside one.
  if ((es = bp_trans_read_counted(tr, 1, &outcome))) return es;
  if (!outcome && status) outcome = bp_trans_liberate_read_status(tr, status);
  // The transaction is ended even when the server reported an error; if ending fails too, both
  // errors are returned as one chain.
  if ((es = tr_end_e(tr))) return errstack_chain(es, outcome);
  return outcome;
}

error_stack* command(bv_transact* tr, uint32_t word, bp_liberate_status* status) {
  // Cleared first, so that a failed command leaves zeros and not the values of an earlier call.
  if (status) *status = bp_liberate_status{};
  return finish_client(tr, tr_write_u32_e(tr, 1, word), status);
}

}  // namespace

// A null list asks for a run without a cluster filter and is sent as count 0. An empty list is
// refused by the assertion because it would look the same on the wire.
error_stack* bp_trans_liberate_start(bv_transact* tr, const std::vector<uint32_t>* clusters, uint16_t flags) {
  BV_ASSERT(clusters == nullptr || !clusters->empty(), "Zero length array.");
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Liberate");
  // Channel 3 holds an eight-byte count and then four bytes per cluster: two clusters make 16
  // bytes.
  if (!es) es = tr_write_u64_e(tr, 3, clusters ? clusters->size() : 0);
  for (size_t i = 0; !es && clusters && i < clusters->size(); ++i) es = tr_write_u32_e(tr, 3, (*clusters)[i]);
  if (!es) es = tr_write_u16_e(tr, 2, flags);
  return finish_client(tr, es, nullptr);
}

error_stack* bp_trans_liberate_get_status(bv_transact* tr, bp_liberate_status* out) {
  return command(tr, BP_LIBERATE_COMMAND_STATUS, out);
}

error_stack* bp_trans_liberate_stop(bv_transact* tr) { return command(tr, BP_LIBERATE_COMMAND_STOP, nullptr); }

error_stack* bp_trans_liberate_wait(bv_transact* tr, bp_liberate_status* out) {
  return command(tr, BP_LIBERATE_COMMAND_WAIT, out);
}

error_stack* bp_trans_liberate_write_status(bv_transact* tr, const bp_liberate_status* status) {
  // The copy is needed because field() hands out writable pointers and the status given is const.
  bp_liberate_status copy = *status;
  std::string bytes = bp_admin::be4(kStatusLength);
  for (int i = 0; i < 7; ++i) bytes += bp_admin::be8(*field(&copy, i));
  return tr_write_e(tr, 2, bytes.data(), bytes.size());
}

error_stack* bp_trans_liberate_parse_status(const uint8_t* bytes, size_t length, bp_liberate_status* out,
                                            size_t* used) {
  *out = bp_liberate_status{};
  *used = 0;
  const uint64_t declared = length >= 4 ? en_get_be4(bytes) : 0;
  // A longer status is accepted, so fields can be added at the end: with a declared length of 64
  // the first 56 bytes are read and *used becomes 68. Testing length < 4 first keeps length - 4
  // from wrapping below zero.
  if (length < 4 || declared < kStatusLength || length - 4 < declared)
    return errstack_create(BP_ERR_NETWORK, "Incomplete liberate status returned.");
  for (int i = 0; i < 7; ++i) *field(out, i) = en_get_be8(bytes + 4 + 8 * i);
  *used = 4 + declared;
  return nullptr;
}

error_stack* bp_trans_liberate_read_status(bv_transact* tr, bp_liberate_status* out) {
  // Channel 2 is expected to hold one status, so the number of bytes used is of no interest here.
  const std::string bytes = bp_admin::take(tr, 2);
  size_t used = 0;
  return bp_trans_liberate_parse_status(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, &used);
}

error_stack* bp_trans_liberate_parse_clusters(const uint8_t* bytes, size_t length, std::vector<uint32_t>* clusters,
                                              bool* given) {
  clusters->clear();
  *given = false;
  if (length < 8) return errstack_create(BP_ERR_NETWORK_ARGUMENT, "The liberate cluster count is missing.");
  // With 16 bytes in all, (16 - 8) / 4 allows a count of at most 2. Dividing the length avoids
  // multiplying the count, which could overflow.
  const uint64_t count = en_get_be8(bytes);
  // The count must fit the bytes that came with it; it never sizes memory
  // by itself.
  if (count > (length - 8) / 4)
    return errstack_create(BP_ERR_NETWORK_ARGUMENT, "The liberate cluster count %lu exceeds the %lu bytes sent.",
                           static_cast<unsigned long>(count), static_cast<unsigned long>(length - 8));
  // Count 0 is the client's null list: *given stays false and no filter is applied.
  if (count == 0) return nullptr;
  clusters->reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t n = en_get_be4(bytes + 8 + 4 * i);
    if (n != 0) clusters->push_back(n);
  }
  // The filter takes each cluster once.
  std::sort(clusters->begin(), clusters->end());
  // unique only removes equal neighbours, hence the sort before it: 7, 0, 3, 7 loses its zero
  // above and ends as 3, 7.
  clusters->erase(std::unique(clusters->begin(), clusters->end()), clusters->end());
  *given = true;
  return nullptr;
}

// ---- Server -------------------------------------------------------------------

namespace {

// Logs and drops.
void drop(bv_log* log, error_stack* es) {
  if (!es) return;
  bp_trans_log_error(log, es);
  errstack_destroy(es);
}

// Answers one follow-up: the reply written, EOT sent, the transaction
// ended. *ended after "wait" (the handle is then destroyed).
error_stack* answer(bv_transact* tr, bv_log* log, bp_handle_liberate* handle, uint32_t word, bool* ended) {
  bp_liberate_status status;
  error_stack* outcome = nullptr;
  bool with_status = false;
  switch (word) {
    case BP_LIBERATE_COMMAND_STATUS:
      outcome = bp_handle_liberate_get_status(handle, &status);
      with_status = true;
      break;
    case BP_LIBERATE_COMMAND_STOP:
      outcome = bp_handle_liberate_stop(handle);
      break;
    case BP_LIBERATE_COMMAND_WAIT:
      outcome = bp_handle_liberate_wait(handle);
      // The final status is fetched after the wait, so it describes the finished run; errors from
      // both calls are joined.
      outcome = errstack_chain(outcome, bp_handle_liberate_get_status(handle, &status));
      with_status = true;
      *ended = true;
      break;
    default:
      // An unknown word is answered with an error and does not end the conversation; the client
      // may send another command.
      outcome = errstack_create(BP_ERR_NOT_SUPPORTED, "Unknown liberate command.");
      break;
  }
  error_stack* es = nullptr;
  if (!outcome && with_status) es = bp_trans_liberate_write_status(tr, &status);
  // The outcome is written before drop destroys it. A failure in es is about the connection and
  // goes to the caller instead.
  if (!es) es = bp_trans_write_error(tr, 1, outcome);
  drop(log, outcome);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  return es;
}

}  // namespace

// Returns 0 after an answered "wait", 1 when the run could not be started and the client was told
// so, and 2 for other endings, among them a lost connection. The handle is destroyed on each path
// that created it.
int bp_trans_liberate_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  std::vector<uint32_t> clusters;
  bool given = false;
  uint64_t flags = 0;
  error_stack* es = tr_wait_for_eot_e(tr);
  if (!es) {
    const std::string list = bp_admin::take(tr, 3);
    es = bp_trans_liberate_parse_clusters(reinterpret_cast<const uint8_t*>(list.data()), list.size(), &clusters,
                                          &given);
  }
  if (!es) {
    const std::string bytes = bp_admin::take(tr, 2);
    if (bytes.size() != 2) es = errstack_create(BP_ERR_NETWORK_ARGUMENT, "The liberate flags are not two bytes.");
    else flags = en_get_be2(reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  if (es) {
    drop(log, es);
    (void)bp_trans_serve_end(tr, log, nullptr, nullptr, 0, 1, 1, true);
    return 2;
  }
  bp_handle_liberate* handle = bp_handle_liberate_create(session);
  error_stack* started = bp_handle_liberate_start(handle, log, given ? &clusters : nullptr,
                                                  (flags & BP_LIBERATE_FLAG_SKIP_COMPACTION) != 0);
  // The start is answered at once and does not wait for the run. started is kept until after the
  // reply, because its text is sent here and logged below.
  es = bp_trans_write_error(tr, 1, started);
  if (started) {
    bp_handle_liberate_destroy(handle);
    handle = nullptr;
  }
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_end_e(tr);
  if (started) {
    drop(log, started);
    if (es) {
      drop(log, es);
      return 2;
    }
    return 1;
  }
  // The run goes; this connection now carries only its commands.
  while (!es) {
    bool received = false;
    // Waiting in slices of ten seconds lets an idle connection notice a cancellation between two
    // commands.
    if ((es = tr_poll_receive_timeout_e(tr, kCommandWaitUs, &received))) break;
    if ((es = bp_check_cancelled())) break;
    if (!received) continue;
    uint32_t word = 0;
    if ((es = tr_wait_for_eot_e(tr))) break;
    const std::string bytes = bp_admin::take(tr, 1);
    if (bytes.size() != 4) {
      es = errstack_create(BP_ERR_NETWORK_ARGUMENT, "A liberate command must be one u32 word on channel 1.");
      break;
    }
    word = en_get_be4(reinterpret_cast<const uint8_t*>(bytes.data()));
    bool ended = false;
    es = answer(tr, log, handle, word, &ended);
    // The wait has already been made in answer(), so the handle goes here even if the reply
    // failed, and the return keeps the stop and wait below from using it again.
    if (ended) {
      bp_handle_liberate_destroy(handle);
      if (es) {
        drop(log, es);
        return 2;
      }
      return 0;
    }
  }
  // Whatever ended the conversation, the run is stopped and waited for.
  es = errstack_chain(es, bp_handle_liberate_stop(handle));
  // Also reached when the run started but its reply could not be sent, as the loop is then not
  // entered. The handle is destroyed only after the wait, when the run no longer uses it.
  es = errstack_chain(es, bp_handle_liberate_wait(handle));
  bp_handle_liberate_destroy(handle);
  drop(log, es);
  return 2;
}
