// Node caches and flushing: when a flush writes and when it may wait, in
// both modes; the cache figures; what a failed operation or a failed commit
// leaves behind. Writes and syncs are watched and failed through the file
// seam.
#include "lib_brisvane_c/bplustree.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree_test_util.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using bptest::Bytes;
using bptest::get_le;
using bptest::view;
using bv::low::ScopedOverride;

// Counts syncs; fails writes to files whose path ends in `suffix`, from
// the `skip`-th such write on (`times` of them).
struct Seam {
  static inline int syncs = 0;
  static inline std::string suffix;
  static inline int skip = 0;
  static inline int times = 0;

  static std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  static bool fail(int fd) {
    if (suffix.empty() || times == 0) return false;
    std::string path = path_of(fd);
    if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    if (skip > 0) {
      --skip;
      return false;
    }
    --times;
    return true;
  }
  static void reset() {
    syncs = 0;
    suffix.clear();
    skip = 0;
    times = 0;
  }
};

class Watched {
 public:
  Watched()
      : sync_(bv_os_file.fdatasync, +[](int fd) { return ++Seam::syncs, ::fdatasync(fd); }),
        fsync_(bv_os_file.fsync, +[](int fd) { return ++Seam::syncs, ::fsync(fd); }),
        write_(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
          if (Seam::fail(fd)) return errno = ENOSPC, -1;
          return ::write(fd, b, n);
        }),
        pwrite_(bv_os_file.pwrite, +[](int fd, const void* b, size_t n, off_t at) -> ssize_t {
          if (Seam::fail(fd)) return errno = ENOSPC, -1;
          return ::pwrite(fd, b, n, at);
        }) {
    Seam::reset();
  }
  ~Watched() { Seam::reset(); }

 private:
  ScopedOverride<decltype(bv_os_file.fdatasync)> sync_;
  ScopedOverride<decltype(bv_os_file.fsync)> fsync_;
  ScopedOverride<decltype(bv_os_file.write)> write_;
  ScopedOverride<decltype(bv_os_file.pwrite)> pwrite_;
};

class BplusCache : public bptest::TreeFixture {
 protected:
  // Syncs made by f (0: nothing was written).
  template <typename F>
  int syncs_of(F f) {
    Seam::syncs = 0;
    f();
    return Seam::syncs;
  }
  std::string update(uint64_t n, uint32_t serial, const Bytes& d, bool defer) {
    Bytes k = key(n);
    block_t kb = view(k);
    block_t db = view(d);
    return take_error(bv_bplustree_update_user_data(tree, &kb, serial, &db, defer, log.log()));
  }
  bool file_holds(const Bytes& bytes) { return bptest::read_file(data_path()).find(bytes) != std::string::npos; }
  std::string flush() { return take_error(bv_bplustree_flush(tree, log.log(), nullptr)); }

  Watched watched;
};

TEST_F(BplusCache, EagerFlushesWriteEachChangeAndWaitOnlyWhenAsked) {
  create(512, 32, 64);  // leaf order 4
  ASSERT_EQ(open(16, 8), "");
  for (int k = 1; k <= 12; ++k) insert(k * 10);
  ASSERT_EQ(open(16, 8), "");
  // Nothing cached yet: the first flush writes, with the open magic.
  EXPECT_GT(syncs_of([&] { EXPECT_EQ(flush(), ""); }), 0);
  EXPECT_EQ(get_le(stored_header(), 0, 4), 0x893ff23cu);
  walk();  // every leaf cached, clean
  EXPECT_EQ(syncs_of([&] { EXPECT_EQ(flush(), ""); }), 0);
  // A deferred user-data change of a leaf waits for the next flush.
  Bytes marked(64, 'M');
  EXPECT_EQ(syncs_of([&] { EXPECT_EQ(update(30, 1, marked, true), ""); }), 0);
  EXPECT_FALSE(file_holds(marked));
  EXPECT_GT(syncs_of([&] { EXPECT_EQ(flush(), ""); }), 0);
  EXPECT_TRUE(file_holds(marked));
  Bytes other(64, 'N');
  EXPECT_GT(syncs_of([&] { EXPECT_EQ(update(40, 1, other, false), ""); }), 0);
  EXPECT_TRUE(file_holds(other));
  // Closing always writes, with the clean magic.
  EXPECT_GT(syncs_of([&] { EXPECT_EQ(close(), ""); }), 0);
  EXPECT_EQ(get_le(stored_header(), 0, 4), 0xb7e0b3d8u);
}

// A deferred tree of levels 3 over order 10: waiting needs at least 6
// clean internal nodes and 3 clean leaves.
class DeferredTree : public BplusCache {
 protected:
  void SetUp() override {
    BplusCache::SetUp();
    create(200, 4, 0);
    ASSERT_EQ(open(64, 64), "");
    uint64_t k = 0;
    // Keys 10, 20, ... until the root has 6 children over levels 3.
    for (;;) {
      insert(10 * ++k);
      if (bv_bplustree_get_levels(tree) < 3) continue;
      Bytes root = node_block(get_le(stored_header(), 8, 8));
      if (get_le(root, 20, 4) >= 6) break;
    }
    elements = k;
    ASSERT_EQ(bv_bplustree_get_levels(tree), 3u);
    EXPECT_EQ(verify(), elements);  // caches every node, clean
    bv_bplustree_set_flush_mode(tree, BV_BPLUSTREE_FLUSH_DEFERRED);
    before = walk();
  }
  uint64_t elements = 0;
  std::vector<std::pair<uint64_t, uint32_t>> before;
};

TEST_F(DeferredTree, WaitsWhileEnoughNodesAreCleanAndWritesWhenNot) {
  // Keys between existing ones dirty one leaf each.
  EXPECT_EQ(syncs_of([&] {
              insert(15);
              insert(25);
              insert(35);
            }),
            0);
  EXPECT_EQ(bptest::read_file(data_path()).find(bptest::key_of(15, 4) + Bytes("\x01\0\0\0", 4)), std::string::npos);
  // Without clean internal nodes the next change is written, and with it
  // the earlier ones.
  bv_bplustree_empty_caches(tree, log.log());
  EXPECT_GT(syncs_of([&] { insert(45); }), 0);
  ASSERT_EQ(open(64, 64), "");
  EXPECT_EQ(walk().size(), elements + 4);
}

TEST_F(DeferredTree, FailedOperationSaysWhichUnflushedChangesItDiscarded) {
  insert(15);
  insert(25);
  insert(35);
  ASSERT_EQ(walk().size(), elements + 3);
  // An update of a missing element fails before it changes anything: the
  // three waiting inserts stay, and the next flush writes them.
  Bytes none;
  EXPECT_EQ(update(55, 1, none, false), "Couldn't find element to update header in B+ tree.");
  EXPECT_EQ(walk().size(), elements + 3);
  EXPECT_EQ(verify(), elements + 3);
  // A change whose commit cannot be written takes the waiting ones with it
  // (without clean internal nodes the insert must write).
  bv_bplustree_empty_caches(tree, log.log());
  Seam::suffix = "tree_journal.dat";
  Seam::times = 1000;
  std::string text = take_error(try_insert(45));
  Seam::reset();
  EXPECT_NE(text.find("Unflushed changes of 3 earlier operations on test tree were discarded."), std::string::npos)
      << text;
  // Back at the last flush, and usable.
  EXPECT_EQ(walk(), before);
  EXPECT_EQ(verify(), elements);
  insert(15);
  ASSERT_EQ(close(), "");
  ASSERT_EQ(open(), "");
  EXPECT_EQ(walk().size(), elements + 1);
  // In eager mode nothing waits, so nothing else is lost.
  insert(25);
  EXPECT_EQ(update(55, 1, none, false), "Couldn't find element to update header in B+ tree.");
  EXPECT_EQ(walk().size(), elements + 2);
}

TEST_F(DeferredTree, FailureBeforeAnyChangeKeepsWaitingChangesForTheNextFlush) {
  insert(15);
  insert(25);
  Bytes none;
  // Missing elements: an update and a delete of a serial the key lacks.
  EXPECT_EQ(update(55, 1, none, true), "Couldn't find element to update header in B+ tree.");
  EXPECT_EQ(update(15, 2, none, false), "Couldn't find element to update header in B+ tree.");
  insert(35);
  EXPECT_EQ(flush(), "");
  ASSERT_EQ(close(), "");
  ASSERT_EQ(open(), "");
  std::vector<std::pair<uint64_t, uint32_t>> after = walk();
  EXPECT_EQ(after.size(), elements + 3);
  for (uint64_t k : {15, 25, 35}) {
    EXPECT_NE(std::find(after.begin(), after.end(), std::make_pair(k, 1u)), after.end()) << k;
  }
}

TEST_F(BplusCache, CommitFailingBeforeItsJournalLeavesNoTrace) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 4; ++k) insert(k);
  // The fifth insert splits the root leaf; its journal cannot be written.
  Seam::suffix = "tree_journal.dat";
  Seam::times = 1000;
  EXPECT_EQ(take_code(try_insert(5)), BV_BPLUSTREE_WRITE_FAILED);
  Seam::reset();
  EXPECT_EQ(bv_bplustree_get_levels(tree), 1u);
  EXPECT_EQ(walk().size(), 4u);
  EXPECT_EQ(verify(), 4u);
  // The blocks the split took are free again: the same insert now grows
  // the files exactly as it does in a tree that never failed.
  insert(5);
  ASSERT_EQ(close(), "");
  uint64_t failed_then_done = bptest::read_file(data_path()).size();
  bv_bplustree_delete_files(base().c_str());
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 5; ++k) insert(k);
  ASSERT_EQ(close(), "");
  EXPECT_EQ(bptest::read_file(data_path()).size(), failed_then_done);
}

TEST_F(BplusCache, CommitFailingAfterItsJournalIsCompletedFromTheJournal) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 4; ++k) insert(k);
  // The journal lands; the first write to the data file fails.
  Seam::suffix = "tree.dat";
  Seam::times = 1;
  uint32_t serial = insert(5);
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(Seam::times, 0);
  EXPECT_TRUE(logged("test tree flush failed, but its journal was complete and has been applied"));
  EXPECT_EQ(walk().size(), 5u);
  EXPECT_EQ(verify(), 5u);
  ASSERT_EQ(close(), "");
  ASSERT_EQ(open(), "");
  EXPECT_EQ(verify(), 5u);
}

TEST_F(BplusCache, DataFileThatCannotBeWrittenAtAllLeavesTheTreeToBeReopened) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 4; ++k) insert(k);
  Seam::suffix = "tree.dat";
  Seam::times = 1000;
  std::string text = take_error(try_insert(5));
  EXPECT_NE(text.find("it must be reopened."), std::string::npos) << text;
  EXPECT_FALSE(bv_bplustree_is_open(tree));
  Seam::reset();
  // The journal holds the insert whole; reopening applies it.
  ASSERT_EQ(take_error(bv_bplustree_reopen(tree, nullptr, log.log())), "");
  EXPECT_TRUE(logged("test tree was closed uncleanly. Applying journal."));
  EXPECT_EQ(verify(), 5u);
}

TEST_F(BplusCache, FiguresOfTheCaches) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 10; ++k) insert(k);  // [1,2] [3,4] [5,6] [7,8,9,10]
  ASSERT_EQ(bv_bplustree_get_levels(tree), 2u);
  ASSERT_EQ(open(3, 5), "");
  walk();
  bv_bplustree_info info = {};
  bv_bplustree_get_info(tree, &info);
  EXPECT_EQ(info.depth, 2u);
  EXPECT_EQ(info.internal_cache_misses, 1u);
  EXPECT_EQ(info.leaf_cache_misses, 4u);
  EXPECT_EQ(info.leaf_cache_churn, 1u);  // three leaves fit
  EXPECT_EQ(info.leaf_cache_hits, 10u);  // each of the ten steps finds its leaf again
  EXPECT_EQ(info.internal_cache_hits, 0u);
  Bytes k = key(10);
  block_t kb = view(k);
  uint64_t value = 0;
  bool found = false;
  ASSERT_EQ(take_error(bv_bplustree_lookup_value(tree, &kb, log.log(), &value, &found)), "");
  EXPECT_TRUE(found);
  bv_bplustree_get_info(tree, &info);
  EXPECT_EQ(info.internal_cache_hits, 1u);
  EXPECT_EQ(info.leaf_cache_hits, 11u);
  EXPECT_GT(info.max_node_cache_memory, info.node_cache_memory);
}

TEST_F(BplusCache, CorruptBlockIsNotCached) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  insert(1);
  ASSERT_EQ(close(), "");
  uint64_t root = get_le(stored_header(), 8, 8);
  Bytes block = node_block(root);
  block[30] ^= 0x40;
  put_node_block(root, block);
  ASSERT_EQ(open(), "");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Bytes k = key(1);
    block_t kb = view(k);
    uint64_t value = 0;
    bool found = false;
    EXPECT_EQ(take_error(bv_bplustree_lookup_value(tree, &kb, log.log(), &value, &found)),
              "B+ tree corruption detected. B+ tree node deserialize failed.");
    bv_bplustree_info info = {};
    bv_bplustree_get_info(tree, &info);
    EXPECT_EQ(info.leaf_cache_misses, static_cast<uint64_t>(attempt));
  }
}

}  // namespace
