// Conditions bound to a bv_mutex, one-way latches and thread keys.
#pragma once

#include <pthread.h>

#include <cstdint>

struct bv_mutex;

struct condition {
  uint32_t magic1;
  bv_mutex* mutex;
  pthread_cond_t cond;
  uint32_t magic2;
};

// The caller holds the bound mutex around wait and timed wait, and by
// convention around signal and broadcast.
condition* condition_create(bv_mutex* mutex);
void condition_initialise(condition* cond, bv_mutex* mutex);
void condition_finalise(condition* cond);
void condition_destroy_free(condition* cond);
void condition_signal(condition* cond);
void condition_broadcast(condition* cond);
void condition_wait(condition* cond);
// true when woken, false on timeout (or any other result). The deadline is
// the wall clock now plus ms.
bool condition_timed_wait(condition* cond, uint64_t ms);
void condition_check(const condition* cond);

// A latch leaves its initial value once and never returns to it.
struct bv_latch {
  uint32_t magic1;
  uint8_t initial;
  uint8_t current;
  uint32_t magic2;
};
void bv_latch_init(bv_latch* latch, uint8_t value);
void bv_latch_set(bv_latch* latch, uint8_t value);
uint8_t bv_latch_get(const bv_latch* latch);
uint8_t bv_latch_initial(const bv_latch* latch);
void bv_latch_finalise(bv_latch* latch);
void bv_latch_check(const bv_latch* latch);

struct thread_key {
  uint32_t magic1;
  pthread_key_t key;
  uint32_t magic2;
};
// destructor must be NULL. thread_key_delete frees the record.
thread_key* thread_key_create(void (*destructor)(void*));
void thread_key_set(thread_key* key, void* value);
void* thread_key_get(const thread_key* key);  // NULL when the thread stored nothing
void thread_key_delete(thread_key* key);
void thread_key_check(const thread_key* key);
