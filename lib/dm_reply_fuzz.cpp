// Arbitrary server messages to the data-mover client, in memory: a client
// that was never connected holds one open file and one pending read; each
// input is one arriving message (24-byte transport header, then its body)
// handed to the client's allocator and, when it takes it, to the handlers a
// reply runs through. Nothing may crash or trip an assertion.
#include "lib/dm_reply_fuzz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib/dm_i.h"
#include "lib/pthread_locks.h"
#include "lib/xcomm_marshal.h"

namespace {

// A shadow file with no name left, as the client makes them.
file_t* shadow_file() {
  char tmpl[] = "/dev/shm/vv_dm_fuzz_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return nullptr;
  close(fd);
  int err = 0;
  file_t* f = file_io_open(tmpl, 0, O_RDWR, &err);
  unlink(tmpl);
  return f;
}

constexpr uint16_t kRpc = DM_FUZZ_RPC;
constexpr dmoff_t kOff = DM_FUZZ_OFF;
constexpr uint32_t kLen = DM_FUZZ_LEN;

}  // namespace

int dm_reply_fuzz_one(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  auto* dc = new dm_client_t();
  ost_mutex_init(&dc->mutex);
  dc->deadline_ms = 1000;
  xcomm_ctx_init(&dc->ctx);
  xcomm_endp_init(&dc->ctx, &dc->endp, nullptr, 1, DM_MAX_PEND, DM_DEFAULT_PORT, 0);
  dc->endp.owner = dc;
  dc->endp.alloc_msg = dm_io_rd_msg;
  dc->endp.release_msg = dm_release_msg;
  dc->endp.peek_sz = 40;
  int err = 0;
  dc->pc = pcache_init(nullptr, DM_PAGE_SIZE, 4, 1, &err);
  (void)dm_msg_init(dc, 8);
  for (int i = 0; i < DM_MAX_FILES; ++i) dc->files[i].slot = static_cast<uint16_t>(i);
  dmc_file_t* df = &dc->files[3];
  df->f = shadow_file();
  if (df->f == nullptr) abort();
  df->dc = dc;
  df->handle = 0x00090003;
  df->stats.sz = 4 << 20;
  xcomm_fd_t* fd = dc->endp.active_fds.empty() ? &dc->endp.fds[0] : dc->endp.active_fds.front();

  // The pending read, as dm_rmt_read leaves it once sent.
  xcomm_msg_t* req = dm_new_io_msg(dc);
  dm_io_extra_t* rx = dm_extra(req);
  dm_encode_req_hdr(rx->hdr, DM_CMD_READ, kLen, df->handle, kOff);
  rx->kind = DM_IO_READ;
  rx->df = df;
  rx->off = kOff;
  rx->len = kLen;
  req->complete_cb = dm_io_rd_done;
  req->hdr.type = XCOMM_MSG_REQUEST;
  req->status = XCOMM_MSG_PENDING;
  req->fd = fd;
  {
    OstLock g(&dc->endp.mutex);
    dc->endp.ptable[kRpc].msg = req;
    req->pmsg = &dc->endp.ptable[kRpc];
  }
  df->rd_pending = 1;

  xcomm_hdr_t h{};
  xcomm_decode_hdr(&dc->endp, data, &h);
  const uint8_t* body = data + 24;
  const size_t have = size - 24;
  const uint32_t body_len = xcomm_hdr_body_len(h);
  std::memset(fd->peek, 0, sizeof fd->peek);
  std::memcpy(fd->peek, data, std::min<size_t>(size, 40));
  fd->peek_len = std::min<size_t>(size, 40);
  xcomm_msg_t* m = dm_io_rd_msg(&dc->endp, fd, &h);
  bool answered = false;
  if (m != nullptr) {
    size_t cap = 0;
    for (int s = 0; s < m->sgl_cnt; ++s) cap += m->sgl[s].iov_len;
    if (cap == body_len && have >= body_len) {
      size_t pos = 0;
      for (int s = 0; s < m->sgl_cnt; ++s) {
        std::memcpy(m->sgl[s].iov_base, body + pos, m->sgl[s].iov_len);
        pos += m->sgl[s].iov_len;
      }
      m->hdr = h;
      m->fd = fd;
      if (h.type == XCOMM_MSG_REPLY && h.rpc_id == kRpc) {
        // The transport's dispatch of a reply to the pending read.
        OstLock g(&dc->endp.mutex);
        dc->endp.ptable[kRpc].msg = nullptr;
        req->pmsg = nullptr;
        req->reply = m;
        req->status = XCOMM_MSG_COMPLETED;
        req->complete_cb(req);
        answered = true;
      }
    }
    if (!answered) dm_release_msg(m);
  }
  if (answered) {
    (void)dm_handle_msg(dc, req);
  } else {
    // Never answered: the connection's end cancels it.
    {
      OstLock g(&dc->endp.mutex);
      dc->endp.ptable[kRpc].msg = nullptr;
      req->pmsg = nullptr;
    }
    req->status = XCOMM_MSG_CANCELLED;
    req->complete_cb(req);
    (void)dm_handle_msg(dc, req);
  }
  const int fault = dc->fault;
  xcomm_ctx_shutdown(&dc->ctx);
  pcache_cleanup(dc->pc, 0);
  file_io_close(df->f);
  for (xcomm_msg_t* p : dc->all_msgs) xcomm_release_msg(p);
  ost_mutex_destroy(&dc->mutex);
  delete dc;
  return fault;
}
