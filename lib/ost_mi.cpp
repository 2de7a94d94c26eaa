/*
 * Sends fixed-size request messages to a server over the xcomm transport and waits for their
 * replies. A session owns the transport context, one endpoint and the limit on requests in flight.
 * An exchange builds the message, takes a turn if its kind is limited, sends, waits up to the
 * reply deadline, gives the turn back, then copies the payload out and releases both messages.
 * Incoming messages are screened by the allocator hook before a body is accepted, and the later
 * decoding relies on that. The transport return code and the server's own status come back through
 * the same int.
 */
#include "lib/ost_mi.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "lib/os_wrappers.h"
#include "lib/pthread_locks.h"
#include "lib/xcomm_ssl.h"

namespace {

// Copied into a client when its session is created; later changes leave existing clients as they
// are.
int g_default_reply_timeout = OST_MI_DEFAULT_REPLY_TIMEOUT;
int g_default_max_in_flight = OST_MI_DEFAULT_IN_FLIGHT;

// Turns to have requests in flight: waits while the client's limit is
// reached, then takes up to `want` of the free ones (at least one). A
// caller never waits for a second turn while it holds one, so batches
// cannot block each other.
int take_turns(ost_mi_client_t* c, int want) {
  OstLock g(&c->xchg_mutex);
  while (c->in_flight >= c->max_in_flight) ost_cond_wait(&c->turn_free, &c->xchg_mutex);
  // With a limit of 8 and 6 in flight, a caller wanting 5 gets 2 and has to come back for the
  // rest.
  int got = std::min(want, c->max_in_flight - c->in_flight);
  c->in_flight += got;
  return got;
}

void give_turns(ost_mi_client_t* c, int n) {
  OstLock g(&c->xchg_mutex);
  c->in_flight -= n;
  // One free turn can serve one waiter. Several can serve several, so all are woken and each
  // checks the limit again.
  if (n == 1) {
    ost_cond_signal(&c->turn_free);
  } else {
    ost_cond_broadcast(&c->turn_free);
  }
}

__attribute__((format(printf, 4, 5))) void ostlog_at(ost_mi_client_t* c, unsigned long line, int level,
                                                      const char* fmt, ...) {
  if (c == nullptr || c->log_fn == nullptr) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument, not as the format, so percent signs in it are not
  // interpreted a second time.
  c->log_fn(c->log_ctx, level, "lib/ost_mi", line, "%s", buf);
}
#define ostlog(c, level, ...) ostlog_at((c), __LINE__, (level), __VA_ARGS__)

// The monotonic clock keeps deadlines unaffected when the system time is changed.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void mi_release(xcomm_msg_t* m) {
  if (m != nullptr) xcomm_release_msg(m);
}

// A request message of the given kind with the caller's bytes; null with
// *err set when it cannot be built.
xcomm_msg_t* prepare(ost_mi_client_t* c, uint8_t kind, const void* req, size_t req_len, int* err) {
  OST_ASSERT(c);
  // Must be tested before the copy below, as the payload field has a fixed size.
  if (req_len > OST_MI_PAYLOAD) {
    ostlog(c, 4, "request size (%d), exceeds limit (%d)\n", static_cast<int>(req_len),
           static_cast<int>(OST_MI_PAYLOAD));
    *err = DM_ERR_BADMSG;
    return nullptr;
  }
  size_t msz = get_ost_mi_xdr_req_size(&c->endp, nullptr);
  xcomm_msg_t* msg = xcomm_msg_new(msz);
  if (msg == nullptr) {
    *err = DM_ERR_NOMEM;
    return nullptr;
  }
  OST_ASSERT(msg->sgl[0].iov_len == msz);
  ost_mi_xdr_req_t rec;
  rec.hdr = ost_mi_hdr_t{kind, 0, 0, 0};
  // The whole payload travels whatever req_len is, so the unused tail is cleared instead of
  // sending stray stack bytes.
  std::memset(rec.payload, 0, sizeof rec.payload);
  if (req_len > 0) std::memcpy(rec.payload, req, req_len);
  ost_mi_encode_xdr_req(&c->endp, static_cast<uint8_t*>(msg->sgl[0].iov_base), &rec);
  msg->hdr.type = XCOMM_MSG_REQUEST;
  return msg;
}

// Tries again at once for as long as the transport reports busy; any other result ends the loop.
int send_request(ost_mi_client_t* c, xcomm_msg_t* msg) {
  int rc;
  while ((rc = xcomm_send_msg(&c->ctx, &c->endp, msg, 0)) == XCOMM_ERR_BUSY) {
  }
  return rc;
}

// Waits for msg's completion or the client's deadline.
int wait_reply(ost_mi_client_t* c, xcomm_msg_t* msg) {
  // -1 stands for no deadline. The LL factor makes the product 64-bit, since 2147484 seconds in
  // milliseconds would already overflow an int.
  int64_t deadline = c->reply_timeout_secs > 0 ? now_ms() + c->reply_timeout_secs * 1000LL : -1;
  for (;;) {
    // The wait gets m by address and may change it, so each pass starts again from msg.
    xcomm_msg_t* m = msg;
    timeval tv{};
    timeval* tvp = nullptr;
    if (deadline >= 0) {
      int64_t left = std::max<int64_t>(0, deadline - now_ms());
      // 1500 ms left become 1 second and 500000 microseconds. Past the deadline left is 0, never
      // negative.
      tv.tv_sec = left / 1000;
      tv.tv_usec = (left % 1000) * 1000;
      tvp = &tv;
    }
    int rc = xcomm_endp_wait(&c->ctx, &c->endp, &m, tvp, 1);
    if (rc == 0) return 0;
    if (rc == XCOMM_ERR_TIMEOUT && deadline >= 0 && now_ms() >= deadline) {
      // A silent server: give up on the connection so the request fails
      // and the owner reconnects.
      ostlog(c, 3, "no reply within %d seconds, shutting the connection down\n", c->reply_timeout_secs);
      xcomm_endp_drop_conns(&c->endp);
      // With the connections dropped, this second wait fetches what became of the request without
      // blocking for a further reply.
      m = msg;
      return xcomm_endp_wait(&c->ctx, &c->endp, &m, XCOMM_QUEUE_POLL, 0);
    }
    // A timeout short of the deadline, or with no deadline set, goes round again.
    if (rc != XCOMM_ERR_TIMEOUT) return rc;
  }
}

// The end of one exchange, whatever became of it: the result, the reply's
// payload copied out, both messages released.
int finish(ost_mi_client_t* c, xcomm_msg_t* msg, int rc, void* reply, size_t reply_len) {
  if (rc < 0) {
    ostlog(c, 4, "ost_mi_sync_rpc failed - [%d]\n", rc);
    // Comes before the release, while msg still exists, so that the endpoint is done with it
    // first.
    xcomm_msg_forget(&c->endp, msg);
    if (msg->reply) ost_mi_msg_release(c, msg->reply);
    ost_mi_msg_release(c, msg);
    return rc;
  }
  xcomm_msg_t* rep = msg->reply;
  // A wait that succeeded does not yet mean an answer: the request may have been cancelled, or
  // ended without a reply.
  if (msg->status == XCOMM_MSG_CANCELLED || rep == nullptr) {
    ostlog(c, 3, "req %p cancelled\n", static_cast<void*>(msg));
    if (rep) ost_mi_msg_release(c, rep);
    ost_mi_msg_release(c, msg);
    return XCOMM_ERR_DROPPED;
  }
  // The allocator admitted only bodies of exactly the request's size.
  OST_ASSERT(rep->sgl_cnt == 1 && rep->sgl[0].iov_len == get_ost_mi_xdr_req_size(&c->endp, nullptr));
  ost_mi_xdr_req_t rec;
  ost_mi_decode_xdr_req(&c->endp, static_cast<const uint8_t*>(rep->sgl[0].iov_base), &rec);
  // Read as signed, so a status of 0xFFFF on the wire is returned as -1.
  int status = static_cast<int16_t>(rec.hdr.status);
  if (status != 0) {
    ostlog(c, 4, "failed - [%d]\n", status);
  } else {
    ostlog(c, 7, "ost_mi_xdr_req ok\n");
  }
  // The payload is copied even when the status is an error. At most OST_MI_PAYLOAD bytes are
  // written; the rest of a larger buffer stays untouched.
  if (reply != nullptr && reply_len > 0) std::memcpy(reply, rec.payload, std::min(reply_len, OST_MI_PAYLOAD));
  ost_mi_msg_release(c, rep);
  msg->reply = nullptr;
  ost_mi_msg_release(c, msg);
  return status;
}

int exchange(ost_mi_client_t* c, uint8_t kind, bool limited, const void* req, size_t req_len, void* reply,
             size_t reply_len) {
  int err = 0;
  xcomm_msg_t* msg = prepare(c, kind, req, req_len, &err);
  if (msg == nullptr) return err;
  // Taken only after the message was built, so the early return above has no turn to give back.
  if (limited) take_turns(c, 1);
  int rc = send_request(c, msg);
  if (rc == 0) rc = wait_reply(c, msg);
  // The turn is returned as soon as the wait is over, whether it failed or not; decoding and
  // copying need none.
  if (limited) give_turns(c, 1);
  return finish(c, msg, rc, reply, reply_len);
}

}  // namespace

void ost_mi_set_default_reply_timeout(int seconds) { g_default_reply_timeout = seconds < 0 ? 0 : seconds; }
int ost_mi_get_default_reply_timeout() { return g_default_reply_timeout; }
// 0 becomes 1 and 500 becomes 128. A limit below 1 would leave take_turns waiting forever.
void ost_mi_set_default_max_in_flight(int n) { g_default_max_in_flight = std::clamp(n, 1, 128); }
int ost_mi_get_default_max_in_flight() { return g_default_max_in_flight; }

void ost_mi_set_reply_timeout(ost_mi_client_t* ostc, int seconds) {
  OST_ASSERT(ostc);
  ostc->reply_timeout_secs = seconds < 0 ? 0 : seconds;
}

// Goes through context, endpoint, TLS settings and connection in that order. The first failure
// sets step, which skips what remains, serves as the log text and leads to the common cleanup at
// the end.
ost_mi_client_t* ost_mi_session(const char* host, int port, void* log_ctx, ProgramLogFuncPtr_t log_fn,
                                const char* ssl_dir, bool ssl_required, int* errp) {
  OST_ASSERT(errp);
  *errp = 0;
  auto* c = new ost_mi_client_t();
  c->log_fn = log_fn;
  c->log_ctx = log_ctx;
  c->ssl_dir = ssl_dir ? ssl_dir : "";
  c->reply_timeout_secs = g_default_reply_timeout;
  std::memset(&c->xchg_mutex, 0, sizeof c->xchg_mutex);
  ost_cond_init(&c->turn_free);
  c->in_flight = 0;
  c->max_in_flight = g_default_max_in_flight;
  const char* step = nullptr;
  int rc = xcomm_ctx_init(&c->ctx);
  if (rc < 0) {
    step = "xcomm_ctx_init failed";
  } else {
    rc = xcomm_endp_init(&c->ctx, &c->endp, nullptr, 1, 256, OST_MI_DEFAULT_PORT, 0);
    if (rc < 0) step = "xcomm_endp_init failed";
  }
  if (step == nullptr) {
    // One poll pass takes in as many replies as there may be requests out.
    c->endp.msg_budget = c->max_in_flight;
    if (!c->ssl_dir.empty()) {
      // Done before the endpoint is opened, so that the connection is made with these settings.
      rc = xcomm_ssl_initialize_config(c->ssl_dir.c_str(), &c->endp);
      if (rc < 0) {
        step = "xcomm_ssl_initialize_config failed";
      } else {
        if (ssl_required) c->endp.tls_flags |= XCOMM_TLS_REQUIRED;
        c->endp.tls_verify = XCOMM_TLS_VERIFY_CHAIN;
        // The server's certificate must name the host the caller asked for.
        xcomm_ssl_set_peer_name(&c->endp, host);
      }
    }
  }
  if (step == nullptr) {
    char remote[XCOMM_NAME_MAX + 1];
    // Port 5000 gives "5000@host"; port 0 gives "ost_mi_client@host".
    int len = port != 0 ? snprintf(remote, sizeof remote, "%d@%s", port, host)
                        : snprintf(remote, sizeof remote, "ost_mi_client@%s", host);
    // Owner and allocator have to be in place before the open, because ost_mi_msg_alloc turns
    // owner back into the client for messages that arrive.
    c->endp.owner = c;
    c->endp.alloc_msg = ost_mi_msg_alloc;
    // Leaves 12 bytes beyond offset 24, where ost_mi_msg_alloc decodes the MI header.
    c->endp.peek_sz = 36;
    // A name cut short could resolve to another machine: refuse it whole.
    rc = len < 0 || static_cast<size_t>(len) >= sizeof remote ? XCOMM_ERR_NAME
                                                              : xcomm_endp_open(&c->ctx, &c->endp, remote);
    if (rc < 0) {
      step = "xcomm_endp_open failed";
    } else {
      OstLock g(&c->endp.mutex);
      if (!c->endp.active_fds.empty()) {
        std::string n = xcomm_svc_to_name(&c->endp.active_fds.front()->remote);
        size_t at = n.find('@');
        // Keeps the part after the '@', or the whole name if there is none.
        c->remote_addr = at == std::string::npos ? n : n.substr(at + 1);
      }
    }
  }
  if (step != nullptr) {
    // Logged first, since the log function and its context live in the client deleted below.
    ostlog(c, 3, "%s: %s\n", step, file_error_string(rc));
    // Shuts down the endpoint too when it got as far as registering.
    xcomm_ctx_shutdown(&c->ctx);
    *errp = rc;
    ost_cond_destroy(&c->turn_free);
    delete c;
    return nullptr;
  }
  return c;
}

// The context goes down first, because its endpoint refers to the client as owner. No other thread
// may still be using the client.
void ost_mi_shutdown(ost_mi_client_t* ostc) {
  OST_ASSERT(ostc);
  int rc = xcomm_ctx_shutdown(&ostc->ctx);
  if (rc < 0) ostlog(ostc, 4, "xcomm_ctx_shutdown failed - [%d]\n", rc);
  ost_cond_destroy(&ostc->turn_free);
  delete ostc;
}

int ost_mi_xdr_req(ost_mi_client_t* ostc, const void* req, size_t req_len, void* reply, size_t reply_len) {
  return exchange(ostc, OST_MI_KIND_XDR, true, req, req_len, reply, reply_len);
}

// Pings take no turn, so they go out even while requests use up the limit.
int ost_mi_ping_req(ost_mi_client_t* ostc, const void* req, size_t req_len, void* reply, size_t reply_len) {
  return exchange(ostc, OST_MI_KIND_PING, false, req, req_len, reply, reply_len);
}

// Takes no turn and releases nothing: msg, and a reply attached to it, stay with the caller, who
// also interprets the status.
int ost_mi_sync_rpc(ost_mi_client_t* ostc, xcomm_msg_t* msg) {
  OST_ASSERT(ostc);
  msg->hdr.type = XCOMM_MSG_REQUEST;
  int rc = send_request(ostc, msg);
  return rc < 0 ? rc : wait_reply(ostc, msg);
}

// Works in groups as large as the turns allow: 10 requests on an idle client with a limit of 4 go
// out as 4, 4 and 2. A failure is recorded in its own results entry and does not stop the others.
void ost_mi_xdr_reqs(ost_mi_client_t* ostc, size_t n, const void* const* reqs, size_t req_len, void* const* replies,
                     size_t reply_len, int* results) {
  OST_ASSERT(ostc);
  std::vector<xcomm_msg_t*> msgs(n, nullptr);
  for (size_t i = 0; i < n;) {
    int got = take_turns(ostc, static_cast<int>(std::min<size_t>(n - i, INT32_MAX)));
    size_t end = i + static_cast<size_t>(got);
    // The whole group is sent before the first wait, so its requests are under way together
    // instead of one after another.
    for (size_t k = i; k < end; ++k) {
      msgs[k] = prepare(ostc, OST_MI_KIND_XDR, reqs[k], req_len, &results[k]);
      if (msgs[k] != nullptr) results[k] = send_request(ostc, msgs[k]);
    }
    for (size_t k = i; k < end; ++k) {
      if (msgs[k] == nullptr) continue;
      if (results[k] == 0) results[k] = wait_reply(ostc, msgs[k]);
      // Also called for requests that failed to send, because finish is what releases the message.
      results[k] = finish(ostc, msgs[k], results[k], replies != nullptr ? replies[k] : nullptr, reply_len);
    }
    // Returned before the next group asks for turns, which keeps the rule that nobody waits while
    // holding some.
    give_turns(ostc, got);
    i = end;
  }
}

// Decides from the headers whether an incoming message is accepted: the result is a message with
// room for the body, or null to refuse it. finish asserts the reply size on the strength of this
// check.
xcomm_msg_t* ost_mi_msg_alloc(xcomm_endp_t* endp, xcomm_fd_t* fd, const xcomm_hdr_t* hdr) {
  auto* c = static_cast<ost_mi_client_t*>(endp->owner);
  uint32_t body = xcomm_hdr_body_len(*hdr);
  if (hdr->type == XCOMM_MSG_ACK) {
    if (body != 0) {
      ostlog(c, 4, "bad msg[%d]\n", hdr->type);
      return nullptr;
    }
    return xcomm_msg_new(0);
  }
  size_t msz = get_ost_mi_xdr_req_size(endp, nullptr);
  if (body != msz) {
    // Anything but one whole MI body would be read past its end later.
    ostlog(c, 4, "bad msg[%d]: body of %u bytes\n", hdr->type, body);
    return nullptr;
  }
  ost_mi_hdr_t sub;
  // Skips the 24-byte transport header; the MI header is read from the peeked bytes, before the
  // body has a buffer.
  ost_mi_decode_hdr(endp, fd->peek + 24, &sub);
  if (sub.kind != OST_MI_KIND_XDR && sub.kind != OST_MI_KIND_PING) {
    ostlog(c, 4, "bad msg[%d]\n", sub.kind);
    return nullptr;
  }
  return xcomm_msg_new(body);
}

void ost_mi_msg_release(ost_mi_client_t* ostc, xcomm_msg_t* msg) {
  OST_ASSERT(msg);
  OST_ASSERT(ostc);
  // A context pointer still set is only logged; the message is released all the same.
  if (msg->hdr.type != XCOMM_MSG_ACK && msg->ctx != nullptr) ostlog(ostc, 4, "msg->ctx not NULL!\n");
  mi_release(msg);
}

bool ost_mi_client_is_connected(ost_mi_client_t* ostc) {
  OST_ASSERT(ostc);
  return xcomm_endp_usable_conns(&ostc->endp) > 0;
}

std::string ost_mi_client_remote_addr(ost_mi_client_t* ostc) {
  OST_ASSERT(ostc);
  return ostc->remote_addr;
}

// The pointer goes into the client's own string and is valid until ost_mi_shutdown.
const char* ost_mi_ssl_config_path(ost_mi_client_t* ostc) {
  OST_ASSERT(ostc);
  return ostc->ssl_dir.c_str();
}

size_t ost_mi_max_request_size() { return OST_MI_PAYLOAD; }
