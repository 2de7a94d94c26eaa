/*
 * Lets a client make the server it talks to open, use and close a connection to another server.
 * The client halves send a request and read the status pair; the connect request also brings back
 * the target's features and protocol version. The serving halves share one bp_client slot held by
 * their caller: connect fills it, the session requests start or finish a transaction on it, and
 * disconnect empties it. Before connecting, the server tests the target against an allow-list and
 * against its own virtual servers. The allow-list's parser and its lookup share one splitter, so
 * both read an entry the same way.
 */
#include "revireraz/lib/wire/bp_trans_remote_connect.h"

#include <strings.h>

#include <cstdlib>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

namespace {

// Request channels of RemoteConnect. The serving half also uses them as indexes into its array of
// seven texts, so a number above 6 needs a larger array. Reply channels 2 and 3 carry other things
// than kHost and kPort.
enum : uint32_t { kVserver = 1, kHost = 2, kPort = 3, kMethod = 4, kCredential = 5, kBnp = 6 };
constexpr uint64_t kTextLimit = 256;
constexpr uint64_t kBnpLimit = 15;
constexpr uint16_t kDefaultPort = 1062;

// A request of the wire name only, answered with the status pair.
error_stack* word_only(bv_transact* tr, const char* word) {
  // Used for requests without arguments. A refusal and a broken exchange end differently: the
  // first goes through bp_trans_end_after_refusal, the second through bp_trans_network_error.
  error_stack* es = tr_write_string_eoc_e(tr, 0, word);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port". "[v6]:2000" gives the host "v6" without
// brackets and port 2000, and an entry with no port gives 1062. On failure *host is untouched, but
// *port may already hold the default.
bool split_entry(const std::string& entry, std::string* host, uint32_t* port) {
  *port = kDefaultPort;
  std::string h = entry;
  std::string p;
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    if (close == std::string::npos) return false;
    // Something after the bracket must be a colon and a port; "[v6]x" is refused.
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') return false;
      p = h.substr(close + 2);
    }
    // Done after the port is taken, because it overwrites the text the port is cut from. For
    // "[v6]" the closing bracket is at 3, so two characters from position 1 are kept.
    h = h.substr(1, close - 1);
  } else {
    const size_t colon = h.find(':');
    if (colon != std::string::npos) {
      if (h.find(':', colon + 1) != std::string::npos) return false;  // IPv6 wants brackets
      p = h.substr(colon + 1);
      h = h.substr(0, colon);
    }
  }
  if (h.empty()) return false;
  // The test for a final colon sends "host:" into the port check, where the empty port is refused;
  // otherwise it would pass with the default. The entry can't be empty here, as an empty host has
  // already returned.
  if (!p.empty() || entry.back() == ':') {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p.c_str(), &end, 10);
    // strtoul accepts a leading sign, so signs are refused separately. It gives 0 for text without
    // digits and its largest value on overflow, and the range test catches both.
    if (p.empty() || *end != '\0' || v == 0 || v > 65535 || p[0] == '+' || p[0] == '-') return false;
    *port = static_cast<uint32_t>(v);
  }
  *host = h;
  return true;
}

}  // namespace

// Compares text and port without resolving names, so a host name does not match an entry that
// gives its numeric address. An entry that can't be split matches nothing, and an empty list
// allows nothing.
bool bp_replication_target_allowed(const std::vector<std::string>& allowed, const std::string& host, uint32_t port) {
  for (const std::string& entry : allowed) {
    std::string h;
    uint32_t p = 0;
    if (split_entry(entry, &h, &p) && p == port && strcasecmp(h.c_str(), host.c_str()) == 0) return true;
  }
  return false;
}

// Keeps each accepted entry as it was written; the split here is just a check, and the lookup
// splits again. On failure *out still holds the entries from before the bad line, so the result
// must be tested before the list is used.
bool bp_replication_targets_parse(const std::string& text, std::vector<std::string>* out, std::string* problem) {
  out->clear();
  size_t line_number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text. For "a\nb" the start moves 0, 2,
    // 4, and 4 is past the size of 3, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++line_number;
    // Removes the carriage return of files with CRLF line ends, which would otherwise become part
    // of the entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const size_t last = line.find_last_not_of(" \t");
    const std::string entry = line.substr(first, last - first + 1);
    std::string host;
    uint32_t port = 0;
    // A blank inside the trimmed entry is refused before the split, since split_entry would accept
    // it as part of a host.
    if (entry.find_first_of(" \t") != std::string::npos || !split_entry(entry, &host, &port)) {
      *problem = "line " + std::to_string(line_number) + " (\"" + entry +
                 "\") is not one host[:port] (a port from 1 to 65535; [v6 address]:port)";
      return false;
    }
    out->push_back(entry);
  }
  return true;
}

// Sends the target and credential, then reads the features and version before the status pair, so
// both may be missing when the server refuses. On a refusal *out_features is null again. *out_bnp
// is written just for a version name that can be parsed, so the caller should set a default.
error_stack* bp_trans_remote_connect(bv_transact* tr, const std::string& virtual_server, const std::string& host,
                                     uint32_t port, const bp_credential* credential, int32_t bnp_version,
                                     bv_log* log, bp_server_features** out_features, int32_t* out_bnp) {
  if (out_features != nullptr && *out_features != nullptr)
    BV_FAIL("Server feature output container must be empty.");
  // Channel 5 carries the password itself: only over a ciphered link.
  const uint32_t method = bp_credential_get_security_method(credential);
  // Methods that take no password leave this null and so pass the link test below on any link, as
  // does an empty password.
  const char* password = bp_security_method_takes_password(method) ? bp_credential_get_password(credential) : nullptr;
  if (password != nullptr && *password != '\0' && !tr_link_is_protected(tr))
    return errstack_create(BP_ERR_NOT_SUPPORTED,
                           "The target's password is not sent over a connection without encryption; connect to the "
                           "source server with an encrypting security method.");
  rope* text = bp_credential_to_text(credential);
  error_stack* es = tr_write_string_eoc_e(tr, 0, "RemoteConnect");
  if (!es) es = bp_admin::write_eoc(tr, kVserver, virtual_server);
  if (!es) es = bp_admin::write_eoc(tr, kHost, host);
  if (!es) es = bp_admin::write_eoc(tr, kPort, bp_admin::be4(port));
  if (!es) es = bp_admin::write_eoc(tr, kMethod, bp_credential_get_security_method_name(credential));
  if (!es) es = bp_admin::write_eoc(tr, kCredential, rope_data_const(text));
  if (!es) es = bp_admin::write_eoc(tr, kBnp, bp_bnp_version_name(bnp_version));
  bp_wipe_and_destroy(text);
  // The credential text has been wiped and destroyed by now whether or not the writes succeeded,
  // so the returns below have nothing of it to free.
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  std::string bnp = bp_admin::take(tr, 3);
  // A name longer than kBnpLimit is ignored, not treated as an error.
  if (!bnp.empty() && out_bnp != nullptr && bnp.size() <= kBnpLimit) {
    int32_t v = BP_BNP_VERSION_UNKNOWN;
    if (bp_bnp_version_parse(bnp.c_str(), &v)) *out_bnp = v;
  }
  if (tr_bytes_available(tr, 2) > 0) {
    rope* names = rope_create_from_text("");
    es = tr_read_block_e(tr, 2, names);
    // The block is read even when the caller wants no features; it is just not turned into a
    // feature set.
    if (!es && out_features != nullptr)
      *out_features = bp_server_features_for_version(log, 0x0a000000, rope_data_const(names));
    rope_destroy(names);
    if (es) {
      errstack_destroy(es);
      es = errstack_create(BP_ERR_NETWORK, "Error receiving the target's features.");
      if (tr_end_e(tr) == nullptr) return es;
      return es;
    }
  }
  // The features were built before the status was known, so a refusal has to destroy them here and
  // give the caller a null pointer.
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) {
    if (out_features != nullptr && *out_features != nullptr) {
      bp_server_features_destroy(*out_features);
      *out_features = nullptr;
    }
    return bp_trans_end_after_refusal(tr, es);
  }
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

error_stack* bp_trans_remote_disconnect(bv_transact* tr) { return word_only(tr, "RemoteDisconnect"); }
error_stack* bp_trans_open_remote_session(bv_transact* tr) { return word_only(tr, "OpenRemoteSession"); }
error_stack* bp_trans_close_remote_session(bv_transact* tr) { return word_only(tr, "CloseRemoteSession"); }

namespace {

// The target must not be this server's own pool.
error_stack* check_target(const bp_remote_context& c, const std::string& host, uint32_t port,
                          const std::string& vserver_name) {
  // Works in two stages. A target whose address or port differs from the local end of this client
  // connection passes at once. If both are equal, the target is this server, and the root
  // directories of the two virtual servers decide.
  bv_net_addr_t* addr = nullptr;
  if (error_stack* es = bv_net_addr_resolve(host.c_str(), 0, true, &addr)) {
    errstack_destroy(es);
    es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Internal reference #9F033601.");
    errstack_add(es, "Source server IP address can not be processed.");
    return es;
  }
  bv_client_server* cs = tr_get_clientsv(c.tr);
  const bool here = bv_net_addr_equal(addr, cs_get_local_addr(cs)) && port == cs_get_local_port(cs);
  bv_net_addr_destroy(addr);
  if (!here) return nullptr;
  // The name is looked up in this server's own configuration, which is the right one because
  // address and port have matched.
  bp_vserver_t* other = c.config ? bp_config_find_vserver(c.config, vserver_name.c_str()) : nullptr;
  if (other == nullptr)
    return errstack_create(BP_ERR_NETWORK_ARGUMENT, "Server does not have a virtual server with an ID of \"%s\".",
                           vserver_name.c_str());
  const char* mine = c.vserver && c.vserver->bp_root_dir ? rope_data_const(c.vserver->bp_root_dir) : "";
  const char* theirs = other->bp_root_dir ? rope_data_const(other->bp_root_dir) : "";
  bool same = std::string(mine) == theirs;
  // Equal text settles it without touching the file system. Otherwise file_same_object finds two
  // spellings that lead to one directory; if it fails, its error is dropped and the directories
  // count as different.
  if (!same) {
    bool same_object = false;
    if (error_stack* es = file_same_object(mine, theirs, &same_object)) errstack_destroy(es);
    else same = same_object;
  }
  if (!same) return nullptr;
  error_stack* es = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #36F0D08C.");
  errstack_add(es, "The source and destination virtual servers must not refer to the\nsame revireraz.");
  return es;
}

}  // namespace

// Tries an orderly end first, and destroys the client whether or not that works. An empty slot is
// accepted, so a second call does nothing. With a null log the error text is skipped, but the
// error is still freed.
void bp_remote_client_release(bp_client** slot, bv_log* log) {
  if (*slot == nullptr) return;
  if (bp_client_is_connected(*slot)) {
    if (error_stack* es = bp_client_end(*slot)) {
      if (log) BP_WIRE_LOG(log, LOG_DEBUG, "%s", errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
    }
  }
  bp_client_destroy(*slot);
  *slot = nullptr;
}

// Each check runs just if the ones before it passed, and es keeps the first refusal. The slot is
// overwritten without looking at its old value, so it must be empty on entry.
int bp_trans_remote_connect_serve(const bp_remote_context& c, bp_client** slot) {
  bv_transact* tr = c.tr;
  error_stack* fatal = tr_wait_for_eot_e(tr);
  if (fatal) return bp_trans_serve_end(tr, c.log, fatal, nullptr, 1, kStatus, kError);
  std::string texts[7];
  // Each text is cut to kTextLimit characters; a longer one is shortened, not refused at this
  // point.
  for (uint32_t ch : {kVserver, kHost, kMethod, kCredential}) texts[ch] = bp_admin::take(tr, ch).substr(0, kTextLimit);
  texts[kBnp] = bp_admin::take(tr, kBnp).substr(0, kBnpLimit);
  const std::string port_bytes = bp_admin::take(tr, kPort);
  error_stack* es = nullptr;
  // Used when the client names no version; a name that is given must parse.
  int32_t bnp = BP_BNP_VERSION_4;
  if (!texts[kBnp].empty() && !bp_bnp_version_parse(texts[kBnp].c_str(), &bnp))
    es = errstack_create(BP_ERR_NOT_SUPPORTED,
                         "The requested differencing protocol \"%s\" is unsupported by the source server.",
                         texts[kBnp].c_str());
  uint64_t port = 0;
  // A port that does not fit in 16 bits is refused, never cut.
  if (!es && (!bp_admin::exact(port_bytes, 4, &port) || port > 65535))
    es = errstack_create(BP_ERR_NETWORK, "Error receiving target server port.");
  const std::string& host = texts[kHost];
  // Comes before check_target, which resolves the host, so no name lookup is made for a target off
  // the list. A missing list refuses every target.
  if (!es && (c.allowed == nullptr || !bp_replication_target_allowed(*c.allowed, host, static_cast<uint32_t>(port))))
    es = errstack_create(BP_ERR_ADDRESS_REFUSED, "Replication target %s:%u is not allowed.", host.c_str(),
                         static_cast<unsigned>(port));
  if (!es) es = check_target(c, host, static_cast<uint32_t>(port), texts[kVserver]);
  bp_credential* credential = nullptr;
  if (!es) es = bp_credential_create_from_text(texts[kMethod].c_str(), texts[kCredential].c_str(), &credential);
  // Outside the error test on purpose, so the credential text is wiped also when an earlier check
  // failed and no credential was made.
  bp_wipe(texts[kCredential].data(), texts[kCredential].size());
  if (!es) {
    *slot = bp_client_create();
    // The slot already holds the new client here, so a failed connect leaves an object that the
    // release further down must destroy.
    es = bp_client_connect(*slot, host.c_str(), static_cast<uint16_t>(port), texts[kVserver].c_str(), credential,
                           bnp, c.io_limit_ms, true, true, c.client_log ? c.client_log : c.log,
                           c.session_settings);
  }
  if (credential) bp_credential_destroy(credential);
  if (!es) {
    bv_transact* remote = bp_client_get_connection(*slot);
    const char* id = tr_get_connection_id(remote);
    if (id != nullptr && *id != '\0') BP_WIRE_LOG(c.log, LOG_INFORMATION, "Remote identifier: \"%s\".", id);
    rope* names = bp_server_features_to_names(bp_client_get_server_features(*slot));
    // Channels 2 and 3 are written just after a successful connect. A write error goes into fatal
    // and not into es, because the remote side itself did not fail.
    fatal = tr_write_block_e(tr, 2, names);
    rope_destroy(names);
    if (!fatal) fatal = tr_send_eoc_e(tr, 2);
    if (!fatal) fatal = bp_admin::write_eoc(tr, 3, bp_bnp_version_name(bp_client_get_bnp_version(*slot)));
  }
  if (es) bp_remote_client_release(slot, nullptr);
  // Copied into a string because the rope is destroyed at once, while the name is needed for the
  // log line after the reply.
  std::string peer;
  if (!es && !fatal) {
    rope* text = cs_peer_text(tr_get_clientsv(bp_client_get_connection(*slot)));
    peer = rope_data_const(text);
    rope_destroy(text);
  }
  const int result = bp_trans_serve_end(tr, c.log, fatal, es, 1, kStatus, kError);
  if (result == 0) BP_WIRE_LOG(c.log, LOG_INFORMATION, "Opened remote connection to %s.", peer.c_str());
  // With this result the connection is given up even if it was opened above, so no remote client
  // stays in the slot.
  if (result == 2) bp_remote_client_release(slot, c.log);
  return result;
}

// With an empty slot or a client no longer connected there is nothing to end, and es stays null,
// so that is not an error.
int bp_trans_remote_disconnect_serve(bv_transact* tr, bv_log* log, bp_client** slot) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* es = nullptr;
  if (!fatal && *slot != nullptr && bp_client_is_connected(*slot)) {
    // The peer's name is taken before bp_client_end, while the connection it is read from is still
    // open.
    rope* text = cs_peer_text(tr_get_clientsv(bp_client_get_connection(*slot)));
    std::string peer = rope_data_const(text);
    rope_destroy(text);
    es = bp_client_end(*slot);
    if (!es) BP_WIRE_LOG(log, LOG_INFORMATION, "Closed remote connection to %s.", peer.c_str());
  }
  const int result = bp_trans_serve_end(tr, log, fatal, es, 2, kStatus, kError);
  // Runs on each outcome, after the client has had its answer. A client can still be connected
  // here, for example when the wait failed and the orderly end was skipped, so it is disconnected,
  // with errors dropped, before being destroyed.
  if (*slot != nullptr) {
    if (bp_client_is_connected(*slot)) errstack_discard(bp_client_disconnect(*slot));
    bp_client_destroy(*slot);
    *slot = nullptr;
  }
  return result;
}

namespace {
// Starts or finishes a transaction on the remote connection and passes its error back as the
// reply. The remote client is used but not released here, so it stays with the caller even after a
// failure.
int session_serve(bv_transact* tr, bv_log* log, bp_client* remote, bool open) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* es = nullptr;
  if (!fatal && remote != nullptr && bp_client_is_connected(remote)) {
    bv_transact* rt = bp_client_get_connection(remote);
    es = open ? bp_trans_transaction_start(rt) : bp_trans_transaction_finish(rt);
  } else if (!fatal && open) {
    // Only opening needs a live remote connection. Closing without one leaves es null and is
    // answered as a success, so a close after the remote end has gone does not fail.
    es = errstack_create(BP_ERR_STATE, "No remote connection.");
  }
  return bp_trans_serve_end(tr, log, fatal, es, 2, kStatus, kError);
}
}  // namespace

int bp_trans_open_remote_session_serve(bv_transact* tr, bv_log* log, bp_client* remote) {
  return session_serve(tr, log, remote, true);
}
int bp_trans_close_remote_session_serve(bv_transact* tr, bv_log* log, bp_client* remote) {
  return session_serve(tr, log, remote, false);
}
