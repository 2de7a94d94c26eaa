/*
 * Holds the client end of a session with a BLOB server: one object that is connected, queried for
 * what was negotiated, and dropped, and that can then be connected again. Connecting runs a fixed
 * chain of exchanges (greeting, hello, server selection, authentication, compression,
 * differencing, optional open), and each one stores its answers in the object. Most accessors
 * assert a live connection and read those stored answers without asking the server. Every way of
 * ending a connection goes through one release routine, which frees the transaction before the
 * stream under it. A client must be disconnected before it is destroyed.
 */
#include "revireraz/lib/wire/bp_client.h"

#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans_authenticate.h"
#include "revireraz/lib/wire/bp_trans_greet.h"
#include "revireraz/lib/wire/bp_trans_hello.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_trans_select.h"

// The state falls into two lifetimes. The connection, transaction and features exist for one
// connection and are freed by release_connection; the settings and socket options belong to the
// client and last until bp_client_destroy. The magic words sit first and last, so an overrun from
// either side is likely to hit one of them.
struct bp_client {
  uint32_t magic1;
  bool connected = false;
  bv_client_server* connection = nullptr;
  bv_transact* transaction = nullptr;
  std::string version;
  std::string virtual_server;
  bp_server_features* features = nullptr;
  std::string differencing;
  std::string link_compression_methods;
  std::string root_dir;
  int32_t link_compression = 0;
  int32_t bnp_version = 4;
  // Created once and refilled by each open, so its address stays the same across connections. A
  // connect with open false leaves its contents as they were.
  bp_settings_t* settings = nullptr;
  // -1 means the count is not known, and it is printed as "Unknown". The value survives a
  // disconnect.
  int32_t settings_count = -1;
  uint64_t compression_set = 0;
  hash_table* socket_options = nullptr;  // u32 option -> u32 value
  std::string reported_address;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0xdd7859ad;
constexpr uint32_t kMagic2 = 0xf23a73ff;
// Each dead value is the bitwise complement of its live one: 0xdd7859ad inverted is 0x2287a652.
constexpr uint32_t kDead1 = 0x2287a652;
constexpr uint32_t kDead2 = 0x0dc58c00;

void require_connected(const bp_client* client) {
  bp_client_check(client);
  BV_ASSERT(client->connected, "Not connected.");
}

// Passes null through, so the result of a query can be handed in directly. Otherwise the same
// stack comes back with its code replaced by BP_ERR_NETWORK and one line added.
error_stack* as_network_error(error_stack* es, const char* line) {
  if (es == nullptr) return nullptr;
  errstack_set_code(es, BP_ERR_NETWORK);
  errstack_add(es, "%s", line);
  return es;
}

// Frees what a connection attempt or a connection left; the sticky errors
// are read before the connection goes.
error_stack* release_connection(bp_client* client, bool report) {
  // The transaction was created on the connection, so it has to go first. Each pointer is nulled
  // after its release, which makes a second call harmless.
  if (client->transaction) tr_destroy(client->transaction);
  client->transaction = nullptr;
  error_stack* es = nullptr;
  if (client->connection) {
    if (report) {
      es = as_network_error(cs_get_read_error(client->connection), "Error reading from server.");
      // The write error is fetched only when there was no read error, so at most one of the two is
      // returned.
      if (es == nullptr) es = as_network_error(cs_get_write_error(client->connection), "Error writing to server.");
    }
    // Closing a stream reports nothing: its close error is never one to
    // act on.
    cs_destroy(client->connection);
    client->connection = nullptr;
  }
  if (client->features) bp_server_features_destroy(client->features);
  client->features = nullptr;
  return es;
}

// Clears the texts describing the server as well as the connection. The settings, their count, the
// root directory and the negotiated numbers keep their last values.
error_stack* drop(bp_client* client) {
  error_stack* es = release_connection(client, true);
  client->connected = false;
  client->version.clear();
  client->virtual_server.clear();
  client->differencing.clear();
  client->link_compression_methods.clear();
  client->reported_address.clear();
  return es;
}

// Prints a comma-separated list with one item per line, aligned under the first. With a
// 26-character label, the first item follows after one space and later ones are padded by 27.
void print_list(o_stream* out, const char* label, const std::string& list) {
  os_write_text(out, label);
  if (list.empty()) {
    os_write_text(out, "\n");
    return;
  }
  int pad = 1;
  size_t start = 0;
  // The bound is inclusive so that the last item, which has no comma after it, is handled by the
  // same code. For "a,b" start goes 0, 2, 4 and the loop ends at 4 > 3. A trailing comma yields
  // one blank item.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    os_printf(out, "%*s%s\n", pad, " ", item.c_str());
    pad = static_cast<int>(std::strlen(label)) + 1;
    start = comma + 1;
  }
}

}  // namespace

void bp_client_check(const bp_client* client) {
  BV_ASSERT(client != nullptr, "Client is NULL.");
  BV_ASSERT(client->magic1 == kMagic1, "Client MAG1.");
  BV_ASSERT(client->magic2 == kMagic2, "Client MAG2.");
}

bp_client* bp_client_create() {
  bp_client* client = new bp_client;
  client->magic1 = kMagic1;
  client->settings = bp_settings_create();
  client->magic2 = kMagic2;
  return client;
}

// The caller has to disconnect first, since nothing here frees a connection, transaction or
// feature set.
void bp_client_destroy(bp_client* client) {
  bp_client_check(client);
  BV_ASSERT(!client->connected, "Connected.");
  client->magic1 = kDead1;
  bp_settings_destroy(client->settings);
  if (client->socket_options) hash_table_destroy(client->socket_options);
  client->magic2 = kDead2;
  delete client;
}

// Each step runs only if all earlier ones succeeded, so the first error is the one returned. On
// failure the client stays unconnected and can be used for another attempt.
error_stack* bp_client_connect(bp_client* client, const char* host, uint16_t port, const char* virtual_server,
                               const bp_credential* credential, int32_t requested_bnp, uint64_t io_limit_ms,
                               bool check_settings, bool open, bv_log* log, const bp_settings_t* local_settings) {
  bp_client_check(client);
  BV_ASSERT(!client->connected, "Already connected.");
  // The comparison further down needs the server's settings, and only the open step fetches them.
  BV_ASSERT(local_settings == nullptr || (open && check_settings),
            "Remote servers must be opened to support differencing to a local pool.");
  client->virtual_server = virtual_server;
  error_stack* es = cs_connect(host, port, io_limit_ms, log, client->socket_options, &client->connection);
  if (es) {
    errstack_set_code(es, BP_ERR_NETWORK);
    errstack_add(es, "Error connecting to %s:%u.", host, static_cast<unsigned>(port));
    client->connection = nullptr;
    return es;
  }
  es = bp_trans_greet(client->connection);
  if (!es) {
    client->transaction = tr_create(client->connection);
    client->version.clear();
    // A disconnect leaves the root directory in place, so without this a connect that skips the
    // open would report the previous server's directory.
    client->root_dir.clear();
    client->reported_address.clear();
    es = bp_trans_hello(client->transaction, log, &client->version, &client->features, &client->reported_address);
  }
  if (!es) es = bp_trans_select_server(client->transaction, host, virtual_server);
  if (!es) es = bp_trans_authenticate(client->transaction, credential);
  if (!es) {
    uint32_t chosen = 0;
    es = bp_trans_select_compression(client->transaction, &client->link_compression_methods, &chosen);
    if (!es) client->link_compression = static_cast<int32_t>(chosen);
  }
  if (!es)
    es = bp_trans_select_difference(client->transaction, &client->differencing, &client->bnp_version, requested_bnp);
  if (!es && open) {
    // Starts at -1 so that the count stays unknown if the open succeeds without supplying one.
    int64_t count = -1;
    es = bp_trans_open(client->transaction, BP_OPEN_WORD_BACKGROUND, client->settings, &count,
                       &client->compression_set, &client->root_dir);
    if (!es) client->settings_count = static_cast<int32_t>(count);
  }
  if (!es && check_settings && local_settings != nullptr) {
    uint32_t difference = 0;
    if (!bp_settings_compare(local_settings, client->settings, 1, &difference))
      es = errstack_create(BP_ERR_NOT_SUPPORTED,
                           "Replicating a BLOB between revirerazs with different settings is currently unsupported.");
  }
  if (es) {
    // Sticky stream errors are not collected here, because the error of the failed step is already
    // being returned.
    release_connection(client, false);
    return es;
  }
  client->connected = true;
  return nullptr;
}

// Any mode other than BP_OPEN_RECOVER_FOREGROUND is sent as the background word. On failure the
// previous settings count is kept.
error_stack* bp_client_open(bp_client* client, uint32_t mode) {
  require_connected(client);
  const char* word = mode == BP_OPEN_RECOVER_FOREGROUND ? BP_OPEN_WORD_FOREGROUND : BP_OPEN_WORD_BACKGROUND;
  int64_t count = -1;
  error_stack* es =
      bp_trans_open(client->transaction, word, client->settings, &count, &client->compression_set, &client->root_dir);
  if (!es) client->settings_count = static_cast<int32_t>(count);
  return es;
}

error_stack* bp_client_close(bp_client* client) {
  require_connected(client);
  return bp_trans_close(client->transaction);
}

// The connection is dropped even if the end request fails, and both errors are chained. The
// request is a separate statement because it must finish before drop destroys the transaction it
// uses.
error_stack* bp_client_end(bp_client* client) {
  require_connected(client);
  error_stack* ended = bp_trans_end(client->transaction);
  return errstack_chain(ended, drop(client));
}

error_stack* bp_client_disconnect(bp_client* client) {
  require_connected(client);
  return drop(client);
}

// Closes without collecting sticky stream errors, so the result is null. The connection is already
// gone when drop runs, which leaves it only the flag and texts to reset.
error_stack* bp_client_close_connection(bp_client* client) {
  require_connected(client);
  error_stack* es = release_connection(client, false);
  (void)drop(client);
  return es;
}

// Options are read when the connection is made, so they must be set before it. The table is
// created on first use and applies to every later connect of this client.
void bp_client_set_socket_option(bp_client* client, uint32_t option, uint32_t value) {
  bp_client_check(client);
  BV_ASSERT(!client->connected, "Already connected.");
  if (client->socket_options == nullptr) client->socket_options = hash_table_create(HASH_TABLE_LINEAR, 4, 4, 4);
  hash_table_insert(client->socket_options, &option, &value);
}

// The client keeps ownership; the pointer is dead once the connection is dropped.
bv_transact* bp_client_get_connection(bp_client* client) {
  require_connected(client);
  return client->transaction;
}

bp_settings_t* bp_client_get_server_settings(bp_client* client) {
  require_connected(client);
  return client->settings;
}

const bp_server_features* bp_client_get_server_features(const bp_client* client) {
  require_connected(client);
  return client->features;
}

int32_t bp_client_get_link_compression(const bp_client* client) {
  require_connected(client);
  return client->link_compression;
}

int32_t bp_client_get_bnp_version(const bp_client* client) {
  require_connected(client);
  return client->bnp_version;
}

uint64_t bp_client_get_compression_set(const bp_client* client) {
  require_connected(client);
  return client->compression_set;
}

// Points into the client's own string, so a later open or connect can invalidate it.
const char* bp_client_get_server_root_dir(const bp_client* client) {
  require_connected(client);
  return client->root_dir.c_str();
}

uint64_t bp_client_get_bytes_sent(bp_client* client) {
  require_connected(client);
  return cs_get_bytes_sent(client->connection);
}

uint64_t bp_client_get_bytes_received(bp_client* client) {
  require_connected(client);
  return cs_get_bytes_received(client->connection);
}

bool bp_client_is_connected(const bp_client* client) {
  bp_client_check(client);
  return client->connected;
}

// Needs no connection, unlike most accessors: it gives the count from the last successful open, or
// -1 if there was none.
int32_t bp_client_get_settings_count(const bp_client* client) {
  bp_client_check(client);
  return client->settings_count;
}

// Also usable while unconnected. A disconnect empties the text, but a failed connect does not, so
// whatever the hello stored can still be read afterwards.
const char* bp_client_get_reported_address(const bp_client* client) {
  bp_client_check(client);
  return client->reported_address.c_str();
}

// Gathers the stored answers into a plain record and leaves the layout to
// bp_client_write_server_information, which needs no client.
void bp_client_print_server_information(bp_client* client, o_stream* out) {
  require_connected(client);
  bp_server_information info;
  info.version = client->version;
  info.repository_id = bp_settings_get_repository_id(client->settings);
  rope* peer = cs_peer_text(client->connection);
  info.host = rope_data_const(peer);
  rope_destroy(peer);
  info.virtual_server = client->virtual_server;
  info.channels = tr_get_channel_count(client->transaction);
  info.settings_count = client->settings_count;
  info.features_named = bp_server_features_has_names(client->features);
  rope* names = bp_server_features_to_names(client->features);
  // The text is copied with its length before the rope holding it is destroyed.
  info.features.assign(rope_data_const(names), rope_length(names));
  rope_destroy(names);
  info.differencing = client->differencing;
  info.link_compression_methods = client->link_compression_methods;
  rope* set = bv_compress_set_to_text(client->compression_set);
  info.compression_set.assign(rope_data_const(set), rope_length(set));
  rope_destroy(set);
  bp_client_write_server_information(info, out);
}

// Works from the record alone. The labels are padded to one width so the colons line up, and the
// list labels leave out the space after the colon because print_list adds it.
void bp_client_write_server_information(const bp_server_information& info, o_stream* out) {
  os_write_text(out, "\n");
  os_write_text(out, "Server Information\n");
  os_write_text(out, "------------------\n");
  os_printf(out, "Version                  : %s\n", info.version.c_str());
  os_printf(out, "Repository ID            : %lu\n", static_cast<unsigned long>(info.repository_id));
  os_printf(out, "Host                     : %s\n", info.host.c_str());
  os_printf(out, "Virtual server           : %s\n", info.virtual_server.c_str());
  os_printf(out, "Negotiated channels      : %u\n", info.channels);
  if (info.settings_count == -1)
    os_write_text(out, "Settings count           : Unknown\n");
  else
    os_printf(out, "Settings count           : %u\n", static_cast<unsigned>(info.settings_count));
  print_list(out, info.features_named ? "Features                 :" : "Features (V)             :", info.features);
  print_list(out, "Differencing protocols   :", info.differencing);
  print_list(out, "Link compression methods :", info.link_compression_methods);
  print_list(out, "Compression set          :", info.compression_set);
  os_write_text(out, "\n");
}

bp_connect_info* bp_connect_info_create() { return new bp_connect_info; }

// Null is rejected by the assertion, although delete itself would accept it.
void bp_connect_info_destroy(bp_connect_info* info) {
  BV_ASSERT(info != nullptr, "Connect info is NULL.");
  delete info;
}

// Builds a new error on each call, which passes to the caller.
error_stack* bp_create_unsupported() {
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported.");
}
