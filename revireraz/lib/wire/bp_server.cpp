/*
 * Runs the server side of the wire protocol: bp_server_run fills a server frame from the
 * configuration, and the frame calls back to admit a peer and to serve its connection.
 * bp_server_connection keeps a record for the connection and loops over serve_one, which reads a
 * request word, finds its row in the transaction table, checks the state and the access rules and
 * hands over to run_handler. A result of 0 moves the state on, 1 keeps it and 2 ends the
 * connection. The context is shared by the serving threads; one mutex guards its connection list
 * and peer counts.
 */
#include "revireraz/lib/wire/bp_server.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_trans_observe.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_bnp4_replicate.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"
#include "revireraz/lib/wire/bp_colocated.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_stream_blob_serve.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_authenticate.h"
#include "revireraz/lib/wire/bp_trans_compact.h"
#include "revireraz/lib/wire/bp_trans_delete.h"
#include "revireraz/lib/wire/bp_trans_flush.h"
#include "revireraz/lib/wire/bp_trans_greet.h"
#include "revireraz/lib/wire/bp_trans_hello.h"
#include "revireraz/lib/wire/bp_trans_dump.h"
#include "revireraz/lib/wire/bp_trans_liberate.h"
#include "revireraz/lib/wire/bp_trans_local_blob.h"
#include "revireraz/lib/wire/bp_trans_report.h"
#include "revireraz/lib/wire/bp_trans_requests.h"
#include "revireraz/lib/wire/bp_trans_select.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "revireraz/lib/wire/bp_trans_status.h"
#include "revireraz/lib/wire/bp_trans_tunnel.h"
#include "revireraz/lib/wire/bp_trans_verify.h"
#include "revireraz/lib/wire/bp_trans_remote_connect.h"
#include "revireraz/lib/wire/bp_trans_replicate_blob_v2.h"
#include "revireraz/lib/wire/bp_trans_write_file.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

namespace {

// As a row's allowed mask this matches no state, since state & 0 is 0, so such a row can never
// pass the order check in serve_one.
constexpr uint32_t kNone = 0;
// As a row's next state this keeps the connection where it is. No row has bit 0x1 in its allowed
// mask, so the marker cannot be confused with a real state.
constexpr uint32_t kUnchanged = 1;

// The transaction table: the row's number is its index.
const bp_server_row kRows[BP_SERVER_TRANSACTION_COUNT] = {
    {0, "", "Unknown", -1, -1, kNone, kNone, false},
    {1, "", "Idle", -1, -1, kNone, kNone, false},
    {2, "BLOBReport", "BLOB Report", 0, 1, 0x100, 0x100, false},
    {3, "DeleteBLOB", "Delete BLOB", 0, 1, 0x100, 0x100, false},
    {4, "FailureSet", "Failure Set", 0, 1, 0x1c0, kUnchanged, true},
    {5, "FailureUnSet", "Failure Unset", 0, 1, 0x1c0, kUnchanged, true},
    {6, "Flush", "Flush", 0, 1, 0x100, 0x100, false},
    {7, "Hello", "Hello", 1, 2, 0x2, 0x4, false},
    {8, "Liberate", "Liberate", 0, 1, 0x100, 0x100, false},
    {9, "Ping", "Ping", 0, 1, 0x1c0, kUnchanged, false},
    {10, "QueryAllBLOBs", "Query All BLOBs", 0, 1, 0x100, 0x100, false},
    {11, "QueryBLOB", "Query BLOB", 0, 1, 0x100, 0x100, false},
    {12, "Report", "Report", 0, 1, 0x100, 0x100, false},
    {13, "RetrieveLocalBLOB", "Retrieve Local", 0, 1, 0x100, 0x100, false},
    {14, "SelectServer", "Select Server", 0, 1, 0x4, 0x8, false},
    {15, "SelectDifference", "Select Diff.", 0, 1, 0xa0, 0x40, false},
    {16, "Status", "Status", 0, 1, 0x1c0, kUnchanged, false},
    {17, "StoreLocalBLOB", "Store Local", 0, 1, 0x100, 0x100, false},
    {18, "StreamBLOB", "Stream BLOB", 0, 1, 0x100, 0x100, false},
    {19, "TransactionStart", "Trans. Start", 0, 1, 0xc0, 0x100, false},
    {20, "TransactionFinish", "Trans. Finish", 0, 1, 0xd00, 0x80, false},
    {21, "Verify", "Verify", 0, 1, 0x100, 0x100, false},
    {22, "VerifyBLOB", "Verify BLOB", 0, 1, 0x100, 0x100, false},
    {23, "Open", "Open", 0, 1, 0xc0, 0x80, false},
    {24, "Authenticate", "Authenticate", -1, -1, 0x8, 0x10, false},
    {25, "SelectCompression", "Select Comp.", 0, 1, 0x10, 0x20, false},
    {26, "End", "End", 0, 1, 0x1c0, 0x200, false},
    {27, "SetSettings", "Set Settings", 0, 1, 0x180, kUnchanged, false},
    {28, "RemoteConnect", "Remote Connect", 0, 1, 0x100, 0x400, false},
    {29, "RemoteDisconnect", "Remote Disconnect", 0, 1, 0x400, 0x100, false},
    {30, "OpenRemoteSession", "Open Remote Session", 0, 1, 0x400, 0x800, false},
    {31, "CloseRemoteSession", "Close Remote Session", 0, 1, 0x800, 0x400, false},
    {32, "ReplicateBLOB", "Replicate BLOB", 0, 1, 0x800, 0x800, false},
    {33, "Close", "Close", 0, 1, 0xc0, 0x40, false},
    {34, "Dump", "Dump", 1, 2, 0x100, 0x100, false},
    {35, "Compact", "Compact", 1, 2, 0x100, 0x100, false},
    {36, "ReportSet", "Report Set", 0, 1, 0x100, 0x100, false},
    {37, "VerifyCluster", "Verify Cluster", 0, 1, 0x100, 0x100, false},
    {38, "ServerSet", "Server Set", 0, 1, 0x40, kUnchanged, true},
    {39, "ServerGet", "Server Get", 0, 1, 0x40, kUnchanged, false},
    {40, "StoreParsedTag", "Store Parsed Tag", 0, 1, 0x100, 0x100, false},
    {41, "WriteFile", "Write File", 0, 1, 0x100, 0x100, false},
    {42, "ReplicateBLOBV2", "Replicate BLOB V2", 0, 1, 0x800, 0x800, false},
    {43, "BNP4Server", "BNP4 Target", -1, -1, 0x100, 0x100, false},
    {44, "Verify2", "Verify2", 0, 1, 0x100, 0x100, false},
    {45, "ServerReopenLogs", "Reopen Logs", 0, 1, 0x40, kUnchanged, true},
    {46, "", "Munge", -1, -1, kNone, kNone, false},
    {47, "QueryBLOBLength", "Query BLOB Length", 0, 1, 0x100, 0x100, false},
    {48, "ConnectionsReport", "Connections Report", 0, 1, 0x100, 0x100, true},
    {49, "Terminate", "Terminate", 0, 1, 0x1c0, kUnchanged, true},
    {50, "BNP4Source", "BNP4 Source", -1, -1, 0x100, 0x100, false},
    {51, "Tunnel", "Tunnel", 2, 2, 0x1c0, kUnchanged, true},
    {52, "defrag", "BLOB Tree Defrag", 0, 0, 0x100, 0x100, false},
};

// Each value must equal the index of its row in kRows: serve_one takes the number from the row,
// and the switches below compare it with these names. A renumbered row needs the same change here
// and in the bare numbers of bp_server_row_is_admin.
enum : uint32_t {
  kBlobReport = 2,
  kReport = 12,
  kDump = 34,
  kConnectionsReport = 48,
  kDeleteBlob = 3,
  kFailureSet = 4,
  kFailureUnset = 5,
  kFlush = 6,
  kQueryAllBlobs = 10,
  kCompact = 35,
  kDefrag = 52,
  kSetSettings = 27,
  kLiberate = 8,
  kTunnel = 51,
  kServerSet = 38,
  kServerGet = 39,
  kServerReopenLogs = 45,
  kHello = 7,
  kPing = 9,
  kQueryBlob = 11,
  kSelectServer = 14,
  kSelectDifference = 15,
  kStatusRow = 16,
  kStreamBlob = 18,
  kTransactionStart = 19,
  kTransactionFinish = 20,
  kOpen = 23,
  kAuthenticate = 24,
  kSelectCompression = 25,
  kEnd = 26,
  kClose = 33,
  kBnp4Server = 43,
  kQueryBlobLength = 47,
  kTerminate = 49,
  kBnp4Source = 50,
  kVerify = 21,
  kVerifyBlob = 22,
  kVerifyCluster = 37,
  kVerify2 = 44,
  kRemoteConnect = 28,
  kRemoteDisconnect = 29,
  kOpenRemoteSession = 30,
  kCloseRemoteSession = 31,
  kReplicateBlob = 32,
  kWriteFile = 41,
  kReplicateBlobV2 = 42,
  kRetrieveLocal = 13,
  kStoreLocal = 17,
  kStoreParsedTag = 40,
};

// The pool setting SharedMemoryModificationCheck.
constexpr uint64_t kSharedMemoryCheck = 148;

// bp_connection_create sets both marks and bp_connection_destroy overwrites them with their
// bitwise complements (0xd2b14ecd becomes 0x2d4eb132), so a record that was destroyed does not
// look like a live one.
constexpr uint32_t kConnectionMagic1 = 0xd2b14ecd;
constexpr uint32_t kConnectionMagic2 = 0xad44f842;

// These descriptions are the keys of the observation rows: a value is replaced, and at the end
// removed, by the same text, so setting and removing must share them.
const char* const kObserveVserver = "Virtual Server ID";
const char* const kObserveType = "Server Transaction Type";

// Turns an address into text and does not fail: an address that cannot be converted gives
// "<error>" for kind 0 and "Unknown" for other kinds. The peer counts use kind 0, so peers whose
// addresses cannot be converted share one count.
std::string address_text(const bv_net_addr_t* addr, int kind) {
  rope* r = rope_create_from_text("");
  error_stack* es = bv_net_addr_to_text(addr, kind, r);
  std::string text = es ? std::string(kind ? "Unknown" : "<error>") : std::string(rope_data_const(r));
  if (es) errstack_destroy(es);
  rope_destroy(r);
  return text;
}

}  // namespace

// What the server knows of one client connection. The serving thread works on it without a lock,
// except for what other threads touch: vserver_id changes under the server's mutex, and terminate
// is stored atomically. While the record is on the context's list, another thread may reach it by
// holding that mutex.
struct bp_connection {
  uint32_t magic1;
  // Made by bp_connection_create and freed by bp_connection_destroy; the other pointers here have
  // to be released before the record is destroyed.
  bv_transact* tr;
  // The slot taken by SelectServer, null before that. It is given back once, either after End,
  // which also clears the pointer, or when the connection is torn down.
  bp_vserver_t* vserver;
  uint32_t link_compression;
  int32_t differencing;
  bp_handle* pool;
  // Filled in by the TransactionStart handler and handed to TransactionFinish by address. If it is
  // still set when the connection ends, the client left in the middle of a session and
  // bp_server_connection cleans up.
  bp_session_handle* session;
  bp_client* remote;  // the replication target's connection (RemoteConnect)
  uint32_t type;
  // The state bit that is tested against the allowed mask of a row; serve_one replaces it after a
  // handler has returned 0.
  uint32_t state;
  // Tells the teardown whether this connection's place in the unauthenticated count has already
  // been given back, so that it is not given back twice.
  bool authenticated;
  std::string peer;  // the peer's address, for the unauthenticated count
  std::string vserver_id;  // under the server's mutex: for Status
  // The serving thread's cancel flag: a Terminate from another connection
  // raises it, so this one's long operations stop.
  volatile uint8_t terminate = 0;
  uint32_t magic2;
};

// Stops the process on a null record or on one whose marks are wrong. The accessors call it first,
// since a record is also reached from threads other than its own.
void bp_connection_check(const bp_connection* conn) {
  BV_ASSERT(conn != nullptr, "bp_connection_check: Connection is null.");
  BV_ASSERT(conn->magic1 == kConnectionMagic1, "bp_connection_check: Mag1.");
  BV_ASSERT(conn->magic2 == kConnectionMagic2, "bp_connection_check: Mag2.");
}

// The empty braces zero the members that are not set here, so the vserver, pool, session and
// remote pointers start as null and the teardown can test them.
bp_connection* bp_connection_create(bv_client_server* cs) {
  auto* conn = new bp_connection{};
  conn->magic1 = kConnectionMagic1;
  conn->tr = tr_create(cs);
  conn->differencing = BP_BNP_VERSION_UNKNOWN;
  conn->state = BP_STATE_GREETED;
  // Must be made with the same kind as in admit, because the text is the key under which
  // leave_unauthenticated finds the count.
  conn->peer = address_text(cs_get_remote_addr(cs), 0);
  conn->magic2 = kConnectionMagic2;
  return conn;
}

// Adding a row returns no error of its own, so the outcome is read from the transaction
// afterwards. The caller owns the returned error; bp_server_connection then skips the request loop
// but still does the whole teardown.
error_stack* bp_connection_register_observations(bp_connection* conn) {
  bp_connection_check(conn);
  // A placeholder that SelectServer later replaces with the id of the chosen virtual server.
  bp_server_observe_connection(conn->tr, kObserveVserver, "Unavailable");
  // For Status: which connection a Terminate would name, and whose it is.
  bp_server_observe_connection(conn->tr, "Connection ID", std::to_string(bp_connection_get_id(conn)).c_str());
  bp_server_observe_connection(conn->tr, "Peer", conn->peer.c_str());
  return tr_has_error(conn->tr) ? tr_get_error_copy(conn->tr) : nullptr;
}

// Tries every description even after one has failed and chains the failures into the one error
// returned. Without an observation list there is nothing to remove and the result is null.
error_stack* bp_connection_deregister_observations(bp_connection* conn) {
  bp_connection_check(conn);
  bv_observe_t* o = tr_get_observe(conn->tr);
  error_stack* failed = nullptr;
  for (const char* description : {kObserveVserver, kObserveType, "Connection ID", "Peer"}) {
    error_stack* es = o ? bv_observe_remove(o, description, 0) : nullptr;
    if (es != nullptr && errstack_code(es) == -1) {
      errstack_destroy(es);  // never set
      es = nullptr;
    }
    failed = errstack_chain(failed, es);
  }
  return failed;
}

bv_transact* bp_connection_get_transaction(const bp_connection* conn) {
  bp_connection_check(conn);
  return conn->tr;
}

// Takes no lock itself: a caller on another thread must hold the server's mutex, as
// bp_server_collect_observations does. The copy it returns stays valid after the lock is released.
std::string bp_connection_get_vserver_id(const bp_connection* conn) {
  bp_connection_check(conn);
  return conn->vserver_id;
}

// The number comes from the client link beneath the transaction. It is the value shown as
// "Connection ID" and the one that bp_server_terminate_connection compares.
uint64_t bp_connection_get_id(const bp_connection* conn) {
  bp_connection_check(conn);
  return cs_get_id(tr_get_clientsv(conn->tr));
}

// Works in two ways, because the connection may be waiting on its client or busy in a long
// operation: the expiry limits the link to the given seconds, and the flag is what the serving
// thread's operations look at. The caller holds the server's mutex, which keeps the record from
// being destroyed meanwhile.
void bp_connection_terminate(bp_connection* conn, uint32_t seconds) {
  bp_connection_check(conn);
  cs_set_expiry(tr_get_clientsv(conn->tr), seconds);
  // Written from another thread, hence atomic. Relaxed order is enough, since no other data is
  // handed over with the flag.
  __atomic_store_n(&conn->terminate, 1, __ATOMIC_RELAXED);
}

// Frees the transaction and the record and nothing else. The session, the remote client and the
// virtual server's slot must be released before, and the record must be off the context's list.
void bp_connection_destroy(bp_connection* conn) {
  bp_connection_check(conn);
  tr_destroy(conn->tr);
  conn->magic1 = 0x2d4eb132;
  conn->magic2 = 0x52bb07bd;
  delete conn;
}

// State shared by the connections of one server. The mutex covers connections, unauthenticated and
// peer_refusals, as well as the vserver_id of each listed record.
struct bp_server_context {
  bp_config_t* config;
  bv_datetime_t start_time;
  bv_log* log;
  bv_server* frame = nullptr;  // set when attached; its client limit changes at run time
  bv_mutex mutex;  // "bp_server mutex": the connection list and peer counts
  bp_server_access* access;
  std::string offer = "None,BNP4";
  bp_server_limits limits;
  // The records are not owned by the list: each serving thread adds its own and takes it off again
  // before destroying it.
  std::vector<bp_connection*> connections;
  // An entry is erased when its count falls to 0, so the map does not keep every peer that ever
  // connected.
  std::map<std::string, uint32_t> unauthenticated;  // by peer address
  uint64_t peer_refusals = 0;
};

// For numbers known to be valid; one out of range is a programming error and asserts.
// bp_server_transaction_label is the lenient way for numbers that may not be.
const bp_server_row* bp_server_transaction_row(uint32_t number) {
  BV_ASSERT(number < BP_SERVER_TRANSACTION_COUNT, "BP_SERVER_TRANSACTION_COUNT should not be used.");
  return &kRows[number];
}

const char* bp_server_transaction_label(uint32_t number) {
  return number < BP_SERVER_TRANSACTION_COUNT ? kRows[number].label : "Unknown";
}

// Searches the display labels, not the wire names: "Retrieve Local" gives 13, while
// "RetrieveLocalBLOB" gives 0. That 0 is also the number of the "Unknown" row, so the two cannot
// be told apart.
uint32_t bp_server_transaction_from_label(const char* label) {
  for (const bp_server_row& row : kRows)
    if (std::strcmp(row.label, label) == 0) return row.number;
  return 0;
}

error_stack* bp_failure_set_active_list(const char*) { return nullptr; }

// Tells which rows are kept to the administrative virtual server when limits.admin_vserver names
// one. A row that is not listed counts as ordinary, so a new administrative request has to be
// added here by its number.
bool bp_server_row_is_admin(uint32_t number) {
  switch (number) {
    case 3: case 4: case 5: case 6: case 8: case 10: case 16: case 21: case 22: case 27: case 28: case 29:
    case 30: case 31: case 32: case 35: case 37: case 38: case 39: case 42: case 44: case 45: case 49: case 51:
    case 52:
    // Reports and dumps: a listed tag is all a StreamBLOB read needs, and
    // a Metrics dump resets the counters.
    case 2: case 12: case 34: case 48:
      return true;
    default:
      return false;
  }
}

// Compares the two ends of the same connection instead of testing for a loopback address, so a
// client on this host that connects through the host's network address counts as local too.
bool bp_server_peer_is_local(bv_client_server* cs) {
  return bv_net_addr_equal(cs_get_remote_addr(cs), cs_get_local_addr(cs));
}

// ---- Context -----------------------------------------------------------------

bp_server_context* bp_server_context_create(bp_config_t* config, bv_log* log, const bp_server_limits* limits) {
  // Rows are fetched by index, so one out of place would apply another request's states and
  // channels. Checking at creation stops the server before it takes a client. A row missing from
  // the end is caught as well: it would be zeroed and carry the number 0.
  for (uint32_t i = 1; i < BP_SERVER_TRANSACTION_COUNT; ++i)
    BV_ASSERT(kRows[i].number == i, "Server allowed state table is out of order at entry %u", i);
  auto* c = new bp_server_context{};
  c->config = config;
  c->start_time = bv_datetime_now();
  c->log = log;
  bv_mutex_initialise(&c->mutex, "bp_server mutex", kBvMutexRankNone);
  c->access = bp_server_access_create(log);
  // Without limits the defaults of the structure stay in force.
  if (limits) c->limits = *limits;
  return c;
}

// The pools are closed before the access object that holds them goes. No connection may still be
// running, since the serving threads use the mutex and the list. After bp_server_run the pools are
// closed already; this call covers contexts used without it.
void bp_server_context_destroy(bp_server_context* c) {
  bp_server_access_close_all(c->access);
  bp_server_access_destroy(c->access);
  bv_mutex_finalise(&c->mutex);
  delete c;
}

bp_server_access* bp_server_context_access(bp_server_context* c) { return c->access; }

uint32_t bp_server_get_start_time(const bp_server_context* c) { return c->start_time; }

// Appends one serialised observation list for each connection on the given virtual server. The
// mutex is held throughout, so no listed record can be destroyed while it is read. If a list
// cannot be serialised the error is returned at once, and the entries appended before it stay in
// objects.
error_stack* bp_server_collect_observations(bp_server_context* c, const char* vserver_id,
                                            std::vector<std::string>* objects) {
  bv::MutexLock hold(&c->mutex);
  for (bp_connection* conn : c->connections) {
    const std::string id = bp_connection_get_vserver_id(conn);
    // An empty id belongs to a connection that has not chosen a virtual server, or has given it
    // back with End; it is passed over even if the requested id is empty.
    if (id.empty() || id != vserver_id) continue;
    bv_observe_t* observe = tr_get_observe(conn->tr);
    // A connection whose client has gone stays listed until its thread has
    // ended it, and its failed transaction refreshes no value: it is listed
    // with the values it had. Its failure is its own, not the requester's.
    if (error_stack* es = bv_observe_update(observe)) errstack_destroy(es);
    uint64_t length = 0;
    rope* data = nullptr;
    if (error_stack* es = bv_trans_observe_serialise(observe, &length, &data)) return es;
    // Copied with its explicit length, so a zero byte in the serialised data does not cut it
    // short, and before the rope that holds it is destroyed.
    objects->emplace_back(rope_data_const(data), length);
    rope_destroy(data);
  }
  return nullptr;
}

uint32_t bp_server_connection_count(bp_server_context* c) {
  bv::MutexLock hold(&c->mutex);
  return static_cast<uint32_t>(c->connections.size());
}

uint64_t bp_server_peer_refusals(bp_server_context* c) {
  bv::MutexLock hold(&c->mutex);
  return c->peer_refusals;
}

namespace {

// Valid only after bp_server_frame_attach has stored the context in the frame.
bp_server_context* context_of(bv_server* frame) { return static_cast<bp_server_context*>(frame->context); }

// A peer may hold only so many connections that have not authenticated.
bool admit(bv_server* frame, bv_client_server* cs) {
  // The frame asks this before a connection is served. Returning true takes one place in the
  // peer's count, which must be given back exactly once through leave_unauthenticated: after
  // authentication, after an interactive session, or in the teardown.
  bp_server_context* c = context_of(frame);
  std::string peer = address_text(cs_get_remote_addr(cs), 0);
  bv::MutexLock hold(&c->mutex);
  // A peer not seen before starts at 0. The test and the increment share one lock, so two
  // connections arriving together cannot both take the last place. With a limit of 2, the third is
  // refused and the count stays 2.
  uint32_t& count = c->unauthenticated[peer];
  if (count >= c->limits.unauthenticated_per_peer) {
    ++c->peer_refusals;
    BV_LOG(c->log, LOG_SEVERE,
           "Connection from %s refused: it already holds %u connections that have not authenticated.",
           peer.c_str(), count);
    return false;
  }
  ++count;
  return true;
}

// The peer's connection authenticated or ended before it did.
void leave_unauthenticated(bp_server_context* c, const std::string& peer) {
  bv::MutexLock hold(&c->mutex);
  // A peer without an entry is accepted and nothing changes. Otherwise a count of 2 becomes 1 and
  // stays, and a count of 1 becomes 0 and its entry is erased.
  auto it = c->unauthenticated.find(peer);
  if (it == c->unauthenticated.end()) return;
  if (it->second > 0) --it->second;
  if (it->second == 0) c->unauthenticated.erase(it);
}

// Keeps the record and the row shown by Status in step. The callers also pass 1 for "Idle" between
// requests and 0 for "Unknown" when a word matches no row.
void set_type(bp_connection* conn, uint32_t type) {
  conn->type = type;
  bp_server_observe_connection(conn->tr, kObserveType, bp_server_transaction_label(type));
}

// While the process terminates only these rows are served.
bool served_while_terminating(uint32_t number) {
  // These let a client get through the opening exchange, finish a session it has started, ask for
  // the status and leave. Other requests would begin new work and are refused in serve_one.
  switch (number) {
    case kHello:
    case kSelectServer:
    case kSelectDifference:
    case kStatusRow:
    case kTransactionStart:
    case kTransactionFinish:
    case kAuthenticate:
    case kSelectCompression:
    case kEnd:
    case kTerminate:
      return true;
    default:
      return false;
  }
}

// A refusal before the handler ran: answered, the state kept.
int refuse_request(bv_transact* tr, bv_log* tlog, uint32_t number, error_stack* es) {
  int result = bp_server_handle_error(tr, tlog, number, es);
  errstack_destroy(es);
  return result == 0 ? 1 : 2;
}

// Reads and stores BLOBs through the streams of the started session.
int serve_stream_blob(bp_server_context* c, bp_connection* conn, bv_log* tlog) {
  bp::StreamBlobSession* streams = nullptr;
  if (error_stack* es = bp_revireraz_stream_session(bp_session_handle_get_local(conn->session), &streams))
    return refuse_request(conn->tr, tlog, kStreamBlob, es);
  // A width from 1 to 32 bytes can be served. A width of 0 or, say, 33 is refused before any
  // stream is touched.
  const uint32_t width = bp_session_handle_get_tag_width(conn->session);
  if (width == 0 || width > 32)
    return refuse_request(conn->tr, tlog, kStreamBlob,
                          bp_error_create_bad_settings("BLOB tags of %u bytes cannot be streamed.", width));
  bp_trans_stream_colocation colocation;
  colocation.access = c->access;
  colocation.peer = tr_get_clientsv(conn->tr);
  const bp_settings_t* settings = bp_session_handle_get_settings(conn->session);
  // Missing settings count as the check being off; it is on only when the setting is exactly 1.
  colocation.modification_check = settings != nullptr && bp_settings_get_int(settings, kSharedMemoryCheck) == 1;
  return bp_trans_stream_serve(conn->tr, tlog, streams, width, conn->link_compression, &colocation);
}

// Serves a BNP4 store through the target session of the started session;
// a pool without one refuses with the "Cancelled" exchange.
int serve_bnp4(bp_connection* conn, bv_log* tlog) {
  bp::Bnp4Session* session = nullptr;
  if (error_stack* es = bp_revireraz_bnp4_session(bp_session_handle_get_local(conn->session), &session))
    return refuse_request(conn->tr, tlog, kBnp4Server, es);
  return bp_bnp4_server_accept(session, conn->tr, tlog);
}

// Gives the directory for written files, or null when no virtual server is chosen or none is
// configured. The text belongs to the virtual server's configuration and is not to be freed by the
// caller.
const char* file_root(const bp_connection* conn) {
  const char* root =
      conn->vserver && conn->vserver->file_write_root ? rope_data_const(conn->vserver->file_write_root) : nullptr;
  return root != nullptr && bp_config_value_is_set(root) ? root : nullptr;
}

// Calls the handler of one request and passes its result back to serve_one. The cases use the
// vserver, session and remote pointers without testing them here, relying on the state check that
// ran before.
int run_handler(bp_server_context* c, bp_connection* conn, uint32_t number, bv_log* tlog) {
  bv_transact* tr = conn->tr;
  switch (number) {
    case kHello: return bp_trans_hello_serve(tr, tlog);
    case kSelectServer: {
      bp_vserver_t* chosen = nullptr;
      int result = bp_trans_select_server_serve(tr, tlog, c->config, &chosen);
      // A slot taken is the connection's even when the answer failed.
      if (chosen) {
        // Kept whatever the result, since the teardown releases only what the record names; a slot
        // not stored here would stay taken.
        conn->vserver = chosen;
        bp_server_observe_connection(conn->tr, kObserveVserver, rope_data_const(chosen->id));
        // The lock covers just the id, because a Status on another connection reads it. The
        // vserver pointer is used by this thread alone.
        bv::MutexLock hold(&c->mutex);
        conn->vserver_id = rope_data_const(chosen->id);
      }
      return result;
    }
    // Success lifts the deadline set at the start of the connection and gives back the peer's
    // place. It happens at most once for a connection: the row needs state 0x8, and no row leads
    // back there from the states that follow.
    case kAuthenticate: {
      int result = bp_trans_authenticate_serve(tr, tlog, bp_vserver_security_methods(conn->vserver));
      if (result == 0) {
        conn->authenticated = true;
        cs_clear_expiry(tr_get_clientsv(tr));
        leave_unauthenticated(c, conn->peer);
      }
      return result;
    }
    // The virtual server is used untested: state 0x10 is reached only through Authenticate, which
    // in turn needs the state that SelectServer leads to.
    case kSelectCompression:
      return bp_trans_select_compression_serve(tr, tlog, rope_data_const(conn->vserver->compression),
                                               &conn->link_compression);
    case kSelectDifference: return bp_trans_select_difference_serve(tr, tlog, c->offer.c_str(), &conn->differencing);
    case kOpen: return bp_trans_open_serve(tr, tlog, conn->vserver, c->access, &conn->pool);
    case kClose: return bp_trans_close_serve(tr, tlog, conn->vserver, c->access);
    case kEnd: return bp_trans_end_serve(tr);
    case kPing: return bp_trans_ping_serve(tr, tlog);
    case kTransactionStart:
      return bp_trans_transaction_start_serve(tr, tlog, c->access, conn->vserver, &conn->session);
    case kTransactionFinish:
      return bp_trans_transaction_finish_serve(tr, tlog, c->access, conn->vserver, &conn->session);
    case kQueryBlob: return bp_trans_query_blob_serve(tr, tlog, conn->session);
    case kQueryBlobLength: return bp_trans_query_blob_length_serve(tr, tlog, conn->session);
    case kStreamBlob: return serve_stream_blob(c, conn, tlog);
    case kRetrieveLocal:
    case kStoreLocal: {
      // The server's own files: colocated clients only.
      if (error_stack* es = bp_colocated_check_peer(tr_get_clientsv(tr), kRows[number].wire_name))
        return refuse_request(tr, tlog, number, es);
      return number == kRetrieveLocal ? bp_trans_retrieve_local_blob_serve(tr, tlog, conn->session)
                                      : bp_trans_store_local_blob_serve(tr, tlog, conn->session);
    }
    case kStoreParsedTag: return bp_trans_store_parsed_tag_serve(tr, tlog, conn->session);
    case kBnp4Server: return serve_bnp4(conn, tlog);
    case kDeleteBlob: return bp_trans_delete_blob_serve(tr, tlog, conn->session);
    case kQueryAllBlobs: return bp_trans_query_all_blobs_serve(tr, tlog, conn->session);
    case kFlush: return bp_trans_flush_serve(tr, tlog, conn->session);
    case kDefrag: return bp_trans_defrag_serve(tr, tlog, conn->session);
    case kCompact: return bp_trans_compact_serve(tr, tlog, conn->session);
    case kVerify: return bp_trans_verify_serve(tr, tlog, conn->session);
    case kVerify2: return bp_trans_verify2_serve(tr, tlog, conn->session);
    case kVerifyBlob: return bp_trans_verify_blob_serve(tr, tlog, conn->session);
    case kVerifyCluster: return bp_trans_verify_cluster_serve(tr, tlog, conn->session);
    case kStatusRow: return bp_trans_status_serve(c, tr, tlog, conn->vserver);
    case kTerminate: return bp_trans_terminate_serve(c, tr, tlog);
    case kFailureSet: return bp_trans_failure_set_serve(tr, tlog);
    case kFailureUnset: return bp_trans_failure_unset_serve(tr, tlog);
    case kReport: return bp_trans_report_serve(tr, tlog, conn->session, bp_server_get_start_time(c));
    case kBlobReport: return bp_trans_report_blobs_serve(tr, tlog, conn->session, bp_server_get_start_time(c));
    case kConnectionsReport: return bp_trans_report_connections_serve(tr, tlog, c->config);
    case kDump: return bp_trans_dump_run(tr, tlog, conn->session);
    case kServerSet: return bp_trans_server_set_serve(tr, c->frame, conn->vserver, c->log, tlog);
    case kServerGet: return bp_trans_server_get_serve(tr, c->frame, conn->vserver, c->log, tlog);
    case kServerReopenLogs: return bp_trans_server_reopen_logs_serve(tr, c->log, tlog);
    case kSetSettings: return bp_trans_set_settings_serve(tr, tlog, conn->pool);
    case kLiberate: return bp_trans_liberate_serve(tr, tlog, conn->session);
    case kTunnel: return bp_trans_tunnel_serve(tr, tlog, c->limits.tunnel_sockets);
    case kWriteFile:
      return bp_trans_write_file_serve(tr, tlog, file_root(conn), static_cast<int32_t>(conn->link_compression));
    case kRemoteConnect: {
      bp_remote_context rc;
      rc.tr = tr;
      rc.log = tlog;
      rc.client_log = c->log;
      // A configured timeout of 0 would give the remote link no limit to go by, so 180000 ms,
      // three minutes, is used instead; a value of 5000 is passed on as it is.
      rc.io_limit_ms = c->config->timeout_ms ? c->config->timeout_ms : 180000;
      rc.vserver = conn->vserver;
      rc.config = c->config;
      rc.session_settings = bp_session_handle_get_settings(conn->session);
      rc.allowed = &c->limits.replication_targets;
      return bp_trans_remote_connect_serve(rc, &conn->remote);
    }
    case kRemoteDisconnect: return bp_trans_remote_disconnect_serve(tr, tlog, &conn->remote);
    case kOpenRemoteSession: return bp_trans_open_remote_session_serve(tr, tlog, conn->remote);
    case kCloseRemoteSession: return bp_trans_close_remote_session_serve(tr, tlog, conn->remote);
    case kReplicateBlob: return bp_trans_replicate_blob_serve(tr, tlog, conn->session, conn->remote);
    case kReplicateBlobV2:
      return bp_trans_replicate_blob_v2_serve(tr, tlog, conn->session, conn->remote, file_root(conn));
    case kBnp4Source: {
      // A pool without a BNP4 side refuses with the "Cancelled" exchange.
      bp::Bnp4Session* pool = nullptr;
      // The session fetched here only shows whether the pool has one; the handler itself works
      // from conn->session.
      if (error_stack* es = bp_revireraz_bnp4_session(bp_session_handle_get_local(conn->session), &pool))
        return refuse_request(tr, tlog, kBnp4Source, es);
      return bp_bnp4_source_accept(conn->session, tr, tlog);
    }
    // Reached by a row that has a wire name but no case above, such as ReportSet. The client gets
    // a proper answer and can go on with other requests.
    default: {
      error_stack* es = bp_error_create_not_supported("5A0E3C11", "This server does not serve the request.");
      int result = bp_server_handle_error(tr, tlog, number, es);
      errstack_destroy(es);
      return result == 0 ? 1 : 2;
    }
  }
}

}  // namespace

// Sends the refusal and then ends the exchange in step with the client. The row must have real
// channels: a -1 would be cast to 4294967295. The rows that have -1 are answered by
// bp_server_handle_error or end the connection before this point. The error stays the caller's to
// destroy.
int bp_server_reply_error(bv_transact* tr, bv_log* log, uint32_t number, error_stack* es) {
  const bp_server_row* row = bp_server_transaction_row(number);
  bp_trans_log_error(log, es);
  error_stack* failure = nullptr;
  // Tunnel (2, 2) and defrag (0, 0) use one channel for both parts and write a whole error to it.
  // The other rows that come here, such as DeleteBLOB (0, 1), put the status on one channel and
  // the error's text on the other.
  if (row->status_channel == row->error_channel)
    failure = bp_trans_write_error(tr, static_cast<uint32_t>(row->status_channel), es);
  else
    failure = bp_trans_put_error_fields(tr, es, static_cast<uint32_t>(row->status_channel),
                                        static_cast<uint32_t>(row->error_channel));
  // Each step runs only if those before it succeeded, so failure holds the first error. Waiting
  // for the client's end of transmission keeps the two sides aligned for the next request.
  if (!failure) failure = tr_send_eot_e(tr);
  if (!failure) failure = tr_wait_for_eot_e(tr);
  if (!failure) failure = tr_end_e(tr);
  if (failure) {
    BP_WIRE_LOG(log, LOG_ERROR, "%s", errstack_to_text(failure, kErrstackSingleLine));
    errstack_destroy(failure);
    return 2;
  }
  return 0;
}

void bp_server_observe_connection(bv_transact* tr, const char* description, const char* value) {
  // Hint 0: the row is found and replaced. A connection serves any number
  // of transactions; a new row for each (hint -1 appends) grew its list
  // without end and made every later change of it search that list.
  if (bv_observe_t* o = tr_get_observe(tr)) bv_observe_add(o, description, value, 0);
}

// The common way to refuse, which picks the form that the request's protocol can carry. It returns
// 0 when the client was answered and 2 when the link failed, and it leaves es to the caller.
int bp_server_handle_error(bv_transact* tr, bv_log* log, uint32_t number, error_stack* es) {
  if (number == kBnp4Server || number == kBnp4Source) {
    // The exchange carries no error text: the reason stays in the log. Both
    // sides make channels new after the answer; the session goes on.
    bp_trans_log_error(log, es);
    bp_bnp4_send_cancelled(tr, log);
    return tr_has_error(tr) ? 2 : 0;
  }
  return bp_server_reply_error(tr, log, number, es);
}

void bp_server_send_exhausted_connection(bv_client_server* connection) { bp_server_send_exhausted(connection); }

// Zero or a negative number leaves the limit as it is; bp_server_run passes -1 for a configuration
// without a limit.
void bp_server_set_memory_limit(int64_t limit) {
  if (limit > 0) usebanks_set_memory_limit(static_cast<uint64_t>(limit));
}

namespace {

// One transaction; the handler's result (2 ends the connection).
int serve_one(bp_server_context* c, bp_connection* conn, bv_client_server* cs, bv_log* log) {
  // Between requests the connection shows as "Idle". From here on the function either returns
  // early with the state untouched or goes through to the end, where the state may move on.
  bv_transact* tr = conn->tr;
  set_type(conn, 1);
  tr_touch(tr);
  // Between requests nothing is in flight: at a hard termination request
  // the connection ends at once instead of idling out the hard-termination
  // time, so that a stopping server does not wait on clients that sent
  // nothing. A soft one still lets a client send End (or be told that work
  // is refused).
  if (tr_bytes_available(tr, 0) == 0) {
    bool received = false;
    if (error_stack* es = tr_poll_receive_timeout_e(tr, -1, &received)) {
      BP_WIRE_LOG(log, LOG_DEBUG, "%s", errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
      return 2;
    }
    // Only a hard request ends an idle connection here; otherwise the code goes on to read the
    // next word. Returning 0 with the state set to ended leaves the loop without the "aborted"
    // message, which is kept for a result of 2.
    if (!received && ms_hard_termination_requested()) {
      BV_LOG(log, LOG_INFORMATION, "Ended while idle: the server is stopping.");
      conn->state = BP_STATE_ENDED;
      return 0;
    }
  }
  std::string word;
  if (error_stack* es = bp_trans_read_text(tr, 0, BP_TRANS_TEXT_LIMIT, &word)) {
    // The usual way for a client to leave.
    BP_WIRE_LOG(log, LOG_DEBUG, "%s", errstack_to_text(es, kErrstackSingleLine));
    errstack_destroy(es);
    return 2;
  }
  uint32_t number = 0;
  // Rows 0, 1 and 46 have empty wire names. An empty word matches row 0 first, so it is treated
  // like an unknown one and cannot reach the other two.
  for (const bp_server_row& row : kRows) {
    if (word == row.wire_name) {
      number = row.number;
      break;
    }
  }
  if (number == 0) {
    set_type(conn, 0);
    BP_WIRE_LOG(log, LOG_SEVERE, "Unknown transaction.");
    BP_WIRE_LOG(log, LOG_DEBUG, "Unable to resolve transaction \"%s\".", word.c_str());
    return 2;
  }
  set_type(conn, number);
  const bp_server_row* row = &kRows[number];
  // In state 0x80 a DeleteBLOB, which needs 0x100, gives 0 and is refused, while a
  // TransactionStart, which accepts 0xc0, gives 0x80 and goes on.
  if ((conn->state & row->allowed) == 0) {
    // Without status channels there is no way to answer: the connection ends.
    if (row->status_channel < 0 && number != kBnp4Server && number != kBnp4Source) return 2;
    error_stack* es = errstack_create(BP_ERR_STATE, "Invalid transaction order, \"%s\" cannot be called in this sequence.",
                                      word.c_str());
    int answered = bp_server_handle_error(tr, log, number, es);
    errstack_destroy(es);
    // An answered refusal becomes 1: the request did nothing, the state stays, and the client may
    // send the request that belongs here.
    return answered == 2 ? 2 : 1;
  }
  // Worked out now but applied only after a result of 0. A Ping in state 0x100 stays there; a
  // TransactionFinish moves on to 0x80.
  uint32_t candidate = row->next == kUnchanged ? conn->state : row->next;
  // Marks the messages of this request with its label. Every path below runs through to
  // log_destroy_child, so a return added in between would leak the child log.
  bv_log* tlog = log_create_child(log, "(%s)", row->label);
  BV_LOG(tlog, LOG_DEBUG, "Start transaction '%s'.", row->label);
  tr_touch(tr);
  int result;
  const char* admin = c->limits.admin_vserver;
  // The limits may supply their own test of locality, which then replaces the comparison of
  // addresses.
  const bool peer_local = c->limits.peer_is_local ? c->limits.peer_is_local(cs) : bp_server_peer_is_local(cs);
  // The ids are compared by content. Reading vserver_id without the mutex is fine here, because
  // this thread is the only one that changes it. Unlike the two refusals that follow, this one
  // keeps the connection open.
  if (admin != nullptr && bp_server_row_is_admin(number) && conn->vserver_id != admin) {
    error_stack* es = errstack_create(BP_ERR_NOT_SUPPORTED,
                                      "\"%s\" is served only on the virtual server \"%s\", not on \"%s\".",
                                      word.c_str(), admin, conn->vserver_id.c_str());
    result = refuse_request(tr, tlog, number, es);
  } else if (row->local_only && !peer_local) {
    error_stack* es = errstack_create(BP_ERR_ADDRESS_REFUSED, "Transaction %s from %s is not allowed.", row->label,
                                      address_text(cs_get_remote_addr(cs), 1).c_str());
    (void)bp_server_handle_error(tr, tlog, number, es);
    errstack_destroy(es);
    // Ends the connection even if the refusal was delivered, so the client cannot go on to other
    // requests.
    result = 2;
  } else if (ms_termination_requested() && !served_while_terminating(number)) {
    error_stack* es = errstack_create(BP_ERR_CANCELLED, "Cannot process request, %s Terminating",
                                      ms_hard_termination_requested() ? "Hard" : "Soft");
    (void)bp_server_handle_error(tr, tlog, number, es);
    errstack_destroy(es);
    result = 2;
  } else {
    result = run_handler(c, conn, number, tlog);
    // The slot is given back whatever the End handler returned. Clearing the pointer keeps the
    // teardown from releasing it a second time, and clearing the id takes the connection out of
    // its virtual server's Status.
    if (number == kEnd && conn->vserver) {
      bp_config_vserver_release(c->config, conn->vserver);
      conn->vserver = nullptr;
      bv::MutexLock hold(&c->mutex);
      conn->vserver_id.clear();
    }
  }
  BV_LOG(tlog, LOG_DEBUG, "End transaction '%s'.", row->label);
  log_destroy_child(tlog);
  // A refused or failed request leaves the state as it was, so the client can repeat it or send
  // another that the same state allows.
  if (result == 0) conn->state = candidate;
  return result;
}

}  // namespace

// Serves a connection from its first byte to its end, on the thread the frame gives it. What admit
// counted, and what the requests acquired and left behind, is given back here on every way out.
void bp_server_connection(bv_server* frame, bv_client_server* cs, bv_log* log) {
  bp_server_context* c = context_of(frame);
  // Taken here because the interactive path below returns before a record exists to hold it.
  std::string peer = address_text(cs_get_remote_addr(cs), 0);
  // Until it has authenticated a connection lives on a deadline.
  cs_set_expiry(cs, c->limits.auth_deadline_secs);
  // A result other than 0 means that the connection is finished and no request loop follows. The
  // place taken in admit still has to be given back.
  if (bp_trans_interactive_serve(cs, log) != 0) {
    leave_unauthenticated(c, peer);
    log_flush(log);
    BV_LOG(log, LOG_INFORMATION, "Disconnected.");
    return;
  }
  bp_connection* conn = bp_connection_create(cs);
  {
    bv::MutexLock hold(&c->mutex);
    c->connections.push_back(conn);
  }
  // The thread's flag pointer is about to point into the record, so the earlier one is kept and
  // put back before the record is freed.
  volatile uint8_t* cancel_before = ms_get_thread_cancel_flag();
  ms_set_thread_cancel_flag(&conn->terminate);
  int result = 0;
  if (error_stack* es = bp_connection_register_observations(conn)) {
    errstack_destroy(es);
    result = 2;
  }
  // Runs until a request ends the connection or the state becomes ended. A result of 1 is an
  // answered refusal and the loop goes on.
  while (result != 2) {
    result = serve_one(c, conn, cs, log);
    if (conn->state == BP_STATE_ENDED) break;
  }
  set_type(conn, 1);
  tr_touch(conn->tr);
  // Still set when the client left without a TransactionFinish. The pool is reached through the
  // session, so its root directory is copied first; the session is destroyed next, and only then
  // is the pool's use given back.
  if (conn->session) {
    std::string root = bp_revireraz_root_dir(bp_handle_get_revireraz(bp_session_handle_get_handle(conn->session)));
    if (error_stack* es = bp_session_handle_destroy(conn->session, nullptr)) {
      bp_trans_log_error(log, es);
      errstack_destroy(es);
      result = 2;
    }
    conn->session = nullptr;
    bp_server_access_release(c->access, root.c_str());
  }
  bp_remote_client_release(&conn->remote, log);
  if (conn->vserver) bp_config_vserver_release(c->config, conn->vserver);
  // An authenticated connection gave its place back in run_handler; doing it again would take one
  // from another connection of the same peer.
  if (!conn->authenticated) leave_unauthenticated(c, peer);
  if (result == 2) BV_LOG(log, LOG_SEVERE, "The connection was aborted.");
  {
    bv::MutexLock hold(&c->mutex);
    // The record was added above and no other code removes it, so the search finds it. After this
    // no other thread can reach the record, and it can be taken apart without the lock.
    c->connections.erase(std::find(c->connections.begin(), c->connections.end(), conn));
  }
  // Once off the list: a Status meanwhile shows the record whole.
  if (error_stack* es = bp_connection_deregister_observations(conn)) {
    BP_WIRE_LOG(log, LOG_ERROR, "%s", errstack_to_text(es, kErrstackSingleLine));
    errstack_destroy(es);
  }
  // Must come before the record is destroyed, because the flag in use until now is a member of it.
  ms_set_thread_cancel_flag(cancel_before);
  bp_connection_destroy(conn);
  // The link outlives the transaction built on it, so its read and write errors can still be asked
  // for after the record has gone.
  if (error_stack* es = cs_get_read_error(cs)) {
    BV_LOG(log, LOG_SEVERE, "Error reading connection to client (cs_read_error). %s",
           errstack_to_text(es, kErrstackSingleLine));
    errstack_destroy(es);
  }
  if (error_stack* es = cs_get_write_error(cs)) {
    BV_LOG(log, LOG_SEVERE, "Error writing connection to client (cs_write_error). %s",
           errstack_to_text(es, kErrstackSingleLine));
    errstack_destroy(es);
  }
  log_flush(log);
  BV_LOG(log, LOG_INFORMATION, "Disconnected.");
}

// Marks one connection to end within 30 seconds and returns without waiting for it. Holding the
// mutex during the search and the call keeps the record alive. An id of 0 asserts, while one that
// is not listed, perhaps because it has just ended, returns an error.
error_stack* bp_server_terminate_connection(bp_server_context* c, uint64_t connection) {
  BV_ASSERT(connection != 0, "No connection identifier supplied.");
  bv::MutexLock hold(&c->mutex);
  for (bp_connection* conn : c->connections) {
    if (bp_connection_get_id(conn) != connection) continue;
    bp_connection_terminate(conn, 30);
    return nullptr;
  }
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "Connection identifier [%lu] not found.",
                         static_cast<unsigned long>(connection));
}

// Spares the connection with the given id, normally that of the requester. An id that is not on
// the list spares none.
void bp_server_terminate_others(bp_server_context* c, uint64_t connection) {
  bv::MutexLock hold(&c->mutex);
  for (bp_connection* conn : c->connections)
    if (bp_connection_get_id(conn) != connection) bp_connection_terminate(conn, 30);
}

// Links the frame and the context both ways: the callbacks find the context through the frame, and
// ServerSet reaches the frame through the context. It must be done before the frame runs, and the
// context must outlive it.
void bp_server_frame_attach(bv_server* frame, bp_server_context* context) {
  frame->connection = bp_server_connection;
  frame->reject = bp_server_send_exhausted_connection;
  frame->memory = bp_server_set_memory_limit;
  frame->admit = admit;
  frame->context = context;
  context->frame = frame;
}

namespace {

// Opening a pool reads its settings, index and journals: begun at start
// rather than when the first client asks for it.
void open_pools(bp_server_context* context, bp_config_t* config, bv_log* log) {
  // Virtual servers that are disabled or have no root directory are skipped. A pool that cannot be
  // opened is only logged, and the loop goes on, so one bad pool keeps neither the others nor the
  // server from starting.
  for (bp_vserver_t* v = config->vservers; v != nullptr; v = v->next) {
    const char* root = v->bp_root_dir ? rope_data_const(v->bp_root_dir) : "";
    if (!v->enabled_flag || !bp_config_value_is_set(root)) continue;
    bp_handle* pool = nullptr;
    if (error_stack* es = bp_server_access_open(context->access, nullptr, root, BP_OPEN_RECOVER_BACKGROUND, log, &pool)) {
      BP_WIRE_LOG(log, LOG_WARNING, "Could not open Revireraz \"%s\" at start: %s", root,
                  errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
    }
  }
}

}  // namespace

// Builds the frame, runs it until the server stops and takes everything down again. A failure
// while preparing skips the run but not the teardown, and the first error is returned for the
// caller to destroy.
error_stack* bp_server_run(bp_config_t* config, bv_log* log, o_stream* messages, bool background,
                           const bp_server_limits* limits) {
  bv_server* frame = server_create();
  bp_server_context* context = bp_server_context_create(config, log, limits);
  rope_set_text(frame->name, "Revireraz");
  frame->background = background;
  frame->startup = messages;
  frame->diag = messages;
  frame->log = log;
  // An unset text in the configuration may be null; it is read as empty.
  auto text = [](const rope* r) { return r ? rope_data_const(r) : ""; };
  // "*" leaves the frame's listen address as server_create made it.
  if (std::strcmp(text(config->listen_ip), "*") != 0) frame->listen_ip = rope_create_from_text(text(config->listen_ip));
  rope_set_text(frame->server_ip, text(config->server_ip));
  rope_set_text(frame->client_ip, text(config->client_ip));
  frame->port = config->port;
  frame->port_timeout = config->port_retry_secs;
  frame->max_clients = config->max_clients;
  // The largest 64-bit value stands for no limit and becomes -1, which bp_server_set_memory_limit
  // ignores; casting other values keeps them as they are up to the signed maximum.
  frame->max_memory = config->memory_limit == ~uint64_t{0} ? -1 : static_cast<int64_t>(config->memory_limit);
  rope_set_text(frame->server_dir, text(config->server_dir));
  frame->log_file = rope_create_from_text(text(config->log_file));
  if (bp_config_value_is_set(text(config->pid_file))) frame->pid_file = rope_create_from_text(text(config->pid_file));
  rope_set_text(frame->user, text(config->user));
  rope_set_text(frame->group, text(config->group));
  frame->time_limit_ms = config->timeout_ms;
  frame->hard_timeout = config->hard_termination_secs;
  frame->needs_super = config->needs_super != 0;
  bp_server_frame_attach(frame, context);
  // Captures nothing and finds the limits through the frame, which is why the context has to be
  // attached before this runs. The two callbacks are optional and are called in this order.
  frame->listening_fn = [](bv_server* f) {
    const bp_server_limits& l = context_of(f)->limits;
    if (l.listening) l.listening(l.listening_arg);
    if (l.serving) l.serving(context_of(f), l.serving_arg);
  };
  log_set_level(log, LOG_FACILITY_FILE, config->log_file_severity);
  log_set_level(log, LOG_FACILITY_STREAM, config->log_stream_severity);
  log_set_level(log, LOG_FACILITY_SYSLOG, config->log_system_severity);
  bv_network_log_set_level(static_cast<unsigned>(config->network_log_severity));
  error_stack* es = nullptr;
  // From here each step runs only while es is null, so a log file that cannot be attached stops
  // the start before any client is accepted.
  if (bp_config_value_is_set(text(config->log_file))) es = log_attach_file(log, text(config->log_file));
  if (!es && config->huge_page_limit) es = huge_pool_set_limit(config->huge_page_limit);
  // Clients are taken at once: one that asks for the pool while it opens
  // waits for the open, as it would have opened it itself.
  std::thread opener;
  if (!es && limits != nullptr && limits->open_pools_at_start) {
    // If no thread can be started the exception is dropped and the server runs without opening the
    // pools ahead; they are then opened when clients ask for them.
    try {
      opener = std::thread([context, config, log] { open_pools(context, config, log); });
    } catch (const std::system_error&) {
    }
  }
  if (!es) {
    BV_LOG(log, LOG_NOTICE, "%s %s", rope_data_const(frame->name), bp_build_stamp().c_str());
    server_log_started(frame);
    log_flush(log);
    es = server_run(frame);
  }
  // The opener uses the context, the configuration and the log, so it must have finished before
  // the pools are closed and the context is destroyed. Destroying a thread object that is still
  // joinable would also end the process.
  if (opener.joinable()) opener.join();
  if (limits != nullptr && limits->stopping) limits->stopping(limits->serving_arg);
  bp_server_access_close_all(context->access);
  server_log_stopped(frame);
  log_flush(log);
  // The frame goes before the context, because it holds a pointer to it.
  server_destroy(frame);
  bp_server_context_destroy(context);
  return es;
}
