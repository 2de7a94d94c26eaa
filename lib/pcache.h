// Page cache of the data mover: a fixed pool of equal-sized pages caching
// byte ranges of file_t files, with a hash table for lookup, a free list in
// release order for replacement, a dirty list, and write-back and loading
// through POSIX asynchronous I/O (file_io.h).
//
// Page life: free (0x02, on the free list, no references) -> bound to a
// (file, offset) by pcache_find_addpg (active 0x04, hashed, on the file's
// page list) -> referenced and locked by lookups and gets -> released by
// pcache_freepg (back on the free list's tail when the last reference goes,
// still bound, so a later lookup finds it) -> reused by pcache_find_freepg,
// which unbinds it (writing it back first when dirty) -> or unbound at once
// by pcache_free.
//
// Locks, in this order: the add mutex (find-or-add of a page), page locks,
// then the cache mutex (lists, buckets, counts) or the I/O mutex (blocks
// and the pending list). Holders of the cache or I/O mutex release it
// before taking a page lock. A page's identity (file, inode, generation,
// key, offset, the active bit) changes only under its lock and the cache
// mutex; its data, used size and I/O fields only under its lock; the state
// word is atomic so either side may read it. Pages are handed out locked
// and referenced: the caller unlocks (pcache_unlock) and releases
// (pcache_freepg / pcache_relpg).
//
// A completion pass (pcache_iolist_done) may run on any thread that needs a
// page, an I/O block or a page's result; it skips pages whose lock another
// thread holds (they are finished by a later pass).
#pragma once

#include <aio.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/file_io.h"

typedef uint64_t dmoff_t;

enum {
  PCACHE_ERR_NOMEM = -601,
  PCACHE_ERR_NOPAGE = -602,
  PCACHE_ERR_PGSTATE = -603,
  PCACHE_ERR_SUSPEND = -604,
};

// Page state bits.
enum : uint16_t {
  PCE_CREATED = 0x001,
  PCE_FREE = 0x002,
  PCE_ACTIVE = 0x004,
  PCE_DIRTY = 0x008,
  PCE_ANON = 0x010,
  PCE_AIO = 0x020,      // asynchronous I/O pending (the data mover: a reply being received)
  PCE_COLLECT = 0x040,  // taken by a completion pass
  PCE_INFLIGHT = 0x080,
  PCE_RA = 0x100,
  PCE_IOERR = 0x800,
};

// Request flags.
enum : int {
  PCACHE_ANON = 0x1,     // bind new pages as anonymous (swap file)
  PCACHE_WHOLE = 0x2,    // match the whole page, whatever its used size
  PCACHE_SYNC = 0x1000,  // wait for the page's I/O
};

struct pcache_t;
struct pcache_ent_t;

struct pc_link {
  pcache_ent_t* prev;
  pcache_ent_t* next;
};

struct pcache_aio_t {
  struct aiocb cb;
  pcache_aio_t* next;
  pcache_ent_t* pce;
  bool write;
};

struct pcache_ent_t {
  pcache_aio_t* aio;  // while an I/O is pending
  pthread_mutex_t mutex;
  file_t* f;
  uint64_t ino;
  uint32_t gen;
  uint16_t key;
  std::atomic<uint16_t> state;
  dmoff_t off;
  int io_result;
  uint32_t refs;
  uint32_t usz;
  uint64_t dirty_arg;
  unsigned char digest[16];
  pcache_t* pc;
  bool on_free;  // cache mutex
  pc_link bucket, freel, file, dirty, pend;
  unsigned char* data;
};

typedef int (*pcache_page_fn)(pcache_t* pc, pcache_ent_t* pce);
typedef void (*pcache_waiter_fn)(void* arg);

struct pc_list {
  pcache_ent_t* head = nullptr;
  pcache_ent_t* tail = nullptr;
  uint32_t cnt = 0;
};

struct pcache_t {
  pthread_mutex_t mutex, add_mutex, io_mutex;
  pthread_cond_t cond;  // broadcast whenever a page enters the free list
  uint32_t pg_sz;
  uint32_t mult;
  unsigned char* mem;  // caller memory, or null
  int aio_cnt;
  int aio_free_cnt;  // io_mutex
  pcache_aio_t* aios;
  pcache_aio_t* aio_free;  // io_mutex
  pc_list pend;            // io_mutex
  pc_list buckets[16384];  // mutex
  pc_list dirty;           // mutex
  std::vector<pcache_ent_t*> pages;  // every page, in creation order
  pc_list freel;                     // mutex
  uint32_t active_cnt;               // mutex
  struct waiter {
    void* arg;
    pcache_waiter_fn fn;
  };
  std::vector<waiter> waiters;  // mutex
  int64_t free_waits;           // mutex
};

// Creates a cache of pg_cnt pages of pg_sz bytes (in mem, back to back,
// when given) and aio_cnt I/O blocks. The cache, *err 0; or null with *err
// -601 or -602. Free with pcache_cleanup.
pcache_t* pcache_init(unsigned char* mem, uint32_t pg_sz, int pg_cnt, int aio_cnt, int* err);
// With write_back, writes every dirty page synchronously and unbinds every
// page from its file first (an error stops there and is returned; the
// cache stays). Then finishes outstanding I/O and frees everything. The
// number of pages written, or an error.
int pcache_cleanup(pcache_t* pc, int write_back);

// Locked page with one more reference, or null. PCACHE_SYNC waits for its I/O.
pcache_ent_t* pcache_lookup_page(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int flags);
// Locked, referenced page holding off (loaded from the file with usz bytes
// when new), or null.
pcache_ent_t* pcache_get_page(pcache_t* pc, file_t* f, dmoff_t off, uint32_t usz, int flags);
// As pcache_get_page for a whole page; while its load is in flight, starts
// read-ahead of up to cnt following pages (stopping at the first cached one
// or when no page is free at once).
pcache_ent_t* pcache_get_page_ra(pcache_t* pc, file_t* f, dmoff_t off, int cnt, int flags);
pcache_ent_t* pcache_load_page(pcache_t* pc, file_t* f, dmoff_t off, uint32_t size, int flags);
// Under the add mutex: the matching page (*added 0) or a fresh one bound to
// (f, page of off) (*added 1); locked and referenced either way.
pcache_ent_t* pcache_find_addpg(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int* added, int flags);
// Locked matching page, no reference taken, or null.
pcache_ent_t* pcache_find_page(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key, int flags);

void pcache_lock(pcache_ent_t* pce);
void pcache_unlock(pcache_ent_t* pce);
// Caller holds the page lock: drops a reference; 1, or 0 for a free page.
int pcache_freepg(pcache_t* pc, pcache_ent_t* pce);
// As pcache_freepg, but a page whose last reference goes enters the free
// list at its head, to be reused first (its data has been used up).
int pcache_freepg_head(pcache_t* pc, pcache_ent_t* pce);
// The same, taking and releasing the page lock.
int pcache_relpg(pcache_t* pc, pcache_ent_t* pce);

// Takes the page lock itself. 0 not an active dirty page, 2 I/O already in
// flight, 1 write-back started (done, with PCACHE_SYNC), or an error.
int pcache_put_page(pcache_t* pc, pcache_ent_t* pce, int flags, uint64_t arg);
// Caller holds the page lock.
int pcache_put_page_locked(pcache_t* pc, pcache_ent_t* pce, int flags);
// Writes back every page (of the cache, of one file, on the dirty list).
// With PCACHE_SYNC waits for each and then calls fn (if any) on each with
// the page locked. Pages written, or the first error.
int pcache_flush(pcache_t* pc, pcache_page_fn fn, int flags);
int pcache_flush_file(file_t* f, pcache_page_fn fn, int flags);
int pcache_flush_dirty(pcache_t* pc, int flags, uint64_t arg);

// Caller holds the page lock. 1 newly (un)dirtied, 0 it was already.
int pcache_dirty(pcache_t* pc, pcache_ent_t* pce, uint64_t arg);
int pcache_undirty(pcache_t* pc, pcache_ent_t* pce);
// Caller holds the page lock: unbinds it from its file. 0 or -603.
int pcache_free(pcache_t* pc, pcache_ent_t* pce);

// Caller holds the page lock (and the page is in flight). Bytes
// (synchronous), 0 (submitted) or an error (also the file's).
ssize_t pcache_iosubmit(pcache_t* pc, pcache_ent_t* pce, int type, dmoff_t off, size_t size);
// Completion pass over at most n pending pages: how many finished, or -604.
int pcache_iolist_done(pcache_t* pc, int n);
// Caller holds the page lock: waits until the page's I/O is done; its result.
int pcache_iodone(pcache_t* pc, pcache_ent_t* pce);
// The page locked with its I/O done when it is still active with that
// generation, else null.
pcache_ent_t* pcache_check_page(pcache_t* pc, pcache_ent_t* pce, uint32_t gen);
// A referenced page bound to (f, off) that lookups do not find.
pcache_ent_t* pcache_new_page(pcache_t* pc, file_t* f, dmoff_t off, uint16_t key);
// Caller holds the add mutex when grow is 0 and the page is used for a
// binding; a locked page on no list, or null when grow could not create one.
pcache_ent_t* pcache_find_freepg(pcache_t* pc, int grow);
pcache_ent_t* pcache_get_freepg(pcache_t* pc);
int pcache_add_waiter(pcache_t* pc, void* arg, pcache_waiter_fn fn);
void pcache_set_anon(pcache_ent_t* pce);
void pcache_clear_anon(pcache_ent_t* pce);
// How many pages are on the free list now.
uint32_t pcache_free_count(pcache_t* pc);
// The bucket of (inode, offset) in a cache of pg_sz pages.
uint32_t pcache_bucket(uint64_t ino, dmoff_t off, uint32_t pg_sz);
