/*
 * Caches file data in pages of one size, found by file, offset and key through a hash table, and
 * moves them to and from disk with synchronous or POSIX asynchronous I/O. A page is bound to a
 * file, filled by a read, referenced while in use and put on the free list at its last release,
 * where it keeps its contents and can still be found until it is recycled. The add mutex comes
 * before page locks; list changes run under the cache mutex, and I/O blocks and the pending list
 * under the I/O mutex. Asynchronous I/O has no completion thread here: whoever waits for a page,
 * needs an I/O block or cleans up collects the finished operations. Waiting drops the page lock,
 * so a caller without a reference must check the page again afterwards.
 */
#include "lib/pcache.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/pthread_locks.h"
#include "lib/util.h"

namespace {

#define PWARN(...) stdmsg_error(0, __FILE__, __LINE__, __VA_ARGS__)

// Must stay a power of two, because pcache_bucket reduces the hash with a mask of kBuckets - 1.
constexpr uint32_t kBuckets = 16384;

// Intrusive doubly linked lists over one of a page's links.
template <pc_link pcache_ent_t::*L>
void push_back(pcache_ent_t*& head, pcache_ent_t*& tail, pcache_ent_t* e) {
  (e->*L).next = nullptr;
  (e->*L).prev = tail;
  if (tail) (tail->*L).next = e; else head = e;
  tail = e;
}
template <pc_link pcache_ent_t::*L>
void push_front(pcache_ent_t*& head, pcache_ent_t*& tail, pcache_ent_t* e) {
  (e->*L).prev = nullptr;
  (e->*L).next = head;
  if (head) (head->*L).prev = e; else tail = e;
  head = e;
}
// The page must be on this list. One with null links that is not on it would be taken for the sole
// member, and head and tail would both become null, losing the whole list.
template <pc_link pcache_ent_t::*L>
void unlink(pcache_ent_t*& head, pcache_ent_t*& tail, pcache_ent_t* e) {
  if ((e->*L).prev) ((e->*L).prev->*L).next = (e->*L).next; else head = (e->*L).next;
  if ((e->*L).next) ((e->*L).next->*L).prev = (e->*L).prev; else tail = (e->*L).prev;
  (e->*L).prev = (e->*L).next = nullptr;
}
template <pc_link pcache_ent_t::*L>
void l_push(pc_list& l, pcache_ent_t* e) {
  push_back<L>(l.head, l.tail, e);
  l.cnt++;
}
template <pc_link pcache_ent_t::*L>
void l_remove(pc_list& l, pcache_ent_t* e) {
  unlink<L>(l.head, l.tail, e);
  l.cnt--;
}

bool has(const pcache_ent_t* p, uint16_t bits) { return (p->state.load() & bits) != 0; }
// The bits of one state word change under different locks (free, active and dirty under the cache
// mutex, the pending mark under the I/O mutex, in-flight under the page lock), so each change has
// to be an atomic read-modify-write or it could wipe out another thread's bit.
void set(pcache_ent_t* p, uint16_t bits) { p->state.fetch_or(bits); }
void clr(pcache_ent_t* p, uint16_t bits) { p->state.fetch_and(static_cast<uint16_t>(~bits)); }

// ---- list moves; caller holds the cache mutex ----

void insert_freepg(pcache_t* pc, pcache_ent_t* p, bool at_tail) {
  OST_ASSERT(p->refs == 0);
  OST_ASSERT((p->state & 0x02) == 0);
  if (at_tail) {
    push_back<&pcache_ent_t::freel>(pc->freel.head, pc->freel.tail, p);
  } else {
    push_front<&pcache_ent_t::freel>(pc->freel.head, pc->freel.tail, p);
  }
  pc->freel.cnt++;
  p->on_free = true;
  set(p, PCE_FREE);
  // Wakes the threads that sleep in pcache_find_freepg until the free list has a page.
  ost_cond_broadcast(&pc->cond);
}

void remove_freepg(pcache_t* pc, pcache_ent_t* p) {
  OST_ASSERT((p->state & 0x02));
  l_remove<&pcache_ent_t::freel>(pc->freel, p);
  p->on_free = false;
  clr(p, PCE_FREE);
}

// The caller has set f, ino and off first, since they choose the bucket and the file list. They
// must not change while the page is active, because remove_activepg works out the same bucket from
// them.
void insert_activepg(pcache_t* pc, pcache_ent_t* p) {
  OST_ASSERT(p->f->magic == 0xfeedface);
  l_push<&pcache_ent_t::bucket>(pc->buckets[pcache_bucket(p->ino, p->off, pc->pg_sz)], p);
  push_back<&pcache_ent_t::file>(p->f->pg_head, p->f->pg_tail, p);
  p->f->pg_cnt++;
  pc->active_cnt++;
  set(p, PCE_ACTIVE);
}

void remove_activepg(pcache_t* pc, pcache_ent_t* p) {
  l_remove<&pcache_ent_t::bucket>(pc->buckets[pcache_bucket(p->ino, p->off, pc->pg_sz)], p);
  unlink<&pcache_ent_t::file>(p->f->pg_head, p->f->pg_tail, p);
  p->f->pg_cnt--;
  pc->active_cnt--;
  clr(p, PCE_ACTIVE | PCE_ANON);
  // Cleared last, as the file's page list and count are reached through it above.
  p->f = nullptr;
}

void undirty_locked(pcache_t* pc, pcache_ent_t* p) {
  if (!has(p, PCE_DIRTY)) return;
  OST_ASSERT(pc->dirty.cnt >= 1);
  l_remove<&pcache_ent_t::dirty>(pc->dirty, p);
  clr(p, PCE_DIRTY);
  p->dirty_arg = 0;
}

// ---- I/O blocks and the pending list ----

pcache_aio_t* take_block(pcache_t* pc) {
  OstLock g(&pc->io_mutex);
  pcache_aio_t* b = pc->aio_free;
  if (b != nullptr) {
    pc->aio_free = b->next;
    pc->aio_free_cnt--;
    b->next = nullptr;
  }
  return b;
}

void give_block(pcache_t* pc, pcache_aio_t* b) {
  OstLock g(&pc->io_mutex);
  b->pce = nullptr;
  b->next = pc->aio_free;
  pc->aio_free = b;
  pc->aio_free_cnt++;
}

void pend_aio(pcache_t* pc, pcache_ent_t* p) {
  OstLock g(&pc->io_mutex);
  OST_ASSERT(((p)->state & 0x80));
  OST_ASSERT(((p)->state & 0x20) == 0);
  l_push<&pcache_ent_t::pend>(pc->pend, p);
  set(p, PCE_AIO);
}

// Clearing the collect mark together with the pending mark leaves the page ready for its next
// asynchronous operation.
void unpend_aio(pcache_t* pc, pcache_ent_t* p) {
  OstLock g(&pc->io_mutex);
  l_remove<&pcache_ent_t::pend>(pc->pend, p);
  clr(p, PCE_AIO | PCE_COLLECT);
}

// The end of a page's I/O (caller holds the page lock): err is an errno
// value (0 for success), n the bytes moved.
void finish_io(pcache_t* pc, pcache_ent_t* p, int err, ssize_t n, bool write, const char* fn) {
  // A write that moved less than the page's used size counts as a full disk: with usz 4096 and n
  // 1000 the page ends with the error for ENOSPC.
  if (err == 0 && write && n >= 0 && static_cast<uint32_t>(n) < p->usz) err = ENOSPC;  // short write
  {
    OstLock g(&pc->mutex);
    // The dirty mark goes whether the I/O worked or failed; after a failure the page's io_result
    // and the file's error are what remain to tell of it.
    undirty_locked(pc, p);
  }
  clr(p, PCE_INFLIGHT);
  if (err != 0) {
    p->io_result = file_errno_to_err(err);
    p->usz = 0;
    set(p, PCE_IOERR);
    if (p->f != nullptr) {
      p->f->error = p->io_result;
      PWARN("%s: aio_failed - %s[%d]\n", fn, strerror(err), p->f->error);
    }
    return;
  }
  p->io_result = 0;
  // After a short read this is less than the page size, and lookups without PCACHE_WHOLE then
  // match only the bytes that were read.
  p->usz = static_cast<uint32_t>(n);
}

// An empty page counts as one byte long, so that a lookup of its first offset still finds it.
uint32_t page_end(const pcache_t* pc, const pcache_ent_t* p, int flags) {
  if (flags & PCACHE_WHOLE) return pc->pg_sz;
  return p->usz != 0 ? p->usz : 1;
}

// Identity fields only (cache mutex held): the page may hold off.
bool may_match(const pcache_t* pc, const pcache_ent_t* p, const file_t* f, dmoff_t off, uint16_t key) {
  return p->f == f && p->ino == f->ino && p->gen == f->gen && p->key == key && off >= p->off &&
         off < p->off + pc->pg_sz;
}

// Everything (page lock held).
bool matches(const pcache_t* pc, const pcache_ent_t* p, const file_t* f, dmoff_t off, uint16_t key, int flags) {
  // With a page at 8192 and usz 1000, offset 9191 matches and 9192 does not; with PCACHE_WHOLE and
  // 4096-byte pages everything up to 12287 does.
  return has(p, PCE_ACTIVE) && may_match(pc, p, f, off, key) && off <= p->off + page_end(pc, p, flags) - 1;
}

// The matching page, locked; no reference taken.
pcache_ent_t* find_locked(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int flags) {
  OST_ASSERT(f->magic == 0xfeedface);
  // Candidates are gathered under the cache mutex and locked only after it is dropped, because
  // other paths take the cache mutex while holding a page lock and the opposite order could
  // deadlock. A candidate may be recycled in between, hence the full check once its lock is held.
  std::vector<pcache_ent_t*> cands;
  {
    OstLock g(&pc->mutex);
    for (pcache_ent_t* p = pc->buckets[pcache_bucket(f->ino, off, pc->pg_sz)].head; p; p = p->bucket.next)
      if (may_match(pc, p, f, off, key)) cands.push_back(p);
  }
  for (pcache_ent_t* p : cands) {
    ost_mutex_lock(&p->mutex);
    if (matches(pc, p, f, off, key, flags)) return p;
    ost_mutex_unlock(&p->mutex);
  }
  return nullptr;
}

// Reference a locked page and take it off the free list.
void take_ref(pcache_t* pc, pcache_ent_t* p) {
  p->refs++;
  OstLock g(&pc->mutex);
  if (p->on_free) remove_freepg(pc, p);
}

void prepare_free(pcache_ent_t* p) {
  p->usz = 0;
  p->io_result = 0;
  clr(p, PCE_ANON | PCE_RA | PCE_IOERR);
}

pcache_ent_t* new_page(pcache_t* pc, size_t index) {
  auto* p = new (std::nothrow) pcache_ent_t();
  if (p == nullptr) return nullptr;
  // With caller-supplied memory page i is a slice of it, so page 3 of 4096-byte pages starts at
  // byte 12288, and mem must span pg_cnt * pg_sz bytes. Otherwise each page owns an aligned,
  // zeroed buffer.
  if (pc->mem != nullptr) {
    p->data = pc->mem + index * pc->pg_sz;
  } else {
    void* d = nullptr;
    if (posix_memalign(&d, 4096, pc->pg_sz) != 0) {
      delete p;
      return nullptr;
    }
    std::memset(d, 0, pc->pg_sz);
    p->data = static_cast<unsigned char*>(d);
  }
  ost_mutex_init(&p->mutex);
  p->pc = pc;
  p->state = PCE_CREATED;
  return p;
}

void delete_page(pcache_t* pc, pcache_ent_t* p) {
  ost_mutex_destroy(&p->mutex);
  // Slices of the caller's memory stay the caller's to free.
  if (pc->mem == nullptr) std::free(p->data);
  delete p;
}

}  // namespace

uint32_t pcache_bucket(uint64_t ino, dmoff_t off, uint32_t pg_sz) {
  // All offsets within one page give the same index, so a lookup in the middle of a page reaches
  // the bucket where its start was filed.
  uint32_t idx = static_cast<uint32_t>(static_cast<int64_t>(off) / static_cast<int64_t>(pg_sz) + 1);
  uint32_t h = (static_cast<uint32_t>(ino) * 256u) ^ idx;
  // Only the low 14 bits survive the mask. For inode 2 and offset 0, idx is 1, h is 513 and the
  // bucket is 14845. Inodes 64 apart share a bucket for the same page index, which is harmless
  // because lookups compare the inode itself.
  h *= 16381u;
  return h & (kBuckets - 1);
}

pcache_t* pcache_init(unsigned char* mem, uint32_t pg_sz, int pg_cnt, int aio_cnt, int* err) {
  // The function-local static makes this process-wide set-up of the AIO library run once, however
  // many caches are created.
  static const int aio_ready = [] {
    struct aioinit ai {};
    ai.aio_threads = 8;
    ai.aio_num = 256;
    ai.aio_idle_time = 3600;
    aio_init(&ai);
    return 1;
  }();
  (void)aio_ready;
  auto* pc = new (std::nothrow) pcache_t();
  if (pc == nullptr || aio_cnt < 1 || pg_cnt < 1 || pg_sz == 0) {
    delete pc;
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  pc->aios = new (std::nothrow) pcache_aio_t[static_cast<size_t>(aio_cnt)]();
  if (pc->aios == nullptr) {
    delete pc;
    *err = PCACHE_ERR_NOMEM;
    return nullptr;
  }
  ost_mutex_init(&pc->mutex);
  ost_mutex_init(&pc->add_mutex);
  ost_mutex_init(&pc->io_mutex);
  ost_cond_init(&pc->cond);
  pc->pg_sz = pg_sz;
  pc->mult = find_prime(kBuckets);
  pc->mem = mem;
  pc->aio_cnt = aio_cnt;
  // Built from the last block backwards, so that block 0 ends up at the head of the free list.
  for (int i = aio_cnt - 1; i >= 0; --i) {
    pc->aios[i].next = pc->aio_free;
    pc->aio_free = &pc->aios[i];
  }
  pc->aio_free_cnt = aio_cnt;
  // Each page starts unbound on the free list. If one cannot be made, pcache_cleanup takes down
  // those already created together with the cache.
  for (int i = 0; i < pg_cnt; ++i) {
    pcache_ent_t* p = new_page(pc, static_cast<size_t>(i));
    if (p == nullptr) {
      (void)pcache_cleanup(pc, 0);
      *err = PCACHE_ERR_NOPAGE;
      return nullptr;
    }
    pc->pages.push_back(p);
    OstLock g(&pc->mutex);
    insert_freepg(pc, p, true);
  }
  *err = 0;
  return pc;
}

// No other thread may use the cache during this call. Without write_back, dirty pages are dropped
// unwritten; with it, a failed flush returns the error and leaves the cache in existence, so the
// caller still owns it.
int pcache_cleanup(pcache_t* pc, int write_back) {
  int written = 0;
  if (write_back) {
    written = pcache_flush(pc, pc->mem == nullptr ? pcache_free : nullptr, PCACHE_SYNC);
    if (written < 0) return written;
  }
  // The kernel or library may still be using page buffers and control blocks, so nothing is freed
  // until the pending list is empty.
  for (;;) {
    {
      OstLock g(&pc->io_mutex);
      if (pc->pend.cnt == 0) break;
    }
    if (pcache_iolist_done(pc, pc->aio_cnt) <= 0) sched_yield();
  }
  OST_ASSERT(pc->aio_free_cnt == pc->aio_cnt);
  for (pcache_ent_t* p : pc->pages) {
    if (has(p, PCE_ACTIVE)) {
      OstLock g(&pc->mutex);
      // Unlinks the page from its file's list, which would otherwise point at freed memory. The
      // files must therefore still exist here.
      remove_activepg(pc, p);
    }
    delete_page(pc, p);
  }
  delete[] pc->aios;
  ost_cond_destroy(&pc->cond);
  ost_mutex_destroy(&pc->io_mutex);
  ost_mutex_destroy(&pc->add_mutex);
  ost_mutex_destroy(&pc->mutex);
  delete pc;
  return written;
}

void pcache_lock(pcache_ent_t* pce) { ost_mutex_lock(&pce->mutex); }
void pcache_unlock(pcache_ent_t* pce) { ost_mutex_unlock(&pce->mutex); }

// Returns the page locked and with a reference of its own, or null when it is not cached. The
// reference is taken before the wait, which drops the page lock, so the page cannot be recycled
// meanwhile.
pcache_ent_t* pcache_lookup_page(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int flags) {
  pcache_ent_t* p = find_locked(pc, f, off, key, flags);
  if (p == nullptr) return nullptr;
  take_ref(pc, p);
  if (flags & PCACHE_SYNC) (void)pcache_iodone(pc, p);
  return p;
}

// Without a reference the page may be on the free list, and it can be recycled as soon as the
// caller unlocks it.
pcache_ent_t* pcache_find_page(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int flags) {
  return find_locked(pc, f, off, key, flags);
}

// Returns a locked page that is unbound, unreferenced and off the free list. With grow, a cache
// that owns its buffers makes a new page rather than sleep, and null means that this failed;
// otherwise the call blocks until a page can be had.
pcache_ent_t* pcache_find_freepg(pcache_t* pc, int grow) {
  if (stdmsg_trace_level() > 0) {
    uint32_t free_cnt;
    long long waits;
    {
      OstLock g(&pc->mutex);
      free_cnt = pc->freel.cnt;
      waits = pc->free_waits;
    }
    STDMSG_TRACE(1, "%s: free_cnt=%u, free_waits=%lld\n", "pcache_find_freepg", free_cnt, waits);
  }
  for (;;) {
    // The first step takes only a page that needs no I/O; the second is willing to wait. With
    // dirty pages A and B on the list, step 1 moves A to the tail, and step 2 takes B, writes it
    // out and returns it.
    for (int step = 1; step <= 2; ++step) {
      pcache_ent_t* p = nullptr;
      {
        OstLock g(&pc->mutex);
        p = pc->freel.head;
        if (p == nullptr) break;
        remove_freepg(pc, p);
      }
      ost_mutex_lock(&p->mutex);
      if (p->refs > 0) {  // referenced meanwhile: its release puts it back
        ost_mutex_unlock(&p->mutex);
        continue;
      }
      if (has(p, PCE_ACTIVE) && step == 2) {
        if (has(p, PCE_INFLIGHT)) (void)pcache_iodone(pc, p);
        // The wait above drops the page lock, so the reference count is read again here and once
        // more before the page is taken.
        if (p->refs == 0 && has(p, PCE_DIRTY)) (void)pcache_put_page_locked(pc, p, PCACHE_SYNC);
      }
      if (p->refs == 0 && (!has(p, PCE_ACTIVE) || !has(p, PCE_DIRTY | PCE_INFLIGHT))) {
        if (has(p, PCE_ACTIVE)) {
          OstLock g(&pc->mutex);
          // Until this point the old contents could still be found; now the page leaves its bucket
          // and its file.
          remove_activepg(pc, p);
        }
        prepare_free(p);
        return p;
      }
      if (p->refs == 0) {
        OstLock g(&pc->mutex);
        insert_freepg(pc, p, true);
      }
      ost_mutex_unlock(&p->mutex);
    }
    if (grow && pc->mem == nullptr) {
      pcache_ent_t* p = new_page(pc, pc->pages.size());
      if (p == nullptr) return nullptr;
      OstLock g(&pc->mutex);
      pc->pages.push_back(p);
      ost_mutex_lock(&p->mutex);
      return p;
    }
    OstLock g(&pc->mutex);
    if (pc->freel.cnt > 0) continue;
    // A copy is walked because the callbacks run without the cache mutex, when pcache_add_waiter
    // may change the original. The mutex must be dropped since a callback that releases pages
    // needs it.
    std::vector<pcache_t::waiter> waiters = pc->waiters;
    for (const pcache_t::waiter& w : waiters) {
      ost_mutex_unlock(&pc->mutex);
      w.fn(w.arg);
      ost_mutex_lock(&pc->mutex);
    }
    // The mutex is held from the last callback on, and the loop below tests the count before
    // sleeping, so a page freed by a callback is not slept past.
    pc->free_waits++;
    while (pc->freel.cnt == 0) ost_cond_wait(&pc->cond, &pc->mutex);
  }
}

pcache_ent_t* pcache_get_freepg(pcache_t* pc) {
  // Held even while sleeping for a page, so other threads cannot bind pages meanwhile. Releasing
  // one needs only the page lock and the cache mutex, so the sleeper can still be woken.
  OstLock g(&pc->add_mutex);
  return pcache_find_freepg(pc, 0);
}

// The callback is run by a thread that finds the free list empty, and that thread may hold the add
// mutex, as in pcache_find_addpg. It should release pages and must not ask for new ones.
int pcache_add_waiter(pcache_t* pc, void* arg, pcache_waiter_fn fn) {
  OstLock g(&pc->mutex);
  try {
    pc->waiters.push_back({arg, fn});
  } catch (const std::bad_alloc&) {
    return PCACHE_ERR_NOMEM;
  }
  return 0;
}

pcache_ent_t* pcache_find_addpg(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int* added, int flags) {
  // Covers both the lookup and the binding, so two threads missing the same page cannot both add
  // it. The second finds the first one's page and blocks on its lock until the first has let go of
  // it.
  OstLock g(&pc->add_mutex);
  pcache_ent_t* p = find_locked(pc, f, off, key, flags);
  if (p != nullptr) {
    take_ref(pc, p);
    *added = 0;
    return p;
  }
  p = pcache_find_freepg(pc, 0);
  if (p == nullptr) return nullptr;
  p->f = f;
  p->ino = f->ino;
  p->gen = f->gen;
  p->key = 1;
  // Rounded down to the page start: offset 10000 with 4096-byte pages gives 8192.
  p->off = off - off % pc->pg_sz;
  p->refs = 1;
  {
    OstLock c(&pc->mutex);
    insert_activepg(pc, p);
  }
  *added = 1;
  return p;
}

// The page comes back locked and referenced even when its read could not be submitted, so callers
// must look at its io_result. Without PCACHE_SYNC it may also still be in flight, whether this
// call or an earlier one started the read.
pcache_ent_t* pcache_load_page(pcache_t* pc, file_t* f, dmoff_t off, uint32_t size, int flags) {
  int added = 0;
  pcache_ent_t* p = pcache_find_addpg(pc, f, off, 1, &added, flags);
  if (p == nullptr) return nullptr;
  if (!added) {
    if (flags & PCACHE_SYNC) (void)pcache_iodone(pc, p);
    return p;
  }
  // Has to come before the submission, which chooses between the swap file and the file itself by
  // this mark.
  if (flags & PCACHE_ANON) set(p, PCE_ANON);
  set(p, PCE_INFLIGHT);
  int type = (flags & PCACHE_SYNC) ? (FILE_IO_READ | FILE_IO_SYNC) : FILE_IO_READ;
  ssize_t rc = pcache_iosubmit(pc, p, type, p->off, size);
  if (rc < 0)
    PWARN("%s: pcache_iosubmit f[%s] type[%x] off[%llu] sz[%d] failed - %d\n", "pcache_load_page", f->name,
          type, static_cast<unsigned long long>(p->off), static_cast<int>(size), static_cast<int>(rc));
  return p;
}

pcache_ent_t* pcache_get_page(pcache_t* pc, file_t* f, dmoff_t off, uint32_t usz, int flags) {
  OST_ASSERT(usz <= pc->pg_sz);
  return pcache_load_page(pc, f, off, usz, flags);
}

// Starts the wanted page without waiting, queues reads of up to cnt following pages, and only then
// waits if PCACHE_SYNC asks for it, so the reads overlap. A page that was already loaded triggers
// no read-ahead.
pcache_ent_t* pcache_get_page_ra(pcache_t* pc, file_t* f, dmoff_t off, int cnt, int flags) {
  pcache_ent_t* p = pcache_load_page(pc, f, off, pc->pg_sz, flags & ~PCACHE_SYNC);
  if (p == nullptr) return nullptr;
  if (has(p, PCE_INFLIGHT) && cnt > 0) {
    // Read-ahead binds pages under the add mutex, which comes before page
    // locks: this page is held by its reference alone meanwhile.
    const dmoff_t base = p->off;
    ost_mutex_unlock(&p->mutex);
    for (int i = 1; i <= cnt; ++i) {
      // For a base of 8192, 4096-byte pages and cnt 2, the offsets are 12288 and 16384.
      const dmoff_t o = base + static_cast<dmoff_t>(i) * pc->pg_sz;
      // Read-ahead is optional, so it stops when no free page is left instead of sleeping for one.
      if (pcache_free_count(pc) == 0) break;
      // The first following page that is already cached ends the read-ahead.
      pcache_ent_t* q = find_locked(pc, f, o, 1, PCACHE_WHOLE);
      if (q != nullptr) {
        ost_mutex_unlock(&q->mutex);
        break;
      }
      q = pcache_load_page(pc, f, o, pc->pg_sz, flags & ~PCACHE_SYNC);
      if (q == nullptr) break;
      set(q, PCE_RA);
      (void)pcache_freepg(pc, q);
      ost_mutex_unlock(&q->mutex);
    }
    ost_mutex_lock(&p->mutex);
  }
  if (flags & PCACHE_SYNC) (void)pcache_iodone(pc, p);
  return p;
}

namespace {

// The caller holds the page lock. Returns 0 when the page was already on the free list and 1 when
// a reference was dropped, even if others remain.
int release_ref(pcache_t* pc, pcache_ent_t* pce, bool at_tail) {
  if (has(pce, PCE_FREE)) {
    if (pce->refs != 0) {
      PWARN("%s: pce[%p] f[%s] off[%llu] usz[%d] state[%x] refs[%d]\n", "pcache_freepg", static_cast<void*>(pce),
            pce->f ? pce->f->name : "", static_cast<unsigned long long>(pce->off), static_cast<int>(pce->usz),
            static_cast<unsigned>(pce->state.load()), static_cast<int>(pce->refs));
      OST_ASSERT(pce->refs == 0);
    }
    return 0;
  }
  OST_ASSERT(pce->refs);
  // The last release makes the page reusable but does not unbind it; a later lookup can take it
  // back with its contents.
  if (--pce->refs == 0) {
    OstLock g(&pc->mutex);
    insert_freepg(pc, pce, at_tail);
  }
  return 1;
}

}  // namespace

int pcache_freepg(pcache_t* pc, pcache_ent_t* pce) { return release_ref(pc, pce, true); }
int pcache_freepg_head(pcache_t* pc, pcache_ent_t* pce) { return release_ref(pc, pce, false); }

// Takes the page lock itself, so the caller must not hold it.
int pcache_relpg(pcache_t* pc, pcache_ent_t* pce) {
  ost_mutex_lock(&pce->mutex);
  int rc = pcache_freepg(pc, pce);
  ost_mutex_unlock(&pce->mutex);
  return rc;
}

// Returns 0 when there is nothing to write, 1 when a write was submitted, 2 when I/O was already
// under way, or a negative error. With PCACHE_SYNC that I/O is waited for, which drops the page
// lock for a time.
int pcache_put_page_locked(pcache_t* pc, pcache_ent_t* pce, int flags) {
  if (!has(pce, PCE_ACTIVE) || !has(pce, PCE_DIRTY)) return 0;
  if (has(pce, PCE_INFLIGHT)) {
    if (flags & PCACHE_SYNC) (void)pcache_iodone(pc, pce);
    return 2;
  }
  set(pce, PCE_INFLIGHT);
  int type = FILE_IO_WRITE | ((flags & PCACHE_SYNC) ? FILE_IO_SYNC : 0);
  ssize_t rc = pcache_iosubmit(pc, pce, type, pce->off, pce->usz);
  return rc < 0 ? static_cast<int>(rc) : 1;
}

int pcache_put_page(pcache_t* pc, pcache_ent_t* pce, int flags, uint64_t) {
  ost_mutex_lock(&pce->mutex);
  int rc = pcache_put_page_locked(pc, pce, flags);
  ost_mutex_unlock(&pce->mutex);
  return rc;
}

namespace {

// Writes back each page of the list; see pcache_flush.
int flush_pages(pcache_t* pc, const std::vector<pcache_ent_t*>& pages, const file_t* only, pcache_page_fn fn,
                int flags) {
  int written = 0;
  int first_error = 0;
  for (pcache_ent_t* p : pages) {
    ost_mutex_lock(&p->mutex);
    // The list was gathered without page locks, so by now a page may have been recycled for
    // another file and must be skipped.
    if (only == nullptr || (has(p, PCE_ACTIVE) && p->f == only)) {
      int rc = pcache_put_page_locked(pc, p, flags);
      // The first error is kept for the return value, but the remaining pages are still written.
      if (rc < 0 && first_error == 0) first_error = rc;
      if (rc == 1 || (rc == 2 && (flags & PCACHE_SYNC))) ++written;
      if (flags & PCACHE_SYNC) (void)pcache_iodone(pc, p);
    }
    ost_mutex_unlock(&p->mutex);
  }
  if (first_error != 0) return first_error;
  // The callback runs only after every page has been through the write pass without a submission
  // error, so a failed flush leaves the pages bound. With no file given it also sees inactive
  // pages, for which pcache_free just returns an error.
  if ((flags & PCACHE_SYNC) && fn != nullptr) {
    for (pcache_ent_t* p : pages) {
      ost_mutex_lock(&p->mutex);
      if (only == nullptr || (has(p, PCE_ACTIVE) && p->f == only)) (void)fn(pc, p);
      ost_mutex_unlock(&p->mutex);
    }
  }
  return written;
}

}  // namespace

int pcache_flush(pcache_t* pc, pcache_page_fn fn, int flags) {
  return flush_pages(pc, pc->pages, nullptr, fn, flags);
}

int pcache_flush_file(file_t* f, pcache_page_fn fn, int flags) {
  // The cache is reached through the file's first page; a file without pages has nothing to flush.
  if (f->pg_head == nullptr) return 0;
  pcache_t* pc = f->pg_head->pc;
  std::vector<pcache_ent_t*> pages;
  {
    OstLock g(&pc->mutex);
    for (pcache_ent_t* p = f->pg_head; p; p = p->file.next) pages.push_back(p);
  }
  return flush_pages(pc, pages, f, fn, flags);
}

int pcache_flush_dirty(pcache_t* pc, int flags, uint64_t) {
  // A snapshot is needed because finishing a write unlinks the page from the very list being
  // walked. Pages that became clean in the meantime are skipped when their turn comes.
  std::vector<pcache_ent_t*> pages;
  {
    OstLock g(&pc->mutex);
    for (pcache_ent_t* p = pc->dirty.head; p; p = p->dirty.next) pages.push_back(p);
  }
  return flush_pages(pc, pages, nullptr, nullptr, flags);
}

int pcache_dirty(pcache_t* pc, pcache_ent_t* pce, uint64_t arg) {
  OstLock g(&pc->mutex);
  // An already dirty page keeps the dirty_arg of its first marking.
  if (has(pce, PCE_DIRTY)) return 0;
  l_push<&pcache_ent_t::dirty>(pc->dirty, pce);
  set(pce, PCE_DIRTY);
  pce->dirty_arg = arg;
  return 1;
}

int pcache_undirty(pcache_t* pc, pcache_ent_t* pce) {
  OstLock g(&pc->mutex);
  if (!has(pce, PCE_DIRTY)) return 0;
  undirty_locked(pc, pce);
  return 1;
}

// Unbinds the page and discards unwritten changes. References and the free list are left alone, so
// the holder still releases the page as usual. The caller holds the page lock.
int pcache_free(pcache_t* pc, pcache_ent_t* pce) {
  if (!has(pce, PCE_ACTIVE)) return PCACHE_ERR_PGSTATE;
  OstLock g(&pc->mutex);
  undirty_locked(pc, pce);
  remove_activepg(pc, pce);
  return 0;
}

// Called with the page locked and marked in flight. Returns the bytes moved for synchronous I/O, 0
// once an asynchronous operation is queued, or a negative error that is also stored in the page
// and the file.
ssize_t pcache_iosubmit(pcache_t* pc, pcache_ent_t* pce, int type, dmoff_t off, size_t size) {
  OST_ASSERT(has(pce, PCE_INFLIGHT));
  file_t* f = pce->f;
  if (has(pce, PCE_ANON)) {
    type |= FILE_IO_SWAP;
    if (f->swap_fd < 0) {
      int rc = file_io_anon_open(f);
      if (rc < 0) {
        // Ends the in-flight state; otherwise pcache_iodone would wait forever for I/O that was
        // never started.
        finish_io(pc, pce, 0, 0, false, "pcache_iosubmit");
        pce->usz = 0;
        pce->io_result = rc;
        set(pce, PCE_IOERR);
        f->error = rc;
        return rc;
      }
    }
  } else {
    // Page offsets count from the end of the file's header: with hdr_len 512, page offset 8192
    // lies at 8704 in the file. Swap offsets are used as they are.
    off += static_cast<dmoff_t>(f->hdr_len);
  }
  pcache_aio_t* b = nullptr;
  // All blocks are busy, so this thread collects finished operations itself. Its own page is not
  // on the pending list yet, so holding that page's lock does not stand in the way.
  while ((b = take_block(pc)) == nullptr) {
    {
      OstLock g(&pc->mutex);
      pc->free_waits++;
    }
    if (pcache_iolist_done(pc, pc->aio_cnt) <= 0) usleep(100);
  }
  const bool write = (type & 1) == FILE_IO_WRITE;
  ssize_t rc = file_iosubmit(&b->cb, f, type, pce->data, off, size);
  if (rc < 0) {
    give_block(pc, b);
    finish_io(pc, pce, 0, 0, write, "pcache_iosubmit");
    // Replaces what finish_io recorded: given 0 bytes it would report a write as ENOSPC and a read
    // as a success, while rc holds the real reason.
    pce->usz = 0;
    pce->io_result = static_cast<int>(rc);
    set(pce, PCE_IOERR);
    f->error = static_cast<int>(rc);
    return rc;
  }
  if (type & FILE_IO_SYNC) {
    give_block(pc, b);
    finish_io(pc, pce, 0, rc, write, "pcache_iosubmit");
    if (write && static_cast<size_t>(rc) < size) {
      // The layer stores a short write as the file's error; the page says so too.
      pce->usz = 0;
      pce->io_result = f->error;
      set(pce, PCE_IOERR);
      return f->error;
    }
    return rc;
  }
  // The page and its block are tied together before the page goes on the pending list, because a
  // collector follows p->aio as soon as it finds the page there.
  b->pce = pce;
  b->write = write;
  pce->aio = b;
  pend_aio(pc, pce);
  return 0;
}

// Collects up to n pending operations, sleeping until one completes if none has yet. Returns the
// number finished, 0 if none could be, or a negative error. Page locks are only tried, since the
// caller may hold one and waiting for another could deadlock.
int pcache_iolist_done(pcache_t* pc, int n) {
  std::vector<pcache_ent_t*> taken;
  int finished = 0;
  {
    OstLock g(&pc->io_mutex);
    for (pcache_ent_t* p = pc->pend.head; p && static_cast<int>(taken.size()) < n; p = p->pend.next) {
      if (!has(p, PCE_AIO) || has(p, PCE_COLLECT)) continue;
      set(p, PCE_COLLECT);
      // The collect mark set above reserves the page for this thread, so that two collectors never
      // finish the same operation.
      taken.push_back(p);
      if (file_io_os.aio_error(&p->aio->cb) != EINPROGRESS) ++finished;
    }
  }
  if (taken.empty()) return 0;
  if (finished == 0) {
    std::vector<const struct aiocb*> list;
    for (pcache_ent_t* p : taken) list.push_back(&p->aio->cb);
    while (aio_suspend(list.data(), static_cast<int>(list.size()), nullptr) != 0) {
      if (errno == EINTR) continue;
      PWARN("%s: aio_suspend failed - %s\n", "pcache_iolist_done", strerror(errno));
      // Gives up the reservations, or no later pass would collect these pages.
      for (pcache_ent_t* p : taken) clr(p, PCE_COLLECT);
      return PCACHE_ERR_SUSPEND;
    }
  }
  int done = 0;
  for (pcache_ent_t* p : taken) {
    // A page whose lock another thread holds is left for a later pass.
    if (pthread_mutex_trylock(&p->mutex) != 0) {
      clr(p, PCE_COLLECT);
      continue;
    }
    pcache_aio_t* b = p->aio;
    int e = file_io_os.aio_error(&b->cb);
    if (e == EINPROGRESS) {
      clr(p, PCE_COLLECT);
      ost_mutex_unlock(&p->mutex);
      continue;
    }
    // Valid once per operation and only after it has completed, which the collect mark and the
    // status check above ensure.
    ssize_t bytes = file_io_os.aio_return(&b->cb);
    finish_io(pc, p, e, bytes, b->write, "pcache_iolist_done");
    p->aio = nullptr;
    unpend_aio(pc, p);
    give_block(pc, b);
    ost_mutex_unlock(&p->mutex);
    ++done;
  }
  return done;
}

// Entered and left with the page locked, but unlocked while waiting, as the collector needs that
// lock to finish the page. Returns 0 or the error of the page's last I/O.
int pcache_iodone(pcache_t* pc, pcache_ent_t* pce) {
  while (has(pce, PCE_INFLIGHT)) {
    ost_mutex_unlock(&pce->mutex);
    int n = pcache_iolist_done(pc, pc->aio_cnt);
    // Another thread may have reserved this page's operation; a short sleep avoids spinning until
    // it is finished.
    if (n <= 0) usleep(100);
    ost_mutex_lock(&pce->mutex);
  }
  return pce->io_result;
}

// Checks a page pointer remembered from earlier. Reading it is possible because page structures
// live until pcache_cleanup; the generation shows whether the page still holds the same data.
// Returns it locked and without a new reference, even if its I/O failed.
pcache_ent_t* pcache_check_page(pcache_t* pc, pcache_ent_t* pce, uint32_t gen) {
  if (pce == nullptr) return nullptr;
  ost_mutex_lock(&pce->mutex);
  if (!has(pce, PCE_ACTIVE) || pce->gen != gen) {
    ost_mutex_unlock(&pce->mutex);
    return nullptr;
  }
  (void)pcache_iodone(pc, pce);
  return pce;
}

pcache_ent_t* pcache_new_page(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key) {
  OstLock g(&pc->add_mutex);
  pcache_ent_t* p = pcache_find_freepg(pc, 0);
  if (p == nullptr) return nullptr;
  p->f = f;
  p->ino = 0;
  // Lookups compare this with the file's own generation, so they do not find the page while that
  // stays unchanged; the caller reaches it through the returned pointer.
  p->gen = f->gen + 1;
  p->key = key;
  p->off = off - off % pc->pg_sz;
  p->refs = 1;
  {
    OstLock c(&pc->mutex);
    insert_activepg(pc, p);
  }
  // Unlike the lookup calls, this one returns the page unlocked, with one reference and no I/O
  // started.
  ost_mutex_unlock(&p->mutex);
  return p;
}

// Takes effect at the next submission, which then goes to the swap file. The mark is lost when the
// page is unbound.
void pcache_set_anon(pcache_ent_t* pce) { set(pce, PCE_ANON); }
void pcache_clear_anon(pcache_ent_t* pce) { clr(pce, PCE_ANON); }

// Only a snapshot: the count may have changed by the time the caller uses it.
uint32_t pcache_free_count(pcache_t* pc) {
  OstLock g(&pc->mutex);
  return pc->freel.cnt;
}
