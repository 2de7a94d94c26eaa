// A pool's process dying in the middle of a store or a delete: a child
// process opens the pool, works, and ends with _exit at the chosen point
// (nothing is closed, flushed or committed after it); the test then opens
// the pool again. Only the finished BLOBs are visible, each reads back
// whole, and no blocklet holds fewer references than the finished BLOBs
// using it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/blob/bp_store_test_util.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"

namespace {

using pooltest::Joined;
using storetest::Bytes;
using storetest::Piece;

constexpr int kCrashed = 42;

std::vector<Bytes> Family(uint32_t family, uint32_t first, uint32_t count) {
  std::vector<Bytes> p;
  for (uint32_t i = first; i < first + count; ++i) p.push_back(Piece(family, i));
  return p;
}
std::vector<Bytes> Both(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Ends the child: a failure before the crash point is not a crash.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "child: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

[[noreturn]] void Crash() { _exit(kCrashed); }

class StoreCrash : public storetest::StoreFixture {
 protected:
  // A: family 1, 0-19. C: family 2, 0-9, then A's first half. B (the one
  // the child works on): family 3, 0-14, then A's second half. D: family
  // 4, 0-11, then B's first five (with shared commits, after B).
  std::vector<Bytes> A() { return Family(1, 0, 20); }
  std::vector<Bytes> B() { return Both(Family(3, 0, 15), Family(1, 10, 10)); }
  std::vector<Bytes> C() { return Both(Family(2, 0, 10), Family(1, 0, 10)); }
  std::vector<Bytes> D() { return Both(Family(4, 0, 12), Family(3, 0, 5)); }
  std::vector<Bytes> Of(uint8_t t) { return t == 'A' ? A() : t == 'B' ? B() : t == 'C' ? C() : D(); }

  // In the child: whole stores of B and then D, each its own transaction,
  // with the pool's commits shared and none made (commit_between: one
  // between the two).
  void StoreShared(bool commit_between) {
    bp_revireraz_set_shared_commits(pool_, true);
    if (!Store(Tag('B'), B(), nullptr).empty()) Fail("store B");
    if (commit_between && bp_revireraz_commit(pool_, nullptr) != nullptr) Fail("pool commit");
    if (!Store(Tag('D'), D(), nullptr).empty()) Fail("store D");
  }

  // In the child: a store of B's first n blocklets, left open; *t is its
  // transaction.
  bp_parsed_store* StartB(size_t n, bp_transaction** t) {
    bp_parsed_store* s = nullptr;
    if (bp_transaction_create(pool_, nullptr, t) != nullptr) Fail("transaction");
    if (bp_store_parsed_create(*t, bp_store_flags{}, nullptr, &s) != nullptr) Fail("store");
    const std::vector<Bytes> pieces = B();
    for (size_t i = 0; i < n; ++i) {
      bp_parsed_blocklet b = Parsed(pieces[i]);
      if (bp_store_parsed_data(s, nullptr, &b) != nullptr) Fail("data");
    }
    return s;
  }

  // Runs the child on the pool (closed here), then reopens it.
  void RunChild(const std::function<void()>& child) {
    ASSERT_EQ(Joined(Close(pool_)), "");
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OpenPool();
      if (pool_ == nullptr || !bp_revireraz_is_open(pool_)) Fail("open");
      child();
      Fail("the child passed its crash point");
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), kCrashed);
    OpenPool();
  }
};

TEST_F(StoreCrash, OnlyFinishedBlobsSurviveAndKeepTheirBlocklets) {
  struct Case {
    const char* name;
    std::function<void()> child;
    std::vector<uint8_t> visible;  // first tag bytes of the BLOBs the reopened pool shows
  };
  const Case cases[] = {
      {"mid-BLOB",
       [this] {
         bp_transaction* t = nullptr;
         StartB(B().size() / 2 + 3, &t);
         Crash();
       },
       {'A', 'C'}},
      {"between cluster flush and tree store",
       [this] {
         bp_transaction* t = nullptr;
         bp_parsed_store* s = StartB(B().size(), &t);
         if (bp_store_parsed_flush(s, nullptr) != nullptr) Fail("store flush");
         if (bp_cluster_view_flush(bp_transaction_get_cluster_view(t), nullptr) != nullptr) Fail("cluster flush");
         Crash();
       },
       {'A', 'C'}},
      {"after finish, before the transaction ends",
       [this] {
         bp_transaction* t = nullptr;
         bp_parsed_store* s = StartB(B().size(), &t);
         const Bytes tag = Tag('B');
         if (bp_store_parsed_finish(s, nullptr, tag.data(), tag.size()) != nullptr) Fail("finish");
         Crash();
       },
       {'A', 'B', 'C'}},
      {"in a delete batch",
       [this] {
         bp_delete_set_cancel_hook([](void*, uint64_t processed) -> bool {
           if (processed == 12) Crash();
           return false;
         },
                                   nullptr);
         Delete(Tag('A'), nullptr);
         Fail("the delete ended");
       },
       {'C'}},
      // Shared commits: each ended store has its bodies and BLOB record on
      // disk, its headers that only gained blocklets wait for the pool's
      // commit; a crash before it must lose none of them.
      {"shared commits, none made",
       [this] {
         StoreShared(false);
         Crash();
       },
       {'A', 'B', 'C', 'D'}},
      {"shared commits, one made between the stores",
       [this] {
         StoreShared(true);
         Crash();
       },
       {'A', 'B', 'C', 'D'}},
      {"shared commits, headers written, the journal not yet told",
       [this] {
         bp_revireraz_set_shared_commits(pool_, true);
         if (!Store(Tag('B'), B(), nullptr).empty()) Fail("store B");
         // The headers are written, the journal still names their clusters.
         if (bp_cluster_cache_flush(bp_revireraz_get_cluster_cache(pool_), nullptr) != nullptr) Fail("flush");
         if (!Store(Tag('D'), D(), nullptr).empty()) Fail("store D");
         Crash();
       },
       {'A', 'B', 'C', 'D'}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = dir_ / ("pool" + std::to_string(++round) + "/");  // a pool of its own
    MakePool();
    OpenPool();
    ASSERT_EQ(Store(Tag('A'), A(), log_.log()), "");
    ASSERT_EQ(Store(Tag('C'), C(), log_.log()), "");
    RunChild(c.child);
    EXPECT_EQ(VisibleTags(), c.visible);
    for (uint8_t t : c.visible) EXPECT_EQ(Read(Tag(t)), storetest::Join(Of(t))) << "BLOB " << t;
    EXPECT_EQ(Mismatches(/*exact=*/false), std::vector<std::string>{});
    ASSERT_EQ(Joined(Close(pool_)), "");
  }
}

}  // namespace
