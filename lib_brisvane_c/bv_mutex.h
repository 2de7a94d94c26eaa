// The library's lock types, each a checked record over POSIX threads:
//   bv_mutex        a named mutex (default kind: not recursive, no checks);
//   mutex_shared    a reader/writer lock in which a waiting writer holds
//                   back new readers (it waits holding the entry mutex);
//   mutex_pool      a fixed set of mutexes chosen by key modulo count;
//   mutex_space     a mutex per key of arbitrary bytes, made on demand and
//                   recycled after every 100 unlocks;
//   mutex_variable  a 64-bit value with a mutex and a condition to wait on.
// Every failure of the underlying POSIX call is an assertion; the only
// failure returns are the false of try-locks and timed waits and the NULL
// of mutex_shared_create, mutex_space_create and mutex_variable_create.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>

#include "lib_brisvane_c/condition.h"

inline constexpr uint32_t kBvMutexRankNone = 0x7FFFFFFF;

struct bv_mutex {
  uint32_t magic1;
  uint32_t owns_name;
  char* name;
  pthread_mutex_t mutex;
  pthread_mutexattr_t attr;
  uint32_t magic2;
};

// Heap mutexes: free with bv_mutex_destroy_free. create stores name as is
// (owned and freed with the mutex when owns_name is true).
bv_mutex* bv_mutex_create(const char* name, bool owns_name, uint32_t rank);
bv_mutex* bv_mutex_create_printf(uint32_t rank, const char* format, ...) __attribute__((format(printf, 2, 3)));
bv_mutex* bv_mutex_create_vprintf(uint32_t rank, const char* format, va_list args);
// A new facade-allocated text of exactly the needed size.
char* bv_mutex_format_name(const char* format, va_list args);
// Embedded mutexes: the name is borrowed and must outlive the mutex.
void bv_mutex_initialise(bv_mutex* mutex, const char* name, uint32_t rank);
void bv_mutex_finalise(bv_mutex* mutex);
void bv_mutex_destroy_free(bv_mutex* mutex);
void bv_mutex_lock(bv_mutex* mutex);
bool bv_mutex_try_lock(bv_mutex* mutex);
void bv_mutex_unlock(bv_mutex* mutex);
const char* bv_mutex_name(const bv_mutex* mutex);
bool bv_mutex_is_valid(const bv_mutex* mutex);
void bv_mutex_check(const bv_mutex* mutex);
// Object-kind describe: appends "   \"name\"\n" to an assertion text.
void bv_mutex_describe(const bv_mutex* mutex, char* text);
void bv_mutex_package_init();
void bv_mutex_package_finalise();
// Mark where the caller must (not) hold the mutex; owners are not tracked.
inline void bv_mutex_assert_locked(const bv_mutex*) {}
inline void bv_mutex_assert_unlocked(const bv_mutex*) {}
inline void bv_mutex_thread_exit_hook() {}

// Modes of mutex_shared.
inline constexpr int kMutexUnlocked = 124552355;
inline constexpr int kMutexLockShared = 124552356;
inline constexpr int kMutexLockExclusive = 124552357;

struct mutex_shared {
  uint32_t magic1;
  const char* name;
  pthread_rwlock_t lock;
  bv_mutex entry;
  uint32_t magic2;
};

// name is borrowed. create returns NULL (and initialise false) when the
// POSIX lock cannot be made.
mutex_shared* mutex_shared_create(const char* name, uint32_t rank);
bool mutex_shared_initialise(mutex_shared* lock, const char* name, uint32_t rank);
void mutex_shared_finalise(mutex_shared* lock);
void mutex_shared_destroy_free(mutex_shared* lock);
// The caller passes the mode it locked with to unlock.
void mutex_shared_lock(mutex_shared* lock, int mode);
bool mutex_shared_try_lock(mutex_shared* lock, int mode);
void mutex_shared_unlock(mutex_shared* lock, int mode);
const char* mutex_shared_name(const mutex_shared* lock);
const char* mutex_shared_mode_name(int mode);
void mutex_shared_check(const mutex_shared* lock);
inline void mutex_shared_assert_locked(const mutex_shared*, int) {}
inline void mutex_shared_assert_locked_any(const mutex_shared*) {}

struct mutex_pool;
// count mutexes named "<name> <index>"; name is borrowed.
mutex_pool* mutex_pool_create(uint32_t count, uint32_t rank, const char* name);
bv_mutex* mutex_pool_select(mutex_pool* pool, uint64_t key);
void mutex_pool_lock(mutex_pool* pool, uint64_t key);
bool mutex_pool_try_lock(mutex_pool* pool, uint64_t key);
void mutex_pool_unlock(mutex_pool* pool, uint64_t key);
void mutex_pool_destroy(mutex_pool* pool);

struct mutex_space;
inline constexpr uint32_t kMutexSpacePlain = 0;
inline constexpr uint32_t kMutexSpaceShared = 1;
// key_size bytes per key (at least 4); count records are made in advance
// (plus 100). NULL when a lock or record cannot be made.
mutex_space* mutex_space_create(const char* name, uint32_t key_size, uint32_t count, uint32_t rank, uint32_t kind);
// mode matters only for a shared space. Safe for concurrent use.
void mutex_space_lock(mutex_space* space, int mode, const void* key);
bool mutex_space_try_lock(mutex_space* space, int mode, const void* key);
void mutex_space_unlock(mutex_space* space, int mode, const void* key);
bool mutex_space_add_records(mutex_space* space, uint32_t count);
void mutex_space_destroy(mutex_space* space);
inline void mutex_space_assert_locked(const mutex_space*, const void*) {}
// Records idle in the pool / in use or recently used in the key table.
uint64_t mutex_space_idle_records(mutex_space* space);
uint64_t mutex_space_keyed_records(mutex_space* space);

struct mutex_variable;
// name is borrowed. NULL when the condition cannot be made.
mutex_variable* mutex_variable_create(uint64_t value, const char* name);
void mutex_variable_destroy(mutex_variable* var);
uint64_t mutex_variable_get(mutex_variable* var);
void mutex_variable_set(mutex_variable* var, uint64_t value);
uint64_t mutex_variable_add(mutex_variable* var, uint64_t n);  // returns the old value
void mutex_variable_add_count(mutex_variable* var, uint64_t n);
void mutex_variable_increment(mutex_variable* var);
void mutex_variable_increment2(mutex_variable* var);
void mutex_variable_decrement(mutex_variable* var);
void mutex_variable_subtract(mutex_variable* var, uint64_t n);
void mutex_variable_wait_equal(mutex_variable* var, uint64_t v);
void mutex_variable_wait_less(mutex_variable* var, uint64_t v);
void mutex_variable_wait_greater(mutex_variable* var, uint64_t v);
void mutex_variable_wait_at_least(mutex_variable* var, uint64_t v);
// Negative ms waits without limit (true); else false on timeout. Each
// wake-up starts a fresh period.
bool mutex_variable_timed_wait_equal(mutex_variable* var, int64_t ms, uint64_t v);
bool mutex_variable_timed_wait_less(mutex_variable* var, int64_t ms, uint64_t v);
bool mutex_variable_timed_wait_greater(mutex_variable* var, int64_t ms, uint64_t v);
bool mutex_variable_timed_wait_at_least(mutex_variable* var, int64_t ms, uint64_t v);

namespace bv {

// A named mutex object: the name is formatted into a member and the
// embedded foundation mutex carries it. Lock it with bv_mutex_lock(get()).
class Mutex {
 public:
  Mutex(uint32_t rank, const char* format, ...) __attribute__((format(printf, 3, 4)));
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  bv_mutex* get() { return &mutex_; }
  const char* name() const { return name_; }
  void lock() { bv_mutex_lock(&mutex_); }
  void unlock() { bv_mutex_unlock(&mutex_); }
  bool try_lock() { return bv_mutex_try_lock(&mutex_); }

 private:
  char name_[128];
  bv_mutex mutex_;
};

// Scoped lock over a bv_mutex.
class MutexLock {
 public:
  explicit MutexLock(bv_mutex* m) : m_(m) { bv_mutex_lock(m_); }
  ~MutexLock() { bv_mutex_unlock(m_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  bv_mutex* m_;
};

}  // namespace bv
