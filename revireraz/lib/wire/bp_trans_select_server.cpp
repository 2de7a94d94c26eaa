/*
 * Settles which virtual server a connection will use. The client sends an ID and a domain, closes
 * its side with one EOT and reads a status reply. The server reads both texts and passes them to
 * choose, which checks their characters, finds the entry, sets the connection's timeout, tests
 * both addresses and acquires the entry last. A problem found by choose becomes the reply to the
 * client, while a failure to read the request is kept apart as fatal.
 */
#include <string>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_hello.h"

namespace {

enum : uint32_t { kCommand = 0, kId = 1, kDomain = 2 };
enum : uint32_t { kStatus = 0, kError = 1 };

// The two sets differ in more than length: blank and underscore are allowed only in an ID, the
// colon only in a domain. "my_pool" passes as an ID but not as a domain, and "host:80" the other
// way round.
constexpr const char* kIdCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_ ";
constexpr const char* kDomainCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:";

// Used while building an error message, so an address that cannot be formatted becomes "<error>"
// and does not raise a second error.
std::string numeric(const bv_net_addr_t* addr) {
  rope* r = rope_create_from_text("");
  error_stack* es = bv_net_addr_to_text(addr, 0, r);
  std::string text = es ? "<error>" : rope_data_const(r);
  if (es) errstack_destroy(es);
  rope_destroy(r);
  return text;
}

// The address against one of the virtual server's filters.
error_stack* check_filter(const bv_net_addr_t* addr, const rope* filter, const char* reference, const char* refusal) {
  bool matched = false;
  // A filter that cannot be evaluated is an error of its own, not a mismatch; the reference number
  // tells which of the two filters it was.
  if (error_stack* es = bv_net_addr_match_filters(addr, rope_data_const(filter), &matched)) {
    errstack_set_code(es, BP_ERR_NETWORK_ARGUMENT);
    errstack_add(es, "Internal reference #%s.", reference);
    return es;
  }
  if (matched) return nullptr;
  // refusal is used as the format string, so it must hold exactly one %s, for the address.
  return errstack_create(BP_ERR_ADDRESS_REFUSED, refusal, numeric(addr).c_str());
}

// *out is written only after every check and the acquire have succeeded, so the null set by the
// caller survives each refusal.
error_stack* choose(bv_transact* tr, bv_log* log, bp_config_t* config, const std::string& id, const std::string& domain,
                    bp_vserver_t** out) {
  if (!bv_string_consists_of(id.c_str(), kIdCharacters))
    return errstack_create(BP_ERR_NETWORK_ARGUMENT, "Server rejected ID argument because it contains a syntax error.");
  if (!bv_string_consists_of(domain.c_str(), kDomainCharacters))
    return errstack_create(BP_ERR_NETWORK_ARGUMENT,
                           "Server rejected domain argument because it contains a syntax error.");
  bp_vserver_t* v = nullptr;
  // An explicit ID is final: if it is not found the request fails, with no fallback to the domain
  // or to "default".
  if (!id.empty()) {
    v = bp_config_find_vserver(config, id.c_str());
    if (v == nullptr)
      return errstack_create(BP_ERR_NETWORK_ARGUMENT, "Server does not have a virtual server with an ID of \"%s\".",
                             id.c_str());
  } else {
    // Without an ID, the domain is tried first and "default" takes over when it is empty or
    // matches nothing.
    if (!domain.empty()) v = bp_config_match_vserver(config, domain.c_str());
    if (v == nullptr) v = bp_config_find_vserver(config, "default");
    if (v == nullptr)
      return errstack_create(BP_ERR_NETWORK_ARGUMENT,
                             "No virtual server ID was explicitly provided and no virtual server called \"default\" "
                             "was found.");
  }
  if (!v->enabled_flag) return errstack_create(BP_ERR_VIRTUAL_SERVER_DISABLED, "The virtual server is currently disabled.");
  BP_WIRE_LOG(log, LOG_DEBUG, "VServer \"%s\" activated (%s).", rope_data_const(v->id), v->desc ? rope_data_const(v->desc) : "");
  bv_client_server* cs = tr_get_clientsv(tr);
  // The timeout belongs to the connection and is set before the filters run, so it stays in force
  // even if one of them then refuses.
  cs_set_timeout(cs, v->timeout_ms);
  if (error_stack* es = check_filter(cs_get_local_addr(cs), v->server_ip, "18D19995",
                                     "Connection rejected because the client's target IP address of %s is not a "
                                     "permissible server IP address."))
    return es;
  if (error_stack* es = check_filter(cs_get_remote_addr(cs), v->client_ip, "4C1E412B",
                                     "Connection rejected because the client's IP address of %s is not a permissible "
                                     "client IP address."))
    return es;
  // Kept as the last step that can fail, so no earlier refusal has an acquired virtual server to
  // give back.
  if (error_stack* es = bp_config_vserver_acquire(config, v, log)) return es;
  *out = v;
  return nullptr;
}

}  // namespace

error_stack* bp_trans_select_server(bv_transact* tr, const char* host, const char* vserver_id) {
  error_stack* es = tr_write_string_e(tr, kCommand, "SelectServer");
  if (!es) es = tr_write_string_e(tr, kId, vserver_id);
  if (!es) es = tr_write_string_e(tr, kDomain, host);
  // One EOT closes all three channels, so the writes above need no EOC of their own.
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

int bp_trans_select_server_serve(bv_transact* tr, bv_log* log, bp_config_t* config, bp_vserver_t** vserver) {
  *vserver = nullptr;
  std::string id, domain;
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (!fatal) fatal = bp_trans_read_text(tr, kId, UINT64_MAX, &id);
  if (!fatal) fatal = bp_trans_read_text(tr, kDomain, UINT64_MAX, &domain);
  error_stack* reply = nullptr;
  if (!fatal) {
    BP_WIRE_LOG(log, LOG_DEBUG, "VServer \"%s\" requested on \"%s\".", id.c_str(), domain.c_str());
    reply = choose(tr, log, config, id, domain, vserver);
  }
  // *vserver stays set if sending the reply fails after choose succeeded, so the caller has to
  // look at it separately from the result.
  return bp_trans_serve_end(tr, log, fatal, reply, 2, kStatus, kError);
}
