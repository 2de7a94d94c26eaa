// Data-mover client: connection, session attributes, pooled messages and
// the handling of arriving messages. File operations are in dm_file.cpp.
//
// A pooled message carries one read or write: free -> dm_new_io_msg ->
// dm_send_msg (pending) -> its reply is dispatched by the transport, which
// runs the request's completion callback (dm_io_rd_done: the data has
// landed in its page; dm_io_wrt_cb: the page the write was sent from is
// released) -> collected by dm_waitfor_io_msgs, which checks the reply
// (dm_handle_msg) -> back to the pool. A connection shutdown completes
// every pending request as cancelled, running the same callbacks, which
// therefore act once only.
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "lib/dm_i.h"
#include "lib/pthread_locks.h"
#include "lib/util.h"
#include "lib/xcomm_ssl.h"

namespace {

int service_port(const char* name) {
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  // Both tests are needed: getservbyname_r can return 0 and still leave the result null, when no
  // entry has this name.
  if (getservbyname_r(name, "tcp", &se, buf, sizeof buf, &found) != 0 || found == nullptr) return -1;
  // s_port is stored in network byte order, so it is swapped before it serves as a plain number.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Picks "dm_client" or one of "dm_client1".."dm_client98", as the services
// database lists them.
std::string pick_remote(const char* host) {
  if (dm_service_port("dm_client") < 0) return std::string("dm_client@") + host;
  int k = 1;
  for (int i = 1; i <= 98; ++i) {
    char name[32];
    snprintf(name, sizeof name, "dm_client%d", i);
    // The first missing number ends the scan. With dm_client, dm_client1, dm_client2 and
    // dm_client4 listed, k ends at 3, r is drawn from 0 to 2, and dm_client4 is never picked.
    if (dm_service_port(name) < 0) break;
    ++k;
  }
  // A generator of our own: seeding the process's one with the time would
  // give every client made within a second the same service.
  static std::mt19937 gen(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  // The generator is shared by the whole process and drawing from it changes its state, so clients
  // being made on several threads take turns here.
  static pthread_mutex_t gen_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gen_mutex);
  int r = static_cast<int>(gen() % static_cast<unsigned>(k));
  pthread_mutex_unlock(&gen_mutex);
  if (r == 0) return std::string("dm_client@") + host;
  return "dm_client" + std::to_string(r) + "@" + host;
}

}  // namespace

int dm_page_count(int small) {
  int n = small ? 4 : 128;
  const char* env = getenv("DMC_PAGE_CNT");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    // strtol reports an overflow only through errno and leaves errno alone on success, so an old
    // value has to be cleared first.
    errno = 0;
    long v = strtol(env, &end, 10);
    // Only a value that is a number to its last character counts: "2" gives 4, "64" gives 64,
    // "9999" gives 4096, while "64k" or a number too large for a long leaves the default from
    // small in place.
    if (*end == '\0' && errno == 0) n = static_cast<int>(v < 4 ? 4 : v > 4096 ? 4096 : v);
  }
  return n;
}

namespace {

// Puts a pooled message back to a header-only request: one segment, pointing at the header buffer
// in its own extra area. Senders with a payload raise sgl_cnt to 2 and fill sgl[1]. The flag is
// left as it is, because dm_release_msg recognises pooled messages by it.
void reset_io_msg(xcomm_msg_t* m) {
  dm_io_extra_t* ex = dm_extra(m);
  std::memset(&m->hdr, 0, sizeof m->hdr);
  m->sgl_cnt = 1;
  m->sgl[0].iov_base = ex->hdr;
  m->sgl[0].iov_len = sizeof ex->hdr;
  m->sgl[1].iov_base = nullptr;
  m->sgl[1].iov_len = 0;
  m->status = 0;
  m->retries = 0;
  m->fd = nullptr;
  m->reply = nullptr;
  m->complete_cb = nullptr;
  m->notify_cb = nullptr;
  m->pmsg = nullptr;
  m->moved = 0;
  m->total_len = 0;
  ex->kind = DM_IO_FREE;
  ex->df = nullptr;
  ex->off = 0;
  ex->len = 0;
  ex->page = nullptr;
  // Re-arms the once-only guard of dm_io_rd_done; left true, the next read using this message
  // would neither be counted down nor give its page back.
  ex->landed = false;
}

// all_msgs lists every pooled message, in use or not, while pool holds just the free ones, so the
// release walks all_msgs. It calls xcomm_release_msg directly, since dm_release_msg would put the
// messages back into the pool.
void free_all_msgs(dm_client_t* dc) {
  for (xcomm_msg_t* m : dc->all_msgs) xcomm_release_msg(m);
  dc->all_msgs.clear();
  dc->pool.clear();
  dc->free_msg_cnt = 0;
}

void remove_shadow_dir(dm_client_t* dc) {
  // rmdir removes an empty directory only, so the shadow files have to be gone by now. Clearing
  // the name makes a second call do nothing.
  if (dc->shadow_dir[0] != '\0') rmdir(dc->shadow_dir);
  dc->shadow_dir[0] = '\0';
}

// A private directory for the shadow files: nobody else can plant a file
// or a link where they are made.
bool make_shadow_dir(dm_client_t* dc) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/dm-shadow-XXXXXX";
  // The array must also hold the terminating null, hence >= and the size() + 1 in the copy below.
  if (tmpl.size() >= sizeof dc->shadow_dir) return false;
  std::memcpy(dc->shadow_dir, tmpl.c_str(), tmpl.size() + 1);
  // mkdtemp replaces the X's in place, so shadow_dir holds the real name afterwards.
  if (mkdtemp(dc->shadow_dir) == nullptr) {
    DMLOG(dc, 3, "cannot create a shadow directory %s: %s\n", dc->shadow_dir, strerror(errno));
    // An empty name tells remove_shadow_dir that there is nothing to remove.
    dc->shadow_dir[0] = '\0';
    return false;
  }
  return true;
}

// Releases a page reference a message held (its completion, or a failure).
void drop_page(dm_client_t* dc, dm_io_extra_t* ex) {
  // The pointer is cleared before the reference is given back, so calling this again for the same
  // message is harmless. The write path relies on that: the completion callback, write_done and
  // dm_handle_msg each call it.
  if (ex->page == nullptr) return;
  pcache_ent_t* p = ex->page;
  ex->page = nullptr;
  pcache_lock(p);
  pcache_freepg(dc->pc, p);
  pcache_unlock(p);
}

}  // namespace

int (*dm_service_port)(const char* name) = service_port;

// The extra area lies directly behind the message, in the space dm_msg_init asks for with
// sizeof(dm_io_extra_t). Messages made with another size have no such area, so check for
// DM_POOLED_FLAG before using this on a message of unknown origin.
dm_io_extra_t* dm_extra(xcomm_msg_t* m) {
  return reinterpret_cast<dm_io_extra_t*>(reinterpret_cast<uint8_t*>(m) + sizeof(xcomm_msg_t));
}

// The length travels as 24 bits in two fields and the handle as two halves. A length of 262144
// (0x40000) gives len_u 4 and len_l_or_status 0; a handle of 0x00070003 gives server_fh 7 and
// client_slot 3. Length bits above the 24th are cut off.
void dm_encode_req_hdr(uint8_t* dst, uint8_t cmd, uint32_t len, uint32_t handle, dmoff_t off) {
  dm_msg_hdr_t h{};
  h.cmd = cmd;
  h.len_u = static_cast<uint8_t>(len >> 16);
  h.len_l_or_status = static_cast<uint16_t>(len & 0xFFFF);
  h.server_fh = static_cast<uint16_t>(handle >> 16);
  h.client_slot = static_cast<uint16_t>(handle & 0xFFFF);
  h.offset = off;
  dm_encode_hdr(nullptr, dst, &h);
}

// The range test comes first because slot numbers out of replies are passed in here and must not
// index past the 32 slots.
bool dm_slot_valid(const dm_client_t* dc, uint16_t slot) {
  return slot < DM_MAX_FILES && dc->files[slot].f != nullptr && dc->files[slot].dc == dc;
}

// Records the first error only, in the file and in the client, so a later failure caused by the
// shutdown doesn't hide the cause. The code is handed back for the caller to return directly.
int dm_peer_fault(dm_client_t* dc, dmc_file_t* df, int code) {
  if (df != nullptr && df->f != nullptr && df->f->error == 0) df->f->error = code;
  if (dc->fault == 0) dc->fault = code;
  xcomm_endp_drop_conns(&dc->endp);
  return code;
}

// A file's error is cleared as it is reported, but the client's fault is not. After a write failed
// with status 28, one call gets 28 and the next gets 0, whereas a broken connection is reported
// again each time.
int dm_take_error(dm_client_t* dc, dmc_file_t* df) {
  if (df != nullptr && df->f != nullptr && df->f->error != 0) {
    int e = df->f->error;
    df->f->error = 0;
    return e;
  }
  return dc->fault;
}

// Null means that every pooled message is in use. dm_get_io_msg is the variant that waits for one.
xcomm_msg_t* dm_new_io_msg(dm_client_t* dc) {
  OstLock g(&dc->mutex);
  if (dc->pool.empty()) return nullptr;
  xcomm_msg_t* m = dc->pool.back();
  dc->pool.pop_back();
  dc->free_msg_cnt--;
  OST_ASSERT(dc->free_msg_cnt >= 0);
  reset_io_msg(m);
  m->ctx = dc;
  return m;
}

void dm_free_io_msg(dm_client_t* dc, xcomm_msg_t* m) {
  OstLock g(&dc->mutex);
  dc->pool.push_back(m);
  dc->free_msg_cnt++;
}

// On failure the messages made so far stay in all_msgs, where the failure path of dm_client_init
// frees them. No lock is taken, as the client isn't in use yet.
bool dm_msg_init(dm_client_t* dc, int n) {
  for (int i = 0; i < n; ++i) {
    xcomm_msg_t* m = xcomm_msg_new(sizeof(dm_io_extra_t));
    if (m == nullptr) return false;
    m->flag = DM_POOLED_FLAG;
    m->ctx = dc;
    dc->all_msgs.push_back(m);
    dc->pool.push_back(m);
    dc->free_msg_cnt++;
  }
  return true;
}

// Also the endpoint's release hook, so messages the transport lets go of come back to the pool
// this way, while those made with xcomm_msg_new are freed.
int dm_release_msg(xcomm_msg_t* m) {
  if (m->flag == DM_POOLED_FLAG && m->ctx != nullptr && m->hdr.type != XCOMM_MSG_ACK) {
    dm_free_io_msg(static_cast<dm_client_t*>(m->ctx), m);
    return 0;
  }
  return xcomm_release_msg(m);
}

int dm_client_free_msgs(dm_client_t* dc) {
  OstLock g(&dc->mutex);
  return dc->free_msg_cnt;
}

// When the endpoint has no room for another request, replies are collected to make some and the
// send is tried again. Page states and file errors can therefore change during this call. On a
// non-zero result the message still belongs to the caller.
int dm_send_msg(dm_client_t* dc, xcomm_msg_t* m) {
  if (dc->fault != 0) return dc->fault;
  m->hdr.type = XCOMM_MSG_REQUEST;
  for (;;) {
    int rc = xcomm_send_msg(&dc->ctx, &dc->endp, m, 0);
    if (rc != XCOMM_ERR_BUSY) return rc;
    rc = dm_waitfor_io_msgs(dc, 32);
    if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
      DMLOG(dc, 4, "dm_waitfor_io_msgs rc[%d]\n", rc);
      return rc;
    }
  }
}

// On 0 the answer hangs on m->reply and the caller must release it; on failure there is none to
// release. The request itself stays the caller's in both cases.
int dm_send_req(dm_client_t* dc, xcomm_msg_t* m) {
  int rc = dm_send_msg(dc, m);
  if (rc != 0) return rc;
  timeval tv{dc->deadline_ms / 1000, (dc->deadline_ms % 1000) * 1000};
  // Starting from m asks for this request's completion; dm_waitfor_io_msgs passes null to take
  // whichever comes next.
  xcomm_msg_t* got = m;
  rc = xcomm_endp_wait(&dc->ctx, &dc->endp, &got, &tv, 0);
  if (rc != 0) {
    if (rc == XCOMM_ERR_TIMEOUT) {
      // A silent server must not pin the caller: give up on the
      // connection; whatever else was pending fails with it.
      DMLOG(dc, 3, "req %p not answered within %d ms\n", static_cast<void*>(m), dc->deadline_ms);
      if (dc->fault == 0) dc->fault = XCOMM_ERR_TIMEOUT;
      xcomm_endp_drop_conns(&dc->endp);
    }
    // The caller frees or reuses m after a failure, so the endpoint must let go of it first.
    xcomm_msg_forget(&dc->endp, m);
    if (m->reply != nullptr) {
      dm_release_msg(m->reply);
      m->reply = nullptr;
    }
    // The recorded fault is preferred because it names the cause, while rc may only describe its
    // effect on this request.
    return dc->fault != 0 ? dc->fault : rc;
  }
  // A wait that succeeds without a reply means the request was cancelled by a connection shutdown.
  if (m->reply == nullptr) {
    DMLOG(dc, 7, "req %p cancelled\n", static_cast<void*>(m));
    return dc->fault != 0 ? dc->fault : XCOMM_ERR_DROPPED;
  }
  return 0;
}

xcomm_msg_t* dm_get_io_msg(dm_client_t* dc, int* rc) {
  for (;;) {
    xcomm_msg_t* m = dm_new_io_msg(dc);
    if (m != nullptr) return m;
    int r = dm_waitfor_io_msgs(dc, 32);
    // A timeout isn't final here: if it shut the connection down, the pending requests are
    // cancelled, and collecting them on the next round puts their messages back into the pool.
    if (r != 0 && r != XCOMM_ERR_TIMEOUT) {
      DMLOG(dc, 4, "dm_waitfor_io_msgs rc[%d]\n", r);
      *rc = r;
      return nullptr;
    }
  }
}

// body is a complete request, header included, and must not be empty. *rest gets what follows the
// reply's 16-byte header. A result of 0 says only that a matching reply came; the server's own
// status is in rh->len_l_or_status and is left to the caller.
int dm_exchange(dm_client_t* dc, const std::vector<uint8_t>& body, dm_msg_hdr_t* rh, std::vector<uint8_t>* rest) {
  xcomm_msg_t* m = xcomm_msg_new(body.size());
  if (m == nullptr) return DM_ERR_NOMEM;
  std::memcpy(m->sgl[0].iov_base, body.data(), body.size());
  int rc = dm_send_req(dc, m);
  if (rc == 0) {
    xcomm_msg_t* r = m->reply;
    size_t n = 0;
    for (int s = 0; s < r->sgl_cnt; ++s) n += r->sgl[s].iov_len;
    if (n < 16 || r->sgl_cnt != 1) {
      rc = dm_peer_fault(dc, nullptr, DM_ERR_BADMSG);
    } else {
      const uint8_t* b = static_cast<const uint8_t*>(r->sgl[0].iov_base);
      dm_decode_hdr(nullptr, b, rh);
      rest->assign(b + 16, b + n);
      // The command is the first byte of an encoded header, so body[0] is what the reply has to
      // repeat.
      if (rh->cmd != body[0]) {
        DMLOG(dc, 3, "reply cmd=%d to cmd=%d\n", rh->cmd, body[0]);
        rc = dm_peer_fault(dc, nullptr, DM_ERR_BADMSG);
      }
    }
    dm_release_msg(r);
    m->reply = nullptr;
  }
  xcomm_release_msg(m);
  return rc;
}

// ---- arriving messages ----

xcomm_msg_t* dm_io_rd_msg(xcomm_endp_t* endp, xcomm_fd_t* fd, const xcomm_hdr_t* hdr) {
  // The transport's allocation hook: it is called once the headers of an arriving message have
  // been peeked at, and returns the message to receive the rest into. Null refuses the message.
  // For read data the returned message points into the cache page, so the bytes are not copied a
  // second time.
  auto* dc = static_cast<dm_client_t*>(endp->owner);
  const uint32_t body = xcomm_hdr_body_len(*hdr);
  if (hdr->type == XCOMM_MSG_ACK) return xcomm_msg_new(body);
  if (hdr->type != XCOMM_MSG_REPLY) {
    // A client is sent replies and acknowledgements only.
    DMLOG(dc, 3, "bad msg type[%d] from server\n", hdr->type);
    if (dc->fault == 0) dc->fault = DM_ERR_BADMSG;
    return nullptr;
  }
  // Without this test the peeked bytes decoded below might not belong to this message, and body -
  // 16 would wrap round.
  if (body < 16) {
    DMLOG(dc, 3, "Invalid Size\n");
    if (dc->fault == 0) dc->fault = DM_ERR_BADMSG;
    return nullptr;
  }
  dm_msg_hdr_t h{};
  // The body starts behind the 24-byte transport header; dm_client_init sets peek_sz to 24 + 16 so
  // that the data-mover header is already here.
  dm_decode_hdr(nullptr, fd->peek + 24, &h);
  if (h.cmd > DM_CMD_GET_XATTR) {
    DMLOG(dc, 4, "bad msg[%d]\n", h.cmd);
    if (dc->fault == 0) dc->fault = DM_ERR_BADMSG;
    return nullptr;
  }
  const uint32_t data = body - 16;
  // The status field is 0 for a successful read, so the data length is taken from the body: 4112
  // bytes carry 4096 of data. Everything else goes into an ordinary message of the body's size.
  if (h.cmd != DM_CMD_READ || h.len_l_or_status != 0 || data == 0) return xcomm_msg_new(body);

  // Read data, received straight into its page: it must answer a pending
  // read of ours, for that read's file and offset, and be no longer.
  dmc_file_t* df = nullptr;
  dmoff_t off = 0;
  uint32_t want = 0;
  xcomm_msg_t* req = nullptr;
  {
    OstLock g(&endp->mutex);
    // rpc_id comes from the peer, so it is checked before it indexes the table.
    if (hdr->rpc_id >= endp->ptable.size()) {
      DMLOG(dc, 3, "rpc_id(%u) >= max_pend(%u)\n", hdr->rpc_id, static_cast<unsigned>(endp->ptable.size()));
    } else {
      req = endp->ptable[hdr->rpc_id].msg;
      // The order matters: dm_extra may be used only after the flag has shown the request to be
      // pooled. The last test demands that the reply arrive on the connection the request went out
      // on.
      if (req == nullptr || req->status != XCOMM_MSG_PENDING || req->flag != DM_POOLED_FLAG ||
          dm_extra(req)->kind != DM_IO_READ || req->fd != fd) {
        DMLOG(dc, 3, "rpc_id(%u) not pending!\n", hdr->rpc_id);
        req = nullptr;
      } else {
        dm_io_extra_t* rx = dm_extra(req);
        df = rx->df;
        off = rx->off;
        want = rx->len;
      }
    }
  }
  if (req == nullptr) {
    // Refused: the transport shuts the connection down.
    if (dc->fault == 0) dc->fault = DM_ERR_BADMSG;
    return nullptr;
  }
  if (h.client_slot != df->slot || !dm_slot_valid(dc, h.client_slot) || h.offset != off || data > want) {
    DMLOG(dc, 3, "read reply slot=%u off=%llu len=%u does not answer slot=%u off=%llu len=%u\n", h.client_slot,
          static_cast<unsigned long long>(h.offset), data, df->slot, static_cast<unsigned long long>(off), want);
    if (df->f != nullptr && df->f->error == 0) df->f->error = DM_ERR_BADMSG;
    if (dc->fault == 0) dc->fault = DM_ERR_BADMSG;
    return nullptr;
  }
  const uint32_t psz = dc->pc->pg_sz;
  // Rounds down to the page start. With 262144-byte pages, offset 300000 gives page_off 262144
  // and, further down, base 37856.
  const dmoff_t page_off = off - off % psz;
  // The data has a single segment aimed at one page, so an answer running past that page's end
  // would overwrite foreign memory.
  if (off - page_off + data > psz) {
    DMLOG(dc, 3, "pce->usz: %u pg_sz: %u\n", static_cast<unsigned>(off - page_off + data), psz);
    if (df->f->error == 0) df->f->error = DM_ERR_BADMSG;
    if (dc->fault == 0) dc->fault = DM_ERR_BADMSG;
    return nullptr;
  }
  xcomm_msg_t* m = dm_new_io_msg(dc);
  // Without a free page (or message) the data is read and dropped; the
  // reader asks again.
  pcache_ent_t* p = nullptr;
  if (m != nullptr && pcache_free_count(dc->pc) > 0)
    p = pcache_get_page(dc->pc, df->f, page_off, psz, PCACHE_SYNC | PCACHE_WHOLE);
  if (m == nullptr || p == nullptr) {
    if (m != nullptr) dm_free_io_msg(dc, m);
    DMLOG(dc, 4, "no page for [%s] off[%llu], data dropped\n", df->f->name, static_cast<unsigned long long>(off));
    return xcomm_msg_new(body);
  }
  // Set while the page is still locked, so the page is marked as being filled before others can
  // lock it. dm_io_rd_done clears it.
  p->state.fetch_or(PCE_AIO);
  const uint32_t base = static_cast<uint32_t>(off - page_off);
  // usz only grows: 4096 bytes at base 37856 raise it to 41952, and a later, lower piece leaves it
  // there.
  if (p->usz < base + data) p->usz = base + data;
  pcache_unlock(p);
  dm_io_extra_t* ex = dm_extra(m);
  ex->kind = DM_IO_RECV;
  // The header lands in the message's own buffer and the data in the page, which is why
  // dm_handle_msg adds up the segments to get a reply's length.
  m->sgl_cnt = 2;
  m->sgl[1].iov_base = p->data + base;
  m->sgl[1].iov_len = data;
  {
    OstLock g(&endp->mutex);
    // Still the same pending read (nothing else runs on this endpoint).
    dm_extra(req)->page = p;
  }
  return m;
}

// Runs when the data has landed or the request was cancelled, and a second time from dm_handle_msg
// for cancelled reads. Without the landed guard that second run would count down rd_pending for
// another read.
void dm_io_rd_done(xcomm_msg_t* req) {
  auto* dc = static_cast<dm_client_t*>(req->ctx);
  dm_io_extra_t* ex = dm_extra(req);
  if (ex->landed) return;
  ex->landed = true;
  dmc_file_t* df = ex->df;
  if (df != nullptr && df->rd_pending > 0) df->rd_pending--;
  pcache_ent_t* p = ex->page;
  if (p == nullptr) return;
  ex->page = nullptr;
  pcache_lock(p);
  p->state.fetch_and(static_cast<uint16_t>(~PCE_AIO));
  if (req->status != XCOMM_MSG_COMPLETED || req->reply == nullptr) {
    // Cut off mid-way: what the page holds is not the file's.
    (void)pcache_free(dc->pc, p);
    if (df != nullptr && df->f != nullptr && df->f->error == 0)
      df->f->error = dc->fault != 0 ? dc->fault : XCOMM_ERR_DROPPED;
  } else if (dm_get_checksums()) {
    // The digest covers the page from its start to usz, not just the piece that arrived.
    md5_buffer(p->data, static_cast<int>(p->usz), p->digest);
    char hex[33];
    md5_digest_hex(p->digest, hex);
    DMLOG(dc, 7, "filename = %s, pce offset = %llu, digest = %s\n", df->f->name,
          static_cast<unsigned long long>(p->off), hex);
  }
  pcache_freepg(dc->pc, p);
  pcache_unlock(p);
}

// The page is needed only until the transport is done with the request; the server's status is
// looked at later, in write_done.
void dm_io_wrt_cb(xcomm_msg_t* req) {
  auto* dc = static_cast<dm_client_t*>(req->ctx);
  drop_page(dc, dm_extra(req));
}

namespace {

// The reply to a pooled write (checked against the write itself).
int write_done(dm_client_t* dc, xcomm_msg_t* req, const dm_msg_hdr_t& rh) {
  // A reply that doesn't match the write breaks the connection and returns an error. A failure
  // status from the server does neither: it is kept with the file, for dm_take_error to report,
  // and the result is 0 so that other replies go on being handled.
  dm_io_extra_t* ex = dm_extra(req);
  dmc_file_t* df = ex->df;
  if (rh.cmd != DM_CMD_WRITE || rh.client_slot != df->slot || rh.offset != ex->off ||
      !dm_slot_valid(dc, rh.client_slot)) {
    DMLOG(dc, 3, "cmd=%d, id=%d, off=%llu does not answer the write\n", rh.cmd, rh.client_slot,
          static_cast<unsigned long long>(rh.offset));
    return dm_peer_fault(dc, df, DM_ERR_BADMSG);
  }
  if (rh.len_l_or_status != 0) {
    DMLOG(dc, 4, "cmd=%d, off=%llu failed [%d]\n", rh.cmd, static_cast<unsigned long long>(rh.offset),
          rh.len_l_or_status);
    if (df->f->error == 0) df->f->error = rh.len_l_or_status;
  }
  STDMSG_TRACE(1, "f[%s] off[%llu] sz[%d]\n", df->f->name, static_cast<unsigned long long>(ex->off),
               static_cast<int>(ex->len));
  drop_page(dc, ex);
  return 0;
}

// Runs after dm_io_rd_done has given up the request's page reference, so the page has to be looked
// up again by file and offset. As in write_done, a server status stays with the file and only a
// mismatch is returned.
int read_done(dm_client_t* dc, xcomm_msg_t* req, const dm_msg_hdr_t& rh, uint32_t data) {
  dm_io_extra_t* ex = dm_extra(req);
  dmc_file_t* df = ex->df;
  if (rh.cmd != DM_CMD_READ || rh.client_slot != df->slot || rh.offset != ex->off || data > ex->len ||
      !dm_slot_valid(dc, rh.client_slot)) {
    DMLOG(dc, 3, "badfile, cmd=%d, off=%llu failed\n", rh.cmd, static_cast<unsigned long long>(rh.offset));
    return dm_peer_fault(dc, df, DM_ERR_BADMSG);
  }
  if (rh.len_l_or_status != 0) {
    if (df->f->error == 0) df->f->error = rh.len_l_or_status;
    return 0;
  }
  if (df->in_use || data == 0) return 0;
  pcache_ent_t* p = pcache_lookup_page(dc->pc, df->f, ex->off, 1, PCACHE_WHOLE);
  if (p == nullptr) {
    DMLOG(dc, 3, "no pce found for [%s] off[%llu]\n", df->f->name, static_cast<unsigned long long>(ex->off));
    if (df->f->error == 0) df->f->error = DM_ERR_NOPAGE;
    return 0;
  }
  STDMSG_TRACE(1, "f[%s] off[%llu] sz[%d]\n", df->f->name, static_cast<unsigned long long>(ex->off),
               static_cast<int>(data));
  pcache_dirty(dc->pc, p, 0);
  pcache_freepg(dc->pc, p);
  // Read before the unlock, since usz may change afterwards. A page filled to 262144 bytes is put
  // at once; one holding 41952 is only marked dirty here.
  const bool full = p->usz == dc->pc->pg_sz;
  pcache_unlock(p);
  if (full) (void)pcache_put_page(dc->pc, p, 0, 0);
  return 0;
}

}  // namespace

// Uses up the message: afterwards it and its reply have been released, so the caller must not
// touch m again. A cancelled request returns 0 and leaves its error with the file; a non-zero
// result means that the peer broke the protocol.
int dm_handle_msg(dm_client_t* dc, xcomm_msg_t* m) {
  char line[256];
  STDMSG_TRACE(1, "%s\n", xcomm_format_msg(m, line, sizeof line));
  if (m->flag != DM_POOLED_FLAG) {
    // Not ours to handle (a request given up on is forgotten, not seen here).
    dm_release_msg(m);
    return 0;
  }
  dm_io_extra_t* ex = dm_extra(m);
  xcomm_msg_t* r = m->reply;
  int rc = 0;
  if (m->status == XCOMM_MSG_CANCELLED || r == nullptr) {
    DMLOG(dc, 7, "msg %p cancelled, ingnore it\n", static_cast<void*>(m));
    if (ex->kind == DM_IO_READ) dm_io_rd_done(m);
    drop_page(dc, ex);
    if (ex->df != nullptr && ex->df->f != nullptr && ex->df->f->error == 0)
      ex->df->f->error = dc->fault != 0 ? dc->fault : XCOMM_ERR_DROPPED;
  } else {
    size_t n = 0;
    for (int s = 0; s < r->sgl_cnt; ++s) n += r->sgl[s].iov_len;
    dm_msg_hdr_t rh{};
    // The header is decoded from the first segment alone, so that segment must hold all 16 bytes,
    // whatever the total. The test on n also keeps n - 16 below from wrapping.
    if (r->hdr.type != XCOMM_MSG_REPLY || n < 16 || r->sgl[0].iov_len < 16) {
      rc = dm_peer_fault(dc, ex->df, DM_ERR_BADMSG);
    } else {
      dm_decode_hdr(nullptr, static_cast<const uint8_t*>(r->sgl[0].iov_base), &rh);
      if (ex->kind == DM_IO_WRITE) {
        rc = write_done(dc, m, rh);
      } else if (ex->kind == DM_IO_READ) {
        rc = read_done(dc, m, rh, static_cast<uint32_t>(n - 16));
      } else {
        DMLOG(dc, 3, "cmd=%d, off=%llu failed [%d]\n", rh.cmd, static_cast<unsigned long long>(rh.offset),
              DM_ERR_BADMSG);
        rc = dm_peer_fault(dc, ex->df, DM_ERR_BADMSG);
      }
    }
    // Does nothing when the completion callback has already released the page; it covers the paths
    // where a reference is still held.
    drop_page(dc, ex);
  }
  if (r != nullptr) dm_release_msg(r);
  m->reply = nullptr;
  dm_free_io_msg(dc, m);
  return rc;
}

// n counts rounds, not replies: a wait that ends without a message uses one up. The loop stops at
// the first error, so later messages may remain uncollected.
int dm_waitfor_io_msgs(dm_client_t* dc, int n) {
  for (int i = 0; i < n; ++i) {
    xcomm_msg_t* m = nullptr;
    // At most 30 s per wait, and no longer than the client's deadline.
    const int ms = dc->deadline_ms < 30000 ? dc->deadline_ms : 30000;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int rc = xcomm_endp_wait(&dc->ctx, &dc->endp, &m, &tv, 0);
    // Silence is a fault only while something is queued. On an idle connection the timeout is
    // simply returned and the connection stays up.
    if (rc == XCOMM_ERR_TIMEOUT && xcomm_has_queued(&dc->endp)) {
      // Requests are pending and the server said nothing for the whole
      // deadline: they fail, with the connection.
      DMLOG(dc, 3, "no reply within %d ms, connection shut down\n", ms);
      if (dc->fault == 0) dc->fault = XCOMM_ERR_TIMEOUT;
      xcomm_endp_drop_conns(&dc->endp);
      return XCOMM_ERR_TIMEOUT;
    }
    if (rc != 0) return rc != XCOMM_ERR_TIMEOUT && dc->fault != 0 ? dc->fault : rc;
    if (m == nullptr) continue;
    rc = dm_handle_msg(dc, m);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- reads and writes on the wire ----

int dm_rmt_read(dm_client_t* dc, dmc_file_t* df, dmoff_t off, uint32_t len) {
  int rc = 0;
  xcomm_msg_t* m = dm_get_io_msg(dc, &rc);
  if (m == nullptr) return rc;
  // dm_get_io_msg may have waited and handled replies, so a fault can have come up since the call
  // began.
  if (dc->fault != 0) {
    dm_free_io_msg(dc, m);
    return dc->fault;
  }
  dm_io_extra_t* ex = dm_extra(m);
  dm_encode_req_hdr(ex->hdr, DM_CMD_READ, len, df->handle, off);
  ex->kind = DM_IO_READ;
  ex->df = df;
  ex->off = off;
  ex->len = len;
  m->complete_cb = dm_io_rd_done;
  STDMSG_TRACE(1, "filename = %s, pce offset=%llu\n", df->f->name, static_cast<unsigned long long>(off));
  rc = dm_send_msg(dc, m);
  if (rc != 0) {
    dm_free_io_msg(dc, m);
    return rc;
  }
  // Counted after the send succeeded, so the failure path has nothing to undo; dm_io_rd_done
  // counts it down.
  df->rd_pending++;
  return 0;
}

// Takes over the caller's reference to the page and gives it back on every path, failures
// included. base is the data's position within the page, off its position in the file.
int dm_rmt_write(dm_client_t* dc, dmc_file_t* df, dmoff_t off, pcache_ent_t* page, uint32_t base, uint32_t len,
                 bool sync) {
  int rc = 0;
  xcomm_msg_t* m = dm_get_io_msg(dc, &rc);
  if (m == nullptr) {
    pcache_relpg(dc->pc, page);
    return rc;
  }
  dm_io_extra_t* ex = dm_extra(m);
  ex->page = page;  // released by the write's completion, or below on failure
  // An earlier error of this file is reported instead of sending more data, so the caller learns
  // of it even though this write was never tried.
  rc = dm_take_error(dc, df);
  if (rc != 0) {
    drop_page(dc, ex);
    dm_free_io_msg(dc, m);
    return rc;
  }
  dm_encode_req_hdr(ex->hdr, DM_CMD_WRITE, len, df->handle, off);
  ex->kind = DM_IO_WRITE;
  ex->df = df;
  ex->off = off;
  ex->len = len;
  m->sgl_cnt = 2;
  // The bytes are sent straight out of the page without a copy, which is why the reference must
  // last until the write completes.
  m->sgl[1].iov_base = page->data + base;
  m->sgl[1].iov_len = len;
  m->complete_cb = dm_io_wrt_cb;
  rc = sync ? dm_send_req(dc, m) : dm_send_msg(dc, m);
  if (rc != 0) {
    drop_page(dc, ex);
    dm_free_io_msg(dc, m);
    return rc;
  }
  if (!sync) return 0;
  rc = dm_handle_msg(dc, m);
  // dm_handle_msg returns 0 for a write the server refused, so the status is fetched from the
  // file: with status 28, rc is 0 and e is 28.
  int e = dm_take_error(dc, df);
  return e != 0 ? e : rc;
}

// ---- the client ----

dm_client_t* dm_client_init(const char* host, int port, void* log_ctx, int small, const char* tls_dir,
                            int tls_required, int* errp) {
  if (errp == nullptr || host == nullptr) {
    dm_log(log_ctx, __LINE__, 3, "Invalid Arguments\n");
    return nullptr;
  }
  auto* dc = new (std::nothrow) dm_client_t();
  if (dc == nullptr) {
    *errp = DM_ERR_NOMEM;
    return nullptr;
  }
  ost_mutex_init(&dc->mutex);
  dc->max_pend = DM_MAX_PEND;
  dc->log_ctx = log_ctx;
  dc->deadline_ms = DM_DEFAULT_DEADLINE_MS;
  std::string remote = port != 0 ? std::to_string(port) + "@" + host : pick_remote(host);
  util_strlcpy(dc->rmt_name, remote.c_str(), sizeof dc->rmt_name);
  dc->pg_cnt = dm_page_count(small);
  if (tls_dir != nullptr && *tls_dir != '\0') {
    util_strlcpy(dc->tls_dir, tls_dir, sizeof dc->tls_dir);
    if (tls_required) dc->flags |= DM_CLIENT_TLS_REQUIRED;
  }
  // Undoes whatever has been set up so far. The transport goes first because cancelling its
  // requests gives pages back to the cache and messages to the pool, which must both still exist.
  auto fail = [&](int code) -> dm_client_t* {
    if (dc->endp_up) xcomm_ctx_shutdown(&dc->ctx);
    if (dc->pc != nullptr) pcache_cleanup(dc->pc, 0);
    free_all_msgs(dc);
    remove_shadow_dir(dc);
    ost_mutex_destroy(&dc->mutex);
    delete dc;
    *errp = code;
    return nullptr;
  };
  int rc = xcomm_ctx_init(&dc->ctx);
  if (rc != 0) {
    DMLOG(dc, 3, "xcomm_ctx_init failed - [%d]\n", rc);
    return fail(rc);
  }
  dc->endp_up = true;
  for (int i = 0; i < DM_MAX_FILES; ++i) {
    dmc_file_t* df = &dc->files[i];
    df->slot = static_cast<uint16_t>(i);
    dm_client_file_put(dc, df);
  }
  // Twice the pending limit, 512 messages: each of up to 256 pending reads may need a second
  // pooled message to receive its data.
  if (!dm_msg_init(dc, 2 * DM_MAX_PEND)) {
    DMLOG(dc, 3, "dm_msg_init failed: - [%d].\n", DM_ERR_NOMEM);
    return fail(DM_ERR_NOMEM);
  }
  if (!make_shadow_dir(dc)) return fail(DM_ERR_NOMEM);
  for (int attempt = 1;; ++attempt) {
    // Every attempt starts with a fresh endpoint, so the hooks and the TLS settings below have to
    // be set again each time, before the open.
    rc = xcomm_endp_init(&dc->ctx, &dc->endp, nullptr, 1, DM_MAX_PEND, DM_DEFAULT_PORT, 0);
    if (rc != 0) {
      DMLOG(dc, 3, "xcomm_endp_init failed - [%d]\n", rc);
      return fail(rc);
    }
    dc->endp.owner = dc;
    dc->endp.alloc_msg = dm_io_rd_msg;
    dc->endp.release_msg = dm_release_msg;
    dc->endp.peek_sz = 24 + 16;
    if (dc->tls_dir[0] != '\0') {
      rc = xcomm_ssl_initialize_config(dc->tls_dir, &dc->endp);
      if (rc != 0) return fail(rc);
      if (dc->flags & DM_CLIENT_TLS_REQUIRED) dc->endp.tls_flags |= XCOMM_TLS_REQUIRED;
    }
    rc = xcomm_endp_open(&dc->ctx, &dc->endp, dc->rmt_name);
    if (rc == 0) {
      DMLOG(dc, 7, "xcomm_endp_open[%s] successful\n", dc->rmt_name);
      break;
    }
    // Only a failed connection is tried again, up to 20 attempts a second apart; other errors end
    // the start-up at once.
    if (rc == XCOMM_ERR_CONN && attempt < 20) {
      DMLOG(dc, 7, "xcomm_endp_open[%s] failed - [%d], try=%d\n", dc->rmt_name, rc, attempt);
      xcomm_endp_shutdown(&dc->ctx, &dc->endp);
      xcomm_endp_release(&dc->ctx, &dc->endp);
      sleep(1);
      continue;
    }
    DMLOG(dc, 3, "xcomm_endp_open[%s] failed - [%d], tries=%d\n", dc->rmt_name, rc, attempt);
    return fail(rc);
  }
  // Session attributes.
  std::vector<uint8_t> req(32);
  dm_sess_attrs_t a{};
  a.hdr.cmd = DM_CMD_CONFIG;
  a.a = DM_PAGE_SIZE;
  a.b = 1;
  a.c = 1;
  dm_encode_sess_attrs(nullptr, req.data(), &a);
  dm_msg_hdr_t rh{};
  std::vector<uint8_t> rest;
  rc = dm_exchange(dc, req, &rh, &rest);
  if (rc != 0) return fail(rc);
  if (rh.len_l_or_status != 0 || rest.size() != 16) {
    DMLOG(dc, 3, "dm_config_req failed - [%d]\n", rh.len_l_or_status);
    return fail(DM_ERR_BADMSG);
  }
  // dm_exchange has stripped the reply's header, but the decoder expects the 32-byte layout, so 16
  // zero bytes stand in for it.
  std::vector<uint8_t> full(16, 0);
  full.insert(full.end(), rest.begin(), rest.end());
  dm_decode_sess_attrs(nullptr, full.data(), &a);
  dc->pref_bsz = a.a;
  dc->pref_compress = a.b;
  dc->pref_dedup = a.c;
  dc->pref_reserve_mb = a.f;
  DMLOG(dc, 7, "dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], pref_reserve_mb[%u]\n",
        dc->pref_bsz, dc->pref_compress, dc->pref_dedup, dc->pref_reserve_mb);
  // The cache works in pages of 262144 bytes, so a server answering with a smaller block size is
  // refused; a larger one is accepted.
  if (dc->pref_bsz < DM_PAGE_SIZE) return fail(DM_ERR_PAGESZ);
  int perr = 0;
  dc->pc = pcache_init(nullptr, DM_PAGE_SIZE, dc->pg_cnt, dc->pg_cnt / 4 > 0 ? dc->pg_cnt / 4 : 1, &perr);
  if (dc->pc == nullptr) {
    DMLOG(dc, 3, "pcache_init failed: - [%d].\n", perr);
    return fail(perr);
  }
  DMLOG(dc, 7, "initialized pcache with %d pages\n", dc->pg_cnt);
  dc->cache_sz = static_cast<uint64_t>(dc->pg_cnt) * DM_PAGE_SIZE;
  *errp = 0;
  return dc;
}

void dm_client_shutdown(dm_client_t* dc) {
  if (dc == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments\n");
    return;
  }
  // The transport first: it cancels what is pending, whose callbacks give
  // their pages back, and hands every message it holds back to the pool.
  int rc = xcomm_ctx_shutdown(&dc->ctx);
  if (rc != 0) DMLOG(dc, 4, "xcomm_ctx_shutdown failed - [%d]\n", rc);
  // The cache goes before the files, whose pages it holds, and the directory goes after both
  // because rmdir needs it empty.
  rc = pcache_cleanup(dc->pc, 1);
  if (rc < 0) DMLOG(dc, 4, "pcache_cleanup failed - [%d]\n", rc);
  for (dmc_file_t& df : dc->files) {
    if (df.f != nullptr) file_io_close(df.f);
    df.f = nullptr;
  }
  free_all_msgs(dc);
  remove_shadow_dir(dc);
  ost_mutex_destroy(&dc->mutex);
  delete dc;
}

// Zero or a negative value restores the 60 s default. The setting also shortens the waits in
// dm_waitfor_io_msgs, which are capped at 30 s.
void dm_client_set_deadline(dm_client_t* dc, int ms) { dc->deadline_ms = ms > 0 ? ms : DM_DEFAULT_DEADLINE_MS; }
// The pointers returned here and by the two accessors below belong to the client and end with
// dm_client_shutdown.
const char* dm_client_remote(const dm_client_t* dc) { return dc->rmt_name; }
int dm_client_page_count(const dm_client_t* dc) { return dc->pg_cnt; }
uint32_t dm_client_pref_bsz(const dm_client_t* dc) { return dc->pref_bsz; }
uint16_t dm_client_pref_reserve_mb(const dm_client_t* dc) { return dc->pref_reserve_mb; }
pcache_t* dm_client_cache(dm_client_t* dc) { return dc->pc; }
const char* dm_client_shadow_dir(const dm_client_t* dc) { return dc->shadow_dir; }
