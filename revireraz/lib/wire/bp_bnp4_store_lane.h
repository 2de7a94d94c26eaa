// The BNP4 target's store lane: a thread beside the connection's thread
// that runs the store steps of received blocklets one at a time, in the
// order they were handed over, while the connection's thread reads and
// checks the next blocklet replies. The receive buffers (slots) come from
// the lane, so the data read ahead of the store is bounded by the slots.
//
// Failure: once a step fails, every step handed over after it is dropped
// without running (nothing is stored after a failure) and its slot comes
// back free; wait() hands the first failure to the owner and makes the lane
// usable again.
//
// Thread rule: one owner thread calls every function. Steps run on the
// lane's own thread ("bnp4_store", started with the first step, carrying the
// owner's cancel flag). Whatever the steps use belongs to the lane from
// run() until the next settle() or wait() returns; the owner uses it only in
// between.
//
// Hand-back: state that may not change threads while held (a pool store's
// checked-out cluster is a lock of the thread that took it) is let go by
// the hand-back step whenever the thread using it changes: on the lane's
// thread before settle() or wait() returns to an owner whose work ran
// there, and on the owner's thread before the first step after such a
// return goes to the lane. It runs even after a failure, and its own
// failure is kept like a step's.
#pragma once

#include <cstdint>
#include <functional>

struct error_stack;

namespace bp {

class Bnp4StoreLane {
 public:
  // A step returns NULL or its failure (the lane takes it).
  using Step = std::function<error_stack*()>;

  // slot_size: bytes of each receive buffer; at most max_slots (at least
  // one) exist at once, allocated when first needed and kept until the lane
  // is destroyed.
  Bnp4StoreLane(uint64_t slot_size, uint32_t max_slots);
  // Waits for the steps handed over (their failure is dropped) and stops
  // the thread.
  ~Bnp4StoreLane();
  Bnp4StoreLane(const Bnp4StoreLane&) = delete;
  Bnp4StoreLane& operator=(const Bnp4StoreLane&) = delete;

  // Set once, before the first run(); result: its code for a failure.
  void set_hand_back(Step step, uint32_t result);

  uint64_t slot_size() const { return slot_size_; }
  // A free slot of slot_size() bytes, waiting for a step to give one back
  // when all exist and are in use; NULL only when no memory could be had.
  uint8_t* acquire();
  // Gives back a slot that was not handed over with a step.
  void release(uint8_t* slot);

  // Hands over a step; slot (may be NULL) is freed once it ran or was
  // dropped. result: the caller's code for a failure of this step (given
  // back by wait). A droppable step is skipped when another step is already
  // waiting behind it as its turn comes (work meant for idle time). here:
  // the step runs now on the caller's thread, after the steps handed over
  // before it, under the same rules (work too small to be worth the hop);
  // so does every step when the thread cannot be started.
  void run(Step step, uint8_t* slot, uint32_t result, bool droppable = false, bool here = false);
  // Whether a step failed since the last wait (the failure is kept).
  bool failed() const;
  // Waits until every step handed over ran or was dropped; a failure stays
  // for wait().
  void settle();
  // Waits until every step handed over ran or was dropped; returns the
  // first failure since the last wait (the caller owns it) with its result
  // code in *result, or NULL (then *result is left alone).
  [[nodiscard]] error_stack* wait(uint32_t* result);

  // Steps run (hand-backs not counted) and steps dropped after a failure
  // or as droppable (tests).
  uint64_t steps_run() const;
  uint64_t steps_dropped() const;

 private:
  struct State;
  static void Main(void* argument);
  bool Start();
  void Settle();

  uint64_t slot_size_;
  State* state_;
};

}  // namespace bp
