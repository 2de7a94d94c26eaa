// Server configuration: the settings of the blob-store server process
// (addresses, port, limits, directories, logs, identity, time-outs) and one
// record per virtual server, read from a hand-written text file.
//
// A client selects a virtual server by ID or by domain; the virtual server
// decides which revireraz is served, which security methods and verifiers
// authentication accepts, which link compression is offered, which client
// and server addresses are allowed, how many clients may be connected at
// once (counted also against the servers it is a member of) and whether it
// is enabled.
//
// The file:
//   =====(BeginRevirerazServerConfigV1)=====
//   -----(BeginMasterServer)-----     field lines   -----(EndMasterServer)-----
//   -----(BeginDefaultSettings)-----  field lines   -----(EndDefaultSettings)-----
//   -----(BeginVirtualServer)-----    field lines   -----(EndVirtualServer)-----   (one or more)
//   =====(EndRevirerazServerConfigV1)=====
// A field line is "Name value"; values may use line macros ("$A" the
// user, "$D" the home directory, "$1".."$7" prompted arguments, "$$" a
// dollar). Blank lines and "#" comment lines are skipped. The file holds
// security verifiers, so a file that other users can read is refused.
//
// Ownership: the configuration owns every text, the default settings record
// and every virtual server; a virtual server owns its security array (the
// entries' passwords and verifiers are wiped when freed). Returned texts
// and records stay the configuration's.
//
// Threads: loading runs once, on one thread. Acquire, release and the
// connection counts may run on many connection threads at once: each
// virtual server's counts are changed only under its own mutex, and no two
// such mutexes are held together.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/bv_mutex.h"

struct bp_credential;
struct bv_array;
struct bv_log;
struct bv_security_credentials;
struct error_stack;
struct linemac;
struct rope;

// One accepted security method of a virtual server (an element of its
// security array, also what authentication dispatches on).
struct bp_vserver_security_t {
  uint32_t method;                       // 1, 4, 5, 6, 7 or 8
  rope* password;                        // as configured (may be a "SHA-..." verifier text)
  rope* secret;                          // the verifier: 20 or 32 bytes; empty otherwise
  bp_credential* tls_credential;         // method 8: the certificate files
  bv_security_credentials* tls_context;  // method 8: owned by tls_credential
};
using bp_security_method = bp_vserver_security_t;

struct bp_vserver_t {
  rope* id;
  rope* enabled;
  uint8_t enabled_flag;
  rope* desc;
  rope* member_of;
  rope* domain;
  rope* domain_alias;
  rope* server_ip;
  rope* client_ip;
  rope* security;
  bv_array* security_methods;  // of bp_vserver_security_t; null until prepared
  rope* compression;
  rope* bp_root_dir;
  rope* user;
  rope* group;
  rope* timeout_text;
  uint32_t timeout_ms;
  rope* admin_email;
  rope* file_write_root;
  rope* max_clients_text;
  uint32_t max_clients;  // all ones: unlimited
  rope* store_network_threads;
  uint8_t store_network_threads_flag;
  bv_mutex access;  // "virtual server access": guards the two counts
  uint32_t high_watermark;
  uint32_t connection_count;
  bp_vserver_t* next;
};

struct bp_config_t {
  rope* arguments;
  uint32_t argument_count;
  rope* listen_ip;
  rope* server_ip;
  rope* client_ip;
  rope* port_text;
  uint32_t port;
  rope* port_retry_text;
  uint32_t port_retry_secs;
  rope* max_clients_text;
  uint32_t max_clients;
  rope* memory_limit_text;
  uint64_t memory_limit;  // all ones: no limit
  rope* huge_page_limit_text;
  uint64_t huge_page_limit;
  rope* server_dir;
  rope* log_file;
  rope* log_file_severity_text;
  int log_file_severity;
  rope* log_stream_severity_text;
  int log_stream_severity;
  rope* log_system_severity_text;
  int log_system_severity;
  rope* network_log_severity_text;
  int network_log_severity;
  rope* pid_file;
  rope* user;
  rope* group;
  rope* timeout_text;
  uint32_t timeout_ms;
  rope* hard_termination_text;
  uint32_t hard_termination_secs;
  rope* needs_super_text;
  uint8_t needs_super;
  rope* admin_email;
  bp_vserver_t* defaults;
  bp_vserver_t* vservers;  // in the reverse of the file's order
};

// One entry of bp_config_connection_counts.
struct bp_vserver_count_t {
  rope* id;
  rope* name;  // the Desc when not empty, else the ID
  uint32_t count;
};

// Reads the file at path. macros is the caller's line-macro table: macros
// it defines are kept ($1..$7 it defines are not asked for); on success
// $1..$9 are copied back into it. On success *out is the configuration
// (bp_config_destroy); on failure *out is null and the error's last line
// is "Error in configuration file "PATH"." (or "Error loading ...").
[[nodiscard]] error_stack* bp_config_load(const char* path, linemac* macros, bp_config_t** out);
// The built-in configuration (macros not expanded, security not prepared).
bp_config_t* bp_config_create_default();
// Every connection count must be zero.
void bp_config_destroy(bp_config_t* config);
bp_vserver_t* bp_config_get_defaults(bp_config_t* config);
// Exact ID, or null.
bp_vserver_t* bp_config_find_vserver(bp_config_t* config, const char* id);
// The one virtual server whose Domain or a DomainAlias name equals name
// (any letter case); null when none or several match.
bp_vserver_t* bp_config_match_vserver(bp_config_t* config, const char* name);
// False for "None" (any letter case).
bool bp_config_value_is_set(const char* text);
// New rope with the virtual server's BPRootDir.
rope* bp_config_create_from_bprootdir(const bp_vserver_t* vserver);
// Takes a connection slot of the virtual server and of every server it is
// a member of: code 10019 at a limit (the counts are left as they were),
// code 6 when a parent named by MemberOf does not exist.
[[nodiscard]] error_stack* bp_config_vserver_acquire(bp_config_t* config, bp_vserver_t* vserver, bv_log* log);
void bp_config_vserver_release(bp_config_t* config, bp_vserver_t* vserver);
// New array of bp_vserver_count_t: connections made to each virtual server
// itself (not through a member), in list order. Clear each entry with
// bp_vserver_count_clear, then bv_array_destroy.
bv_array* bp_config_connection_counts(bp_config_t* config);
void bp_vserver_count_init(bp_vserver_count_t* entry, rope* id, rope* name, uint32_t count);
void bp_vserver_count_clear(bp_vserver_count_t* entry);
const char* bp_config_kind_name(uint32_t value);
rope* bp_config_copy_text(void*, void*, const char* text);
// The security array of a virtual server (null before preparation).
bv_array* bp_vserver_security_methods(const bp_vserver_t* vserver);
