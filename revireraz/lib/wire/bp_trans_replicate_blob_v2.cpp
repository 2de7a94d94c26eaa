/*
 * Carries both ends of two copy requests between a client and a server that has a connection to a
 * remote. A client half writes its request channel by channel, ends its turn, waits, and reads the
 * status pair before the reply channels. A server half waits for that turn to end, decodes the
 * channels, runs the copy over the remote connection and sends observations if they were asked
 * for. An ordinary run then goes through remote_lost and finish, in that order, because the first
 * may rewrite the error code that the second sends.
 */
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_bnp4_replicate.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_replicate.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {

// Applied on both ends: the server tests the source tag before a copy starts, the client tests the
// target tag that comes back.
constexpr size_t kTagLimit = 32;
// The server halves compare these three texts whole, so another spelling or an empty channel reads
// as the option being off.
const char* const kObservation = "RequestObservation";
const char* const kDontUpdate = "DontUpdateRefcounts";
const char* const kDontCompress = "DontCompress";

std::string yes_no(bool yes) { return yes ? "Yes" : "No"; }

// A kind outside the two hits BV_FAIL. parse_kind turns the same words back into numbers, so the
// two must change together.
const char* kind_name(uint32_t kind) {
  if (kind == BP_REPLICATE_KIND_BLOB) return "BLOB";
  if (kind == BP_REPLICATE_KIND_FILE) return "File";
  BV_FAIL("Unknown source replicate_blob_v2 type.");
  return "";
}

// A failed remote connection during a copy: the client learns it with its
// own code and the connection is given up.
int remote_lost(error_stack* es) {
  // Null and errors with other codes give 0 and stay unchanged, which keeps the client connection
  // open.
  if (es != nullptr && errstack_code(es) == BP_ERR_NETWORK) {
    errstack_set_code(es, BP_ERR_REPLICATION_NETWORK);
    return 2;
  }
  return 0;
}

// The common end of both server halves: status pair, optional reply
// channel, EOT and the end.
int finish(bv_transact* tr, bv_log* log, error_stack* es, int result, uint32_t reply_channel,
           const std::string& reply) {
  // The reply follows the status pair only if that was written, the copy succeeded and there are
  // bytes to send; an empty reply leaves its channel unwritten.
  error_stack* fatal = bp_trans_put_error_fields(tr, es, kStatus, kError);
  if (!fatal && !es && !reply.empty()) fatal = bp_admin::write_eoc(tr, reply_channel, reply);
  const int ended = bp_trans_serve_end(tr, log, fatal, es, result, kStatus, kError, true);
  // A 2 from the closing step wins; otherwise result stands, so a lost remote gives 2 even when
  // the client received the error without trouble.
  return ended == 2 ? 2 : result;
}

}  // namespace

// es carries the first error down the chain: each step runs only while it is null. out_tag is
// emptied at the start and filled in the last step, so an error return leaves it empty.
error_stack* bp_trans_replicate_blob(bv_transact* tr, uint32_t flags, const std::vector<uint8_t>& tag,
                                     std::vector<uint8_t>* out_tag, bv_observe_t* observe) {
  out_tag->clear();
  if (observe) {
    bp_bnp_observe_start_time(observe);
    bv_observe_add(observe, "Update Reference Counts on Target",
                   (flags & BP_REPLICATE_DONT_UPDATE_REFCOUNTS) ? "No" : "Yes", 0);
    bv_observe_add(observe, "Skip Compression", (flags & BP_REPLICATE_DONT_COMPRESS) ? "Yes" : "No", 0);
  }
  error_stack* es = tr_write_string_eoc_e(tr, 0, "ReplicateBLOB");
  if (!es) es = bp_admin::write_eoc(tr, 1, std::string(tag.begin(), tag.end()));
  if (!es) es = bp_admin::write_eoc(tr, 2, observe ? kObservation : "");
  if (!es) es = bp_admin::write_eoc(tr, 3, (flags & BP_REPLICATE_DONT_UPDATE_REFCOUNTS) ? kDontUpdate : "");
  if (!es) es = bp_admin::write_eoc(tr, 4, (flags & BP_REPLICATE_DONT_COMPRESS) ? kDontCompress : "");
  if (!es) es = bp_admin::write_eoc(tr, 5, yes_no(flags & BP_REPLICATE_SKIP_COMPACTION));
  if (!es) es = bp_admin::write_eoc(tr, 6, yes_no(flags & BP_REPLICATE_PULL));
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  const std::string target = bp_admin::take(tr, 2);
  // A failure here is held in es, since the transaction must be ended first; if the end fails too,
  // both errors are chained.
  if (observe && tr_bytes_available(tr, 3) > 0) es = bp_trans_observe_receive(tr, 3, observe);
  error_stack* ended = tr_end_e(tr);
  if (ended) return errstack_chain(es, bp_trans_network_error(tr, ended));
  if (es) return es;
  // A tag of 1 to 32 bytes passes; 0 or 33 bytes is an error even though the server reported
  // success.
  if (target.empty() || target.size() > kTagLimit)
    return errstack_create(BP_ERR_NETWORK, "The target tag of %zu bytes is not a BLOB tag.", target.size());
  out_tag->assign(target.begin(), target.end());
  return nullptr;
}

// Bad arguments and a missing remote become errors in es and not early returns, so the client gets
// them in the status pair.
int bp_trans_replicate_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, bp_client* remote) {
  if (error_stack* fatal = tr_wait_for_eot_e(tr)) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  const std::string tag_bytes = bp_admin::take(tr, 1);
  const bool observe_wanted = bp_admin::take(tr, 2) == kObservation;
  const bool dont_update = bp_admin::take(tr, 3) == kDontUpdate;
  const bool dont_compress = bp_admin::take(tr, 4) == kDontCompress;
  const bool skip_compaction = bp_admin::take(tr, 5) == "Yes";
  const bool pull = bp_admin::take(tr, 6) == "Yes";
  const std::vector<uint8_t> tag(tag_bytes.begin(), tag_bytes.end());
  bv_observe_t* observe = tr_get_observe(tr);
  if (observe) {
    bp_bnp_observe_start_time(observe);
    bp_bnp_observe_set(observe, bp_bnp_version_name(remote ? bp_client_get_bnp_version(remote) : 4), 5);
    bv_observe_add(observe, "Update Reference Counts on Target", dont_update ? "No" : "Yes", 0);
    bv_observe_add(observe, "Skip Compression", dont_compress ? "Yes" : "No", 0);
  }
  error_stack* es = nullptr;
  std::vector<uint8_t> target_tag;
  // The tag is tested before the remote, so a 40-byte tag gives the argument error even when
  // nothing is connected.
  if (tag.empty() || tag.size() > kTagLimit) {
    es = errstack_create(BP_ERR_INVALID_ARGUMENT, "A source tag of %zu bytes is not a BLOB tag.", tag.size());
  } else if (remote == nullptr || !bp_client_is_connected(remote)) {
    es = errstack_create(BP_ERR_STATE, "No remote connection.");
  } else {
    // The refcount flag is turned round, as both calls take "update" and not "don't update"; the
    // other two flags pass unchanged.
    es = pull ? bp_handle_replicate_pull(session, remote, log, tag, &target_tag, observe, !dont_update, dont_compress,
                                         skip_compaction)
              : bp_handle_replicate(session, remote, log, tag, &target_tag, observe, !dont_update, dont_compress,
                                    skip_compaction);
  }
  // Must come before finish: the client sees the code that es holds when the status pair is
  // written.
  const int result = remote_lost(es);
  error_stack* fatal = nullptr;
  // Sent after a success only, since the client stops at an error status and does not look at this
  // channel.
  if (!es && observe_wanted && observe) fatal = bp_trans_observe_send(tr, 3, observe);
  if (es) bp_replicate_error_add_tag(tag.data(), static_cast<uint32_t>(tag.size()), es);
  // The transfer's observations go; one the exchange never set is no failure.
  if (observe) errstack_discard(bp_bnp_observe_remove_all(observe));
  if (fatal) {
    if (es) errstack_destroy(es);
    return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  }
  return finish(tr, log, es, result, 2, std::string(target_tag.begin(), target_tag.end()));
}

// All values are made into strings first, so one loop can send them. A null target sends an empty
// name, zeros and "No".
error_stack* bp_trans_replicate_blob_v2(bv_transact* tr, uint32_t source_kind, const bp_replicate_source& source,
                                        const bp_store_options& options, const bp_store_flags& flags,
                                        uint32_t target_kind, const bp_replicate_target* target,
                                        bool dont_update_refcounts, bool extra, std::string* out_result,
                                        bv_observe_t* observe) {
  using bp_admin::be4;
  using bp_admin::be8;
  if (out_result) out_result->clear();
  const std::string source_name = kind_name(source_kind);
  const std::string target_name = kind_name(target_kind);
  // The array index is the channel number. A value inserted in the middle would shift the later
  // ones, which the server half reads by fixed number, such as 18 for the shift.
  const std::string channels[23] = {
      "ReplicateBLOBV2",
      source_name,
      source.name,
      be8(source.offset),
      be8(source.length),
      yes_no(source.direct),
      be4(source.block_size),
      be8(static_cast<uint64_t>(source.modification_time)),
      target_name,
      target ? target->name : "",
      be8(target ? target->offset : 0),
      yes_no(target && target->direct),
      be4(target ? target->block_size : 0),
      observe ? kObservation : "",
      dont_update_refcounts ? kDontUpdate : "",
      flags.skip_compression ? kDontCompress : "",
      yes_no(target && target->commit),
      yes_no(flags.skip_deduplication),
      be4(options.shift),
      yes_no(flags.check_data),
      be4(options.filter_kind),
      yes_no(extra),
      yes_no(flags.skip_compaction),
  };
  // The request needs 23 channels (a connection agrees on 32).
  if (tr_get_channel_count(tr) < 23)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "ReplicateBLOBV2 needs 23 channels; the connection has %u.",
                           tr_get_channel_count(tr));
  error_stack* es = nullptr;
  for (uint32_t c = 0; c < 23 && !es; ++c) es = bp_admin::write_eoc(tr, c, channels[c]);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  const std::string result = bp_admin::take(tr, 3);
  // Set before the observations are read and the transaction is ended, so a later error can return
  // with the result already stored.
  if (out_result) *out_result = result;
  if (observe && tr_bytes_available(tr, 4) > 0) es = bp_trans_observe_receive(tr, 4, observe);
  error_stack* ended = tr_end_e(tr);
  if (ended) return errstack_chain(es, bp_trans_network_error(tr, ended));
  return es;
}

namespace {

// The decoded request. The target's fields are filled for a File target only; for a BLOB target
// they keep their defaults and are not passed on.
struct V2 {
  uint32_t source_kind = 0, target_kind = 0;
  bp_replicate_source source;
  bp_replicate_target target;
  bp_store_options options;
  bp_store_flags flags;
  bool observe = false;
};

// A text that is not exactly width bytes gives 0, the same as a real zero. Where the difference
// counts, the caller tests the length itself.
uint64_t number(const std::string& bytes, size_t width) {
  uint64_t v = 0;
  return bp_admin::exact(bytes, width, &v) ? v : 0;
}

// 0 can mean an unknown word because the kinds are 1 and 2. The match is case sensitive, so "FILE"
// is unknown.
uint32_t parse_kind(const std::string& text) {
  if (text == "BLOB") return BP_REPLICATE_KIND_BLOB;
  if (text == "File") return BP_REPLICATE_KIND_FILE;
  return 0;
}

}  // namespace

int bp_trans_replicate_blob_v2_serve(bv_transact* tr, bv_log* log, bp_session_handle* session, bp_client* remote,
                                     const char* file_root) {
  // Once the kinds are known, errors stay in es and make the later branches fall through to
  // finish, so the client gets an answer.
  if (error_stack* fatal = tr_wait_for_eot_e(tr)) return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  std::string ch[23];
  // Channels the connection does not have read as missing.
  for (uint32_t c = 1; c < 23 && c < tr_get_channel_count(tr); ++c) ch[c] = bp_admin::take(tr, c);
  V2 v;
  v.source_kind = parse_kind(ch[1].substr(0, 255));
  v.target_kind = parse_kind(ch[8].substr(0, 255));
  if (v.source_kind == 0 || v.target_kind == 0) {
    // Not a request of this protocol: the connection is given up.
    BP_WIRE_LOG(log, LOG_SEVERE, "Unknown replication kind \"%s\" to \"%s\".", ch[1].substr(0, 255).c_str(),
                ch[8].substr(0, 255).c_str());
    return 2;
  }
  v.source.name = ch[2];
  v.source.offset = number(ch[3], 8);
  v.source.length = number(ch[4], 8);
  v.source.direct = ch[5] == "Yes";
  v.source.block_size = static_cast<uint32_t>(number(ch[6], 4));
  v.source.modification_time = static_cast<int64_t>(number(ch[7], 8));
  // number gives 0 for a missing or short field, which would pass for a time the client had sent,
  // so the unchecked value replaces it.
  if (ch[7].size() != 8) v.source.modification_time = BP_REPLICATE_MTIME_UNCHECKED;
  if (v.target_kind == BP_REPLICATE_KIND_FILE) {
    v.target.name = ch[9];
    v.target.offset = number(ch[10], 8);
    v.target.direct = ch[11] == "Yes";
    v.target.block_size = static_cast<uint32_t>(number(ch[12], 4));
    // Replaced before the block size check, so a direct target sent without a size is checked and
    // passed on as 512.
    if (v.target.block_size == 0) v.target.block_size = 512;
    v.target.commit = ch[16] == "Yes";
  }
  v.observe = ch[13] == kObservation;
  v.flags.skip_compression = ch[15] == kDontCompress ? 1 : 0;
  v.flags.skip_deduplication = ch[17] == "Yes" ? 1 : 0;
  // Keeps the low 16 bits: 0x00010003 becomes 3.
  v.options.shift = static_cast<uint32_t>(number(ch[18], 4) & 0xffff);
  v.flags.check_data = ch[19] == "Yes" ? 1 : 0;
  // A field of the wrong length means 1, not the 0 that number would give. Of a sent value the low
  // 8 bits count, so 0x00000102 becomes 2.
  v.options.filter_kind = ch[20].size() == 4 ? static_cast<uint8_t>(number(ch[20], 4)) : 1;
  v.flags.skip_compaction = ch[22] == "Yes" ? 1 : 0;
  v.flags.unfiltered = 0;
  bv_observe_t* observe = tr_get_observe(tr);
  error_stack* es = nullptr;
  // Block sizes matter for direct access only. The 512 is used for this check alone; a source size
  // of 0 is passed on as 0.
  if (v.source.direct) es = bp_param_check_block_size(v.source.block_size ? v.source.block_size : 512);
  if (!es && v.target_kind == BP_REPLICATE_KIND_FILE && v.target.direct)
    es = bp_param_check_block_size(v.target.block_size);
  // The feature bits are asked for only after the connection is known to be there, so the order of
  // the tests matters.
  const bool offers = remote != nullptr && bp_client_is_connected(remote) &&
                      bp_server_features_test(bp_client_get_server_features(remote),
                                              BP_SERVER_FEATURES_REPLICATE_BLOB_V2);
  std::string result;
  // Refused whatever the remote offers, hence tested first. After this a BLOB source implies a
  // File target, then a File target implies a File source, and File to BLOB is what remains.
  if (!es && v.source_kind == BP_REPLICATE_KIND_BLOB && v.target_kind == BP_REPLICATE_KIND_BLOB) {
    es = errstack_create(BP_ERR_NOT_SUPPORTED, "BNP3 has been removed and can no longer be selected.");
  } else if (!es && !offers) {
    es = errstack_create(BP_ERR_NOT_SUPPORTED, "Replicate file not supported.");
  } else if (!es && v.source_kind == BP_REPLICATE_KIND_BLOB) {
    const std::vector<uint8_t> tag(v.source.name.begin(), v.source.name.end());
    // The name channel holds raw tag bytes here; their number is checked against the session's
    // settings before the copy gets them.
    es = bp_check_tag_length(tag.size(), bp_session_handle_get_settings(session));
    if (!es)
      es = bp_replicate_blob_to_file(session, log, remote, tag, v.source.offset, v.source.length, v.target,
                                     observe);
  } else if (!es && v.target_kind == BP_REPLICATE_KIND_FILE) {
    es = bp_replicate_file_to_file(log, remote, file_root, v.source, v.target, observe);
  } else if (!es) {
    std::vector<uint8_t> tag;
    uint64_t stored = 0;
    es = bp_replicate_file_to_blob(log, remote, file_root, v.source, v.options, v.flags, &tag, &stored, observe);
    // Copied even after a failure; finish leaves the reply out whenever es is set.
    result.assign(tag.begin(), tag.end());
  }
  const int lost = remote_lost(es);
  error_stack* fatal = nullptr;
  if (!es && v.observe && observe) fatal = bp_trans_observe_send(tr, 4, observe);
  if (fatal) {
    if (es) errstack_destroy(es);
    return bp_trans_serve_end(tr, log, fatal, nullptr, 2, kStatus, kError);
  }
  return finish(tr, log, es, lost, 3, v.target_kind == BP_REPLICATE_KIND_BLOB ? result : std::string());
}
