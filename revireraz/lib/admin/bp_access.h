// Access control of an open pool: admits each operation in one of four
// access modes and keeps incompatible operations apart, keeps at most one
// verification and one compaction running, and lets a caller wait until
// every operation admitted before it asked has ended.
//
//   mode 0  shared read          refused while an exclusive read is held
//   mode 1  shared write         refused while an exclusive read or write is held
//   mode 2  exclusive write      refused while an exclusive write or any shared
//                                write is held (shared reads may run beside it)
//   mode 3  exclusive read/write refused while any operation is admitted
//
// An admitted operation holds an access lock until bp_access_release. Every
// admission gets the next sequence number (from 1); a waiter created with
// the current sequence s and active count n counts down as the operations
// numbered up to s end, and is woken at 0. Operations admitted later never
// count it down.
//
// Fairness: an exclusive operation that waits is not starved by shared
// traffic. While a mode-2 operation waits, new shared writes are refused;
// while a mode-3 operation waits, new shared reads and writes are refused
// ("An operation waiting for exclusive access goes first."), so the
// operations ahead of it drain and it is admitted.
//
// Refusals are errors with code 10019 and are normal: a no-wait acquirer
// gets them back, a waiting one waits on the access condition and tries
// again after the next release. Releasing what was not held, destroying an
// access control in use and unknown modes are broken invariants that stop
// the process.
//
// Locks: "access mutex" guards every count, mark, the sequence and the
// waiter list; each waiter has its own mutex, taken after the access mutex
// (a release notifies waiters while it holds the access mutex). A waiting
// caller holds only its waiter's mutex while it sleeps.
#pragma once

#include <cstdint>

struct bp_access_t;
struct bp_access_lock_t;
struct bp_access_waiter_t;
struct bv_log;
struct error_stack;

enum bp_access_mode : uint32_t {
  BP_ACCESS_SHARED_READ = 0,
  BP_ACCESS_SHARED_WRITE = 1,
  BP_ACCESS_EXCLUSIVE_WRITE = 2,
  BP_ACCESS_EXCLUSIVE = 3,
};

enum bp_operation_kind : uint32_t {
  BP_OPERATION_ORDINARY = 0,
  BP_OPERATION_COMPACT = 1,
  BP_OPERATION_VERIFY = 2,
};

// *out is set only on success (failure to make the mutex or its condition:
// code 10009).
[[nodiscard]] error_stack* bp_access_create(bp_access_t** out, bv_log* log);
// Nothing may be admitted any more ("Access still locked." otherwise).
void bp_access_destroy(bp_access_t* access);
void bp_access_check(const bp_access_t* access);
// True for mode 0 only.
bool bp_access_mode_is_read_only(uint32_t mode);

// Admits an operation. With no_wait a refusal is returned (code 10019) and
// *lock stays NULL; otherwise the call waits until it is admitted. The lock
// is the caller's until bp_access_release.
[[nodiscard]] error_stack* bp_access_acquire(bp_access_t* access, uint32_t mode, uint32_t kind, bool no_wait,
                                             bp_access_lock_t** lock);
// Ends an admitted operation and frees its lock; wakes waiting acquirers
// and counts down the waiters it belongs to.
void bp_access_release(bp_access_t* access, bp_access_lock_t* lock);
// Returns when every operation admitted before the call has ended; new
// operations are admitted meanwhile. Fails (code 10009, at once) only when
// the waiter's mutex or condition cannot be made.
[[nodiscard]] error_stack* bp_access_wait_for_active(bp_access_t* access, bv_log* log);

// The admission test and the grant alone, for a caller that holds the
// access mutex (bp_access_lock / bp_access_unlock).
[[nodiscard]] error_stack* bp_access_test(bp_access_t* access, uint32_t mode, uint32_t kind);
bp_access_lock_t* bp_access_grant(bp_access_t* access, uint32_t mode, uint32_t kind);
void bp_access_lock(bp_access_t* access);
void bp_access_unlock(bp_access_t* access);

// Figures for reports and tests, read under the access mutex.
struct bp_access_figures {
  uint64_t shared_reads;
  uint64_t shared_writes;
  bool exclusive_read;
  bool exclusive_write;
  bool verifying;
  bool compacting;
  uint64_t sequence;
  uint64_t active;
  uint64_t waiting_exclusive;  // acquirers of modes 2 and 3 that wait
  uint64_t waiters;            // callers in bp_access_wait_for_active
};
bp_access_figures bp_access_get_figures(bp_access_t* access);

// The lock record.
bp_access_lock_t* bp_access_lock_create(uint32_t mode, uint32_t kind, uint64_t sequence);
void bp_access_lock_destroy(bp_access_lock_t* lock);
void bp_access_lock_check(const bp_access_lock_t* lock);
uint32_t bp_access_lock_get_mode(const bp_access_lock_t* lock);
uint32_t bp_access_lock_get_kind(const bp_access_lock_t* lock);
uint64_t bp_access_lock_get_sequence(const bp_access_lock_t* lock);

// The waiter record (used inside bp_access_wait_for_active).
[[nodiscard]] error_stack* bp_access_waiter_create(uint64_t sequence, uint64_t count, bv_log* log,
                                                   bp_access_waiter_t** out);
void bp_access_waiter_destroy(bp_access_waiter_t* waiter);
void bp_access_waiter_check(const bp_access_waiter_t* waiter);
// Counts down for the end of operation number sequence.
void bp_access_waiter_notify(bp_access_waiter_t* waiter, uint64_t sequence);
// Waits until the count is 0.
void bp_access_waiter_wait(bp_access_waiter_t* waiter);
uint64_t bp_access_waiter_get_count(bp_access_waiter_t* waiter);
