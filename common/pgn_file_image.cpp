#include "common/pgn_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgn_mi.h"
#include "common/pgnbfst.h"
#include "common/pgnconfig.h"
#include "inc/common/pgn_context.h"
#include "lib/ost_mi.h"

namespace {

constexpr uint32_t kOpenFlagsBase =
    PGNBFST_FLAG_OP_STATS | PGNBFST_FLAG_ACCEL_STATS | PGNBFST_FLAG_OST_SERVER | PGNBFST_FLAG_ADMIN_ALERTS;
constexpr uint32_t kOpenFlagsTls = PGNBFST_FLAG_ENCRYPTED | PGNBFST_FLAG_TLS;
// The smallest window a cache gets when DATA_CACHE_LIMIT is used up.
constexpr uint64_t kCacheFloor = 1u << 20;
// The most the kernel asks for at once: how far from the last read's end
// a read still counts as going on in order (the kernel's requests of one
// sequential reader may overtake each other).
constexpr uint64_t kInOrderSlack = 128u << 10;
// Windows a file's writers keep aside besides the one being written.
constexpr size_t kMoreWriteRuns = 3;
// Ranges one BLOB gathers from writes that jump: each becomes an extent
// when the BLOB is completed, so this bounds the extents a flush records
// (many in flight at once, see finish). Reading such a file switches BLOBs at
// every extent that lies in another one, so fewer, fuller BLOBs read faster.
constexpr uint32_t kGatheredRanges = 4096;
constexpr uint32_t kIoPathBlobStore = 16;
constexpr int32_t kByHandle = 1;
constexpr uint32_t kAccessExclusive = 4;  // MI_OPEN_FILE_V2: fail when the file exists

// Sends one request on the handle's own session; never reconnects. Gives
// the transport result, else the reply's status (first field of `rep`).
template <typename Rep>
int send_once(image_handle* ih, uint32_t id, void* req, Rep* rep) {
  int rc = miSendRequest(ih->session->client(), id, req, rep);
  int status = rc != 0 ? rc : rep->status;
  miFreeReply(id, rep);
  return status;
}

// The flush step: makes everything written through the handle reach the
// server. Caller holds ih->mutex.
int flush_step(image_handle* ih) {
  ih->size = -1;
  int b = 0;
  if (ih->write_cache != nullptr) {
    b = write_behind_cache_flush_gp(ih->write_cache);
    if (b != 0) PGN_LOG(3, "Write Behind Cache flush failed: %s\n", pgn_strerror(b));
  }
  if (ih->bfst_state != nullptr) {
    // Full BLOBs completed by the writes may still be having their extents
    // recorded: they are waited for, what is stored counts only then.
    int c = pgnbfst_store_in_progress(ih->bfst_state) ? finish_blob_in_image_gp(ih) : 0;
    if (int w = pgnbfst_wait_completions(ih->bfst_state); c == 0) c = w;
    if (c != 0) {
      PGN_LOG(3, "Finish store failed: %s\n", pgn_strerror(c));
      return map_mi_error(b != 0 ? b : c);
    }
  }
  return map_mi_error(b);
}

// MI_CLOSE_FILE for the handle's file id, once on its session. 0 or the
// code that failed, logged.
int close_on_server(image_handle* ih) {
  mi_close_file_req req{};
  req.flags = 0;
  req.handle = ih->file_id;
  mi_status_u32_reply rep{};
  int rc = miSendRequest(ih->session->client(), MI_CLOSE_FILE, &req, &rep);
  int status = rep.status;
  miFreeReply(MI_CLOSE_FILE, &rep);
  int err = rc != 0 ? rc : status;
  if (rc != 0) PGN_LOG(3, "Message(MI_CLOSE_FILE) send failed: %s\n", pgn_strerror(rc));
  else if (status != 0) PGN_LOG(3, "Received error from server: %s\n", pgn_strerror(status));
  if (err != 0) PGN_LOG(3, "mi_close_file() failed: %s\n", pgn_strerror(err));
  return err;
}

// Removes the file an open made before it failed, once on the handle's
// session; a failure is only logged (the open has failed already).
void remove_made_file(image_handle* ih, const std::string& server_path) {
  mi_path_req req{const_cast<char*>(server_path.c_str())};
  mi_status_reply rep{};
  int status = send_once(ih, MI_UNLINK, &req, &rep);
  if (status != 0) {
    PGN_LOG(3, "Failed to remove '%s' after its create failed: %s\n", ih->path.c_str(), pgn_strerror(status));
  } else {
    PGN_LOG(4, "Removed '%s' again: the open that created it failed.\n", ih->path.c_str());
  }
}

void* new_cell(image_handle* ih) {
  auto** cell = static_cast<image_handle**>(std::calloc(1, sizeof(image_handle*)));
  if (cell != nullptr) *cell = ih;
  return cell;
}

// A window of the configured size, or a smaller one when DATA_CACHE_LIMIT
// is used up by other open files.
uint64_t cache_window(image_handle* ih, int32_t configured) {
  uint64_t want = static_cast<uint64_t>(configured);
  uint64_t got = data_cache_take(want, std::min(want, kCacheFloor));
  ih->cache_budget += got;
  if (got < want) {
    PGN_LOG(4, "DATA_CACHE_LIMIT reached: a cache of '%s' gets %llu of %llu bytes.\n", ih->path.c_str(),
            static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
  }
  return got;
}

void free_caches(image_handle* ih) {
  if (ih->write_cache != nullptr) write_behind_cache_free_gp(ih->write_cache);
  if (ih->read_cache != nullptr) read_ahead_cache_free_gp(ih->read_cache);
  for (read_ahead_cache_t*& c : ih->more_read_caches) {
    if (c != nullptr) read_ahead_cache_free_gp(c);
    c = nullptr;
  }
  ih->write_cache = nullptr;
  ih->read_cache = nullptr;
  data_cache_give(ih->cache_budget);
  ih->cache_budget = 0;
}

int make_read_cache(image_handle* ih, read_ahead_cache_t** out) {
  void* cell = new_cell(ih);
  int err = cell == nullptr ? ENOMEM
                            : read_ahead_cache_create_gp(cache_window(ih, pgn_config().read_cache_size),
                                                         pgn_bfst_read_cb, cell, out);
  // Writes and truncates invalidate the cache before they touch the data
  // path, and close frees it first: what a running prefetch needs.
  if (err == 0) err = read_ahead_cache_enable_prefetch_gp(*out);
  // Large windows come over several connections: served part by part.
  if (err == 0) err = read_ahead_cache_serve_parts_gp(*out, pgn_bfst_parts_cb);
  // A random read fetches what it asks for, not a whole window.
  if (err == 0) err = read_ahead_cache_short_jumps_gp(*out, kInOrderSlack);
  if (err == 0 && ih->known_size >= 0) err = read_ahead_cache_known_end_gp(*out, static_cast<uint64_t>(ih->known_size));
  return err;
}

// Reads of the file a window may go without before a reader without one
// takes it.
constexpr uint64_t kWindowIdleReads = 4 * (image_handle::kMoreReadCaches + 1);

// The read-ahead cache for a read at offset: one whose window holds it, or
// whose reader goes on there, or that was never read; else a new one while
// there is room for one, else the least recently used once it has gone
// kWindowIdleReads reads unread. Null without caches, or for a read to be
// served without a window.
read_ahead_cache_t* read_cache_for(image_handle* ih, uint64_t offset, uint64_t length) {
  if (ih->read_cache == nullptr) return nullptr;
  read_ahead_cache_t* caches[image_handle::kMoreReadCaches + 1] = {ih->read_cache};
  for (size_t i = 0; i < image_handle::kMoreReadCaches; ++i) caches[i + 1] = ih->more_read_caches[i];
  // Among caches that follow the read the last used keeps it (two windows
  // may hold one offset); among the others the least recently used.
  size_t pick = 0;
  int best = -1;
  for (size_t i = 0; i < std::size(caches); ++i) {
    if (caches[i] == nullptr) continue;
    const int follows = ih->read_cache_used[i] == 0 ? 1 : read_ahead_cache_follows_gp(caches[i], offset, length);
    const bool later = ih->read_cache_used[i] > ih->read_cache_used[pick];
    if (follows > best || (follows == best && (follows > 0 ? later : !later))) {
      best = follows;
      pick = i;
    }
  }
  if (best == 0) {
    bool made_one = false;
    for (size_t i = 1; i < std::size(caches); ++i) {
      if (caches[i] != nullptr) continue;
      read_ahead_cache_t*& made = ih->more_read_caches[i - 1];
      if (make_read_cache(ih, &made) == 0) {
        pick = i;
        caches[i] = made;
        made_one = true;
      } else if (made != nullptr) {
        read_ahead_cache_free_gp(made);
        made = nullptr;
      }
      break;
    }
    // Every window is another reader's, and the least recently used one was
    // read lately: this read goes without one. Taking it would have its
    // reader take the next one back, and with more readers than windows
    // going round, every read would refill a window.
    if (!made_one && ih->reads - ih->read_cache_used[pick] < kWindowIdleReads) {
      ++ih->reads;
      return nullptr;
    }
  }
  ih->read_cache_used[pick] = ++ih->reads;
  return caches[pick];
}

// The file's size as just seen (under mutex); nothing while bytes written
// through the handle are not yet stored (the server's size is behind).
void know_size(image_handle* ih, uint64_t size) {
  if (ih->size >= 0 || size > static_cast<uint64_t>(INT64_MAX)) return;
  ih->known_size = static_cast<int64_t>(size);
  read_ahead_cache_known_end_gp(ih->read_cache, size);
  for (read_ahead_cache_t* c : ih->more_read_caches) read_ahead_cache_known_end_gp(c, size);
}

void forget_size(image_handle* ih) {
  ih->known_size = -1;
  read_ahead_cache_known_end_gp(ih->read_cache, UINT64_MAX);
  for (read_ahead_cache_t* c : ih->more_read_caches) read_ahead_cache_known_end_gp(c, UINT64_MAX);
}

void invalidate_read_caches(image_handle* ih, uint64_t offset, uint64_t length) {
  ih->known_size = -1;
  ++ih->generation;
  read_ahead_cache_invalidate_gp(ih->read_cache, offset, length);
  for (read_ahead_cache_t* c : ih->more_read_caches) {
    if (c != nullptr) read_ahead_cache_invalidate_gp(c, offset, length);
  }
}

// Bytes written through the handle were lost: its writes, reads, flushes
// and syncs say so until it is closed.
int lost_write(image_handle* ih) { return ih->bfst_state != nullptr ? pgnbfst_write_error(ih->bfst_state) : 0; }

// The flush step, then any loss of bytes written before it: what a read, a
// flush or a sync must hear before it goes on. Bytes a failed store or
// completion lost were acknowledged to their writer; the server holds what
// was there before them, which is not the file any more.
int flush_and_check(image_handle* ih) {
  int e = flush_step(ih);
  return e != 0 ? e : lost_write(ih);
}

// ---- Reads that jump ----
//
// A read that lies in no window and follows no reader (random access: a
// database, a disk image) goes straight to the file over a connection of
// the handle's own, a side reader, after the handle's mutex is let go:
// several such reads of one file run at once, and none waits behind
// another's fetch. Only what the read asks for is fetched. Before it lets
// the mutex go the read has flushed what was written before it, as every
// read does; a write that comes while it runs bumps the handle's
// generation, and a side reader whose extents were looked up under an
// older one forgets them before its next read. A side read that fails is
// made again the usual way, under the mutex.

// Side readers a file keeps at most; more readers at once wait for one.
constexpr size_t kSideReaders = 4;
// Longer reads go through the windows (a large read is a sequential one).
constexpr uint64_t kSideReadMost = 128u << 10;

}  // namespace

struct side_reader {
  pgnbfst_image shadow;     // the data path's view of the file over this connection
  uint64_t generation = 0;  // the handle's when its extents were looked up
};

struct side_reader_pool {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m.
  std::vector<side_reader*> idle;  // connected and free
  size_t count = 0;                // made and not ended, idle or in use
  bool refused = false;            // a connection could not be had: none are made any more
};

namespace {

// A free side reader: an idle one, else a new one while the file has fewer
// than kSideReaders, else the next one let go. Null when none can be had
// (the read goes the usual way). Without the handle's mutex.
side_reader* take_side_reader(image_handle* ih, side_reader_pool* pool, const std::string& path,
                              uint64_t blob_length_limit) {
  {
    std::unique_lock<std::mutex> g(pool->m);
    for (;;) {
      if (!pool->idle.empty()) {
        side_reader* r = pool->idle.back();
        pool->idle.pop_back();
        return r;
      }
      if (pool->count < kSideReaders && !pool->refused) break;
      if (pool->count == 0) return nullptr;
      pool->cv.wait(g);
    }
    ++pool->count;
  }
  auto* r = new (std::nothrow) side_reader;
  if (r != nullptr) {
    r->shadow.file_id = ih->file_id.load();
    r->shadow.mi_client = ih->mi_client;
    r->shadow.flags = ih->flags;
    r->shadow.io_path = ih->io_path;
    r->shadow.path = path;
    pgnbfst_initialize_gp(&r->shadow, blob_length_limit);
    // A busy server is not waited for: the read goes the usual way.
    if (r->shadow.bfst_state != nullptr && pgnbfst_connect_new_session_gp(&r->shadow, false) == 0) return r;
    if (r->shadow.bfst_state != nullptr) pgnbfst_finalize_gp(&r->shadow);
    delete r;
  }
  PGN_LOG(LOG_DEBUG, "No further BFST connection for random reads of '%s'; reading one at a time.\n", path.c_str());
  std::lock_guard<std::mutex> g(pool->m);
  --pool->count;
  pool->refused = true;
  pool->cv.notify_all();
  return nullptr;
}

// Without tell_server (a handle destroyed without a close) nothing is sent
// and a reader's open retrieve is left as the handle's own is.
void end_side_reader(side_reader* r, bool tell_server = true) {
  if (!tell_server && pgnbfst_retrieve_in_progress(r->shadow.bfst_state)) return;
  if (tell_server) pgnbfst_disconnect_gp(&r->shadow);
  pgnbfst_finalize_gp(&r->shadow);
  delete r;
}

// Gives a side reader back: kept for the next read, or ended after a
// failure (the next read makes a new one).
void give_side_reader(side_reader_pool* pool, side_reader* r, bool healthy) {
  if (!healthy) end_side_reader(r);
  std::lock_guard<std::mutex> g(pool->m);
  if (healthy) {
    pool->idle.push_back(r);
  } else {
    --pool->count;
  }
  pool->cv.notify_all();
}

// Ends every side reader (their connections kept idle for other files when
// healthy). Caller holds ih->mutex; no read is in flight (the kernel
// releases a file only after its reads are answered), but one that is
// would be waited for.
void end_side_readers(image_handle* ih, bool tell_server = true) {
  side_reader_pool* pool = ih->side_readers;
  if (pool == nullptr) return;
  std::vector<side_reader*> readers;
  {
    std::unique_lock<std::mutex> g(pool->m);
    pool->cv.wait(g, [pool] { return pool->idle.size() == pool->count; });
    readers.swap(pool->idle);
    pool->count = 0;
  }
  for (side_reader* r : readers) end_side_reader(r, tell_server);
  delete pool;
  ih->side_readers = nullptr;
}

// Whether a read goes to a side reader (caller holds ih->mutex): it lies in
// no window and follows no window's reader, it does not start where a side
// read ended (a sequential run: it goes through a window), nor at the
// file's start (where sequential readers start), and it is no longer than
// one kernel request.
bool goes_aside(image_handle* ih, uint64_t offset, uint64_t length) {
  if (ih->read_cache == nullptr || offset == 0 || length > kSideReadMost) return false;
  read_ahead_cache_t* caches[image_handle::kMoreReadCaches + 1] = {ih->read_cache};
  for (size_t i = 0; i < image_handle::kMoreReadCaches; ++i) caches[i + 1] = ih->more_read_caches[i];
  for (size_t i = 0; i < std::size(caches); ++i) {
    if (caches[i] != nullptr && ih->read_cache_used[i] != 0 &&
        read_ahead_cache_follows_gp(caches[i], offset, length) != 0)
      return false;
  }
  return std::find(ih->side_read_ends.begin(), ih->side_read_ends.end(), offset) == ih->side_read_ends.end();
}

// Reads over a side reader, the handle's mutex let go meanwhile: the count
// read, or -1 when no side reader could be had or its read failed; the
// mutex is then held again and the read is to be made the usual way.
int read_aside(image_handle* ih, std::unique_lock<std::mutex>& guard, void* buf, size_t length, uint64_t offset) {
  if (ih->side_readers == nullptr) ih->side_readers = new (std::nothrow) side_reader_pool;
  side_reader_pool* pool = ih->side_readers;
  if (pool == nullptr) return -1;
  ih->side_read_ends[ih->side_reads++ % ih->side_read_ends.size()] = offset + length;
  const uint64_t generation = ih->generation;
  const int64_t known = ih->known_size;
  const std::string path = ih->path;
  const uint64_t blob_length_limit = ih->context.segment_size();
  guard.unlock();
  side_reader* r = take_side_reader(ih, pool, path, blob_length_limit);
  pgn_error_t rc = EIO;
  size_t count = 0;
  if (r != nullptr) {
    if (r->generation != generation) {
      // Written or truncated since this reader looked its extents up.
      pgnbfst_notify_truncate(&r->shadow, 0);
      r->generation = generation;
    }
    r->shadow.known_size = known;
    rc = pgnbfst_read_gp(&r->shadow, buf, length, offset, &count);
    // Nothing of the handle is touched after a read that worked: the
    // kernel may release the file as soon as the last read is answered.
    give_side_reader(pool, r, rc == 0);
    if (rc == 0) return static_cast<int>(count);
    PGN_LOG(LOG_DEBUG, "A read of '%s' at %llu failed on a connection of its own: %s; reading it again.\n",
            path.c_str(), static_cast<unsigned long long>(offset), pgn_strerror(rc));
  }
  guard.lock();
  return -1;
}

}  // namespace

image_handle::image_handle(pgn::Context& ctx, const std::string& p) : context(ctx), session(ctx.currentSession()) {
  path = p;
  mi_client = session->client();
}

image_handle::~image_handle() {
  // A handle destroyed without a close (daemon exit) still frees its
  // data-path memory; nothing is sent to the server.
  free_caches(this);
  end_side_readers(this, false);
  if (bfst_state != nullptr) {
    // A recording already under way uses the session this handle holds.
    pgnbfst_wait_completions(bfst_state);
    // Nothing reaches the server any more: forget an open store or retrieve.
    if (pgnbfst_store_in_progress(bfst_state) || pgnbfst_retrieve_in_progress(bfst_state)) return;
    pgnbfst_finalize_gp(this);
  }
}

bool image_handle::connected() const { return session->isConnected(); }

std::string image_handle::current_path() {
  std::lock_guard<std::mutex> guard(mutex);
  return path;
}

bool pgn_open_access_flags(int open_flags, uint32_t* access) {
  uint32_t a;
  switch (open_flags & O_ACCMODE) {
    case O_RDONLY: a = 1; break;
    case O_WRONLY: a = 2; break;
    case O_RDWR: a = 16; break;
    default: return false;
  }
  if (open_flags & O_CREAT) a += 8;
  if (open_flags & O_EXCL) a += 4;
  *access = a;
  return true;
}

int pgn_file_open(image_handle* ih, int open_flags, mode_t mode, bool* session_lost) {
  const bool lost = !ih->connected();
  if (session_lost != nullptr) *session_lost = lost;
  if (lost) return ESTALE;
  std::lock_guard<std::mutex> guard(ih->mutex);
  // Another open of the path opened it; without a data path (its connection
  // failed) there is nothing to share.
  if (ih->file_id != 0) return ih->data_path_ready ? 0 : EIO;
  std::string server_path = pgn_server_path(ih->context.share_path(), ih->path.c_str());
  mi_open_file_req req{};
  if (!pgn_open_access_flags(open_flags, &req.flags)) {
    PGN_LOG(3, "Open mode %#o not supported, path '%s'.\n", static_cast<unsigned>(mode),
            server_path.c_str());
    return EINVAL;
  }
  req.path = server_path.data();
  req.mode = mode;
  req.uid = ih->context.getUid();
  req.gid = ih->context.getGid();
  // A create is asked as an exclusive one first, so that the handle knows
  // whether this open made the file: only then may a failure further on
  // remove it again. An existing file is then opened as the caller asked.
  const bool may_create = (open_flags & O_CREAT) != 0;
  bool made_here = may_create;
  if (may_create && !(open_flags & O_EXCL)) req.flags += kAccessExclusive;
  mi_open_file_reply rep{};
  int rc = miSendRequest(ih->session->client(), MI_OPEN_FILE_V2, &req, &rep);
  if (rc == 0 && may_create && !(open_flags & O_EXCL) && map_mi_error(rep.status) == EEXIST) {
    miFreeReply(MI_OPEN_FILE_V2, &rep);
    rep = mi_open_file_reply{};
    req.flags -= kAccessExclusive;
    made_here = false;
    rc = miSendRequest(ih->session->client(), MI_OPEN_FILE_V2, &req, &rep);
  }
  if (rc != 0) {
    PGN_LOG(3, "Message(MI_OPEN_FILE_V2) send failed: %s\n", pgn_strerror(rc));
    if (session_lost != nullptr) *session_lost = rc == EIO;
    miFreeReply(MI_OPEN_FILE_V2, &rep);
    return map_mi_error(rc);
  }
  if (rep.status != 0) {
    PGN_LOG(3, "Received error from server: %s\n", pgn_strerror(rep.status));
    int status = rep.status;
    miFreeReply(MI_OPEN_FILE_V2, &rep);
    return map_mi_error(status);
  }
  ih->file_id = rep.handle;
  ih->flags = rep.image_flags | kOpenFlagsBase;
  const char* tls = ost_mi_ssl_config_path(ih->session->client());
  if (tls != nullptr && *tls != '\0') ih->flags |= kOpenFlagsTls;
  miFreeReply(MI_OPEN_FILE_V2, &rep);
  std::string log_path = com_format_string("generic:%lu:/%s/%s", static_cast<unsigned long>(ih->file_id),
                                           ih->context.share_path(), ih->path.c_str());
  if (pgn_config().io_path != 4)
    PGN_LOG(4, "Unsupported IO_PATH (%d) specified. Using Dalvex instead.\n", pgn_config().io_path);
  ih->io_path = kIoPathBlobStore;

  pgnbfst_initialize_gp(ih, ih->context.segment_size());
  int err = ih->bfst_state != nullptr ? pgnbfst_connect_new_session_gp(ih) : ENOMEM;
  if (err != 0) {
    PGN_LOG(3, "Failed to connect new session: %s\n", pgn_strerror(err));
  } else {
    pgnbfst_allow_backward_writes(ih->bfst_state);
    // Random writers and pieces in any order pay a BLOB per flush, not per jump.
    pgnbfst_gather_jumps(ih->bfst_state, kGatheredRanges);
    // Their writes go on while a full BLOB's extents are recorded.
    pgnbfst_complete_in_background(ih->bfst_state);
    const pgn_config_t& cfg = pgn_config();
    if (cfg.write_cache_size != 0) {
      void* cell = new_cell(ih);
      err = cell == nullptr ? ENOMEM
                            : write_behind_cache_create_gp(cache_window(ih, cfg.write_cache_size),
                                                           pgn_bfst_write_cb, cell, &ih->write_cache);
      if (err != 0) PGN_LOG(3, "Failed to initialize Write Behind Cache: %s\n", pgn_strerror(err));
      // Full windows are stored by the cache's worker while the next one
      // fills. Without it (no memory) the writer stores them, as before.
      if (err == 0 && write_behind_cache_background_gp(ih->write_cache) != 0)
        PGN_LOG(4, "Write Behind Cache of '%s' stores its windows in the foreground.\n", ih->path.c_str());
      // Writers of several parts at once (download tools, parallel copies)
      // each fill windows of their own, not a BLOB per write.
      if (err == 0 && write_behind_cache_runs_gp(ih->write_cache, kMoreWriteRuns) != 0)
        PGN_LOG(4, "Write Behind Cache of '%s' keeps one window only.\n", ih->path.c_str());
    }
    if (err == 0 && cfg.read_cache_size != 0) {
      err = make_read_cache(ih, &ih->read_cache);
      if (err != 0) PGN_LOG(3, "Failed to initialize Read Ahead Cache: %s\n", pgn_strerror(err));
    }
  }
  ih->data_path_ready = err == 0;
  if (err != 0) {
    PGN_LOG(3, "Failed to initialize Dalvex io path to server %s for file '%s': %s\n",
            ih->context.host().c_str(), log_path.c_str(), pgn_strerror(err));
    // The caller sees the open fail: a file that only this open made must
    // not stay behind (a retry would meet EEXIST). Closed first, then
    // removed; the release that follows has nothing left to close.
    if (made_here && close_on_server(ih) == 0) {
      ih->file_id = 0;
      remove_made_file(ih, server_path);
    }
    return EIO;
  }
  return 0;
}

int pgn_file_write(image_handle* ih, const void* buf, size_t size, off_t offset) {
  write_source_t source;
  source.data = buf;
  return pgn_file_write_from(ih, &source, size, offset);
}

int pgn_file_write_from(image_handle* ih, write_source_t* source, size_t size, off_t offset) {
  if (!ih->connected()) return -ESTALE;
  std::lock_guard<std::mutex> guard(ih->mutex);
  if (int lost = lost_write(ih); lost != 0) return -lost;
  const pgn_error_t space = ih->bfst_state == nullptr ? MI_STS_ENOSPC : pgnbfst_check_space(ih, size);
  if (space != 0) {
    PGN_LOG(3, "No space to add %zd bytes to path '%s', fi->fh %p.\n", static_cast<ssize_t>(size),
            ih->path.c_str(), static_cast<void*>(ih));
    // Only the server's "no space" is ENOSPC: a write whose check met a
    // server restart or another refusal must not tell the writer the
    // share is full.
    if (space == MI_STS_ENOSPC) return -ENOSPC;
    return ih->connected() ? -map_mi_error(space) : -ESTALE;
  }
  invalidate_read_caches(ih, static_cast<uint64_t>(offset), size);
  size_t count = 0;
  int rc;
  if (ih->write_cache != nullptr) {
    rc = write_behind_cache_write_from_gp(ih->write_cache, source, static_cast<uint64_t>(offset), size);
    if (rc == 0) count = size;
  } else if (source->fd < 0) {
    rc = pgnbfst_write_gp(ih, source->data, size, static_cast<uint64_t>(offset), &count);
  } else {
    std::vector<uint8_t> bytes(size);
    rc = write_source_take(source, bytes.data(), size);
    if (rc == 0) rc = pgnbfst_write_gp(ih, bytes.data(), size, static_cast<uint64_t>(offset), &count);
  }
  if (rc != 0 || count == 0) return -map_mi_error(rc);
  int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(count);
  if (ih->size < end) ih->size = end;
  clock_gettime(CLOCK_REALTIME, &ih->written_at);
  return static_cast<int>(count);
}

int pgn_file_read(image_handle* ih, void* buf, size_t length, off_t offset) {
  if (!ih->connected()) return -ESTALE;
  std::unique_lock<std::mutex> guard(ih->mutex);
  if (int e = flush_and_check(ih); e != 0) return -e;
  if (ih->bfst_state == nullptr) return -EIO;
  if (goes_aside(ih, static_cast<uint64_t>(offset), length)) {
    const int n = read_aside(ih, guard, buf, length, static_cast<uint64_t>(offset));
    if (n >= 0) return n;
    // Read the usual way; what was written meanwhile is flushed first.
    if (int e = flush_and_check(ih); e != 0) return -e;
  }
  size_t count = 0;
  read_ahead_cache_t* cache = read_cache_for(ih, static_cast<uint64_t>(offset), length);
  int rc = cache != nullptr ? read_ahead_cache_read_gp(cache, buf, static_cast<uint64_t>(offset), length, &count)
                            : pgnbfst_read_gp(ih, buf, length, static_cast<uint64_t>(offset), &count);
  if (rc != 0) return -map_mi_error(rc);
  return static_cast<int>(count);
}

int pgn_file_flush(image_handle* ih) {
  if (!ih->connected()) return ESTALE;
  std::lock_guard<std::mutex> guard(ih->mutex);
  return flush_and_check(ih);
}

int pgn_file_fsync(image_handle* ih, int datasync) {
  if (!ih->connected()) return ESTALE;
  std::lock_guard<std::mutex> guard(ih->mutex);
  if (int e = flush_and_check(ih); e != 0) return e;
  mi_fsync_req req{};
  req.handle = ih->file_id;
  req.datasync = datasync != 0;
  mi_status_reply rep{};
  int rc = miSendRequest(ih->session->client(), MI_FSYNC, &req, &rep);
  int status = rep.status;
  miFreeReply(MI_FSYNC, &rep);
  if (rc != 0) {
    PGN_LOG(3, "Failed to fsync handle %lu, path '%s': %s\n", static_cast<unsigned long>(ih->file_id),
            ih->path.c_str(), pgn_strerror(rc));
    return map_mi_error(rc);
  }
  return map_mi_error(status);
}

int pgn_file_stat(image_handle* ih, struct stat* st) {
  if (!ih->connected()) return ESTALE;
  // The server's size and the bytes not yet stored are taken together: a
  // flush step running meanwhile (a read's) stores the bytes and forgets
  // them, so a size asked before its extents were recorded and a count
  // taken after it would tell the kernel the file ended before them.
  std::lock_guard<std::mutex> guard(ih->mutex);
  mi_object obj{};
  obj.by_handle = kByHandle;
  obj.handle = ih->file_id;
  obj.path = const_cast<char*>("");
  mi_stat_reply rep{};
  int rc = miSendRequest(ih->session->client(), MI_STAT, &obj, &rep);
  int status = rc != 0 ? rc : rep.status;
  if (status == 0) pgn_attr_to_stat(rep.attr, st);
  miFreeReply(MI_STAT, &rep);
  int err = map_mi_error(status);
  if (err != 0) {
    PGN_LOG(3, "Failed to stat handle %lu, path '%s': %s\n", static_cast<unsigned long>(ih->file_id),
            ih->path.c_str(), pgn_strerror(status));
  } else if (ih->known_size >= 0 && st->st_size != ih->known_size) {
    // The kernel is told another size now (the file changed elsewhere, or
    // stored bytes are not yet counted): reads go by the server alone.
    forget_size(ih);
  }
  // Bytes written but not yet stored count towards the size, and towards
  // the blocks as the server counts a stored file's (wholly allocated):
  // archivers that skip holes by the block count would take them for one.
  if (static_cast<int64_t>(st->st_size) < ih->size) {
    st->st_size = ih->size;
    if (S_ISREG(st->st_mode)) {
      st->st_blocks = std::max<blkcnt_t>(st->st_blocks, static_cast<blkcnt_t>((ih->size + 511) / 512));
    }
  }
  // They changed the file when they were written, though the server's
  // times move only when they are stored: a stat after a write must not
  // give the time from before it.
  if (err == 0 && ih->size >= 0) {
    for (struct timespec* t : {&st->st_mtim, &st->st_ctim}) {
      const struct timespec& w = ih->written_at;
      if (t->tv_sec < w.tv_sec || (t->tv_sec == w.tv_sec && t->tv_nsec < w.tv_nsec)) *t = w;
    }
  }
  return err;
}

namespace {

int set_attr(image_handle* ih, mi_set_attr_req* req, const char* what) {
  req->obj.by_handle = kByHandle;
  req->obj.handle = ih->file_id;
  req->obj.path = const_cast<char*>("");
  mi_status_reply rep{};
  int status = send_once(ih, MI_SET_ATTR, req, &rep);
  int err = map_mi_error(status);
  if (err != 0) {
    PGN_LOG(3, "Failed to set %s for handle %lu, path '%s': %s\n", what,
            static_cast<unsigned long>(ih->file_id), ih->current_path().c_str(),
            pgn_strerror(status));
  }
  return err;
}

}  // namespace

int pgn_file_set_times(image_handle* ih, const struct timespec tv[2]) {
  if (!ih->connected()) return ESTALE;
  // Bytes still buffered would reach the server after the new time and move
  // it again (cp -p sets it before the close): they are stored first.
  if (tv[1].tv_nsec != UTIME_OMIT) {
    std::lock_guard<std::mutex> guard(ih->mutex);
    if (int e = flush_step(ih); e != 0) return e;
  }
  mi_set_attr_req req{};
  pgn_set_attr_times(&req, tv);
  return set_attr(ih, &req, "times");
}

int pgn_file_set_mode(image_handle* ih, mode_t mode) {
  mi_set_attr_req req{};
  req.set_mode = 1;
  req.mode = mode;
  return set_attr(ih, &req, "mode");
}

int pgn_file_set_owner(image_handle* ih, uid_t uid, gid_t gid) {
  if (!ih->connected()) return ESTALE;
  mi_set_attr_req req{};
  pgn_set_attr_owner(&req, uid, gid);
  return set_attr(ih, &req, "owner");
}

int pgn_file_truncate(image_handle* ih, off_t size) {
  if (!ih->connected()) return ESTALE;
  std::lock_guard<std::mutex> guard(ih->mutex);
  int e = flush_step(ih);
  if (e != 0) return e;
  invalidate_read_caches(ih, static_cast<uint64_t>(size), UINT64_MAX - static_cast<uint64_t>(size));
  if (ih->bfst_state != nullptr) pgnbfst_notify_truncate(ih, static_cast<uint64_t>(size));
  mi_truncate_req req{};
  req.obj.by_handle = kByHandle;
  req.obj.handle = ih->file_id;
  req.obj.path = const_cast<char*>("");
  req.size = static_cast<uint64_t>(size);
  mi_status_reply rep{};
  int status = send_once(ih, MI_TRUNCATE, &req, &rep);
  int err = map_mi_error(status);
  if (err != 0) {
    PGN_LOG(3, "Failed to truncate handle %lu, path '%s' to %lu: %s\n",
            static_cast<unsigned long>(ih->file_id), ih->path.c_str(),
            static_cast<unsigned long>(size), pgn_strerror(status));
  }
  return err;
}

void pgn_file_known_size(image_handle* ih, uint64_t size) {
  std::lock_guard<std::mutex> guard(ih->mutex);
  know_size(ih, size);
}

void pgn_file_set_path(image_handle* ih, const std::string& path) {
  std::lock_guard<std::mutex> guard(ih->mutex);
  // A background store names the image in its messages.
  write_behind_cache_wait_gp(ih->write_cache);
  ih->path = path;
}

int pgn_file_close(image_handle* ih) {
  bool connected = ih->connected();
  bool failed = false;
  if (ih->bfst_state != nullptr) {
    std::lock_guard<std::mutex> guard(ih->mutex);
    // A stale handle's flush answered ESTALE before doing anything, so its
    // buffered bytes and open store are still pending; a connected handle
    // may have bytes that reached the write-behind cache after the last
    // flush. Either way they are written before the cache is freed.
    int remembered = flush_step(ih);
    if (int lost = lost_write(ih); lost != 0) {
      PGN_LOG(3, "Closing '%s': data written to it was lost by a failed store or completion.\n", ih->path.c_str());
      if (remembered == 0) remembered = lost;
    }
    free_caches(ih);
    end_side_readers(ih);
    int rc = pgnbfst_disconnect_gp(ih);
    if (rc != 0) {
      PGN_LOG(3, "BFST disconnect failed: %s\n", pgn_strerror(rc));
      if (remembered == 0) remembered = rc;
    }
    pgnbfst_finalize_gp(ih);
    if (remembered != 0) {
      PGN_LOG(3, "pgn_bfst_close() failed: %s\n", pgn_strerror(remembered));
      failed = true;
    }
  }
  if (connected && ih->file_id != 0 && close_on_server(ih) != 0) failed = true;
  ih->file_id = 0;
  if (failed) return EIO;
  return connected ? 0 : ESTALE;
}

int pgn_bfst_write_cb(const void* data, uint64_t offset, size_t length, void* ctx) {
  image_handle* ih = *static_cast<image_handle**>(ctx);
  PGN_LOG(8, "ENTER %s: offset %lu, length %lu, ih %p\n", "pgn_bfst_write_cb",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
          static_cast<void*>(ih));
  size_t written = 0;
  int rc = pgnbfst_write_gp(ih, data, length, offset, &written);
  if (rc != 0) {
    PGN_LOG(3, "pgnbfst_write_gp failed, offset %lu, length %lu: %s\n",
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
            pgn_strerror(rc));
  } else if (written < length) {
    rc = EIO;
  }
  PGN_LOG(8, "EXIT %s: rc %d \n", "pgn_bfst_write_cb", rc);
  return map_mi_error(rc);
}

int pgn_bfst_read_cb(void* buf, uint64_t offset, size_t length, void* ctx, size_t* count) {
  image_handle* ih = *static_cast<image_handle**>(ctx);
  PGN_LOG(8, "ENTER %s: offset %lu, length %lu, ih %p\n", "pgn_bfst_read_cb",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
          static_cast<void*>(ih));
  *count = 0;
  int rc = pgnbfst_read_gp(ih, buf, length, offset, count);
  if (rc != 0) {
    PGN_LOG(3, "pgnbfst_read_gp failed, offset %lu, length %lu: %s\n",
            static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
            pgn_strerror(rc));
  }
  PGN_LOG(8, "EXIT %s: rc %d \n", "pgn_bfst_read_cb", rc);
  return map_mi_error(rc);
}

bool pgn_bfst_parts_cb(uint64_t offset, size_t length, void* ctx) {
  return pgnbfst_read_in_parts_gp(*static_cast<image_handle**>(ctx), offset, length);
}
