/*
 * Exercises the cluster object pool and the body pre-allocator through their C functions. The pool
 * tests need only the shared fixture's settings, states and log. The pre-allocator tests also work
 * on real files: each opens a body tree in a temporary directory, and those that need the
 * pre-allocator start it on that tree. The pre-allocator keeps using the tree, so it is destroyed
 * first, whether by the test or by TearDown. Its thread runs beside the test, so marks are
 * compared exactly only where timing cannot change them.
 */
#include "revireraz/lib/cluster/bp_cluster_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

using PoolTest = ClusterFixture;

TEST_F(PoolTest, ObjectsAreReusedAndBuiltOnlyWhenEveryOneIsOut) {
  bp_cluster_pool* pool = nullptr;
  ASSERT_EQ(bp_cluster_pool_create(settings_, states_, 2, log_.log(), &pool), nullptr);
  EXPECT_EQ(bp_cluster_pool_count(pool), 2u);
  bp_cluster* a = bp_cluster_pool_get(pool, 7, false);
  bp_cluster* b = bp_cluster_pool_get(pool, 8, true);
  EXPECT_FALSE(bp_cluster_is_complete(a));
  EXPECT_TRUE(bp_cluster_is_complete(b));
  EXPECT_EQ(bp_cluster_pool_count(pool), 2u);
  bp_cluster* c = bp_cluster_pool_get(pool, 9, false);  // none idle: a new one
  EXPECT_EQ(bp_cluster_pool_count(pool), 3u);
  EXPECT_EQ(bp_cluster_pool_outstanding(pool), 3u);

  // A shrink beyond the idle objects changes nothing.
  bp_cluster_pool_put(pool, c);
  // Three objects exist and a and b are still out, so one is idle; going down to 1 would mean
  // destroying two.
  Failure f = Take(bp_cluster_pool_resize(pool, log_.log(), 1));
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "Need to shrink the cluster pool by 2 clusters, but only 1 clusters are in its object pool.",
                         "Error shrinking cluster pool."}));
  EXPECT_EQ(bp_cluster_pool_count(pool), 3u);

  // The complete cluster's body goes when it comes back; the object is
  // handed out again, for another number.
  bp_cluster_pool_put(pool, b);
  // Both c and b are idle here, so getting b shows that the object returned last goes out first.
  bp_cluster* again = bp_cluster_pool_get(pool, 12, false);
  EXPECT_EQ(again, b);
  EXPECT_FALSE(bp_cluster_is_complete(again));
  bp_cluster_pool_put(pool, again);
  bp_cluster_pool_put(pool, a);
  EXPECT_EQ(bp_cluster_pool_outstanding(pool), 0u);

  ASSERT_EQ(bp_cluster_pool_resize(pool, log_.log(), 1), nullptr);
  EXPECT_EQ(bp_cluster_pool_count(pool), 1u);
  ASSERT_EQ(bp_cluster_pool_resize(pool, log_.log(), 4), nullptr);
  EXPECT_EQ(bp_cluster_pool_count(pool), 4u);
  EXPECT_GE(bp_cluster_pool_memory_size(pool), 4 * bp_cluster_memory_size(settings_, states_));
  bp_cluster_pool_destroy(pool, log_.log());
}

TEST_F(PoolTest, MisuseStopsTheProcess) {
  bp_cluster_pool* pool = nullptr;
  ASSERT_EQ(bp_cluster_pool_create(settings_, states_, 1, log_.log(), &pool), nullptr);
  bp_cluster* stranger = NewCluster(3, false);
  // EXPECT_DEATH runs its statement in a child process, so the pool here is unchanged and can
  // still be used and destroyed below. Nothing is out yet, which is why the outstanding count is
  // what stops the put.
  EXPECT_DEATH(bp_cluster_pool_put(pool, stranger), "No clusters are outstanding.");
  bp_cluster* c = bp_cluster_pool_get(pool, 3, false);
  EXPECT_DEATH(bp_cluster_pool_destroy(pool, log_.log()), "There are outstanding clusters.");
  bp_cluster_pool_put(pool, c);
  bp_cluster_pool_destroy(pool, log_.log());
}

class PreallocatorTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char pattern[] = "/tmp/vv-cpre-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    dir_ = top_ + "/clusters/";
    std::filesystem::create_directories(dir_ + "cluster_bodies");
    // Setting 61 is the low threshold and 62 the high one: a request within 100 of the requested
    // mark moves it to the request plus 1000.
    bp_settings_set_int(settings_, 61, 100);
    bp_settings_set_int(settings_, 62, 1000);
  }
  void TearDown() override {
    // A test that destroys the pre-allocator or the tree itself sets the pointer to null, so
    // nothing is destroyed twice. The base TearDown comes last because destroying the tree still
    // uses the fixture's log.
    if (pre_ != nullptr) {
      EXPECT_EQ(bp_cluster_preallocator_destroy(pre_), nullptr);
    }
    if (tree_ != nullptr) {
      EXPECT_EQ(bp_cluster_body_tree_destroy(tree_, log_.log(), false), nullptr);
    }
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
    ClusterFixture::TearDown();
  }
  // A tree whose bodies are prepared (and, for the pre-allocator, taken as
  // allocated) up to highest.
  void OpenTree(uint32_t highest) {
    error_stack* e =
        bp_cluster_body_tree_create(&tree_, nullptr, log_.log(), settings_, states_, stats_, dir_.c_str());
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    ASSERT_EQ(bp_cluster_body_tree_prepare(tree_, log_.log(), highest), nullptr);
  }
  void Start() {
    error_stack* e = bp_cluster_preallocator_create(&pre_, log_.log(), tree_, stats_, settings_);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  std::pair<uint32_t, uint32_t> Marks() {
    uint32_t a = 0, r = 0;
    bp_cluster_preallocator_marks(pre_, &a, &r);
    return {a, r};
  }
  std::string Path(uint32_t n) { return bp_cluster_body_tree_get_path(tree_, n); }
  // An empty file with space reserved beyond its length, or a file of
  // data, as body n.
  void Body(uint32_t n, bool used) {
    std::filesystem::create_directories(std::filesystem::path(Path(n)).parent_path());
    int fd = open(Path(n).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // KEEP_SIZE reserves 4096 bytes but leaves the length at 0, which is how an unused
    // pre-allocated body is recognised; four written bytes make a body count as used.
    if (used) ASSERT_EQ(write(fd, "body", 4), 4);
    else ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    close(fd);
  }

  std::string top_;
  std::string dir_;
  bp_cluster_body_tree* tree_ = nullptr;
  bp_cluster_preallocator* pre_ = nullptr;
};

TEST_F(PreallocatorTest, RequestsMoveTheMarkOnlyNearItAndWaitOnlyBeyondTheAllocated) {
  struct Case {
    uint32_t request;
    uint32_t requested;   // the mark right after the call
    uint32_t allocated;   // at least this much is allocated when it returns
  };
  // Low threshold 100, high 1000, allocated and requested up to 5000.
  const Case cases[] = {{4800, 5000, 5000}, {4950, 5950, 5000}, {5001, 6001, 6001}};
  // 4800 is 200 below the mark, so nothing moves. 4950 is 50 below it, so the mark goes to 5950,
  // but the call need not wait because 4950 is already allocated. 5001 is past the allocated mark,
  // so the call waits for the batch up to 6001.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    OpenTree(5000);
    Start();
    EXPECT_EQ(Marks(), std::make_pair(5000u, 5000u));
    ASSERT_EQ(bp_cluster_preallocator_request(pre_, c.request), nullptr);
    EXPECT_EQ(Marks().second, c.requested);
    // At least, not equal: after the 4950 request the thread may already have allocated more by
    // the time the mark is read.
    EXPECT_GE(Marks().first, c.allocated);
    if (c.allocated > 5000) {
      EXPECT_TRUE(std::filesystem::exists(Path(c.allocated)));
    }
    ASSERT_EQ(bp_cluster_preallocator_destroy(pre_), nullptr);
    pre_ = nullptr;
    // Bodies allocated ahead and never used are gone.
    EXPECT_FALSE(std::filesystem::exists(Path(5001)));
    ASSERT_EQ(bp_cluster_body_tree_destroy(tree_, log_.log(), false), nullptr);
    tree_ = nullptr;
  }
}

TEST_F(PreallocatorTest, TheRequestedMarkStopsAtTheClusterLimit) {
  bp_settings_set_int(settings_, 60, 5300);
  OpenTree(5000);
  Start();
  // 5250 + 1000 would be 6250, so the limit cuts the mark to 5300. The call waits for the batch
  // 5001 to 5300, which leaves both marks equal.
  ASSERT_EQ(bp_cluster_preallocator_request(pre_, 5250), nullptr);
  EXPECT_EQ(Marks(), std::make_pair(5300u, 5300u));
  EXPECT_DEATH((void)bp_cluster_preallocator_request(pre_, 5301), "Too many clusters.");
  EXPECT_DEATH((void)bp_cluster_preallocator_request(pre_, 0), "Bad cluster number 0");
}

TEST_F(PreallocatorTest, AFailedAllocationIsKeptUntilTheNextRequestRetries) {
  OpenTree(5000);
  // A file where a new body directory must go makes every bulk
  // allocation beyond 5000 fail.
  std::filesystem::path blocked;
  // Directories are prepared only up to 5000, so the first missing parent is one the batch has to
  // create.
  for (uint32_t n = 5001; n <= 6001 && blocked.empty(); ++n) {
    std::filesystem::path parent = std::filesystem::path(Path(n)).parent_path();
    if (!std::filesystem::exists(parent)) blocked = parent;
  }
  ASSERT_FALSE(blocked.empty());
  std::filesystem::create_directories(blocked.parent_path());
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // thread starts.
  std::ofstream(blocked) << "in the way";
  Start();
  // The mark moves to 5001 + 1000 = 6001, so the batch starts at 5001 and holds 6001 - 5000 = 1001
  // bodies, the numbers in the message.
  Failure f = Take(bp_cluster_preallocator_request(pre_, 5001));
  EXPECT_NE(f.code, 0);
  EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), "Preallocation failed for cluster 5001 with count 1001."),
            f.lines.end());
  EXPECT_EQ(log_.count("Preallocation failed for cluster 5001 with count 1001."), 1u);
  EXPECT_EQ(Marks().first, 5000u);

  // A number already allocated succeeds (and lets the thread try again,
  // which fails again: a request meeting that attempt would get its error).
  ASSERT_EQ(bp_cluster_preallocator_request(pre_, 4000), nullptr);
  // Waiting for the second log entry makes sure the retry has failed before the obstacle is
  // removed; otherwise that retry might succeed and the entry would never come.
  while (log_.count("Preallocation failed for cluster 5001 with count 1001.") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Once the way is clear the next request's retry goes through.
  std::filesystem::remove(blocked);
  // 5500 is 501 below the requested mark of 6001, so the mark stays and the retry covers the same
  // batch.
  ASSERT_EQ(bp_cluster_preallocator_request(pre_, 5500), nullptr);
  EXPECT_GE(Marks().first, 5500u);
}

// The scan goes down from 1000 and stops at 899, the first body holding data: 900 to 1000 makes
// 101 removals, and 899 becomes the highest prepared cluster. No pre-allocator is started.
TEST_F(PreallocatorTest, UnusedBodiesLeftAtStartUpAreRemovedDownToTheFirstUsedOne) {
  OpenTree(1000);
  Body(899, true);
  for (uint32_t n = 900; n <= 1000; ++n) Body(n, false);
  ASSERT_EQ(bp_cluster_preallocator_fix_unused(tree_, log_.log()), nullptr);
  EXPECT_EQ(log_.count("pre-allocated but unused. Fixed."), 101u);
  EXPECT_EQ(log_.count("Cluster body 900 pre-allocated but unused. Fixed."), 1u);
  EXPECT_EQ(log_.count("Unused pre-allocated cluster bodies found. 101 were fixed."), 1u);
  EXPECT_EQ(bp_cluster_body_tree_get_highest(tree_), 899u);
  EXPECT_FALSE(std::filesystem::exists(Path(950)));
  EXPECT_TRUE(std::filesystem::exists(Path(899)));
}

TEST_F(PreallocatorTest, ADisabledPreallocatorIsNeverBuilt) {
  bp_settings_set_int(settings_, 61, 0);
  OpenTree(10);
  // Start runs in the child process, so pre_ stays null here and TearDown has only the tree to
  // destroy.
  EXPECT_DEATH(Start(), "Do not instantiate the preallocator if it is disabled.");
}

}  // namespace
}  // namespace vvtest
