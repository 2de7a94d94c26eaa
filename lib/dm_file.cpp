// Data-mover file operations: open, read with read-ahead, write through the
// cache with optional space reservations, sync, close, delete, attributes.
//
// Consistency rests on the server answering one connection's requests in
// order: data read after a write was sent includes it. Two rules keep the
// cache in step with that: a write first waits until every read of its
// file has landed (an older read's data must not land over newer bytes),
// and a page used for a write or a read that does not hold the bytes before
// (or, for a read, the bytes asked for) while the server has them fetches
// the page from the server first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/dm_i.h"
#include "lib/pthread_locks.h"
#include "lib/util.h"

namespace {

// Slots live in the client's files array and outlast a close, so a null f is what marks one as
// closed. A pointer kept after close passes this test again once a later open takes the same slot.
bool valid(const dmc_file_t* df) { return df != nullptr && df->f != nullptr; }

// An absent slot, or one whose file is closed: logged.
bool invalid_slot(const dmc_file_t* df) {
  // Callers test this before they touch df->dc, since df itself may be null.
  if (valid(df)) return false;
  dm_log(nullptr, __LINE__, 3, "Invalid Arguments df(%p), df->f(%p)\n", static_cast<const void*>(df),
         df ? static_cast<void*>(df->f) : nullptr);
  return true;
}

// Reads and writes return byte counts: a server's status (a positive errno
// value) comes back negated, so that it cannot pass for a count.
int as_failure(int rc) { return rc > 0 ? -rc : rc; }

// Takes the slot at the head of the free list, while dm_client_file_put appends at the tail, so
// the slot closed last is reused last. Null when all slots are taken. The tail has to be cleared
// along with the last slot, or the next put would link onto a slot that is in use.
dmc_file_t* file_get(dm_client_t* dc) {
  OstLock g(&dc->mutex);
  dmc_file_t* df = dc->free_head;
  if (df == nullptr) return nullptr;
  dc->free_head = df->next;
  if (dc->free_head == nullptr) dc->free_tail = nullptr;
  df->next = nullptr;
  dc->free_file_cnt--;
  return df;
}

// Appends at most DM_PATH_MAX bytes of the path and then a terminating zero. A longer path is cut
// here without an error; the attribute calls refuse one beforehand in check_xattr_args.
void put_path(std::vector<uint8_t>* v, const char* path) {
  size_t n = std::strlen(path);
  if (n > DM_PATH_MAX) n = DM_PATH_MAX;
  v->insert(v->end(), path, path + n);
  v->push_back(0);
}

// Most significant byte first, whatever the host's order: 0x01020304 is appended as 01 02 03 04.
// get32 is the inverse.
void put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::vector<uint8_t> header_only(uint8_t cmd, uint32_t handle, dmoff_t off = 0) {
  std::vector<uint8_t> v(16);
  dm_encode_req_hdr(v.data(), cmd, 0, handle, off);
  return v;
}

// Pumps one arriving message; -711 is no news.
int pump(dm_client_t* dc) {
  int rc = dm_waitfor_io_msgs(dc, 1);
  if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
    DMLOG(dc, 4, "dm_waitfor_io_msgs rc[%d]\n", rc);
    return rc;
  }
  return 0;
}

// Returns once every read of this file has landed. Timeouts count as no news in pump, so the wait
// has no limit of its own: it ends with the last landing, with the client's fault or with a pump
// error.
int drain_reads(dm_client_t* dc, dmc_file_t* df) {
  while (df->rd_pending > 0) {
    if (dc->fault != 0) return dc->fault;
    int rc = pump(dc);
    if (rc != 0) return rc;
  }
  return 0;
}

// Asks the server for page_off's page (up to the file size) and waits until
// the data has landed.
int fetch_page(dm_client_t* dc, dmc_file_t* df, dmoff_t page_off) {
  const uint32_t psz = dc->pc->pg_sz;
  // With 4096-byte pages and a size of 10000, page 8192 is asked for with 1808 bytes, while page
  // 12288 lies past the end and needs no request.
  if (page_off >= df->stats.sz) return 0;
  uint64_t n = df->stats.sz - page_off;
  int rc = dm_rmt_read(dc, df, page_off, static_cast<uint32_t>(n < psz ? n : psz));
  if (rc != 0) return rc;
  return drain_reads(dc, df);
}

// The common exchange of close, sync and sync-release; the log texts say close for all three. A
// nonzero server status comes back as it is, without as_failure, so callers of these operations
// can see positive errno values.
int sync_or_close(dm_client_t* dc, dmc_file_t* df, uint8_t cmd) {
  if (dc->fault != 0) return dc->fault;
  dm_msg_hdr_t rh{};
  std::vector<uint8_t> rest;
  int rc = dm_exchange(dc, header_only(cmd, df->handle), &rh, &rest);
  if (rc != 0) return rc;
  if (rh.len_l_or_status != 0) {
    DMLOG(dc, 4, "dm_close_req failed - [%d]\n", rh.len_l_or_status);
    return rh.len_l_or_status;
  }
  // The server's zero status covers this request only. An error recorded against the file by an
  // earlier request is picked up here, and is cleared by being reported.
  rc = dm_take_error(dc, df);
  if (rc != 0) DMLOG(dc, 4, "file error found - [%d]\n", rc);
  STDMSG_TRACE(1, "dm_close_req ok\n");
  return rc;
}

// Writes the file's pages back, frees them, closes the shadow file and
// returns the slot.
void release_file(dm_client_t* dc, dmc_file_t* df) {
  (void)pcache_flush_file(df->f, pcache_free, PCACHE_SYNC);
  // The flush above works on df->f, so it must come before the close. Setting f to null afterwards
  // makes valid() refuse the slot until it is opened again.
  file_io_close(df->f);
  df->f = nullptr;
  dm_client_file_put(dc, df);
}

// Waits for the whole endpoint, not for one file: closing or syncing a file also sits out the
// requests queued for the client's other files. Timeouts are passed over, and another error ends
// the wait and is returned.
int wait_pending(dm_client_t* dc) {
  int result = 0;
  while (xcomm_has_queued(&dc->endp)) {
    int rc = dm_waitfor_io_msgs(dc, 1);
    if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
      DMLOG(dc, 4, "dm_waitfor_io_msgs rc[%d]\n", rc);
      result = rc;
      break;
    }
  }
  return result;
}

// Copies the data into cache pages and sends each piece to the server. Returns len or a failure
// that may still be positive, which the callers pass through as_failure. When a later piece fails,
// the earlier ones have already been sent and stay in the cache.
int write_pages(dmc_file_t* df, const uint8_t* data, dmoff_t off, int len, bool sync) {
  if (invalid_slot(df)) return DM_ERR_INVALID_ARGS;
  dm_client_t* dc = df->dc;
  if (dc == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments: dmc(NULL)\n");
    return DM_ERR_INVALID_ARGS;
  }
  df->in_use = 1;
  if (len == 0) return 0;
  if (dc->fault != 0) return dc->fault;
  // Reads still under way must land first, or their older data could overwrite the bytes copied in
  // below.
  int rc = drain_reads(dc, df);
  if (rc != 0) return rc;
  const uint32_t psz = dc->pc->pg_sz;
  int done = 0;
  while (done < len) {
    // Each round handles the part of the range that lies in one page. With 4096-byte pages, 200
    // bytes at offset 4000 become 96 bytes at base 4000 of page 0, then 104 bytes at base 0 of
    // page 4096.
    const dmoff_t o = off + static_cast<dmoff_t>(done);
    const dmoff_t page_off = o - o % psz;
    const uint32_t base = static_cast<uint32_t>(o - page_off);
    const uint32_t n = std::min<uint32_t>(psz - base, static_cast<uint32_t>(len - done));
    pcache_ent_t* p = nullptr;
    for (int tries = 0;; ++tries) {
      // Pending requests hold references to their pages, so a full cache is waited out by handling
      // replies. Without the wait the page request below could come back null and fail the write.
      while (pcache_free_count(dc->pc) == 0) {
        rc = pump(dc);
        if (rc != 0) return rc;
        if (dc->fault != 0) return dc->fault;
      }
      p = pcache_get_page(dc->pc, df->f, page_off, psz, PCACHE_SYNC | PCACHE_WHOLE);
      if (p == nullptr) {
        DMLOG(dc, 3, "page allocation failed\n");
        return -12;
      }
      // The bytes before the piece: the server's, fetched, or zeros
      // beyond its end.
      if (p->usz >= base || page_off + p->usz >= df->stats.sz || tries == 2) break;
      // The page is let go before the wait for the server, so p must not be used after this; the
      // next round gets it again. The third round takes the page as it is, which limits a piece to
      // two fetches.
      pcache_freepg(dc->pc, p);
      pcache_unlock(p);
      rc = fetch_page(dc, df, page_off);
      if (rc != 0) return rc;
    }
    // Valid bytes run from 0 to usz without a hole. With usz 100, base 300 and n 50, bytes 100 to
    // 299 are zeroed and usz becomes 350; a page with usz 1000 keeps 1000.
    if (p->usz < base) std::memset(p->data + p->usz, 0, base - p->usz);
    std::memcpy(p->data + base, data + done, n);
    if (p->usz < base + n) p->usz = base + n;
    pcache_unlock(p);
    // The page reference is not dropped here as it is on the retry path: a pooled request has its
    // own page field for the reference it holds.
    rc = dm_rmt_write(dc, df, o, p, base, n, sync);
    if (rc != 0) {
      DMLOG(dc, 4, "remote write failed [%d]\n", rc);
      return rc;
    }
    // The size grows as soon as the piece has been sent, so that later reads, fetches and
    // dm_file_stat count the new bytes. The server's answering in order makes this hold for a
    // fetch sent afterwards.
    if (o + n > df->stats.sz) df->stats.sz = o + n;
    STDMSG_TRACE(1, "wrote f[%s] off[%lld] sz[%d]\n", df->f->name, static_cast<long long>(o), static_cast<int>(n));
    done += static_cast<int>(n);
  }
  return len;
}

// The locked, referenced page holding off, waiting for replies while it is
// being received. Null when it is not there (or broken).
pcache_ent_t* lookup_page_wait(dm_client_t* dc, dmc_file_t* df, dmoff_t page_off) {
  // A page marked PCE_AIO is still being filled, so its lock and reference are given up while
  // replies are handled. An absent page is waited for in the same way until nothing is queued. The
  // caller must drop both the reference and the lock of a page it gets.
  for (;;) {
    pcache_ent_t* p = pcache_lookup_page(dc->pc, df->f, page_off, 1, PCACHE_WHOLE);
    if (p != nullptr && !(p->state.load() & PCE_AIO)) return p;
    if (p != nullptr) {
      pcache_freepg(dc->pc, p);
      pcache_unlock(p);
    }
    if (!xcomm_has_queued(&dc->endp) || dc->fault != 0) {
      // Looks once more, because the page may have become ready between the lookup above and the
      // finding that nothing is queued.
      p = pcache_lookup_page(dc->pc, df->f, page_off, 1, PCACHE_WHOLE);
      if (p == nullptr) return nullptr;
      if (!(p->state.load() & PCE_AIO)) return p;
      DMLOG(dc, 4, "unexpected pce state, offset=%llu\n", static_cast<unsigned long long>(page_off));
      pcache_freepg(dc->pc, p);
      pcache_unlock(p);
      return nullptr;
    }
    if (pump(dc) != 0) return nullptr;
  }
}

// Read requests for [start, start + amount), each ending at a page boundary.
int request_range(dm_client_t* dc, dmc_file_t* df, dmoff_t start, uint64_t amount) {
  // With 4096-byte pages, start 5000 and amount 8000 give requests of 3192 bytes at 5000, 4096 at
  // 8192 and 712 at 12288. No request crosses a page, and an amount of 0 sends none.
  const uint32_t psz = dc->pc->pg_sz;
  dmoff_t o = start;
  const dmoff_t end = start + amount;
  while (o < end) {
    dmoff_t piece_end = std::min<dmoff_t>(o - o % psz + psz, end);
    int rc = dm_rmt_read(dc, df, o, static_cast<uint32_t>(piece_end - o));
    if (rc != 0) return rc;
    o = piece_end;
  }
  return 0;
}

// First asks for data ahead of the reader, then copies page by page from the cache, asking again
// for pages that are absent or too short. Returns the count, cut at the file size, 0 at or past
// the end, or a negative failure. A failure part way leaves buf partly filled.
int read_ra(dmc_file_t* df, uint8_t* buf, dmoff_t off, int len, unsigned char* digest) {
  dm_client_t* dc = df->dc;
  df->in_use = 1;
  if (len < 0 || static_cast<uint32_t>(len) > DM_MAX_READ) return DM_ERR_INVALID_LEN;
  if (dc->fault != 0) return dc->fault;
  const uint64_t sz = df->stats.sz;
  if (off >= sz) return 0;
  if (off + static_cast<uint64_t>(len) > sz) len = static_cast<int>(sz - off);
  if (len == 0) return 0;
  const uint32_t psz = dc->pc->pg_sz;
  const dmoff_t P = off - off % psz;
  if (df->ra_factor != 0) {
    // S is the page the reader has reached and E the end of what has been asked for. The next
    // lines ask for more when that range is empty or no longer than the window, or when this read
    // falls before S or runs past E.
    dmoff_t S = df->cl_ra_start, E = df->cl_ra_end;
    // Rounds up to whole pages, with one more when len is already a multiple: for 4096-byte pages,
    // 5000 gives 8192 and 4096 gives 8192 too.
    uint64_t A = (static_cast<uint64_t>(len) + psz) / psz * psz;
    // Data asked for ahead stays within half the cache from the page being
    // read: beyond that, pages arriving would push out the ones about to
    // be read, which are then fetched again one by one.
    const uint64_t window = dc->cache_sz / 2;
    if (E <= S || E - S <= window || P < S || E < P + A) {
      dmoff_t start;
      if (df->ra_started) {
        // A read outside the range asked for, such as after a seek, starts afresh at its own page;
        // otherwise the request continues at E, so nothing is asked for twice.
        start = (P < S || E < P) ? P : E;
      } else {
        start = P;
        df->ra_started = 1;
        // Only the first request after an open is multiplied; later ones add about as much as each
        // read uses up.
        A *= df->ra_factor;
      }
      uint64_t amount = start < sz ? std::min<uint64_t>(A, sz - start) : 0;
      // Take 4096-byte pages, a 524288-byte cache, factor 4 and a large file. A first read of
      // 65536 at 0 wants 278528 bytes and is cut to the window of 262144. The next, at 65536,
      // starts at 262144 and may add 65536, which keeps the end one window ahead of the reader.
      // The comparison keeps the unsigned difference from wrapping when start already lies past
      // the window.
      amount = std::min<uint64_t>(amount, P + window > start ? P + window - start : 0);
      int rc = request_range(dc, df, start, amount);
      if (rc != 0) return as_failure(rc);
      df->cl_ra_end = start + amount;
    }
  }
  md5_ctx_t whole;
  md5_ctx_init(&whole);
  int copied = 0;
  while (copied < len) {
    const dmoff_t o = off + static_cast<dmoff_t>(copied);
    const dmoff_t page_off = o - o % psz;
    const uint32_t base = static_cast<uint32_t>(o - page_off);
    const uint32_t n = std::min<uint32_t>(psz - base, static_cast<uint32_t>(len - copied));
    pcache_ent_t* p = nullptr;
    for (int tries = 0; tries < 3; ++tries) {
      p = lookup_page_wait(dc, df, page_off);
      // Present but without the bytes asked for, which the server has:
      // ask again (the reply carries every write sent before it).
      if (p != nullptr && (p->usz >= base + n || page_off + p->usz >= sz)) break;
      if (p != nullptr) {
        pcache_freepg(dc->pc, p);
        pcache_unlock(p);
        p = nullptr;
      }
      int rc = request_range(dc, df, page_off, std::min<uint64_t>(psz, sz - page_off));
      // Waits until the data has landed, so that the next lookup finds the page filled and not
      // merely requested.
      if (rc == 0) rc = drain_reads(dc, df);
      if (rc != 0) return as_failure(rc);
    }
    // Three rounds brought no usable page. An error recorded by a failed read says more than
    // DM_ERR_NOPAGE, so it is reported first.
    if (p == nullptr) {
      int e = dm_take_error(dc, df);
      return e != 0 ? as_failure(e) : DM_ERR_NOPAGE;
    }
    if (dm_get_checksums() && p->usz > 0) {
      unsigned char d[16];
      md5_buffer(p->data, static_cast<int>(p->usz), d);
      char exp[33], rec[33];
      md5_digest_hex(p->digest, exp);
      md5_digest_hex(d, rec);
      if (std::memcmp(d, p->digest, 16) != 0) {
        DMLOG(dc, 5, "md5 digest did not match: file_name = %s, offset = %llu, exp_digest = %s, rec_digest = %s\n",
              df->f->name, static_cast<unsigned long long>(base), exp, rec);
      } else {
        DMLOG(dc, 7, "file_name = %s, offset = %llu, data digest = %s\n", df->f->name,
              static_cast<unsigned long long>(base), rec);
      }
    }
    // Bytes the server did not have (the file shrank meanwhile) read as zeros.
    uint32_t have = p->usz > base ? std::min(n, p->usz - base) : 0;
    std::memcpy(buf + copied, p->data + base, have);
    std::memset(buf + copied + have, 0, n - have);
    // A page read to its end is done with: reused before the read-ahead
    // pages that wait for their turn.
    if (base + n == psz) {
      pcache_freepg_head(dc->pc, p);
    } else {
      pcache_freepg(dc->pc, p);
    }
    pcache_unlock(p);
    // The digest runs over what the caller receives, zeros included, and not over the cached
    // pages.
    if (digest != nullptr && dm_get_checksums()) md5_ctx_update(&whole, buf + copied, static_cast<int>(n));
    copied += static_cast<int>(n);
    // Rounded down, so a partly read page stays inside the range: reading up to 5000 leaves the
    // start at 4096, and reading up to 8192 moves it to 8192.
    df->cl_ra_start = (o + n) - (o + n) % psz;
  }
  // Only a read that gets this far fills digest; early returns, failures and switched-off
  // checksums leave it untouched.
  if (digest != nullptr && dm_get_checksums()) md5_ctx_final(&whole, digest);
  return len;
}

}  // namespace

// The caller must have closed the shadow file and set f to null first, because valid() looks at f
// alone.
void dm_client_file_put(dm_client_t* dc, dmc_file_t* df) {
  OstLock g(&dc->mutex);
  df->next = nullptr;
  df->dc = nullptr;
  if (dc->free_tail) dc->free_tail->next = df; else dc->free_head = df;
  dc->free_tail = df;
  dc->free_file_cnt++;
}

namespace {

// Sends the open request and takes over the handle, attributes and size from the reply. Slot and
// shadow file must already be set up; on failure both are left for dm_file_open to undo. The
// result may be a positive server status.
int rmt_open(dm_client_t* dc, const char* path, dmc_file_t* df, int flags) {
  if (dc == nullptr || path == nullptr || df == nullptr || df->f == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments dmc(%p), fname(%p), df(%p), df->f(%p)\n",
           static_cast<void*>(dc), static_cast<const void*>(path), static_cast<void*>(df),
           df ? static_cast<void*>(df->f) : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  // Marks the file for the space reservations of dm_file_write. The flag is only added here, so
  // dm_file_open has to clear flags beforehand.
  if (flags & (O_CREAT | O_SYNC)) df->flags |= DMC_FILE_RESERVE;
  df->cl_ra_start = df->cl_ra_end = 0;
  df->ra_started = 0;
  uint32_t mode = 0;
  if ((flags & O_ACCMODE) == O_RDWR) mode |= DM_MODE_RDWR;
  if (flags & O_CREAT) {
    mode += (flags & O_TRUNC) ? DM_MODE_CREAT | DM_MODE_TRUNC : DM_MODE_CREAT;
  } else if (flags & O_TRUNC) {
    mode += DM_MODE_TRUNC;
  }
  if (flags == 0) mode += DM_MODE_RDONLY;
  dm_open_t o{};
  o.hdr.cmd = DM_CMD_OPEN;
  // There is no server handle yet. Requests that name a path instead of an open file carry the
  // same 0xFFFF in the upper half of their handle.
  o.hdr.server_fh = 0xFFFF;
  o.hdr.client_slot = df->slot;
  o.attr[0] = static_cast<uint32_t>(df->f->st.st_uid);
  o.attr[1] = static_cast<uint32_t>(df->f->st.st_gid);
  o.attr[2] = df->stats.attr1;
  o.attr[3] = df->stats.attr2;
  o.attr_size = df->stats.sz;
  o.x = mode;
  std::vector<uint8_t> req(48);
  dm_encode_open(nullptr, req.data(), &o);
  put_path(&req, path);
  dm_msg_hdr_t rh{};
  std::vector<uint8_t> rest;
  int rc = dm_exchange(dc, req, &rh, &rest);
  if (rc != 0) return rc;
  if (rh.len_l_or_status != 0) {
    DMLOG(dc, 4, "dm_open_req[%s] failed - [%d]\n", df->f->name, rh.len_l_or_status);
    return rh.len_l_or_status;
  }
  // The slot in the reply goes into the handle below, so a reply for another slot, or one too
  // short to decode, is treated as a breach and shuts the connection down.
  if (rest.size() < 32 || rh.client_slot != df->slot) {
    DMLOG(dc, 3, "open reply of %zu bytes for slot %u\n", rest.size(), rh.client_slot);
    return dm_peer_fault(dc, nullptr, DM_ERR_BADMSG);
  }
  // dm_exchange has already split off the 16-byte header, but dm_decode_open expects a whole
  // message, so zeros take its place. The real header fields are read from rh.
  std::vector<uint8_t> full(16, 0);
  full.insert(full.end(), rest.begin(), rest.begin() + 32);
  dm_decode_open(nullptr, full.data(), &o);
  // Server handle in the upper half, client slot in the lower: server_fh 9 and slot 3 give
  // 0x00090003.
  df->handle = static_cast<uint32_t>(rh.server_fh) << 16 | rh.client_slot;
  df->stats = {o.attr[0], o.attr[1], o.attr[2], o.attr[3], o.attr_size};
  df->f->st.st_size = static_cast<off_t>(o.attr_size);
  STDMSG_TRACE(1, "dm_open_req[%s] ok\n", df->f->name);
  return 0;
}

int check_xattr_args(dm_client_t* dc, dmc_file_t* df, const char* path, const char* name, const void* value,
                     size_t len) {
  // True when both are given or both are missing: an attribute call names its target by open file
  // or by path, never by both.
  if ((df == nullptr) == (path == nullptr)) {
    DMLOG(dc, 3, "Invalid Arguments: df(%p), fname(%p)\n", static_cast<void*>(df), static_cast<const void*>(path));
    return DM_ERR_INVALID_ARGS;
  }
  if (name == nullptr || value == nullptr || len == 0) {
    DMLOG(dc, 3, "Invalid Arguments: attr_name(%p), attr_value(%p),  value_len(%zd)\n",
          static_cast<const void*>(name), value, static_cast<ssize_t>(len));
    return DM_ERR_INVALID_ARGS;
  }
  if (path != nullptr && std::strlen(path) > DM_PATH_MAX) {
    DMLOG(dc, 3, "Invalid Arguments: fname(%p) is too long (%d)\n", static_cast<const void*>(path),
          static_cast<int>(std::strlen(path)));
    return DM_ERR_INVALID_ARGS;
  }
  if (df != nullptr && !valid(df)) return DM_ERR_INVALID_ARGS;
  return 0;
}

// Lays out the header, the 32-bit value length, the path if there is one, and the name, both
// strings ending in a zero. A set request adds the value after that; for a get, the length is the
// room the caller has.
std::vector<uint8_t> xattr_req(uint8_t cmd, dmc_file_t* df, const char* path, const char* name, uint32_t len) {
  std::vector<uint8_t> v(16);
  dm_encode_req_hdr(v.data(), cmd, 0, df != nullptr ? df->handle : 0xFFFF0000u, 0);
  put32(&v, len);
  if (path != nullptr) put_path(&v, path);
  v.insert(v.end(), name, name + std::strlen(name) + 1);
  return v;
}

}  // namespace

// Takes a slot, gives it a local shadow file as backing for its cached pages, then opens the file
// on the server. Each failure undoes the steps before it, so the slot returns to the list and the
// caller gets null with the reason in *errp, which can be a positive server status.
dmc_file_t* dm_file_open(dm_client_t* dc, const char* path, int flags, int* errp) {
  if (dc == nullptr || errp == nullptr || path == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments dc(%p), errp(%p)\n", static_cast<void*>(dc),
           static_cast<void*>(errp));
    if (errp != nullptr) *errp = DM_ERR_INVALID_ARGS;
    return nullptr;
  }
  dmc_file_t* df = file_get(dc);
  if (df == nullptr) {
    DMLOG(dc, 4, "dm_client_file_get failed\n");
    *errp = DM_ERR_NOFILES;
    return nullptr;
  }
  // The slot may have served another file, so its state is reset by hand; rmt_open resets the
  // read-ahead range.
  df->reserve_left = 0;
  df->flags = 0;
  df->ra_factor = static_cast<uint32_t>(dm_get_read_ahead_mb());
  df->stats = {};
  df->in_use = 0;
  df->rd_pending = 0;
  df->handle = 0;
  // A fresh name in the client's private directory, made exclusively.
  std::string name = std::string(dc->shadow_dir) + "/shadowXXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) {
    DMLOG(dc, 4, "cannot create a shadow file in %s: %s\n", dc->shadow_dir, strerror(errno));
    dm_client_file_put(dc, df);
    *errp = FILE_ERR_OPEN;
    return nullptr;
  }
  // mkstemp only serves to claim the name. file_io_open opens the file again by that name, so the
  // unlink has to come after it.
  close(fd);
  DMLOG(dc, 6, "Creating shadow file %s for file %s\n", name.c_str(), path);
  int err = 0;
  df->f = file_io_open(name.c_str(), 0, O_RDWR, &err);
  // Unlinked at once: it lives on as an open anonymous file.
  if (unlink(name.c_str()) == 0) {
    DMLOG(dc, 6, "Deleting shadow file %s for file %s, status %d\n", name.c_str(), path, 0);
  } else {
    DMLOG(dc, 6, "Deleting shadow file %s for file %s failed, errno %d: %s\n", name.c_str(), path, errno,
          strerror(errno));
  }
  if (df->f == nullptr) {
    DMLOG(dc, 4, "file_io_open (%s) failed [%d] errno=%d:%s\n", name.c_str(), err, errno, strerror(errno));
    dm_client_file_put(dc, df);
    *errp = err;
    return nullptr;
  }
  df->dc = dc;
  int rc = rmt_open(dc, path, df, flags);
  if (rc != 0) {
    file_io_close(df->f);
    df->f = nullptr;
    dm_client_file_put(dc, df);
    if (rc != DM_ERR_NOFILES) DMLOG(dc, 4, "dm_rmt_open failed for %s, dm_error:%s\n", path, file_error_string(rc));
    *errp = rc;
    return nullptr;
  }
  DMLOG(dc, 7, "dc = %p, file name = %s\n", static_cast<void*>(dc), path);
  *errp = 0;
  return df;
}

// Once past the argument checks, the slot is released whatever the server answers, so df must not
// be used again even when an error comes back.
int dm_file_close(dmc_file_t* df) {
  if (invalid_slot(df)) return DM_ERR_INVALID_ARGS;
  dm_client_t* dc = df->dc;
  if (dc == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments: dc(NULL)\n");
    return DM_ERR_BADFILE;
  }
  int result = wait_pending(dc);
  int rc = sync_or_close(dc, df, DM_CMD_CLOSE);
  // A negative error from the wait came first and is kept over the close's own.
  if (rc != 0 && result >= 0) result = rc;
  if (rc == 0 && result == 0) result = dm_take_error(dc, df);
  release_file(dc, df);
  return result;
}

// Waits for outstanding requests, then has the server sync the file, which stays open. The
// exchange's error is preferred to one from the wait.
int dm_file_sync(dmc_file_t* df) {
  if (invalid_slot(df) || df->dc == nullptr) return DM_ERR_INVALID_ARGS;
  int rc = wait_pending(df->dc);
  int s = sync_or_close(df->dc, df, DM_CMD_SYNC);
  return s != 0 ? s : rc;
}

int dm_file_sync_release(dmc_file_t* df) {
  if (invalid_slot(df) || df->dc == nullptr) return DM_ERR_INVALID_ARGS;
  dm_client_t* dc = df->dc;
  int rc = wait_pending(dc);
  int s = sync_or_close(dc, df, DM_CMD_SYNC_RELEASE);
  // A failed exchange gives the slot back here, so df must not be closed afterwards. Otherwise the
  // file stays open and still needs dm_file_close.
  if (s != 0) {
    release_file(dc, df);
    return s;
  }
  return rc;
}

int dm_file_delete(dm_client_t* dc, const char* path) {
  if (dc == nullptr || path == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments: dc(NULL)\n");
    return DM_ERR_INVALID_ARGS;
  }
  if (dc->fault != 0) return dc->fault;
  std::vector<uint8_t> req = header_only(DM_CMD_DELETE, 0xFFFF0000u);
  put_path(&req, path);
  dm_msg_hdr_t rh{};
  std::vector<uint8_t> rest;
  int rc = dm_exchange(dc, req, &rh, &rest);
  if (rc != 0) return rc;
  if (rh.len_l_or_status != 0) {
    DMLOG(dc, 4, "dm_delete_req[%s] failed - [%d]\n", path, rh.len_l_or_status);
    return rh.len_l_or_status;
  }
  STDMSG_TRACE(1, "dm_delete_req[%s] ok\n", path);
  return 0;
}

// Everything but the size comes from the local shadow file's record. The size is the client's own
// count, which includes writes already sent.
int dm_file_stat(dmc_file_t* df, struct stat* st) {
  if (invalid_slot(df) || st == nullptr) return DM_ERR_INVALID_ARGS;
  *st = df->f->st;
  st->st_size = static_cast<off_t>(df->stats.sz);
  return 0;
}

int dm_file_write(dmc_file_t* df, const void* data, dmoff_t off, int len) {
  // write_pages returns on a bad slot before it looks at the data; it is called here just for its
  // log line and error code.
  if (!valid(df) || df->dc == nullptr) return write_pages(df, nullptr, off, len, false);
  dm_client_t* dc = df->dc;
  if (len < 0 || (len > 0 && data == nullptr)) return DM_ERR_INVALID_ARGS;
  if (off + static_cast<uint64_t>(len) > DM_MAX_OFFSET) {
    DMLOG(dc, 4, "Invalid Offset: off=%llu\n", static_cast<unsigned long long>(off));
    return DM_ERR_INVALID_LEN;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  int rc;
  if (!(df->flags & DMC_FILE_RESERVE) || dc->pref_reserve_mb == 0) {
    rc = write_pages(df, bytes, off, len, false);
  } else {
    const uint64_t step = static_cast<uint64_t>(dc->pref_reserve_mb) * 1048576u;
    // With a reservation of 1 MB, a first write of 65536 bytes goes out with sync set and leaves
    // 983040. The next 15 use that up without sync, and the 17th finds 0 left and sets sync again.
    // A failed write leaves the count as it was.
    if (df->reserve_left < static_cast<uint64_t>(len)) {
      rc = write_pages(df, bytes, off, len, true);
      if (rc == len) df->reserve_left += step - static_cast<uint64_t>(len);
    } else {
      rc = write_pages(df, bytes, off, len, false);
      if (rc == len) df->reserve_left -= static_cast<uint64_t>(len);
    }
  }
  if (rc != len) {
    rc = as_failure(rc);
    DMLOG(dc, 4, "off=%llu, len=%d failed [rc=%d]\n", static_cast<unsigned long long>(off), len, rc);
    return rc;
  }
  return len;
}

// Each piece goes out with sync set, and the reservation count is neither read nor changed. A
// closed or null slot is caught in write_pages.
int dm_file_write_sync(dmc_file_t* df, const void* data, dmoff_t off, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return DM_ERR_INVALID_ARGS;
  if (off + static_cast<uint64_t>(len) > DM_MAX_OFFSET) return DM_ERR_INVALID_LEN;
  int rc = write_pages(df, static_cast<const uint8_t*>(data), off, len, true);
  return rc == len ? rc : as_failure(rc);
}

// Checks the pointers that read_ra uses without testing; read_ra itself refuses a negative or too
// large len. A null buf is accepted only when there is nothing to copy.
int dm_read_ra(dmc_file_t* df, void* buf, dmoff_t off, int len, unsigned char* digest) {
  if (invalid_slot(df)) return DM_ERR_INVALID_ARGS;
  if (df->dc == nullptr || df->dc->pc == nullptr || (buf == nullptr && len > 0)) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments dc(%p), dc->pc(%p)\n", static_cast<void*>(df->dc),
           df->dc ? static_cast<void*>(df->dc->pc) : nullptr);
    return DM_ERR_INVALID_ARGS;
  }
  int rc = read_ra(df, static_cast<uint8_t*>(buf), off, len, digest);
  if (rc < 0)
    DMLOG(df->dc, 4, "off=%llu, len=%d failed [%d]\n", static_cast<unsigned long long>(off), len, rc);
  return rc;
}

int dm_set_xattr(dm_client_t* dc, dmc_file_t* df, const char* path, const char* name, const void* value,
                 size_t len) {
  if (dc == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Arguments: dmc(NULL)\n");
    return DM_ERR_INVALID_ARGS;
  }
  int rc = check_xattr_args(dc, df, path, name, value, len);
  if (rc != 0) return rc;
  if (dc->fault != 0) return dc->fault;
  std::vector<uint8_t> req = xattr_req(DM_CMD_SET_XATTR, df, path, name, static_cast<uint32_t>(len));
  const uint8_t* v = static_cast<const uint8_t*>(value);
  req.insert(req.end(), v, v + len);
  dm_msg_hdr_t rh{};
  std::vector<uint8_t> rest;
  rc = dm_exchange(dc, req, &rh, &rest);
  if (rc != 0) return rc;
  if (rh.len_l_or_status != 0) {
    DMLOG(dc, 4, "dm_set_xattr_req failed - [%d]\n", rh.len_l_or_status);
    return rh.len_l_or_status;
  }
  STDMSG_TRACE(1, "dm_set_xattr_req ok\n");
  return 0;
}

int dm_get_xattr(dm_client_t* dc, dmc_file_t* df, const char* path, const char* name, void* value, size_t* len) {
  if (dc == nullptr) {
    dm_log(nullptr, __LINE__, 3, "Invalid Argument: dmc(NULL)\n");
    return DM_ERR_INVALID_ARGS;
  }
  // A null len counts as length 0 and is refused by the check, so *len may be read freely below.
  int rc = check_xattr_args(dc, df, path, name, value, len != nullptr ? *len : 0);
  if (rc != 0) return rc;
  if (dc->fault != 0) return dc->fault;
  std::vector<uint8_t> req = xattr_req(DM_CMD_GET_XATTR, df, path, name, static_cast<uint32_t>(*len));
  dm_msg_hdr_t rh{};
  std::vector<uint8_t> rest;
  rc = dm_exchange(dc, req, &rh, &rest);
  if (rc != 0) return rc;
  if (rest.size() < 4) return dm_peer_fault(dc, nullptr, DM_ERR_BADMSG);
  // The value's length leads the body even when the status is an error, so it is read before the
  // status is looked at.
  const uint32_t vlen = get32(rest.data());
  if (rh.len_l_or_status != 0) {
    DMLOG(dc, 4, "dm_get_xattr_req failed - [%d]\n", rh.len_l_or_status);
    // Tells the caller how much room the value needs, so that it can retry with a larger buffer.
    // Other failures leave *len alone.
    if (rh.len_l_or_status == ERANGE) *len = vlen;
    return rh.len_l_or_status;
  }
  // The length must match the bytes received and also fit the caller's buffer before anything is
  // copied: a value of 10 bytes needs a body of exactly 14 and *len of at least 10.
  if (rest.size() != 4 + static_cast<size_t>(vlen) || vlen > *len) {
    DMLOG(dc, 3, "get xattr reply of %zu bytes for a value of %u\n", rest.size(), vlen);
    return dm_peer_fault(dc, nullptr, DM_ERR_BADMSG);
  }
  std::memcpy(value, rest.data() + 4, vlen);
  *len = vlen;
  STDMSG_TRACE(1, "dm_get_xattr_req ok\n");
  return 0;
}
