// A real pool's work queue and BLOB tree: laid out at create, opened and
// closed with the pool, and the pool's BLOB lookups answered from the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"

namespace {

namespace fs = std::filesystem;
using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;

constexpr uint32_t kWorkQueueThreads = 158;
constexpr uint32_t kWorkQueueThrottle = 159;

void SetSubTreeCount(const std::string& root, uint64_t count) {
  bp_states* states = bp_states_create();
  const std::string path = root + "admin/states.dat";
  EXPECT_EQ(Take(bp_states_load(states, nullptr, nullptr, path.c_str(), true)).code, 0);
  bp_states_set(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, count);
  EXPECT_EQ(Take(bp_states_save(states, nullptr, nullptr, path.c_str(), true)).code, 0);
  bp_states_destroy(states);
}

class PoolBlobs : public pooltest::PoolFixture {
 protected:
  // A pool created with setting n at value, opened.
  bp_revireraz* OpenedWith(uint32_t n, int64_t value) {
    pooltest::SettingsPtr s(bp_settings_create());
    bp_settings_set_int(s.get(), n, value);
    EXPECT_EQ(Joined(Create(s.get())), "");
    bp_revireraz* pool = NewPool();
    EXPECT_EQ(Joined(Open(pool)), "");
    return pool;
  }
  std::vector<uint8_t> Tag(bp_revireraz* pool, uint8_t n) {
    std::vector<uint8_t> t(bp_revireraz_get_tag_width(pool), 0x5A);
    t[0] = n;
    return t;
  }
  // Stores a finished BLOB of three 100-byte blocklets under tag n straight
  // into the pool's BLOB tree.
  std::string Store(bp_revireraz* pool, uint8_t n) {
    bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
    const uint64_t width = bp_revireraz_get_hash_width(pool);
    bp_blob* b = nullptr;
    if (error_stack* e = bp_blob_tree_create_blob(tree, log_.log(), width, false, &b)) return Joined(Take(e));
    for (uint32_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> hash(width, 0x11);
      hash[0] = n;
      hash[1] = static_cast<uint8_t>(i);
      if (error_stack* e = bp_blob_add_blocklet(b, i * 100ull, 7, 0, hash.data(), width, 100, 100, 0, log_.log())) {
        bp_blob_destroy(b);
        return Joined(Take(e));
      }
    }
    bp_blob_set_flag(b, log_.log(), BP_BLOB_FLAG_PARTIAL, false);
    std::vector<uint8_t> t = Tag(pool, n);
    bp_blob_set_tag(b, t.data());
    std::string error = Joined(Take(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log_.log())));
    bp_blob_destroy(b);
    return error;
  }
  bp_transaction* Transaction(bp_revireraz* pool) {
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool, log_.log(), &t))), "");
    return t;
  }
  void End(bp_transaction* t) { EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), ""); }
};

TEST_F(PoolBlobs, CreateLaysOutTheTreeAndOpenAndReopenFindIt) {
  pooltest::SettingsPtr s(bp_settings_create());
  bp_settings_set_int(s.get(), kWorkQueueThreads, 3);
  ASSERT_EQ(Joined(Create(s.get())), "");
  EXPECT_TRUE(Exists("blobs/00000000/"));
  EXPECT_GT(RegularFilesUnder("blobs/00000000/"), 0u);
  const size_t files = RegularFilesUnder("blobs/");

  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  ASSERT_NE(bp_revireraz_get_blob_tree(pool), nullptr);
  ASSERT_NE(bp_revireraz_get_work_queue(pool), nullptr);
  EXPECT_EQ(bp_work_queue_get_thread_count(bp_revireraz_get_work_queue(pool)), 3u);
  EXPECT_TRUE(bp_blob_tree_is_open(bp_revireraz_get_blob_tree(pool)));
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(bp_revireraz_get_blob_tree(pool)), 1u);
  EXPECT_EQ(bp_states_get(bp_revireraz_get_states(pool), BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 1u);
  EXPECT_EQ(bp_blob_tree_get_tag_width(bp_revireraz_get_blob_tree(pool)), bp_revireraz_get_tag_width(pool));
  ASSERT_EQ(Store(pool, 1), "");
  ASSERT_EQ(Joined(Close(pool)), "");
  EXPECT_EQ(bp_revireraz_get_blob_tree(pool), nullptr);
  EXPECT_EQ(bp_revireraz_get_work_queue(pool), nullptr);
  EXPECT_EQ(bp_revireraz_blob_finder(pool), nullptr);
  // Nothing moved: the open used the laid-out sub-tree.
  EXPECT_FALSE(Exists("blobs_tmp/"));
  EXPECT_EQ(RegularFilesUnder("blobs/"), files);

  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_EQ(bp_blob_tree_get_sub_tree_count(bp_revireraz_get_blob_tree(pool)), 1u);
  EXPECT_EQ(bp_blob_tree_count_blobs(bp_revireraz_get_blob_tree(pool)), 1u);
}

// A pool whose blobs/ is still empty (made before it had a tree) gets
// sub-tree 0 at its first open.
TEST_F(PoolBlobs, AnEmptyBlobsDirectoryBecomesSubTreeZero) {
  ASSERT_EQ(Joined(Create()), "");
  fs::remove_all(Path("blobs"));
  fs::create_directory(Path("blobs"));
  SetSubTreeCount(root_, 0);  // such a pool's states know no sub-tree

  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_TRUE(Exists("blobs/00000000/"));
  ASSERT_EQ(Store(pool, 4), "");
  ASSERT_EQ(Joined(Close(pool)), "");
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_EQ(bp_blob_tree_count_blobs(bp_revireraz_get_blob_tree(pool)), 1u);
}

TEST_F(PoolBlobs, QueriesAnswerFromTheTree) {
  bp_revireraz* pool = OpenedPool();
  ASSERT_EQ(Store(pool, 1), "");
  ASSERT_EQ(Store(pool, 1), "");  // the same BLOB again: one more reference
  ASSERT_EQ(Store(pool, 2), "");
  const std::vector<uint8_t> one = Tag(pool, 1), two = Tag(pool, 2), unknown = Tag(pool, 9);
  const auto width = static_cast<uint32_t>(one.size());

  bp_transaction* t = Transaction(pool);
  struct Case {
    const char* name;
    std::vector<uint8_t> tag;
    int32_t code;
    uint32_t references;
    uint64_t length;
  };
  const Case cases[] = {
      {"stored twice", one, 0, 2, 300},
      {"stored once", two, 0, 1, 300},
      {"never stored", unknown, 5, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t references = 99, attributes[4] = {9, 9, 9, 9};
    uint64_t length = 99;
    int64_t attribute64 = 0;
    Failure f = Take(bp_revireraz_query_blob(t, c.tag.data(), width, &references, &length, attributes, &attribute64));
    EXPECT_EQ(f.code, c.code) << Joined(f);
    if (c.code == 0) {
      EXPECT_EQ(references, c.references);
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(attributes[0] & BP_BLOB_FLAG_PARTIAL, 0u);
    }
    bool exists = c.code != 0;
    length = 99;
    EXPECT_EQ(Joined(Take(bp_revireraz_query_blob_length(t, c.tag.data(), width, &exists, &length))), "");
    EXPECT_EQ(exists, c.code == 0);
    EXPECT_EQ(length, c.length);

    ASSERT_EQ(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY, false))
                  .code,
              0);
    bp_blob_found found;
    f = Take(bp_revireraz_find_blob(t, c.tag.data(), width, &found));
    bp_transaction_end_operation(t);
    EXPECT_EQ(f.code, c.code) << Joined(f);
    EXPECT_EQ(found.references, c.references);
    EXPECT_EQ(found.length, c.length);
  }
  // A tag of another width is refused before any lookup.
  bool exists = false;
  uint64_t length = 0;
  EXPECT_EQ(Take(bp_revireraz_query_blob_length(t, one.data(), width - 1, &exists, &length)).code, 10018);
  End(t);

  // Stored BLOBs are found again after a reopen.
  ASSERT_EQ(Joined(Close(pool)), "");
  ASSERT_EQ(Joined(Open(pool)), "");
  t = Transaction(pool);
  uint32_t references = 0, attributes[4] = {};
  int64_t attribute64 = 0;
  EXPECT_EQ(Joined(Take(bp_revireraz_query_blob(t, one.data(), width, &references, &length, attributes,
                                                &attribute64))),
            "");
  EXPECT_EQ(references, 2u);
  EXPECT_EQ(length, 300u);
  End(t);
}

TEST_F(PoolBlobs, TheFinderHandsOutTheStoredBlobUnlocked) {
  bp_revireraz* pool = OpenedPool();
  ASSERT_EQ(Store(pool, 3), "");
  bp::BlobFinder* finder = bp_revireraz_blob_finder(pool);
  ASSERT_NE(finder, nullptr);
  const std::vector<uint8_t> three = Tag(pool, 3), unknown = Tag(pool, 8);

  bp_blob_tag* tag = bp_blob_tag_create(three.data(), three.size());
  bp_blob* blob = nullptr;
  ASSERT_EQ(Joined(Take(finder->find_blob(log_.log(), tag, &blob))), "");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(bp_blob_get_length(blob), 300u);
  // Unlocked: a writer gets the tag at once while the BLOB is held.
  bool locked = false;
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  ASSERT_EQ(Joined(Take(bp_blob_tree_try_lock_tag(tree, three.data(), BP_BLOB_LOCK_WRITE, &locked))), "");
  EXPECT_TRUE(locked);
  if (locked) bp_blob_tree_unlock_tag(tree, three.data(), BP_BLOB_LOCK_WRITE);
  bp_blob_destroy(blob);
  bp_blob_tag_destroy(tag);

  tag = bp_blob_tag_create(unknown.data(), unknown.size());
  blob = nullptr;
  EXPECT_EQ(Take(finder->find_blob(log_.log(), tag, &blob)).code, 5);
  EXPECT_EQ(blob, nullptr);
  bp_blob_tag_destroy(tag);
}

// The repair of a damaged sub-tree waits on a throttled-away queue; the
// close must still end (the test times out otherwise).
TEST_F(PoolBlobs, CloseWithARepairPendingEnds) {
  bp_revireraz* pool = OpenedWith(kWorkQueueThrottle, 0);
  ASSERT_EQ(Store(pool, 5), "");
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  fs::rename(Path("blobs/00000000/blob_index.dat"), Path("lost_index.dat"));
  errstack_discard(bp_blob_tree_verify(tree, false, log_.log()));
  ASSERT_TRUE(bp_blob_tree_is_degraded(tree));
  EXPECT_FALSE(bp_blob_tree_wait_repairs(tree, 0));
  (void)Close(pool);
  EXPECT_FALSE(bp_revireraz_is_open(pool));
  EXPECT_EQ(bp_revireraz_get_blob_tree(pool), nullptr);
}

// Flushing and emptying reach the tree under its step's name, and the
// tree serves on afterwards.
TEST_F(PoolBlobs, FlushesReachTheTree) {
  bp_revireraz* pool = OpenedPool();
  ASSERT_EQ(Store(pool, 6), "");
  struct Case {
    uint32_t type;
    bool empty;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0x001, false, {"Flushing \"Blob Tree\" ...", "Flushed."}},
      {0x400, false, {"Flushing \"Blob Tree All\" ...", "Flushed."}},
      {0x401, true, {"Emptying \"Blob Tree All\" ...", "Emptying BLOB tree caches.", "Flushed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    log_.clear();
    EXPECT_EQ(Joined(Take(bp_flush(pool, c.type, c.empty, log_.log(), true))), "");
    EXPECT_EQ(log_.messages(LOG_INFORMATION), c.lines);
  }
  const std::vector<uint8_t> six = Tag(pool, 6);
  bp_blob_tag* tag = bp_blob_tag_create(six.data(), six.size());
  bp_blob* blob = nullptr;
  EXPECT_EQ(Joined(Take(bp_revireraz_blob_finder(pool)->find_blob(log_.log(), tag, &blob))), "");
  if (blob != nullptr) bp_blob_destroy(blob);
  bp_blob_tag_destroy(tag);
}

// The queue opens before the tree: a tree that cannot be built (more
// sub-trees on record than the settings allow) leaves nothing open behind
// it (a leak shows under the sanitizers), and the pool opens once the fault
// is gone.
TEST_F(PoolBlobs, AFailingTreeLeavesNothingOpen) {
  ASSERT_EQ(Joined(Create()), "");
  SetSubTreeCount(root_, 2);
  bp_revireraz* pool = NewPool();
  Failure f = Open(pool);
  EXPECT_EQ(f.code, 6) << Joined(f);
  EXPECT_NE(Joined(f).find("Error opening the BLOB tree"), std::string::npos) << Joined(f);
  EXPECT_FALSE(bp_revireraz_is_open(pool));
  EXPECT_EQ(bp_revireraz_get_blob_tree(pool), nullptr);
  EXPECT_EQ(bp_revireraz_get_work_queue(pool), nullptr);
  EXPECT_EQ(bp_revireraz_blob_finder(pool), nullptr);
  SetSubTreeCount(root_, 1);
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_TRUE(bp_blob_tree_is_open(bp_revireraz_get_blob_tree(pool)));
}

// A sub-tree whose index cannot be opened is left unavailable, not fatal:
// the pool opens degraded, its repair is queued, and it closes.
TEST_F(PoolBlobs, ADamagedSubTreeOpensDegradedAndCloses) {
  ASSERT_EQ(Joined(Create()), "");
  fs::rename(Path("blobs/00000000/blob_index.dat"), Path("away"));
  fs::create_directory(Path("blobs/00000000/blob_index.dat"));
  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_TRUE(bp_blob_tree_is_degraded(bp_revireraz_get_blob_tree(pool)));
  (void)Close(pool);
  EXPECT_EQ(bp_revireraz_get_blob_tree(pool), nullptr);
}

}  // namespace
