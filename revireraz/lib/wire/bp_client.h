// The remote client: one connection from this program to a blob-store
// server, and what its handshake taught about the server (version text,
// feature set, link compression, BNP version, and after Open the pool's
// settings).
//
// States: unconnected (after create, a failed connect, disconnect or end)
// -> connected (bp_client_connect ran the whole handshake: greeting, Hello,
// SelectServer, Authenticate, SelectCompression, SelectDifference, and
// Open when asked) -> unconnected. A connected client owns a connection, a
// transaction object and a feature set; an unconnected one owns none of
// them. Socket options are set while unconnected and stay for later
// connects.
//
// Every later request of the remote path runs on the transaction object
// that bp_client_get_connection gives. A client has no lock: its handle's
// owner serialises all use. Misuse (bad magic, a connected-only call on an
// unconnected client, destroying a connected one) stops the process.
#pragma once

#include <cstdint>
#include <string>

// The open modes (BP_OPEN_RECOVER_FOREGROUND / _BACKGROUND).
#include "revireraz/lib/admin/bp_revireraz.h"

struct bp_credential;
struct bp_server_features;
struct bp_settings_t;
struct bv_log;
struct bv_transact;
struct error_stack;
struct o_stream;

struct bp_client;

// A new unconnected client (bp_client_destroy): BNP version 4, link
// compression 0, empty settings, settings count -1.
bp_client* bp_client_create();
// Refused while connected. Frees everything the client owns.
void bp_client_destroy(bp_client* client);
void bp_client_check(const bp_client* client);

// Runs the handshake against host:port (each request once; a full server
// is one failure, code 10023, with no waiting). io_limit_ms bounds the
// connect and every read and write. With open set, Open follows (background
// recovery); with check_settings, the server's settings must equal
// local_settings (code 7 otherwise); local_settings needs both flags. On
// failure the client is unconnected with nothing left over and can connect
// again.
[[nodiscard]] error_stack* bp_client_connect(bp_client* client, const char* host, uint16_t port,
                                             const char* virtual_server, const bp_credential* credential,
                                             int32_t requested_bnp, uint64_t io_limit_ms, bool check_settings,
                                             bool open, bv_log* log, const bp_settings_t* local_settings);
// Connected only. Open with the mode; fills the server settings, settings
// count, compression set and root directory.
[[nodiscard]] error_stack* bp_client_open(bp_client* client, uint32_t mode);
[[nodiscard]] error_stack* bp_client_close(bp_client* client);
// End, then drop: End's error chained before the drop's.
[[nodiscard]] error_stack* bp_client_end(bp_client* client);
// Drops the connection without any request (after a network failure).
[[nodiscard]] error_stack* bp_client_disconnect(bp_client* client);
// Destroys transaction object and connection; only a close failure is
// reported (10021).
[[nodiscard]] error_stack* bp_client_close_connection(bp_client* client);
// Refused while connected ("Already connected."). Inserts or replaces the
// value of a socket option number (7 keep-alive count, 8 idle, 9 interval).
void bp_client_set_socket_option(bp_client* client, uint32_t option, uint32_t value);

// Connected only.
bv_transact* bp_client_get_connection(bp_client* client);
bp_settings_t* bp_client_get_server_settings(bp_client* client);
const bp_server_features* bp_client_get_server_features(const bp_client* client);
int32_t bp_client_get_link_compression(const bp_client* client);
int32_t bp_client_get_bnp_version(const bp_client* client);
uint64_t bp_client_get_compression_set(const bp_client* client);
const char* bp_client_get_server_root_dir(const bp_client* client);
uint64_t bp_client_get_bytes_sent(bp_client* client);
uint64_t bp_client_get_bytes_received(bp_client* client);
// Any state.
bool bp_client_is_connected(const bp_client* client);
int32_t bp_client_get_settings_count(const bp_client* client);
// The client's own address as the server reported it ("" when not).
const char* bp_client_get_reported_address(const bp_client* client);

// Connected only: the "Server Information" block (version, repository,
// host, virtual server, channels, settings count and four lists).
void bp_client_print_server_information(bp_client* client, o_stream* out);
// What the block shows; the lists are comma-separated.
struct bp_server_information {
  std::string version;
  uint64_t repository_id = 0;
  std::string host;
  std::string virtual_server;
  uint32_t channels = 0;
  int32_t settings_count = -1;  // -1: "Unknown"
  bool features_named = false;  // false: the features came from the version
  std::string features;
  std::string differencing;
  std::string link_compression_methods;
  std::string compression_set;
};
void bp_client_write_server_information(const bp_server_information& info, o_stream* out);

// What a handle needs to connect. Kind BP_HANDLE_LOCAL or BP_HANDLE_REMOTE
// must equal the kind of the handle it is used with. The credential is
// borrowed; the texts are the record's.
struct bp_connect_info {
  std::string virtual_server;
  std::string host;
  uint16_t port = 1062;
  const bp_credential* credential = nullptr;
  int32_t bnp_version = 0;  // requested on input; the negotiated one after a connect
  uint32_t kind = 0x0981b162;  // BP_HANDLE_LOCAL
  bool connected = false;
  std::string pool_path;
};
bp_connect_info* bp_connect_info_create();
void bp_connect_info_destroy(bp_connect_info* info);

// Stands where a local pool would be created: code 7 "Revireraz feature is
// not supported.".
[[nodiscard]] error_stack* bp_create_unsupported();
