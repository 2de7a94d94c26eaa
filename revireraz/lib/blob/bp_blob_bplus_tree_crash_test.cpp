// Crash and flush-failure tests of one sub-tree: every write, truncate and
// sync (and, for the directory swap, every rename and deletion) of an
// operation is cut in turn, and the files are checked as a restart finds
// them: the sub-tree opens (or a repair brings it back), every BLOB made
// before reads back whole, a BLOB under the operation is absent or whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_test_util.h"
#include "tests/crash_harness.h"

namespace {

namespace fs = std::filesystem;
using blobtree_test::SubTree;
using blobtree_test::text_of;

using Blobs = std::map<uint32_t, std::vector<uint64_t>>;

void wipe(SubTree& s) {
  s.close();
  for (const char* suffix : {"", "_defrag", "_temp"}) fs::remove_all(s.root.path() + "/00001234" + suffix);
}

void build(SubTree& s, const Blobs& blobs) {
  wipe(s);
  s.open_ok();
  for (const auto& [n, records] : blobs) s.insert(n, records);
}

void repair(SubTree& s) {
  bp_blob_bplus_tree_repair* r = bp_blob_bplus_tree_repair_create(s.tree);
  ASSERT_NE(r, nullptr);
  error_stack* error = bp_blob_bplus_tree_repair_start(r, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  while (!bp_blob_bplus_tree_repair_batch(r, nullptr, nullptr, nullptr)) {
  }
  error = bp_blob_bplus_tree_repair_finish(r, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_bplus_tree_repair_destroy(r);
}

// Opens the sub-tree as a restart would (repairing when it must) and checks
// must (every BLOB whole) and may (absent or whole); nothing else exists.
void check(SubTree& s, const Blobs& must, const Blobs& may) {
  s.close();
  error_stack* error = s.open();
  if (error != nullptr) {
    EXPECT_EQ(errstack_code(error), 17) << text_of(error);
    errstack_destroy(error);
    repair(s);
  }
  ASSERT_TRUE(bp_blob_bplus_tree_is_usable(s.tree));
  EXPECT_FALSE(fs::exists(s.root.path() + "/00001234_defrag"));
  EXPECT_FALSE(fs::exists(s.root.path() + "/00001234_temp"));
  for (uint32_t n : s.blobs()) {
    SCOPED_TRACE(n);
    const bool expected = must.count(n) != 0 || may.count(n) != 0;
    EXPECT_TRUE(expected);
    if (!expected) continue;
    const std::vector<uint64_t>& records = must.count(n) != 0 ? must.at(n) : may.at(n);
    bp_blob_store* store = s.find(n);
    ASSERT_NE(store, nullptr);
    uint64_t blocklets = 0;
    bool matches = false;
    EXPECT_EQ(s.records_of(store, &blocklets, &matches), records);
    EXPECT_TRUE(matches);
    bp_blob_store_close(store);
  }
  for (const auto& [n, records] : must) {
    bp_blob_store* store = s.find(n);
    EXPECT_NE(store, nullptr) << n;
    bp_blob_store_close(store);
  }
  s.close();
}

TEST(BlobSubTreeCrash, ANewBlobIsAbsentOrWholeAfterACrashAtEveryStep) {
  SubTree s;
  const Blobs before = {{1, {2, 1}}};
  vvtest::CrashScenario scenario;
  scenario.prepare = [&] {
    build(s, before);
    s.close();
  };
  scenario.operation = [&] {
    errstack_discard(s.open());
    if (s.tree != nullptr && bp_blob_bplus_tree_is_usable(s.tree)) s.insert(2, {3});
    s.close();
  };
  scenario.check = [&](const vvtest::CrashCut* cut) {
    SCOPED_TRACE(cut == nullptr ? std::string("whole") : std::to_string(cut->point) + (cut->torn ? " torn" : ""));
    check(s, before, {{2, {3}}});
    if (cut == nullptr) {
      errstack_discard(s.open());
      EXPECT_EQ(s.blobs(), (std::vector<uint32_t>{1, 2}));
      s.close();
    }
  };
  EXPECT_GT(vvtest::crash_sweep(scenario), 0u);
}

TEST(BlobSubTreeCrash, ACrashInARepairIsRepairedAgainToTheEnd) {
  SubTree s;
  const Blobs blobs = {{1, {2, 1}}, {2, {}}, {3, {4}}};
  vvtest::CrashScenario scenario;
  scenario.prepare = [&] {
    build(s, blobs);
    s.close();
    fs::remove(s.dir + "blob_index.dat");
  };
  scenario.operation = [&] {
    errstack_discard(s.open());
    bp_blob_bplus_tree_repair* r = bp_blob_bplus_tree_repair_create(s.tree);
    if (r != nullptr) {
      error_stack* error = bp_blob_bplus_tree_repair_start(r, s.log.log());
      if (error == nullptr) {
        while (!bp_blob_bplus_tree_repair_batch(r, nullptr, nullptr, nullptr)) {
        }
        error = bp_blob_bplus_tree_repair_finish(r, s.log.log());
      }
      errstack_discard(error);
      bp_blob_bplus_tree_repair_destroy(r);
    }
    s.close();
  };
  scenario.check = [&](const vvtest::CrashCut*) { check(s, blobs, {}); };
  EXPECT_GT(vvtest::crash_sweep(scenario, 3), 0u);
}

TEST(BlobSubTreeCrash, ACrashDuringTheDefragSwapLeavesOneWholeSubTree) {
  SubTree s;
  const Blobs blobs = {{1, {2, 1}}, {3, {1}}, {4, {}}, {6, {3, 3}}};
  vvtest::CrashScenario scenario;
  scenario.names = true;
  scenario.prepare = [&] {
    build(s, {{1, {2, 1}}, {2, {5}}, {3, {1}}, {4, {}}, {5, {1}}, {6, {3, 3}}});
    for (uint32_t n : {2u, 5u}) {
      bp_blob_store* store = s.find(n);
      bool deleted = false;
      errstack_discard(bp_blob_store_delete(store, s.log.log(), &deleted));
    }
    error_stack* error = bp_blob_bplus_tree_defrag_start(s.tree, s.log.log());
    ASSERT_EQ(error, nullptr) << text_of(error);
    error = bp_blob_bplus_tree_defrag_run(s.tree, s.log.log());
    ASSERT_EQ(error, nullptr) << text_of(error);
  };
  scenario.operation = [&] {
    errstack_discard(bp_blob_bplus_tree_defrag_finish(s.tree, nullptr, s.log.log()));
    s.close();
  };
  scenario.check = [&](const vvtest::CrashCut*) { check(s, blobs, {}); };
  EXPECT_GT(vvtest::crash_sweep(scenario), 0u);
}

// The syncs of one insert are counted, then each in turn fails: the insert
// either fails and leaves no key, or succeeds (the index's journal was
// whole, so its commit stands) and the BLOB is there, also after a reopen.
// A failed sync of the journal itself must fail the insert.
std::atomic<int> g_syncs{0};
std::atomic<int> g_fail_at{-1};
int counting_sync(int fd) {
  if (g_syncs++ == g_fail_at) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

TEST(BlobSubTreeCrash, AFailedSyncInAnInsertLeavesNoKeyOrAWholeBlob) {
  SubTree s;
  s.open_ok();
  s.insert(1, {2});
  bv::low::ScopedOverride fsync_seam(bv_os_file.fsync, counting_sync);
  bv::low::ScopedOverride fdatasync_seam(bv_os_file.fdatasync, counting_sync);
  g_syncs = 0;
  s.insert(2, {1});
  const int syncs = g_syncs;
  ASSERT_GT(syncs, 1);

  std::vector<uint32_t> expected{1, 2};
  int failed = 0;
  for (int k = 0; k < syncs; ++k) {
    SCOPED_TRACE(testing::Message() << "sync " << k << " of " << syncs << " fails");
    const uint32_t n = 3 + static_cast<uint32_t>(k);
    g_syncs = 0;
    g_fail_at = k;
    bp_blob_header* h = s.header(n, 1);
    bp_blob_blocklet_list* list = blobtree_test::list_of(0, 1);
    bp_blob_store* store = nullptr;
    error_stack* error = bp_blob_bplus_tree_insert_blob(s.tree, h, list, s.log.log(), &store);
    g_fail_at = -1;
    if (error != nullptr) {
      ++failed;
      EXPECT_EQ(store, nullptr);
      EXPECT_STREQ(errstack_line(error, errstack_line_count(error) - 1),
                   "Error inserting BLOB into BLOB sub-tree 0x00001234.");
      errstack_destroy(error);
    } else {
      ASSERT_NE(store, nullptr);
      bp_blob_store_close(store);
      expected.push_back(n);
    }
    bp_blob_blocklet_list_destroy(list);
    bp_blob_header_destroy(h);
    EXPECT_EQ(s.blobs(), expected);
    s.reopen();
    EXPECT_EQ(s.blobs(), expected);
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
