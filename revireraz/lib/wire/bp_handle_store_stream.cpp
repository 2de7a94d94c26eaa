/*
 * Offers one set of store operations over three kinds of stream: a local pool store, a plain
 * stream to a server, or a BNP4 client. Creation picks one by session type and BNP version and
 * sets exactly one of three pointers; later operations check the handle and branch on the pointer
 * that is set. For remote stores the handle keeps link statistics, worked out from the
 * connection's byte counters; for local ones it tracks position and length itself. A stream is
 * written, then finished or cancelled, and destroyed last; destroy also ends a remote stream that
 * is still open.
 */
#include "revireraz/lib/wire/bp_handle_store_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

// Exactly one of local, plain and bnp4 is set once creation succeeds. Only local is released by
// its own pointer; plain and bnp4 are raw, so destroy must release them explicitly. The features
// and the connection are borrowed and must outlive the handle.
struct bp_store_stream_handle {
  uint32_t magic1 = BP_STORE_STREAM_HANDLE_MAGIC1;
  std::unique_ptr<bp::StoreStream> local;
  bp_trans_stream* plain = nullptr;
  bp_bnp4_client* bnp4 = nullptr;
  bool colocated = false;
  int32_t bnp_version = 0;
  uint32_t tag_width = 0;
  const bp_server_features* features = nullptr;
  bv_client_server* connection = nullptr;
  // The local store's position and length, kept here as the wire keeps them.
  uint64_t local_position = 0;
  uint64_t local_length = 0;
  // The virtual counts are payload bytes the caller stored, by write or by range; the actual
  // counts are what really crossed the connection.
  bp_link_statistics link;
  // Connection counters as they stood before this store, the baseline that refresh() subtracts.
  uint64_t sent_at_creation = 0;
  uint64_t received_at_creation = 0;
  uint32_t magic2 = BP_STORE_STREAM_HANDLE_MAGIC2;
};

namespace {

constexpr const char kLocalSharedMemory[] = "The shared memory interface is not supported in local mode.";
constexpr const char kBnpSharedMemory[] = "The shared memory interface is not supported in a BNP store.";

// The text goes through "%s", so a percent sign in it is not taken as a format.
error_stack* internal(const char* text) { return errstack_create(BP_ERR_INTERNAL, "%s", text); }

// Exactly one stream; a damaged handle is reported, not followed.
error_stack* check(const bp_store_stream_handle* h) {
  if (h == nullptr) return internal("Store stream handle is NULL.");
  if (h->magic1 != BP_STORE_STREAM_HANDLE_MAGIC1 || h->magic2 != BP_STORE_STREAM_HANDLE_MAGIC2)
    return internal("Store stream handle is corrupted.");
  // Each comparison adds 0 or 1, so a handle with both local and bnp4 set gives 2 and is reported
  // as mixed.
  const int present = (h->local != nullptr) + (h->plain != nullptr) + (h->bnp4 != nullptr);
  if (present == 0) return internal("Store stream is NULL.");
  if (present > 1) return internal("Store stream is mixed.");
  return nullptr;
}

// Recomputes the actual counts from the connection's totals instead of adding to them, so it can
// run any number of times: a counter at 5000 on creation and 5300 now gives 300. Other traffic on
// the same connection in between would be counted too. A local store has no connection and keeps
// its zeros.
void refresh(bp_store_stream_handle* h) {
  if (h->connection == nullptr) return;
  h->link.actual_sent = cs_get_bytes_sent(h->connection) - h->sent_at_creation;
  h->link.actual_received = cs_get_bytes_received(h->connection) - h->received_at_creation;
}

// Called from both the general and the remote creation, because the remote one can also be entered
// directly. The reference count must be exactly 1, so 0 is refused just as 2 is.
error_stack* refused_with_bnp(const bp_store_flags& flags) {
  if (flags.check_data) return internal("Cannot specify both BNP and check data.");
  if (flags.reference_count != 1) return internal("BNP currently does not support this feature.");
  if (flags.skip_deduplication) return internal("Cannot specify both BNP and skip de-dupe.");
  return nullptr;
}

// The BNP4 client's tag into the handle's width.
error_stack* bnp4_tag(bp_store_stream_handle* h, uint8_t* tag) {
  uint8_t bytes[32];
  uint64_t width = 0;
  if (error_stack* es = bp_bnp4_client_get_tag(h->bnp4, bytes, &width)) return es;
  // The caller's buffer is only sure to hold the handle's tag width, so nothing is copied unless
  // the two widths agree.
  if (width != h->tag_width)
    return errstack_create(BP_ERR_NETWORK, "The server gave a tag of %lu bytes, not %u.",
                           static_cast<unsigned long>(width), h->tag_width);
  std::memcpy(tag, bytes, width);
  return nullptr;
}

}  // namespace

// Gathers all that the remote creation needs from a session, so that the creation itself can work
// without a session handle.
bp_store_remote bp_store_remote_of_session(bp_session_handle* session) {
  bp_client* client = bp_session_handle_get_client(session);
  bp_store_remote remote;
  remote.connection = bp_client_get_connection(client);
  remote.features = bp_client_get_server_features(client);
  remote.server_settings = bp_client_get_server_settings(client);
  remote.link_compression = static_cast<uint32_t>(bp_session_handle_get_link_compression(session));
  remote.compression_set = bp_client_get_compression_set(client);
  remote.bnp_version = bp_session_handle_get_bnp_version(session);
  return remote;
}

error_stack* bp_handle_store_stream_create(bp_session_handle* session, bv_log* log, const bp_store_options& options,
                                           const bp_store_flags& flags, bool skip_source_compression, bool colocated,
                                           bool bnp_requested, bv_observe_t* observe, bp_store_stream_handle** out) {
  *out = nullptr;
  bp_session_handle_check(session);
  // Tested before the session type is looked at, so these flags are refused for a local session
  // too, although BNP plays no other part there.
  if (bnp_requested) {
    if (error_stack* es = refused_with_bnp(flags)) return es;
  }
  switch (bp_session_handle_get_type(session)) {
    // A local store has no link, so skip_source_compression is not passed on.
    case BP_SESSION_LOCAL: {
      bp::StreamBlobSession* streams = nullptr;
      if (error_stack* es = bp_revireraz_stream_session(bp_session_handle_get_local(session), &streams)) return es;
      return bp_handle_store_stream_create_local(streams, bp_session_handle_get_tag_width(session), log, options,
                                                 flags, colocated, observe, out);
    }
    case BP_SESSION_REMOTE:
      return bp_handle_store_stream_create_remote(bp_store_remote_of_session(session), log, options, flags,
                                                  skip_source_compression, colocated, bnp_requested, out);
    default:
      return internal("Invalid handle type.");
  }
}

error_stack* bp_handle_store_stream_create_local(bp::StreamBlobSession* streams, uint32_t tag_width, bv_log* log,
                                                 const bp_store_options& options, const bp_store_flags& flags,
                                                 bool colocated, bv_observe_t* observe, bp_store_stream_handle** out) {
  *out = nullptr;
  auto h = std::make_unique<bp_store_stream_handle>();
  h->colocated = colocated;
  h->tag_width = tag_width;
  // The handle stays in the unique_ptr until the store exists, so each early return frees it.
  if (error_stack* es = streams->create_store(log, options, flags, observe, &h->local)) return es;
  // Success without a store must be caught here: such a handle would fail check() in destroy as
  // well and never be freed.
  if (h->local == nullptr) return internal("Store stream is NULL.");
  *out = h.release();
  return nullptr;
}

error_stack* bp_handle_store_stream_create_remote(const bp_store_remote& remote, bv_log* log,
                                                  const bp_store_options& options, const bp_store_flags& flags,
                                                  bool skip_source_compression, bool colocated, bool bnp_requested,
                                                  bp_store_stream_handle** out) {
  *out = nullptr;
  if (bnp_requested) {
    if (error_stack* es = refused_with_bnp(flags)) return es;
  }
  // Version 0 means the plain stream. It results when BNP was not asked for, but also when it was
  // asked for and the remote has version 0, which falls back without an error. Any other version
  // than 4, say 3, is refused below.
  const int32_t version = bnp_requested ? remote.bnp_version : 0;
  if (version != 0 && version != 4) return internal("Invalid BNP Version.");
  if (remote.connection == nullptr || remote.server_settings == nullptr)
    return internal("The remote store has no open connection.");
  auto h = std::make_unique<bp_store_stream_handle>();
  h->colocated = colocated;
  h->bnp_version = version;
  h->features = remote.features;
  h->tag_width = bp_settings_get_blob_tag_length(remote.server_settings);
  h->connection = tr_get_clientsv(remote.connection);
  // Read before the stream is created, so the bytes its creation exchanges count towards this
  // store.
  h->sent_at_creation = cs_get_bytes_sent(h->connection);
  h->received_at_creation = cs_get_bytes_received(h->connection);
  if (version == 4) {
    if (error_stack* es = bp_bnp4_client_create(remote.connection, remote.server_settings, remote.compression_set,
                                                options.filter_kind, flags.skip_compression != 0,
                                                skip_source_compression, flags.skip_compaction != 0, options.shift,
                                                log, BP_BNP4_CLIENT_INITIAL_BUFFER, &h->bnp4))
      return es;
  } else {
    bp_trans_stream_server server;
    server.features = remote.features;
    server.tag_width = h->tag_width;
    server.link_compression = remote.link_compression;
    if (error_stack* es = bp_trans_stream_create(remote.connection, server, BP_TRANS_STREAM_CREATE_BLOB,
                                                 BP_TRANS_STREAM_WRITE_ONLY, options, flags, 1, nullptr, log,
                                                 &h->plain))
      return es;
  }
  *out = h.release();
  return nullptr;
}

// Only the BNP4 client is told about last; the local and plain streams ignore it and end with
// finish. A write that fails leaves the tracked position, length and virtual count as they were.
error_stack* bp_handle_store_stream_write(bp_store_stream_handle* h, bv_log* log, const void* data, uint64_t length,
                                          bool last) {
  if (error_stack* es = check(h)) return es;
  error_stack* es = nullptr;
  if (h->local) {
    es = h->local->write(log, data, length);
    if (es == nullptr) {
      h->local_position += length;
      // After a seek back, a write can end inside what is already stored: with length 100 and
      // position 0, writing 10 bytes gives position 10 and length 100.
      h->local_length = std::max(h->local_length, h->local_position);
    }
  } else if (h->plain) {
    es = bp_trans_stream_write(h->plain, data, length);
  } else {
    // The BNP4 client takes no empty data write; an empty last write ends.
    if (length != 0 || last)
      es = bp_bnp4_client_write(h->bnp4, data, length, last ? BP_BNP4_WRITE_FINISH : BP_BNP4_WRITE_DATA);
  }
  if (es == nullptr) {
    // The BNP4 client's worker may still be sending: its bytes are counted
    // once it is done (tag, finish, cancel, range, link statistics).
    if (h->bnp4 == nullptr) refresh(h);
    h->link.virtual_sent += length;
  }
  return es;
}

// data points at the carried bytes with the new ones directly behind them. With 3 carried and 10
// new, a local store is given 13 and *taken becomes 13. A remote store accepts no carry, so
// carried must be 0 there. On failure *taken stays 0.
error_stack* bp_handle_store_stream_write_at(bp_store_stream_handle* h, bv_log* log, const void* data,
                                             uint64_t carried, uint64_t length, bool last, uint64_t* taken) {
  *taken = 0;
  if (error_stack* es = check(h)) return es;
  if (h->local) {
    // The pool's store takes what it is given; the carry stays with it.
    if (error_stack* es = bp_handle_store_stream_write(h, log, data, carried + length, last)) return es;
    *taken = carried + length;
    return nullptr;
  }
  if (carried != 0) return internal("Not supported.");
  if (error_stack* es = bp_handle_store_stream_write(h, log, data, length, last)) return es;
  *taken = length;
  return nullptr;
}

error_stack* bp_handle_store_stream_write_shared(bp_store_stream_handle* h, bv_log*, const char* segment,
                                                 uint32_t kind, uint64_t offset, uint64_t length) {
  if (error_stack* es = check(h)) return es;
  if (h->local) return bp_error_create_not_supported("7EA3F829", kLocalSharedMemory);
  if (h->bnp4) return bp_error_create_not_supported("0012AE66", kBnpSharedMemory);
  error_stack* es = bp_trans_stream_write_shared(h->plain, segment, kind, offset, length);
  // Refreshed on failure too, because a failed write may already have put bytes on the link; the
  // virtual count below grows only on success.
  refresh(h);
  if (es == nullptr) h->link.virtual_sent += length;
  return es;
}

error_stack* bp_handle_store_stream_release_segment(bp_store_stream_handle* h, const char* segment) {
  if (error_stack* es = check(h)) return es;
  if (h->local) return bp_error_create_not_supported("D3F35864", kLocalSharedMemory);
  if (h->bnp4) return bp_error_create_not_supported("7CE3658A", kBnpSharedMemory);
  // The link counts are not refreshed here. Anything this call sends shows up at the next refresh,
  // which works from totals.
  return bp_trans_stream_release_segment(h->plain, segment);
}

// Has the stream take a range from the source that source_tag names, so no payload comes from the
// caller. Position and virtual count move by *taken, not by length, so they stay right if the
// stream takes less than was asked.
error_stack* bp_handle_store_stream_add_range(bp_store_stream_handle* h, bv_log* log, const uint8_t* source_tag,
                                              uint32_t width, bool allow_corrupt, uint64_t offset, uint64_t length,
                                              uint64_t* taken, bool* source_corrupt) {
  *taken = 0;
  *source_corrupt = false;
  if (error_stack* es = check(h)) return es;
  error_stack* es = nullptr;
  if (h->local) {
    es = h->local->add_range(log, source_tag, width, allow_corrupt, offset, length, taken, source_corrupt);
    if (es == nullptr) {
      h->local_position += *taken;
      h->local_length = std::max(h->local_length, h->local_position);
    }
  } else if (h->plain) {
    es = bp_trans_stream_add_range(h->plain, source_tag, width, allow_corrupt, offset, length, taken, source_corrupt);
  } else {
    es = bp_bnp4_client_add_range(h->bnp4, source_tag, width, allow_corrupt, offset, length, taken, source_corrupt);
  }
  // The stream may have set its outputs before it failed; they are cleared so that the caller
  // cannot count bytes of a failed range.
  if (es != nullptr) {
    *taken = 0;
    *source_corrupt = false;
    return es;
  }
  refresh(h);
  h->link.virtual_sent += *taken;
  return nullptr;
}

error_stack* bp_handle_store_stream_seek(bp_store_stream_handle* h, bv_log* log, uint64_t position) {
  if (error_stack* es = check(h)) return es;
  if (h->local) {
    if (error_stack* es = h->local->seek(log, position)) return es;
    // Only the position moves; the length follows with the next write. With length 100, a seek to
    // 200 that the store accepts and then 10 bytes give length 210.
    h->local_position = position;
    return nullptr;
  }
  if (h->plain) return bp_trans_stream_seek(h->plain, position);
  return bp_error_create_not_supported("46BB6CEF", "Seeking in a BNP store is not supported.");
}

error_stack* bp_handle_store_stream_tell(bp_store_stream_handle* h, uint64_t* position) {
  *position = 0;
  if (error_stack* es = check(h)) return es;
  if (h->local) {
    *position = h->local_position;
  } else if (h->plain) {
    *position = bp_trans_stream_tell(h->plain);
  } else {
    // The position was zeroed on entry, so a refused call leaves 0 there, not an old value.
    return bp_error_create_not_supported("2A511D20", "The tell operation is not supported in a BNP store.");
  }
  return nullptr;
}

error_stack* bp_handle_store_stream_get_length(bp_store_stream_handle* h, uint64_t* length) {
  *length = 0;
  if (error_stack* es = check(h)) return es;
  if (h->local)
    *length = h->local_length;
  else if (h->plain)
    *length = bp_trans_stream_get_length(h->plain);
  else
    *length = bp_bnp4_client_get_length(h->bnp4);
  return nullptr;
}

// A remote store needs the server's tag-and-finish feature, and missing features count as no. A
// damaged handle also answers false; its error stack is destroyed because a bool cannot carry it.
bool bp_handle_store_stream_can_tag(bp_store_stream_handle* h) {
  if (error_stack* es = check(h)) {
    errstack_destroy(es);
    return false;
  }
  if (h->local) return true;
  return h->features != nullptr && bp_server_features_test(h->features, BP_SERVER_FEATURES_TAG_AND_FINISH);
}

error_stack* bp_handle_store_stream_tag(bp_store_stream_handle* h, bv_log* log, uint8_t* tag) {
  if (error_stack* es = check(h)) return es;
  if (h->local) return h->local->tag(log, tag, h->tag_width);
  if (h->plain) return bp_trans_stream_get_tag(h->plain, tag);
  // Background writes must be settled before the state is read: one still under way could fail and
  // end the store after the test.
  if (error_stack* es = bp_bnp4_client_settle(h->bnp4)) return es;
  refresh(h);
  // A client already tagged, finished or cancelled is turned away here, before any tag request is
  // made.
  if (bp_bnp4_client_get_state(h->bnp4) != BP_BNP4_CLIENT_ACTIVE) return internal("The BNP store is not active.");
  error_stack* es = bp_bnp4_client_tag(h->bnp4);
  // Comes before the error test so that the bytes of a failed request are counted as well.
  refresh(h);
  if (es != nullptr) return es;
  return bnp4_tag(h, tag);
}

// On success tag receives the handle's tag width bytes, so the caller's buffer must be at least
// that large.
error_stack* bp_handle_store_stream_finish(bp_store_stream_handle* h, bv_log* log, uint8_t* tag) {
  if (error_stack* es = check(h)) return es;
  error_stack* es = nullptr;
  if (h->local) {
    es = h->local->finish(log, tag, h->tag_width);
  } else if (h->plain) {
    es = bp_trans_stream_close(h->plain, tag);
  } else {
    es = bp_bnp4_client_finish(h->bnp4);
    if (es == nullptr) {
      // A stream that was cancelled or failed before has no tag to give.
      if (bp_bnp4_client_get_state(h->bnp4) != BP_BNP4_CLIENT_FINISHED)
        es = errstack_create(BP_ERR_STATE, "The BNP store ended without a BLOB.");
      else
        es = bnp4_tag(h, tag);
    }
  }
  // Runs whatever the outcome, so the statistics cover a failed finish too.
  refresh(h);
  return es;
}

error_stack* bp_handle_store_stream_cancel(bp_store_stream_handle* h, bv_log* log) {
  if (error_stack* es = check(h)) return es;
  error_stack* es = nullptr;
  if (h->local) {
    es = h->local->cancel(log);
  } else if (h->plain) {
    // A plain stream that is already closed has nothing to abort, so cancelling after a finish
    // succeeds and does nothing.
    es = bp_trans_stream_is_closed(h->plain) ? nullptr : bp_trans_stream_abort(h->plain);
  } else {
    // A background write's failure ended the store already: say why.
    es = bp_bnp4_client_settle(h->bnp4);
    if (es == nullptr) {
      // Only an active client is cancelled and only a tagged one is an error; in other states the
      // store has already ended and the call succeeds.
      const uint32_t state = bp_bnp4_client_get_state(h->bnp4);
      if (state == BP_BNP4_CLIENT_ACTIVE)
        es = bp_bnp4_client_cancel(h->bnp4);
      else if (state == BP_BNP4_CLIENT_TAGGED)
        es = internal("A BNP store whose tag was taken cannot be cancelled.");
    }
  }
  refresh(h);
  // The payload of a cancelled store no longer counts, so the virtual counts drop to 0 even if the
  // cancel failed. The actual counts stay, as those bytes did cross the link.
  h->link.virtual_sent = 0;
  h->link.virtual_received = 0;
  return es;
}

error_stack* bp_handle_store_stream_get_operation_statistics(bp_store_stream_handle* h,
                                                             bp_statistics_operation_t* out) {
  if (error_stack* es = check(h)) return es;
  if (h->local) return h->local->operation_statistics(out);
  if (h->plain) return bp_trans_stream_get_operation_statistics(h->plain, out);
  return bp_bnp4_client_get_operation_statistics(h->bnp4, out);
}

// A damaged handle counts as done, so a caller that cancels whatever is not done will leave it
// alone.
bool bp_handle_store_stream_is_done(bp_store_stream_handle* h) {
  if (error_stack* es = check(h)) {
    errstack_destroy(es);
    return true;
  }
  if (h->local) return h->local->is_done();
  if (h->plain) return bp_trans_stream_is_closed(h->plain);
  return bp_bnp4_client_is_done(h->bnp4);
}

error_stack* bp_handle_store_stream_flush(bp_store_stream_handle* h, bv_log* log) {
  if (error_stack* es = check(h)) return es;
  // For a remote store this does nothing and reports success, so success is no sign that sent data
  // has reached the server.
  return h->local ? h->local->flush(log) : nullptr;
}

error_stack* bp_handle_store_stream_get_link_statistics(bp_store_stream_handle* h, bp_link_statistics* out) {
  *out = bp_link_statistics{};
  if (error_stack* es = check(h)) return es;
  if (h->local) return internal("Link statistics are only available on remote stores.");
  if (h->bnp4 != nullptr) {
    // The client's worker may still be sending, so the counters are read only after it is idle.
    // This call can therefore block on a BNP store.
    bp_bnp4_client_wait(h->bnp4);
    refresh(h);
  }
  *out = h->link;
  return nullptr;
}

bool bp_handle_store_stream_is_colocated(bp_store_stream_handle* h) { return h != nullptr && h->colocated; }

// Follows from the stream in use, so a BNP request that fell back to the plain stream gives 0.
// There is no check here: h must not be null.
int32_t bp_handle_store_stream_get_bnp_version(bp_store_stream_handle* h) { return h->bnp4 != nullptr ? 4 : 0; }

uint32_t bp_handle_store_stream_get_tag_width(bp_store_stream_handle* h) { return h->tag_width; }

// Null is accepted. A handle that fails the check is reported and deliberately not freed, since
// its pointers cannot be followed.
error_stack* bp_handle_store_stream_destroy(bp_store_stream_handle* h, bv_log* log) {
  if (h == nullptr) return nullptr;
  if (error_stack* es = check(h)) return es;
  h->magic1 = BP_STORE_STREAM_HANDLE_DEAD1;
  error_stack* es = nullptr;
  if (h->local) {
    // The pool's store abandons an unfinished BLOB when it goes.
    h->local.reset();
  } else if (h->plain) {
    // The abort needs the stream alive, so it goes first. Its error is returned, but stream and
    // handle are freed all the same, so the caller must not call destroy again.
    if (!bp_trans_stream_is_closed(h->plain)) es = bp_trans_stream_abort(h->plain);
    bp_trans_stream_destroy(h->plain, log);
  } else {
    // As with the plain stream, a failed cancel does not keep the client from being destroyed.
    if (bp_bnp4_client_is_active(h->bnp4)) es = bp_bnp4_client_cancel(h->bnp4);
    bp_bnp4_client_destroy(h->bnp4);
  }
  // Both marks are dead before the memory goes, the first already since the start of the teardown,
  // so the handle would fail check() from then on.
  h->magic2 = BP_STORE_STREAM_HANDLE_DEAD2;
  delete h;
  return es;
}
