// The blocklets object and its parts: the array of cut blocklets, the
// counter that consumers wait on, the hash threads and the background
// parser.
//
// Locks: the array's shared lock (readers: hash threads, getters, the
// appender while there is room; writer: reserve, growth, clear); the
// counter's mutex (every count, flag and wait; the counts are also atomics
// for the waits' fast paths); each hash thread's mutex (its pending count,
// next index and flags); the parse data's mutex (the pending block). A hash
// thread takes its own mutex while holding the array's shared lock and
// holds that lock except while it waits, so the array grows only while
// every hash thread is idle. The appender holds no other lock while it
// holds the array's.
#include "lib_brisvane_c/blocklets.h"

#include <atomic>
#include <cstring>
#include <new>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/signature.h"

namespace {

using bv::MutexLock;

// Each dead value is the bitwise complement of its live one: 0xB6F106D0 becomes 0x490EF92F.
// Destroy functions write the first dead value before releasing the parts and the second after, so
// the magics show how far a teardown got.
constexpr uint32_t kObjectMagic1 = 0xB6F106D0u, kObjectMagic2 = 0xA115FB92u;
constexpr uint32_t kObjectDead1 = 0x490EF92Fu, kObjectDead2 = 0x5EEA046Du;
constexpr uint32_t kArrayMagic1 = 0xD0A05B33u, kArrayMagic2 = 0x6E496410u;
constexpr uint32_t kArrayDead1 = 0x2F5FA4CCu, kArrayDead2 = 0x91B69BEFu;
constexpr uint32_t kCounterMagic1 = 0xAEBB9453u, kCounterMagic2 = 0xBF375A03u;
constexpr uint32_t kCounterDead1 = 0x51446BACu, kCounterDead2 = 0x40C8A5FCu;
constexpr uint32_t kThreadMagic1 = 0xD1F30905u, kThreadMagic2 = 0xF910CE20u;
constexpr uint32_t kThreadDead1 = 0x2E0CF6FAu, kThreadDead2 = 0x06EF31DFu;
// Threshold value for "no waiter". Real thresholds stay below it: counter_wait_parsed refuses
// indexes from this value up, and counts are 32 bits wide.
constexpr uint32_t kNobody = 0xFFFFFFFFu;
// Upper bound on the entries handed to signature_many at once; it also bounds the size of the
// items arrays.
constexpr uint64_t kMaxBatch = 256;
constexpr size_t kFileChunk = 1048576;

// ---- Array ----

// Element i is blocklet i of the current block: data address, length and
// room for the hash.
struct Element {
  // Points into the caller's block or the file buffer; the bytes are not copied, so they must stay
  // readable until the hash is done.
  const uint8_t* data;
  uint64_t length;
  // Declared with one byte but really hash_width bytes long, so elements are reached by
  // element_size through array_at and not by sizeof(Element).
  uint8_t hash[1];  // hash width bytes
};

struct blocklets_array {
  uint32_t magic1;
  bv_log* log;
  mutex_shared* lock;
  uint8_t* elements;
  uint64_t element_size;
  uint64_t capacity;
  std::atomic<uint64_t> count;
  uint64_t hash_width;
  // Byte count given to the last reserve; array_add uses it again when the array fills up.
  uint64_t expected_bytes;
  uint64_t mean;
  uint32_t magic2;
};

void array_check(const blocklets_array* a) {
  if (a == nullptr) BV_FAIL("Blocklets array is NULL.");
  if (a->magic1 != kArrayMagic1) BV_FAIL("Blocklets MAG1.");
  if (a->magic2 != kArrayMagic2) BV_FAIL("Blocklets MAG2.");
}

// Does no bounds check. The pointer stays good only while the caller holds the array's lock, since
// growth may move the elements.
Element* array_at(const blocklets_array* a, uint64_t i) {
  return reinterpret_cast<Element*>(a->elements + i * a->element_size);
}

error_stack* array_create(bv_log* log, uint64_t hash_width, uint64_t mean, blocklets_array** out) {
  *out = nullptr;
  // array_reserve_locked divides by the mean, so zero has to be refused here.
  if (mean == 0) BV_FAIL("Mean blocklet length must not be zero.");
  auto* a = new (mem_alloc(sizeof(blocklets_array))) blocklets_array{};
  a->lock = mutex_shared_create("Blocklets array mutex.", kBvMutexRankNone);
  if (a->lock == nullptr) {
    mem_free(a);
    return errstack_create(10009, "Error creating blocklet array.");
  }
  a->log = log;
  // Data and length take 16 bytes with 64-bit pointers, so hash_width + 23 covers the element with
  // 7 bytes to spare: a 32-byte hash asks for 55 where 48 are used. A multiple of 8 keeps the next
  // element's pointer and length aligned.
  a->element_size = misc_round_up(hash_width + 23, 8);
  a->capacity = 1024;
  a->elements = static_cast<uint8_t*>(mem_alloc(a->capacity * a->element_size));
  a->hash_width = hash_width;
  a->mean = mean;
  a->magic1 = kArrayMagic1;
  a->magic2 = kArrayMagic2;
  *out = a;
  return nullptr;
}

void array_destroy(blocklets_array* a) {
  if (a == nullptr) return;
  array_check(a);
  a->magic1 = kArrayDead1;
  mutex_shared_destroy_free(a->lock);
  mem_free(a->elements);
  a->magic2 = kArrayDead2;
  mem_free(a);
}

// Room for four times the blocklets expected in n bytes (at least 1024)
// beyond those held. The caller holds the lock exclusively.
void array_reserve_locked(blocklets_array* a, uint64_t n) {
  a->expected_bytes = n;
  uint64_t want = 4 * (n / a->mean);
  // Adding the room to the current count means held elements are never cut off. With a mean of
  // 4096, 4 MiB gives 4 * 1024 = 4096 more slots, while 100 KiB gives 4 * 25 = 100 and so falls
  // back to 1024.
  uint64_t capacity = a->count.load(std::memory_order_relaxed) + (want > 1024 ? want : 1024);
  // May move every element, which would leave dangling the hash pointers that a hasher has placed
  // in its batch; hence the exclusive lock.
  mem_realloc(reinterpret_cast<void**>(&a->elements), capacity * a->element_size);
  a->capacity = capacity;
}

void array_reserve(blocklets_array* a, uint64_t n) {
  array_check(a);
  mutex_shared_lock(a->lock, kMutexLockExclusive);
  array_reserve_locked(a, n);
  mutex_shared_unlock(a->lock, kMutexLockExclusive);
}

// The caller must have made sure of a free slot and must be the only appender, because the index
// is read and later stored back without a combined atomic step.
void array_put(blocklets_array* a, const uint8_t* data, uint64_t length) {
  uint64_t i = a->count.load(std::memory_order_relaxed);
  Element* e = array_at(a, i);
  e->data = data;
  e->length = length;
  std::memset(e->hash, 0, a->hash_width);
  // Stored last with release order, so a thread that reads the new count with acquire order also
  // sees the filled element.
  a->count.store(i + 1, std::memory_order_release);
}

// Appends under the shared lock while there is room, so hash threads can go on working on earlier
// elements. Only a full array needs the exclusive lock, and getting that waits for the hash
// threads to run out of work and let go of theirs.
void array_add(blocklets_array* a, const uint8_t* data, uint64_t length) {
  mutex_shared_lock(a->lock, kMutexLockShared);
  if (a->count.load(std::memory_order_relaxed) < a->capacity) {
    const uint8_t* before = a->elements;
    array_put(a, data, length);
    if (a->elements != before) BV_FAIL("Blocklet array data has moved.");
    mutex_shared_unlock(a->lock, kMutexLockShared);
    return;
  }
  // The shared lock can't be held while asking for the exclusive one. Fullness isn't tested again
  // after the gap because a single thread appends at a time.
  mutex_shared_unlock(a->lock, kMutexLockShared);
  mutex_shared_lock(a->lock, kMutexLockExclusive);
  if (a->log != nullptr)
    log_print(a->log, LOG_DEBUG, __FILE__, __func__, __LINE__, "Blocklets array resizing. Anticipated %lu blocklets in %lu bytes.",
              static_cast<unsigned long>(a->count.load(std::memory_order_relaxed)),
              static_cast<unsigned long>(a->expected_bytes));
  array_reserve_locked(a, a->expected_bytes);
  array_put(a, data, length);
  mutex_shared_unlock(a->lock, kMutexLockExclusive);
}

// Index n is not checked here; blocklets_get first waits until the parsed count exceeds n. Either
// output may be null when it isn't wanted.
void array_get(blocklets_array* a, uint64_t n, uint64_t* length, uint8_t* hash) {
  mutex_shared_lock(a->lock, kMutexLockShared);
  const Element* e = array_at(a, n);
  if (length != nullptr) *length = e->length;
  if (hash != nullptr) std::memcpy(hash, e->hash, a->hash_width);
  mutex_shared_unlock(a->lock, kMutexLockShared);
}

// Forgets the elements but keeps the memory and capacity for the next block. The exclusive lock
// also makes the caller wait until the hash threads have released their shared locks, which
// blocklets_reset relies on.
void array_clear(blocklets_array* a) {
  mutex_shared_lock(a->lock, kMutexLockExclusive);
  a->count.store(0, std::memory_order_relaxed);
  mutex_shared_unlock(a->lock, kMutexLockExclusive);
}

// ---- Counter ----

struct blocklets_counter {
  uint32_t magic1;
  std::atomic<uint32_t> hashed;
  std::atomic<uint32_t> parsed;
  bv_mutex* mutex;
  condition* cond;
  // True while no block is being cut. Waiters take it to mean that the parsed count will not rise
  // further, so it must be cleared before the first blocklet of a block is counted.
  bool idle;
  uint32_t idle_waiters;
  // Lowest parsed count that some waiter needs, or kNobody. It spares the parser a broadcast for
  // each blocklet.
  uint32_t parse_threshold;
  uint32_t hash_threshold;
  uint32_t waiting;  // threads inside a wait
  bool resetting;
  uint32_t magic2;
};

void counter_check(const blocklets_counter* c) {
  if (c == nullptr) BV_FAIL("Blocklets counter is NULL.");
  if (c->magic1 != kCounterMagic1) BV_FAIL("Blocklets counter MAG1.");
  if (c->magic2 != kCounterMagic2) BV_FAIL("Blocklets counter MAG2.");
}

error_stack* counter_create(blocklets_counter** out) {
  *out = nullptr;
  auto* c = new (mem_alloc(sizeof(blocklets_counter))) blocklets_counter{};
  c->mutex = bv_mutex_create("Blocklets counter mutex.", false, kBvMutexRankNone);
  if (c->mutex == nullptr) {
    mem_free(c);
    return errstack_create(10009, "Error creating blocklets counter.");
  }
  c->cond = condition_create(c->mutex);
  // Starting idle with both counts at zero lets counter_wait_done return at once on a fresh
  // object, as the first blocklets_feed needs.
  c->idle = true;
  c->parse_threshold = kNobody;
  c->hash_threshold = kNobody;
  c->magic1 = kCounterMagic1;
  c->magic2 = kCounterMagic2;
  *out = c;
  return nullptr;
}

void counter_destroy(blocklets_counter* c) {
  if (c == nullptr) return;
  counter_check(c);
  c->magic1 = kCounterDead1;
  condition_destroy_free(c->cond);
  bv_mutex_destroy_free(c->mutex);
  c->magic2 = kCounterDead2;
  mem_free(c);
}

// Every wait goes through here (caller holds the mutex): a thread waking
// while a reset waits for the waits to drain tells the resetter when only
// it is left.
void counter_wait(blocklets_counter* c) {
  ++c->waiting;
  condition_wait(c->cond);
  --c->waiting;
  if (c->resetting && c->waiting == 1) condition_broadcast(c->cond);
}

// Wakes the waiters once the lowest wanted count is reached and then clears the threshold; those
// still short of their count set it again in their own loop. With waiters for blocklets 4 and 9
// the threshold is 5: at 5 both wake, the first returns and the second sets 10.
void counter_add_parsed(blocklets_counter* c, uint32_t k) {
  MutexLock hold(c->mutex);
  if (c->idle) BV_FAIL("Incrementing parse count while parser is idle.");
  uint32_t now = c->parsed.fetch_add(k, std::memory_order_release) + k;
  if (now >= c->parse_threshold) {
    condition_broadcast(c->cond);
    c->parse_threshold = kNobody;
  }
}

void counter_add_hashed(blocklets_counter* c, uint32_t k) {
  MutexLock hold(c->mutex);
  uint32_t now = c->hashed.fetch_add(k, std::memory_order_release) + k;
  if (now >= c->hash_threshold) {
    condition_broadcast(c->cond);
    c->hash_threshold = kNobody;
  }
}

void counter_set_idle(blocklets_counter* c, bool idle) {
  MutexLock hold(c->mutex);
  c->idle = idle;
  // Going idle has to wake those waiting for a count that will not come, so that they can return
  // false. Their threshold is cleared too, since counter_reset fails if one is left behind.
  if (idle && c->idle_waiters > 0) {
    condition_broadcast(c->cond);
    c->parse_threshold = kNobody;
  }
}

// Returns true once blocklet n has been cut, false if the parser goes idle with n or fewer
// blocklets. Indexes are zero-based, so blocklet n exists when the count is at least n + 1.
bool counter_wait_parsed(blocklets_counter* c, uint64_t n) {
  if (n >= kNobody) return false;
  if (c->parsed.load(std::memory_order_acquire) > n) return true;
  MutexLock hold(c->mutex);
  for (;;) {
    // Tested again under the mutex: the count may have passed n after the unlocked test, and
    // sleeping then could miss the only wake-up.
    if (c->parsed.load(std::memory_order_acquire) > n) return true;
    if (c->idle) return false;
    if (n + 1 < c->parse_threshold) c->parse_threshold = static_cast<uint32_t>(n + 1);
    ++c->idle_waiters;
    counter_wait(c);
    --c->idle_waiters;
  }
}

// Has no exit for an idle parser, so the caller must already know that blocklet n was parsed and
// will be hashed; otherwise this sleeps on.
void counter_wait_hashed(blocklets_counter* c, uint64_t n) {
  if (c->hashed.load(std::memory_order_acquire) > n) return;
  MutexLock hold(c->mutex);
  while (c->hashed.load(std::memory_order_acquire) <= n) {
    if (n + 1 < c->hash_threshold) c->hash_threshold = static_cast<uint32_t>(n + 1);
    counter_wait(c);
  }
}

// Waits first for the parser to go idle, which fixes the parsed count, and then, unless
// parsing_only is set, for the hashed count to catch up. It starts no hashing itself: whoever sets
// idle must also call flush_hashing, or a last partial batch would keep this waiting.
void counter_wait_done(blocklets_counter* c, bool parsing_only) {
  MutexLock hold(c->mutex);
  while (!c->idle) {
    ++c->idle_waiters;
    counter_wait(c);
    --c->idle_waiters;
  }
  if (parsing_only) return;
  for (;;) {
    uint32_t parsed = c->parsed.load(std::memory_order_acquire);
    if (c->hashed.load(std::memory_order_acquire) == parsed) {
      // The parser must still be idle with the same count here, so no other thread may start a new
      // block while one is waiting in this function.
      if (c->idle && c->parsed.load(std::memory_order_acquire) == parsed) return;
      BV_FAIL("Postconditions violated.");
    }
    if (parsed < c->hash_threshold) c->hash_threshold = parsed;
    counter_wait(c);
  }
}

// Call only when parsing and hashing are done. Lets threads still on their way out of a wait leave
// first, then insists that no threshold or idle waiter remains before zeroing the counts, because
// a leftover waiter would be comparing against the counts of the next block.
void counter_reset(blocklets_counter* c) {
  MutexLock hold(c->mutex);
  c->resetting = true;
  while (c->waiting > 0) counter_wait(c);
  if (c->parse_threshold != kNobody) BV_FAIL("Parse count waiter exists.");
  if (c->hash_threshold != kNobody) BV_FAIL("Hash count waiter exists.");
  if (c->idle_waiters != 0) BV_FAIL("Idle waiters exist.");
  c->parsed.store(0, std::memory_order_relaxed);
  c->hashed.store(0, std::memory_order_relaxed);
  c->idle = true;
  c->resetting = false;
}

// ---- Hash threads ----

struct blocklets_hash_thread {
  uint32_t magic1;
  bv_mutex* mutex;
  condition* cond;
  signature_batch_entry* items;
  uint64_t batch;  // lesser of the hash block count and 256
  bool stop;
  // Blocklets assigned but not yet finished, including the batch being hashed; it drops only after
  // that batch is done.
  uint64_t pending;
  // Starts at the thread's own index and moves by stride, so thread 1 of 4 takes blocklets 1, 5, 9
  // and so on.
  uint64_t next_index;
  bool waiting;
  blocklets_array* array;
  blocklets_counter* counter;
  uint64_t hash_block_count;
  uint64_t stride;
  uint32_t signature;
  bv_thread* thread;
  uint32_t magic2;
};

void hash_thread_check(const blocklets_hash_thread* t, bool full) {
  if (t == nullptr) BV_FAIL("Blocklets hash thread is NULL.");
  if (t->magic1 != kThreadMagic1) BV_FAIL("Blocklets hash thread MAG1.");
  if (full && t->magic2 != kThreadMagic2) BV_FAIL("Blocklets hash thread MAG2.");
}

// Hashes blocklets index, index + stride, ... in batches while any are
// pending, and sleeps otherwise. Holds the array's shared lock except while
// it sleeps.
void hasher_main(void* argument) {
  auto* t = static_cast<blocklets_hash_thread*>(argument);
  blocklets_array* a = t->array;
  mutex_shared_lock(a->lock, kMutexLockShared);
  uint64_t done = 0;
  for (;;) {
    bv_mutex_lock(t->mutex);
    // The finished batch is subtracted only now, under the mutex, so pending reaches zero after
    // the hashes are written and counted.
    t->pending -= done;
    done = 0;
    if (t->pending == 0) {
      // Stop is looked at only when nothing is pending, so work already queued is finished before
      // the thread ends.
      if (t->stop) {
        bv_mutex_unlock(t->mutex);
        break;
      }
      // Gives up the array while asleep, otherwise an append to a full array or a clear would wait
      // for ever for the exclusive lock.
      mutex_shared_unlock(a->lock, kMutexLockShared);
      t->waiting = true;
      while (t->pending == 0 && !t->stop) condition_wait(t->cond);
      t->waiting = false;
      // The thread mutex is released before the array's lock is taken again, which keeps the order
      // array first, thread mutex second. The loop then reads pending afresh.
      bv_mutex_unlock(t->mutex);
      mutex_shared_lock(a->lock, kMutexLockShared);
      continue;
    }
    uint64_t n = t->pending < t->batch ? t->pending : t->batch;
    uint64_t first = t->next_index;
    // The batch is claimed before the mutex is dropped. With first 1, stride 4 and n 3 it covers
    // blocklets 1, 5 and 9, and next_index becomes 13.
    t->next_index += n * t->stride;
    bv_mutex_unlock(t->mutex);
    for (uint64_t i = 0; i < n; ++i) {
      Element* e = array_at(a, first + i * t->stride);
      // The entry points straight at the element's hash bytes, so signature_many writes its
      // results into the array; the shared lock held here keeps them from moving.
      t->items[i] = {e->data, e->length, e->hash};
    }
    signature_many(t->signature, t->items, n);
    counter_add_hashed(t->counter, static_cast<uint32_t>(n));
    done = n;
  }
  mutex_shared_unlock(a->lock, kMutexLockShared);
}

error_stack* hash_thread_create(blocklets_array* a, blocklets_counter* c, uint64_t hash_block_count, uint64_t index,
                                uint64_t stride, uint32_t signature, blocklets_hash_thread** out) {
  *out = nullptr;
  auto* t = static_cast<blocklets_hash_thread*>(mem_alloc(sizeof(blocklets_hash_thread)));
  std::memset(static_cast<void*>(t), 0, sizeof *t);
  t->mutex = bv_mutex_create("Blocklets hash thread mutex.", false, kBvMutexRankNone);
  if (t->mutex == nullptr) {
    mem_free(t);
    return errstack_create(10009, "Error creating blocklets hash thread.");
  }
  t->cond = condition_create(t->mutex);
  t->batch = hash_block_count < kMaxBatch ? hash_block_count : kMaxBatch;
  t->items = static_cast<signature_batch_entry*>(mem_alloc(t->batch * sizeof(signature_batch_entry)));
  t->next_index = index;
  t->array = a;
  t->counter = c;
  t->hash_block_count = hash_block_count;
  t->stride = stride;
  t->signature = signature;
  t->magic1 = kThreadMagic1;
  t->magic2 = kThreadMagic2;
  // Started last because hasher_main reads the array, batch, stride and index as soon as it runs.
  t->thread = bv_thread_create(hasher_main, t, "blocklets_hasher");
  if (t->thread == nullptr) {
    condition_destroy_free(t->cond);
    bv_mutex_destroy_free(t->mutex);
    mem_free(t->items);
    mem_free(t);
    return errstack_create(10009, "Error creating blocklets hash thread.");
  }
  *out = t;
  return nullptr;
}

// Wakes a sleeping hasher only when a whole hash block has gathered. A hasher already awake needs
// no signal, as it reads pending again before it sleeps.
void hash_thread_add(blocklets_hash_thread* t) {
  MutexLock hold(t->mutex);
  ++t->pending;
  if (t->waiting && t->pending >= t->hash_block_count) condition_signal(t->cond);
}

// Gets a sleeping hasher to work on fewer blocklets than a hash block; with nothing pending it
// simply goes back to sleep.
void hash_thread_wake(blocklets_hash_thread* t) {
  MutexLock hold(t->mutex);
  if (t->waiting) condition_signal(t->cond);
}

void hash_thread_destroy(blocklets_hash_thread* t) {
  hash_thread_check(t, true);
  {
    MutexLock hold(t->mutex);
    t->stop = true;
    condition_signal(t->cond);
  }
  bv_thread_join(t->thread);
  t->magic1 = kThreadDead1;
  condition_destroy_free(t->cond);
  bv_mutex_destroy_free(t->mutex);
  mem_free(t->items);
  t->magic2 = kThreadDead2;
  mem_free(t);
}

}  // namespace

// ---- The object ----

struct blocklets_parse_data {
  bv_mutex* mutex;
  condition* cond;
  bv_thread* thread;
  bv_blocklets_object* owner;
  bool stop;
  // Non-null while a block is waiting or being parsed; this is what the background parser sleeps
  // on.
  const uint8_t* data;
  uint64_t length;
  const bv_array* forced;
  uint64_t minimum_distance;
};

struct bv_blocklets_object {
  uint32_t magic1;
  blocklets_array* array;
  blocklet_parser* parser;
  uint32_t signature;
  blocklets_counter* counter;
  blocklets_parse_data* parse;
  blocklets_hash_thread** threads;
  uint32_t thread_count;
  bool background;
  // Used three ways: it limits the batch size together with kMaxBatch, sets how many pending
  // blocklets wake a sleeping hash thread, and sets how often inline hashing runs.
  uint64_t hash_block_count;
  signature_batch_entry* items;  // inline hashing
  uint32_t magic2;
};

namespace {

// Hashes every parsed blocklet not yet hashed, in order, on this thread.
void hash_pending(bv_blocklets_object* b) {
  blocklets_counter* c = b->counter;
  uint64_t parsed = c->parsed.load(std::memory_order_acquire);
  uint64_t hashed = c->hashed.load(std::memory_order_acquire);
  if (parsed < hashed) BV_FAIL("Hashed count greater than parsed count.");
  uint64_t batch = b->hash_block_count < kMaxBatch ? b->hash_block_count : kMaxBatch;
  mutex_shared_lock(b->array->lock, kMutexLockShared);
  while (hashed < parsed) {
    uint64_t n = parsed - hashed < batch ? parsed - hashed : batch;
    for (uint64_t i = 0; i < n; ++i) {
      Element* e = array_at(b->array, hashed + i);
      b->items[i] = {e->data, e->length, e->hash};
    }
    signature_many(b->signature, b->items, n);
    counter_add_hashed(c, static_cast<uint32_t>(n));
    hashed += n;
  }
  mutex_shared_unlock(b->array->lock, kMutexLockShared);
}

// Finishes the remainder below a full hash block: with a block of 100 and 250 blocklets, inline
// hashing has run at 100 and 200, and this does the last 50. With hash threads it only wakes them
// and does not wait.
void flush_hashing(bv_blocklets_object* b) {
  if (b->thread_count == 0) {
    hash_pending(b);
    return;
  }
  for (uint32_t i = 0; i < b->thread_count; ++i) hash_thread_wake(b->threads[i]);
}

void add(bv_blocklets_object* b, const uint8_t* data, uint64_t length) {
  // The order matters: the element is stored before it is counted, so a consumer that sees the
  // count can read it, and it is counted as parsed before a hash thread hears of it, so hashed
  // can't overtake parsed.
  array_add(b->array, data, length);
  counter_add_parsed(b->counter, 1);
  uint64_t parsed = b->counter->parsed.load(std::memory_order_relaxed);
  if (b->thread_count > 0) {
    // Must match the indexes the hash threads work out for themselves. With 3 threads, a parsed
    // count of 5 means blocklet 4, which goes to thread 1, whose sequence is 1, 4, 7.
    hash_thread_add(b->threads[(parsed - 1) % b->thread_count]);
  } else if (parsed % b->hash_block_count == 0) {
    hash_pending(b);
  }
}

// Index of the first forced offset at or after `from` whose value is at
// least `floor`; the array's count when none.
uint64_t next_boundary(const bv_array* forced, uint64_t from, uint64_t floor) {
  uint64_t count = forced == nullptr ? 0 : array_get_length(forced);
  for (uint64_t i = from; i < count; ++i)
    if (*static_cast<const uint64_t*>(bv_array_element(forced, i)) >= floor) return i;
  return count;
}

uint64_t boundary_at(const bv_array* forced, uint64_t i) {
  return *static_cast<const uint64_t*>(bv_array_element(forced, i));
}

// Cuts the n bytes at d into blocklets that also end at the forced offsets, which count from d.
// Here c is the minimum distance: forced offsets below it are passed over at the start, and later
// ones that lie too close after a cut are dropped. An empty block adds nothing and just sets the
// parser idle.
void parse_block(bv_blocklets_object* b, const uint8_t* d, uint64_t n, const bv_array* forced, uint64_t c) {
  if (d == nullptr) BV_FAIL("NULL input block.");
  const uint64_t min = bv_blocklet_parser_min_length(b->parser);
  const uint64_t max = bv_blocklet_parser_max_length(b->parser);
  array_reserve(b->array, n);
  const uint64_t count = forced == nullptr ? 0 : array_get_length(forced);
  uint64_t fi = next_boundary(forced, 0, c);
  bool pending = fi < count;
  uint64_t f = pending ? boundary_at(forced, fi) : 0;
  uint64_t sum = 0;
  while (sum < n) {
    const uint64_t r = n - sum;
    uint64_t length;
    bool asked = true;
    // While pending is true f lies beyond sum, since cuts stop at f and a new f is at least c past
    // the cut, so the subtraction doesn't wrap. If the forced offset is within min, the parser
    // isn't asked: with min 500, a cut at 1000 and f at 1300, the piece is 300 bytes, shorter than
    // min.
    if (pending && f - sum <= min) {
      const uint64_t o = f - sum;
      length = r < o ? r : o;
      asked = false;
    } else {
      length = bv_blocklet_parser_parse(b->parser, d + sum, r);
      // Only the piece that uses up the rest of the block may be shorter than min.
      if (length < min && length != r) BV_FAIL("Blocklet too short.");
      // In this branch f - sum is greater than min, so shortening to the forced offset still
      // leaves a piece longer than min.
      if (pending && f - sum < length) length = f - sum;
    }
    if (length == 0) BV_FAIL("Blocklet length is 0.");
    if (length > r) BV_FAIL("Blocklet length out of bounds.");
    if (asked && length > max) BV_FAIL("Blocklet too long.");
    if (sum + length > n) BV_FAIL("Ran past end of block.");
    sum += length;
    // Moves on when the forced offset has been reached or lies too close ahead. With c 100, a cut
    // at 950 and f at 1000, the offset 1000 is dropped and the next one of at least 1050 is looked
    // for.
    if (pending && sum + c >= f) {
      uint64_t next = next_boundary(forced, fi + 1, sum + c);
      if (next >= count) {
        pending = false;
      } else {
        if (boundary_at(forced, next) <= f) BV_FAIL("Boundary offsets are not increasing.");
        fi = next;
        f = boundary_at(forced, fi);
      }
    }
    // sum has already moved past this piece, so its start is sum - length.
    add(b, d + sum - length, length);
  }
  // Idle is set before the flush; threads in counter_wait_done then go on to wait for the hashes
  // that the flush brings about.
  counter_set_idle(b->counter, true);
  flush_hashing(b);
}

// Sleeps until blocklets_feed stores a block, parses it and clears the slot. The mutex is held
// throughout parse_block and released only inside the wait, so a new block or a stop request can't
// get in halfway.
void background_parser(void* argument) {
  auto* p = static_cast<blocklets_parse_data*>(argument);
  bv_mutex_lock(p->mutex);
  for (;;) {
    while (p->data == nullptr && !p->stop) condition_wait(p->cond);
    if (p->stop) break;
    parse_block(p->owner, p->data, p->length, p->forced, p->minimum_distance);
    p->data = nullptr;
    p->length = 0;
    p->forced = nullptr;
    p->minimum_distance = 0;
  }
  bv_mutex_unlock(p->mutex);
}

// Also takes a half-built object whose thread was never started. The stop flag is set under the
// mutex, so a block being parsed is finished before the join returns.
void parse_data_destroy(blocklets_parse_data* p) {
  if (p == nullptr) return;
  if (p->thread != nullptr) {
    {
      MutexLock hold(p->mutex);
      p->stop = true;
      condition_signal(p->cond);
    }
    bv_thread_join(p->thread);
  }
  condition_destroy_free(p->cond);
  bv_mutex_destroy_free(p->mutex);
  mem_free(p);
}

void free_parts(bv_blocklets_object* b) {
  // The parser goes first because it hands work to the hash threads, and they go before the
  // counter and array, which they use until they are joined. Parts not yet created are null or not
  // counted, so this serves failed construction as well.
  parse_data_destroy(b->parse);
  for (uint32_t i = 0; i < b->thread_count; ++i) hash_thread_destroy(b->threads[i]);
  if (b->threads != nullptr) mem_free(b->threads);
  if (b->items != nullptr) mem_free(b->items);
  counter_destroy(b->counter);
  array_destroy(b->array);
}

}  // namespace

void blocklets_check(const bv_blocklets_object* b, uint32_t strength) {
  if (b == nullptr) BV_FAIL("Blocklets is NULL.");
  if (b->magic1 != kObjectMagic1) BV_FAIL("Blocklets MAG1.");
  if (b->magic2 != kObjectMagic2) BV_FAIL("Blocklets MAG2.");
  if (strength == BLOCKLETS_CHECK_MAGIC) return;
  if (b->array == nullptr) BV_FAIL("Blocklets array is NULL.");
  if (b->counter == nullptr) BV_FAIL("Blocklets counter is NULL.");
  if (b->parse == nullptr) BV_FAIL("Blocklets parse data is NULL");
  if (strength == BLOCKLETS_CHECK_PARTS) return;
  array_check(b->array);
  counter_check(b->counter);
  bv_blocklet_parser_check(b->parser);
  for (uint32_t i = 0; i < b->thread_count; ++i) hash_thread_check(b->threads[i], true);
}

error_stack* blocklets_parse(bv_log* log, blocklet_parser* parser, uint32_t signature, uint32_t mode,
                             uint64_t hash_block_count, uint32_t hash_thread_count, bv_blocklets_object** out) {
  *out = nullptr;
  bv_blocklet_parser_check(parser);
  const uint64_t width = signature_output_size(signature);
  if (width < 4) BV_FAIL("Hash width too small.");
  // These two modes start hash threads and the two BP modes start a background parser. In other
  // modes both jobs run on the caller's thread and hash_thread_count is ignored.
  const bool threads = mode == BLOCKLETS_FPBH || mode == BLOCKLETS_BPBH;
  if (mode == BLOCKLETS_FPBH && hash_thread_count == 0) BV_FAIL("No hash threads for FPBH.");
  if (mode == BLOCKLETS_BPBH && hash_thread_count == 0) BV_FAIL("No hash threads for BPBH.");
  if (hash_block_count == 0) BV_FAIL("Zero hash block count.");
  auto* b = static_cast<bv_blocklets_object*>(mem_alloc(sizeof(bv_blocklets_object)));
  // Zeroed so that free_parts can tell which parts exist if a later step fails.
  std::memset(static_cast<void*>(b), 0, sizeof *b);
  b->parser = parser;
  b->signature = signature;
  b->hash_block_count = hash_block_count;
  b->background = mode == BLOCKLETS_BPFH || mode == BLOCKLETS_BPBH;
  error_stack* es = array_create(log, width, bv_blocklet_parser_length(parser), &b->array);
  if (es == nullptr) es = counter_create(&b->counter);
  if (es != nullptr) {
    free_parts(b);
    mem_free(b);
    return es;
  }
  b->items = static_cast<signature_batch_entry*>(
      mem_alloc((hash_block_count < kMaxBatch ? hash_block_count : kMaxBatch) * sizeof(signature_batch_entry)));
  if (threads) {
    b->threads = static_cast<blocklets_hash_thread**>(mem_alloc(hash_thread_count * sizeof(blocklets_hash_thread*)));
    for (uint32_t i = 0; i < hash_thread_count; ++i) {
      es = hash_thread_create(b->array, b->counter, hash_block_count, i, hash_thread_count, signature,
                              &b->threads[i]);
      if (es != nullptr) {
        free_parts(b);
        mem_free(b);
        return es;
      }
      // Raised only after the thread has started, so on failure free_parts destroys just the
      // threads that are running.
      b->thread_count = i + 1;
    }
  }
  auto* p = static_cast<blocklets_parse_data*>(mem_alloc(sizeof(blocklets_parse_data)));
  std::memset(static_cast<void*>(p), 0, sizeof *p);
  p->mutex = bv_mutex_create("Blocklets parse data mutex.", false, kBvMutexRankNone);
  p->owner = b;
  if (p->mutex != nullptr) {
    p->cond = condition_create(p->mutex);
    b->parse = p;
    // The owner, mutex and condition are set beforehand because the new thread uses them at once.
    if (b->background) p->thread = bv_thread_create(background_parser, p, "background_parser");
  }
  if (p->mutex == nullptr || (b->background && p->thread == nullptr)) {
    // Without a mutex p was never attached to the object, so it is freed here; otherwise
    // free_parts releases it through b->parse.
    if (p->mutex == nullptr) mem_free(p);
    free_parts(b);
    mem_free(b);
    es = errstack_create(10009, "Could not start the blocklets parser.");
    errstack_add(es, "Error creating blocklets parse thread.");
    return es;
  }
  b->magic1 = kObjectMagic1;
  b->magic2 = kObjectMagic2;
  blocklets_check(b, BLOCKLETS_CHECK_FULL);
  *out = b;
  return nullptr;
}

// Adds the blocklets of one block after those already held; counts and indexes carry on unless
// blocklets_reset is called. With a background parser it returns before the cutting is done, so
// data and forced must stay valid until blocklets_wait_done returns. The bytes must outlast the
// hashing in every mode.
void blocklets_feed(bv_blocklets_object* b, const uint8_t* data, uint64_t length, const bv_array* forced,
                    uint64_t minimum_distance) {
  blocklets_check(b, BLOCKLETS_CHECK_PARTS);
  if (data == nullptr) BV_FAIL("NULL input block.");
  if (minimum_distance == 0) BV_FAIL("Zero minimum boundary distance.");
  blocklets_wait_done(b);
  // Cleared on the caller's thread before the hand-over; if it were left to the background parser,
  // a wait straight after this call could find the object idle and return too early.
  counter_set_idle(b->counter, false);
  if (!b->background) {
    parse_block(b, data, length, forced, minimum_distance);
    return;
  }
  blocklets_parse_data* p = b->parse;
  // The background parser may still be finishing parse_block after its counts are complete. Taking
  // its mutex waits until it has cleared the old slot, so it can't wipe out the new block.
  MutexLock hold(p->mutex);
  p->data = data;
  p->length = length;
  p->forced = forced;
  p->minimum_distance = minimum_distance;
  condition_signal(p->cond);
}

bool blocklets_wait_parsed(bv_blocklets_object* b, uint64_t n) {
  blocklets_check(b, BLOCKLETS_CHECK_PARTS);
  return counter_wait_parsed(b->counter, n);
}

// Waits for blocklet n to be cut, and for its hash only if one is asked for, so fetching just a
// length doesn't wait for hashing. Asking for an index past the last blocklet is a fatal failure,
// not an error return.
void blocklets_get(bv_blocklets_object* b, uint64_t n, uint64_t* length, uint8_t* hash) {
  blocklets_check(b, BLOCKLETS_CHECK_PARTS);
  if (!counter_wait_parsed(b->counter, n))
    BV_FAIL("Blocklet %lu does not exist.", static_cast<unsigned long>(n));
  if (hash != nullptr) {
    // Hash threads deal blocklets out round-robin, so the total hashed
    // count says nothing about blocklet n: wait for the whole block.
    if (b->thread_count > 0)
      counter_wait_done(b->counter, false);
    else
      counter_wait_hashed(b->counter, n);
  }
  array_get(b->array, n, length, hash);
}

void blocklets_wait_done(bv_blocklets_object* b) {
  blocklets_check(b, BLOCKLETS_CHECK_PARTS);
  counter_wait_done(b->counter, false);
}

void blocklets_reset(bv_blocklets_object* b) {
  blocklets_wait_done(b);
  counter_reset(b->counter);
  // Must come before the pending checks below. A hash thread counts its batch as hashed before it
  // lowers pending, so the wait above may end in between; the exclusive lock taken here is granted
  // only after that thread has found nothing pending and released its shared lock.
  array_clear(b->array);
  for (uint32_t i = 0; i < b->thread_count; ++i) {
    blocklets_hash_thread* t = b->threads[i];
    MutexLock hold(t->mutex);
    if (t->pending != 0) BV_FAIL("Resetting hash thread which has not finished working.");
    // Numbering starts again at zero, so each thread goes back to its own first blocklet to stay
    // in step with add.
    t->next_index = i;
  }
}

// Waits for the cutting to finish but not for the hashing.
uint64_t blocklets_count(bv_blocklets_object* b) {
  blocklets_check(b, BLOCKLETS_CHECK_PARTS);
  counter_wait_done(b->counter, true);
  return b->counter->parsed.load(std::memory_order_acquire);
}

void blocklets_destroy(bv_blocklets_object* b) {
  // Needed before the teardown, as the background parser checks its stop flag first on waking and
  // would drop a block it had not yet begun.
  blocklets_wait_done(b);
  blocklets_check(b, BLOCKLETS_CHECK_FULL);
  b->magic1 = kObjectDead1;
  free_parts(b);
  b->magic2 = kObjectDead2;
  mem_free(b);
}

// Reads the file in chunks and cuts it on the calling thread, even when the object has a
// background parser; hashing still goes to the hash threads if there are any. Takes no forced
// offsets. An empty file gives no blocklets, and returned errors may come from open, read or
// close.
error_stack* blocklets_parse_file(bv_blocklets_object* b, const char* file_name) {
  blocklets_wait_done(b);
  bv_file* file = nullptr;
  error_stack* first = file_open(&file, file_name, FILE_RDONLY | FILE_BINARY);
  if (first != nullptr) return first;
  const uint64_t min = bv_blocklet_parser_min_length(b->parser);
  const uint64_t max = bv_blocklet_parser_max_length(b->parser);
  uint64_t capacity = kFileChunk, pos = 0, end = 0;
  auto* buffer = static_cast<uint8_t*>(mem_alloc(capacity));
  bool exhausted = false;
  counter_set_idle(b->counter, false);
  for (;;) {
    // Keep at least a maximum blocklet ahead of the cut while the file
    // lasts; the bytes behind the cut are dropped once they are hashed.
    while (!exhausted && end - pos < max) {
      // Elements point into the buffer, so everything cut so far must be hashed before the bytes
      // are moved or the buffer is reallocated. Setting idle and flushing lets the wait below
      // finish even with a partial hash block.
      counter_set_idle(b->counter, true);
      flush_hashing(b);
      counter_wait_done(b->counter, false);
      std::memmove(buffer, buffer + pos, end - pos);
      end -= pos;
      pos = 0;
      // Ensures room for a full chunk after the bytes kept: with 3000 left over, the buffer grows
      // to 1048576 + 3000.
      if (capacity < end + kFileChunk) {
        capacity = end + kFileChunk;
        mem_realloc(reinterpret_cast<void**>(&buffer), capacity);
      }
      size_t got = 0;
      error_stack* es = file_read(file, buffer + end, kFileChunk, &got);
      if (es != nullptr) first = errstack_chain(first, es);
      // A read error ends the input as end of file does: the bytes already read are still cut and
      // hashed, and the error is returned at the end.
      if (es != nullptr || got == 0) exhausted = true;
      end += got;
      // Has to be cleared again before the next add, because counter_add_parsed fails while the
      // parser is idle.
      counter_set_idle(b->counter, false);
      array_reserve(b->array, end);
    }
    if (pos == end) break;
    const uint64_t r = end - pos;
    const uint64_t length = bv_blocklet_parser_parse(b->parser, buffer + pos, r);
    if (length == 0) BV_FAIL("blocklet_length==0.");
    if (length < min && length != r) BV_FAIL("Blocklet too short.");
    if (length > r) BV_FAIL("Blocklet base.");
    if (length > max) BV_FAIL("Blocklet too long.");
    add(b, buffer + pos, length);
    pos += length;
  }
  first = errstack_chain(first, file_close(file));
  counter_set_idle(b->counter, true);
  flush_hashing(b);
  // The hash threads read from the buffer, so it can be freed only after this wait. The elements
  // keep stale data addresses afterwards, but blocklets_get uses only their lengths and hashes.
  counter_wait_done(b->counter, false);
  mem_free(buffer);
  return first;
}
