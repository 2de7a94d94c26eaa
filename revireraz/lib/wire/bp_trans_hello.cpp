/*
 * Runs both ends of the opening exchange on a connection, in which client and server swap
 * versions, session parameters and features. The client writes its whole request, sends EOT and
 * waits for the server's EOT before it reads the reply; the server version is read first because
 * both the feature set and the parameter parsing need it. The server keeps two kinds of failure
 * apart: one that breaks the transaction skips all further steps, while a refusal is kept for the
 * final status and holds back only the client address.
 */
#include "revireraz/lib/wire/bp_trans_hello.h"

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"

namespace {

// Channels the client writes. Numbers 1 to 3 are used again in the server's reply with other
// meanings: channel 1 carries the protocol word one way and the status the other.
enum : uint32_t {
  kCommand = 0,
  kProtocol = 1,
  kVersion = 2,
  kParams = 3,
};
enum : uint32_t {
  kStatus = 1,
  kError = 2,
  kServerProtocol = 3,
  kServerVersion = 4,
  kBitmap = 5,
  kNames = 6,
  kServerParams = 7,
  kAddress = 8,
};

error_stack* version_error(const std::string& line, const char* complaint) {
  return errstack_create(BP_ERR_PROTOCOL,
                         "The client version could not be determined from the version string \"%s\", error \"%s\".",
                         line.c_str(), complaint);
}

uint64_t own_connection_number(bv_transact* tr) { return cs_get_id(tr_get_clientsv(tr)); }

}  // namespace

error_stack* bp_trans_hello(bv_transact* tr, bv_log* log, std::string* version, bp_server_features** features,
                            std::string* address) {
  version->clear();
  address->clear();
  *features = nullptr;
  char params[BP_SESSION_PARAMS_SIZE];
  // 32 is the channel count asked for; a server that answers with more, say 33, fails the
  // parameter parsing below.
  bp_trans_format_session_params(params, 32, own_connection_number(tr));
  error_stack* es = tr_write_string_e(tr, kCommand, "Hello");
  if (!es) es = tr_write_string_e(tr, kProtocol, BP_PROTOCOL_WORD);
  if (!es) es = tr_write_string_e(tr, kVersion, bp_product_version_line().c_str());
  if (!es) es = tr_write_string_e(tr, kParams, params);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);

  if ((es = bp_trans_read_text(tr, kServerVersion, UINT64_MAX, version))) return es;
  bv_version_t server = 0;
  if (const char* complaint = bp_trans_version_from_line(version->c_str(), &server))
    return version_error(*version, complaint);
  std::string names;
  // Names may be empty, and then the features follow from the version alone. After this step
  // *features can be set even when a later one fails, so the caller destroys it on error too.
  if ((es = bp_trans_read_text(tr, kNames, UINT64_MAX, &names))) return es;
  *features = bp_server_features_for_version(log, server, names.empty() ? nullptr : names.c_str());
  std::string server_params;
  if ((es = bp_trans_read_text(tr, kServerParams, BP_TRANS_TEXT_LIMIT, &server_params))) return es;
  if ((es = bp_trans_parse_session_params(log, server_params.c_str(), server, tr, true))) return es;
  if ((es = bp_trans_read_text(tr, kAddress, UINT64_MAX, address))) return es;
  // The status is read after the version and the parameters, so a fault in either of those is
  // returned before a refusal by the server is looked at.
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

int bp_trans_hello_serve(bv_transact* tr, bv_log* log) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;  // reported to the client
  std::string client_version, client_params, protocol;
  bv_version_t client = 0;
  if (!fatal) fatal = bp_trans_read_text(tr, kVersion, BP_TRANS_TEXT_LIMIT, &client_version);
  if (!fatal) {
    BP_WIRE_LOG(log, LOG_DEBUG, "Client software is \"%s\".", client_version.c_str());
    if (const char* complaint = bp_trans_version_from_line(client_version.c_str(), &client))
      reply = version_error(client_version, complaint);
  }
  if (!fatal) fatal = bp_trans_read_text(tr, kParams, BP_TRANS_TEXT_LIMIT, &client_params);
  if (!fatal && !reply) reply = bp_trans_parse_session_params(log, client_params.c_str(), client, tr, false);
  if (!fatal) {
    char params[BP_SESSION_PARAMS_SIZE];
    // The client's parameters are parsed before this because they settle the count echoed here:
    // CHANNELS=16 is answered with CHANNELS=16.
    bp_trans_format_session_params(params, tr_get_channel_count(tr), own_connection_number(tr));
    fatal = bp_trans_write_text_eoc(tr, kServerParams, params);
    if (!fatal) fatal = bp_trans_write_text_eoc(tr, kServerProtocol, BP_PROTOCOL_WORD);
    if (!fatal) fatal = bp_trans_write_text_eoc(tr, kServerVersion, bp_product_version_line());
  }
  if (!fatal) fatal = bp_trans_read_text(tr, kProtocol, BP_TRANS_TEXT_LIMIT, &protocol);
  if (!fatal && !reply && protocol != BP_PROTOCOL_WORD)
    reply = errstack_create(BP_ERR_PROTOCOL,
                            "The client requested unknown protocol \"%s\". The server only knows the \"%s\" protocol.",
                            protocol.c_str(), BP_PROTOCOL_WORD);
  if (!fatal) {
    rope* bitmap = bp_server_features_own_bitmap();
    rope* names = bp_server_features_own_names();
    fatal = tr_write_e(tr, kBitmap, rope_data_const(bitmap), rope_length(bitmap));
    if (!fatal) fatal = tr_send_eoc_e(tr, kBitmap);
    if (!fatal) fatal = bp_trans_write_text_eoc(tr, kNames, rope_data_const(names));
    rope_destroy(bitmap);
    rope_destroy(names);
  }
  if (!fatal && !reply) {
    rope* address = rope_create_from_text("");
    // An address that cannot be turned into text does not fail the exchange: the error is dropped
    // and the channel is still written.
    error_stack* text_error = bv_net_addr_to_text(cs_get_remote_addr(tr_get_clientsv(tr)), 0, address);
    if (text_error) errstack_destroy(text_error);
    fatal = bp_trans_write_text_eoc(tr, kAddress, rope_data_const(address));
    rope_destroy(address);
  }
  return bp_trans_serve_end(tr, log, fatal, reply, 2, kStatus, kError);
}
