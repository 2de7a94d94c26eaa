/*
 * Answers the tag requests waiting on a channel, one reply for each request, in the order they
 * arrive. Each round reads a request, asks the session to store a reference to the tag, turns the
 * outcome into a result code and writes the reply. The replies are collected and flushed once at
 * the end. The caller gets back the number of BLOBs found and the tag and corrupt flag of the last
 * request.
 */
#include "revireraz/lib/wire/bp_bnp4_tag_server.h"

#include <string>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_tag_reply.h"
#include "revireraz/lib/wire/bp_bnp4_tag_request.h"
#include "revireraz/lib/wire/bp_handle_store_parsed.h"

namespace {

constexpr uint64_t kReplicateDeferBlobTreeFlush = 153;
constexpr uint64_t kUpdateReplicatedBlobReferenceCounts = 157;

std::string hex_of(const bp_blob_tag* tag) {
  if (tag == nullptr) return "";
  char text[65];
  bp_blob_tag_to_hex(tag, text);
  return text;
}

std::string peer_of(bv_transact* tr) {
  rope* text = cs_peer_text(tr_get_clientsv(tr));
  // Copies the text while the rope still holds it.
  std::string s = rope_data(text);
  rope_destroy(text);
  return s;
}

// The BLOB of length 0 that the source has and the target lacks: made here.
error_stack* store_empty(bp::Bnp4Session* session, bv_log* log, const bp_blob_tag* tag) {
  bp_store_flags flags;
  bp_store_parsed_handle* handle = nullptr;
  if (error_stack* es = bp_handle_store_parsed_create(session, flags, log, &handle)) return es;
  error_stack* es = bp_handle_store_parsed_finish(handle, log, bp_blob_tag_get_bytes(tag), bp_blob_tag_get_length(tag));
  // The handle is destroyed whether or not the finish worked, and errors of both steps reach the
  // caller.
  return errstack_chain(es, bp_handle_store_parsed_destroy(handle, log));
}

}  // namespace

error_stack* bp_bnp4_tag_server_serve(bp::Bnp4Session* session, bv_transact* tr, uint32_t channel, bv_log* log,
                                      uint32_t version, uint64_t* handled, bool* corrupt, bp_blob_tag** tag,
                                      bv_observe_t* observe) {
  *handled = 0;
  bool answered = false;
  const bp_settings_t* settings = session->settings();
  while (tr_bytes_available(tr, channel) > 0) {
    // A cancel is no failure: its error is dropped, and the replies written so far are still
    // flushed below.
    if (error_stack* cancelled = bp_check_cancelled()) {
      errstack_destroy(cancelled);
      break;
    }
    bp_bnp4_tag_request request;
    if (error_stack* es = bp_bnp4_tag_request_read(&request, tr, channel)) return es;
    // The caller gets a copy, since the request's own tag is freed at the end of the round. The
    // copy of the round before is released first.
    if (*tag != nullptr) bp_blob_tag_destroy(*tag);
    *tag = request.tag != nullptr ? bp_blob_tag_copy(request.tag) : nullptr;
    *corrupt = (request.flags & 1) != 0;
    bp_statistics_add(session->statistics(), log, BP_STAT_TARGET_REPLICATE_COUNT, 1);
    if (observe != nullptr)
      bv_observe_add(observe, "Update Reference Counts on Target", request.reference_increment != 0 ? "Yes" : "No",
                     0);
    const bool defer = bp_settings_get_int(settings, kReplicateDeferBlobTreeFlush) == 1;
    const bool update = bp_settings_get_int(settings, kUpdateReplicatedBlobReferenceCounts) == 1;
    const std::string text = hex_of(request.tag);
    const uint8_t* bytes = request.tag != nullptr ? bp_blob_tag_get_bytes(request.tag) : nullptr;
    const uint64_t width = request.tag != nullptr ? bp_blob_tag_get_length(request.tag) : 0;
    bp_statistics_operation_t statistics;
    bp_statistics_operation_init(&statistics);
    // With the update setting off an increment of 0 is passed on, whatever the source asked for.
    error_stack* es = session->store_parsed_tag(log, bytes, width, update ? request.reference_increment : 0, defer,
                                                &statistics);
    // Stays in force for the branches that only set an error, so that a reply with an error says
    // failed.
    uint16_t result = BP_BNP4_TAG_FAILED;
    error_stack* reply_error = nullptr;
    bool found = false;
    if (es == nullptr) {
      BP_LOG(log, LOG_DEBUG,
             request.reference_increment != 0 ? "Replication matched and incremented BLOB %s."
                                              : "Replication matched BLOB %s.",
             text.c_str());
      found = true;
    } else if (errstack_code(es) == BP_ERR_NOT_FOUND || errstack_code(es) == BP_ERR_NOT_SUPPORTED) {
      BP_LOG(log, LOG_DEBUG,
             errstack_code(es) == BP_ERR_NOT_FOUND ? "Replication not present BLOB %s."
                                                   : "Store parsed tag not supported BLOB %s.",
             text.c_str());
      errstack_destroy(es);
      // The failed lookup counted as a store.
      bp_statistics_subtract(session->statistics(), log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
      // Only a BLOB with data has to be sent. An absent tag with length 100 is answered as not
      // present; with length 0 the empty BLOB is stored here and answered as present.
      if (request.blob_length != 0) {
        result = BP_BNP4_TAG_NOT_PRESENT;
      } else if (request.tag == nullptr) {
        reply_error = errstack_create(BP_ERR_BNP4_PROTOCOL, "Tag request without a BLOB tag.");
      } else if (error_stack* stored = store_empty(session, log, request.tag)) {
        BP_LOG(log, LOG_DEBUG, "Replication failed on BLOB %s.", text.c_str());
        reply_error = stored;
      } else {
        BP_LOG(log, LOG_DEBUG, "Replication stored BLOB %s.", text.c_str());
        found = true;
      }
    } else if (errstack_code(es) == BP_ERR_CORRUPT) {
      BP_LOG(log, LOG_DEBUG, "Replication matched corrupt BLOB %s.", text.c_str());
      errstack_destroy(es);
      result = BP_BNP4_TAG_CORRUPT;
    } else {
      reply_error = es;
    }
    if (found) {
      ++*handled;
      if (session->logs_blob_operations())
        BP_LOG(log, LOG_INFORMATION, "%s BLOB %s %s %s%s.",
               request.reference_increment != 0 ? "Replicated matching" : "Replicated skip reference", text.c_str(),
               "from", peer_of(tr).c_str(), "");
      bp_statistics_add(session->statistics(), log, BP_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE,
                        static_cast<int64_t>(request.blob_length));
      // With the update setting on, version 5 gets result 5 and version 3 gets result 1; with it
      // off, version 5 gets result 6.
      result = version < 4 ? BP_BNP4_TAG_PRESENT
                           : (update ? BP_BNP4_TAG_PRESENT_INCREMENTED : BP_BNP4_TAG_PRESENT_NOT_INCREMENTED);
    }
    // The reply is built from the request's tag and the error, so both are freed only after this
    // call.
    error_stack* written = bp_bnp4_tag_reply_write(request.tag, result, reply_error, tr, channel);
    if (reply_error != nullptr) errstack_destroy(reply_error);
    bp_bnp4_tag_request_clear(&request);
    answered = true;
    if (written != nullptr) {
      // A failed write ends the serving. If the transaction itself is still usable, the earlier
      // replies are flushed, and an error of that flush is added to the first one.
      if (!tr_has_error(tr)) written = errstack_chain(written, tr_flush_e(tr, channel));
      return written;
    }
  }
  if (answered && !tr_has_error(tr)) return tr_flush_e(tr, channel);
  return nullptr;
}
