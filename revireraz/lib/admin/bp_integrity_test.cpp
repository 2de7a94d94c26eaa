/*
 * Tests how an open chooses the clusters to check, how one cluster is judged and how a
 * verification is completed. A scripted journal stands in for the master journal, while the states
 * and statistics live in the fixture for a whole test. Successive opens within a test therefore
 * build on each other: the tag goes on rising and an unclean mark stays until it is cleared.
 */
#include "revireraz/lib/admin/bp_integrity.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Take;

// Hands out its cluster numbers just as the test set them, unsorted and with duplicates if so,
// which exercises the sorting in bp_integrity_create. Having recovered something simply means that
// the list is not empty.
class FakeJournals : public bp::JournalRecovery {
 public:
  bool is_incomplete() override { return incomplete; }
  bool has_recovered() override { return !clusters.empty(); }
  std::vector<uint32_t> cluster_numbers() override { return clusters; }
  error_stack* reset(bv_log*) override {
    // Counted before the outcome is chosen, so a failed reset counts as well.
    ++resets;
    return fail_reset ? errstack_create(6, "Journal 0001 is unreadable.") : nullptr;
  }
  bool incomplete = false;
  std::vector<uint32_t> clusters;
  bool fail_reset = false;
  int resets = 0;
};

class Integrity : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();
    states_ = bp_states_create();
    stats_ = bp_statistics_create();
  }
  void TearDown() override {
    // The integrity state goes before the states it points to, and the clusters before the
    // settings and states they were created with.
    if (integrity_ != nullptr) bp_integrity_destroy(integrity_);
    for (bp_cluster* c : clusters_) bp_cluster_destroy(c);
    bp_statistics_destroy(stats_);
    bp_states_destroy(states_);
    bp_settings_destroy(settings_);
  }
  // Acts as a close followed by a new open: the old integrity state is destroyed, but states_ and
  // stats_ stay, so each open that has to check raises the tag by one more.
  void Make(bp::JournalRecovery* journal, bool unclean) {
    if (integrity_ != nullptr) bp_integrity_destroy(integrity_);
    integrity_ = nullptr;
    ASSERT_EQ(Take(bp_integrity_create(journal, log_.log(), stats_, states_, unclean, &integrity_)).code, 0);
  }
  // Makes a cluster whose header already carries the given tag; the fixture owns it and destroys
  // it in TearDown.
  bp_cluster* Cluster(uint32_t number, uint32_t tag) {
    clusters_.push_back(bp_cluster_create(number, false, settings_, states_));
    bp_cluster_set_integrity_tag(clusters_.back(), tag);
    return clusters_.back();
  }

  bp_settings_t* settings_ = nullptr;
  bp_states* states_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  bp_integrity_t* integrity_ = nullptr;
  std::vector<bp_cluster*> clusters_;
  vvtest::LogCapture log_;
};

TEST_F(Integrity, WhatAnOpenDecidesToCheck) {
  struct Case {
    const char* name;
    bool journals;         // the pool keeps journals
    bool incomplete;       // some journal was corrupt or missing
    std::vector<uint32_t> recovered;
    bool unclean;          // this open found an unclean end
    uint64_t past;         // BP_STATES_UNCLEAN_SHUTDOWN before the open
    bool checking, all;
    std::vector<uint32_t> list;
    // The tag is set to 7 before each case, so 8 means that the open started a check and 7 that it
    // did not.
    uint32_t tag;          // from 7
  };
  const Case cases[] = {
      {"clean, no journals", false, false, {}, false, 0, false, false, {}, 7},
      {"unclean, no journals", false, false, {}, true, 0, true, true, {}, 8},
      {"clean after an unverified unclean end, no journals", false, false, {}, false, 1, true, true, {}, 8},
      {"clean, journals complete, nothing recovered", true, false, {}, false, 0, false, false, {}, 7},
      {"clean, a journal incomplete", true, true, {}, false, 0, true, true, {}, 8},
      {"clean, recovered journals", true, false, {9, 3, 9, 4}, false, 0, true, false, {3, 4, 9}, 8},
      {"unclean, journals complete, nothing recovered", true, false, {}, true, 0, true, false, {}, 8},
      {"unclean, recovered journals", true, false, {12}, true, 0, true, false, {12}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both states are set again for each case, because the open before may have raised the tag or
    // left the unclean mark.
    bp_states_set(states_, BP_STATES_INTEGRITY_TAG, 7);
    bp_states_set(states_, BP_STATES_UNCLEAN_SHUTDOWN, c.past);
    FakeJournals journals;
    journals.incomplete = c.incomplete;
    journals.clusters = c.recovered;
    Make(c.journals ? &journals : nullptr, c.unclean);
    EXPECT_EQ(bp_integrity_is_checking(integrity_), c.checking);
    EXPECT_EQ(bp_integrity_is_checking_all(integrity_), c.all);
    EXPECT_EQ(bp_integrity_get_cluster_list(integrity_), c.list);
    EXPECT_EQ(bp_integrity_get_tag(integrity_), c.tag);
    EXPECT_EQ(bp_states_get(states_, BP_STATES_INTEGRITY_TAG), c.tag);
    // An unclean open sets the mark to 1; a clean one leaves what it found, so a past 1 stays.
    EXPECT_EQ(bp_states_get(states_, BP_STATES_UNCLEAN_SHUTDOWN), c.unclean ? 1u : c.past);
  }
  // The statistics and the log run on over all cases: three of them are unclean, and one is clean
  // with an earlier unclean end. The last text stops before the line break in the logged message.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_UNCLEAN_SHUTDOWN_COUNT), 3);
  EXPECT_EQ(log_.count("The Revireraz was uncleanly shut down."), 3u);
  EXPECT_EQ(log_.count("has been shut down uncleanly in the past and verify has not yet"), 1u);
}

TEST_F(Integrity, WhichClustersNeedACheck) {
  bp_states_set(states_, BP_STATES_INTEGRITY_TAG, 4);
  Make(nullptr, true);  // check-all, tag 5
  bp_cluster* stale = Cluster(1, 4);
  bp_cluster* current = Cluster(2, 5);
  // Under tag 5 the cluster with 4 is due and the one with 5 is not; marking the first gives it 5
  // and settles it.
  EXPECT_TRUE(bp_integrity_cluster_needs_check(integrity_, stale));
  EXPECT_FALSE(bp_integrity_cluster_needs_check(integrity_, current));
  bp_integrity_mark_cluster(integrity_, stale);
  EXPECT_FALSE(bp_integrity_cluster_needs_check(integrity_, stale));

  FakeJournals journals;
  journals.clusters = {3, 8};
  // The unclean mark left by the first open still makes the pool suspect, but complete journals
  // narrow the check to the clusters they name, 3 and 8.
  Make(&journals, false);  // listed, tag 6
  EXPECT_TRUE(bp_integrity_cluster_needs_check(integrity_, Cluster(3, 5)));
  EXPECT_FALSE(bp_integrity_cluster_needs_check(integrity_, Cluster(4, 5))) << "not listed";
  EXPECT_FALSE(bp_integrity_cluster_needs_check(integrity_, Cluster(8, 6))) << "already carries the tag";
  bp_integrity_drop_cluster_list(integrity_);
  // Cluster 3 still has the older tag 5, yet without a list nothing is due.
  EXPECT_FALSE(bp_integrity_cluster_needs_check(integrity_, Cluster(3, 5)));

  // The cache's view of the same state.
  Make(nullptr, true);
  bp::IntegrityState* port = bp_integrity_port(integrity_);
  // A header tag of 0 differs from the current tag, 7 by now, so the cluster is due until the port
  // marks it.
  bp_cluster* loaded = Cluster(9, 0);
  EXPECT_TRUE(port->needs_check(loaded));
  port->set_tag(loaded);
  EXPECT_EQ(bp_cluster_get_integrity_tag(loaded), bp_integrity_get_tag(integrity_));
}

TEST_F(Integrity, CompletionClearsTheUncleanMarkOnlyAfterTheJournalsReset) {
  FakeJournals journals;
  journals.clusters = {3};
  journals.fail_reset = true;
  Make(&journals, true);
  vvtest::Failure failed = Take(bp_integrity_complete(integrity_, log_.log()));
  EXPECT_EQ(failed.code, 6);
  // The failed reset must leave checking on and the unclean mark set, so that the completion can
  // be tried again.
  EXPECT_TRUE(bp_integrity_is_checking(integrity_));
  EXPECT_EQ(bp_states_get(states_, BP_STATES_UNCLEAN_SHUTDOWN), 1u);
  journals.fail_reset = false;
  EXPECT_EQ(Take(bp_integrity_complete(integrity_, log_.log())).code, 0);
  // One failed and one successful attempt.
  EXPECT_EQ(journals.resets, 2);
  EXPECT_FALSE(bp_integrity_is_checking(integrity_));
  EXPECT_TRUE(bp_integrity_get_cluster_list(integrity_).empty());
  EXPECT_EQ(bp_states_get(states_, BP_STATES_UNCLEAN_SHUTDOWN), 0u);
  EXPECT_BV_ASSERT(bp_integrity_check(nullptr), "bp_integrity_check: Integrity is NULL.");
}

}  // namespace
