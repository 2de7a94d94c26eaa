// The BNP4 target's store lane on its own: steps in order on a thread of
// their own (or on the caller's when asked), nothing after a failure,
// idle-time steps giving way, slots bounded, the owner's cancel flag
// carried over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/miscsys.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_store_lane.h"

namespace {

using bnp4test::take;
using bp::Bnp4StoreLane;

// A step that blocks the lane until open() is called.
class Gate {
 public:
  Bnp4StoreLane::Step step() {
    return [this]() -> error_stack* {
      opened_.wait();
      return nullptr;
    };
  }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

// A step that adds its name to *ran.
Bnp4StoreLane::Step noting(std::string* ran, const char* name) {
  return [ran, name]() -> error_stack* {
    *ran += name;
    return nullptr;
  };
}

// The lane holds a failure: wait hands over its text and result code.
void expect_failure(Bnp4StoreLane* lane, const char* text, uint32_t code) {
  EXPECT_TRUE(lane->failed());
  uint32_t result = 0;
  EXPECT_EQ(take(lane->wait(&result)).text, text);
  EXPECT_EQ(result, code);
}

TEST(StoreLane, StepsRunInOrderOnTheLanesThread) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 4);
  std::vector<int> order;
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i) {
    uint8_t* slot = lane.acquire();
    ASSERT_NE(slot, nullptr);
    slot[0] = static_cast<uint8_t>(i);
    lane.run(
        [&, slot, i]() -> error_stack* {
          if (std::this_thread::get_id() == caller) on_caller = true;
          EXPECT_EQ(slot[0], i);  // the slot is not handed out again before its step ran
          order.push_back(i);
          return nullptr;
        },
        slot, 3);
  }
  uint32_t result = 77;
  EXPECT_EQ(take(lane.wait(&result)).text, "");
  EXPECT_EQ(result, 77u);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(on_caller);
  EXPECT_EQ(lane.steps_run(), 50u);
}

TEST(StoreLane, AStepRunHereWaitsForEarlierStepsAndRunsOnTheCaller) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 2);
  std::string ran;
  Gate gate;
  lane.run(gate.step(), nullptr, 0);
  lane.run(noting(&ran, "queued "), nullptr, 0);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
  });
  const auto caller = std::this_thread::get_id();
  bool on_caller = false;
  lane.run(
      [&]() -> error_stack* {
        on_caller = std::this_thread::get_id() == caller;
        ran += "here";
        return errstack_create(10007, "Here failed.");
      },
      lane.acquire(), 5, false, true);
  opener.join();
  EXPECT_EQ(ran, "queued here");
  EXPECT_TRUE(on_caller);
  expect_failure(&lane, "Here failed.", 5);
}

TEST(StoreLane, NothingRunsAfterAFailureUntilTheOwnerHasIt) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 3);
  std::vector<int> ran;
  Gate gate;
  lane.run(gate.step(), nullptr, 0);
  for (int i = 0; i < 3; ++i) {
    uint8_t* slot = lane.acquire();
    ASSERT_NE(slot, nullptr);
    lane.run(
        [&ran, i]() -> error_stack* {
          ran.push_back(i);
          return i == 1 ? errstack_create(10007, "Step %d failed.", i) : nullptr;
        },
        slot, 10 + i);
  }
  lane.run([&ran]() -> error_stack* {
    ran.push_back(3);
    return errstack_create(10008, "Later failure.");
  },
           nullptr, 20);
  gate.open();
  uint32_t result = 0;
  const bnp4test::Failure failure = take(lane.wait(&result));
  EXPECT_EQ(failure.code, 10007);
  EXPECT_EQ(failure.text, "Step 1 failed.");
  EXPECT_EQ(result, 11u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(lane.steps_dropped(), 2u);
  EXPECT_FALSE(lane.failed());
  // Every slot came back: all three can be had without waiting.
  uint8_t* slots[3];
  for (auto*& s : slots) {
    s = lane.acquire();
    ASSERT_NE(s, nullptr);
  }
  for (auto* s : slots) lane.release(s);
  // The owner has the failure: the lane runs steps again.
  lane.run([&ran]() -> error_stack* {
    ran.push_back(4);
    return nullptr;
  },
           nullptr, 0);
  EXPECT_EQ(take(lane.wait(&result)).text, "");
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 4}));
}

TEST(StoreLane, AFailureIsSeenBeforeWaitAndSettleKeepsIt) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 2);
  lane.run([]() -> error_stack* { return errstack_create(10007, "Disk gone."); }, nullptr, 3);
  lane.settle();
  EXPECT_TRUE(lane.failed());
  lane.settle();
  expect_failure(&lane, "Disk gone.", 3);
}

TEST(StoreLane, IdleTimeStepsGiveWayToWorkWaitingBehindThem) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 2);
  std::string ran;
  Gate gate;
  lane.run(gate.step(), nullptr, 0);
  lane.run(noting(&ran, "flush1 "), nullptr, 0, true);
  lane.run(noting(&ran, "store "), nullptr, 0);
  lane.run(noting(&ran, "flush2 "), nullptr, 0, true);
  gate.open();
  uint32_t result = 0;
  EXPECT_EQ(take(lane.wait(&result)).text, "");
  EXPECT_EQ(ran, "store flush2 ");
  EXPECT_EQ(lane.steps_dropped(), 1u);
}

TEST(StoreLane, ReadAheadIsBoundedByTheSlots) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 2);
  Gate gate;
  std::atomic<bool> opened{false};
  for (int i = 0; i < 2; ++i) {
    uint8_t* slot = lane.acquire();
    ASSERT_NE(slot, nullptr);
    lane.run(i == 0 ? gate.step() : Bnp4StoreLane::Step([]() -> error_stack* { return nullptr; }), slot, 0);
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opened = true;
    gate.open();
  });
  // Both slots are with steps that cannot run yet: a third waits for one.
  uint8_t* third = lane.acquire();
  EXPECT_TRUE(opened);
  EXPECT_NE(third, nullptr);
  lane.release(third);
  opener.join();
  uint32_t result = 0;
  EXPECT_EQ(take(lane.wait(&result)).text, "");
}

// Stands for a lock that belongs to the thread that took it (a checked-out
// cluster): taking or letting go of it on another thread than its holder's
// is a fault.
class ThreadHeld {
 public:
  void take() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (holder_ != std::thread::id() && holder_ != std::this_thread::get_id()) ++faults_;
    holder_ = std::this_thread::get_id();
  }
  error_stack* let_go(const char* fail = nullptr) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (holder_ != std::thread::id() && holder_ != std::this_thread::get_id()) ++faults_;
    holder_ = std::thread::id();
    ++let_go_;
    return fail != nullptr ? errstack_create(10007, "%s", fail) : nullptr;
  }
  bool free() {
    std::lock_guard<std::mutex> hold(mutex_);
    return holder_ == std::thread::id();
  }
  int faults() {
    std::lock_guard<std::mutex> hold(mutex_);
    return faults_;
  }
  int let_go_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return let_go_;
  }
  Bnp4StoreLane::Step taking(const char* fail = nullptr) {
    return [this, fail]() -> error_stack* {
      take();
      return fail != nullptr ? errstack_create(10007, "%s", fail) : nullptr;
    };
  }

 private:
  std::mutex mutex_;
  std::thread::id holder_;
  int faults_ = 0;
  int let_go_ = 0;
};

TEST(StoreLane, WhatStepsHoldIsLetGoOnTheirThreadWheneverTheThreadChanges) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 4);
  ThreadHeld held;
  const char* hand_back_fails = nullptr;
  lane.set_hand_back([&]() -> error_stack* { return held.let_go(hand_back_fails); }, 9);
  uint32_t result = 0;

  // Many steps on the lane: let go before the first (the owner may have
  // held it) and at the end, not once per step.
  for (int i = 0; i < 10; ++i) lane.run(held.taking(), nullptr, 0);
  EXPECT_EQ(take(lane.wait(&result)).text, "");
  EXPECT_TRUE(held.free());
  EXPECT_LE(held.let_go_count(), 2);

  // The owner's turn (a stored-by-hash entry), then the lane's again.
  held.take();
  lane.run(held.taking(), nullptr, 0);
  lane.settle();
  EXPECT_TRUE(held.free());

  // A step run here after lane steps, then lane steps after it.
  lane.run(held.taking(), nullptr, 0);
  lane.run(held.taking(), nullptr, 0, false, true);
  lane.run(held.taking(), nullptr, 0);

  // A failing step: what it took is let go all the same, later steps are
  // dropped, the failure is the step's.
  lane.run(held.taking("Store failed."), nullptr, 4);
  lane.run(held.taking(), nullptr, 0);
  lane.settle();
  expect_failure(&lane, "Store failed.", 4);
  EXPECT_TRUE(held.free());

  // A failing hand-back is kept like a step's, with its own code.
  lane.run(held.taking(), nullptr, 0);
  hand_back_fails = "Flush failed.";
  lane.settle();
  expect_failure(&lane, "Flush failed.", 9);
  EXPECT_TRUE(held.free());
  EXPECT_EQ(held.faults(), 0);
}

// Fewer steps than the lane wakes up for are queued with every slot: an
// owner waiting for a slot, or for the lane to settle, still gets them run.
TEST(StoreLane, AnOwnerWaitingForTheLaneNeverWaitsForAQueueThatIsNotRunning) {
  bnp4test::init();
  Bnp4StoreLane lane(64, 2);
  std::atomic<int> ran{0};
  auto count = [&ran]() -> error_stack* {
    ++ran;
    return nullptr;
  };
  lane.run(count, nullptr, 0);  // the lane's thread starts and runs dry
  uint32_t result = 0;
  EXPECT_EQ(take(lane.wait(&result)).text, "");
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 2; ++i) lane.run(count, lane.acquire(), 0);
    uint8_t* third = lane.acquire();
    ASSERT_NE(third, nullptr);
    lane.release(third);
  }
  lane.run(count, nullptr, 0);
  lane.settle();
  EXPECT_EQ(ran, 42);
}

TEST(StoreLane, StepsSeeTheOwnersCancelFlag) {
  bnp4test::init();
  volatile uint8_t cancel = 0;
  volatile uint8_t* before = ms_get_thread_cancel_flag();
  ms_set_thread_cancel_flag(&cancel);
  {
    Bnp4StoreLane lane(64, 1);
    std::vector<uint8_t> seen;
    auto look = [&seen]() -> error_stack* {
      seen.push_back(ms_thread_cancelled());
      return nullptr;
    };
    lane.run(look, nullptr, 0);
    uint32_t result = 0;
    EXPECT_EQ(take(lane.wait(&result)).text, "");
    cancel = 1;
    lane.run(look, nullptr, 0);
    EXPECT_EQ(take(lane.wait(&result)).text, "");
    EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1}));
  }
  ms_set_thread_cancel_flag(before);
}

}  // namespace
