// The library's threads: POSIX threads with a checked record, a short
// validated name (letters, digits, underscore; at most 15 characters) that
// also becomes the kernel's thread name, a 512 KiB default stack and a
// per-thread exception state. Exactly one other thread joins each thread;
// joining frees the record.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct exception_state;

inline constexpr size_t kBvThreadDefaultStack = 524288;

using bv_thread_fn = void (*)(void* argument);

struct bv_thread {
  uint32_t magic1;
  pthread_t id;
  char name[16];
  bv_thread_fn function;
  void* argument;
  uint32_t magic2;
};

// NULL when the thread cannot be started (nothing is left behind). An
// illegal character in the formatted name is an assertion.
bv_thread* bv_thread_create(bv_thread_fn function, void* argument, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bv_thread* bv_thread_create_sized(size_t stack_size, bv_thread_fn function, void* argument, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void bv_thread_join(bv_thread* thread);
// Ends the calling library thread (releases its exception state).
[[noreturn]] void bv_thread_exit();
pthread_t bv_thread_self();
bool bv_thread_equal(pthread_t a, pthread_t b);
pthread_t bv_thread_id(const bv_thread* thread);
const char* bv_thread_name(const bv_thread* thread);
// 0 lowest, 1 middle, 2 highest priority of the thread's policy.
void bv_thread_set_priority(bv_thread* thread, int level);
void bv_thread_once(pthread_once_t* control, void (*function)());
bool bv_thread_is_main();
// Blocks every signal but SIGPROF in the calling thread.
void bv_thread_block_signals();
// Give the calling (possibly foreign) thread its own exception state, or
// release it. Safe to call repeatedly.
void bv_thread_exception_state_create();
void bv_thread_exception_state_destroy();
exception_state* bv_thread_exception_state_get();
void bv_thread_package_init();
void bv_thread_package_finalise();
void bv_thread_check(const bv_thread* thread);
