// The client end of the MI service: one transport endpoint with one
// connection to the server's MI port.
//
// A request is a 4108-byte body (12-byte MI sub-header, kind 1, then the
// caller's bytes padded with zeros to 4096); the matching reply carries the
// same 4108 bytes. Replies are matched to requests by the transport's
// pending slot, so several threads may have a request in flight on the one
// connection at a time, up to the client's limit (max_in_flight); further
// callers wait for a free turn. A limit of 1 gives one request at a time.
//
// Every exchange has a reply deadline: a server that stays silent past it
// has its connection shut down, the request fails as cancelled (-723) and
// the client reports no connection from then on, so the owner replaces it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/dm_errors.h"
#include "lib/util.h"
#include "lib/xcomm.h"

constexpr int OST_MI_DEFAULT_PORT = 4647;
constexpr int OST_MI_DEFAULT_REPLY_TIMEOUT = 300;
constexpr int OST_MI_DEFAULT_IN_FLIGHT = 16;

struct ost_mi_client_t {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ProgramLogFuncPtr_t log_fn;
  void* log_ctx;
  std::string ssl_dir;
  pthread_mutex_t xchg_mutex;  // guards in_flight
  pthread_cond_t turn_free;    // signalled when in_flight drops
  int in_flight;
  int max_in_flight;
  int reply_timeout_secs;
  std::string remote_addr;
};

// Connects (and negotiates) a new client. host: name or dotted address;
// port 0 resolves the service "ost_mi_client" (default 4647). An empty TLS
// directory runs without TLS whatever ssl_required says; with one, the
// connection runs TLS when the server offers or demands it (always, when
// ssl_required), both ends present certificates from their directories and
// the server's must name `host`. A TLS set-up failure is -722, a server that
// will not run TLS for a client that requires it -724. On failure returns
// null, stores the transport code in *errp (which must be given) and logs
// one line through log_fn. The caller owns the client: ost_mi_shutdown.
ost_mi_client_t* ost_mi_session(const char* host, int port, void* log_ctx, ProgramLogFuncPtr_t log_fn,
                                const char* ssl_dir, bool ssl_required, int* errp);
// Shuts the transport down and frees the client.
void ost_mi_shutdown(ost_mi_client_t* ostc);
// One exchange: sends req (at most 4096 bytes) and copies the first
// reply_len bytes of the reply's payload into reply. Returns 0, the reply's
// nonzero sub-header status (as a signed 16-bit number), -808 for an
// oversized request, -801 without memory, -723 when the connection was shut
// down while waiting (peer gone, protocol violation, deadline), or another
// negative transport code. Safe for concurrent use.
int ost_mi_xdr_req(ost_mi_client_t* ostc, const void* req, size_t req_len, void* reply, size_t reply_len);
// n exchanges as ost_mi_xdr_req makes them, sent together so that they are
// in flight at once (as many as the client's limit allows at a time);
// results[i] is what ost_mi_xdr_req would have returned for reqs[i], and
// replies[i] (each reply_len bytes; replies may be null) its payload.
void ost_mi_xdr_reqs(ost_mi_client_t* ostc, size_t n, const void* const* reqs, size_t req_len, void* const* replies,
                     size_t reply_len, int* results);
// The same with sub-header kind 2, outside the limit of requests in flight.
int ost_mi_ping_req(ost_mi_client_t* ostc, const void* req, size_t req_len, void* reply, size_t reply_len);
// Sends msg as a request and waits for its completion or the deadline.
int ost_mi_sync_rpc(ost_mi_client_t* ostc, xcomm_msg_t* msg);
// Endpoint allocator: acknowledgements must be empty; every other message
// must carry exactly one MI body (4108 bytes) of kind 1 or 2.
xcomm_msg_t* ost_mi_msg_alloc(xcomm_endp_t* endp, xcomm_fd_t* fd, const xcomm_hdr_t* hdr);
void ost_mi_msg_release(ost_mi_client_t* ostc, xcomm_msg_t* msg);
// True while the endpoint has a live connection. Safe for concurrent use.
bool ost_mi_client_is_connected(ost_mi_client_t* ostc);
// The server's dotted address alone (no port, no "@").
std::string ost_mi_client_remote_addr(ost_mi_client_t* ostc);
// The TLS directory ("" without TLS).
const char* ost_mi_ssl_config_path(ost_mi_client_t* ostc);
size_t ost_mi_max_request_size();
// Reply deadline in seconds for exchanges of this client (0: none).
void ost_mi_set_reply_timeout(ost_mi_client_t* ostc, int seconds);
// Process-wide default deadline for new clients (300 unless set).
void ost_mi_set_default_reply_timeout(int seconds);
int ost_mi_get_default_reply_timeout();
// Process-wide limit of requests in flight on one client, for new clients
// (OST_MI_DEFAULT_IN_FLIGHT unless set; values are clamped to 1..128).
void ost_mi_set_default_max_in_flight(int n);
int ost_mi_get_default_max_in_flight();
