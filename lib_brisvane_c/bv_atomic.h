// Atomic helpers on plain 32-bit, 64-bit and pointer-sized words.
// Loads and stores are plain aligned accesses (relaxed); read-modify-write
// operations are locked instructions and so full barriers.
#pragma once

#include <cstdint>

// The init functions do the same relaxed store as the set functions, so they don't make other data
// written earlier visible to a thread that reads the word.
inline void bv_atomic_init32(volatile uint32_t* v, uint32_t x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
inline void bv_atomic_init64(volatile uint64_t* v, uint64_t x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
inline void bv_atomic_ptr_init(void* volatile* v, void* x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
// Nothing is held per word, so the destroy functions are empty.
inline void bv_atomic_destroy32(volatile uint32_t*) {}
inline void bv_atomic_destroy64(volatile uint64_t*) {}
inline void bv_atomic_ptr_destroy(void* volatile*) {}

inline void bv_atomic_set32(volatile uint32_t* v, uint32_t x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
inline void bv_atomic_set64(volatile uint64_t* v, uint64_t x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
inline void bv_atomic_ptr_set(void* volatile* v, void* x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }
// A relaxed load returns a whole value, not a torn one, but does not order the accesses around it.
inline uint32_t bv_atomic_get32(const volatile uint32_t* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
inline uint64_t bv_atomic_get64(const volatile uint64_t* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }
inline void* bv_atomic_ptr_get(void* const volatile* v) { return __atomic_load_n(v, __ATOMIC_RELAXED); }

// A negative n becomes a large unsigned value and the sum wraps: 5 plus -1 adds 0xFFFFFFFF and
// leaves 4.
inline void bv_atomic_add32(volatile uint32_t* v, int32_t n) { __atomic_add_fetch(v, static_cast<uint32_t>(n), __ATOMIC_SEQ_CST); }
inline void bv_atomic_add64(volatile uint64_t* v, int64_t n) { __atomic_add_fetch(v, static_cast<uint64_t>(n), __ATOMIC_SEQ_CST); }
// Returns the value after the addition, not before it.
inline uint32_t bv_atomic_add_fetch32(volatile uint32_t* v, int32_t n) {
  return __atomic_add_fetch(v, static_cast<uint32_t>(n), __ATOMIC_SEQ_CST);
}
inline uint64_t bv_atomic_add_fetch64(volatile uint64_t* v, int64_t n) {
  return __atomic_add_fetch(v, static_cast<uint64_t>(n), __ATOMIC_SEQ_CST);
}
inline void bv_atomic_dec32(volatile uint32_t* v) { __atomic_sub_fetch(v, 1u, __ATOMIC_SEQ_CST); }
inline void bv_atomic_dec64(volatile uint64_t* v) { __atomic_sub_fetch(v, 1u, __ATOMIC_SEQ_CST); }
// Returns the new value, so when several threads count down to zero exactly one of them sees 0.
// Decrementing 0 wraps to the maximum.
inline uint32_t bv_atomic_dec_fetch32(volatile uint32_t* v) { return __atomic_sub_fetch(v, 1u, __ATOMIC_SEQ_CST); }
inline uint64_t bv_atomic_dec_fetch64(volatile uint64_t* v) { return __atomic_sub_fetch(v, 1u, __ATOMIC_SEQ_CST); }

// Compare-and-swap: returns the old value; the swap happened exactly when
// the result equals expected.
inline uint32_t bv_atomic_cas32(volatile uint32_t* v, uint32_t expected, uint32_t desired) {
  // On failure the builtin writes the value it found into expected; on success expected already
  // equals it. With 7 stored, expecting 5 returns 7 and changes nothing, while expecting 7 returns
  // 7 and stores desired. The false argument asks for the strong form: a spurious failure would
  // return expected without a swap.
  __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
inline uint64_t bv_atomic_cas64(volatile uint64_t* v, uint64_t expected, uint64_t desired) {
  __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
// Compares addresses only, so a pointer that was changed and then changed back still matches.
inline void* bv_atomic_ptr_cas(void* volatile* v, void* expected, void* desired) {
  __atomic_compare_exchange_n(v, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
