// Read-ahead cache and write-behind buffer: plain byte buffers between the
// open file and the data path, so that the blob store sees large sequential
// transfers instead of single kernel requests. Both are used only under the
// image's mutex; the read-ahead cache's prefetch worker and the write-behind
// worker each have a lock of their own.
//
// Read-ahead window: the file range [start, end) is held from the buffer's
// first byte on; the end-of-file flag says a refill at `end` found nothing.
// Write-behind buffer: `fill` bytes for the range starting at `start`;
// `next` is the offset a write must have to be appended.
//
// Prefetch (when switched on): once a reader has read an eighth of a window
// in order, a worker fetches the window after it into a second buffer while
// the reader is served from the first; a window reached that way asks for
// its successor at the reader's first in-order read. One job at a time, at
// most one per window. A job's result is used only by a refill that needs
// its bytes (its failure is reported then, as a refill's would be) and is
// dropped by any invalidation. While a job runs the callback owns whatever
// it reads through, so refills, invalidations, resizes and the free wait
// for it first.
//
// Serving parts (read_ahead_cache_serve_parts_gp): a fill that comes in
// parts (over several connections) reports each finished prefix of its
// buffer. A reader that needs the job's window takes it as soon as its
// bytes are there ("growing" window: its end follows the reports; the
// buffers are swapped, the job goes on writing past the end); the job's end
// makes it whole, and a next job asked for meanwhile starts at once. A
// refill that comes in parts is run as a job to be served that way.
//
// With a worker (write_behind_cache_background_gp) a window that the writer
// hands on is stored by the worker from a second buffer while the writer
// fills the first: the worker is idle -> busy (hand_over) -> idle with the
// window stored, or idle with the window kept and its failure remembered.
// settle() waits for it and tells a remembered failure once; the kept
// window is stored again by the next settle(), before any later byte.
//
// Runs (write_behind_cache_runs_gp): writers of different parts of one file
// at once each fill a window of their own. The window in the cache's fields
// is the one being written; the others wait aside in `runs` and swap with
// it when a write goes on where one of them ends. No two windows ever hold
// bytes of one range (a write first passes on the runs it overlaps), so
// the order in which they are stored does not change the file.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/pgnbfst.h"
#include "common/pgnbfst_i.h"

struct read_ahead_prefetch;

namespace {

struct write_behind_worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;           // started by the first hand-over
  uint8_t* buffer = nullptr;    // the window handed over; capacity bytes
  uint64_t budget = 0;          // DATA_CACHE_LIMIT bytes taken for buffer
  // Guarded by mutex while busy; the writer's alone while idle.
  uint64_t start = 0;
  uint64_t fill = 0;  // bytes of the window not yet stored
  int result = 0;     // the failure that kept them
  bool told = false;  // result was returned to a caller
  bool busy = false;
  bool stop = false;
};

// A run of contiguous writes kept aside while the writer writes elsewhere
// (write_behind_cache_runs_gp).
struct write_behind_run {
  uint8_t* buffer = nullptr;  // capacity bytes, taken when first needed
  uint64_t budget = 0;        // DATA_CACHE_LIMIT bytes taken for buffer
  uint64_t start = 0;
  uint64_t fill = 0;
  uint64_t next = 0;
  uint64_t used = 0;  // the write count at its last write
};

}  // namespace

struct read_ahead_cache_t {
  read_ahead_cb_t read_cb;
  void* ctx;
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t start;
  uint64_t end;
  uint8_t eof;
  read_ahead_prefetch* prefetch;  // null: no prefetch
  uint64_t last_start;            // where the previous read began
  uint64_t last_end;              // where the previous read ended
  uint8_t fetched_ahead;          // the window came from a prefetch
  read_ahead_parts_cb_t parts_cb;  // null: refills run on the reader
  uint8_t growing;                 // the window is a running job's
  uint64_t growing_end;            // where that job's window ends when whole
  uint64_t jump_fill;              // 0: every refill is a whole window
  uint8_t end_known;               // known_end holds the file's end as last seen
  uint64_t known_end;
};

struct write_behind_cache_t {
  write_behind_cb_t write_cb;
  void* ctx;
  uint8_t* buffer;
  uint64_t capacity;
  uint64_t fill;
  uint64_t start;
  uint64_t next;
  write_behind_worker* worker;  // null: windows are stored by the writer
  write_behind_run* runs;       // kept aside; null: none are
  size_t run_count;
  uint64_t writes;  // writes so far
  uint64_t used;    // the write count at the window's last write
};

namespace {

const char kReadFn[] = "read_ahead_cache_read_gp";

// `take_buffer` false: the cache takes its buffer when first needed. Both
// caches do: an open takes its windows only for the way the file is used,
// so a write-only file leaves the warm kept windows to its writes.
template <typename Cache, typename Cb>
int create(uint64_t capacity, Cb cb, void* ctx, Cache** out, bool take_buffer = true) {
  if (out != nullptr) *out = nullptr;
  if (capacity == 0 || cb == nullptr || out == nullptr || capacity > SIZE_MAX) {
    std::free(ctx);
    return EINVAL;
  }
  auto* c = static_cast<Cache*>(std::calloc(1, sizeof(Cache)));
  uint8_t* buffer = c != nullptr && take_buffer ? data_cache_buffer_take(capacity) : nullptr;
  if (c == nullptr || (take_buffer && buffer == nullptr)) {
    std::free(c);
    std::free(ctx);
    return ENOMEM;
  }
  c->buffer = buffer;
  c->capacity = capacity;
  c->ctx = ctx;
  *out = c;
  return 0;
}

// A further buffer of a cache (the prefetch window, the write-behind
// worker's, a run's): capacity bytes counted in DATA_CACHE_LIMIT. False,
// with nothing taken, when the limit or memory runs out.
bool take_further_buffer(uint64_t capacity, uint8_t** buffer, uint64_t* budget) {
  const uint64_t got = data_cache_take(capacity, 0);
  *buffer = got == capacity ? data_cache_buffer_take(capacity) : nullptr;
  if (*buffer == nullptr) {
    data_cache_give(got);
    return false;
  }
  *budget = got;
  return true;
}

void give_further_buffer(uint8_t** buffer, uint64_t* budget, uint64_t capacity) {
  data_cache_give(*budget);  // first, so the budget has room to keep the buffer
  data_cache_buffer_give(*buffer, capacity);
  *buffer = nullptr;
  *budget = 0;
}

template <typename Cache>
int free_cache(Cache* c) {
  if (c == nullptr) return EINVAL;
  data_cache_buffer_give(c->buffer, c->capacity);
  std::free(c->ctx);
  std::free(c);
  return 0;
}

template <typename Cache>
int resize(Cache* c, uint64_t capacity) {
  if (c == nullptr || capacity == 0 || capacity > SIZE_MAX) return EINVAL;
  if (c->buffer == nullptr) {
    c->capacity = capacity;  // not taken yet: taken at this size
    return 0;
  }
  uint8_t* b = data_cache_buffer_resize(c->buffer, c->capacity, capacity);
  if (b == nullptr) return ENOMEM;
  c->buffer = b;
  c->capacity = capacity;
  return 0;
}

}  // namespace

// ---- prefetch ----

struct read_ahead_prefetch {
  enum class job { none, queued, running, done };

  std::mutex m;
  std::condition_variable cv;
  std::thread worker;  // started by the first job, ended by the free
  // Guarded by m; the worker fills `buffer` while a job is queued or
  // running, the reader's thread swaps it only when none is.
  job state = job::none;
  bool stop = false;
  uint64_t offset = 0;  // of the job
  uint64_t length = 0;
  size_t got = 0;
  int rc = 0;
  uint8_t* buffer = nullptr;
  size_t ready = 0;  // bytes of the running job's buffer reported final
  // The reader took the running job's buffer as its window; when that job
  // ends, its outcome waits in adopted_* for the reader, and a job asked
  // for meanwhile (chain) follows at once if the window came whole.
  bool adopted = false;
  bool adopted_done = false;
  size_t adopted_got = 0;
  int adopted_rc = 0;
  bool chain = false;
  uint64_t chain_offset = 0;
  uint64_t jobs = 0;  // jobs queued so far: each one writes `buffer`
  // Reader's thread only.
  uint64_t budget = 0;           // of DATA_CACHE_LIMIT, for `buffer`
  bool asked = false;            // for the current window: one job per window
  // The window a reader left for the one fetched ahead stays in `buffer`
  // until the next job: [behind_start, behind_end) while jobs is behind_jobs.
  uint64_t behind_start = 0;
  uint64_t behind_end = 0;
  uint64_t behind_jobs = 0;
};

namespace {

using pf_job = read_ahead_prefetch::job;

// The job the worker thread runs, for read_ahead_cache_ready_gp.
struct fill_in_progress {
  read_ahead_prefetch* p = nullptr;
  const uint8_t* base = nullptr;
  uint64_t length = 0;
};
thread_local fill_in_progress t_fill;

void prefetch_worker(read_ahead_prefetch* p, read_ahead_cb_t cb, void* ctx) {
  std::unique_lock<std::mutex> g(p->m);
  for (;;) {
    p->cv.wait(g, [p] { return p->stop || p->state == pf_job::queued; });
    if (p->stop) return;
    p->state = pf_job::running;
    p->ready = 0;
    uint8_t* buffer = p->buffer;
    const uint64_t offset = p->offset, length = p->length;
    g.unlock();
    size_t got = 0;
    t_fill = {p, buffer, length};
    int rc = cb(buffer, offset, static_cast<size_t>(length), ctx, &got);
    t_fill = {};
    g.lock();
    got = static_cast<size_t>(std::min<uint64_t>(got, length));
    if (p->adopted) {
      // The reader has this buffer as its window (and p->buffer is its old
      // one, free for the next job).
      p->adopted = false;
      p->adopted_done = true;
      p->adopted_got = got;
      p->adopted_rc = rc;
      const bool next = p->chain && rc == 0 && got == length;
      p->chain = false;
      if (next) {
        p->offset = p->chain_offset;
        p->state = pf_job::queued;
        ++p->jobs;
      } else {
        p->state = pf_job::none;
      }
    } else {
      p->got = got;
      p->rc = rc;
      p->state = pf_job::done;
    }
    p->cv.notify_all();
  }
}

// Waits until no job is queued or running (a queued one starts at once, so
// it is let run). Leaves the lock held for the caller.
std::unique_lock<std::mutex> settle(read_ahead_prefetch* p) {
  std::unique_lock<std::mutex> g(p->m);
  p->cv.wait(g, [p] { return p->state != pf_job::queued && p->state != pf_job::running; });
  return g;
}

void drop_prefetched(read_ahead_prefetch* p) {
  auto g = settle(p);
  p->state = pf_job::none;
}

// Ends the worker and gives the second buffer (`capacity` bytes) back,
// kept for the next file when faulted in like the first.
void free_prefetch(read_ahead_prefetch* p, uint64_t capacity) {
  {
    auto g = settle(p);
    p->stop = true;
  }
  p->cv.notify_all();
  if (p->worker.joinable()) p->worker.join();
  give_further_buffer(&p->buffer, &p->budget, capacity);
  p->state = pf_job::none;
  p->behind_start = p->behind_end = 0;
}

// Hands the worker the window at `offset`. False when there is no room
// under DATA_CACHE_LIMIT for a second window, or no memory or thread.
bool start_prefetch(read_ahead_cache_t* c, uint64_t offset) {
  read_ahead_prefetch* p = c->prefetch;
  if (c->end_known && offset >= c->known_end) return false;  // nothing there as far as is known
  const uint64_t length = c->end_known ? std::min(c->capacity, c->known_end - offset) : c->capacity;
  if (p->buffer == nullptr) {
    uint8_t* buffer = nullptr;
    uint64_t got = 0;
    if (!take_further_buffer(c->capacity, &buffer, &got)) {
      PGN_LOG(LOG_DEBUG, "%s: no room for a second window of %llu bytes, not reading ahead\n", kReadFn,
              static_cast<unsigned long long>(c->capacity));
      return false;
    }
    std::lock_guard<std::mutex> g(p->m);
    p->buffer = buffer;
    p->budget = got;
  }
  if (!p->worker.joinable()) {
    p->worker = pgnbfst_start_worker([p, cb = c->read_cb, ctx = c->ctx] { prefetch_worker(p, cb, ctx); });
    if (!p->worker.joinable()) {
      PGN_LOG(LOG_WARNING, "%s: cannot start the read-ahead worker\n", kReadFn);
      return false;
    }
  }
  PGN_LOG(LOG_TRACE, "%s: prefetch offset=%lld, len=%lld\n", kReadFn, static_cast<long long>(offset),
          static_cast<long long>(length));
  {
    std::lock_guard<std::mutex> g(p->m);
    p->offset = offset;
    p->length = length;
    p->state = pf_job::queued;
    ++p->jobs;
  }
  p->cv.notify_all();
  return true;
}

void log_refill_failure(uint64_t offset, uint64_t length, int rc) {
  PGN_LOG(LOG_ERROR, "%s: read_cb offset=%lld, len=%lld, failed, retval=%d\n", kReadFn,
          static_cast<long long>(offset), static_cast<long long>(length), rc);
  PGN_LOG(LOG_ERROR, "%s: retval=%d\n", kReadFn, rc);
}

// Brings a growing window's end up to date, first waiting until it covers
// the file offset `until` or its job has ended. When the job has ended the
// window is whole (no longer growing) and the job's failure, if any, is
// returned (0 otherwise): it concerns the bytes past the window's end.
int grow_window(read_ahead_cache_t* c, uint64_t until) {
  read_ahead_prefetch* p = c->prefetch;
  std::unique_lock<std::mutex> g(p->m);
  p->cv.wait(g, [&] { return p->adopted_done || (until >= c->start && p->ready > until - c->start); });
  if (!p->adopted_done) {
    c->end = c->start + p->ready;
    return 0;
  }
  p->adopted_done = false;
  c->growing = 0;
  c->end = c->start + p->adopted_got;
  return p->adopted_rc;
}

// Before anything else touches the window or the callback's state: waits
// for the growing window's job (its failure concerns bytes no read asked
// for and is dropped).
void end_growing(read_ahead_cache_t* c) {
  if (c->growing) (void)grow_window(c, UINT64_MAX);
}

enum class taken { nothing, window, failure };

// Before the window's buffer becomes the second one (p->m held): its bytes
// stay readable there until a job is queued.
void leave_behind(const read_ahead_cache_t* c, read_ahead_prefetch* p) {
  p->behind_start = c->start;
  p->behind_end = c->end;
  p->behind_jobs = p->jobs;
}

// A read wholly inside the window left behind, before the current one
// begins: the kernel's requests for a reader going on in order may come a
// little out of order (one thread's request overtakes another's), and such
// a straggler is served from the old window instead of fetching a window
// ending with it, which would throw the one just reached away.
bool behind_holds(const read_ahead_cache_t* c, uint64_t offset, uint64_t length) {
  const read_ahead_prefetch* p = c->prefetch;
  return p != nullptr && length != 0 && offset >= p->behind_start && offset < p->behind_end &&
         length <= p->behind_end - offset && offset + length <= c->start;
}

// Copies a straggler's bytes out of the window left behind; false when
// there is none for it (a job has been queued since, which writes there).
bool read_behind(read_ahead_cache_t* c, uint8_t* dest, uint64_t offset, size_t length) {
  if (!behind_holds(c, offset, length)) return false;
  read_ahead_prefetch* p = c->prefetch;
  std::lock_guard<std::mutex> g(p->m);
  if (p->jobs != p->behind_jobs || p->buffer == nullptr) return false;
  std::memcpy(dest, p->buffer + (offset - p->behind_start), length);
  return true;
}

// Before a refill at `offset`: waits for the job in flight and, when its
// window holds `offset`, makes it the cache's window (or gives its
// failure); any other result is dropped.
taken take_prefetched(read_ahead_cache_t* c, uint64_t offset, int* rc) {
  read_ahead_prefetch* p = c->prefetch;
  std::unique_lock<std::mutex> g(p->m);
  auto in_flight = [p] { return p->state == pf_job::queued || p->state == pf_job::running; };
  if (c->parts_cb != nullptr && in_flight() && p->offset <= offset && offset - p->offset < p->length) {
    // Taken as soon as the bytes at offset are there.
    p->cv.wait(g, [&] { return !in_flight() || (p->state == pf_job::running && p->ready > offset - p->offset); });
    if (in_flight()) {
      p->adopted = true;
      leave_behind(c, p);
      std::swap(c->buffer, p->buffer);
      c->start = p->offset;
      c->end = p->offset + p->ready;
      c->growing = 1;
      c->growing_end = p->offset + p->length;
      c->eof = 0;
      c->fetched_ahead = 1;
      p->asked = false;
      return taken::window;
    }
  }
  p->cv.wait(g, [&] { return !in_flight(); });
  if (p->state != pf_job::done) return taken::nothing;
  p->state = pf_job::none;
  const uint64_t at = p->offset;
  if (offset < at) return taken::nothing;
  if (p->rc != 0) {
    if (offset - at >= p->length) return taken::nothing;
    const uint64_t length = p->length;
    *rc = p->rc;
    g.unlock();
    log_refill_failure(at, length, *rc);
    return taken::failure;
  }
  if (p->got == 0 ? offset != at : offset - at >= p->got) return taken::nothing;
  leave_behind(c, p);
  std::swap(c->buffer, p->buffer);
  c->start = at;
  c->end = at + p->got;
  c->eof = p->got == 0;
  c->fetched_ahead = 1;
  p->asked = false;
  return taken::window;
}

// After a read that gave bytes: an in-order reader far enough into a full
// window gets the next one fetched.
void consider_prefetch(read_ahead_cache_t* c, uint64_t offset, size_t count, bool in_order) {
  read_ahead_prefetch* p = c->prefetch;
  // A growing window's job fills it up to growing_end.
  const uint64_t whole_end = c->growing ? c->growing_end : c->end;
  if (!in_order || count == 0 || c->eof || whole_end - c->start != c->capacity) return;
  if (offset + count <= c->start || offset + count > whole_end) return;  // not read from the window
  if (p->asked) return;
  // An eighth: a reader that has come that far in order most likely reads
  // on, and the next window (one fetch takes longer than reading a window
  // out of memory) is then asked for early enough to be there in time.
  const uint64_t due = c->fetched_ahead ? 0 : c->capacity / 8;
  if (offset + count - c->start < due) return;
  if (c->growing) {
    std::unique_lock<std::mutex> g(p->m);
    if (p->adopted) {
      // Still arriving: the next window follows its job.
      p->chain = true;
      p->chain_offset = whole_end;
      p->asked = true;
      return;
    }
    g.unlock();
    end_growing(c);  // the job has ended: the window is whole
    if (c->end != whole_end) return;  // it ended short
  }
  drop_prefetched(p);
  p->asked = true;
  start_prefetch(c, c->end);
}

}  // namespace

int read_ahead_cache_create_gp(uint64_t capacity, read_ahead_cb_t cb, void* ctx, read_ahead_cache_t** out) {
  int rc = create(capacity, cb, ctx, out, false);
  if (rc == 0) (*out)->read_cb = cb;
  return rc;
}

int read_ahead_cache_enable_prefetch_gp(read_ahead_cache_t* cache) {
  if (cache == nullptr) return EINVAL;
  if (cache->prefetch != nullptr) return 0;
  cache->prefetch = new (std::nothrow) read_ahead_prefetch;
  return cache->prefetch != nullptr ? 0 : ENOMEM;
}

int read_ahead_cache_serve_parts_gp(read_ahead_cache_t* cache, read_ahead_parts_cb_t parts_cb) {
  if (cache == nullptr || cache->prefetch == nullptr) return EINVAL;
  cache->parts_cb = parts_cb;
  return 0;
}

void read_ahead_cache_ready_gp(const void* end) {
  const fill_in_progress& f = t_fill;
  const auto* e = static_cast<const uint8_t*>(end);
  if (f.p == nullptr || e <= f.base || e > f.base + f.length) return;
  std::lock_guard<std::mutex> g(f.p->m);
  const auto n = static_cast<size_t>(e - f.base);
  if (n <= f.p->ready) return;
  f.p->ready = n;
  f.p->cv.notify_all();
}

bool read_ahead_cache_reporting_gp() { return t_fill.p != nullptr; }

read_ahead_cache_reports_held::read_ahead_cache_reports_held()
    : job_(t_fill.p), base_(t_fill.base), length_(t_fill.length) {
  t_fill = {};
}

read_ahead_cache_reports_held::~read_ahead_cache_reports_held() {
  t_fill = {job_, base_, length_};
}

int read_ahead_cache_free_gp(read_ahead_cache_t* cache) {
  if (cache != nullptr && cache->prefetch != nullptr) {
    end_growing(cache);
    free_prefetch(cache->prefetch, cache->capacity);
    delete cache->prefetch;
    cache->prefetch = nullptr;
  }
  return free_cache(cache);
}

int read_ahead_cache_resize_gp(read_ahead_cache_t* cache, uint64_t capacity) {
  // The second window has the old size: it goes, and comes back at the new
  // size with the next job.
  if (cache != nullptr && cache->prefetch != nullptr) {
    end_growing(cache);
    free_prefetch(cache->prefetch, cache->capacity);
    cache->prefetch->stop = false;
  }
  return resize(cache, capacity);
}

namespace {

// A reader going backwards (tac, a pager scrolling up): the read ends at
// most jump_fill bytes before where the last one began.
bool backward_step(const read_ahead_cache_t* c, uint64_t offset, uint64_t length) {
  const uint64_t end = offset + length;
  return c->jump_fill != 0 && end <= c->last_start && c->last_start - end <= c->jump_fill;
}

// Where a refill for a read of [offset, offset + length) starts and how
// much it asks for. With short jumps on, a read away from where the last
// read ended (random access, or a reader starting in the middle) asks for
// its own bytes only: a random 4 KiB read neither waits for nor makes the
// server read more. A reader going on in order from there has shown a
// sequential run and gets whole windows, and one going backwards a whole
// window that ends with its read. The kernel's requests may arrive a little
// out of order: up to jump_fill bytes either side of the last read's end
// still count as in order.
struct refill_plan {
  uint64_t at, length;
};
refill_plan plan_refill(const read_ahead_cache_t* c, uint64_t offset, uint64_t length) {
  if (c->jump_fill == 0 || offset == 0 || offset == c->end) return {offset, c->capacity};
  if (backward_step(c, offset, length)) {
    const uint64_t end = offset + length;
    return {end > c->capacity ? end - c->capacity : 0, c->capacity};
  }
  const uint64_t last = c->last_end, slack = c->jump_fill;
  if (offset <= last ? last - offset <= slack : offset - last <= slack) return {offset, c->capacity};
  return {offset, std::min<uint64_t>(c->capacity, length)};
}

// A refill's length without what lies past the known end of the file, for
// a read from `first` to `needed`: its bytes past the end are asked for
// only when it began there (the file has grown), or reaches past the end's
// last page.
uint64_t trim_to_known_end(const read_ahead_cache_t* c, const refill_plan& fill, uint64_t first, uint64_t needed) {
  if (!c->end_known || fill.at + fill.length <= c->known_end) return fill.length;
  const bool rest_is_end = first < c->known_end && needed <= pgnbfst_page_end(c->known_end);
  const uint64_t end = rest_is_end ? c->known_end : std::max(c->known_end, needed);
  return end > fill.at ? std::min(fill.length, end - fill.at) : fill.length;
}

int read_through(read_ahead_cache_t* c, uint8_t* dest, uint64_t offset, size_t length, size_t* count) {
  auto done = [&] {
    PGN_LOG(LOG_TRACE, "%s: cache start_offset=%lld, end_offset=%lld, bytes_read=%lld, eof=%u\n", kReadFn,
            static_cast<long long>(c->start), static_cast<long long>(c->end), static_cast<long long>(*count), c->eof);
    return 0;
  };
  if (c->eof && offset >= c->end) return done();
  // A read past the known end's page: the file has grown since.
  if (c->end_known && offset + length > pgnbfst_page_end(c->known_end)) c->end_known = 0;
  if (length > c->capacity || (c->buffer == nullptr && (c->buffer = data_cache_buffer_take(c->capacity)) == nullptr)) {
    // Too long for the window, or no memory for one: read straight through.
    if (c->prefetch != nullptr) {
      end_growing(c);
      settle(c->prefetch);
    }
    const uint64_t asked = c->end_known && offset < c->known_end &&
                                   pgnbfst_past_end_in_last_page(c->known_end, c->known_end, offset + length)
                               ? c->known_end - offset
                               : length;
    int rc = c->read_cb(dest, offset, asked, c->ctx, count);
    if (rc != 0) {
      log_refill_failure(offset, asked, rc);
      return rc;
    }
    return done();
  }
  if (offset < c->start) {
    end_growing(c);
    PGN_LOG(LOG_TRACE, "%s: seeking backwards, offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n",
            kReadFn, static_cast<long long>(offset), static_cast<long long>(c->start), static_cast<long long>(c->end),
            static_cast<long long>(length), c->eof);
    c->start = c->end = 0;
    c->eof = 0;
  }
  if (length == 0) {
    PGN_LOG(LOG_ERROR, "%s: retval=%d\n", kReadFn, EINVAL);
    return EINVAL;
  }
  const uint64_t first = offset;
  for (;;) {
    // The rest of a read that began before the known end, past it in its
    // last page: the end of the data.
    if (c->end_known && first < c->known_end && pgnbfst_past_end_in_last_page(c->known_end, offset, offset + length))
      return done();
    PGN_LOG(LOG_TRACE, "%s: offset=%lld, start_offset=%lld, end_offset=%lld, len=%lld, eof=%u\n", kReadFn,
            static_cast<long long>(offset), static_cast<long long>(c->start), static_cast<long long>(c->end),
            static_cast<long long>(length), c->eof);
    if (c->start <= offset && offset < c->end) {
      const uint64_t at = offset - c->start;
      if (length <= c->end - offset) {
        std::memcpy(dest, c->buffer + at, length);
        *count += length;
        return done();
      }
      const uint64_t n = c->end - offset;
      std::memcpy(dest, c->buffer + at, n);
      *count += n;
      dest += n;
      offset += n;
      length -= n;
      if (length == 0 || c->eof) return done();
      continue;
    }
    if (c->growing) {
      if (c->start <= offset && offset < c->growing_end) {
        int failed = grow_window(c, offset);
        if (offset < c->end) continue;
        if (failed != 0) {
          log_refill_failure(c->start, c->growing_end - c->start, failed);
          return failed;
        }
        // The data ends before offset: on as for any read past the window.
      } else {
        end_growing(c);
      }
    }
    const refill_plan fill = plan_refill(c, offset, length);
    if (c->prefetch != nullptr) {
      int failed = 0;
      taken t = take_prefetched(c, offset, &failed);
      if (t == taken::nothing && fill.length == c->capacity && c->parts_cb != nullptr &&
          c->parts_cb(fill.at, c->capacity, c->ctx) && start_prefetch(c, fill.at)) {
        t = take_prefetched(c, offset, &failed);
        c->fetched_ahead = 0;  // a refill: the next window waits for an in-order reader
      }
      if (t == taken::failure) return failed;
      if (t == taken::window) {
        if (c->eof) return done();
        continue;
      }
    }
    size_t got = 0;
    int rc = c->read_cb(c->buffer, fill.at, trim_to_known_end(c, fill, first, offset + length), c->ctx, &got);
    if (rc != 0) {
      log_refill_failure(fill.at, fill.length, rc);
      return rc;
    }
    c->start = fill.at;
    c->end = fill.at + std::min<uint64_t>(got, fill.length);
    c->fetched_ahead = 0;
    if (c->prefetch != nullptr) c->prefetch->asked = false;
    if (got == 0) {
      c->eof = 1;
      return done();
    }
    // A window placed to end with a backward read, in a file cut shorter
    // meanwhile, can end before the read's place: the data ends there, and
    // another refill would only find the same again.
    if (offset >= c->end) {
      c->eof = 1;
      return done();
    }
  }
}

}  // namespace

int read_ahead_cache_read_gp(read_ahead_cache_t* c, void* buf, uint64_t offset, size_t length, size_t* count) {
  if (c == nullptr) return EINVAL;
  *count = 0;
  // A straggler leaves the reader's place as it was.
  if (read_behind(c, static_cast<uint8_t*>(buf), offset, length)) {
    *count = length;
    return 0;
  }
  int rc = read_through(c, static_cast<uint8_t*>(buf), offset, length, count);
  if (rc != 0) return rc;
  const bool in_order = offset == c->last_end;
  c->last_start = offset;
  c->last_end = offset + *count;
  if (c->prefetch != nullptr) consider_prefetch(c, offset, *count, in_order);
  return 0;
}

int read_ahead_cache_short_jumps_gp(read_ahead_cache_t* cache, uint64_t length) {
  if (cache == nullptr || length == 0) return EINVAL;
  cache->jump_fill = length;
  return 0;
}

int read_ahead_cache_known_end_gp(read_ahead_cache_t* cache, uint64_t end) {
  if (cache == nullptr) return EINVAL;
  cache->end_known = end != UINT64_MAX;
  cache->known_end = end;
  return 0;
}

int read_ahead_cache_follows_gp(read_ahead_cache_t* c, uint64_t offset, uint64_t length) {
  if (c == nullptr) return 0;
  const uint64_t end = c->growing ? c->growing_end : c->end;
  if (c->start <= offset && offset < end) return 2;
  if (read_ahead_prefetch* p = c->prefetch) {
    std::lock_guard<std::mutex> g(p->m);
    const bool fetching = p->state == pf_job::queued || p->state == pf_job::running ||
                          (p->state == pf_job::done && p->rc == 0);
    if (fetching && p->offset <= offset && offset - p->offset < p->length) return 2;
    if (p->jobs == p->behind_jobs && behind_holds(c, offset, length)) return 2;
  }
  return offset == c->last_end || backward_step(c, offset, length) ? 1 : 0;
}

void read_ahead_cache_invalidate_gp(read_ahead_cache_t* c, uint64_t offset, uint64_t length) {
  if (c == nullptr) return;
  c->end_known = 0;
  // What a job fetched may predate the write; it also must be over before
  // the caller touches what the callback reads through.
  if (c->prefetch != nullptr) {
    end_growing(c);
    drop_prefetched(c->prefetch);
  }
  if (c->prefetch != nullptr) c->prefetch->behind_start = c->prefetch->behind_end = 0;
  const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  if (std::max(c->start, offset) >= end) return;
  if (c->end > end || c->end <= offset || offset <= c->start) {
    // Covered from its start, touched in its middle, or left behind by a
    // write past it (which also ends the end of the data): nothing stays.
    c->start = c->end = 0;
  } else {
    c->end = offset;  // only the tail is covered
  }
  c->eof = 0;
}

namespace {

void worker_main(write_behind_cache_t* c) {
  pthread_setname_np(pthread_self(), "vv_wbehind");
  write_behind_worker* w = c->worker;
  std::unique_lock<std::mutex> lock(w->mutex);
  for (;;) {
    w->changed.wait(lock, [w] { return w->busy || w->stop; });
    if (!w->busy) return;
    lock.unlock();
    int rc = c->write_cb(w->buffer, w->start, w->fill, c->ctx);
    lock.lock();
    if (rc == 0) w->fill = 0;
    w->result = rc;
    w->told = false;
    w->busy = false;
    w->changed.notify_all();
  }
}

// Waits until the worker is idle.
void wait_idle(write_behind_worker* w) {
  std::unique_lock<std::mutex> lock(w->mutex);
  w->changed.wait(lock, [w] { return !w->busy; });
}

// Waits for the worker; a window it failed to store is told once (its
// result), then stored here by the next call, before any later byte.
int settle(write_behind_cache_t* c) {
  write_behind_worker* w = c->worker;
  if (w == nullptr) return 0;
  wait_idle(w);
  if (w->fill == 0) return 0;
  if (!w->told) {
    w->told = true;
    return w->result;
  }
  int rc = c->write_cb(w->buffer, w->start, w->fill, c->ctx);
  if (rc != 0) return rc;
  w->fill = 0;
  w->result = 0;
  return 0;
}

// The writer's window, taken at the first write. False: no memory for it.
bool front_ready(write_behind_cache_t* c) {
  if (c->buffer == nullptr) c->buffer = data_cache_buffer_take(c->capacity);
  return c->buffer != nullptr;
}

int flush_here(write_behind_cache_t* c) {
  if (c->fill == 0) return 0;
  int rc = c->write_cb(c->buffer, c->start, c->fill, c->ctx);
  if (rc != 0) return rc;
  c->start += c->fill;
  c->next = c->start;
  c->fill = 0;
  return 0;
}

// The worker's buffer and thread, made on first use. False (nothing kept)
// when DATA_CACHE_LIMIT, memory or a thread are not to be had: the writer
// then stores the window itself.
bool worker_ready(write_behind_cache_t* c) {
  write_behind_worker* w = c->worker;
  if (w->buffer == nullptr && !take_further_buffer(c->capacity, &w->buffer, &w->budget)) return false;
  if (!w->thread.joinable()) {
    w->thread = pgnbfst_start_worker([c] { worker_main(c); });
  }
  return w->thread.joinable();
}

// Passes the buffered window on: to the worker when there is one (the
// writer goes on with an empty buffer), else stored here.
int hand_over(write_behind_cache_t* c) {
  if (c->fill == 0) return 0;
  int rc = settle(c);
  if (rc != 0) return rc;
  if (c->worker == nullptr || !worker_ready(c)) return flush_here(c);
  write_behind_worker* w = c->worker;
  std::lock_guard<std::mutex> lock(w->mutex);
  std::swap(c->buffer, w->buffer);
  w->start = c->start;
  w->fill = c->fill;
  w->busy = true;
  c->start += c->fill;
  c->next = c->start;
  c->fill = 0;
  w->changed.notify_all();
  return 0;
}

void stop_worker(write_behind_cache_t* c) {
  write_behind_worker* w = c->worker;
  if (w == nullptr) return;
  if (w->thread.joinable()) {
    {
      std::unique_lock<std::mutex> lock(w->mutex);
      w->changed.wait(lock, [w] { return !w->busy; });
      w->stop = true;
      w->changed.notify_all();
    }
    w->thread.join();
  }
  give_further_buffer(&w->buffer, &w->budget, c->capacity);
  delete w;
  c->worker = nullptr;
}

void swap_in(write_behind_cache_t* c, write_behind_run* r) {
  std::swap(c->buffer, r->buffer);
  std::swap(c->start, r->start);
  std::swap(c->fill, r->fill);
  std::swap(c->next, r->next);
  std::swap(c->used, r->used);
}

// Passes a run kept aside on, as the writer's window would be.
int hand_over_run(write_behind_cache_t* c, write_behind_run* r) {
  swap_in(c, r);
  int rc = hand_over(c);
  swap_in(c, r);
  return rc;
}

bool run_ready(write_behind_cache_t* c, write_behind_run* r) {
  return r->buffer != nullptr || take_further_buffer(c->capacity, &r->buffer, &r->budget);
}

// Makes the writer's window the one for a write at `offset` (not where the
// window goes on): the run that goes on there, else an empty one, the
// buffered bytes kept aside in a free run, or in the least recently written
// one after passing that on. Without memory for a run they are passed on.
int switch_run(write_behind_cache_t* c, uint64_t offset) {
  write_behind_run *empty = nullptr, *oldest = nullptr;
  for (size_t i = 0; i < c->run_count; ++i) {
    write_behind_run* r = &c->runs[i];
    if (r->fill > 0 && r->next == offset) {
      swap_in(c, r);
      return 0;
    }
    if (r->fill > 0) {
      if (oldest == nullptr || r->used < oldest->used) oldest = r;
    } else if (empty == nullptr || (empty->buffer == nullptr && r->buffer != nullptr)) {
      empty = r;
    }
  }
  if (c->fill == 0) return 0;
  write_behind_run* r = empty;
  if (r == nullptr) {
    int rc = hand_over_run(c, oldest);
    if (rc != 0) return rc;
    r = oldest;
  }
  if (!run_ready(c, r)) return hand_over(c);
  swap_in(c, r);
  return 0;
}

// Runs kept aside that hold bytes of [offset, offset + length) are passed
// on before the write is buffered, so that the later bytes are stored later.
int pass_on_overlapping(write_behind_cache_t* c, uint64_t offset, size_t length) {
  const uint64_t end = offset + length < offset ? UINT64_MAX : offset + length;
  for (size_t i = 0; i < c->run_count; ++i) {
    write_behind_run* r = &c->runs[i];
    if (r->fill > 0 && r->start < end && offset < r->start + r->fill) {
      int rc = hand_over_run(c, r);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Gives the runs' buffers back; each is taken again when next needed.
void release_runs(write_behind_cache_t* c) {
  for (size_t i = 0; i < c->run_count; ++i) {
    give_further_buffer(&c->runs[i].buffer, &c->runs[i].budget, c->capacity);
  }
}

}  // namespace

int write_behind_cache_create_gp(uint64_t capacity, write_behind_cb_t cb, void* ctx, write_behind_cache_t** out) {
  // The window is taken at the first write: the kernel releases a closed
  // file only after its close returned, so a file written right after
  // another one is opened while that one still holds its windows; by its
  // first write they are usually back in the kept list, already faulted in.
  int rc = create(capacity, cb, ctx, out, false);
  if (rc == 0) (*out)->write_cb = cb;
  return rc;
}

int write_behind_cache_background_gp(write_behind_cache_t* c) {
  if (c == nullptr) return EINVAL;
  if (c->worker == nullptr) c->worker = new (std::nothrow) write_behind_worker;
  return c->worker != nullptr ? 0 : ENOMEM;
}

int write_behind_cache_runs_gp(write_behind_cache_t* c, size_t count) {
  if (c == nullptr || c->runs != nullptr || count == 0) return EINVAL;
  c->runs = new (std::nothrow) write_behind_run[count];
  if (c->runs == nullptr) return ENOMEM;
  c->run_count = count;
  return 0;
}

int write_behind_cache_free_gp(write_behind_cache_t* cache) {
  if (cache != nullptr) {
    stop_worker(cache);
    release_runs(cache);
    delete[] cache->runs;
  }
  return free_cache(cache);
}

int write_behind_cache_resize_gp(write_behind_cache_t* c, uint64_t capacity) {
  // The buffered bytes must still fit.
  if (c != nullptr && capacity < c->fill) return EINVAL;
  for (size_t i = 0; c != nullptr && i < c->run_count; ++i)
    if (c->runs[i].fill != 0) return EBUSY;  // runs kept aside must be stored first
  if (c != nullptr && c->worker != nullptr) {
    // The worker's buffer is made again at the new size when next needed;
    // a window it kept must be stored first.
    write_behind_worker* w = c->worker;
    wait_idle(w);
    if (w->fill != 0) return EBUSY;
    give_further_buffer(&w->buffer, &w->budget, c->capacity);
  }
  if (c != nullptr) release_runs(c);  // taken again at the new size
  return resize(c, capacity);
}

int write_source_take(write_source_t* source, void* to, size_t length) {
  if (source->fd < 0) {
    std::memcpy(to, static_cast<const uint8_t*>(source->data) + source->taken, length);
    source->taken += length;
    return 0;
  }
  for (size_t got = 0; got < length;) {
    ssize_t n = ::read(source->fd, static_cast<uint8_t*>(to) + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return EIO;
    got += static_cast<size_t>(n);
    source->taken += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// The bytes are in the window only once all of them were taken.
int append_from(write_behind_cache_t* c, write_source_t* source, size_t length) {
  if (!front_ready(c)) return ENOMEM;
  int rc = write_source_take(source, c->buffer + c->fill, length);
  if (rc != 0) return rc;
  c->fill += length;
  c->next += length;
  return 0;
}

}  // namespace

int write_behind_cache_append_gp(write_behind_cache_t* c, const void* data, size_t length) {
  if (c == nullptr || length == 0 || data == nullptr || length > c->capacity - c->fill) return EINVAL;
  write_source_t source;
  source.data = data;
  return append_from(c, &source, length);
}

int write_behind_cache_flush_gp(write_behind_cache_t* c) {
  if (c == nullptr) return EINVAL;
  int rc = settle(c);
  for (size_t i = 0; rc == 0 && i < c->run_count; ++i) {
    swap_in(c, &c->runs[i]);
    rc = flush_here(c);
    swap_in(c, &c->runs[i]);
  }
  return rc != 0 ? rc : flush_here(c);
}

void write_behind_cache_wait_gp(write_behind_cache_t* c) {
  if (c != nullptr && c->worker != nullptr) wait_idle(c->worker);
}

int write_behind_cache_write_gp(write_behind_cache_t* c, const void* data, uint64_t offset, size_t length) {
  write_source_t source;
  source.data = data;
  return write_behind_cache_write_from_gp(c, &source, offset, length);
}

int write_behind_cache_write_from_gp(write_behind_cache_t* c, write_source_t* source, uint64_t offset,
                                     size_t length) {
  if (c == nullptr || source == nullptr || (source->fd < 0 && source->data == nullptr && length > 0)) return EINVAL;
  if (offset != c->next) {
    int rc = c->runs != nullptr && length > 0 ? switch_run(c, offset) : c->fill > 0 ? hand_over(c) : 0;
    if (rc != 0) return rc;
    if (c->next != offset) c->start = c->next = offset;
  }
  if (length == 0) return EINVAL;
  if (c->runs != nullptr) {
    int rc = pass_on_overlapping(c, offset, length);
    if (rc != 0) return rc;
  }
  c->used = ++c->writes;
  if (c->fill == c->capacity) {
    // Left full by a window that could not be passed on: try again.
    int rc = hand_over(c);
    if (rc != 0) return rc;
  }
  if (length > c->capacity || !front_ready(c)) {
    // Stored from the caller's memory (too long for a window, or no memory
    // for one): everything before it goes first. Bytes still in a pipe are
    // read into memory of their own for it.
    int rc = write_behind_cache_flush_gp(c);
    if (rc != 0) return rc;
    std::unique_ptr<uint8_t[]> read;
    const void* data = nullptr;
    if (source->fd < 0) {
      data = static_cast<const uint8_t*>(source->data) + source->taken;
      source->taken += length;
    } else {
      read.reset(new (std::nothrow) uint8_t[length]);
      if (read == nullptr) return ENOMEM;
      if ((rc = write_source_take(source, read.get(), length)) != 0) return rc;
      data = read.get();
    }
    rc = c->write_cb(data, offset, length, c->ctx);
    if (rc == 0) c->start = c->next = offset + length;
    return rc;
  }
  if (length <= c->capacity - c->fill) {
    int rc = append_from(c, source, length);
    if (rc == 0 && c->fill == c->capacity) rc = hand_over(c);
    return rc;
  }
  const size_t first = static_cast<size_t>(c->capacity - c->fill);
  int rc = append_from(c, source, first);
  if (rc == 0) rc = hand_over(c);
  if (rc == 0) rc = append_from(c, source, length - first);
  return rc;
}
