// Status, Terminate, FailureSet and FailureUnSet.
#include "revireraz/lib/wire/bp_trans_status.h"

#include <cstring>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_trans_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/wire/bp_server.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {

// A status travels as parallel channels: a four-byte length per object, the objects' bytes run
// together, and one marker byte per object. The server gathers all objects in memory before it
// sends any, and the client takes the channels, ends the transaction and only then cuts the bytes
// apart in bp_trans_status_parse. Terminate and the failure point requests carry at most one
// argument and share plain_request. The serving functions hand their outcome to finish, which
// keeps a broken connection (fatal) apart from a refusal (reply).
enum : uint32_t { kLengths = 2, kData = 3, kMarkers = 4, kOldKind = 5 };

// A request without results beyond the status pair.
error_stack* plain_request(bv_transact* tr, const char* word, uint32_t channel, const std::string* argument) {
  // A null argument sends the word alone and leaves channel unused; an empty string still closes
  // that channel.
  error_stack* es = tr_write_string_eoc_e(tr, 0, word);
  if (!es && argument) es = bp_admin::write_eoc(tr, channel, *argument);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

// For a reply that stops early: the first line says where, the second gives it the look of a lost
// connection.
error_stack* cut_short(const char* what) {
  error_stack* es = errstack_create(BP_ERR_NETWORK, "The server's status reply ends inside %s.", what);
  errstack_add(es, "Network connection lost.");
  return es;
}

// A NUL-padded text field of at most limit characters.
std::string field(const char* p, size_t limit) { return std::string(p, strnlen(p, limit)); }

int finish(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply, int refused_result) {
  return bp_trans_serve_end(tr, log, fatal, reply, refused_result, kStatus, kError);
}

// Serialises the open pool's background work as one observe object.
error_stack* background_object(bp_server_context* context, const char* root, std::vector<std::string>* objects) {
  // Copied out inside the callback, so the serialising below works without the pool. If the
  // callback could not be run, there is no object to add and that is no error.
  std::vector<std::pair<std::string, std::string>> entries;
  if (!bp_server_access_with_pool(bp_server_context_access(context), root,
                                  [&](bp_revireraz* pool) { entries = bp_verify_background_status(pool); }))
    return nullptr;
  bv_observe_t* observe = nullptr;
  if (error_stack* es = bv_observe_create(&observe)) return es;
  for (const auto& [description, value] : entries) bv_observe_add(observe, description.c_str(), value.c_str(), 0);
  uint64_t length = 0;
  rope* data = nullptr;
  error_stack* es = bv_trans_observe_serialise(observe, &length, &data);
  // Copied with its length because the serialised fields are padded with NULs, which would end a
  // plain C string early.
  if (!es) objects->emplace_back(rope_data_const(data), length);
  // Freed whether or not serialising succeeded, as data may be set in either case.
  if (data) rope_destroy(data);
  bv_observe_destroy(observe);
  return es;
}

}  // namespace

// Gives the first entry whose description matches exactly, or null. The pointer leads into object
// and is good only while that is neither changed nor destroyed.
const std::string* bp_status_find(const bp_status_object& object, const char* description) {
  for (const bp_status_entry& e : object)
    if (e.description == description) return &e.value;
  return nullptr;
}

error_stack* bp_trans_status_parse(const std::string& lengths, const std::string& data, const std::string& markers,
                                   const std::string& old_kind, std::vector<bp_status_object>* out) {
  // Any bytes on this channel mark a server whose status has another form, so nothing else is
  // looked at.
  if (!old_kind.empty()) {
    error_stack* es = errstack_create(kErrUnspecified, "Cannot process Revireraz v2.7 or earlier server status.");
    errstack_add(es, "In order to receive status, please install Revireraz v2.8 or greater.");
    return es;
  }
  // A reply without a single length is taken as cut off, not as an empty list.
  if (lengths.empty()) return cut_short("its first connection");
  // Filled aside and appended to out only at the end, so a reply that fails half way leaves out
  // untouched.
  std::vector<bp_status_object> objects;
  size_t at_length = 0, at_data = 0;
  // The number of markers, not of lengths, says how many objects follow; the markers' values are
  // not read. Two markers need eight bytes of lengths.
  for (size_t i = 0; i < markers.size(); ++i) {
    // Compares what is left instead of adding to the offset. The offset never passes the size, so
    // the subtraction cannot wrap; the data check below works the same way.
    if (lengths.size() - at_length < 4) return cut_short("a connection's length");
    const uint64_t n = en_get_be4(lengths.data() + at_length);
    at_length += 4;
    if (data.size() - at_data < n) return cut_short("a connection's observations");
    // Entries have a fixed size, so a remainder means the data is malformed. A length of 0 passes
    // and gives an object without entries.
    if (n % BV_TRANS_OBSERVE_ENTRY != 0)
      return errstack_create(kErrUnspecified, "Error de-serialising observation data.");
    bp_status_object object;
    for (uint64_t e = 0; e < n / BV_TRANS_OBSERVE_ENTRY; ++e) {
      const char* p = data.data() + at_data + e * BV_TRANS_OBSERVE_ENTRY;
      // The value starts a full description width into the entry, however short the description
      // is. Reading one character less than each width leaves out the place of the closing NUL.
      object.push_back({field(p, BV_OBSERVE_DESCRIPTION_SIZE - 1),
                        field(p + BV_OBSERVE_DESCRIPTION_SIZE, BV_OBSERVE_VALUE_SIZE - 1)});
    }
    at_data += n;
    objects.push_back(std::move(object));
  }
  out->insert(out->end(), objects.begin(), objects.end());
  return nullptr;
}

error_stack* bp_trans_status(bv_transact* tr, std::vector<bp_status_object>* out) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Status");
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  // Taken before the transaction is ended. Parsing waits until after that, so a malformed reply
  // does not leave the transaction open.
  const std::string lengths = bp_admin::take(tr, kLengths), data = bp_admin::take(tr, kData),
                    markers = bp_admin::take(tr, kMarkers), old_kind = bp_admin::take(tr, kOldKind);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return bp_trans_status_parse(lengths, data, markers, old_kind, out);
}

error_stack* bp_trans_terminate(bv_transact* tr, uint64_t connection) {
  // Fixed at eight bytes, the only length the serving half accepts; 0 stands for every connection
  // but the sender's.
  const std::string number = bp_admin::be8(connection);
  return plain_request(tr, "Terminate", 1, &number);
}

error_stack* bp_trans_failure_set(bv_transact* tr, const char* list) {
  // A null list is sent as an empty text, so the argument channel is closed in either case.
  const std::string text = list ? list : "";
  return plain_request(tr, "FailureSet", 1, &text);
}

error_stack* bp_trans_failure_unset(bv_transact* tr) { return plain_request(tr, "FailureUnSet", 0, nullptr); }

int bp_trans_status_serve(bp_server_context* context, bv_transact* tr, bv_log* log, const bp_vserver_t* vserver) {
  bv_trans_observe_set_channels(tr);
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return finish(tr, log, fatal, nullptr, 2);
  // A missing virtual server, id or root becomes an empty text, so the calls below are never given
  // a null pointer.
  const char* id = vserver && vserver->id ? rope_data_const(vserver->id) : "";
  const char* root = vserver && vserver->bp_root_dir ? rope_data_const(vserver->bp_root_dir) : "";
  // The two entries go onto the requester's own transaction before the connections are collected,
  // so that the collection can take them in.
  bv_observe_t* own = tr_get_observe(tr);
  bv_observe_add(own, "Revireraz Open?",
                 bp_server_access_is_open(bp_server_context_access(context), root) ? "Yes" : "No", 0);
  // Hard is tested first, so it is the state shown when both kinds of termination have been
  // requested.
  const char* state = ms_hard_termination_requested()   ? "Hard Terminating"
                      : ms_soft_termination_requested() ? "Soft Terminating"
                                                        : "Running";
  bv_observe_add(own, "Server State", state, 0);
  std::vector<std::string> objects;
  error_stack* reply = bp_server_collect_observations(context, id, &objects);
  // The pool's background work (verification jobs, RCVOL, scrubs) as one
  // more object, after the connections'.
  if (!reply) reply = background_object(context, root, &objects);
  // Sent with the list unlocked: a requester that does not read stalls
  // only itself.
  for (size_t i = 0; !reply && !fatal && i < objects.size(); ++i) {
    // Each object adds to the three channels in step. One of 0 bytes still sends its length and
    // marker and only skips the data, so the client's count stays right.
    const std::string length = bp_admin::be4(static_cast<uint32_t>(objects[i].size()));
    fatal = tr_write_e(tr, kLengths, length.data(), length.size());
    if (!fatal && !objects[i].empty())
      fatal = tr_write_direct_e(tr, kData, objects[i].data(), objects[i].size(), true);
    // Written after the length and the data, since the client expects both for each marker it
    // finds.
    const uint8_t marker = 1;
    if (!fatal) fatal = tr_write_e(tr, kMarkers, &marker, 1);
  }
  // If collecting failed, the loop sent no object and the client gets only the refusal.
  return finish(tr, log, fatal, reply, 2);
}

int bp_trans_terminate_serve(bp_server_context* context, bv_transact* tr, bv_log* log) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;
  uint64_t number = 0;
  // Anything but exactly eight bytes is refused, so a short argument cannot pass for 0 and
  // terminate everyone.
  if (!fatal && !bp_admin::exact(bp_admin::take(tr, 1), 8, &number)) {
    reply = errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid argument length.");
  } else if (!fatal && number != 0) {
    // An error from here, for a number that could not be signalled, goes back as the reply, and
    // the log line is written only on success.
    reply = bp_server_terminate_connection(context, number);
    if (!reply)
      BP_WIRE_LOG(log, LOG_INFORMATION, "Connection identifier [%lu] has been sent a terminate signal.",
                  static_cast<unsigned long>(number));
  } else if (!fatal) {
    // The requester's own identifier is passed so that its connection is spared and can still
    // receive the answer.
    bp_server_terminate_others(context, cs_get_id(tr_get_clientsv(tr)));
    BP_WIRE_LOG(log, LOG_INFORMATION, "All connections have been sent a terminate signal.");
  }
  return finish(tr, log, fatal, reply, 0);
}

int bp_trans_failure_set_serve(bv_transact* tr, bv_log* log) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;
  if (!fatal) {
    const std::string list = bp_admin::take(tr, 1);
    // A list that is not accepted becomes the reply, with 2 as the refused result, and is not
    // logged as set.
    reply = bp_failure_set_active_list(list.c_str());
    if (!reply) BP_WIRE_LOG(log, LOG_DEBUG, "%s: Set active failure point list \"%s\".", "FailureSet", list.c_str());
  }
  return finish(tr, log, fatal, reply, 2);
}

int bp_trans_failure_unset_serve(bv_transact* tr, bv_log* log) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (!fatal) BP_WIRE_LOG(log, LOG_DEBUG, "%s: Resetting failure points.", "FailureUnSet");
  return finish(tr, log, fatal, nullptr, 0);
}
