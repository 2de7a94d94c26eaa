// The blob-store server: the table of the transactions it knows (wire
// name, label, status and error channels, the connection states in which
// each is allowed and the state it leads to), the loop that serves one
// client connection, and the start of the server process on the generic
// server frame (server.h).
//
// A connection is greeted in plain text, then serves one transaction after
// another: the command word on channel 0 picks the row; a word no row has
// ends the connection; a row not allowed in the connection's state is
// answered with 10010 and the connection goes on. The normal road is
// Hello, SelectServer, Authenticate, SelectCompression, SelectDifference,
// then Open / TransactionStart ... TransactionFinish / Close cycles and End.
//
// Careless and hostile clients: a connection must authenticate within the
// limits' deadline (else its stream expires and the connection ends), one
// peer address may hold only so many unauthenticated connections (more are
// closed at once, counted and logged), and replies are written as they are
// made (a client that does not read them stalls only its own connection,
// whose writes give up after its time limit), so unsent bytes per
// connection stay bounded by the socket buffers and one transaction's
// channel buffers.
//
// Threads: each connection runs on its own client thread; the connection
// list is guarded by "bp_server mutex"; pools are shared through the server
// access object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_config_t;
struct bv_client_server;
struct bv_log;
struct bv_server;
struct bv_transact;
struct error_stack;
struct o_stream;
struct bp_server_context;
struct bp_server_access;
struct bp_connection;

// Connection states (one bit each).
enum : uint32_t {
  BP_STATE_GREETED = 0x2,
  BP_STATE_HELLO = 0x4,
  BP_STATE_VSERVER = 0x8,
  BP_STATE_AUTHENTICATED = 0x10,
  BP_STATE_COMPRESSION = 0x20,
  BP_STATE_CONNECTED = 0x40,
  BP_STATE_POOL_OPEN = 0x80,
  BP_STATE_STARTED = 0x100,
  BP_STATE_ENDED = 0x200,
  BP_STATE_REMOTE = 0x400,
  BP_STATE_REMOTE_SESSION = 0x800,
};

inline constexpr uint32_t BP_SERVER_TRANSACTION_COUNT = 53;

struct bp_server_row {
  uint32_t number;
  const char* wire_name;  // empty: no client can ask for it
  const char* label;
  int16_t status_channel;  // -1: no status reply
  int16_t error_channel;
  uint32_t allowed;  // mask of states
  uint32_t next;     // 1: unchanged
  bool local_only;
};

// The row of a number (below BP_SERVER_TRANSACTION_COUNT).
const bp_server_row* bp_server_transaction_row(uint32_t number);
// "Unknown" for 53 and above.
const char* bp_server_transaction_label(uint32_t number);
// The number of the row with that label, 0 when none.
uint32_t bp_server_transaction_from_label(const char* label);

// Unauthenticated connections: how long they may take to authenticate and
// how many one peer address may hold.
struct bp_server_limits {
  uint32_t auth_deadline_secs = 20;
  uint32_t unauthenticated_per_peer = 16;
  // Open the pool of every enabled virtual server at start, beside the
  // serving, rather than at the first client's Open (a client that asks
  // meanwhile waits for it; one that cannot be opened is logged, and its
  // first client tries again).
  bool open_pools_at_start = false;
  // Called once the service's port is listening (a process serving other
  // protocols beside it opens them after it, so no client finds half a
  // server).
  void (*listening)(void* arg) = nullptr;
  void* listening_arg = nullptr;
  // Called with the server's context once its port listens, and before its
  // pools close at the stop: a process that works on the pools beside the
  // clients takes its pool references in the first and gives them back in
  // the second.
  void (*serving)(bp_server_context* context, void* arg) = nullptr;
  void (*stopping)(void* arg) = nullptr;
  void* serving_arg = nullptr;
  // When set, the administrative requests (deletion, listing, compaction,
  // flush, settings, status, termination...) are served only to
  // connections on the virtual server of this ID; elsewhere they are
  // refused (code 7) and the connection goes on.
  const char* admin_vserver = nullptr;
  // Whether a peer is on the server's own address, for the requests served
  // only to local peers (Terminate, ConnectionsReport); null: the
  // addresses of the two ends are compared.
  bool (*peer_is_local)(bv_client_server* connection) = nullptr;
  // The Unix sockets the Tunnel request may reach (absolute paths, compared
  // exactly); none: every tunnel is refused.
  std::vector<std::string> tunnel_sockets;
  // The replication targets RemoteConnect may reach ("host" or
  // "host:port" entries); none: every RemoteConnect is refused (10024).
  std::vector<std::string> replication_targets;
};

// Runs a server for the configuration until it stops (a termination
// request of the process). Messages for the terminal go to messages; the
// log receives the server's log (the configuration's LogFile is attached
// as a mirror). config and log stay the caller's.
[[nodiscard]] error_stack* bp_server_run(bp_config_t* config, bv_log* log, o_stream* messages, bool background,
                                         const bp_server_limits* limits);

// The frame's functions, also for callers that build the frame themselves:
// a server context for the configuration (bp_server_context_destroy), set
// as the frame's context.
bp_server_context* bp_server_context_create(bp_config_t* config, bv_log* log, const bp_server_limits* limits);
void bp_server_context_destroy(bp_server_context* context);
// Fills the frame's connection, reject, admission and memory functions
// and its context.
void bp_server_frame_attach(bv_server* frame, bp_server_context* context);
void bp_server_connection(bv_server* frame, bv_client_server* connection, bv_log* log);
void bp_server_send_exhausted_connection(bv_client_server* connection);
void bp_server_set_memory_limit(int64_t limit);

// Sets one of the connection's observations ("Virtual Server ID", "Server
// Transaction Type") on its transaction's observe object.
void bp_server_observe_connection(bv_transact* tr, const char* description, const char* value);

// Answers a transaction with an error: BNP4 rows get "Cancelled", others
// the status reply on their channels. 0, or 2 when the answer failed.
int bp_server_handle_error(bv_transact* tr, bv_log* log, uint32_t number, error_stack* es);
int bp_server_reply_error(bv_transact* tr, bv_log* log, uint32_t number, error_stack* es);

// Ends another connection within 30 seconds (its stream expires); code 8
// when no connection has that number.
[[nodiscard]] error_stack* bp_server_terminate_connection(bp_server_context* context, uint64_t connection);
void bp_server_terminate_others(bp_server_context* context, uint64_t connection);
// Whether the two ends of a connection have the same address.
bool bp_server_peer_is_local(bv_client_server* connection);
// Whether a row is one of the administrative requests.
bool bp_server_row_is_admin(uint32_t number);
// For Status: the observations of every connection on the virtual server
// of that ID, in list order, each refreshed and copied (209 bytes an
// entry) under the connection list's mutex. One that cannot be refreshed
// (a leaving connection's failed transaction) gives the values it had.
[[nodiscard]] error_stack* bp_server_collect_observations(bp_server_context* context, const char* vserver_id,
                                                          std::vector<std::string>* objects);

// Connections now served, and peers refused for holding too many
// unauthenticated connections (for tests and reports).
uint32_t bp_server_connection_count(bp_server_context* context);
// The server's table of open pools (valid while the context lives).
bp_server_access* bp_server_context_access(bp_server_context* context);
// When the server started (the foundation's packed date and time).
uint32_t bp_server_get_start_time(const bp_server_context* context);

// One served connection's record, made when the client has been greeted
// and destroyed when it leaves. Every operation checks the record first
// (a null or overwritten one stops the process).
bp_connection* bp_connection_create(bv_client_server* connection);
void bp_connection_check(const bp_connection* conn);
// Its observations on the transaction's observe object: the virtual
// server ("Unavailable" until one is chosen), its number and its peer.
[[nodiscard]] error_stack* bp_connection_register_observations(bp_connection* conn);
// Removes what the connection set there (those and its transaction type),
// leaving the transaction layer's own; one not set is no error.
[[nodiscard]] error_stack* bp_connection_deregister_observations(bp_connection* conn);
// The record's transaction object (it owns it).
bv_transact* bp_connection_get_transaction(const bp_connection* conn);
// Empty until a virtual server has been chosen.
std::string bp_connection_get_vserver_id(const bp_connection* conn);
// The client stream's connection number (what Status shows, what
// Terminate names).
uint64_t bp_connection_get_id(const bp_connection* conn);
// Ends the connection within seconds (its stream expires) and raises its
// serving thread's cancel flag, so its long operations stop now.
void bp_connection_terminate(bp_connection* conn, uint32_t seconds);
void bp_connection_destroy(bp_connection* conn);
uint64_t bp_server_peer_refusals(bp_server_context* context);

// FailureSet's hook: accepts any list and does nothing.
[[nodiscard]] error_stack* bp_failure_set_active_list(const char* list);
