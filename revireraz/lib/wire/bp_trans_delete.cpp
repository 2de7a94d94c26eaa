// DeleteBLOB and QueryAllBLOBs.
#include "revireraz/lib/wire/bp_trans_delete.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {

// The same channel number carries the reference count in the request; here it names the reply
// channel of the statistics.
constexpr uint32_t kStatistics = 2;
// A tag channel holds at most this many bytes (wider than any tag).
constexpr uint64_t kTagLimit = 256;

// The text goes through "%s", so a percent sign in it is not read as a format.
error_stack* network(const char* text) { return errstack_create(BP_ERR_NETWORK, "%s", text); }

// The serving half compares these words with exact case, so their spelling is part of the
// protocol.
std::string yes_no(bool yes) { return yes ? "Yes" : "No"; }

}  // namespace

error_stack* bp_trans_delete_blob_request(bp_client* client, bool all, const bp_delete_request* request,
                                          bp_statistics_operation_t* statistics) {
  return bp_trans_delete_blob_exchange(
      bp_client_get_connection(client),
      bp_server_features_test(bp_client_get_server_features(client), BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS),
      all, request, statistics);
}

// A count of 0 on the wire asks for all references, so a reference_count of 0 means the same even
// when all is false. Each step runs only while es is null, so the first failure skips the rest and
// is the one returned.
error_stack* bp_trans_delete_blob_exchange(bv_transact* tr, bool offers_statistics, bool all,
                                           const bp_delete_request* request, bp_statistics_operation_t* statistics) {
  // Cleared before anything can fail, so that every error return leaves the caller an initialized
  // record.
  if (statistics) bp_statistics_operation_init(statistics);
  // Built from pointer and length because a tag is binary and may contain zero bytes.
  const std::string tag(reinterpret_cast<const char*>(bp_blob_tag_get_bytes(&request->tag)),
                        bp_blob_tag_get_length(&request->tag));
  error_stack* es = tr_write_string_eoc_e(tr, 0, "DeleteBLOB");
  if (!es) es = bp_admin::write_eoc(tr, 1, tag);
  if (!es) es = bp_admin::write_eoc(tr, 2, bp_admin::be4(all ? 0 : request->reference_count));
  if (!es) es = bp_admin::write_eoc(tr, 3, yes_no(request->defer_compaction != 0));
  if (!es) es = bp_admin::write_eoc(tr, 4, yes_no(request->wait != 0));
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // The status comes before the statistics: a refusal ends the transaction here and leaves the
  // record cleared.
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  // At least 24 bytes must have arrived. A server that sends no statistics is no error; the record
  // then stays cleared.
  if (statistics && offers_statistics && tr_bytes_available(tr, kStatistics) > 23) {
    if ((es = bp_trans_read_operation_statistics(tr, kStatistics, statistics))) {
      // A read that fails part way may leave some fields set, so the record is cleared again.
      bp_statistics_operation_init(statistics);
      errstack_add(es, "Network connection lost.");
      return es;
    }
  }
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

error_stack* bp_trans_delete_blob(bp_client* client, const bp_delete_request* request,
                                  bp_statistics_operation_t* statistics) {
  return bp_trans_delete_blob_request(client, false, request, statistics);
}

// The request's own reference_count is ignored here, since all makes the exchange send 0.
error_stack* bp_trans_delete_blob_all(bp_client* client, const bp_delete_request* request,
                                      bp_statistics_operation_t* statistics) {
  return bp_trans_delete_blob_request(client, true, request, statistics);
}

// Checks all sizes before building anything and appends to *out as the last step, so a malformed
// reply leaves *out as it was.
error_stack* bp_trans_query_all_blobs_parse(const std::string channels[10], std::vector<bp_blob_attributes*>* out) {
  uint64_t width = 0, count = 0;
  if (!bp_admin::exact(channels[0], 4, &width)) return network("Error querying BLOB tag width.");
  if (!bp_admin::exact(channels[1], 4, &count)) return network("Error querying BLOB counts.");
  // The sizes are divided rather than the count multiplied, so a huge count cannot overflow the
  // test. With width 20 and count 3, the tags need 60 bytes, the references 12 and the lengths 24;
  // 59 tag bytes give 59 / 20 = 2 and fail. Longer channels pass, which lets the uncounted end
  // entry through.
  const std::string& tags = channels[2];
  const std::string& references = channels[3];
  const std::string& lengths = channels[4];
  // Every required field of every entry must be there; a width of 0 would
  // give entries from nothing.
  if (width == 0 || tags.size() / width < count || references.size() / 4 < count || lengths.size() / 8 < count)
    return network("Error querying BLOB attributes.");
  // Cells are big-endian and packed without gaps. Neither reader checks bounds; the size tests
  // around them must have covered entry i.
  auto u32 = [](const std::string& c, uint64_t i) {
    return en_get_be4(reinterpret_cast<const uint8_t*>(c.data()) + 4 * i);
  };
  auto u64 = [](const std::string& c, uint64_t i) {
    return en_get_be8(reinterpret_cast<const uint8_t*>(c.data()) + 8 * i);
  };
  // Optional fields count only when the channel holds all of them.
  auto whole = [&](uint32_t channel, uint64_t cell) { return channels[channel - 2].size() >= count * cell; };
  // whole takes wire channel numbers and subtracts 2, so channel 7 is channels[5]. A channel that
  // is short by even one byte counts as absent for all entries.
  const bool flags = whole(7, 4), unique = whole(8, 4), lowest = whole(9, 4), highest = whole(10, 4),
             attribute = whole(11, 8);
  std::vector<bp_blob_attributes*> listed;
  // The size check has tied count to the bytes received, so this cannot reserve more than the
  // reply justifies.
  listed.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    bp_blob_attributes* a = bp_blob_attr_create(width);
    // With width 20, entry 2 starts at byte 40.
    bp_blob_attr_set_tag(a, reinterpret_cast<const uint8_t*>(tags.data()) + i * width, width);
    bp_blob_attr_set_references(a, u32(references, i));
    bp_blob_attr_set_length(a, u64(lengths, i));
    bp_blob_attr_set_flags(a, flags ? bp_trans_value_from_wire(u32(channels[5], i)) : 0);
    bp_blob_attr_set_clusters(a, unique ? u32(channels[6], i) : 0, lowest ? u32(channels[7], i) : 0,
                              highest ? u32(channels[8], i) : 0);
    bp_blob_attr_set_location(a, attribute ? static_cast<int64_t>(u64(channels[9], i)) : -1);
    listed.push_back(a);
  }
  // The caller owns the records from here on.
  out->insert(out->end(), listed.begin(), listed.end());
  return nullptr;
}

// An empty start is not sent at all; the server then finds channel 1 empty and lists from the
// beginning.
error_stack* bp_trans_query_all_blobs(bv_transact* tr, const std::string& start, uint32_t most,
                                      std::vector<bp_blob_attributes*>* out) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, "QueryAllBLOBs");
  if (!es && !start.empty()) es = bp_admin::write_eoc(tr, 1, start);
  if (!es) es = bp_admin::write_eoc(tr, 2, bp_admin::be4(most));
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  // Everything is copied out before tr_end_e, and parsed after it, so a malformed reply still lets
  // the transaction end in the normal way.
  std::string channels[10];
  for (uint32_t c = 0; c < 10; ++c) channels[c] = bp_admin::take(tr, 2 + c);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return bp_trans_query_all_blobs_parse(channels, out);
}

// In both serving halves fatal holds a failure of the transaction itself, while reply holds the
// handler's error, which is reported to the client.
int bp_trans_delete_blob_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  BP_WIRE_LOG(log, LOG_DEBUG, "%s.", "DeleteBLOB");
  const uint32_t width = bp_session_handle_get_tag_width(session);
  bp_statistics_operation_t statistics;
  bp_statistics_operation_init(&statistics);
  // Waits for the whole request, so the channels taken below are complete.
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 0, kStatus, kError, true);
  uint64_t amount = 0;
  // A missing count is not 4 bytes long either and is refused here, so it cannot be mistaken for
  // 0, which deletes all references.
  if (!bp_admin::exact(bp_admin::take(tr, 2), 4, &amount)) {
    BP_WIRE_LOG(log, LOG_SEVERE, "Error retrieving reference count.");
    bp_trans_serve_end(tr, log, nullptr, nullptr, 0, kStatus, kError, true);
    return 2;
  }
  // The two defaults differ: without these channels the delete does not defer compaction, and it
  // does wait.
  const bool defer = bp_admin::take(tr, 3) == "Yes";
  const bool wait = bp_admin::take(tr, 4) != "No";
  std::string tag = bp_admin::take(tr, 1);
  // bp_blob_tag_init below is told to use width bytes of this string, so the size must match
  // exactly.
  if (tag.size() > kTagLimit || tag.size() != width) {
    BP_WIRE_LOG(log, LOG_SEVERE, "The server received a malformed tag.");
    bp_trans_serve_end(tr, log, nullptr, nullptr, 0, kStatus, kError, true);
    return 2;
  }
  bp_delete_request request;
  bp_blob_tag_init(&request.tag, reinterpret_cast<const uint8_t*>(tag.data()), width);
  request.reference_count = static_cast<uint32_t>(amount);
  request.defer_compaction = defer ? 1 : 0;
  request.wait = wait ? 1 : 0;
  // The count on the wire picks the handler: 0 deletes all references, any other value that many.
  error_stack* reply = amount != 0 ? bp_handle_delete_blob(session, log, &request, &statistics)
                                   : bp_handle_delete_blob_all(session, log, &request, &statistics);
  bp_blob_tag_deinit(&request.tag);
  // Must precede bp_trans_serve_end, which finishes the reply.
  if (!reply && statistics.valid) fatal = bp_trans_write_operation_statistics(tr, kStatistics, &statistics);
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
}

int bp_trans_query_all_blobs_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return bp_trans_serve_end(tr, log, fatal, nullptr, 0, kStatus, kError, true);
  const std::string start = bp_admin::take(tr, 1);
  uint64_t most = 0;
  // A malformed limit is answered with an error instead of breaking off; the tag width is still
  // sent.
  error_stack* reply = nullptr;
  if (!bp_admin::exact(bp_admin::take(tr, 2), 4, &most))
    reply = errstack_create(BP_ERR_NETWORK_ARGUMENT, "The most BLOBs to list is not a 4-byte number.");
  const uint32_t width = bp_session_handle_get_tag_width(session);
  fatal = tr_write_e(tr, 2, bp_admin::be4(width).data(), 4);
  uint64_t count = 0;
  // With a limit of 0 no iterator is made, and the reply holds a count of 0 and no entries.
  if (!reply && !fatal && most != 0) {
    bp_handle_query_iterator* it = start.empty() ? bp_handle_query_iterator_create(session, log)
                                                 : bp_handle_query_iterator_create_from(session, log, start);
    // The channels' output travels as the sending side ends.
    std::string cells[8];
    for (;;) {
      bp_query_entry e;
      if ((reply = bp_handle_query_iterator_next(it, log, &e))) break;
      // Filled to full width so that the tag channel keeps one cell of equal size per entry.
      if (e.tag.empty()) e.tag.assign(width, 0);  // the end entry
      cells[0].append(reinterpret_cast<const char*>(e.tag.data()), e.tag.size());
      cells[1] += bp_admin::be4(e.references);
      cells[2] += bp_admin::be8(e.length);
      cells[3] += bp_admin::be4(bp_trans_value_to_wire(e.flags));
      cells[4] += bp_admin::be4(e.unique_clusters);
      cells[5] += bp_admin::be4(e.lowest_cluster);
      cells[6] += bp_admin::be4(e.highest_cluster);
      cells[7] += bp_admin::be8(static_cast<uint64_t>(e.attribute64));
      // The end entry stops the loop before ++count, so it is sent but not counted. With 3 BLOBs
      // and a limit of 5, 4 entries go out and the count is 3; with a limit of 3, the loop stops
      // at the third BLOB and no end entry is sent.
      if (e.references == 0 || ++count == most) break;
    }
    bp_handle_query_iterator_destroy(it);
    // cells[0] belongs to channel 4 and cells[7] to channel 11.
    for (uint32_t c = 0; c < 8 && !fatal; ++c)
      if (!cells[c].empty()) fatal = tr_write_e(tr, 4 + c, cells[c].data(), cells[c].size());
  }
  // The count goes out on success alone. The client looks at the status first, so it does not
  // parse entries gathered before an iterator error.
  if (!reply && !fatal) fatal = tr_write_e(tr, 3, bp_admin::be4(static_cast<uint32_t>(count)).data(), 4);
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
}
