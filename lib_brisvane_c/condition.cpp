/*
 * Puts checked wrappers around condition variables and thread-specific keys, reaching the system
 * through the bv_os_thread table, and adds a small latch that needs no system call. Objects are
 * stamped with a leading and a trailing magic number when set up, and most operations verify both
 * first. Finalising or deleting replaces the stamps, so later use fails the check. A condition
 * keeps a pointer to its mutex, which signal, broadcast and wait assert to be locked.
 */
#include "lib_brisvane_c/condition.h"

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// Each dead value is the bitwise complement of its live one, so a finalised object cannot pass for
// a live one.
constexpr uint32_t kCondMagic1 = 0xD532E5B3, kCondMagic2 = 0xE6CE36A5;
constexpr uint32_t kCondDead1 = 0x2ACD1A4C, kCondDead2 = 0x1931C95A;
constexpr uint32_t kLatchMagic1 = 0x5FF9816C, kLatchMagic2 = 0xA3B8A03D;
constexpr uint32_t kLatchDead1 = 0xA0067E93, kLatchDead2 = 0x5C475FC2;
constexpr uint32_t kKeyMagic1 = 0xD4BFAD78, kKeyMagic2 = 0xE4FEDC11;
constexpr uint32_t kKeyDead1 = 0x2B405287, kKeyDead2 = 0x1B0123EE;

}  // namespace

void condition_check(const condition* cond) {
  BV_ASSERT(cond != nullptr, "Thread cond is NULL!");
  BV_ASSERT(cond->magic1 == kCondMagic1, "Mag1 failed.");
  BV_ASSERT(cond->magic2 == kCondMagic2, "Mag2 failed.");
}

void condition_initialise(condition* cond, bv_mutex* mutex) {
  // Only the pointer is kept. The mutex must outlive the condition, and finalising does not touch
  // it.
  cond->mutex = mutex;
  int rc = bv_os_thread.cond_init(&cond->cond, nullptr);
  if (rc != 0) BV_FAIL("pthread_cond_init() failed with code %d.", rc);
  // Stamped only after cond_init has been called, as the checks take these values to mean a set-up
  // condition.
  cond->magic1 = kCondMagic1;
  cond->magic2 = kCondMagic2;
}

condition* condition_create(bv_mutex* mutex) {
  auto* cond = static_cast<condition*>(mem_alloc(sizeof(condition)));
  condition_initialise(cond, mutex);
  return cond;
}

void condition_finalise(condition* cond) {
  condition_check(cond);
  int rc = bv_os_thread.cond_destroy(&cond->cond);
  if (rc != 0) BV_FAIL("pthread_cond_destroy() failed (errno=%d).", rc);
  // A second finalise stops at condition_check instead of destroying the pthread object twice.
  cond->magic1 = kCondDead1;
  cond->magic2 = kCondDead2;
}

// For conditions from condition_create. One set up in the caller's own storage takes
// condition_finalise alone, since its memory did not come from mem_alloc.
void condition_destroy_free(condition* cond) {
  condition_finalise(cond);
  mem_free(cond);
}

void condition_signal(condition* cond) {
  condition_check(cond);
  bv_mutex_assert_locked(cond->mutex);
  int rc = bv_os_thread.cond_signal(&cond->cond);
  if (rc != 0) BV_FAIL("pthread_cond_signal() failed (errno=%d).", rc);
}

void condition_broadcast(condition* cond) {
  condition_check(cond);
  bv_mutex_assert_locked(cond->mutex);
  int rc = bv_os_thread.cond_broadcast(&cond->cond);
  if (rc != 0) BV_FAIL("pthread_cond_broadcast() failed (errno=%d).", rc);
}

void condition_wait(condition* cond) {
  condition_check(cond);
  bv_mutex_assert_locked(cond->mutex);
  // Releases the mutex while asleep and holds it again on return. Wakeups can be spurious, so
  // callers must retest their predicate in a loop.
  int rc = bv_os_thread.cond_wait(&cond->cond, &cond->mutex->mutex);
  if (rc != 0) BV_FAIL("pthread_cond_wait() failed (errno=%d).", rc);
}

bool condition_timed_wait(condition* cond, uint64_t ms) {
  condition_check(cond);
  struct timeval now;
  if (bv_os_thread.gettimeofday(&now, nullptr) != 0) {
    BV_FAIL("Error getting time (errno=%d).", errno);
    return false;
  }
  // Both parts are below one second, so the sum carries at most one. With ms = 1500 and tv_usec =
  // 700000, nanos is 1200000000: tv_sec grows by 1 + 1 and tv_nsec becomes 200000000.
  uint64_t nanos = (ms % 1000) * 1000000 + static_cast<uint64_t>(now.tv_usec) * 1000;
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000 + nanos / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
  return bv_os_thread.cond_timedwait(&cond->cond, &cond->mutex->mutex, &deadline) == 0;
}

void bv_latch_check(const bv_latch* latch) {
  BV_ASSERT(latch != nullptr, "NULL latch object.");
  BV_ASSERT(latch->magic1 == kLatchMagic1, "Invalid latch leading magic.");
  BV_ASSERT(latch->magic2 == kLatchMagic2, "Invalid latch trailing magic.");
}

void bv_latch_init(bv_latch* latch, uint8_t value) {
  if (latch == nullptr) {
    BV_FAIL("NULL latch object.");
    return;
  }
  latch->magic1 = kLatchMagic1;
  latch->magic2 = kLatchMagic2;
  latch->initial = value;
  latch->current = value;
  bv_latch_check(latch);
}

void bv_latch_set(bv_latch* latch, uint8_t value) {
  bv_latch_check(latch);
  // Setting the initial value is silently ignored; other values still replace each other. From
  // initial 0, setting 3, 0, 5 reads back 3, 3, 5.
  if (value != latch->initial) latch->current = value;
}

uint8_t bv_latch_get(const bv_latch* latch) {
  bv_latch_check(latch);
  return latch->current;
}

uint8_t bv_latch_initial(const bv_latch* latch) {
  bv_latch_check(latch);
  return latch->initial;
}

void bv_latch_finalise(bv_latch* latch) {
  bv_latch_check(latch);
  latch->magic1 = kLatchDead1;
  latch->magic2 = kLatchDead2;
}

void thread_key_check(const thread_key* key) {
  BV_ASSERT(key != nullptr, "Key is NULL!");
  BV_ASSERT(key->magic1 == kKeyMagic1, "Mag1 failed.");
  BV_ASSERT(key->magic2 == kKeyMagic2, "Mag2 failed.");
}

thread_key* thread_key_create(void (*destructor)(void*)) {
  // Refused before anything is allocated, so there is nothing to release on this path.
  if (destructor != nullptr) {
    BV_FAIL("Destructor function pointer not implemented.");
    return nullptr;
  }
  auto* key = static_cast<thread_key*>(mem_alloc(sizeof(thread_key)));
  key->magic1 = kKeyMagic1;
  key->magic2 = kKeyMagic2;
  if (bv_os_thread.key_create(&key->key, nullptr) != 0) BV_FAIL("Key creation failed");
  return key;
}

void thread_key_set(thread_key* key, void* value) {
  thread_key_check(key);
  if (bv_os_thread.setspecific(key->key, value) != 0) BV_FAIL("Key set failed");
}

void* thread_key_get(const thread_key* key) {
  if (key == nullptr) {
    BV_FAIL("Key is NULL! Please check thread package initialization.");
    return nullptr;
  }
  // pthread keeps a separate value per thread, so this sees only what the calling thread stored.
  return bv_os_thread.getspecific(key->key);
}

void thread_key_delete(thread_key* key) {
  thread_key_check(key);
  // Deleting a key does not free the values threads stored under it. Their owners must do that.
  if (bv_os_thread.key_delete(key->key) != 0) BV_FAIL("Key deletion failed");
  key->magic1 = kKeyDead1;
  key->magic2 = kKeyDead2;
  mem_free(key);
}
