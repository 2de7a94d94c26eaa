#include "revireraz/lib/wire/bp_bnp4_store_lane.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/miscsys.h"

namespace bp {

namespace {
constexpr size_t kWakeBatch = 4;
}  // namespace

struct Bnp4StoreLane::State {
  struct Job {
    Step step;
    uint8_t* slot;
    uint32_t result;
    bool droppable;
    bool hand_back = false;
  };
  bv_mutex* mutex = nullptr;
  // On mutex. Wake-ups are batched: the lane's thread is woken for every
  // kWakeBatch steps queued (or when the owner is about to wait), the owner
  // when a quarter of the slots came back or the lane ran dry.
  condition* changed = nullptr;
  bv_thread* thread = nullptr;
  bool start_failed = false;
  volatile uint8_t* cancel_flag = nullptr;
  Step hand_back;
  uint32_t hand_back_result = 0;
  // The owner may hold what the steps use (the owner's thread only).
  bool owner_holds = true;
  // Guarded by mutex.
  std::deque<Job> jobs;
  bool busy = false;
  bool lane_idle = false;        // the lane's thread waits for steps
  bool owner_waits_slot = false;
  bool owner_waits_done = false;
  uint32_t refill = 1;           // free slots that wake an owner waiting for one
  bool stop = false;
  bool lane_holds = false;  // a step ran on the lane's thread since its last hand-back
  error_stack* failure = nullptr;
  uint32_t failure_result = 0;
  std::vector<std::unique_ptr<uint8_t[]>> slots;
  std::vector<uint8_t*> free;
  uint32_t max_slots = 1;
  uint64_t run = 0;
  uint64_t dropped = 0;

  // Caller holds mutex.
  void Finish(Job* job, bool skipped, error_stack* es) {
    if (job->hand_back)
      ;
    else if (skipped)
      ++dropped;
    else
      ++run;
    if (es != nullptr) {
      if (failure == nullptr) {
        failure = es;
        failure_result = job->result;
      } else {
        errstack_destroy(es);
      }
    }
    if (job->slot != nullptr) free.push_back(job->slot);
  }
};

Bnp4StoreLane::Bnp4StoreLane(uint64_t slot_size, uint32_t max_slots) : slot_size_(slot_size), state_(new State) {
  state_->mutex = bv_mutex_create("BNP4 store lane", false, kBvMutexRankNone);
  state_->changed = condition_create(state_->mutex);
  state_->max_slots = std::max<uint32_t>(max_slots, 1);
  state_->refill = std::max<uint32_t>(state_->max_slots / 4, 1);
}

Bnp4StoreLane::~Bnp4StoreLane() {
  if (state_->thread != nullptr) {
    {
      bv::MutexLock hold(state_->mutex);
      state_->stop = true;
      condition_broadcast(state_->changed);
    }
    bv_thread_join(state_->thread);
  }
  if (state_->failure != nullptr) errstack_destroy(state_->failure);
  condition_destroy_free(state_->changed);
  bv_mutex_destroy_free(state_->mutex);
  delete state_;
}

uint8_t* Bnp4StoreLane::acquire() {
  bv::MutexLock hold(state_->mutex);
  for (;;) {
    if (!state_->free.empty()) {
      uint8_t* slot = state_->free.back();
      state_->free.pop_back();
      return slot;
    }
    if (state_->slots.size() < state_->max_slots) {
      // Not zeroed: every byte is read in before it is used.
      std::unique_ptr<uint8_t[]> slot(new (std::nothrow) uint8_t[slot_size_]);
      if (slot != nullptr) {
        state_->slots.push_back(std::move(slot));
        return state_->slots.back().get();
      }
      if (state_->slots.empty()) return nullptr;
    }
    if (state_->jobs.empty() && !state_->busy) return nullptr;  // none will come back
    if (state_->lane_idle) condition_broadcast(state_->changed);
    state_->owner_waits_slot = true;
    condition_wait(state_->changed);
    state_->owner_waits_slot = false;
  }
}

void Bnp4StoreLane::release(uint8_t* slot) {
  if (slot == nullptr) return;
  bv::MutexLock hold(state_->mutex);
  state_->free.push_back(slot);
}

void Bnp4StoreLane::set_hand_back(Step step, uint32_t result) {
  state_->hand_back = std::move(step);
  state_->hand_back_result = result;
}

bool Bnp4StoreLane::Start() {
  if (state_->thread != nullptr) return true;
  if (state_->start_failed) return false;
  state_->cancel_flag = ms_get_thread_cancel_flag();
  state_->thread = bv_thread_create(Main, state_, "bnp4_store");
  state_->start_failed = state_->thread == nullptr;
  return !state_->start_failed;
}

void Bnp4StoreLane::run(Step step, uint8_t* slot, uint32_t result, bool droppable, bool here) {
  if (here) settle();
  if (here || !Start()) {
    state_->owner_holds = true;
    // The lane is idle: the step runs on this thread without the lane's
    // mutex (steps take locks of their own).
    State::Job job{std::move(step), slot, result, droppable};
    bool skip = false;
    {
      bv::MutexLock hold(state_->mutex);
      skip = state_->failure != nullptr;
    }
    error_stack* es = skip ? nullptr : job.step();
    bv::MutexLock hold(state_->mutex);
    state_->Finish(&job, skip, es);
    return;
  }
  if (state_->owner_holds && state_->hand_back) {
    // The lane is idle here (the owner's turn began with a settle): what
    // the owner holds is let go before the lane's thread takes over.
    State::Job job{state_->hand_back, nullptr, state_->hand_back_result, false, true};
    error_stack* es = job.step();
    bv::MutexLock hold(state_->mutex);
    state_->Finish(&job, false, es);
  }
  state_->owner_holds = false;
  bv::MutexLock hold(state_->mutex);
  state_->jobs.push_back(State::Job{std::move(step), slot, result, droppable});
  // Idle-time work is queued when the owner is about to wait for data.
  if (state_->lane_idle && (droppable || state_->jobs.size() >= kWakeBatch)) condition_broadcast(state_->changed);
}

void Bnp4StoreLane::Main(void* argument) {
  auto* s = static_cast<State*>(argument);
  ms_set_thread_cancel_flag(s->cancel_flag);
  bv::MutexLock hold(s->mutex);
  for (;;) {
    while (s->jobs.empty() && !s->stop) {
      s->lane_idle = true;
      condition_wait(s->changed);
      s->lane_idle = false;
    }
    if (s->jobs.empty()) return;
    State::Job job = std::move(s->jobs.front());
    s->jobs.pop_front();
    // After a failure nothing more is stored; idle-time work gives way to
    // work already waiting.
    // A hand-back runs after a failure too (what the failed steps hold is
    // let go), but only when a step ran here since the last one.
    const bool skip = job.hand_back ? !s->lane_holds
                                    : s->failure != nullptr || (job.droppable && !s->jobs.empty());
    if (!skip) s->lane_holds = !job.hand_back;
    s->busy = true;
    bv_mutex_unlock(s->mutex);
    error_stack* es = skip ? nullptr : job.step();
    job.step = nullptr;
    bv_mutex_lock(s->mutex);
    s->busy = false;
    s->Finish(&job, skip, es);
    const bool dry = s->jobs.empty();
    if ((s->owner_waits_done && dry) || (s->owner_waits_slot && (dry || s->free.size() >= s->refill)))
      condition_broadcast(s->changed);
  }
}

bool Bnp4StoreLane::failed() const {
  bv::MutexLock hold(state_->mutex);
  return state_->failure != nullptr;
}

void Bnp4StoreLane::Settle() {
  bv::MutexLock hold(state_->mutex);
  if (state_->hand_back && (state_->lane_holds || !state_->jobs.empty() || state_->busy)) {
    state_->jobs.push_back(State::Job{state_->hand_back, nullptr, state_->hand_back_result, false, true});
  }
  if (state_->lane_idle && !state_->jobs.empty()) condition_broadcast(state_->changed);
  while (!state_->jobs.empty() || state_->busy) {
    state_->owner_waits_done = true;
    condition_wait(state_->changed);
    state_->owner_waits_done = false;
  }
  state_->owner_holds = true;
}

void Bnp4StoreLane::settle() { Settle(); }

error_stack* Bnp4StoreLane::wait(uint32_t* result) {
  Settle();
  bv::MutexLock hold(state_->mutex);
  error_stack* es = state_->failure;
  if (es != nullptr) *result = state_->failure_result;
  state_->failure = nullptr;
  return es;
}

uint64_t Bnp4StoreLane::steps_run() const {
  bv::MutexLock hold(state_->mutex);
  return state_->run;
}

uint64_t Bnp4StoreLane::steps_dropped() const {
  bv::MutexLock hold(state_->mutex);
  return state_->dropped;
}

}  // namespace bp
