// The client's message transport over TCP.
//
// A context owns endpoints; an endpoint owns a fixed number of connections
// and a fixed table of pending slots. Every connection opens with a
// negotiation message in each direction (sequence number 0) that settles
// plain or TLS; afterwards each direction numbers its messages from 1.
//
// Message life: xcomm_msg_new -> xcomm_send_msg (status 1, pending, takes a
// slot whose number becomes msg_id and, for a request, rpc_id) -> completed
// by its answer (status 0), cancelled by a connection shutdown (2) or failed
// (3) -> collected by xcomm_endp_wait -> released by its owner.
//   request (1): pending until the reply whose rpc_id names its slot arrives;
//     the reply is attached to it and acknowledged.
//   reply (2), acked (3): pending until the acknowledgement whose msg_id names
//     their slot arrives.
//   ack (4), one-way (5), negotiation (6): leave the pending list once sent.
// An acknowledgement that names a request is a protocol violation: the
// connection is shut down and the request fails as cancelled.
//
// The transport runs no thread of its own: the sending thread sends, the
// waiting thread polls and receives. All sockets are non-blocking after
// connect/accept, so a silent or slow peer never blocks a caller past the
// time-out it gives to xcomm_endp_wait.
//
// Locks: the context mutex guards the endpoint list; the endpoint mutex
// guards everything in the endpoint, its connections and its messages. Both
// are error-checking mutexes. The endpoint mutex is released while poll
// waits, while connect/negotiate run and while the message allocator runs.
//
// Several threads may wait on one endpoint at once (each for its own
// message): one of them polls and receives for all, the others sleep on the
// endpoint's condition until a poll pass ends, then look for their message
// or take over the polling. A thread that leaves output the poller does not
// know about (a partly sent message) or shuts a connection down while
// another thread polls wakes the poller through the endpoint's wake fd.
//
// Server back-pressure (per connection, set by the server): while more than
// pause_unsent bytes of its messages wait to be written, or while the
// server sets hold_reads, nothing more is read from it; once more than
// held_limit bytes wait to be written or acknowledged, it is shut down.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/xcomm_marshal.h"

enum {
  XCOMM_ERR_NOMEM = -701,
  XCOMM_ERR_ENDP = -702,
  XCOMM_ERR_SOCKET = -703,
  XCOMM_ERR_SOCKOPT = -704,
  XCOMM_ERR_BIND = -705,
  XCOMM_ERR_NAME = -706,
  XCOMM_ERR_CONN = -707,
  XCOMM_ERR_LISTEN = -708,
  XCOMM_ERR_BADSEL = -709,
  XCOMM_ERR_INTR = -710,
  XCOMM_ERR_TIMEOUT = -711,
  XCOMM_ERR_NOCONN = -712,
  XCOMM_ERR_FD = -713,
  XCOMM_ERR_BUSY = -714,
  XCOMM_ERR_BADMSG = -715,
  XCOMM_ERR_NOSUP = -716,
  XCOMM_ERR_SEQ = -717,
  XCOMM_ERR_NOMSG = -718,
  XCOMM_ERR_ACCEPT = -719,
  XCOMM_ERR_SEND = -720,
  XCOMM_ERR_RCV = -721,
  XCOMM_ERR_AUTH = -722,
  XCOMM_ERR_DROPPED = -723,
  XCOMM_ERR_NEGOTIATE = -724,
  XCOMM_ERR_VERSION = -725,
  XCOMM_ERR_DOS_ATTACK = -726,
  XCOMM_ERR_PARTIAL_WRITE = -727,
  XCOMM_ERR_THROTTLE = -728,
  XCOMM_ERR_CONN_REFUSED = -729,
  XCOMM_ERR_CLOSED = -730,
};

// Endpoint state bits.
enum : uint32_t {
  XCOMM_ENDP_INIT = 0x1,
  XCOMM_ENDP_LISTEN = 0x2,
  XCOMM_ENDP_CONNECTED = 0x4,
  XCOMM_ENDP_SHUTDOWN = 0x8,
};

// Connection state bits.
enum : uint32_t {
  XCOMM_FD_ACTIVE = 0x01,
  XCOMM_FD_NEGOTIATED = 0x02,
  XCOMM_FD_CONNECTED = 0x04,
  XCOMM_FD_THROTTLED = 0x08,
  XCOMM_FD_ACCEPTED = 0x10,
};

// Endpoint TLS flag bits. TLS itself plugs in through xcomm_tls_ops_t.
enum : uint32_t {
  XCOMM_TLS_ENABLED = 0x1,
  XCOMM_TLS_REQUIRED = 0x2,
};

// Message status.
enum : int {
  XCOMM_MSG_COMPLETED = 0,
  XCOMM_MSG_PENDING = 1,
  XCOMM_MSG_CANCELLED = 2,
  XCOMM_MSG_FAILED = 3,
};

constexpr uint32_t XCOMM_MSG_MAGIC = 0xfeedface;
constexpr size_t XCOMM_NAME_MAX = 80;
constexpr size_t XCOMM_PEEK_MAX = 40;
// Negotiation answer wait and the grace of an accepted, unnegotiated
// connection.
constexpr int XCOMM_NEGOTIATE_WAIT_MS = 30000;
constexpr int XCOMM_ACCEPT_NEGOTIATE_SECS = 60;
// xcomm_endp_wait time-out that returns at once without polling.
#define XCOMM_QUEUE_POLL (reinterpret_cast<struct timeval*>(-1))

struct xcomm_ctx_t;
struct xcomm_endp_t;
struct xcomm_fd_t;
struct xcomm_pmsg_t;
struct xcomm_sleeper_t;

struct xcomm_svc_t {
  sockaddr_in addr;
  socklen_t len;
  uint16_t port;
};

struct xcomm_msg_t {
  xcomm_hdr_t hdr;
  int sgl_cnt;
  iovec sgl[2];  // a body in up to two pieces (the data mover: header, page)
  int status;
  int retries;
  xcomm_fd_t* fd;
  xcomm_msg_t* reply;  // request: the reply that completed it
  void (*complete_cb)(xcomm_msg_t*);
  void (*notify_cb)(xcomm_msg_t*);
  void* ctx;  // owner's context
  xcomm_pmsg_t* pmsg;
  size_t total_len;  // header + body
  size_t moved;
  uint32_t magic;
  int flag;
  bool out_of_table;  // an acknowledgement's record lives outside the table
};

struct xcomm_pmsg_t {
  xcomm_msg_t* msg;
  uint16_t slot;
};

struct xcomm_fd_t {
  uint32_t state;
  int sock;
  xcomm_endp_t* endp;
  xcomm_svc_t local;
  xcomm_svc_t remote;
  uint32_t version;
  int recv_state;  // 0 header, 1 body, 2 TLS accept pending
  int send_state;  // 0 idle, 1 message in progress
  uint32_t next_send;
  uint32_t next_recv;
  xcomm_msg_t* recv_msg;
  xcomm_msg_t* send_msg;
  uint8_t peek[XCOMM_PEEK_MAX];
  size_t peek_len;
  bool discard;  // recv_msg is a duplicate being read and thrown away
  uint8_t send_hdr[24];
  time_t last_change;
  void* object;
  void* tls;  // TLS session, when one plugs in
  uint16_t rpc_id;
  bool tls_marked;
  size_t pause_unsent;  // 0: always read
  size_t held_limit;    // 0: no limit
  size_t held, unsent;  // this poll pass's count for the two limits
  bool paused;          // not read in this poll pass
  bool hold_reads;      // set by the owner: not read until it clears it (its queue is full)
  // The poller runs the allocator for a received header without the
  // endpoint mutex; the allocator reads peek. A shutdown meanwhile (from
  // another thread) leaves the record to the poller, which frees it after.
  bool allocating;
  bool free_after_alloc;
  std::vector<uint8_t> rx;  // bytes read ahead of the message being parsed
  size_t rx_pos, rx_len;    // the unparsed part is rx[rx_pos, rx_len)
  bool rx_drained;          // the last read left nothing in the socket
};

// TLS hooks; all absent until the TLS layer (lib/xcomm_ssl) installs them.
// Without them an endpoint that needs TLS fails its negotiation with
// XCOMM_ERR_NOSUP. read and writev behave as recv and sendmsg on a
// non-blocking socket (-1 with errno EAGAIN when nothing moved); pending
// tells whether the TLS session holds received bytes that a poll of the
// socket would not show; release frees the endpoint's TLS state at its
// shutdown.
struct xcomm_tls_ops_t {
  int (*connect)(xcomm_endp_t*, xcomm_fd_t*);
  int (*accept)(xcomm_endp_t*, xcomm_fd_t*);
  ssize_t (*writev)(xcomm_fd_t*, const iovec*, int);
  ssize_t (*read)(xcomm_fd_t*, void*, size_t);
  void (*close)(xcomm_fd_t*);
  bool (*pending)(const xcomm_fd_t*);
  void (*release)(xcomm_endp_t*);
};

typedef xcomm_msg_t* (*xcomm_alloc_fn)(xcomm_endp_t*, xcomm_fd_t*, const xcomm_hdr_t*);
typedef int (*xcomm_release_fn)(xcomm_msg_t*);
typedef int (*xcomm_accept_fn)(xcomm_endp_t*, xcomm_fd_t*);
typedef void (*xcomm_closed_fn)(xcomm_endp_t*, xcomm_fd_t*, int code);
// Runs for every accepted connection before its negotiation; a negative
// result shuts it down at once (the closed callback runs).
typedef int (*xcomm_conn_fn)(xcomm_endp_t*, xcomm_fd_t*);

struct xcomm_stats_t {
  uint64_t recv_by_type[7];
  uint64_t sent_by_type[7];
  uint64_t bytes_sent, bytes_recv;
  uint64_t partial_writes, send_errors, discarded, stale_acks, bad_replies;
  uint64_t polls, accepts;
  uint64_t accept_refusals;  // accepted sockets closed for want of a connection record
};

struct xcomm_endp_t {
  pthread_mutex_t mutex;
  uint32_t state;
  xcomm_ctx_t* ctx;
  void* owner;
  char name[XCOMM_NAME_MAX + 1];
  uint16_t default_port;
  int conns;
  xcomm_fd_t* listen_fd;        // the bound socket of a listening endpoint
  std::vector<xcomm_fd_t> fds;  // conns + 1
  std::vector<xcomm_fd_t*> free_fds;
  std::vector<xcomm_fd_t*> active_fds;
  size_t rr_next;
  std::vector<pollfd> pfds;
  int oreqs;
  std::vector<xcomm_pmsg_t> ptable;
  std::vector<uint16_t> free_slots;
  std::vector<xcomm_msg_t*> pending;    // in order of sending
  std::vector<xcomm_msg_t*> completed;  // finished, not yet collected
  int msg_budget;
  int connect_attempts;
  size_t peek_sz;
  int negotiate_wait_ms;
  xcomm_alloc_fn alloc_msg;
  xcomm_release_fn release_msg;
  xcomm_accept_fn accept_cb;
  xcomm_closed_fn closed_cb;
  xcomm_conn_fn new_conn_cb;
  uint32_t tls_flags;
  int tls_verify;
  void* tls_ctx;
  xcomm_tls_ops_t tls_ops;
  xcomm_stats_t stats;
  time_t last_poll;
  xcomm_sleeper_t* sleepers;  // waiters that sleep while another polls
  bool poller_active;        // a waiter runs a poll pass; the others sleep
  bool in_poll;              // that pass is inside poll (the mutex is free)
  int wake_fd;               // eventfd in every poll set; written to end a poll early
};

struct xcomm_ctx_t {
  pthread_mutex_t mutex;
  char hostname[XCOMM_NAME_MAX + 1];
  volatile int interrupt;  // a poll interrupted by a signal returns -710
  std::vector<xcomm_endp_t*> endps;
};

// Context. Zeroes it, initialises its mutex, reads the host name.
// 0, or the negative result of gethostname.
int xcomm_ctx_init(xcomm_ctx_t* ctx);
// Shuts down every endpoint and destroys the context mutex.
int xcomm_ctx_shutdown(xcomm_ctx_t* ctx);

// Endpoint. conns and oreqs must not be 0. A name makes a named (bound)
// endpoint: "SERVICE@HOST" or "HOST". 0 or a negative code.
int xcomm_endp_init(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* name, int conns, int oreqs,
                    uint16_t default_port, int unused);
// Client: connect and negotiate with the remote name, then remember it.
int xcomm_endp_open(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* remote);
int xcomm_connect(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* remote);
// Server: listen on the endpoint's bound socket.
int xcomm_endp_listen(xcomm_ctx_t* ctx, xcomm_endp_t* endp);
// Server: accept one socket on the listening connection. Failures are
// logged; always 0. Caller holds the endpoint mutex.
int xcomm_accept(xcomm_endp_t* endp, xcomm_fd_t* lfd);
// Closes a connection's socket (and TLS session). Caller holds the mutex.
int xcomm_close(xcomm_endp_t* endp, xcomm_fd_t* fd);
// Shuts an active connection down: pending and completed messages of it
// are cancelled, the closed callback runs with -730. Caller holds the mutex.
void xcomm_fd_shutdown(xcomm_endp_t* endp, xcomm_fd_t* fd);
// Shuts down every active connection of the endpoint (takes the mutex).
void xcomm_endp_drop_conns(xcomm_endp_t* endp);
int xcomm_endp_shutdown(xcomm_ctx_t* ctx, xcomm_endp_t* endp);
int xcomm_endp_release(xcomm_ctx_t* ctx, xcomm_endp_t* endp);
// Number of active connections that are connected or negotiated.
int xcomm_endp_usable_conns(xcomm_endp_t* endp);

int xcomm_name_to_svc(xcomm_endp_t* endp, xcomm_svc_t* svc, const char* name);
std::string xcomm_svc_to_name(const xcomm_svc_t* svc);
char* xcomm_svc_to_name(const xcomm_svc_t* svc, char* buf, size_t size);
bool xcomm_is_remote(const xcomm_svc_t* svc);
void xcomm_fd_set_object(xcomm_fd_t* fd, void* object);
void* xcomm_fd_get_object(xcomm_fd_t* fd);

// Messages. xcomm_msg_new zero-fills a record with one scatter entry over
// body_len bytes that follow it; the owner frees it with xcomm_release_msg
// (or the endpoint's release).
xcomm_msg_t* xcomm_msg_new(size_t body_len);
int xcomm_release_msg(xcomm_msg_t* msg);
xcomm_msg_t* xcomm_alloc_msg(xcomm_endp_t* endp, xcomm_fd_t* fd, const xcomm_hdr_t* hdr);
char* xcomm_format_msg(const xcomm_msg_t* msg, char* buf, size_t len);

// Sends a message of the type the caller set (1, 2, 3 or 5). On a listening
// endpoint the message goes on msg->fd. 0 or a negative code.
int xcomm_send_msg(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t* msg, unsigned unused);
// The same with the endpoint mutex held by the caller: a server thread that
// must know the connection is still the one it answers (it checks that under
// the same hold). A failed send shuts the connection down, so the closed
// callback runs inside this call.
int xcomm_send_msg_locked(xcomm_endp_t* endp, xcomm_msg_t* msg);
// Waits for *msgp (or, when *msgp is null, for any completed message) and
// hands it out through msgp. timeout null = no time-out; XCOMM_QUEUE_POLL =
// look only. mode 1: -718 when nothing is pending. msgp null: one poll pass.
int xcomm_endp_wait(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t** msgp,
                    struct timeval* timeout, int mode);
// One poll pass. 0 or a negative code (-711 when the time-out passed).
int xcomm_select(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout);
bool xcomm_has_queued(xcomm_endp_t* endp);
// Takes a message that the caller gives up waiting for out of the pending
// and completed lists (a half-sent message shuts its connection down), so
// that it can be released.
void xcomm_msg_forget(xcomm_endp_t* endp, xcomm_msg_t* msg);
// Ends a poll that another thread is in, so that it sees new output or a
// connection that was shut down. Caller holds the endpoint mutex.
void xcomm_wake_poller(xcomm_endp_t* endp);
// Ends the poll pass another thread is in, or the next one if none is: for
// a thread with work for the poller (a reply to send) that does not hold the
// endpoint mutex. Safe for concurrent use.
void xcomm_endp_wake(xcomm_endp_t* endp);
// Process-wide number of bind attempts of a named endpoint (default 5, with
// waits of 2, 4, 6 and 8 seconds between them).
void xcomm_set_bind_attempts(int n);
int xcomm_send_ack(xcomm_endp_t* endp, xcomm_msg_t* received);
void xcomm_complete_msg(xcomm_endp_t* endp, xcomm_msg_t* msg, int status);
