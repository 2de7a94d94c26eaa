// The remote connection of a replication source: "RemoteConnect" makes the
// server the client is connected to (the source) open a client connection
// of its own to a target server, "OpenRemoteSession" / "CloseRemoteSession"
// start and finish a session there, "RemoteDisconnect" ends it. The
// source's connection state moves 0x100 -> 0x400 (connected) -> 0x800
// (session open) and back; the server loop ends a remote client still held
// when the client connection ends.
//
// RemoteConnect channels: 1 virtual server name, 2 host, 3 port (u32), 4
// the credential's security method name, 5 the credential text, 6 the BNP
// version name (optional: BNP4). Reply: 2 a block of the target's feature
// names, 3 the BNP version name in use, the status pair 0/1.
//
// Safety: the source connects only to targets on its allow-list
// (host[:port] entries; code 10024 otherwise), and the client half sends a
// password credential only over a link whose bytes are ciphered (code 7
// before anything is sent otherwise), as channel 5 carries it as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_client;
struct bp_config_t;
struct bp_credential;
struct bp_server_features;
struct bp_settings_t;
struct bp_vserver_t;
struct bv_log;
struct bv_transact;
struct error_stack;

// Client halves (status pair on 0/1). out_features (may be NULL; *out_features
// must be NULL) gets a new feature set (bp_server_features_destroy);
// out_bnp (may be NULL) the version in use.
[[nodiscard]] error_stack* bp_trans_remote_connect(bv_transact* tr, const std::string& virtual_server,
                                                   const std::string& host, uint32_t port,
                                                   const bp_credential* credential, int32_t bnp_version, bv_log* log,
                                                   bp_server_features** out_features, int32_t* out_bnp);
[[nodiscard]] error_stack* bp_trans_remote_disconnect(bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_open_remote_session(bv_transact* tr);
[[nodiscard]] error_stack* bp_trans_close_remote_session(bv_transact* tr);

// Whether host:port is on the allow-list: entries "host" (port 1062) or
// "host:port" ("[v6]:port" for IPv6), hosts compared without regard to case.
bool bp_replication_target_allowed(const std::vector<std::string>& allowed, const std::string& host, uint32_t port);
// Parses the allow-list file's text: one host[:port] a line; blank lines
// and lines starting with "#" are skipped. A line with anything else (a
// second field, a bad port) is refused: false with *problem naming it.
bool bp_replication_targets_parse(const std::string& text, std::vector<std::string>* out, std::string* problem);

// What the server halves need of the connection.
struct bp_remote_context {
  bv_transact* tr = nullptr;  // the client connection
  bv_log* log = nullptr;
  bv_log* client_log = nullptr;  // outlives the transaction: the remote client's logs hang on it
  uint64_t io_limit_ms = 180000;
  bp_vserver_t* vserver = nullptr;  // the connection's own
  bp_config_t* config = nullptr;
  const bp_settings_t* session_settings = nullptr;  // the started session's pool
  const std::vector<std::string>* allowed = nullptr;
};

// RemoteConnect: 0, or 1 (refused or failed; the slot stays empty).
int bp_trans_remote_connect_serve(const bp_remote_context& c, bp_client** slot);
// RemoteDisconnect: 0 or 2; the slot is emptied in every case.
int bp_trans_remote_disconnect_serve(bv_transact* tr, bv_log* log, bp_client** slot);
// Open / CloseRemoteSession: 0 or 2.
int bp_trans_open_remote_session_serve(bv_transact* tr, bv_log* log, bp_client* remote);
int bp_trans_close_remote_session_serve(bv_transact* tr, bv_log* log, bp_client* remote);
// Ends and destroys a remote client still held (the slot emptied).
void bp_remote_client_release(bp_client** slot, bv_log* log);
