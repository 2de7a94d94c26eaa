/*
 * Carries three requests between a client and a server that works on its own files and pool, with
 * a client half and a server half for each. A client half writes its arguments to numbered
 * channels, ends its sending side, waits for the reply and reads the status before anything else
 * in it. A server half first waits until the whole request has arrived, then decodes the channels,
 * does the work on its session and replies. The two halves share only channel numbers and
 * encodings, so a change to one needs the same change in the other.
 */
#include "revireraz/lib/wire/bp_trans_local_blob.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/wire/bp_bnp4_ports.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_colocated.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_file.h"
#include "revireraz/lib/wire/bp_handle_retrieve.h"
#include "revireraz/lib/wire/bp_handle_store.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

// These number the reply's channels. The request uses the same numbers for other things: channel 0
// carries the request's name on the way out and the status on the way back.
enum : uint32_t { kStatus = 0, kError = 1 };

// The readers compare these words exactly, including case, so the spelling is part of the
// protocol.
const char* yes_no(bool value) { return value ? "Yes" : "No"; }

error_stack* put_text(bv_transact* tr, uint32_t channel, const std::string& text) {
  return bp_trans_write_text_eoc(tr, channel, text);
}

// With n of 0 nothing is written but the channel is still ended, and the peer reads it as empty,
// which several readers take as a request for the default.
error_stack* put_bytes(bv_transact* tr, uint32_t channel, const void* bytes, uint64_t n) {
  error_stack* es = n > 0 ? tr_write_e(tr, channel, bytes, n) : nullptr;
  if (!es) es = tr_send_eoc_e(tr, channel);
  return es;
}

// Eight bytes, highest first; u64_of accepts no other size.
error_stack* put_u64(bv_transact* tr, uint32_t channel, uint64_t value) {
  uint8_t cell[8];
  en_put_be8(cell, value);
  return put_bytes(tr, channel, cell, 8);
}

// Sends what was written, waits for the server's end and reads the status.
error_stack* exchange(bv_transact* tr) {
  error_stack* es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // A broken connection and a refusal by the server both come back as an error from here, so
  // callers ask tr_has_error to tell them apart before they touch the reply or end the
  // transaction.
  return bp_trans_receive_error(tr, kStatus, kError);
}

// A connection that has failed is left alone, as there is no transaction left to end. If ending
// fails, that error is joined to status so that the server's own answer is not lost.
error_stack* finish_client(bv_transact* tr, error_stack* status) {
  if (tr_has_error(tr)) return status;
  if (error_stack* es = tr_end_e(tr)) return errstack_chain(status, bp_trans_network_error(tr, es));
  return status;
}

// A server whose features are not known counts as one without statistics.
bool has_statistics_feature(bp_client* client) {
  const bp_server_features* f = bp_client_get_server_features(client);
  return f != nullptr && bp_server_features_test(f, BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
}

// Three u64 counters that arrived on the channel (more than 23 bytes).
error_stack* take_statistics(bv_transact* tr, uint32_t channel, bp_statistics_operation_t* statistics) {
  // Missing or short statistics are no error: the record stays as the caller initialised it. Bytes
  // past the 24th are left unread.
  if (tr_bytes_available(tr, channel) <= 23) return nullptr;
  uint8_t cells[24];
  tr_read(tr, channel, cells, 24);
  bp_statistics_operation_set(statistics, en_get_be8(cells), en_get_be8(cells + 8), en_get_be8(cells + 16));
  return nullptr;
}

// The order of the counters must match the offsets 0, 8 and 16 that take_statistics reads.
error_stack* put_statistics(bv_transact* tr, uint32_t channel, const bp_statistics_operation_t& s) {
  uint8_t cells[24];
  en_put_be8(cells, s.input_bytes);
  en_put_be8(cells + 8, s.unique_before);
  en_put_be8(cells + 16, s.unique_after);
  return put_bytes(tr, channel, cells, 24);
}

// ---- Server-side channel readers ---------------------------------------------

// The request's channels have all arrived (the client sent its EOT).
std::string text_of(bv_transact* tr, uint32_t channel, uint64_t limit = UINT64_MAX) {
  // Sized by what has already arrived, so this is correct only after tr_wait_for_eot_e; earlier it
  // could return part of a text. Bytes beyond limit stay in the channel.
  std::string text(std::min<uint64_t>(tr_bytes_available(tr, channel), limit), '\0');
  if (!text.empty()) tr_read(tr, channel, text.data(), text.size());
  return text;
}

// On any size other than 8 nothing is read and *value keeps what it held.
bool u64_of(bv_transact* tr, uint32_t channel, uint64_t* value) {
  if (tr_bytes_available(tr, channel) != 8) return false;
  uint8_t cell[8];
  tr_read(tr, channel, cell, 8);
  *value = en_get_be8(cell);
  return true;
}

// "Yes"/"No" with a default for empty; false for anything else.
bool yes_no_of(bv_transact* tr, uint32_t channel, bool empty_value, bool* value) {
  const std::string text = text_of(tr, channel, BP_TRANS_TEXT_LIMIT + 1);
  if (text.empty()) {
    *value = empty_value;
    return true;
  }
  // On this path *value is left unset, so a caller must give up or choose a value itself.
  if (text != "Yes" && text != "No") return false;
  *value = text == "Yes";
  return true;
}

// An unsigned decimal of at most 32 bits; empty gives the default.
bool decimal_of(bv_transact* tr, uint32_t channel, uint64_t empty_value, uint64_t max, uint64_t* value) {
  const std::string text = text_of(tr, channel, BP_TRANS_TEXT_LIMIT + 1);
  if (text.empty()) {
    *value = empty_value;
    return true;
  }
  // Twenty digits are enough for the largest 64-bit number, 18446744073709551615. The digit check
  // also keeps out a sign or leading space, which strtoull would accept: it would turn "-1" into a
  // huge value.
  if (text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow through errno and never clears it, so an old value would look like a
  // failure. "99999999999999999999" passes the length check and is caught here.
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

// A malformed request: logged, no status reply, the connection ends.
int malformed(bv_transact* tr, bv_log* log, const char* text) {
  BP_WIRE_LOG(log, LOG_SEVERE, "%s", text);
  // The client gets an end without a status, if the connection still works. Errors from this are
  // dropped because the result already gives the connection up.
  if (!tr_has_error(tr)) {
    error_stack* es = tr_send_eot_e(tr);
    if (!es) es = tr_end_e(tr);
    errstack_discard(es);
  }
  return 2;
}

// fatal is a failure of the connection itself, reply an error of the requested work that is sent
// to the client. Keeping them apart lets a refused or failed operation leave the connection
// usable.
int serve_end(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply) {
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
}

}  // namespace

// ---- RetrieveLocalBLOB ---------------------------------------------------------

error_stack* bp_trans_retrieve_local_blob(bv_transact* tr, const bp_handle_file_description& file,
                                          const uint8_t* tag, uint32_t tag_length, bool random_access,
                                          uint64_t start, uint64_t length, bool check) {
  // Each write runs only if the ones before it succeeded, so es holds the first failure and
  // nothing more is sent after it.
  error_stack* es = tr_write_string_eoc_e(tr, 0, "RetrieveLocalBLOB");
  if (!es) es = put_bytes(tr, 1, tag, tag_length);
  if (!es) es = put_text(tr, 2, file.path);
  if (!es) es = put_text(tr, 3, random_access ? "RandomAccess" : "File");
  // For "File" channels 4 and 5 are not written at all; the server looks at them only when channel
  // 3 says "RandomAccess".
  if (!es && random_access) es = put_u64(tr, 4, start);
  if (!es && random_access) es = put_u64(tr, 5, length);
  if (!es) es = put_text(tr, 6, yes_no(check));
  if (!es) es = put_text(tr, 7, yes_no(file.direct_io));
  if (!es) es = put_text(tr, 8, std::to_string(file.alignment));
  if (!es) es = put_u64(tr, 9, file.start_offset);
  if (!es) es = put_text(tr, 10, yes_no(file.extra_open_flag));
  if (!es) es = put_text(tr, 11, yes_no(file.truncate));
  if (es) return bp_trans_network_error(tr, es);
  return finish_client(tr, exchange(tr));
}

int bp_trans_retrieve_local_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  BV_ASSERT(bp_session_handle_get_type(session) == BP_SESSION_LOCAL, "Invalid handle type.");
  if (error_stack* es = tr_wait_for_eot_e(tr)) return serve_end(tr, log, es, nullptr);
  bp_handle_file_description file;
  file.path = text_of(tr, 2);
  const std::string tag = text_of(tr, 1, 256);
  // The width must match exactly because the tag goes on as a bare pointer and length. The path
  // needs no such check here; bp_colocated_check_path judges it below.
  if (tag.size() != bp_session_handle_get_tag_width(session)) return malformed(tr, log, "Error retrieving BLOB tag.");
  const std::string kind = text_of(tr, 3, BP_TRANS_TEXT_LIMIT + 1);
  if (kind != "RandomAccess" && kind != "File") return malformed(tr, log, "Error retrieving file request type.");
  const bool random_access = kind == "RandomAccess";
  uint64_t start = 0, length = 0;
  if (random_access && (!u64_of(tr, 4, &start) || !u64_of(tr, 5, &length)))
    return malformed(tr, log, "Error retrieving random access details.");
  bool check = false;
  const std::string check_text = text_of(tr, 6, BP_TRANS_TEXT_LIMIT + 1);
  // The integrity check has no default: an empty channel is refused here, whereas an empty direct
  // I/O channel means Yes and an empty alignment means 512.
  if (check_text != "Yes" && check_text != "No") return malformed(tr, log, "Error retrieving integrity check setting.");
  check = check_text == "Yes";
  if (!yes_no_of(tr, 7, true, &file.direct_io)) return malformed(tr, log, "Error retrieving direct I/O flag.");
  uint64_t alignment = 0;
  if (!decimal_of(tr, 8, 512, UINT32_MAX, &alignment))
    return malformed(tr, log, "Error retrieving optimum block transfer size.");
  file.alignment = static_cast<uint32_t>(alignment);
  // The offset is optional. An empty channel keeps the description's initial value, and one of the
  // wrong size is logged and replaced by 0 while the request goes on.
  if (tr_bytes_available(tr, 9) != 0 && !u64_of(tr, 9, &file.start_offset)) {
    BP_WIRE_LOG(log, LOG_SEVERE, "Error retrieving file offset details.");
    file.start_offset = 0;
  }
  // For these two flags anything but an exact "Yes" counts as No, so an empty or unknown text is
  // not an error.
  file.extra_open_flag = text_of(tr, 10, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  file.truncate = text_of(tr, 11, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  // The path is judged before any file work. A refusal becomes the reply, so the client learns the
  // reason and the connection goes on.
  error_stack* reply = bp_colocated_check_path(file.path.c_str());
  if (!reply) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(tag.data());
    const auto width = static_cast<uint32_t>(tag.size());
    bv_observe_t* observe = tr_get_observe(tr);
    // The check setting reaches only the complete retrieval; for a byte range it is read and
    // validated but has no effect.
    reply = random_access ? retrieve_partial_file(session, log, nullptr, bytes, width, file, start, length, observe)
                          : retrieve_complete_file(session, log, nullptr, bytes, width, file, check, observe);
  }
  return serve_end(tr, log, nullptr, reply);
}

// ---- StoreLocalBLOB --------------------------------------------------------------

error_stack* bp_trans_store_local_blob(bp_client* client, const bp_handle_file_description& file,
                                       const bp_store_options& options, const bp_store_flags& flags, uint8_t* tag,
                                       uint32_t capacity, bp_statistics_operation_t* statistics) {
  // Reset before anything can fail, so that an early return or a server without the feature leaves
  // no old counters that look valid.
  bp_statistics_operation_init(statistics);
  const bool feature = has_statistics_feature(client);
  bv_transact* tr = bp_client_get_connection(client);
  // The kind is one byte placed last, which makes the four bytes a big-endian u32: kind 2 travels
  // as 0, 0, 0, 2.
  const uint8_t filter[4] = {0, 0, 0, options.filter_kind};
  error_stack* es = tr_write_string_eoc_e(tr, 0, "StoreLocalBLOB");
  if (!es) es = put_text(tr, 1, file.path);
  if (!es) es = put_text(tr, 2, std::to_string(options.shift));
  if (!es) es = put_text(tr, 3, yes_no(flags.check_data));
  if (!es) es = put_u64(tr, 4, file.start_offset);
  if (!es) es = put_u64(tr, 5, file.length);
  if (!es) es = put_text(tr, 6, yes_no(file.direct_io));
  if (!es) es = put_text(tr, 7, std::to_string(file.alignment));
  if (!es) es = put_bytes(tr, 8, filter, 4);
  if (!es) es = put_text(tr, 9, yes_no(flags.skip_compression));
  if (!es) es = put_text(tr, 10, yes_no(flags.skip_deduplication));
  if (!es) es = put_text(tr, 11, yes_no(file.extra_open_flag));
  if (!es) es = put_text(tr, 12, yes_no(flags.skip_compaction));
  if (es) return bp_trans_network_error(tr, es);
  error_stack* status = exchange(tr);
  // After a connection failure the reply's channels must not be read, nor the transaction ended.
  if (tr_has_error(tr)) return status;
  const uint64_t arrived = tr_bytes_available(tr, 2);
  // Bounded by the caller's buffer: of 32 bytes that arrive, a capacity of 20 takes the first 20.
  // If fewer arrive, the rest of the buffer is untouched. This also runs when the store failed,
  // and the tag is then zeros.
  if (arrived > 0) tr_read(tr, 2, tag, std::min<uint64_t>(arrived, capacity));
  if (!status && feature) status = take_statistics(tr, 3, statistics);
  return finish_client(tr, status);
}

int bp_trans_store_local_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  if (error_stack* es = tr_wait_for_eot_e(tr)) return serve_end(tr, log, es, nullptr);
  bp_handle_file_description file;
  file.path = text_of(tr, 1);
  bp_store_options options;
  bp_store_flags flags;
  uint64_t shift = 0;
  // A bad shift does not end the request, unlike the other numbers: "70000" is above 65535, so it
  // is logged and the data is stored unshifted.
  if (!decimal_of(tr, 2, 0, UINT16_MAX, &shift)) {
    BP_WIRE_LOG(log, LOG_WARNING, "Shift argument is invalid. The data will not be shifted.");
    shift = 0;
  }
  options.shift = static_cast<uint32_t>(shift);
  flags.check_data = text_of(tr, 3, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  // Both numbers are required for every store, so an empty channel is malformed here.
  if (!u64_of(tr, 4, &file.start_offset) || !u64_of(tr, 5, &file.length))
    return malformed(tr, log, "Error retrieving random access details.");
  if (!yes_no_of(tr, 6, true, &file.direct_io)) return malformed(tr, log, "Error retrieving direct I/O flag.");
  uint64_t alignment = 0;
  if (!decimal_of(tr, 7, 512, UINT32_MAX, &alignment))
    return malformed(tr, log, "Error retrieving optimum block transfer size.");
  file.alignment = static_cast<uint32_t>(alignment);
  const std::string filter = text_of(tr, 8, 256);
  // An empty channel selects kind 1, the value that also sets the unfiltered flag below. Otherwise
  // four bytes are expected and the last one is the kind.
  if (filter.empty()) {
    options.filter_kind = 1;
  } else if (filter.size() == 4) {
    options.filter_kind = static_cast<uint8_t>(filter[3]);
  } else {
    return malformed(tr, log, "Error retrieving filter type argument.");
  }
  // Derived from the kind instead of being sent, so the flag and the options cannot disagree.
  flags.unfiltered = options.filter_kind == 1;
  flags.skip_compression = text_of(tr, 9, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  flags.skip_deduplication = text_of(tr, 10, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  file.extra_open_flag = text_of(tr, 11, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  flags.skip_compaction = text_of(tr, 12, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  bv_observe_t* observe = tr_get_observe(tr);
  const uint32_t width = bp_session_handle_get_tag_width(session);
  // Sized before the store because the store writes the tag straight into this buffer.
  std::string tag(width, '\0');
  bp_statistics_operation_t statistics;
  bp_statistics_operation_init(&statistics);
  error_stack* reply = bp_colocated_check_path(file.path.c_str());
  if (!reply) {
    uint64_t stored = 0;
    reply = bp_handle_store_file(session, log, file, options, flags, false, false, false, observe,
                                 reinterpret_cast<uint8_t*>(tag.data()), &stored, nullptr, &statistics);
  }
  error_stack* fatal = nullptr;
  // Statistics go out only for a successful store that produced them; their absence is how the
  // client knows there are none.
  if (!reply && statistics.valid) fatal = put_statistics(tr, 3, statistics);
  // After a failed store the tag bytes carry nothing: zeros.
  if (reply) tag.assign(width, '\0');
  // The status fields are written here, ahead of the tag, so this handler calls bp_trans_serve_end
  // itself with a further argument instead of going through serve_end. A failure in any of these
  // writes is fatal, as the reply is then incomplete.
  if (!fatal) fatal = bp_trans_put_error_fields(tr, reply, kStatus, kError);
  if (!fatal) fatal = put_bytes(tr, 2, tag.data(), tag.size());
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError, true);
}

// ---- StoreParsedTag ----------------------------------------------------------------

error_stack* bp_trans_store_parsed_tag(bp_client* client, const uint8_t* tag, uint32_t tag_length, uint32_t count,
                                       bool allow_corrupt, bp_statistics_operation_t* statistics) {
  bp_statistics_operation_init(statistics);
  const bool feature = has_statistics_feature(client);
  bv_transact* tr = bp_client_get_connection(client);
  uint8_t cell[4];
  en_put_be4(cell, count);
  error_stack* es = tr_write_string_eoc_e(tr, 0, "StoreParsedTag");
  if (!es) es = put_bytes(tr, 1, tag, tag_length);
  if (!es) es = put_bytes(tr, 2, cell, 4);
  if (!es) es = put_text(tr, 3, yes_no(allow_corrupt));
  if (es) return bp_trans_network_error(tr, es);
  error_stack* status = exchange(tr);
  if (tr_has_error(tr)) return status;
  // The statistics are on channel 2 here, not 3 as for StoreLocalBLOB, because this reply has no
  // tag to carry.
  if (!status && feature) status = take_statistics(tr, 2, statistics);
  return finish_client(tr, status);
}

int bp_trans_store_parsed_tag_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  BP_WIRE_LOG(log, LOG_DEBUG, "%s.", "StoreParsedTag");
  if (error_stack* es = tr_wait_for_eot_e(tr)) return serve_end(tr, log, es, nullptr);
  uint8_t cell[4];
  // The size is checked before reading into the four-byte cell. The count comes before the tag, so
  // a request with both wrong is logged for its count.
  if (tr_bytes_available(tr, 2) != 4) return malformed(tr, log, "Error retrieving increment count.");
  tr_read(tr, 2, cell, 4);
  const uint32_t count = en_get_be4(cell);
  const std::string tag = text_of(tr, 1, 256);
  if (tag.size() != bp_session_handle_get_tag_width(session))
    return malformed(tr, log, "The server received a malformed tag.");
  const bool allow_corrupt = text_of(tr, 3, BP_TRANS_TEXT_LIMIT + 1) == "Yes";
  bp_statistics_operation_t statistics;
  bp_statistics_operation_init(&statistics);
  // The connection's session is a local one, so this call takes the pool branch below and does not
  // send the request on to another server.
  error_stack* reply =
      bp_handle_store_parsed_tag(session, log, reinterpret_cast<const uint8_t*>(tag.data()),
                                 static_cast<uint32_t>(tag.size()), count, allow_corrupt, &statistics);
  error_stack* fatal = nullptr;
  if (!reply && statistics.valid) fatal = put_statistics(tr, 2, statistics);
  return serve_end(tr, log, fatal, reply);
}

error_stack* bp_handle_store_parsed_tag(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                        uint32_t tag_length, uint32_t count, bool allow_corrupt,
                                        bp_statistics_operation_t* statistics) {
  // The remote request gets a record of its own because bp_trans_store_parsed_tag resets the one
  // it is given; passing statistics directly would wipe totals the caller has already gathered.
  // The reset also explains why remote is not initialised here.
  if (bp_session_handle_get_type(session) == BP_SESSION_REMOTE) {
    bp_statistics_operation_t remote;
    error_stack* es = bp_trans_store_parsed_tag(bp_session_handle_get_client(session), tag, tag_length, count,
                                                allow_corrupt, &remote);
    if (!es) bp_statistics_operation_accumulate(statistics, &remote);
    return es;
  }
  bp::Bnp4Session* pool = nullptr;
  // If the pool's session cannot be had, the error returns before statistics is touched.
  if (error_stack* es = bp_revireraz_bnp4_session(bp_session_handle_get_local(session), &pool)) return es;
  bp_statistics_operation_t local;
  bp_statistics_operation_init(&local);
  error_stack* es = pool->add_references(log, tag, tag_length, count, allow_corrupt, &local);
  // Counters are added only after success, so a failed store leaves the caller's totals as they
  // were.
  if (!es) bp_statistics_operation_accumulate(statistics, &local);
  return es;
}
