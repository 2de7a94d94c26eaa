/*
 * Tests the library's start and end checks and the order in which the pool registry reclaims
 * memory, using fake pools. Each test begins with the library initialised and must leave it so,
 * because the fixture finalises it afterwards and a second finalise stops the process. The fakes
 * count how often they were asked for memory, which shows both the order and the point where
 * reclaim stopped.
 */
#include "revireraz/lib/bp_library.h"

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

struct FakePool {
  // Must stay the first member: Release and Cycles receive a pointer to it and cast that back to
  // the whole FakePool.
  bp_registry_pool base;
  uint64_t memory_cycles;
  uint64_t hybrid_cycles;
  bool can_release;
  int released = 0;
};

bool Release(bp_registry_pool* p) {
  auto* pool = reinterpret_cast<FakePool*>(p);
  ++pool->released;
  return pool->can_release;
}

uint64_t Cycles(const bp_registry_pool* p, int mode) {
  auto* pool = reinterpret_cast<const FakePool*>(p);
  return mode == 2 ? pool->memory_cycles : pool->hybrid_cycles;
}

FakePool Make(uint64_t memory, uint64_t hybrid, bool can_release) {
  return FakePool{{Release, Cycles}, memory, hybrid, can_release};
}

class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    ASSERT_EQ(bp_library_initialise(), nullptr);
  }
  void TearDown() override { bp_library_finalise(); }
};

TEST_F(Library, LifeCycleIsChecked) {
  EXPECT_TRUE(bp_library_is_initialised());
  EXPECT_TRUE(bp_revireraz_registry_is_started());
  EXPECT_BV_ASSERT((void)bp_library_initialise(), "bp_library_initialise: Revireraz library is already initialised.");
  bp_library_finalise();
  EXPECT_FALSE(bp_revireraz_registry_is_started());
  EXPECT_BV_ASSERT(bp_library_finalise(), "bp_library_finalise: Revireraz library is not initialised.");
  FakePool pool = Make(0, 0, false);
  EXPECT_BV_ASSERT(bp_revireraz_registry_add(&pool.base), "Revireraz registry is not started.");
  EXPECT_FALSE(bp_revireraz_registry_reclaim_callback()) << "no registry: nothing reclaimed";
  ASSERT_EQ(bp_library_initialise(), nullptr);
}

TEST_F(Library, ReclaimAsksTheMostCachedPoolFirst) {
  // The order is tie (5 in memory, 1 hybrid), big (5, 0), small (1, 9): hybrid cycles count only
  // between equal memory counts, so small's 9 gains nothing. tie gives nothing back, big does, and
  // small is not asked.
  FakePool small = Make(1, 9, true);
  FakePool big = Make(5, 0, true);
  FakePool tie = Make(5, 1, false);
  for (FakePool* p : {&small, &big, &tie}) bp_revireraz_registry_add(&p->base);
  EXPECT_TRUE(bp_revireraz_registry_contains(&big.base));
  EXPECT_TRUE(bp_revireraz_registry_reclaim_callback());
  EXPECT_EQ(tie.released, 1) << "most cycles in memory, ties by hybrid cycles";
  EXPECT_EQ(big.released, 1) << "next in line gave memory back";
  EXPECT_EQ(small.released, 0);
  // The pools live on this test's stack, so they leave the registry before the test ends.
  for (FakePool* p : {&small, &big, &tie}) bp_revireraz_registry_remove(&p->base);
  EXPECT_FALSE(bp_revireraz_registry_reclaim_callback()) << "no pools: nothing reclaimed";
  EXPECT_BV_ASSERT(bp_revireraz_registry_remove(&big.base), "Revireraz not found.");
  EXPECT_BV_ASSERT(bp_revireraz_registry_add(nullptr), "Revireraz pointer is NULL.");
}

}  // namespace
