// The stand-in server's blob-store service on ADDR:1062: the library's
// blob-store server, configured by ROOT/revireraz_config.txt. The file is
// written on first start (mode 0600) and read on every start.
//
// The written configuration: the listen address, port 1062, the server's
// directory, log and PID file under ROOT, 256 clients (a connection per open
// file); virtual server "ost" with SHA256-AES256, SHA-AES and SHA256-None
// (and TLS-SHA256-AES256 when ROOT/tls holds cacert.pem, cert.pem and
// key.pem), and "ost-no-encrypt" with SHA-None; both serve ROOT/pool/ and
// write files under ROOT/files/. The password methods hold verifiers of
// the data connection password (the daemon's DATA_CONNECTION_PASSWORD;
// ROOT/data_connection_password, or the same built-in default), never the
// password itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_server.h"
#include "tools/ombrind/conn_limits.h"

namespace ombrind {

inline constexpr const char* kAdminVserver = "admin";

// Reads ROOT/admin.secret (mode 0600, one line); false with *err.
bool read_admin_secret(const std::string& root, std::string* secret, std::string* err);

// The configuration text for root (absolute, without blank, comma or colon)
// and the listen address; false with *err for a root it cannot name.
bool blob_store_config_text(const std::string& root, const std::string& listen_ip, const std::string& admin_secret,
                            std::string* text, std::string* err);
// Takes the data connection password from ROOT/data_connection_password
// (mode 0600, one line without blanks) when the file exists, the built-in
// default otherwise. False with *err for a file it refuses.
bool load_data_connection_password(const std::string& root, std::string* err);
// Writes ROOT/revireraz_config.txt when it is missing; at later starts
// brings its listen address, the verifiers of the data connection password
// and the TLS method of "ost" in line with this start (the rest stays as
// written or edited). False with *err.
bool write_blob_store_config(const std::string& root, const std::string& listen_ip, std::string* err);

// The replication targets of ROOT/replication_targets.txt: one
// host[:port] a line (port 1062 when not given), "#" comments and blank
// lines skipped; a missing file allows none. False with *err for a line
// that is anything else.
bool load_replication_targets(const std::string& root, std::vector<std::string>* targets, std::string* err);

// The compression a new pool gets unless --pool-compression names another
// (its blocklets are compressed with it by the clients that store them).
extern const uint32_t kDefaultPoolCompression;
// The algorithm number of a --pool-compression name (any case): one of
// None, LZJB, Toofast, FastGZip, GZip and BZip2; false for any other text.
bool parse_pool_compression(const char* name, uint32_t* algorithm);

// Lets this process open local pools and creates ROOT/pool on the first
// start (HashFunction sha256; without reference_counts a pool that keeps
// none, whose space comes back by liberation; compression: an algorithm
// number, or -1 for kDefaultPoolCompression); false with *err when it
// cannot. settings_path, when not empty, names a settings text (the
// "Key Value" lines between "=====(BeginRevirerazSettingsV2)=====" and
// "=====(EndRevirerazSettingsV2)=====") whose settings a new pool takes in
// place of these choices. An existing pool keeps its kind, its compression
// and its settings (a compression asked for that differs from the pool's,
// and a settings file given, are reported on standard error).
bool prepare_pool(const std::string& root, std::string* err, bool reference_counts = true, int64_t compression = -1,
                  const std::string& settings_path = "");

// Prints the counters of ROOT/pool as its statistics file holds them (the
// server writes it as each transaction finishes and at its close), one
// "NAME VALUE" line each, to out; it need not be stopped. 1 after a message
// on standard error when ROOT holds no pool.
int print_pool_stats(const std::string& root, FILE* out);

// The limits of connections that have not authenticated yet: the MI
// service's, so one set of options bounds both services.
inline bp_server_limits BlobStoreLimits(const Limits& mi) {
  bp_server_limits l;
  l.auth_deadline_secs = static_cast<uint32_t>(mi.auth_timeout_secs);
  l.unauthenticated_per_peer = static_cast<uint32_t>(mi.max_unauth_per_peer);
  l.admin_vserver = kAdminVserver;
  return l;
}

// Loads the configuration and serves until the process is asked to
// terminate. The library is initialised by the caller. Returns 0, or 1
// after reporting a failure to start on standard error.
int run_blob_store(const std::string& root, const bp_server_limits& limits);

}  // namespace ombrind
