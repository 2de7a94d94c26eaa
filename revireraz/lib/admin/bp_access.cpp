/*
 * Admission splits into a test that only reads the state and a grant that changes it, and both
 * must run within one hold of the access mutex. Acquire joins the two and sleeps between refused
 * tests; release undoes a grant from the mode and kind stored in the lock record, wakes the
 * refused acquirers and passes the lock's sequence number to the listed waiters. Refusals and
 * creation failures come back as error stacks, while broken invariants end in BV_FAIL. Each heap
 * record carries two magic numbers that its check function compares before the record is used.
 */
#include "revireraz/lib/admin/bp_access.h"

#include <list>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_wrapper.h"

// Belongs to a single wait. The sequence stays fixed after creation, so only the remaining count
// needs the mutex.
struct bp_access_waiter_t {
  uint32_t magic1 = 0xB283FDBD;
  uint64_t sequence = 0;
  uint64_t remaining = 0;  // guarded by mutex
  condition* wake = nullptr;
  bv_mutex* mutex = nullptr;
  uint32_t magic2 = 0xACA8ED6F;
};

// Receipt for one admission: release reads mode and kind from here to know which counts and marks
// to take back.
struct bp_access_lock_t {
  uint32_t magic1 = 0xD97D840D;
  uint32_t mode = 0;
  uint32_t kind = 0;
  uint64_t sequence = 0;
  uint32_t magic2 = 0xE48347F8;
};

struct bp_access_t {
  uint32_t magic1 = 0xD45BC68B;
  bv_mutex* mutex = nullptr;
  condition* refused = nullptr;  // refused acquirers wait here
  // Everything below is guarded by mutex.
  uint64_t shared_reads = 0;
  // Mode 1 counts here and in shared_reads, so shared_reads is never the smaller of the two.
  uint64_t shared_writes = 0;
  // Set only together with exclusive_write, by mode 3. A flag is enough because the test admits no
  // second exclusive holder of either mode.
  bool exclusive_read = false;
  bool exclusive_write = false;
  bool verifying = false;
  bool compacting = false;
  // Number of the latest admission. It never goes down, so every active operation has a number no
  // greater than this.
  uint64_t sequence = 0;
  uint64_t active = 0;
  uint64_t waiting_exclusive_write = 0;  // mode-2 acquirers waiting
  uint64_t waiting_exclusive = 0;        // mode-3 acquirers waiting
  // Entries are owned by the bp_access_wait_for_active calls that inserted them, not by the list.
  std::list<bp_access_waiter_t*> waiters;
  uint32_t magic2 = 0xEF5DE000;
};

namespace {

error_stack* Busy(const char* text) { return errstack_create(BP_ERR_BUSY, "%s", text); }

// Holds the access mutex for a scope, so early returns such as a refusal in acquire also unlock
// it.
class Locked {
 public:
  explicit Locked(bp_access_t* a) : a_(a) { bv_mutex_lock(a_->mutex); }
  ~Locked() { bv_mutex_unlock(a_->mutex); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bp_access_t* a_;
};

// Runs before each branch on a mode, which lets a default case stand for the remaining known modes
// only.
void CheckMode(uint32_t mode) {
  if (mode > BP_ACCESS_EXCLUSIVE) BV_FAIL("Unknown access mode.");
}

}  // namespace

bool bp_access_mode_is_read_only(uint32_t mode) {
  CheckMode(mode);
  return mode == BP_ACCESS_SHARED_READ;
}

void bp_access_check(const bp_access_t* a) {
  if (a == nullptr) BV_FAIL("NULL.");
  if (a->magic1 != 0xD45BC68B) BV_FAIL("Mag1.");
  if (a->magic2 != 0xEF5DE000) BV_FAIL("Mag2.");
}

error_stack* bp_access_create(bp_access_t** out, bv_log*) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "access mutex")) return e;
  condition* refused = nullptr;
  if (error_stack* e = bp_wrapper_create_condition(mutex, &refused)) {
    // The mutex already exists at this point and nothing else refers to it yet, so it must be
    // freed here.
    bv_mutex_destroy_free(mutex);
    return e;
  }
  auto* a = new bp_access_t;
  a->mutex = mutex;
  a->refused = refused;
  *out = a;
  return nullptr;
}

void bp_access_destroy(bp_access_t* a) {
  bp_access_check(a);
  if (a->shared_reads != 0 || a->shared_writes != 0 || a->exclusive_read || a->exclusive_write || a->verifying ||
      a->compacting || a->active != 0)
    BV_FAIL("Access still locked.");
  condition_destroy_free(a->refused);
  bv_mutex_destroy_free(a->mutex);
  // Both magics become their bitwise complements, so they no longer match what bp_access_check
  // expects.
  a->magic1 = 0x2BA43974;
  a->magic2 = 0x10A21FFF;
  delete a;
}

void bp_access_lock(bp_access_t* a) {
  bp_access_check(a);
  bv_mutex_lock(a->mutex);
}

// Acquire, release and the figures take this mutex themselves; a caller that holds it works with
// bp_access_test and bp_access_grant instead.
void bp_access_unlock(bp_access_t* a) {
  bp_access_check(a);
  bv_mutex_unlock(a->mutex);
}

// Changes nothing, so it can be repeated after every wake-up. The first matching refusal wins, and
// its error belongs to the caller.
error_stack* bp_access_test(bp_access_t* a, uint32_t mode, uint32_t kind) {
  bp_access_check(a);
  CheckMode(mode);
  // The kind is tested before the mode, so a second verification is refused even as a shared read
  // that the mode rules would admit.
  if (kind == BP_OPERATION_VERIFY && a->verifying) return Busy("Repository verify operation is already running.");
  if (kind == BP_OPERATION_COMPACT && a->compacting) return Busy("Compact operation is already running.");
  switch (mode) {
    case BP_ACCESS_SHARED_READ:
    case BP_ACCESS_SHARED_WRITE:
      if (a->exclusive_read) return Busy("Existing operation has exclusive read access.");
      if (mode == BP_ACCESS_SHARED_WRITE && a->exclusive_write)
        return Busy("Existing operation has exclusive write access.");
      // Shared operations queue behind a waiting exclusive one they would
      // hold up, or it could wait for ever under steady traffic.
      if (a->waiting_exclusive != 0 || (mode == BP_ACCESS_SHARED_WRITE && a->waiting_exclusive_write != 0))
        return Busy("An operation waiting for exclusive access goes first.");
      return nullptr;
    // Modes 2 and 3. They ignore the waiting counts: a waiting exclusive acquirer is included in
    // one itself and would otherwise block its own admission.
    default:
      if (mode == BP_ACCESS_EXCLUSIVE && a->exclusive_read) return Busy("Existing operation has exclusive read access.");
      if (a->exclusive_write) return Busy("Existing operation has exclusive write access.");
      if (a->shared_writes != 0) return Busy("Operation requires exclusive write access.");
      if (mode == BP_ACCESS_EXCLUSIVE && a->shared_reads != 0) return Busy("Operation requires exclusive write access.");
      return nullptr;
  }
}

// Does not test again: bp_access_test must have returned NULL under the same hold of the mutex.
// With sequence 4 and one active operation, the new lock gets number 5 and active becomes 2.
bp_access_lock_t* bp_access_grant(bp_access_t* a, uint32_t mode, uint32_t kind) {
  bp_access_check(a);
  CheckMode(mode);
  switch (mode) {
    case BP_ACCESS_SHARED_READ:
      ++a->shared_reads;
      break;
    case BP_ACCESS_SHARED_WRITE:
      ++a->shared_reads;
      ++a->shared_writes;
      break;
    case BP_ACCESS_EXCLUSIVE_WRITE:
      a->exclusive_write = true;
      break;
    default:
      a->exclusive_read = true;
      a->exclusive_write = true;
  }
  if (kind == BP_OPERATION_VERIFY) a->verifying = true;
  if (kind == BP_OPERATION_COMPACT) a->compacting = true;
  ++a->sequence;
  ++a->active;
  return bp_access_lock_create(mode, kind, a->sequence);
}

error_stack* bp_access_acquire(bp_access_t* a, uint32_t mode, uint32_t kind, bool no_wait, bp_access_lock_t** lock) {
  bp_access_check(a);
  CheckMode(mode);
  *lock = nullptr;
  Locked held(a);
  if (no_wait) {
    if (error_stack* e = bp_access_test(a, mode, kind)) return e;
    *lock = bp_access_grant(a, mode, kind);
    return nullptr;
  }
  // Shared modes have no counter, so nothing is held back on their behalf while they wait.
  uint64_t* waiting = mode == BP_ACCESS_EXCLUSIVE         ? &a->waiting_exclusive
                      : mode == BP_ACCESS_EXCLUSIVE_WRITE ? &a->waiting_exclusive_write
                                                          : nullptr;
  bool counted = false;
  for (;;) {
    error_stack* e = bp_access_test(a, mode, kind);
    if (e == nullptr) break;
    // Only a refusal can be cured by waiting for a release; any other code would make this loop
    // pointless.
    if (errstack_code(e) != BP_ERR_BUSY) BV_FAIL("Unexpected error code.");
    // Each failed round makes a new error, which would leak if it were not destroyed before
    // sleeping.
    errstack_destroy(e);
    // Counted once, however many rounds follow; a second increment would outlast the single
    // decrement below and keep shared operations out for good.
    if (waiting != nullptr && !counted) {
      ++*waiting;
      counted = true;
    }
    // Other acquirers may get the mutex first after a wake-up, so waking proves nothing and the
    // test runs again.
    condition_wait(a->refused);
  }
  if (counted) {
    --*waiting;
    // Shared acquirers held back for this one test again.
    condition_broadcast(a->refused);
  }
  *lock = bp_access_grant(a, mode, kind);
  return nullptr;
}

void bp_access_release(bp_access_t* a, bp_access_lock_t* lock) {
  bp_access_check(a);
  bp_access_lock_check(lock);
  {
    Locked held(a);
    // Everything is checked before anything changes.
    const uint32_t mode = lock->mode;
    CheckMode(mode);
    if (mode <= BP_ACCESS_SHARED_WRITE && a->shared_reads == 0) BV_FAIL("No shared read operation running.");
    if (mode == BP_ACCESS_SHARED_WRITE && a->shared_writes == 0) BV_FAIL("No shared write operation running.");
    // Checked before exclusive write because mode 3 needs both marks; a false mode-3 lock on an
    // idle pool is thus reported as a missing exclusive read.
    if (mode == BP_ACCESS_EXCLUSIVE && !a->exclusive_read) BV_FAIL("No exclusive read operation running.");
    if (mode >= BP_ACCESS_EXCLUSIVE_WRITE && !a->exclusive_write) BV_FAIL("No exclusive write operation running.");
    if (lock->kind == BP_OPERATION_VERIFY && !a->verifying) BV_FAIL("Verify is not running.");
    if (lock->kind == BP_OPERATION_COMPACT && !a->compacting) BV_FAIL("Compact is not running.");
    // Mirror of the grant: with 3 shared reads and 2 shared writes, releasing a mode-1 lock leaves
    // 2 and 1.
    if (mode <= BP_ACCESS_SHARED_WRITE) --a->shared_reads;
    if (mode == BP_ACCESS_SHARED_WRITE) --a->shared_writes;
    if (mode == BP_ACCESS_EXCLUSIVE) a->exclusive_read = false;
    if (mode >= BP_ACCESS_EXCLUSIVE_WRITE) a->exclusive_write = false;
    if (lock->kind == BP_OPERATION_VERIFY) a->verifying = false;
    if (lock->kind == BP_OPERATION_COMPACT) a->compacting = false;
    --a->active;
    // Acquirers of all modes share this condition. Waking just one could pick an operation that is
    // still refused while another that could run sleeps on.
    condition_broadcast(a->refused);
    for (bp_access_waiter_t* w : a->waiters) bp_access_waiter_notify(w, lock->sequence);
  }
  // Freed last, since the waiters above still need its sequence number.
  bp_access_lock_destroy(lock);
}

// Shows the lock order at work: the access mutex is dropped before sleeping, because the releases
// being waited for need it.
error_stack* bp_access_wait_for_active(bp_access_t* a, bv_log* log) {
  bp_access_check(a);
  bp_access_waiter_t* waiter = nullptr;
  std::list<bp_access_waiter_t*>::iterator entry;
  {
    Locked held(a);
    if (a->active == 0) return nullptr;
    // Count, sequence and list entry are taken in one hold, so no release can slip between them
    // and go uncounted. With sequence 7 and 2 active, exactly two releases numbered up to 7 are
    // awaited.
    if (error_stack* e = bp_access_waiter_create(a->sequence, a->active, log, &waiter)) return e;
    entry = a->waiters.insert(a->waiters.end(), waiter);
  }
  bp_access_waiter_wait(waiter);
  {
    Locked held(a);
    // The iterator stays valid while other callers add or remove entries. Taking the access mutex
    // also lets a release that is still notifying this waiter finish before the waiter is
    // destroyed.
    a->waiters.erase(entry);
  }
  bp_access_waiter_destroy(waiter);
  return nullptr;
}

// One hold covers all fields, so the figures agree with each other.
bp_access_figures bp_access_get_figures(bp_access_t* a) {
  bp_access_check(a);
  Locked held(a);
  return {a->shared_reads, a->shared_writes, a->exclusive_read, a->exclusive_write, a->verifying,
          a->compacting,   a->sequence,      a->active,         a->waiting_exclusive + a->waiting_exclusive_write,
          a->waiters.size()};
}

// ---- Locks ----

bp_access_lock_t* bp_access_lock_create(uint32_t mode, uint32_t kind, uint64_t sequence) {
  auto* lock = new bp_access_lock_t;
  lock->mode = mode;
  lock->kind = kind;
  lock->sequence = sequence;
  return lock;
}

void bp_access_lock_check(const bp_access_lock_t* lock) {
  if (lock == nullptr) BV_FAIL("NULL.");
  if (lock->magic1 != 0xD97D840D) BV_FAIL("Mag1.");
  if (lock->magic2 != 0xE48347F8) BV_FAIL("Mag2.");
}

void bp_access_lock_destroy(bp_access_lock_t* lock) {
  bp_access_lock_check(lock);
  lock->magic1 = 0x26827BF2;
  lock->magic2 = 0x1B7CB807;
  delete lock;
}

uint32_t bp_access_lock_get_mode(const bp_access_lock_t* lock) {
  bp_access_lock_check(lock);
  return lock->mode;
}

uint32_t bp_access_lock_get_kind(const bp_access_lock_t* lock) {
  bp_access_lock_check(lock);
  return lock->kind;
}

uint64_t bp_access_lock_get_sequence(const bp_access_lock_t* lock) {
  bp_access_lock_check(lock);
  return lock->sequence;
}

// ---- Waiters ----

error_stack* bp_access_waiter_create(uint64_t sequence, uint64_t count, bv_log*, bp_access_waiter_t** out) {
  // The caller must pass in a pointer set to NULL; this keeps an existing waiter from being
  // overwritten and lost.
  if (*out != nullptr) BV_FAIL("Null access waiter check.");
  bv_mutex* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "access mutex")) return e;
  condition* wake = nullptr;
  if (error_stack* e = bp_wrapper_create_condition(mutex, &wake)) {
    bv_mutex_destroy_free(mutex);
    return e;
  }
  auto* w = new bp_access_waiter_t;
  w->sequence = sequence;
  w->remaining = count;
  w->mutex = mutex;
  w->wake = wake;
  *out = w;
  return nullptr;
}

void bp_access_waiter_check(const bp_access_waiter_t* w) {
  if (w == nullptr) BV_FAIL("access_waiter is NULL.");
  if (w->magic1 != 0xB283FDBD) BV_FAIL("Access waiter MAG1.");
  if (w->magic2 != 0xACA8ED6F) BV_FAIL("Access waiter MAG2.");
}

void bp_access_waiter_destroy(bp_access_waiter_t* w) {
  bp_access_waiter_check(w);
  condition_destroy_free(w->wake);
  bv_mutex_destroy_free(w->mutex);
  w->magic1 = 0x4D7C0242;
  w->magic2 = 0x53571290;
  delete w;
}

// Called for every release, including those of operations admitted after the waiter, which the
// comparison filters out.
void bp_access_waiter_notify(bp_access_waiter_t* w, uint64_t sequence) {
  bp_access_waiter_check(w);
  bv_mutex_lock(w->mutex);
  // The test for 0 keeps the unsigned count from wrapping round to a huge value, which would make
  // the wait endless.
  if (sequence <= w->sequence && w->remaining != 0) --w->remaining;
  if (w->remaining == 0) condition_signal(w->wake);
  bv_mutex_unlock(w->mutex);
}

// Testing the count before sleeping covers a last notification that came before this call; its
// signal would otherwise be missed.
void bp_access_waiter_wait(bp_access_waiter_t* w) {
  bp_access_waiter_check(w);
  bv_mutex_lock(w->mutex);
  while (w->remaining != 0) condition_wait(w->wake);
  bv_mutex_unlock(w->mutex);
}

uint64_t bp_access_waiter_get_count(bp_access_waiter_t* w) {
  bp_access_waiter_check(w);
  bv_mutex_lock(w->mutex);
  uint64_t n = w->remaining;
  bv_mutex_unlock(w->mutex);
  return n;
}
