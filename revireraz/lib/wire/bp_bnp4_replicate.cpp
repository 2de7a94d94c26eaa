/*
 * Replicates BLOBs between two pools over one connection, as the sending side of a push, as the
 * receiving side of a pull, and as the source that answers a pull. A bp_replicate_request carries
 * the tag in and the state, error, acknowledged bytes and result tag out. The sending paths meet
 * in bp_bnp4_replicate, which asks by tag first when the pool's tag setting is below 2 and offers
 * menus of blocklets if the data is still needed. The entry points negotiate version and limits
 * beforehand and, where the connection still works, reset the channels afterwards so that it can
 * carry another request.
 */
#include "revireraz/lib/wire/bp_bnp4_replicate.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/bv_compress_set.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_bnp4_blocklet_server.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"
#include "revireraz/lib/wire/bp_bnp4_tag_reply.h"
#include "revireraz/lib/wire/bp_bnp4_tag_request.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

constexpr uint32_t kMagic1 = 0x699D7728;
constexpr uint32_t kMagic2 = 0xE7F17F54;
// The dead values are the bitwise complements of the live ones, so a destroyed request fails
// bp_replicate_request_check for as long as its memory still holds them.
constexpr uint32_t kDead1 = 0x966288D7;
constexpr uint32_t kDead2 = 0x180E80AB;

constexpr uint64_t kCompressionFunction = 5;
constexpr uint64_t kBlobTagSetting = 7;
constexpr uint64_t kReplicateSourceBufferSize = 64;
constexpr uint64_t kMenuCountSetting = 120;
constexpr uint64_t kPendingMenuSetting = 121;
// Taken off the source buffer setting before the rest is handed to the blocklet server; 393216
// bytes are 384 KiB.
constexpr uint64_t kBufferReserve = 393216;
// With all bits set no compression may be used: replicate_parsed then asks the blocklet server for
// plain data (-1). Any other value turns compression on.
constexpr uint64_t kAllPlain = ~uint64_t{0};

// Clamps a signed setting into 32 bits: -1 gives 0 and 5000000000 gives 4294967295. Callers that
// need at least one of something raise the 0 themselves.
uint32_t setting_u32(const bp_settings_t* s, uint64_t n) {
  const int64_t v = bp_settings_get_int(s, n);
  return v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX));
}

std::string hex_of(const std::vector<uint8_t>& tag) { return bp_tag_to_hex(tag); }

}  // namespace

// The state and outcome of one BLOB's replication. The replicate functions return nothing, so a
// caller learns of success or failure from state and error. The request owns its error stack, and
// the magics at both ends are what bp_replicate_request_check tests.
struct bp_replicate_request {
  uint32_t magic1 = kMagic1;
  std::vector<uint8_t> tag;
  // The tag the BLOB has on the target. It equals tag unless the target computed another one,
  // which is accepted when the pool's tag setting is 2.
  std::vector<uint8_t> result_tag;
  uint64_t compression_set = kAllPlain;
  bool skip_compression = false;
  // How many references the target is to add when it already has the BLOB; 0 adds none. It also
  // multiplies the bytes credited to the statistics in that case.
  uint32_t update_reference_counts = 1;
  bool pattern_blocklets = false;
  uint32_t state = BP_REPLICATE_NEW;
  error_stack* error = nullptr;
  // Unreduced blocklet lengths of the menus the target has answered, whether the data went over
  // the wire or was matched by hash. It stays 0 when the tag check alone settles the BLOB.
  uint64_t bytes_acknowledged = 0;
  // Filled in from the BLOB's properties once bp_bnp4_replicate has read them, and 0 until then.
  uint64_t blob_length = 0;
  uint32_t magic2 = kMagic2;
};

// Copies the tag bytes, so the caller's buffer need not outlive the call. The caller releases the
// request with bp_replicate_request_destroy.
bp_replicate_request* bp_replicate_request_create(const uint8_t* tag, uint32_t width, uint64_t compression_set,
                                                  bool skip_compression, uint32_t update_reference_counts,
                                                  bool pattern_blocklets) {
  auto* r = new bp_replicate_request();
  r->tag.assign(tag, tag + width);
  r->compression_set = compression_set;
  r->skip_compression = skip_compression;
  r->update_reference_counts = update_reference_counts;
  r->pattern_blocklets = pattern_blocklets;
  return r;
}

void bp_replicate_request_check(const bp_replicate_request* r) {
  BV_ASSERT(r != nullptr, "NULL replicate request.");
  BV_ASSERT(r->magic1 == kMagic1, "MAG1 replicate request.");
  BV_ASSERT(r->magic2 == kMagic2, "MAG2 replicate request.");
}

// Accepts NULL. The error stack goes with the request, so a caller that wants to keep it takes a
// copy through bp_replicate_request_get_error first.
void bp_replicate_request_destroy(bp_replicate_request* r) {
  if (r == nullptr) return;
  bp_replicate_request_check(r);
  if (r->error) errstack_destroy(r->error);
  r->magic1 = kDead1;
  r->magic2 = kDead2;
  delete r;
}

bool bp_replicate_request_is_started(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->state != BP_REPLICATE_NEW;
}
uint32_t bp_replicate_request_get_state(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->state;
}
const std::vector<uint8_t>& bp_replicate_request_get_tag(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->tag;
}
const std::vector<uint8_t>& bp_replicate_request_get_result_tag(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->result_tag;
}
// Returns a copy that the caller must destroy, or NULL when nothing failed; the request keeps its
// own stack.
error_stack* bp_replicate_request_get_error(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->error ? errstack_copy(r->error) : nullptr;
}
bool bp_replicate_request_get_pattern_blocklets(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->pattern_blocklets;
}
uint64_t bp_replicate_request_bytes_acknowledged(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->bytes_acknowledged;
}
uint64_t bp_replicate_request_blob_length(const bp_replicate_request* r) {
  bp_replicate_request_check(r);
  return r->blob_length;
}

// Adds a line of context to a stack that stays the caller's and must not be NULL. Without a tag
// the line just omits it.
void bp_replicate_error_add_tag(const uint8_t* tag, uint32_t width, error_stack* es) {
  BV_ASSERT(es != nullptr, "error stack is NULL");
  if (tag == nullptr || width == 0) {
    errstack_add(es, "Failed to replicate.");
    return;
  }
  errstack_add(es, "Failed to replicate BLOB %s.", hex_of(std::vector<uint8_t>(tag, tag + width)).c_str());
}

namespace {

// Copies the text out of the rope before destroying it, so the returned string stands on its own.
std::string peer_of(bv_transact* tr) {
  rope* peer = cs_peer_text(tr_get_clientsv(tr));
  std::string text = rope_data_const(peer);
  rope_destroy(peer);
  return text;
}

// A failure of the connection itself is a network failure (10021),
// whatever the layer that met it said.
error_stack* as_network(bv_transact* tr, error_stack* es) {
  // A stack that already has the network code is kept with its text. Otherwise, once the
  // transaction has failed, the given stack is destroyed and replaced, so callers must go on with
  // the returned pointer and not with the one they passed.
  if (es == nullptr || !tr_has_error(tr) || errstack_code(es) == BP_ERR_NETWORK) return es;
  errstack_destroy(es);
  return bp_trans_exception_to_error(tr);
}

// Takes ownership of es and drops any earlier error, so the request holds the latest one. The
// caller must not destroy or read es afterwards.
void fail(bp_replicate_request* r, error_stack* es, uint32_t state) {
  if (r->error) errstack_destroy(r->error);
  r->error = es;
  r->state = state;
}

// Waits for one parcel, at most the connection's I/O limit.
error_stack* receive_bounded(bv_transact* tr) {
  // The limit is in milliseconds and the poll takes microseconds, so 30000 becomes 30000000; a
  // limit of 0 is passed as -1. One parcel may belong to a channel other than the one the caller
  // waits for, so callers look at tr_bytes_available again after a successful return.
  const uint64_t limit_ms = cs_get_timeout(tr_get_clientsv(tr));
  bool received = false;
  if (error_stack* es = tr_poll_receive_timeout_e(tr, limit_ms ? static_cast<int64_t>(limit_ms) * 1000 : -1, &received))
    return es;
  if (received) return nullptr;
  // A server shutting down also ends the wait without a parcel. Testing for it first keeps it from
  // being reported as a silent peer.
  if (ms_termination_requested()) return errstack_create(BP_ERR_CANCELLED, "The server is terminating.");
  return errstack_create(BP_ERR_NETWORK, "The replication peer sent nothing for %lu ms.",
                         static_cast<unsigned long>(limit_ms));
}

// Missing settings on either side count as different, so replication is refused when the peer's
// settings are not known.
bool same_settings(const bp_settings_t* a, const bp_settings_t* b) {
  uint32_t differing = 0;
  return a != nullptr && b != nullptr && bp_settings_compare(a, b, 1, &differing);
}

error_stack* different_settings() {
  error_stack* es = errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported.");
  errstack_add(es, "BNP4 only supports same settings replicate.");
  return es;
}

error_stack* local_pool(bp_session_handle* session, bp::Bnp4Session** out) {
  return bp_revireraz_bnp4_session(bp_session_handle_get_local(session), out);
}

// Byte counters of the connection as they stood at the start. The connection may have carried
// other requests before, so the observer is shown the difference and not the totals.
struct Observed {
  bv_observe_t* observe = nullptr;
  bv_client_server* cs = nullptr;
  uint64_t sent = 0, received = 0;
};

// The menus: offers the blocklets, serves their data, checks the replies.
error_stack* replicate_parsed(bp::Bnp4Session* pool, bv_transact* tr, uint32_t version, uint32_t menu_count,
                              uint32_t pending_menus, uint64_t buffer_size, bp_replicate_request* request,
                              bool unfiltered, bv_log* log) {
  bp::ParsedRetrieve* raw = nullptr;
  if (error_stack* es = pool->create_parsed_retrieve(request->tag.data(), request->tag.size(),
                                                     request->compression_set, log, &raw))
    return es;
  std::unique_ptr<bp::ParsedRetrieve> retrieve(raw);
  // A request that allows no compression passes -1 for plain data; otherwise the pool's own
  // compression function is used.
  const bool compressed = request->compression_set != kAllPlain;
  const int32_t compression =
      compressed ? static_cast<int32_t>(bp_settings_get_int(pool->settings(), kCompressionFunction)) : -1;
  bp_bnp4_blocklet_server* server = nullptr;
  if (error_stack* es = bp_bnp4_blocklet_server_create(pool, tr, BP_BNP4_CHANNEL_BLOCKLET, log, version, compression,
                                                       retrieve.get(), buffer_size, &server))
    return es;
  // With a count of 0 the loop below is skipped: no menu goes out, and the result tag stays empty
  // for bp_bnp4_replicate to fill in.
  const uint64_t total = retrieve->blocklet_count();
  // Under setting 2 the target's tag may differ from the source's, so the final reply's tag is
  // taken over as the result instead of being compared.
  const bool sequence_tags = bp_settings_get_int(pool->settings(), kBlobTagSetting) == 2;
  bp_statistics_t* stats = pool->statistics();
  // Menus sent but not yet answered, oldest first. Replies must come in the same order, which is
  // why each is checked against the front.
  std::deque<bp_bnp4_menu_request*> queue;
  // Both count blocklets from the start of the BLOB. The queue covers the range from acknowledged
  // up to offered.
  uint64_t offered = 0, acknowledged = 0;
  error_stack* es = nullptr;
  while (total > 0 && es == nullptr && (acknowledged < total || !queue.empty())) {
    bool wrote = false;
    // Keeps up to pending_menus menus outstanding so that the target need not wait a round trip
    // for each. A limit of 0 is raised to 1, since the loop could otherwise make no progress.
    while (es == nullptr && queue.size() < std::max<uint32_t>(pending_menus, 1) && offered < total) {
      // The last menu takes what is left: 2500 blocklets with a menu_count of 1000 go out as 1000,
      // 1000 and 500, with first indexes 0, 1000 and 2000. The first is marked by offered == 0 and
      // the third by offered + n == total.
      const uint64_t n = std::min<uint64_t>(total - offered, std::max<uint32_t>(menu_count, 1));
      std::vector<bp_parsed_blocklet> blocklets;
      es = retrieve->list(n, &blocklets, log);
      // Fewer blocklets than the BLOB lists: its pool is damaged.
      if (!es && blocklets.size() != n) es = errstack_create(BP_ERR_CORRUPT, "Blob blocklet count off.");
      if (es) break;
      bp_bnp4_menu_request* menu = bp_bnp4_menu_request_new(
          true, request->skip_compression, offered == 0, false, offered + n == total, compressed, unfiltered,
          std::move(blocklets), static_cast<uint32_t>(offered), bp_blob_tag_create(request->tag.data(), request->tag.size()),
          request->blob_length);
      es = bp_bnp4_menu_request_write(menu, version, tr, BP_BNP4_CHANNEL_MENU, log, nullptr);
      // Queued even when the write failed, so that the clean-up at the end destroys it.
      queue.push_back(menu);
      offered += n;
      wrote = true;
    }
    // One flush covers all the menus written in this round. Without it the wait below could be for
    // replies to menus that have not left yet.
    if (!es && wrote) es = tr_flush_e(tr, BP_BNP4_CHANNEL_MENU);
    if (!es) es = bp_check_cancelled();
    if (es) {
      // The blocklet server is told why the exchange stops, while es itself is still returned from
      // here.
      bp_bnp4_blocklet_server_set_error(server, es);
      break;
    }
    // Blocks only when no job is open and neither channel has input. Waiting with a job open would
    // hold back data the target may need before it can answer a menu.
    if (bp_bnp4_blocklet_server_job_count(server) == 0 && tr_bytes_available(tr, BP_BNP4_CHANNEL_MENU) == 0 &&
        tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) == 0)
      es = receive_bounded(tr);
    if (!es) {
      // Data already being read is answered first, oldest job first; new requests are started here
      // only when no started job is waiting.
      if (bp_bnp4_blocklet_server_started_count(server) > 0)
        es = bp_bnp4_blocklet_server_reply_oldest(server);
      else if (bp_bnp4_blocklet_server_unstarted_count(server) > 0 ||
               tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) > 0)
        es = bp_bnp4_blocklet_server_serve(server);
      // Requests that came meanwhile join the queue of jobs.
      if (!es && tr_bytes_available(tr, BP_BNP4_CHANNEL_BLOCKLET) > 0) es = bp_bnp4_blocklet_server_serve(server);
    }
    // Takes all the replies that have arrived, since each one frees a place in the queue for
    // another menu.
    while (!es && tr_bytes_available(tr, BP_BNP4_CHANNEL_MENU) > 0) {
      bp_bnp4_menu_reply* reply = nullptr;
      if ((es = bp_bnp4_menu_reply_read(&reply, tr, BP_BNP4_CHANNEL_MENU, log))) break;
      // The checks run from the target's own error to the reply's place, its tag and its match
      // with the oldest menu. The first that fails decides the error, and nothing is counted for
      // that reply.
      if (reply->error) {
        // Copied because the reply, which owns the original, is destroyed at the end of this pass.
        es = errstack_copy(reply->error);
      } else if (reply->first_index != acknowledged) {
        // Replies must follow on without gaps: after 1000 acknowledged blocklets the next reply
        // has to start at 1000.
        es = errstack_create(BP_ERR_STATE, "Failed to verify offset.");
      } else if (reply->final && reply->tag == nullptr) {
        es = errstack_create(BP_ERR_STATE, "Menu blob tag NULL.");
      } else if (reply->final && !sequence_tags &&
                 (bp_blob_tag_get_length(reply->tag) != request->tag.size() ||
                  !bp_blob_tag_bytes_equal(bp_blob_tag_get_bytes(reply->tag), request->tag.data(),
                                           request->tag.size()))) {
        es = errstack_create(BP_ERR_STATE, "Failed to verify replicated BLOB tag.");
      } else if (queue.empty() || queue.front()->first_index != reply->first_index) {
        es = bp_bnp4_error("Failed to reconcile offset.");
      } else if (queue.front()->blocklets.size() != reply->count) {
        es = bp_bnp4_error("Failed to reconcile blocklet count.");
      }
      if (!es) {
        acknowledged += reply->count;
        // Bytes are counted for the whole menu, matched blocklets included; matched tells how many
        // of them needed no data.
        uint64_t matched = 0, bytes = 0;
        for (const auto& e : reply->entries)
          if (e.disposition == BP_BNP4_MATCHED) ++matched;
        for (const auto& b : queue.front()->blocklets) bytes += b.length;
        request->bytes_acknowledged += bytes;
        bp_statistics_add_triple(stats, log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE, static_cast<int64_t>(bytes),
                                 BP_STAT_REPLICATE_BLOCKLETS_SENT, static_cast<int64_t>(reply->count),
                                 BP_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT, static_cast<int64_t>(matched));
        bp_bnp4_menu_request_destroy(queue.front());
        queue.pop_front();
        // Reached with the reply to the last menu, so a result tag is recorded only after all the
        // blocklets are acknowledged.
        if (acknowledged == total && reply->tag != nullptr)
          request->result_tag.assign(bp_blob_tag_get_bytes(reply->tag),
                                     bp_blob_tag_get_bytes(reply->tag) + bp_blob_tag_get_length(reply->tag));
      }
      bp_bnp4_menu_reply_destroy(reply);
    }
  }
  // While menus are still to come and the connection works, the target has to be told that they
  // will not. A failure of that cancel is added to the original error as text, so the original
  // code is what the caller sees.
  if (es != nullptr && !tr_has_error(tr) && offered < total) {
    if (error_stack* cancel = bp_bnp4_cancel_exchange(tr, es)) {
      errstack_add(es, "%s", errstack_to_text(cancel, kErrstackSingleLine));
      errstack_destroy(cancel);
    }
  } else if (es == nullptr && !queue.empty()) {
    es = errstack_create(BP_ERR_INTERNAL, "Replicate ended prematurely.");
  }
  // After an error menus may remain unanswered; on success the queue is empty here.
  for (bp_bnp4_menu_request* m : queue) bp_bnp4_menu_request_destroy(m);
  // Must come before the return, because the server was given a plain pointer to the retrieve,
  // which its unique_ptr destroys when the function is left.
  bp_bnp4_blocklet_server_destroy(server);
  return es;
}

}  // namespace

void bp_bnp4_replicate(bp_session_handle* session, bp::Bnp4Session* pool, bv_transact* tr, uint32_t version,
                       bp_replicate_request* r, uint32_t menu_count, uint32_t pending_menus, uint64_t buffer_size,
                       bv_observe_t* observe, bv_log* log) {
  // The state moves from started to tag done or tag failed, or through sending to done or send
  // failed. The version and limits must be agreed with the peer before the call, and resetting the
  // channels afterwards is left to the caller.
  bp_replicate_request_check(r);
  bp_blob_properties props;
  if (error_stack* es = bp_blob_properties_get(session, log, r->tag.data(), static_cast<uint32_t>(r->tag.size()),
                                               &props))
    return fail(r, es, BP_REPLICATE_TAG_FAILED);
  r->blob_length = props.length;
  if (props.flags & BP_BLOB_FLAG_CORRUPT)
    BP_WIRE_LOG(log, LOG_WARNING, "Source BLOB %s is corrupt, attempting to replicate anyway.", props.tag.c_str());
  Observed watch;
  watch.cs = tr_get_clientsv(tr);
  watch.sent = cs_get_bytes_sent(watch.cs);
  watch.received = cs_get_bytes_received(watch.cs);
  watch.observe = observe;
  if (observe) {
    bp_bnp_observe_start_time(observe);
    bv_observe_add(observe, "Replication Target", peer_of(tr).c_str(), 0);
    bp_bnp_observe_set(observe, "BNP4", 5);
    bp_bnp_observe_tag(observe, r->tag.data(), static_cast<uint32_t>(r->tag.size()));
    bp_bnp_observe_set(observe, std::to_string(props.length).c_str(), 1);
    bv_observe_add(observe, "Compressed Blocklets Enabled", r->compression_set != kAllPlain ? "Yes" : "No", 0);
    bv_observe_add(observe, "Update Reference Counts on Target", r->update_reference_counts ? "Yes" : "No", 0);
    bv_observe_add(observe, "Skip Compression", r->skip_compression ? "Yes" : "No", 0);
  }
  bp_statistics_add(pool->statistics(), log, BP_STAT_SOURCE_REPLICATE_COUNT, 1);
  r->state = BP_REPLICATE_STARTED;
  error_stack* es = nullptr;
  // Stays true when the tag exchange is skipped, so a pool with tag setting 2 goes straight to the
  // menus.
  bool need_menus = true;
  if (bp_settings_get_int(pool->settings(), kBlobTagSetting) < 2) {
    bp_bnp4_tag_request request;
    bp_bnp4_tag_request_init(&request, (props.flags & BP_BLOB_FLAG_CORRUPT) != 0, r->update_reference_counts,
                             bp_blob_tag_create(r->tag.data(), r->tag.size()), props.length);
    es = bp_bnp4_tag_request_write(&request, tr, BP_BNP4_CHANNEL_TAG);
    // Cleared whether or not the write succeeded, as the request holds the tag made for it.
    bp_bnp4_tag_request_clear(&request);
    if (!es) es = tr_flush_e(tr, BP_BNP4_CHANNEL_TAG);
    while (!es && tr_bytes_available(tr, BP_BNP4_CHANNEL_TAG) == 0) es = receive_bounded(tr);
    bp_bnp4_tag_reply* reply = nullptr;
    if (!es) es = bp_bnp4_tag_reply_read(&reply, tr, BP_BNP4_CHANNEL_TAG);
    if (!es) {
      // The reply must name the very BLOB that was asked about; its result is not looked at
      // otherwise.
      if (reply->tag == nullptr || bp_blob_tag_get_length(reply->tag) != r->tag.size() ||
          !bp_blob_tag_bytes_equal(bp_blob_tag_get_bytes(reply->tag), r->tag.data(), r->tag.size())) {
        es = bp_bnp4_error("Unexpected BLOB tag.");
      } else if (reply->result == BP_BNP4_TAG_FAILED) {
        es = reply->error ? errstack_copy(reply->error) : bp_bnp4_error("Invalid replicate tag result.");
      } else if (reply->result == BP_BNP4_TAG_PRESENT || reply->result == BP_BNP4_TAG_PRESENT_INCREMENTED ||
                 reply->result == BP_BNP4_TAG_PRESENT_NOT_INCREMENTED) {
        // The target has the BLOB already, so no blocklet is sent and its tag is the result.
        need_menus = false;
        r->result_tag = r->tag;
        // The data counts as sent once for each reference added: a BLOB of 1000000 bytes with 2
        // references adds 2000000.
        if (r->update_reference_counts)
          bp_statistics_add(pool->statistics(), log, BP_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                            static_cast<int64_t>(props.length * r->update_reference_counts));
      } else if (reply->result != BP_BNP4_TAG_NOT_PRESENT && reply->result != BP_BNP4_TAG_CORRUPT) {
        // Not present and corrupt are the two answers that fall through to the menus; a result
        // outside the known ones ends the exchange.
        es = bp_bnp4_error("Invalid replicate tag result.");
      }
    }
    if (reply) bp_bnp4_tag_reply_destroy(reply);
    // When the menus are still needed the state is left at started, and the next block moves it
    // on.
    if (es) r->state = BP_REPLICATE_TAG_FAILED;
    else if (!need_menus) r->state = BP_REPLICATE_TAG_DONE;
  }
  if (!es && need_menus) {
    r->state = BP_REPLICATE_SENDING;
    es = replicate_parsed(pool, tr, version, menu_count, pending_menus, buffer_size, r,
                          (props.flags & BP_BLOB_FLAG_UNFILTERED) != 0, log);
    r->state = es ? BP_REPLICATE_SEND_FAILED : BP_REPLICATE_DONE;
    // An empty BLOB the target lacked was made by its tag check.
    if (!es && r->result_tag.empty()) r->result_tag = r->tag;
  }
  // Corruption that the BLOB's properties mark as transient is reported under the temporarily
  // unavailable code. The original messages stay in the stack below the added line.
  if (es && errstack_code(es) == BP_ERR_CORRUPT && props.transient) {
    BP_WIRE_LOG(log, LOG_INFORMATION, "Transient Revireraz issues prevented replicating BLOB %s.", props.tag.c_str());
    errstack_set_code(es, BP_ERR_TEMPORARILY_UNAVAILABLE);
    errstack_add(es, "Transient Revireraz issues prevented replicating BLOB %s.", props.tag.c_str());
  }
  if (observe) {
    bp_bnp_observe_set(observe, std::to_string(cs_get_bytes_sent(watch.cs) - watch.sent).c_str(), 3);
    bp_bnp_observe_set(observe, std::to_string(cs_get_bytes_received(watch.cs) - watch.received).c_str(), 4);
    bp_bnp_observe_set(observe, std::to_string(props.length).c_str(), 2);
  }
  if (es) {
    // The state already names the phase that failed, so it is passed back to fail unchanged.
    const uint32_t state = r->state;
    fail(r, as_network(tr, es), state);
  }
}

namespace {
// What both directions check first: pools of the same settings. False with
// the request failed.
bool same_settings_as_target(bp_session_handle* session, bp_client* client, bp_replicate_request* r) {
  bp_replicate_request_check(r);
  if (same_settings(bp_session_handle_get_settings(session), bp_client_get_server_settings(client))) return true;
  fail(r, different_settings(), 0);
  return false;
}

// The local pool's BNP4 side; false with the request failed.
bool pool_of(bp_session_handle* session, bp_replicate_request* r, bp::Bnp4Session** pool) {
  bp_replicate_request_check(r);
  if (error_stack* es = local_pool(session, pool)) {
    fail(r, es, 0);
    return false;
  }
  return true;
}
}  // namespace

void bp_bnp4_replicate_push(bp_session_handle* session, bp_client* client, bp_replicate_request* r,
                            bool skip_compaction, bv_log* log, bv_observe_t* observe) {
  // On different settings the request has failed already and nothing has been written to the
  // connection.
  if (same_settings_as_target(session, client, r))
    bp_bnp4_replicate_push_over(session, bp_client_get_connection(client), r, skip_compaction, log, observe);
}

void bp_bnp4_replicate_pull(bp_session_handle* session, bp_client* client, bp_replicate_request* r,
                            bool skip_compaction, bv_log* log, bv_observe_t* observe) {
  if (same_settings_as_target(session, client, r))
    bp_bnp4_replicate_pull_over(session, bp_client_get_connection(client), r, skip_compaction, log, observe);
}

void bp_bnp4_replicate_push_over(bp_session_handle* session, bv_transact* tr, bp_replicate_request* r,
                                 bool skip_compaction, bv_log* log, bv_observe_t* observe) {
  // Settings are not compared here; bp_bnp4_replicate_push does that before it calls, and other
  // callers must have settled it too.
  bp::Bnp4Session* pool = nullptr;
  if (!pool_of(session, r, &pool)) return;
  // Read before anything is written, so a BLOB that cannot be found fails without disturbing the
  // connection. The flags are needed now for the unfiltered option; bp_bnp4_replicate reads the
  // properties again for its own use.
  bp_blob_properties props;
  if (error_stack* es = bp_blob_properties_get(session, log, r->tag.data(), static_cast<uint32_t>(r->tag.size()),
                                               &props))
    return fail(r, es, 0);
  const uint32_t options = (skip_compaction ? BP_BNP4_OPTION_SKIP_COMPACTION : 0) |
                           (r->skip_compression ? BP_BNP4_OPTION_SKIP_COMPRESSION : 0) |
                           ((props.flags & BP_BLOB_FLAG_UNFILTERED) ? BP_BNP4_OPTION_UNFILTERED : 0);
  error_stack* es = bp_bnp4_write_client_message(tr, BP_BNP4_CHANNEL_CONTROL, options, BP_BNP4_VERSION);
  if (!es) es = tr_write_string_eoc_e(tr, BP_BNP4_CHANNEL_COMMAND, "BNP4Server");
  // Stays 0 until the target has answered, and the error path below uses that to decide whether
  // there is an exchange to cancel.
  uint32_t version = 0;
  if (!es) es = bp_bnp4_read_answer(tr, &version);
  if (!es) {
    BP_WIRE_LOG(log, LOG_DEBUG, "BNP4 version in use %s%u", "BNP4Server_V", version);
    // The target may answer with an older version down to 2, but with none newer than the one
    // offered.
    if (version < 2 || version > BP_BNP4_VERSION) es = bp_bnp4_error("Incompatible BNP4 version.");
  }
  // Done after a refusal too, provided the connection works, and any failure is chained to the
  // error already held.
  if (!tr_has_error(tr)) es = errstack_chain(es, tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND));
  uint32_t pending = 0, menu_count = 0, header_version = 0;
  if (!es) es = bp_bnp4_get_server_configuration(tr, BP_BNP4_CHANNEL_CONTROL, &pending, &menu_count, &header_version);
  if (es) {
    // A target that answered with a version it cannot speak is told so;
    // once it has answered the cancel, what else it sent (its
    // configuration) is dropped with the exchange.
    if (version != 0 && !tr_has_error(tr)) {
      error_stack* cancel = bp_bnp4_cancel_exchange(tr, es);
      if (cancel == nullptr) cancel = bp_bnp4_reset_channels(tr);
      // A failure while cleaning up is dropped so that the request reports the reason for the
      // refusal.
      errstack_discard(cancel);
    }
    return fail(r, as_network(tr, es), 0);
  }
  const bp_settings_t* settings = pool->settings();
  // The smaller of the target's limit and the local setting applies, with the local one counted as
  // at least 1. A target limit of 8 with a local setting of 0 gives 1; a target limit of 0 stays 0
  // here and is raised to 1 in replicate_parsed.
  pending = std::min(pending, std::max<uint32_t>(setting_u32(settings, kPendingMenuSetting), 1));
  menu_count = std::min(menu_count, std::max<uint32_t>(setting_u32(settings, kMenuCountSetting), 1));
  const uint64_t source_buffer = static_cast<uint64_t>(bp_settings_get_int(settings, kReplicateSourceBufferSize));
  // A setting of 1048576 leaves 655360. One from 0 up to the reserve gives 0, where a plain
  // unsigned subtraction would wrap around to a huge size.
  const uint64_t buffer = source_buffer > kBufferReserve ? source_buffer - kBufferReserve : 0;
  bp_bnp4_replicate(session, pool, tr, version, r, menu_count, pending, buffer, observe, log);
  // The exchange is over (in order, or refused with the cancel request):
  // the transaction carries the next request.
  if (!tr_has_error(tr) && (r->error == nullptr || errstack_code(r->error) != BP_ERR_NETWORK))
    errstack_discard(bp_bnp4_reset_channels(tr));
}

void bp_bnp4_replicate_pull_over(bp_session_handle* session, bv_transact* tr, bp_replicate_request* r,
                                 bool skip_compaction, bv_log* log, bv_observe_t* observe) {
  // Here the local pool is the target: it asks for the BLOB by tag, and the peer answers as
  // bp_bnp4_source_accept does.
  bp::Bnp4Session* pool = nullptr;
  if (!pool_of(session, r, &pool)) return;
  r->state = BP_REPLICATE_STARTED;
  bp_blob_tag* tag = bp_blob_tag_create(r->tag.data(), r->tag.size());
  // The mask tells the source which compression functions can be read here; the source inverts it
  // for its own request.
  error_stack* es = bp_bnp4_write_pull_request(tr, BP_BNP4_CHANNEL_CONTROL, r->skip_compression ? 1 : 0,
                                               BP_BNP4_VERSION, BP_BNP4_DEFAULT_PENDING_MENUS,
                                               BP_BNP4_DEFAULT_MENU_COUNT, bv_compress_set_supported_mask(), tag);
  bp_blob_tag_destroy(tag);
  if (!es) es = tr_write_string_eoc_e(tr, BP_BNP4_CHANNEL_COMMAND, "BNP4Source");
  if (!es) es = tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND);
  uint16_t version = 0;
  uint32_t flags = 0;
  if (!es) es = bp_bnp4_read_pull_reply(tr, BP_BNP4_CHANNEL_CONTROL, &version, &flags);
  if (!es) {
    BP_WIRE_LOG(log, LOG_DEBUG, "BNP4 version in use %s%u", "BNP4Source_V", static_cast<unsigned>(version));
    if (version < 2 || version > BP_BNP4_VERSION) es = bp_bnp4_error("Incompatible BNP4 version.");
  }
  if (!es) es = tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND);
  if (es) {
    if (!tr_has_error(tr)) errstack_discard(bp_bnp4_reset_channels(tr));
    return fail(r, as_network(tr, es), BP_REPLICATE_TAG_FAILED);
  }
  bp_store_flags store;
  store.skip_compaction = skip_compaction ? 1 : 0;
  store.skip_compression = r->skip_compression ? 1 : 0;
  // Bit 0 of the reply's flags is what bp_bnp4_source_accept sets for an unfiltered source BLOB,
  // so the copy is stored the same way.
  store.unfiltered = (flags & 1) ? 1 : 0;
  store.settings_budget = 0;
  store.reference_count = 1;
  // At most the number announced in the pull request, at least 1, and in between as the pool's own
  // setting says.
  const uint32_t pending = std::min<uint32_t>(BP_BNP4_DEFAULT_PENDING_MENUS,
                                              std::max<uint32_t>(setting_u32(pool->settings(), kPendingMenuSetting), 1));
  std::string tag_text;
  // Set by the target run; after a failure it decides whether the channels are reset for further
  // use.
  bool orderly = false;
  r->state = BP_REPLICATE_SENDING;
  es = bp_bnp4_target_run(pool, tr, pending, store, version, &tag_text, observe, log, &orderly);
  if (!es) {
    // The request's own tag stands in when the run gave no tag text or one that does not parse at
    // the expected width.
    if (tag_text.empty() || !bp_tag_from_hex(tag_text, static_cast<uint32_t>(r->tag.size()), &r->result_tag))
      r->result_tag = r->tag;
    r->state = BP_REPLICATE_DONE;
  } else {
    fail(r, as_network(tr, es), BP_REPLICATE_SEND_FAILED);
  }
  // The stack has passed to fail by now and may have been replaced, so es may be compared with
  // NULL here but not read.
  if ((es == nullptr || orderly) && !tr_has_error(tr)) errstack_discard(bp_bnp4_reset_channels(tr));
}

// Returns 0 when the connection can go on with another request, which includes a BLOB that was not
// found but properly refused, and 2 after a logged failure.
int bp_bnp4_source_accept(bp_session_handle* session, bv_transact* tr, bv_log* log) {
  error_stack* es = tr_reset_channel_e(tr, BP_BNP4_CHANNEL_COMMAND);
  uint16_t announced = 0;
  uint32_t pending = 0, menu_count = 0;
  uint64_t compression_set = 0;
  bool skip_compression = false;
  bp_blob_tag* tag = nullptr;
  if (!es)
    es = bp_bnp4_read_pull_request(tr, BP_BNP4_CHANNEL_CONTROL, &announced, &pending, &menu_count, &compression_set,
                                   &skip_compression, &tag);
  // The lower of the two versions is used and sent back in the reply, where the puller checks it
  // against its own range.
  const uint32_t version = std::min<uint32_t>(announced, BP_BNP4_VERSION);
  if (!es) BP_WIRE_LOG(log, LOG_DEBUG, "BNP4 version %u.", version);
  if (!es && tag == nullptr) es = bp_bnp4_error("NULL BLOB tag.");
  bp::Bnp4Session* pool = nullptr;
  if (!es) es = local_pool(session, &pool);
  bp_blob_properties props;
  if (!es) {
    error_stack* missing = bp_blob_properties_get(session, log, bp_blob_tag_get_bytes(tag),
                                                  static_cast<uint32_t>(bp_blob_tag_get_length(tag)), &props);
    if (missing) {
      // The puller hears why; the connection goes on with its next request.
      es = bp_bnp4_write_error_message(tr, BP_BNP4_CHANNEL_CONTROL, missing);
      if (!es) es = tr_flush_e(tr, BP_BNP4_CHANNEL_CONTROL);
      if (!es) es = bp_bnp4_reset_channels(tr);
      // Logged here as well as sent, so that the source's log also shows why the pull was refused.
      bp_trans_log_error(log, missing);
      errstack_destroy(missing);
      if (tag) bp_blob_tag_destroy(tag);
      if (!es) return 0;
      bp_trans_log_error(log, es);
      errstack_destroy(es);
      return 2;
    } else {
      es = bp_bnp4_write_pull_reply(tr, BP_BNP4_CHANNEL_CONTROL, static_cast<uint16_t>(version),
                                    (props.flags & BP_BLOB_FLAG_UNFILTERED) ? 1 : 0);
    }
  }
  if (!es) {
    // The puller's mask lists what it can read and the request wants the opposite, hence the
    // inversion: a mask of binary 101 leaves just those two bits clear. A mask of 0 inverts to
    // kAllPlain, the same as skipping compression.
    bp_replicate_request* r = bp_replicate_request_create(
        bp_blob_tag_get_bytes(tag), static_cast<uint32_t>(bp_blob_tag_get_length(tag)),
        skip_compression ? kAllPlain : ~compression_set, skip_compression, 1, true);
    const uint64_t source_buffer =
        static_cast<uint64_t>(bp_settings_get_int(pool->settings(), kReplicateSourceBufferSize));
    bp_bnp4_replicate(session, pool, tr, version, r, menu_count, pending,
                      source_buffer > kBufferReserve ? source_buffer - kBufferReserve : 0, nullptr, log);
    // A copy, because the request is destroyed a few lines further on while the error is still to
    // be logged.
    es = bp_replicate_request_get_error(r);
    if (!es && !tr_has_error(tr)) es = bp_bnp4_reset_channels(tr);
    bp_replicate_request_destroy(r);
  }
  if (tag) bp_blob_tag_destroy(tag);
  if (!es) return 0;
  bp_trans_log_error(log, es);
  errstack_destroy(es);
  return 2;
}

// Logs one line for a replicated BLOB if the pool asks for such lines. The flag is tested first,
// so the tag and peer texts are not built for nothing.
void bp_replicate_note_blob(bool logs_blob_operations, bv_log* log, bv_transact* tr, bool to, bool skip_reference,
                            bool is_new, const std::vector<uint8_t>& tag, const std::vector<uint8_t>* other,
                            const char* trailing) {
  if (!logs_blob_operations) return;
  // is_new takes precedence: a new BLOB is logged as new even when skip_reference is set.
  const char* kind = is_new ? "Replicated new" : skip_reference ? "Replicated skip reference" : "Replicated matching";
  const std::string text = hex_of(tag);
  // When the other side's tag differs, the line reads "BLOB A to B @ peer"; with equal tags or
  // none given it is just "BLOB A to peer".
  const std::string peer = peer_of(tr);
  const char* direction = to ? "to" : "from";
  if (other != nullptr && hex_of(*other) != text)
    BP_WIRE_LOG(log, LOG_INFORMATION, "%s BLOB %s %s %s @ %s%s.", kind, text.c_str(), direction,
                hex_of(*other).c_str(), peer.c_str(), trailing ? trailing : "");
  else
    BP_WIRE_LOG(log, LOG_INFORMATION, "%s BLOB %s %s %s%s.", kind, text.c_str(), direction, peer.c_str(),
                trailing ? trailing : "");
}

// Has no switch like the one in bp_replicate_note_blob: the line goes to the log at information
// level whatever the pool's setting for BLOB operations.
void bp_replicate_note_file(bv_log* log, bv_transact* tr, bool to, const std::string& path) {
  BP_WIRE_LOG(log, LOG_INFORMATION, "Replicated file %s %s %s.", path.c_str(), to ? "to" : "from",
              peer_of(tr).c_str());
}
