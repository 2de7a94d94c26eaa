/*
 * Replicates one BLOB named by its tag, either by running the exchange in this process or by
 * having the session's server run it. The push and pull entry points pick the half by session
 * type: a local session works with the destination client, while a remote one packs its options
 * into flag bits and sends them over its own connection. Pull adds a feature test before any
 * request is built. An outcome is an error stack, or null with the copy's tag in *out_tag.
 */
#include "revireraz/lib/wire/bp_handle_replicate.h"

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_bnp4_replicate.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"

namespace {

error_stack* no_pull() {
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Replicate pull feature is not supported by remote server.");
}

}  // namespace

// Push and pull return nothing, so the request object carries the outcome: its error and result
// tag are read after the exchange and before it is destroyed. Every error return leaves *out_tag
// empty, since it is cleared first and filled only on success.
error_stack* bp_handle_replicate_bnp(bp_session_handle* session, bp_client* destination, bv_log* log,
                                     const std::vector<uint8_t>& tag, std::vector<uint8_t>* out_tag,
                                     bv_observe_t* observe, bool pull, bool update_reference_counts,
                                     bool no_compress, bool skip_compaction) {
  out_tag->clear();
  const bp_settings_t* remote = bp_client_get_server_settings(destination);
  BV_ASSERT(remote != nullptr, "NULL remote settings.");
  if (error_stack* es = bp_check_tag_length(tag.size(), bp_session_handle_get_settings(session))) return es;
  // Equal repository ids are taken to mean that source and destination are one pool, so the copy
  // is refused before a request exists.
  if (bp_settings_get_repository_id(bp_session_handle_get_settings(session)) ==
      bp_settings_get_repository_id(remote)) {
    error_stack* es = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #36F0D0AE.");
    errstack_add(es, "The source and destination revirerazs must not be the same.\n");
    return es;
  }
  BV_ASSERT(bp_client_get_bnp_version(destination) == BP_BNP_VERSION_4, "Invalid BNP version");
  // The request takes the complement of the destination's compression set. A set with low bits 101
  // is passed with low bits 010, and no_compress passes all 64 bits set, as if the destination had
  // an empty set.
  const uint64_t compression_set = no_compress ? ~uint64_t{0} : ~bp_client_get_compression_set(destination);
  const bool patterns = bp_server_features_test(bp_client_get_server_features(destination),
                                                BP_SERVER_FEATURES_PATTERN_BLOCKLETS);
  bp_replicate_request* r = bp_replicate_request_create(tag.data(), static_cast<uint32_t>(tag.size()),
                                                        compression_set, no_compress,
                                                        update_reference_counts ? 1 : 0, patterns);
  if (pull)
    bp_bnp4_replicate_pull(session, destination, r, skip_compaction, log, observe);
  else
    bp_bnp4_replicate_push(session, destination, r, skip_compaction, log, observe);
  error_stack* es = bp_replicate_request_get_error(r);
  // A push that never started may carry no error of its own. Without this test it would be
  // reported as a success with whatever result tag the request holds.
  if (!es && !pull && !bp_replicate_request_is_started(r))
    es = errstack_create(BP_ERR_STATE, "Unable to start replication");
  if (!es) *out_tag = bp_replicate_request_get_result_tag(r);
  bp_replicate_request_destroy(r);
  return es;
}

// Two options are inverted on the way: the flags name what not to do, so plain defaults (reference
// counts updated, compression on) give 0. A pull with update_reference_counts false sends the PULL
// and DONT_UPDATE_REFCOUNTS bits together.
error_stack* bp_handle_replicate_remote(bp_session_handle* session, const std::vector<uint8_t>& tag,
                                        std::vector<uint8_t>* out_tag, bv_observe_t* observe, bool pull,
                                        bool update_reference_counts, bool no_compress, bool skip_compaction) {
  uint32_t flags = 0;
  if (!update_reference_counts) flags |= BP_REPLICATE_DONT_UPDATE_REFCOUNTS;
  if (no_compress) flags |= BP_REPLICATE_DONT_COMPRESS;
  if (skip_compaction) flags |= BP_REPLICATE_SKIP_COMPACTION;
  if (pull) flags |= BP_REPLICATE_PULL;
  bp_client* client = bp_session_handle_get_client(session);
  return bp_trans_replicate_blob(bp_client_get_connection(client), flags, tag, out_tag, observe);
}

error_stack* bp_handle_replicate(bp_session_handle* session, bp_client* destination, bv_log* log,
                                 const std::vector<uint8_t>& tag, std::vector<uint8_t>* out_tag,
                                 bv_observe_t* observe, bool update_reference_counts, bool no_compress,
                                 bool skip_compaction) {
  switch (bp_session_handle_get_type(session)) {
    case BP_SESSION_LOCAL:
      return bp_handle_replicate_bnp(session, destination, log, tag, out_tag, observe, false,
                                     update_reference_counts, no_compress, skip_compaction);
    case BP_SESSION_REMOTE:
      // Neither destination nor log is passed on here; the request travels on the session's own
      // client connection.
      return bp_handle_replicate_remote(session, tag, out_tag, observe, false, update_reference_counts, no_compress,
                                        skip_compaction);
    default:
      BV_FAIL("Invalid handle type!");
      return nullptr;
  }
}

error_stack* bp_handle_replicate_pull(bp_session_handle* session, bp_client* destination, bv_log* log,
                                      const std::vector<uint8_t>& tag, std::vector<uint8_t>* out_tag,
                                      bv_observe_t* observe, bool update_reference_counts, bool no_compress,
                                      bool skip_compaction) {
  switch (bp_session_handle_get_type(session)) {
    case BP_SESSION_LOCAL:
      // For a local session the destination serves the BLOB, so its features decide. The remote
      // case below asks the session's own server instead.
      if (!bp_server_features_test(bp_client_get_server_features(destination), BP_SERVER_FEATURES_REPLICATE_PULL))
        return no_pull();
      return bp_handle_replicate_bnp(session, destination, log, tag, out_tag, observe, true,
                                     update_reference_counts, no_compress, skip_compaction);
    case BP_SESSION_REMOTE:
      if (!bp_session_handle_check_feature(session, BP_SERVER_FEATURES_REPLICATE_PULL)) return no_pull();
      return bp_handle_replicate_remote(session, tag, out_tag, observe, true, update_reference_counts, no_compress,
                                        skip_compaction);
    default:
      BV_FAIL("Invalid handle type!");
      return nullptr;
  }
}
