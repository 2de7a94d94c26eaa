// The index on its disk array: creating, opening (an interrupted reorder
// finished or discarded, a tree file out of step), growing, reordering and
// shrinking, and crashes cut at every write of a reorder, a shrink and an
// index held in memory.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_disk_array.h"
#include "revireraz/lib/index/bp_index_object_test_util.h"
#include "revireraz/lib/index/bp_index_tree.h"
#include "tests/crash_harness.h"

namespace {

using namespace bp_index_test;

// Size in bytes of each cycle in these tests, so 4 cycles make a file of 32768 bytes, logged as
// 32K.
constexpr uint64_t kCycle = 8192;
constexpr uint32_t kSettingIndexMinSize = 79;

// Tests the index against real files in the test's own directory. The minimum size is set to one
// cycle, so opening an index of any size does not make it grow, and cycle counts change only where
// a test resizes or adds entries.
class IndexFileTest : public IndexObjectTest {
 protected:
  void SetUp() override {
    IndexObjectTest::SetUp();
    set(bp_index_setting::kCycleSize, kCycle);
    set(kSettingIndexMinSize, kCycle);
  }
  std::string index_dir() const { return dir_->path() + "/idx/"; }
  std::string data_file() const { return index_dir() + "index_data.dat"; }
  // Creates the index object and opens it over its directory.
  void open_files(uint64_t initial = kCycle, uint32_t mode = BP_INDEX_CACHE_DISK, bool* created = nullptr) {
    // The object is stored in index_, where the other helpers find it, so a test has to call
    // close_index before it opens the files again.
    ASSERT_EQ(take_error(bp_index_create(&index_, stats(), states_, index_dir().c_str(), settings(), mode)), "");
    bool made = false;
    ASSERT_EQ(take_error(bp_index_open(index_, log(), initial, &made, nullptr)), "");
    if (created != nullptr) *created = made;
  }
  // One entry a cycle of a balanced tree of n, key = mask | i.
  std::vector<uint64_t> fill(uint32_t n, uint32_t per_cycle = 3) {
    // This tree is built only to learn the hash masks of a balanced index of n cycles and is then
    // thrown away; the open index may have another count. Three keys a cycle are made by default.
    // Cycle number and i are put in the low bits, so cycle 2 with i = 3 gives mask | 0x203 and no
    // two keys are equal.
    bp_index_tree* tree = bp_index_tree_create(stats(), settings(), index_dir().c_str());
    bp_index_tree_build(tree, n);
    std::vector<uint64_t> keys;
    for (uint32_t c = 0; c < n; ++c) {
      for (uint32_t i = 1; i <= per_cycle; ++i) keys.push_back(bp_index_tree_get_cycle_mask(tree, c) | (c << 8) | i);
    }
    bp_index_tree_destroy(tree);
    for (size_t i = 0; i < keys.size(); ++i) add(keys[i], 100 + static_cast<uint32_t>(i));
    return keys;
  }
  void expect_found(const std::vector<uint64_t>& keys) {
    // Entry i was stored with the value 100 + i, so a lookup must offer exactly that one value.
    // This catches lost entries as well as doubled or mixed-up ones after a merge or split.
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(offered(keys[i]), std::vector<uint32_t>{100 + static_cast<uint32_t>(i)}) << std::hex << keys[i];
    }
  }
  uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }
  // Opens the index files and resizes them to `cycles` under the crash
  // harness: after every cut the index opens again with every entry.
  void sweep_resize(const std::function<std::vector<uint64_t>()>& prepare, uint32_t cycles) {
    std::vector<uint64_t> keys;
    vvtest::CrashScenario s;
    s.names = true;
    s.prepare = [&] { keys = prepare(); };
    s.operation = [&] {
      // The operation works on an index of its own, leaving index_ free for the check, which opens
      // the files anew after each cut.
      bp_index* index = nullptr;
      ASSERT_EQ(take_error(bp_index_create(&index, stats(), states_, index_dir().c_str(), settings(), 0)),
                "");
      bool created = false;
      error_stack* error = bp_index_open(index, nullptr, kCycle, &created, nullptr);
      if (error == nullptr) error = bp_index_resize(index, nullptr, cycles * kCycle);
      errstack_discard(error);  // a cut may make writes that follow it fail
      errstack_discard(bp_index_close(index, nullptr));
    };
    s.check = [&](const vvtest::CrashCut* cut) {
      SCOPED_TRACE(cut == nullptr ? std::string("whole") : std::to_string(cut->point) + (cut->torn ? "t" : "d"));
      open_files();
      expect_found(keys);
      // Only the uncut run must reach the requested count. After a cut, the index may have the old
      // count or one from between two steps, but it must offer each key.
      if (cut == nullptr) {
        EXPECT_EQ(bp_index_get_cycle_count(index_), cycles);
      }
      close_index();
    };
    // Guards against a sweep that passes because it hardly cut anywhere.
    EXPECT_GT(vvtest::crash_sweep(s), 10u);
  }

};

TEST_F(IndexFileTest, OpeningWithoutDataCreatesTheIndex) {
  bool created = false;
  open_files(kCycle, BP_INDEX_CACHE_DISK, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(logged_at(LOG_WARNING, "Index directory is missing. Recreating..."), 1u);
  EXPECT_EQ(logged_at(LOG_WARNING, "Index data file(s) are missing."), 1u);
  // The size message is logged only from two cycles up, so the first index of one cycle stays
  // silent and the second, of four, logs it once.
  EXPECT_EQ(logged("Creating an index of size"), 0u);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 1u);
  EXPECT_TRUE(std::filesystem::exists(index_dir() + "index_tree.dat"));
  close_index();
  // Both files are removed but the directory stays, so the second open goes through the
  // missing-data path alone.
  unlink(data_file().c_str());
  unlink((index_dir() + "index_tree.dat").c_str());
  open_files(4 * kCycle, BP_INDEX_CACHE_DISK, &created);
  EXPECT_TRUE(created);
  EXPECT_EQ(logged_at(LOG_NOTICE, "Creating an index of size 32K..."), 1u);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 4u);
  EXPECT_EQ(file_size(data_file()), 4 * kCycle);
}

// A new index's files are in the pool's disk statistic once: the cycles
// written into the created files add no bytes the creation counted.
TEST_F(IndexFileTest, ANewIndexIsCountedOnceInTheDiskStatistic) {
  ASSERT_EQ(mkdir(index_dir().c_str(), 0700), 0);
  // The tree file is counted here too, as count_disk is true, so the statistic has to equal the
  // sizes of all regular files in the directory together.
  ASSERT_EQ(take_error(bp_index_create_data(stats(), log(), settings(), index_dir().c_str(), 4 * kCycle, true, nullptr)),
            "");
  int64_t on_disk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(index_dir()))
    if (entry.is_regular_file()) on_disk += static_cast<int64_t>(entry.file_size());
  EXPECT_EQ(stat(BP_STAT_DISK), on_disk);
}

TEST_F(IndexFileTest, AnUnbalancedIndexIsNotCreated) {
  set(kSettingIndexFileCount, 2);
  ASSERT_EQ(mkdir(index_dir().c_str(), 0700), 0);
  // Three cycles cannot be spread evenly over two files, whatever the number of cycles a run. The
  // empty directory below shows that the refusal comes before any file is created.
  error_stack* error = bp_index_create_data(stats(), log(), settings(), index_dir().c_str(), 3 * kCycle, false, nullptr);
  EXPECT_EQ(errstack_code(error), 10007);
  EXPECT_NE(take_error(error).find("Can not create an unbalanced index."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(index_dir()));
}

TEST_F(IndexFileTest, InterruptedReordersAreFinishedOrDiscarded) {
  open_files(2 * kCycle);
  std::vector<uint64_t> keys = fill(2);
  close_index();
  std::string copy = index_dir() + "index_data_reorder.dat";
  // Only the copy: it is moved into place.
  ASSERT_EQ(rename(data_file().c_str(), copy.c_str()), 0);
  open_files();
  EXPECT_EQ(logged_at(LOG_NOTICE, "Moving reordered index disk array into place."), 1u);
  expect_found(keys);
  close_index();
  // Both: the copy is dropped.
  std::filesystem::copy_file(data_file(), copy);
  open_files();
  EXPECT_EQ(logged_at(LOG_NOTICE, "Removing temporary disk array left by a previous index reorder operation."), 1u);
  EXPECT_FALSE(std::filesystem::exists(copy));
  expect_found(keys);
}

// The keys are made for five cycles while the saved tree describes four, so they can be looked up
// properly only if the tree was rebuilt from the array.
TEST_F(IndexFileTest, ATreeFileOfFewerCyclesIsRebuiltFromTheHeaders) {
  open_files(5 * kCycle);
  ASSERT_EQ(bp_index_get_cycle_count(index_), 5u);
  std::vector<uint64_t> keys = fill(5);
  close_index();
  bp_index_tree* tree = bp_index_tree_create(stats(), settings(), index_dir().c_str());
  bp_index_tree_build(tree, 4);
  ASSERT_EQ(take_error(bp_index_tree_save(tree, log(), false)), "");
  bp_index_tree_destroy(tree);
  open_files();
  EXPECT_EQ(logged_at(LOG_WARNING, "Index data array (5 cycles) and index tree (4 cycles) are out of sync."), 1u);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 5u);
  expect_found(keys);
}

TEST_F(IndexFileTest, GrowingSplitsBreadthFirstIntoSplitOrder) {
  open_files();
  std::vector<uint64_t> keys = fill(4);  // keys of all four future quarters, in cycle 0
  // Loading the cycles first lets the test see that the resize, which unloads them, loads them
  // again at the end.
  ASSERT_EQ(take_error(bp_index_load_cycles(index_, log(), nullptr)), "");
  ASSERT_EQ(take_error(bp_index_resize(index_, log(), 4 * kCycle)), "");
  EXPECT_EQ(bp_index_get_cycle_count(index_), 4u);
  EXPECT_EQ(logged_at(LOG_NOTICE, "Growing index from 8K to 32K."), 1u);
  EXPECT_EQ(logged_at(LOG_DEBUG, "Grew 3 cycles."), 1u);
  EXPECT_TRUE(bp_index_is_loaded(index_));
  bool ordered = false;
  bp_index_tree_list_leaves(bp_index_get_tree(index_), &ordered);
  EXPECT_TRUE(ordered);
  // Cycle 0 is split into "1" (0) and "0" (1). The next round splits 0 into "11" (0) and "10" (2),
  // then 1 into "01" (1) and "00" (3).
  EXPECT_EQ(bp_index_tree_get_cycle(bp_index_get_tree(index_), 0x4000000000000000ull), 1u);  // top bits 01
  EXPECT_EQ(bp_index_tree_get_cycle(bp_index_get_tree(index_), 0x8000000000000000ull), 2u);  // top bits 10
  expect_found(keys);
  EXPECT_EQ(file_size(data_file()), 4 * kCycle);
}

TEST_F(IndexFileTest, ShrinkingMergesTheHighestCyclesIntoTheirSiblings) {
  open_files(8 * kCycle);
  std::vector<uint64_t> keys = fill(8);
  bp_index_tree* tree = bp_index_get_tree(index_);
  // Keys of two cycles that the shrink removes. Afterwards the tree must lead each to the sibling
  // that took over its entries: 7 went into 3, and 4 into 0.
  uint64_t from_seven = bp_index_tree_get_cycle_mask(tree, 7) | 1;
  uint64_t from_four = bp_index_tree_get_cycle_mask(tree, 4) | 1;
  ASSERT_EQ(take_error(bp_index_resize(index_, log(), 4 * kCycle)), "");
  EXPECT_EQ(bp_index_get_cycle_count(index_), 4u);
  EXPECT_EQ(bp_index_tree_get_cycle(tree, from_seven), 3u);
  EXPECT_EQ(bp_index_tree_get_cycle(tree, from_four), 0u);
  EXPECT_EQ(logged_at(LOG_NOTICE, "The index is already ordered."), 1u);
  EXPECT_EQ(logged_at(LOG_DEBUG, "Shrunk 4 cycles."), 1u);
  EXPECT_EQ(file_size(data_file()), 4 * kCycle);
  expect_found(keys);
  close_index();
  open_files();
  // The tree saved by the resize matches the shortened array, so the reopened index uses it
  // without a rebuild.
  EXPECT_EQ(logged("Rebuilding index tree..."), 0u);
  expect_found(keys);
}

TEST_F(IndexFileTest, ACycleOutOfStepWithTheTreeAbortsTheShrink) {
  open_files(8 * kCycle);
  std::vector<uint64_t> keys = fill(8);
  close_index();
  {
    std::unique_ptr<bp_index_disk_array> array;
    bool changed = false;
    ASSERT_EQ(take_error(bp_index_disk_array::open(stats(), log(), settings(), index_dir() + "index_data", &changed,
                                                   &array)),
              "");
    CyclePtr image = new_cycle(6);
    ASSERT_EQ(take_error(bp_cycle_read(array.get(), log(), stats(), settings(), image.get(), 6)), "");
    // Changes the mask in the header of cycle 6 on disk, while the tree file keeps the right one.
    // The cycle count still agrees, so the difference is first met when the shrink compares
    // headers with the tree.
    bp_cycle_set_mask(image.get(), 0);
    ASSERT_EQ(take_error(bp_cycle_write(array.get(), log(), stats(), image.get())), "");
  }
  open_files();
  ASSERT_EQ(take_error(bp_index_resize(index_, log(), 4 * kCycle)), "");
  EXPECT_EQ(logged_at(LOG_WARNING, "Index is not yet ordered properly. Shrinking aborted."), 1u);
  // Cycle 6 of a balanced eight is "010": each split keeps the "1" side and
  // the leaves split in tree order (0 -> 4, 2 -> 5, 1 -> 6, 3 -> 7).
  EXPECT_EQ(logged_at(LOG_WARNING,
                      "Index tree entry for cycle 6 is not consistent. Index tree cycle has hash mask "
                      "0x4000000000000000, index has 0x0."),
            1u);
  // The headers of a pass are all checked before its first merge, so neither the tree nor the file
  // has lost a cycle although 7 could have been merged.
  EXPECT_EQ(bp_index_get_cycle_count(index_), 8u);
  EXPECT_EQ(file_size(data_file()), 8 * kCycle);
}

// A tree out of split order: 0 "1" -> 0 "1", 1 "0"; 1 -> 1 "01", 2 "00";
// 0 -> 0 "11", 3 "10". Split order numbers "10" 2 and "00" 3.
bp_index_tree* unordered_tree(bp_statistics_t* stats, const bp_settings_t* settings, const std::string& dir) {
  bp_index_tree* tree = bp_index_tree_create(stats, settings, dir.c_str());
  bp_index_tree_build(tree, 1);
  bp_cycle* image = bp_cycle_create(settings, 0, 0, 0);
  // Breadth-first growth would split 0 and then 1. Splitting 1 first gives number 2 to "00" and 3
  // to "10", the wrong way round for split order. The image is set up again for each cycle before
  // its split.
  for (uint32_t c : {0u, 1u, 0u}) {
    bp_index_tree_init_cycle(tree, image, c);
    bp_index_tree_split_cycle(tree, image);
  }
  bp_cycle_destroy(image);
  return tree;
}

class IndexReorderTest : public IndexFileTest {
 protected:
  // The files of an index shaped by unordered_tree, with two entries a cycle.
  std::vector<uint64_t> write_unordered() {
    // Starts from an empty directory, so the crash sweep can call this repeatedly and get the same
    // files each time.
    std::filesystem::remove_all(index_dir());
    std::filesystem::create_directory(index_dir());
    bp_index_tree* tree = unordered_tree(stats(), settings(), index_dir());
    std::unique_ptr<bp_index_disk_array> array;
    bool changed = false;
    EXPECT_EQ(take_error(bp_index_disk_array::open(stats(), nullptr, settings(), index_dir() + "index_data", &changed,
                                                   &array)),
              "");
    std::vector<uint64_t> keys;
    CyclePtr image = new_cycle();
    for (uint32_t c = 0; c < 4; ++c) {
      bp_index_tree_init_cycle(tree, image.get(), c);
      for (uint32_t i = 1; i <= 2; ++i) {
        // Keys and values follow the same pattern as in fill, with 100 plus the key's index as the
        // value, so expect_found works for both.
        keys.push_back(bp_index_tree_get_cycle_mask(tree, c) | (c << 8) | i);
        bp_cycle_add_entry(image.get(), nullptr, 100 + static_cast<uint32_t>(keys.size() - 1), keys.back());
      }
      // The tree must record the two entries written to the image, since it is saved separately
      // from the cycles.
      bp_index_tree_set_cycle_entries(tree, nullptr, c, 2);
      EXPECT_EQ(take_error(bp_cycle_write(array.get(), nullptr, stats(), image.get())), "");
    }
    EXPECT_EQ(take_error(array->sync()), "");
    array.reset();
    EXPECT_EQ(take_error(bp_index_tree_save(tree, nullptr, false)), "");
    bp_index_tree_destroy(tree);
    return keys;
  }
};

TEST_F(IndexReorderTest, AnUnorderedIndexIsReorderedBeforeItShrinks) {
  std::vector<uint64_t> keys = write_unordered();
  open_files();
  // The reorder gives "00" number 3 and "10" number 2. The shrink then removes cycle 3 and merges
  // it into its sibling "01", which is cycle 1.
  ASSERT_EQ(take_error(bp_index_resize(index_, log(), 3 * kCycle)), "");
  // The rename is logged although no reorder was interrupted, because a normal reorder swaps its
  // copy in through the same routine that open uses.
  EXPECT_EQ(logged_at(LOG_NOTICE, "Moving reordered index disk array into place."), 1u);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 3u);
  bool ordered = false;
  bp_index_tree_list_leaves(bp_index_get_tree(index_), &ordered);
  EXPECT_TRUE(ordered);
  expect_found(keys);
  EXPECT_FALSE(std::filesystem::exists(index_dir() + "index_data_reorder.dat"));
  close_index();
  open_files();
  EXPECT_EQ(logged("Rebuilding index tree..."), 0u);
  expect_found(keys);
}

// ---- Crashes ----

TEST_F(IndexReorderTest, AReorderAndShrinkCutAnywhereLosesNoEntry) {
  // The unordered start makes the sweep pass through writing the copy, swapping it in, saving the
  // renumbered tree and the merge that follows.
  sweep_resize([this] { return write_unordered(); }, 3);
}

TEST_F(IndexFileTest, AShrinkCutAtEachWriteLosesNoEntry) {
  // This index is already in split order, so the reorder returns without writing and the cuts of
  // the resize fall in the shrink itself.
  sweep_resize(
      [this] {
        std::filesystem::remove_all(index_dir());
        open_files(8 * kCycle);
        std::vector<uint64_t> keys = fill(8);
        close_index();
        return keys;
      },
      4);
}

// An index whose cycles live in memory reaches the disk only when a cycle
// splits and when it is closed. Cut at any of those writes it opens again,
// and every entry a lookup offers is one that was added (a crash may lose
// entries, never invent them); uncut, every entry is there.
TEST_F(IndexFileTest, AMemoryIndexCutAtEachWriteOpensWithOnlyItsOwnEntries) {
  // Keys spread over the top bits (the cycle) and the low word (the bucket).
  std::vector<uint64_t> keys;
  uint64_t x = 0x9E3779B97F4A7C15;
  for (int i = 0; i < 700; ++i) {
    x += 0x9E3779B97F4A7C15;
    // Each step of this mixing can be undone, and x differs every round, so the 700 keys are
    // distinct. The start value is fixed, so each run uses the same keys.
    uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    keys.push_back(z ^ (z >> 31));
  }
  vvtest::CrashScenario s;
  s.names = true;
  s.prepare = [&] {
    // Leaves an empty index of one cycle on disk, so each run of the operation starts from the
    // same state.
    std::filesystem::remove_all(index_dir());
    open_files();
    close_index();
  };
  s.operation = [&] {
    ASSERT_EQ(
        take_error(bp_index_create(&index_, stats(), states_, index_dir().c_str(), settings(), BP_INDEX_CACHE_MEMORY)),
        "");
    bool created = false;
    error_stack* error = bp_index_open(index_, nullptr, kCycle, &created, nullptr);
    if (error == nullptr) error = bp_index_load_cycles(index_, nullptr, nullptr);
    ASSERT_EQ(take_error(error), "");
    for (size_t i = 0; i < keys.size(); ++i) add(keys[i], 100 + static_cast<uint32_t>(i));
    // More than one cycle holds them: the adds split.
    EXPECT_GT(bp_index_get_cycle_count(index_), 1u);
    errstack_discard(bp_index_close(index_, nullptr));  // a cut may make later writes fail
    // The index was closed just above, so the pointer is cleared before the check opens a new one
    // into the same member.
    index_ = nullptr;
  };
  s.check = [&](const vvtest::CrashCut* cut) {
    SCOPED_TRACE(cut == nullptr ? std::string("whole") : std::to_string(cut->point) + (cut->torn ? "t" : "d"));
    open_files(kCycle, BP_INDEX_CACHE_MEMORY);
    size_t found = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<uint32_t> seen = offered(keys[i]);
      // A key that is offered nothing is merely not counted; one that is offered something must
      // get exactly its own value. Only the uncut run requires the count to reach all the keys.
      found += !seen.empty();
      if (!seen.empty()) {
        EXPECT_EQ(seen, std::vector<uint32_t>{100 + static_cast<uint32_t>(i)}) << std::hex << keys[i];
      }
    }
    if (cut == nullptr) {
      EXPECT_EQ(found, keys.size());
    }
    close_index();
  };
  EXPECT_GT(vvtest::crash_sweep(s), 4u);
}

}  // namespace
