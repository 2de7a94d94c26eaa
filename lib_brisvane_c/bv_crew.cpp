#include "lib_brisvane_c/bv_crew.h"

#include <new>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

struct bv_crew {
  bv_mutex* mutex = nullptr;
  condition* changed = nullptr;
  std::vector<bv_thread*> helpers;
  // The job; guarded by mutex.
  bv_crew_piece piece = nullptr;
  void* argument = nullptr;
  uint64_t count = 0;
  uint64_t next = 0;      // first piece nobody took
  uint64_t finished = 0;  // pieces run
  uint64_t job = 0;       // raised for every job
  bool stop = false;
};

namespace {

// Takes and runs pieces of the current job until none is left. Caller
// holds c->mutex (released while a piece runs).
void take_pieces(bv_crew* c) {
  while (c->next < c->count) {
    const uint64_t index = c->next++;
    const bv_crew_piece piece = c->piece;
    void* argument = c->argument;
    bv_mutex_unlock(c->mutex);
    piece(argument, index);
    bv_mutex_lock(c->mutex);
    if (++c->finished == c->count) condition_broadcast(c->changed);
  }
}

void helper_main(void* argument) {
  auto* c = static_cast<bv_crew*>(argument);
  bv_thread_block_signals();
  bv::MutexLock hold(c->mutex);
  uint64_t seen = 0;  // no job before the helpers were made: a first job may be out already
  for (;;) {
    while (!c->stop && c->job == seen) condition_wait(c->changed);
    if (c->stop) return;
    seen = c->job;
    take_pieces(c);
  }
}

}  // namespace

bv_crew* bv_crew_create(uint32_t helpers, const char* name) {
  auto* c = new (mem_alloc(sizeof(bv_crew))) bv_crew();
  c->mutex = bv_mutex_create("Crew", false, kBvMutexRankNone);
  c->changed = condition_create(c->mutex);
  for (uint32_t i = 0; i < helpers; ++i) {
    bv_thread* t = bv_thread_create(helper_main, c, "%s%u", name, i);
    if (t == nullptr) {
      bv_crew_destroy(c);
      return nullptr;
    }
    c->helpers.push_back(t);
  }
  return c;
}

void bv_crew_destroy(bv_crew* c) {
  if (c == nullptr) return;
  {
    bv::MutexLock hold(c->mutex);
    if (c->finished != c->count) BV_FAIL("Crew destroyed during a job.");
    c->stop = true;
    condition_broadcast(c->changed);
  }
  for (bv_thread* t : c->helpers) bv_thread_join(t);
  condition_destroy_free(c->changed);
  bv_mutex_destroy_free(c->mutex);
  c->~bv_crew();
  mem_free(c);
}

uint32_t bv_crew_width(const bv_crew* c) { return static_cast<uint32_t>(c->helpers.size()) + 1; }

namespace {

// Sets the next job out; caller holds c->mutex.
void hand_out(bv_crew* c, uint64_t count, bv_crew_piece piece, void* argument, bool wake) {
  if (c->finished != c->count) BV_FAIL("Crew already running a job.");
  c->piece = piece;
  c->argument = argument;
  c->count = count;
  c->next = 0;
  c->finished = 0;
  ++c->job;
  if (wake) condition_broadcast(c->changed);
}

// Takes what is left of the job and waits for the helpers' pieces.
void see_through(bv_crew* c) {
  take_pieces(c);
  while (c->finished != c->count) condition_wait(c->changed);
}

}  // namespace

void bv_crew_run(bv_crew* c, uint64_t count, bv_crew_piece piece, void* argument) {
  if (count == 0) return;
  bv::MutexLock hold(c->mutex);
  hand_out(c, count, piece, argument, count > 1);  // a single piece is the caller's own
  see_through(c);
}

void bv_crew_start(bv_crew* c, uint64_t count, bv_crew_piece piece, void* argument) {
  if (count == 0) return;
  bv::MutexLock hold(c->mutex);
  hand_out(c, count, piece, argument, !c->helpers.empty());
}

void bv_crew_finish(bv_crew* c) {
  bv::MutexLock hold(c->mutex);
  see_through(c);
}
