/*
 * Wraps the operating system's thread primitives in checked locks and builds larger ones from
 * them: a shared lock that queues readers behind a waiting writer, a fixed pool of mutexes chosen
 * by key, a space that attaches locks to keys on demand, and a counter that threads can wait on.
 * Most entry points first verify magic numbers, which are stamped at initialisation and replaced
 * at destruction. System errors go to BV_FAIL, while several constructors return null when memory
 * runs out. Names are mostly held by pointer, so their storage must outlive the lock.
 */
#include "lib_brisvane_c/bv_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/object_pool.h"

namespace {

// Each Dead value is the bitwise complement of its Magic value. Two stamps per object let a check
// notice damage at either place as well as use after destruction.
constexpr uint32_t kMutexMagic1 = 0xBBF47218, kMutexMagic2 = 0xC3F4E2D3;
constexpr uint32_t kMutexDead1 = 0x440B8DE7, kMutexDead2 = 0x3C0B1D2C;
constexpr uint32_t kSharedMagic1 = 0xF5DD92C7, kSharedMagic2 = 0x8B378218;
constexpr uint32_t kSharedDead1 = 0x0A226D38, kSharedDead2 = 0x74C87DE7;
constexpr uint32_t kPoolMagic1 = 0xE29881BF, kPoolMagic2 = 0x94F7D7A3;
constexpr uint32_t kPoolDead1 = 0x1D677E40, kPoolDead2 = 0x6B08285C;
constexpr uint32_t kSpaceMagic1 = 0xC04122AF, kSpaceMagic2 = 0x9B3E2CC1;
constexpr uint32_t kSpaceDead1 = 0x3FBEDD50, kSpaceDead2 = 0x64C1D33E;
constexpr uint32_t kRecordMagic = 0x505C382F, kRecordDead = 0xAFA3C7D0;
constexpr uint32_t kVarMagic1 = 0xAC35CFB1, kVarMagic2 = 0x16686E57;
// Number of unlocks in a mutex space between two sweeps for unused records.
constexpr uint32_t kSweepPeriod = 100;
constexpr uint32_t kSpareRecords = 100;

std::atomic<uint64_t> g_package_count{0};

// Overwrites the object without looking at its previous contents; bv_mutex_initialise deals with
// those first. The attribute object stays in the struct until bv_mutex_finalise destroys it.
void init_mutex(bv_mutex* m, char* name, bool owns) {
  m->name = name;
  m->owns_name = owns ? 1 : 0;
  int rc = bv_os_thread.mutexattr_init(&m->attr);
  if (rc != 0) BV_FAIL("pthread_mutexattr_init() failed with code %d.", rc);
  rc = bv_os_thread.mutexattr_settype(&m->attr, PTHREAD_MUTEX_DEFAULT);
  if (rc != 0) BV_FAIL("pthread_mutexattr_settype(%d) failed with code %d.", PTHREAD_MUTEX_DEFAULT, rc);
  rc = bv_os_thread.mutex_init(&m->mutex, &m->attr);
  if (rc != 0) BV_FAIL("pthread_mutex_init() failed with code %d.", rc);
  m->magic1 = kMutexMagic1;
  m->magic2 = kMutexMagic2;
}

char* try_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures the text with a first vsnprintf, then formats into a block of that size plus the
// terminator. Unlike bv_mutex_format_name it returns null when memory is short. The caller frees
// the result.
char* try_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  auto* text = static_cast<char*>(mem_try_alloc(static_cast<size_t>(n) + 1));
  if (text == nullptr) return nullptr;
  // The first pass consumed the argument list, so it has to be started again.
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  return text;
}

}  // namespace

// ---- bv_mutex ----

void bv_mutex_check(const bv_mutex* mutex) {
  BV_ASSERT(mutex != nullptr, "Mutex is NULL.");
  BV_ASSERT(mutex->magic1 == kMutexMagic1, "Mutex magic1.");
  BV_ASSERT(mutex->magic2 == kMutexMagic2, "Mutex magic2.");
}

// Makes the same tests as bv_mutex_check but answers false instead of asserting.
bool bv_mutex_is_valid(const bv_mutex* mutex) {
  return mutex != nullptr && mutex->magic1 == kMutexMagic1 && mutex->magic2 == kMutexMagic2;
}

// The name is stored by pointer, not copied. With owns_name set it must come from the mem
// allocator, because bv_mutex_destroy_free passes it to mem_free. The unnamed rank parameter has
// no effect.
bv_mutex* bv_mutex_create(const char* name, bool owns_name, uint32_t) {
  auto* m = static_cast<bv_mutex*>(mem_alloc(sizeof(bv_mutex)));
  init_mutex(m, const_cast<char*>(name), owns_name);
  return m;
}

char* bv_mutex_format_name(const char* format, va_list args) {
  va_list copy;
  // vsnprintf uses up a va_list, so the measuring pass works on a copy and leaves args for the
  // real one.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  BV_ASSERT(n >= 0, "Printf return error.");
  auto* text = static_cast<char*>(mem_alloc(static_cast<size_t>(n) + 1));
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  return text;
}

bv_mutex* bv_mutex_create_vprintf(uint32_t rank, const char* format, va_list args) {
  return bv_mutex_create(bv_mutex_format_name(format, args), true, rank);
}

bv_mutex* bv_mutex_create_printf(uint32_t rank, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bv_mutex* m = bv_mutex_create_vprintf(rank, format, args);
  va_end(args);
  return m;
}

void bv_mutex_initialise(bv_mutex* mutex, const char* name, uint32_t) {
  // An already valid mutex gives up its owned name here. Raw memory could look valid by chance, so
  // callers in this file clear magic1 before initialising an embedded mutex.
  if (bv_mutex_is_valid(mutex) && mutex->owns_name != 0) mem_free(mutex->name);
  init_mutex(mutex, const_cast<char*>(name), false);
}

// Leaves the name alone, even an owned one, because the error message still needs it. magic1 is
// changed first, so a use that starts during destruction already fails its check.
void bv_mutex_finalise(bv_mutex* mutex) {
  bv_mutex_check(mutex);
  mutex->magic1 = kMutexDead1;
  int rc = bv_os_thread.mutex_destroy(&mutex->mutex);
  if (rc != 0) BV_FAIL("Error destroying \"%s\"\nErrno was %d.\nError destroying mutex.", mutex->name, rc);
  if (bv_os_thread.mutexattr_destroy(&mutex->attr) != 0) BV_FAIL("Error destroying mutex attr.");
  mutex->magic2 = kMutexDead2;
}

void bv_mutex_destroy_free(bv_mutex* mutex) {
  bv_mutex_finalise(mutex);
  if (mutex->owns_name != 0) mem_free(mutex->name);
  mem_free(mutex);
}

void bv_mutex_lock(bv_mutex* mutex) {
  bv_mutex_check(mutex);
  int rc = bv_os_thread.mutex_lock(&mutex->mutex);
  if (rc == EDEADLK) {
    BV_FAIL("Deadlock detected in mutex %s (errno=%d).", mutex->name, rc);
  } else if (rc != 0) {
    BV_FAIL("Error locking mutex %s (errno=%d).", mutex->name, rc);
  }
}

bool bv_mutex_try_lock(bv_mutex* mutex) {
  bv_mutex_check(mutex);
  int rc = bv_os_thread.mutex_trylock(&mutex->mutex);
  if (rc == 0) return true;
  // A mutex that is busy, or already held by the caller, is an ordinary false; other codes are
  // reported.
  if (rc != EBUSY && rc != EDEADLK) BV_FAIL("Error locking mutex %s (errno=%d)", mutex->name, rc);
  return false;
}

void bv_mutex_unlock(bv_mutex* mutex) {
  bv_mutex_check(mutex);
  int rc = bv_os_thread.mutex_unlock(&mutex->mutex);
  if (rc != 0) BV_FAIL("Error unlocking mutex %s (errno=%d).", mutex->name, rc);
}

const char* bv_mutex_name(const bv_mutex* mutex) {
  bv_mutex_check(mutex);
  return mutex->name;
}

void bv_mutex_describe(const bv_mutex* mutex, char* text) {
  // Reads the name without checking the magics, and prints a null name as empty text.
  bv_assert_text_printf(text, "   \"%s\"\n", mutex->name != nullptr ? mutex->name : "");
}

void bv_mutex_package_init() {
  // Another increment at the maximum would wrap the count to zero, so it is reported and left
  // unchanged.
  if (g_package_count.load() == std::numeric_limits<uint64_t>::max()) {
    BV_FAIL("Mutex pkg init count overflow.");
    return;
  }
  g_package_count.fetch_add(1);
}

void bv_mutex_package_finalise() {
  if (g_package_count.load() == 0) {
    BV_FAIL("Mutex pkg init unmatched with finalise.");
    return;
  }
  g_package_count.fetch_sub(1);
}

// ---- mutex_shared ----

void mutex_shared_check(const mutex_shared* lock) {
  BV_ASSERT(lock != nullptr, "mutex_shared is NULL.");
  BV_ASSERT(lock->magic1 == kSharedMagic1, "Magic1 is wrong.");
  BV_ASSERT(lock->magic2 == kSharedMagic2, "Magic2 is wrong.");
}

bool mutex_shared_initialise(mutex_shared* lock, const char* name, uint32_t rank) {
  if (lock == nullptr) {
    BV_FAIL("NULL shared mutex object.");
    return false;
  }
  lock->name = name;
  if (bv_os_thread.rwlock_init(&lock->lock, nullptr) != 0) return false;
  // Without this, leftover bytes in uninitialised memory might pass for a live mutex and have
  // their name freed.
  lock->entry.magic1 = 0;
  bv_mutex_initialise(&lock->entry, name, rank);
  lock->magic1 = kSharedMagic1;
  lock->magic2 = kSharedMagic2;
  return true;
}

// Returns null both when memory is short and when the read-write lock cannot be set up, releasing
// the block in the second case.
mutex_shared* mutex_shared_create(const char* name, uint32_t rank) {
  auto* lock = static_cast<mutex_shared*>(mem_try_alloc(sizeof(mutex_shared)));
  if (lock == nullptr) return nullptr;
  if (!mutex_shared_initialise(lock, name, rank)) {
    mem_free(lock);
    return nullptr;
  }
  return lock;
}

void mutex_shared_finalise(mutex_shared* lock) {
  mutex_shared_check(lock);
  bv_mutex_finalise(&lock->entry);
  int rc = bv_os_thread.rwlock_destroy(&lock->lock);
  if (rc != 0) BV_FAIL("Destroying shared mutex \"%p\" has failed. Err: %d.", static_cast<void*>(lock), rc);
  lock->magic1 = kSharedDead1;
  lock->magic2 = kSharedDead2;
}

void mutex_shared_destroy_free(mutex_shared* lock) {
  mutex_shared_finalise(lock);
  mem_free(lock);
}

const char* mutex_shared_mode_name(int mode) {
  switch (mode) {
    case kMutexUnlocked: return "unlocked";
    case kMutexLockShared: return "lock shared";
    case kMutexLockExclusive: return "lock exclusive";
    default:
      BV_FAIL("Unknown lock type %d.", mode);
      return "unknown";
  }
}

// Readers and writers both pass through the entry mutex. Say A holds the lock shared and writer B
// arrives: B takes entry and waits for A, so a later reader C stops at entry instead of overtaking
// B. A can still leave, because a shared unlock does not need entry.
void mutex_shared_lock(mutex_shared* lock, int mode) {
  mutex_shared_check(lock);
  if (mode != kMutexLockShared && mode != kMutexLockExclusive) {
    BV_FAIL("Trying to lock shared mutex \"%s\" with %s.", lock->name, mutex_shared_mode_name(mode));
    // If the failure handler returns, an unknown mode is treated as the stricter exclusive one.
    mode = kMutexLockExclusive;
  }
  bv_mutex_lock(&lock->entry);
  if (mode == kMutexLockShared) {
    int rc = bv_os_thread.rwlock_rdlock(&lock->lock);
    // A reader needs entry only while acquiring; giving it up at once lets further readers in
    // beside it.
    bv_mutex_unlock(&lock->entry);
    if (rc != 0) {
      BV_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", lock->name, mutex_shared_mode_name(mode), rc);
    }
    return;
  }
  // The writer keeps the entry mutex while it waits and until it unlocks,
  // so readers that arrive after it queue behind it.
  int rc = bv_os_thread.rwlock_wrlock(&lock->lock);
  if (rc != 0) {
    BV_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", lock->name, mutex_shared_mode_name(mode), rc);
  }
}

// Does not wait at either stage. False can also mean that another thread was just passing through
// the entry mutex, even if the lock itself would have been compatible. After an exclusive success
// entry stays held, as in mutex_shared_lock.
bool mutex_shared_try_lock(mutex_shared* lock, int mode) {
  mutex_shared_check(lock);
  if (mode != kMutexLockShared && mode != kMutexLockExclusive) {
    BV_FAIL("Trying to lock shared mutex \"%s\" with %s.", lock->name, mutex_shared_mode_name(mode));
    mode = kMutexLockExclusive;
  }
  if (!bv_mutex_try_lock(&lock->entry)) return false;
  int rc;
  if (mode == kMutexLockShared) {
    rc = bv_os_thread.rwlock_tryrdlock(&lock->lock);
    bv_mutex_unlock(&lock->entry);
    if (rc == 0) return true;
    // EAGAIN means the limit on simultaneous read locks was reached, which counts as not acquired.
    if (rc == EBUSY || rc == EAGAIN) return false;
  } else {
    rc = bv_os_thread.rwlock_trywrlock(&lock->lock);
    if (rc == 0) return true;
    // The failed writer must give entry back, or later lockers would block on it forever.
    bv_mutex_unlock(&lock->entry);
    if (rc == EBUSY) return false;
  }
  BV_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", lock->name, mutex_shared_mode_name(mode), rc);
  return false;
}

// The mode must match the one used for locking. Only an exclusive holder still owns entry, and it
// releases the read-write lock first so that the next thread through entry finds it free.
void mutex_shared_unlock(mutex_shared* lock, int mode) {
  mutex_shared_check(lock);
  int rc = bv_os_thread.rwlock_unlock(&lock->lock);
  if (rc != 0) BV_FAIL("Trying to unlock shared mutex \"%p\" has failed. Err: %d.", static_cast<void*>(lock), rc);
  if (mode == kMutexLockExclusive) bv_mutex_unlock(&lock->entry);
}

const char* mutex_shared_name(const mutex_shared* lock) {
  mutex_shared_check(lock);
  return lock->name;
}

// ---- mutex_pool ----

struct mutex_pool {
  uint32_t magic1;
  const char* name;
  bv_mutex** mutexes;
  uint32_t count;
  uint32_t magic2;
};

namespace {

void pool_check(const mutex_pool* pool) {
  BV_ASSERT(pool != nullptr, "Mutex pool is NULL.");
  BV_ASSERT(pool->magic1 == kPoolMagic1, "Mutex pool mag1.");
  BV_ASSERT(pool->magic2 == kPoolMagic2, "Mutex pool mag2.");
}

}  // namespace

mutex_pool* mutex_pool_create(uint32_t count, uint32_t rank, const char* name) {
  // mutex_pool_select takes the key modulo count, so zero would divide by zero.
  BV_ASSERT(count > 0, "Mutex pool of no mutexes.");
  auto* pool = static_cast<mutex_pool*>(mem_alloc(sizeof(mutex_pool)));
  pool->name = name;
  pool->count = count;
  pool->mutexes = static_cast<bv_mutex**>(mem_alloc(sizeof(bv_mutex*) * count));
  // Each mutex owns its formatted name, such as "name 0", which bv_mutex_destroy_free releases
  // later.
  for (uint32_t i = 0; i < count; ++i) pool->mutexes[i] = bv_mutex_create_printf(rank, "%s %u", name, i);
  pool->magic1 = kPoolMagic1;
  pool->magic2 = kPoolMagic2;
  return pool;
}

bv_mutex* mutex_pool_select(mutex_pool* pool, uint64_t key) {
  pool_check(pool);
  // Different keys can share a mutex: with four mutexes, keys 6 and 10 both select index 2. A
  // thread holding one of them must not lock the other as though it were independent.
  return pool->mutexes[key % pool->count];
}

void mutex_pool_lock(mutex_pool* pool, uint64_t key) { bv_mutex_lock(mutex_pool_select(pool, key)); }
bool mutex_pool_try_lock(mutex_pool* pool, uint64_t key) { return bv_mutex_try_lock(mutex_pool_select(pool, key)); }
void mutex_pool_unlock(mutex_pool* pool, uint64_t key) { bv_mutex_unlock(mutex_pool_select(pool, key)); }

// None of the mutexes may be held at this point, since each one is destroyed and freed along with
// the pool.
void mutex_pool_destroy(mutex_pool* pool) {
  pool_check(pool);
  pool->magic1 = kPoolDead1;
  for (uint32_t i = 0; i < pool->count; ++i) bv_mutex_destroy_free(pool->mutexes[i]);
  mem_free(pool->mutexes);
  pool->magic2 = kPoolDead2;
  mem_free(pool);
}

// ---- mutex_space ----

namespace {

// The lock that stands for one key. Only plain or shared is initialised, according to the kind of
// the space, and the record moves between the key table and the idle pool without being rebuilt.
struct SpaceRecord {
  uint32_t magic;
  // Counts holders and waiters, plus a temporary reference taken during unlock. A sweep may
  // recycle the record only at zero.
  std::atomic<int32_t> use;
  bv_mutex plain;
  mutex_shared shared;
};

}  // namespace

struct mutex_space {
  uint32_t magic1;
  mutex_shared* main;
  uint32_t key_size;
  uint32_t rank;
  // Both names belong to the space. The main lock and the records point to them, so they are freed
  // after those are destroyed.
  char* main_name;
  char* key_name;
  hash_table* table;         // key -> SpaceRecord*; guarded by main
  unsigned char* sweep_key;  // key copy for removals during a sweep
  // Unlocks since the last sweep; sweep sets it back to zero.
  std::atomic<uint32_t> releases;
  uint32_t sweep_period;
  object_pool* pool;
  uint32_t kind;
  uint32_t magic2;
};

namespace {

void space_check(const mutex_space* space) {
  BV_ASSERT(space != nullptr, "NULL.");
  BV_ASSERT(space->magic1 == kSpaceMagic1, "Magic1.");
  BV_ASSERT(space->magic2 == kSpaceMagic2, "Magic2.");
}

// The table stores the bytes of a record pointer as its value, and memcpy reads them without
// assuming alignment. The callers hold main, shared or exclusive.
SpaceRecord* lookup(const mutex_space* space, const void* key) {
  void* value = hash_table_lookup(space->table, key);
  if (value == nullptr) return nullptr;
  SpaceRecord* rec;
  memcpy(&rec, value, sizeof rec);
  return rec;
}

SpaceRecord* make_record(mutex_space* space) {
  auto* rec = static_cast<SpaceRecord*>(mem_try_alloc(sizeof(SpaceRecord)));
  if (rec == nullptr) return nullptr;
  // The block is raw memory, so the atomic has to be constructed in place before its first use.
  new (&rec->use) std::atomic<int32_t>(0);
  if (space->kind == kMutexSpaceShared) {
    if (!mutex_shared_initialise(&rec->shared, space->key_name, space->rank)) {
      mem_free(rec);
      return nullptr;
    }
  } else {
    rec->plain.magic1 = 0;
    bv_mutex_initialise(&rec->plain, space->key_name, space->rank);
  }
  rec->magic = kRecordMagic;
  return rec;
}

void destroy_record(mutex_space* space, SpaceRecord* rec) {
  if (space->kind == kMutexSpaceShared) {
    mutex_shared_finalise(&rec->shared);
  } else {
    bv_mutex_finalise(&rec->plain);
  }
  rec->magic = kRecordDead;
  mem_free(rec);
}

// Returns the record for key with its use count already raised by one, which the caller must give
// back. Known keys need main only in shared mode; a new key takes it exclusively and attaches an
// idle record, or a new one when the pool is empty.
SpaceRecord* find_or_make(mutex_space* space, const void* key) {
  mutex_shared_lock(space->main, kMutexLockShared);
  SpaceRecord* rec = lookup(space, key);
  if (rec != nullptr) {
    BV_ASSERT(rec->magic == kRecordMagic, "Mutex space record mag1.");
    // Raised while main is still held. A sweep needs main exclusively, so it cannot recycle the
    // record between the lookup and this increment.
    rec->use.fetch_add(1);
    mutex_shared_unlock(space->main, kMutexLockShared);
    return rec;
  }
  mutex_shared_unlock(space->main, kMutexLockShared);
  mutex_shared_lock(space->main, kMutexLockExclusive);
  // The shared lock was dropped before the exclusive one was taken, so another thread may have
  // added the key meanwhile; without a second lookup it would be added twice.
  rec = lookup(space, key);
  if (rec != nullptr) {
    BV_ASSERT(rec->magic == kRecordMagic, "Mutex space record mag1.");
    rec->use.fetch_add(1);
  } else {
    if (object_pool_count(space->pool) > 0) {
      void* obj = nullptr;
      object_pool_get_object(space->pool, &obj);
      rec = static_cast<SpaceRecord*>(obj);
      BV_ASSERT(rec->use.load() == 0, "Mutex from pool has non-zero refcount.");
    } else {
      rec = make_record(space);
      BV_ASSERT(rec != nullptr, "Could not create mutex record.");
    }
    rec->use.store(1);
    if (!hash_table_add(space->table, key, &rec)) BV_FAIL("Mutex already present.");
  }
  mutex_shared_unlock(space->main, kMutexLockExclusive);
  return rec;
}

void lock_record(mutex_space* space, SpaceRecord* rec, int mode) {
  if (space->kind == kMutexSpaceShared) {
    mutex_shared_lock(&rec->shared, mode);
  } else {
    bv_mutex_lock(&rec->plain);
  }
}

// Moves records that nobody uses from the key table back to the pool. Holding main exclusively
// stops find_or_make from handing out a record while its count is examined, and lets all sweeps
// share the one sweep_key buffer.
void sweep(mutex_space* space) {
  mutex_shared_lock(space->main, kMutexLockExclusive);
  uint64_t index = 0;
  hash_table_first_index(space->table, &index);
  for (;;) {
    void* value = nullptr;
    const void* key = hash_table_entry_at(space->table, &index, &value);
    if (key == nullptr) break;
    BV_ASSERT(value != nullptr, "Value not found.");
    SpaceRecord* rec;
    memcpy(&rec, value, sizeof rec);
    if (rec->use.load() != 0) continue;
    // The record is briefly in both the pool and the table, which no other lookup can see because
    // main is held exclusively.
    object_pool_put_object(space->pool, rec);
    memcpy(space->sweep_key, key, space->key_size);
    if (!hash_table_remove_iterating(space->table, space->sweep_key, &index)) BV_FAIL("Key not removed.");
  }
  space->releases.store(0);
  mutex_shared_unlock(space->main, kMutexLockExclusive);
}

}  // namespace

mutex_space* mutex_space_create(const char* name, uint32_t key_size, uint32_t count, uint32_t rank, uint32_t kind) {
  if (kind > kMutexSpaceShared) {
    BV_FAIL("Unknown mutex space kind.");
    return nullptr;
  }
  if (key_size < 4) {
    BV_FAIL("Lockname_size must be at least 4.");
    return nullptr;
  }
  auto* space = static_cast<mutex_space*>(mem_try_alloc(sizeof(mutex_space)));
  if (space == nullptr) return nullptr;
  // Zeroed pointers let mutex_space_destroy clean up a partly built space, since it skips the
  // members that are still null.
  memset(static_cast<void*>(space), 0, sizeof(mutex_space));
  new (&space->releases) std::atomic<uint32_t>(0);
  // The magics are set early because mutex_space_add_records and the failure path's
  // mutex_space_destroy both check them.
  space->magic1 = kSpaceMagic1;
  space->magic2 = kSpaceMagic2;
  space->key_size = key_size;
  space->rank = rank;
  space->kind = kind;
  space->sweep_period = kSweepPeriod;
  space->main_name = try_format("%s main mutex", name);
  space->key_name = try_format("%s mutex space shared mutex", name);
  if (space->main_name != nullptr && space->key_name != nullptr) {
    space->main = mutex_shared_create(space->main_name, rank);
  }
  space->sweep_key = static_cast<unsigned char*>(mem_try_alloc(key_size));
  // The chain stops at the first failure. With count = 20 the pool is created for 120 objects and
  // filled with 120 idle records.
  bool ok = space->main != nullptr && space->sweep_key != nullptr &&
            (space->table = hash_table_create(HASH_TABLE_LINEAR, count, key_size, sizeof(SpaceRecord*))) != nullptr &&
            (space->pool = object_pool_try_create(static_cast<uint64_t>(count) + kSpareRecords)) != nullptr &&
            mutex_space_add_records(space, count + kSpareRecords);
  if (!ok) {
    mutex_space_destroy(space);
    return nullptr;
  }
  return space;
}

// On false, records made before the failure remain in the pool and are freed with the space.
bool mutex_space_add_records(mutex_space* space, uint32_t count) {
  space_check(space);
  for (uint32_t i = 0; i < count; ++i) {
    SpaceRecord* rec = make_record(space);
    if (rec == nullptr) return false;
    object_pool_put_object(space->pool, rec);
  }
  return true;
}

void mutex_space_lock(mutex_space* space, int mode, const void* key) {
  space_check(space);
  // find_or_make has released main by the time this waits, so a long wait on one key does not
  // block other keys. The use count it added stays until the matching unlock.
  lock_record(space, find_or_make(space, key), mode);
}

bool mutex_space_try_lock(mutex_space* space, int mode, const void* key) {
  space_check(space);
  SpaceRecord* rec = find_or_make(space, key);
  bool ok = space->kind == kMutexSpaceShared ? mutex_shared_try_lock(&rec->shared, mode) : bv_mutex_try_lock(&rec->plain);
  // A failed attempt returns its reference; otherwise the record could not be swept.
  if (!ok) rec->use.fetch_sub(1);
  return ok;
}

// Must be called with the key and mode that were used for locking.
void mutex_space_unlock(mutex_space* space, int mode, const void* key) {
  space_check(space);
  SpaceRecord* rec = find_or_make(space, key);
  if (space->kind == kMutexSpaceShared) {
    mutex_shared_unlock(&rec->shared, mode);
  } else {
    bv_mutex_unlock(&rec->plain);
  }
  // One reference dates from the lock call and one from the lookup just above: the count goes 0,
  // 1, 2 and back to 0 for a single holder. It drops only after the unlock, so a sweep cannot
  // recycle a record that is still locked.
  rec->use.fetch_sub(2);
  // Testing for equality lets just the thread that reaches the period start the sweep; unlocks
  // that push the counter past it meanwhile do not start another.
  if (space->releases.fetch_add(1) + 1 == space->sweep_period) sweep(space);
}

uint64_t mutex_space_idle_records(mutex_space* space) {
  space_check(space);
  return object_pool_count(space->pool);
}

// Includes keys whose record is no longer in use but has not been swept yet.
uint64_t mutex_space_keyed_records(mutex_space* space) {
  space_check(space);
  return hash_table_count(space->table);
}

// Also serves as the cleanup for a failed create, hence the null tests. Records still in the table
// are destroyed whatever their use count, so no thread may hold or wait for a lock in the space.
// The names go last because the locks refer to them.
void mutex_space_destroy(mutex_space* space) {
  space_check(space);
  space->magic1 = kSpaceDead1;
  space->magic2 = kSpaceDead2;
  if (space->main != nullptr) mutex_shared_destroy_free(space->main);
  if (space->table != nullptr) {
    uint64_t index = 0;
    hash_table_first_index(space->table, &index);
    void* value = nullptr;
    while (hash_table_entry_at(space->table, &index, &value) != nullptr) {
      SpaceRecord* rec;
      memcpy(&rec, value, sizeof rec);
      destroy_record(space, rec);
    }
    hash_table_destroy(space->table);
  }
  if (space->sweep_key != nullptr) mem_free(space->sweep_key);
  if (space->pool != nullptr) {
    while (object_pool_count(space->pool) > 0) {
      void* obj = nullptr;
      object_pool_get_object(space->pool, &obj);
      auto* rec = static_cast<SpaceRecord*>(obj);
      BV_ASSERT(rec->use.load() == 0, "Mutex from pool has non-zero refcount.");
      destroy_record(space, rec);
    }
    object_pool_destroy(space->pool);
  }
  if (space->main_name != nullptr) mem_free(space->main_name);
  if (space->key_name != nullptr) mem_free(space->key_name);
  mem_free(space);
}

// ---- mutex_variable ----

struct mutex_variable {
  uint32_t magic1;
  const char* name;
  bv_mutex mutex;
  condition cond;
  uint64_t value;
  uint32_t magic2;
};

namespace {

void var_check(const mutex_variable* var) {
  BV_ASSERT(var != nullptr, "mutex_variable_check: NULL");
  BV_ASSERT(var->magic1 == kVarMagic1, "mutex_variable_check: Mag1.");
  BV_ASSERT(var->magic2 == kVarMagic2, "mutex_variable_check: Mag2.");
}

// Applies change to the value under the mutex and wakes the waiters. It broadcasts because they
// may be waiting for different conditions, and waking a single one could pick a thread whose test
// still fails.
template <typename Change>
void var_change(mutex_variable* var, Change change) {
  var_check(var);
  bv_mutex_lock(&var->mutex);
  change(var->value);
  condition_broadcast(&var->cond);
  bv_mutex_unlock(&var->mutex);
}

// Tests again after each wakeup, since another change may have come first or the wakeup may be
// spurious. The mutex is released before returning, so the value can have moved on by the time the
// caller acts.
template <typename Test>
void var_wait(mutex_variable* var, Test test) {
  var_check(var);
  bv_mutex_lock(&var->mutex);
  while (!test(var->value)) condition_wait(&var->cond);
  bv_mutex_unlock(&var->mutex);
}

// Returns true once the test holds and false when a wait times out. A negative ms waits without
// limit. The full ms is given to each wait, so changes that do not satisfy the test start the
// period again.
template <typename Test>
bool var_timed_wait(mutex_variable* var, int64_t ms, Test test) {
  if (ms < 0) {
    var_wait(var, test);
    return true;
  }
  var_check(var);
  bv_mutex_lock(&var->mutex);
  bool result;
  for (;;) {
    if (test(var->value)) {
      result = true;
      break;
    }
    if (!condition_timed_wait(&var->cond, static_cast<uint64_t>(ms))) {
      result = false;
      break;
    }
  }
  bv_mutex_unlock(&var->mutex);
  return result;
}

}  // namespace

// Takes n away only if the value is large enough; otherwise the value stays as it was and nobody
// is woken. The decrement flag only selects the message.
static void mutex_variable_subtract_checked(mutex_variable* var, uint64_t n, bool decrement) {
  var_check(var);
  bv_mutex_lock(&var->mutex);
  bool ok = var->value >= n;
  if (ok) {
    var->value -= n;
    condition_broadcast(&var->cond);
  }
  bv_mutex_unlock(&var->mutex);
  if (!ok && decrement) BV_FAIL("mutex_variable_decrement: Attempted decrement when zero");
  if (!ok && !decrement) BV_FAIL("mutex_variable_subtract: Subtraction would result in negative value");
}

mutex_variable* mutex_variable_create(uint64_t value, const char* name) {
  auto* var = static_cast<mutex_variable*>(mem_try_alloc(sizeof(mutex_variable)));
  if (var == nullptr) return nullptr;
  var->name = name;
  var->mutex.magic1 = 0;
  bv_mutex_initialise(&var->mutex, name, kBvMutexRankNone);
  // The condition is tied to the mutex, so the mutex is initialised first and destroyed last.
  condition_initialise(&var->cond, &var->mutex);
  var->value = value;
  var->magic1 = kVarMagic1;
  var->magic2 = kVarMagic2;
  return var;
}

void mutex_variable_destroy(mutex_variable* var) {
  var_check(var);
  condition_finalise(&var->cond);
  bv_mutex_finalise(&var->mutex);
  var->magic1 = 0;
  var->magic2 = 0;
  mem_free(var);
}

uint64_t mutex_variable_get(mutex_variable* var) {
  var_check(var);
  bv_mutex_lock(&var->mutex);
  uint64_t v = var->value;
  bv_mutex_unlock(&var->mutex);
  return v;
}

void mutex_variable_set(mutex_variable* var, uint64_t value) {
  var_change(var, [&](uint64_t& v) { v = value; });
}

// Returns the value from before the addition: adding 3 to 5 returns 5 and leaves 8. If the sum
// would not fit in 64 bits, it reports that and returns the current value without adding.
uint64_t mutex_variable_add(mutex_variable* var, uint64_t n) {
  var_check(var);
  // Tested before the mutex is taken, as the callers rely on.
  if (__atomic_load_n(&var->value, __ATOMIC_RELAXED) > std::numeric_limits<uint64_t>::max() - n) {
    BV_FAIL("Addition would result in value greater than UWIDE_MAX");
    return __atomic_load_n(&var->value, __ATOMIC_RELAXED);
  }
  uint64_t old = 0;
  var_change(var, [&](uint64_t& v) {
    old = v;
    v += n;
  });
  return old;
}

void mutex_variable_add_count(mutex_variable* var, uint64_t n) { mutex_variable_add(var, n); }
void mutex_variable_increment(mutex_variable* var) { mutex_variable_add(var, 1); }
void mutex_variable_increment2(mutex_variable* var) { mutex_variable_add(var, 1); }

// The misuse checks run under the mutex, but the assertion is raised after
// it is released so that a handler that returns leaves the variable usable.
void mutex_variable_decrement(mutex_variable* var) { mutex_variable_subtract_checked(var, 1, true); }

void mutex_variable_subtract(mutex_variable* var, uint64_t n) { mutex_variable_subtract_checked(var, n, false); }

void mutex_variable_wait_equal(mutex_variable* var, uint64_t x) { var_wait(var, [x](uint64_t v) { return v == x; }); }
void mutex_variable_wait_less(mutex_variable* var, uint64_t x) { var_wait(var, [x](uint64_t v) { return v < x; }); }
void mutex_variable_wait_greater(mutex_variable* var, uint64_t x) { var_wait(var, [x](uint64_t v) { return v > x; }); }
void mutex_variable_wait_at_least(mutex_variable* var, uint64_t x) { var_wait(var, [x](uint64_t v) { return v >= x; }); }
// The timed forms return true when the condition was met and false on timeout, with a negative ms
// meaning no limit.
bool mutex_variable_timed_wait_equal(mutex_variable* var, int64_t ms, uint64_t x) {
  return var_timed_wait(var, ms, [x](uint64_t v) { return v == x; });
}
bool mutex_variable_timed_wait_less(mutex_variable* var, int64_t ms, uint64_t x) {
  return var_timed_wait(var, ms, [x](uint64_t v) { return v < x; });
}
bool mutex_variable_timed_wait_greater(mutex_variable* var, int64_t ms, uint64_t x) {
  return var_timed_wait(var, ms, [x](uint64_t v) { return v > x; });
}
bool mutex_variable_timed_wait_at_least(mutex_variable* var, int64_t ms, uint64_t x) {
  return var_timed_wait(var, ms, [x](uint64_t v) { return v >= x; });
}

// ---- bv::Mutex ----

namespace bv {

Mutex::Mutex(uint32_t rank, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf cuts a name that is too long to fit the array.
  vsnprintf(name_, sizeof name_, format, args);
  va_end(args);
  mutex_.magic1 = 0;
  // The mutex keeps a pointer to name_ inside this object, so the text lives exactly as long as
  // the object does.
  bv_mutex_initialise(&mutex_, name_, rank);
}

// The name is not owned by the mutex, so finalising is enough and nothing is freed.
Mutex::~Mutex() { bv_mutex_finalise(&mutex_); }

}  // namespace bv
