// The cluster allocator, its reuse table and the cluster flag names, over
// the in-memory cluster table of the fakes.
#include <memory>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_cluster_allocator.h"
#include "revireraz/lib/cluster/bp_cluster_reuse_table.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

constexpr uint32_t kRun = 3968;

class AllocatorTest : public ClusterFixture {
 protected:
  void TearDown() override {
    if (allocator_ != nullptr) Destroy();
    ClusterFixture::TearDown();
  }
  void Make(bool reuse, uint32_t maximum = 0xFFFFFFFFu) {
    bp_settings_set_int(settings_, 57, reuse ? 1 : 0);
    bp_settings_set_int(settings_, 60, maximum);
    ASSERT_EQ(bp_cluster_allocator_create(&allocator_, table_.get(), stats_, log_.log(), settings_), nullptr);
  }
  void Destroy() {
    error_stack* e = bp_cluster_allocator_destroy(allocator_);
    allocator_ = nullptr;
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) errstack_destroy(e);
  }
  // Allocates n numbers; *fill receives the fill cluster.
  std::vector<uint32_t> Allocate(uint32_t n, uint32_t* fill = nullptr) {
    bv_array* numbers = bv_array_create(4);
    uint32_t f = 0;
    error_stack* e = bp_cluster_allocator_allocate(allocator_, n, &f, numbers);
    EXPECT_EQ(e, nullptr) << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
    if (e != nullptr) errstack_destroy(e);
    std::vector<uint32_t> out(array_get_length(numbers));
    for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<uint32_t*>(bv_array_element(numbers, i));
    bv_array_destroy(numbers);
    if (fill != nullptr) *fill = f;
    return out;
  }
  void Return(uint32_t fill, const std::vector<uint32_t>& numbers, bool keep) {
    bv_array* a = bv_array_create(4);
    for (uint32_t n : numbers) bv_array_append(a, &n);
    bp_cluster_allocator_return(allocator_, fill, a, keep);
    bv_array_destroy(a);
  }
  void FreeAll(const std::vector<uint32_t>& numbers) {
    for (uint32_t n : numbers) bp_cluster_allocator_free(allocator_, n, false);
  }
  // A run of reusable clusters (reuse flag clear) in a table whose other
  // clusters up to highest are not reusable.
  void Table(uint32_t highest, uint32_t reusable_first, uint32_t reusable_count) {
    for (uint32_t n = 1; n <= highest; ++n) table_->Put(n, 1, 1);
    for (uint32_t n = reusable_first; n < reusable_first + reusable_count; ++n) table_->Put(n, 0, 1);
  }

  std::unique_ptr<RecordingClusterTable> table_ = std::make_unique<RecordingClusterTable>();
  bp_cluster_allocator* allocator_ = nullptr;
};

TEST_F(AllocatorTest, ClusterFlagsHaveOneNameEach) {
  struct Case {
    uint32_t value;
    const char* name;
  };
  const Case cases[] = {{0, "Normal"},  {1, "Skip Reuse"}, {2, "Skipped compaction"}, {4, "Skipped compression"},
                        {8, "Skipped dedupe"}, {16, "Corrupt"}, {32, "Verified"}, {64, "RCVOL"},
                        {3, "Unknown"}, {128, "Unknown"}, {0x30, "Unknown"}};
  for (const Case& c : cases) EXPECT_STREQ(bp_cluster_flags_name(c.value), c.name) << c.value;
  bp_cluster_flags_check(0x7F);
  EXPECT_DEATH(bp_cluster_flags_check(0x80), "Unknown cluster flags.");
}

TEST_F(AllocatorTest, WithoutReuseNumbersCountUpToTheLimit) {
  Make(false, 5);
  EXPECT_EQ(Allocate(3), (std::vector<uint32_t>{1, 2, 3}));
  // The pool fills up during the next allocation: nothing of it stays.
  bv_array* numbers = bv_array_create(4);
  uint32_t fill = 0;
  Failure full = Take(bp_cluster_allocator_allocate(allocator_, 3, &fill, numbers));
  EXPECT_EQ(full.code, 10016);
  EXPECT_EQ(full.lines, (std::vector<std::string>{"Internal reference: #E857EFF4.",
                                                  "Cluster reuse table reached cluster limit.", "Revireraz is full."}));
  EXPECT_EQ(array_get_length(numbers), 0u);
  bv_array_destroy(numbers);
  EXPECT_FALSE(bp_cluster_allocator_is_marked(allocator_, 4));
  EXPECT_FALSE(bp_cluster_allocator_is_marked(allocator_, 5));
  EXPECT_TRUE(bp_cluster_allocator_is_marked(allocator_, 6));
  FreeAll({1, 2, 3});
}

TEST_F(AllocatorTest, NothingAboveTheMaximumIsHandedOut) {
  for (bool reuse : {false, true}) {
    table_ = std::make_unique<RecordingClusterTable>();
    Make(reuse, 100);
    std::vector<uint32_t> all;
    for (int i = 0; i < 10; ++i) {
      std::vector<uint32_t> batch = Allocate(10);
      all.insert(all.end(), batch.begin(), batch.end());
    }
    for (uint32_t n : all) EXPECT_LE(n, 100u);
    bv_array* numbers = bv_array_create(4);
    uint32_t fill = 0;
    EXPECT_EQ(Take(bp_cluster_allocator_allocate(allocator_, 1, &fill, numbers)).code, 10016) << reuse;
    bv_array_destroy(numbers);
    FreeAll(all);
    Destroy();
  }
  Make(false);
  EXPECT_FALSE(bp_cluster_allocator_is_marked(allocator_, 0xFFFFFFFFu));
}

TEST_F(AllocatorTest, RecentlyFreedNumbersGoOutFirst) {
  Make(false);
  EXPECT_EQ(Allocate(7), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  Return(7, {5, 6, 7}, true);
  EXPECT_EQ(bp_cluster_allocator_freed_count(allocator_), 3u);
  uint32_t fill = 99;
  EXPECT_EQ(Allocate(1, &fill), std::vector<uint32_t>{7});
  EXPECT_EQ(fill, 0u);  // 7 is taken as a number, so it is no fill cluster
  EXPECT_EQ(Allocate(2), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{8});
  FreeAll({1, 2, 3, 4, 5, 6, 7, 8});

  // Past 10000 kept numbers a further one is unmarked.
  std::vector<uint32_t> many = Allocate(10001);
  for (uint32_t n : many) bp_cluster_allocator_free(allocator_, n, true);
  EXPECT_EQ(bp_cluster_allocator_freed_count(allocator_), 10000u);
  EXPECT_FALSE(bp_cluster_allocator_is_marked(allocator_, many.back()));
  EXPECT_TRUE(bp_cluster_allocator_is_marked(allocator_, many.front()));
}

TEST_F(AllocatorTest, FillClusterIsTheHighestNotAboveTheFirstNumber) {
  struct Case {
    std::vector<uint32_t> fill_list;
    uint32_t expected;
  };
  // The candidate starts as the first entry, and only an entry above it and
  // not above the first new number (6) replaces it.
  const Case cases[] = {{{9, 3, 5}, 9}, {{3, 9, 5}, 5}, {{3, 5, 4}, 5}};
  for (const Case& c : cases) {
    table_ = std::make_unique<RecordingClusterTable>();
    Make(false);
    std::vector<uint32_t> numbers = Allocate(20000);
    // Keep the even numbers (the stack is then full, 6 on top), let the odd
    // ones go: the fill entries are then not taken by anybody.
    for (uint32_t n = 20000; n >= 2; n -= 2)
      if (n != 6) bp_cluster_allocator_free(allocator_, n, true);
    bp_cluster_allocator_free(allocator_, 6, true);
    for (uint32_t n = 1; n < 20000; n += 2) bp_cluster_allocator_free(allocator_, n, false);
    for (uint32_t f : c.fill_list) Return(f, {}, true);
    uint32_t fill = 0;
    EXPECT_EQ(Allocate(1, &fill), std::vector<uint32_t>{6});
    EXPECT_EQ(fill, c.expected);
    EXPECT_TRUE(bp_cluster_allocator_is_marked(allocator_, fill));
    FreeAll({6, fill});
    Destroy();
  }
}

TEST_F(AllocatorTest, ANewPoolReusingTakesFreshNumbersFromClusterOne) {
  Make(true);
  EXPECT_EQ(Allocate(3), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(table_->PinnedRuns(), (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}}));
  FreeAll({1, 2, 3});
  Destroy();
  EXPECT_TRUE(table_->PinnedRuns().empty());
}

TEST_F(AllocatorTest, OnlyALargeRunOfReusableClustersBeatsFreshNumbers) {
  struct Case {
    const char* name;
    uint32_t reusable;
    uint32_t maximum;  // 2 * kRun: no fresh numbers left
    uint32_t expected;
  };
  const Case cases[] = {{"2000 reusable", 2000, 0xFFFFFFFFu, 101},
                        {"1000 reusable", 1000, 0xFFFFFFFFu, 2 * kRun + 1},
                        {"1000 reusable, no fresh numbers", 1000, 2 * kRun, 101}};
  for (const Case& c : cases) {
    table_ = std::make_unique<RecordingClusterTable>();
    Table(2 * kRun, 101, c.reusable);
    Make(true, c.maximum);
    EXPECT_EQ(Allocate(1), std::vector<uint32_t>{c.expected}) << c.name;
    FreeAll({c.expected});
    Destroy();
  }
}

TEST_F(AllocatorTest, AClusterReusableAgainBehindTheWalkIsTakenFirst) {
  Table(2 * kRun, 101, 2000);
  Make(true);
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{101});
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{102});
  // 101 stays held: the walk passes it. 103 is found next ...
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{103});
  // ... until 102 becomes free and reusable again.
  bp_cluster_allocator_free(allocator_, 102, false);
  ASSERT_EQ(bp_cluster_allocator_set_reusable(allocator_, 102, true, 0x7c21923d), nullptr);
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{102});
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{104});
  // A cluster recorded as not reusable is passed over.
  ASSERT_EQ(bp_cluster_allocator_set_reusable(allocator_, 105, false, 0x7c21923d), nullptr);
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{106});
  EXPECT_EQ(table_->Flags(105) & 1, 1u);
  FreeAll({101, 102, 103, 104, 106});
}

TEST_F(AllocatorTest, CorrectionsFollowTheHeader) {
  Table(2 * kRun, 101, 2000);
  Make(true);
  struct Case {
    uint32_t number;
    bool truth;
    const char* message;  // "" for none
  };
  const Case cases[] = {
      {150, false, "Cluster reuse table cluster 150, incorrectly recorded as reusable, correcting..."},
      {50, true, "Cluster reuse table cluster 50, incorrectly recorded as not reusable, correcting..."},
      {151, true, ""},
  };
  for (const Case& c : cases) {
    log_.clear();
    ASSERT_EQ(bp_cluster_allocator_check_reusable(allocator_, c.number, c.truth), nullptr);
    EXPECT_EQ((table_->Flags(c.number) & 1) == 0, c.truth) << c.number;
    std::vector<std::string> debug = log_.messages(LOG_DEBUG);
    EXPECT_EQ(debug.size(), c.message[0] == '\0' ? 0u : 1u) << c.number;
    if (!debug.empty()) {
      EXPECT_EQ(debug[0], c.message);
    }
  }
  // Without reuse a correction only moves the fresh numbers past it.
  Destroy();
  Make(false);
  uint32_t before = bp_cluster_reuse_table_next_unused(bp_cluster_allocator_reuse_table(allocator_));
  ASSERT_EQ(bp_cluster_allocator_check_reusable(allocator_, before + 10, true), nullptr);
  EXPECT_EQ(bp_cluster_reuse_table_next_unused(bp_cluster_allocator_reuse_table(allocator_)), before + 11);
}

TEST_F(AllocatorTest, ATableFailureHandsOutNothing) {
  Table(2 * kRun, 101, 2000);
  Make(true);
  table_->fail = 1;
  bv_array* numbers = bv_array_create(4);
  uint32_t fill = 0;
  Failure f = Take(bp_cluster_allocator_allocate(allocator_, 4, &fill, numbers));
  EXPECT_EQ(f.code, 10007);
  EXPECT_EQ(array_get_length(numbers), 0u);
  bv_array_destroy(numbers);
  EXPECT_EQ(Allocate(2), (std::vector<uint32_t>{101, 102}));
  FreeAll({101, 102});
}

// Every number up to the limit was handed out, so the walk has passed the
// end of the run; a cluster made reusable again must still be found.
TEST_F(AllocatorTest, AReusableClusterIsFoundAfterTheWalkPassedTheLimit) {
  Make(true, 10);
  std::vector<uint32_t> all = Allocate(10);
  EXPECT_EQ(all, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  for (uint32_t n : all) ASSERT_EQ(bp_cluster_allocator_set_reusable(allocator_, n, false, 0x7c21923d), nullptr);
  // 10 comes back full: the walk looks at it, passes the limit, finds no room.
  bp_cluster_allocator_free(allocator_, 10, false);
  bv_array* numbers = bv_array_create(4);
  uint32_t fill = 0;
  EXPECT_EQ(Take(bp_cluster_allocator_allocate(allocator_, 1, &fill, numbers)).code, 10016);
  bv_array_destroy(numbers);
  all.pop_back();
  bp_cluster_allocator_free(allocator_, 5, false);
  ASSERT_EQ(bp_cluster_allocator_set_reusable(allocator_, 5, true, 0x7c21923d), nullptr);
  EXPECT_EQ(Allocate(1), std::vector<uint32_t>{5});
  FreeAll(all);
}

}  // namespace
}  // namespace vvtest
