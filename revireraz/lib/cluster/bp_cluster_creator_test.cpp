/*
 * Tests which numbers the creator calls new and what it changes on success, abandonment and
 * failure. The fixture puts a creator on top of a fake store whose header log reports 4 valid
 * clusters and 5 as the highest number, so the expected counts start from 4 and new numbers from
 * 6. Clusters come from the store's pool and have to go back to it, either directly or through
 * abandonment.
 */
#include "revireraz/lib/cluster/bp_cluster_creator.h"

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

class CreatorTest : public vvtest::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // The store has to exist, with its log figures set, before the creator is made: the creator
    // copies both figures at creation and keeps pointers to the pool and the body tree.
    store_ = std::make_unique<vvtest::FakeClusterStore>(settings_, states_);
    store_->header_log.valid = 4;
    store_->header_log.highest = 5;
    ASSERT_EQ(bp_cluster_creator_create(settings_, states_, stats_, nullptr, &store_->header_log, &store_->body_tree,
                                        &store_->pool, &creator_),
              nullptr);
  }
  void TearDown() override {
    // The creator goes before the store whose ports it uses.
    bp_cluster_creator_destroy(creator_);
    store_.reset();
    ClusterFixture::TearDown();
  }
  // Creates a cluster, checks it and puts it straight back in the pool; the number stays used all
  // the same. Returns false for a returned error, which it frees, while a number that is not new
  // stops the process.
  bool Create(uint32_t number) {
    bp_cluster* c = nullptr;
    error_stack* e = bp_cluster_creator_create_cluster(creator_, nullptr, number, &c);
    if (e != nullptr) {
      errstack_destroy(e);
      return false;
    }
    EXPECT_EQ(bp_cluster_get_number(c), number);
    EXPECT_TRUE(bp_cluster_is_complete(c));
    EXPECT_EQ(bp_cluster_get_modified(c), BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
    store_->pool.put(c);
    return true;
  }

  std::unique_ptr<vvtest::FakeClusterStore> store_;
  bp_cluster_creator* creator_ = nullptr;
};

TEST_F(CreatorTest, NumbersAboveTheHighestAndGapsAreNew) {
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_HIGHEST_CLUSTER_NUMBER), 5);
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 5));
  // The log has 4 valid clusters for 5 numbers, yet no number up to 5 counts as new, because the
  // gap set starts empty.
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 1));
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 6));
  // highest + 1 leaves no gap.
  ASSERT_TRUE(Create(6));
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 6));
  EXPECT_EQ(bp_cluster_creator_get_highest(creator_), 6u);
  EXPECT_EQ(bp_cluster_creator_get_count(creator_), 5u);
  // highest + 3 leaves two gaps, new until created, in any order.
  ASSERT_TRUE(Create(9));
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_HIGHEST_CLUSTER_NUMBER), 9);
  // The body tree was asked to prepare for the number being created, not just for the next free
  // one.
  EXPECT_EQ(store_->body_tree.prepared_up_to.load(), 9u);
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 7));
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 8));
  ASSERT_TRUE(Create(8));
  ASSERT_TRUE(Create(7));
  EXPECT_FALSE(bp_cluster_creator_is_new(creator_, 7));
  // 4 from the log plus 6, 9, 8 and 7. Filling the gaps raises the count and leaves the highest
  // number at 9.
  EXPECT_EQ(bp_cluster_creator_get_count(creator_), 8u);
  EXPECT_EQ(bp_cluster_creator_get_highest(creator_), 9u);
  EXPECT_BV_ASSERT(Create(7), "Cluster is not new.");
}

TEST_F(CreatorTest, AbandonedNumberIsNewAgain) {
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_creator_create_cluster(creator_, nullptr, 6, &c), nullptr);
  EXPECT_EQ(store_->pool.outstanding(), 1);
  bp_cluster_creator_abandon(creator_, c);
  EXPECT_EQ(store_->pool.outstanding(), 0);
  EXPECT_TRUE(bp_cluster_creator_is_new(creator_, 6));
  // Back to the 4 from the log; 6 is now new as a gap, since the highest number stays at 6.
  EXPECT_EQ(bp_cluster_creator_get_count(creator_), 4u);
  EXPECT_TRUE(Create(6));
}

TEST_F(CreatorTest, MaximumClusterCountAndBodyTreeFailures) {
  // The limit is read when a creator is made, so the fixture's creator keeps its own and a second
  // one is needed.
  bp_settings_set_int(settings_, 60, 8);
  bp_cluster_creator* limited = nullptr;
  ASSERT_EQ(bp_cluster_creator_create(settings_, states_, stats_, nullptr, &store_->header_log, &store_->body_tree,
                                      &store_->pool, &limited),
            nullptr);
  bp_cluster* c = nullptr;
  vvtest::Failure f = vvtest::Take(bp_cluster_creator_create_cluster(limited, nullptr, 9, &c));
  EXPECT_EQ(f.code, 10016);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Reached maximum number of clusters.", "Revireraz is full."}));
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(bp_cluster_creator_get_highest(limited), 5u);
  // The limit plays no part in this answer: 9 is above the highest number 5 and so still new,
  // though it cannot be created.
  EXPECT_TRUE(bp_cluster_creator_is_new(limited, 9));
  ASSERT_EQ(bp_cluster_creator_create_cluster(limited, nullptr, 8, &c), nullptr);  // equal to the maximum
  store_->pool.put(c);

  store_->body_tree.fail_prepare = true;
  // Creating 8 left 6 and 7 as gaps, so this tries a gap number and fails in the body tree.
  f = vvtest::Take(bp_cluster_creator_create_cluster(limited, nullptr, 6, &c));
  EXPECT_EQ(f.code, 10007);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"The body directories could not be made."}));
  EXPECT_TRUE(bp_cluster_creator_is_new(limited, 6));
  // 4 from the log plus cluster 8; the failed creation added nothing.
  EXPECT_EQ(bp_cluster_creator_get_count(limited), 5u);
  bp_cluster_creator_destroy(limited);
}

}  // namespace
