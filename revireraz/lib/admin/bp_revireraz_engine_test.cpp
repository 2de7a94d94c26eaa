// A pool on real files whose open builds its members itself: the master
// journal, the blocklet index, the blocklet extractor, the cluster cache
// over the cluster store's engine parts, and the repair ports over them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_repair.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using pooltest::Joined;
using vvtest::Take;

class PoolEngine : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    tiny_.reset(vvtest::TinySettings());
    ASSERT_EQ(Joined(Create(tiny_.get())), "");
  }
  bp_revireraz* EnginePool() {
    bp_revireraz* pool = NewPool();
    parts_ = std::make_unique<vvtest::FileEngineParts>();
    bp_revireraz_set_cluster_engine_parts(pool, parts_.get());
    return pool;
  }
  // Stores data in a writing transaction; its cluster.
  uint32_t StoreInTransaction(bp_revireraz* pool, const std::vector<uint8_t>& data) {
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool, log_.log(), &t))), "");
    if (t == nullptr) return 0;
    EXPECT_NE(bp_transaction_get_session_journal(t), nullptr) << "the pool's own master journal";
    EXPECT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                         BP_OPERATION_ORDINARY, false))),
              "");
    const uint32_t number = StoreBlocklet(t, data);
    bp_transaction_end_operation(t);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
    return number;
  }
  std::vector<uint8_t> ReadBack(bp_revireraz* pool, uint32_t number, const std::vector<uint8_t>& data) {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool);
    bp_cluster* c = nullptr;
    EXPECT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, number, BP_CHECK_OUT_COMPLETE, &c))),
              "");
    if (c == nullptr) return {};
    std::vector<uint8_t> hash = vvtest::Md5(data);
    std::vector<uint8_t> out(data.size());
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    EXPECT_GE(n, 0);
    if (n >= 0) {
      EXPECT_EQ(Joined(Take(bp_cluster_read_blocklet(c, log_.log(), nullptr, static_cast<uint32_t>(n), out.data(),
                                                     out.size()))),
                "");
    }
    EXPECT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
    return out;
  }

  pooltest::SettingsPtr tiny_;
  std::unique_ptr<vvtest::FileEngineParts> parts_;
};

// Every member is really opened, torn down at the close, and opened again
// over what the first run left: the stored blocklet reads back, the index
// and the journals are the same files.
TEST_F(PoolEngine, OpenCloseReopenWithEveryMember) {
  bp_revireraz* pool = EnginePool();
  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_NE(bp_revireraz_get_master_journal(pool), nullptr);
  EXPECT_NE(bp_revireraz_get_master_journal_port(pool), nullptr);
  ASSERT_NE(bp_revireraz_get_index(pool), nullptr);
  EXPECT_TRUE(bp_index_is_loaded(bp_revireraz_get_index(pool)));
  EXPECT_NE(bp_revireraz_get_blocklet_extractor(pool), nullptr);
  ASSERT_NE(bp_revireraz_get_cluster_cache(pool), nullptr);
  EXPECT_EQ(parts_->events(), (std::vector<std::string>{"pool", "body tree fix", "header log", "table", "queue"}))
      << "the engine is built at the open";
  bp_repair_ports repair = bp_revireraz_get_repair_ports(pool);
  EXPECT_NE(repair.copies, nullptr);
  EXPECT_NE(repair.forensics, nullptr);
  EXPECT_EQ(log_.count("Recreating index data array"), 0u) << "the new pool has its index";

  const std::vector<uint8_t> data(100, 'z');
  const uint32_t number = StoreInTransaction(pool, data);
  ASSERT_NE(number, 0u);
  // The journal the transaction used is free again: nothing is in progress.
  bp_master_journal* master = bp_revireraz_get_master_journal(pool);
  EXPECT_EQ(bp_master_journal_get_state(master, 0), BP_MASTER_JOURNAL_FREE);

  // Repair finds the copy through the matcher, never in the excluded cluster.
  const std::vector<uint8_t> hash = vvtest::Md5(data);
  uint32_t copy = 99;
  ASSERT_EQ(Joined(Take(repair.copies->find_copy(log_.log(), hash.data(), number + 1, &copy))), "");
  EXPECT_EQ(copy, number);
  ASSERT_EQ(Joined(Take(repair.copies->find_copy(log_.log(), hash.data(), number, &copy))), "");
  EXPECT_EQ(copy, 0u);

  ASSERT_EQ(Joined(Close(pool)), "");
  EXPECT_EQ(bp_revireraz_get_index(pool), nullptr);
  EXPECT_EQ(bp_revireraz_get_master_journal(pool), nullptr);
  EXPECT_EQ(bp_revireraz_get_blocklet_extractor(pool), nullptr);
  EXPECT_EQ(bp_revireraz_get_cluster_cache(pool), nullptr);
  EXPECT_EQ(bp_revireraz_get_repair_ports(pool).copies, nullptr);
  std::vector<std::string> events = parts_->events();
  ASSERT_GE(events.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"close queue", "close table", "close header log", "close pool"}));
  EXPECT_TRUE(Exists("journal/0000.dat"));
  EXPECT_FALSE(Exists("admin/file_lock.txt"));

  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_FALSE(bp_revireraz_opened_after_unclean_end(pool));
  EXPECT_EQ(ReadBack(pool, number, data), data);
  EXPECT_EQ(log_.count("index data array"), 0u);
  EXPECT_EQ(log_.count("Journal directory is missing"), 0u);
  EXPECT_EQ(log_.count("cluster header index is missing"), 0u);
  ASSERT_EQ(Joined(Close(pool)), "");
}

// With nothing installed the open builds the real cluster store: a
// transaction gets its journal and view, what it stores lands in the
// cluster files under clusters/ and reads back after a reopen.
TEST_F(PoolEngine, WithoutGivenPartsTheOpenBuildsTheRealClusterStore) {
  bp_revireraz* pool = NewPool();
  ASSERT_EQ(Joined(Open(pool)), "");
  ASSERT_NE(bp_revireraz_get_cluster_cache(pool), nullptr);
  EXPECT_TRUE(bp_cluster_cache_is_open(bp_revireraz_get_cluster_cache(pool)));
  EXPECT_NE(bp_cluster_cache_get_body_tree(bp_revireraz_get_cluster_cache(pool)), nullptr)
      << "the cache built its own engine";
  EXPECT_NE(bp_revireraz_get_repair_ports(pool).copies, nullptr);

  const std::vector<uint8_t> data(100, 'q');
  const uint32_t number = StoreInTransaction(pool, data);
  ASSERT_NE(number, 0u);
  ASSERT_EQ(Joined(Close(pool)), "");
  EXPECT_EQ(bp_revireraz_get_cluster_cache(pool), nullptr);
  EXPECT_TRUE(Exists("clusters/cluster_table"));
  EXPECT_GE(RegularFilesUnder("clusters"), 2u) << "a header log and a body file at least";

  ASSERT_EQ(Joined(Open(pool)), "");
  EXPECT_EQ(ReadBack(pool, number, data), data);
  ASSERT_EQ(Joined(Close(pool)), "");
}

}  // namespace
