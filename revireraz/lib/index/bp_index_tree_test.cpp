// Index tree: golden index_tree.dat files written by hand (digests from
// OpenSSL), shapes of built, grown and shrunk trees, split thresholds from
// an independent MT19937, files the loader must refuse without stopping,
// the rebuild from cycle headers and the repair of one cycle.
#include "revireraz/lib/index/bp_index_tree.h"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTop1 = 0x8000000000000000ull;  // key bit 63
// Bit 62 alone, so a key built on it starts with the two bits 01.
constexpr uint64_t kTop01 = 0x4000000000000000ull;

// Low byte first, whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void put_u32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A branch is type byte 0 and eight zero bytes. It is as long as a leaf, so the file length alone
// gives the node count: 8 bytes of header, 9 per node, 16 of digest.
void branch(Bytes* b) { b->insert(b->end(), 9, 0); }
// Type byte 0xFF, then cycle number and entry count: nine bytes. Depth and mask are not stored;
// they follow from the record's place in the tree.
void leaf(Bytes* b, uint32_t cycle, uint32_t entries) {
  b->push_back(0xFF);
  put_u32(b, cycle);
  put_u32(b, entries);
}
// Appends OpenSSL's MD5 of everything so far.
void seal(Bytes* b) {
  // The digest covers header and records, so this must be the last step: a byte changed after it
  // makes the checksum fail.
  uint8_t digest[16];
  unsigned size = 0;
  EVP_Digest(b->data(), b->size(), digest, &size, EVP_md5(), nullptr);
  b->insert(b->end(), digest, digest + 16);
}
// A tree whose branches have two children has 2n - 1 nodes for n cycles: 3 cycles give 5 nodes.
// Both numbers are passed in so that a test can make them disagree.
Bytes header(uint32_t cycles, uint32_t nodes) {
  Bytes b;
  put_u32(&b, cycles);
  put_u32(&b, nodes);
  return b;
}

// The hand-written files of the issue: one cycle, and the balanced tree of
// three (root branch, leaf 0 with top bit 1, branch over leaves 1 and 2).
Bytes one_cycle_file() {
  Bytes b = header(1, 1);
  leaf(&b, 0, 0);
  seal(&b);
  return b;
}
// Records are in pre-order with the child for bit 1 first: root, leaf 0 (top bit 1), the branch
// for 0, leaf 1 (01), leaf 2 (00).
Bytes three_cycle_file() {
  Bytes b = header(3, 5);
  branch(&b);
  leaf(&b, 0, 5);
  branch(&b);
  leaf(&b, 1, 0x0102);
  leaf(&b, 2, 7);
  seal(&b);
  return b;
}

// Lets TreePtr own a tree, so that it is destroyed also when an assertion leaves the test early.
struct TreeDeleter {
  void operator()(bp_index_tree* t) const { bp_index_tree_destroy(t); }
};
using TreePtr = std::unique_ptr<bp_index_tree, TreeDeleter>;

// Trees made by new_tree share one directory, so a file saved by one tree or written by hand is
// what the next tree loads.
class IndexTreeTest : public IndexTest {
 protected:
  // Ends in a slash because the file name is appended to it directly.
  std::string directory() const { return dir_->path() + "/"; }
  std::string tree_path() const { return directory() + "index_tree.dat"; }
  TreePtr new_tree() { return TreePtr(bp_index_tree_create(stats(), settings(), directory().c_str())); }
  TreePtr built(uint32_t n) {
    TreePtr t = new_tree();
    bp_index_tree_build(t.get(), n);
    return t;
  }
  // Reads in binary up to the end of the stream. A missing file gives an empty vector, which then
  // fails the comparison with the expected bytes.
  Bytes file() {
    std::ifstream in(tree_path(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates first, so that a shorter file keeps no tail of a longer one before it. The stream
  // closes on return, before a loader opens the file.
  void write_file(const Bytes& b) {
    std::ofstream out(tree_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Loads the file into a fresh tree; *loaded as the loader said.
  TreePtr load(bool* loaded) {
    // An unusable file is reported through the flag and not as an error stack, so no error text is
    // expected whether or not the tree loads.
    TreePtr t = new_tree();
    EXPECT_EQ(take_error(bp_index_tree_load(t.get(), log(), loaded)), "");
    return t;
  }
  // Cycle numbers of keys with the given top bits.
  std::vector<uint32_t> owners(const bp_index_tree* t, std::initializer_list<uint64_t> keys) {
    std::vector<uint32_t> out;
    for (uint64_t k : keys) out.push_back(bp_index_tree_get_cycle(t, k));
    return out;
  }
  // Copies the queue into a vector, which compares directly with a literal list.
  std::vector<uint32_t> breadth_first(const bp_index_tree* t) {
    std::deque<uint32_t> q;
    bp_index_tree_list_cycles_breadth_first(t, &q);
    return {q.begin(), q.end()};
  }
};

// ---- Golden files ----

TEST_F(IndexTreeTest, SavedFilesAreTheHandWrittenBytes) {
  // One leaf is the whole tree: 8 + 9 + 16 = 33 bytes.
  TreePtr one = built(1);
  ASSERT_EQ(take_error(bp_index_tree_save(one.get(), log(), true)), "");
  EXPECT_EQ(file(), one_cycle_file());
  EXPECT_EQ(file().size(), 33u);
  EXPECT_EQ(stat(BP_STAT_DISK), 33);

  TreePtr three = built(3);
  bp_index_tree_set_cycle_entries(three.get(), log(), 0, 5);
  // Two different bytes in the count make a wrong byte order show in the file comparison.
  bp_index_tree_set_cycle_entries(three.get(), log(), 1, 0x0102);
  bp_index_tree_set_cycle_entries(three.get(), log(), 2, 7);
  ASSERT_EQ(take_error(bp_index_tree_save(three.get(), log(), true)), "");
  EXPECT_EQ(file(), three_cycle_file());
  EXPECT_EQ(file().size(), 69u);
  EXPECT_EQ(stat(BP_STAT_DISK), 33 + 69);  // a fresh tree had no file yet
  // Saving again replaces the tree's own 69 bytes with as many, so the disk figure stays at 102.
  ASSERT_EQ(take_error(bp_index_tree_save(three.get(), log(), true)), "");
  EXPECT_EQ(stat(BP_STAT_DISK), 33 + 69);
}

TEST_F(IndexTreeTest, HandWrittenFileLoadsWithPlacesMasksAndThresholds) {
  write_file(three_cycle_file());
  // Starts at the opposite of the expected answer, so a loader that never sets the flag fails the
  // test.
  bool loaded = false;
  TreePtr t = load(&loaded);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(bp_index_tree_get_cycle_count(t.get()), 3u);
  // The lowest and highest key of each range, for the prefixes 1, 01 and 00. They catch an error
  // at either edge.
  EXPECT_EQ(owners(t.get(), {kTop1, ~0ull, kTop01, 0x7FFFFFFFFFFFFFFFull, 0, 0x3FFFFFFFFFFFFFFFull}),
            (std::vector<uint32_t>{0, 0, 1, 1, 2, 2}));
  // Masks are aligned to bit 63. A mask of 0 does not tell the depth, which is why the number of
  // bits is kept beside it: cycle 2 is two zero bits.
  EXPECT_EQ(bp_index_tree_get_cycle_mask(t.get(), 0), kTop1);
  EXPECT_EQ(bp_index_tree_get_cycle_mask(t.get(), 1), kTop01);
  EXPECT_EQ(bp_index_tree_get_cycle_mask(t.get(), 2), 0u);
  EXPECT_EQ(bp_index_tree_get_cycle_mask_bits(t.get(), 0), 1u);
  EXPECT_EQ(bp_index_tree_get_cycle_mask_bits(t.get(), 2), 2u);
  EXPECT_EQ(bp_index_tree_get_cycle_entries(t.get(), 1), 0x0102u);
  // The total over the leaves: 5 + 258 + 7 = 270.
  EXPECT_EQ(bp_index_tree_get_entry_count(t.get()), 5u + 0x0102 + 7);
  EXPECT_EQ(bp_index_tree_get_file_size(t.get()), 69u);
  // From an independent MT19937 (init_by_array {0, n + 1}, first draw).
  EXPECT_EQ(bp_index_tree_get_split_threshold(t.get(), 0), 21518u);
  // The file holds no thresholds, so the tree has to derive them from the cycle numbers again
  // after loading.
  EXPECT_EQ(bp_index_tree_get_split_threshold(t.get(), 1), 19555u);
  EXPECT_EQ(bp_index_tree_get_split_threshold(t.get(), 2), 24645u);
}

// Every file the loader must take as "no tree": a Warning, no error, no
// stop, and an empty tree for the caller's rebuild.
TEST_F(IndexTreeTest, UnusableFilesAreWarningsAndNoTree) {
  // Gives a damaged tree a correct digest. Without it the checksum would refuse the file before
  // the structure is looked at.
  auto sealed = [](Bytes b) {
    seal(&b);
    return b;
  };
  // Byte 9 is the low byte of the leaf's cycle number. The old digest is left in place.
  Bytes flipped = one_cycle_file();
  flipped[9] ^= 0x01;  // one changed byte: the reference is the digest
  // Thirty-two branches in a row nest ever deeper, so the first leaf lies 32 levels down; 32
  // branches and 33 leaves make the 65 nodes. Counts and numbering are right, which leaves the
  // depth as the reason to refuse.
  Bytes deep = header(33, 65);
  for (int d = 0; d < 32; ++d) branch(&deep);
  for (uint32_t c = 0; c < 33; ++c) leaf(&deep, c, 0);
  // Two leaves name cycle 0 and none names cycle 1, although the header's counts are right.
  Bytes repeated = header(2, 3);
  branch(&repeated);
  leaf(&repeated, 0, 0);
  leaf(&repeated, 0, 0);
  // One entry more than the capacity of 42966.
  Bytes too_full = header(1, 1);
  leaf(&too_full, 0, 42967);
  // With one cycle, 0 is the sole valid number.
  Bytes beyond = header(1, 1);
  leaf(&beyond, 1, 0);
  Bytes unknown = header(1, 1);
  leaf(&unknown, 0, 0);
  // Byte 8 is the type of the first record, straight after the header. 0x7F is neither a branch
  // (0) nor a leaf (0xFF).
  unknown[8] = 0x7F;
  // The root is a leaf, so the tree is complete after one record while two more stand before the
  // digest.
  Bytes early = header(2, 3);
  leaf(&early, 0, 0);
  branch(&early);
  branch(&early);
  // The length has room for one record, but the header claims two nodes.
  Bytes wrong_nodes = header(1, 2);
  leaf(&wrong_nodes, 0, 0);
  Bytes no_cycles = header(0, 1);
  leaf(&no_cycles, 0, 0);
  // The first two cases fail on length alone. Without header and digest, 40 bytes leave 16, which
  // is no multiple of nine, and 32 bytes leave 8, less than one record.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* warning;
  } cases[] = {
      {"40 bytes", Bytes(40, 0), "Index tree has an invalid size."},
      {"32 bytes", Bytes(32, 0), "Index tree has an invalid size."},
      {"one byte changed", flipped, "Index tree checksum mismatch."},
      {"a leaf 32 levels down", sealed(deep), "Index tree is inconsistent"},
      {"a cycle twice", sealed(repeated), "Index tree is inconsistent"},
      {"more entries than a cycle holds", sealed(too_full), "Index tree is inconsistent"},
      {"a cycle number beyond the count", sealed(beyond), "Index tree is inconsistent"},
      {"an unknown record type", sealed(unknown), "Index tree is inconsistent"},
      {"records ending before the digest", sealed(early), "Index tree is inconsistent"},
      {"a node count the length denies", sealed(wrong_nodes), "Index tree is inconsistent"},
      {"no cycles", sealed(no_cycles), "Index tree is inconsistent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.bytes);
    // The log is shared by the cases and several expect the same text, so the count is compared
    // before and after.
    size_t before = logged_at(LOG_WARNING, c.warning);
    bool loaded = true;
    TreePtr t;
    {
      // Turns a failed assertion in the loader into an exception, so it counts as a failure of
      // this case and the other cases still run. The tree pointer is then null, hence the
      // continue.
      AssertTrap trap;
      try {
        t = load(&loaded);
      } catch (const BvAssertFired& fired) {
        ADD_FAILURE() << fired.text;
        continue;
      }
    }
    EXPECT_FALSE(loaded);
    // The caller rebuilds into this tree, so nothing of a half-read file may stay in it.
    EXPECT_EQ(bp_index_tree_get_cycle_count(t.get()), 0u);
    EXPECT_EQ(logged_at(LOG_WARNING, c.warning), before + 1);
  }
}

TEST_F(IndexTreeTest, MissingFileIsAWarningAndNoTree) {
  bool loaded = true;
  TreePtr t = load(&loaded);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(logged_at(LOG_WARNING, "The index tree was missing."), 1u);
}

TEST_F(IndexTreeTest, AFileThatCannotBeReadIsAnError) {
  // The path exists but has no readable contents, which sets this apart from a missing file: an
  // error stack comes back instead of a warning.
  ASSERT_EQ(mkdir(tree_path().c_str(), 0700), 0);  // a directory in its place
  TreePtr t = new_tree();
  bool loaded = true;
  EXPECT_NE(take_error(bp_index_tree_load(t.get(), log(), &loaded)), "");
  EXPECT_FALSE(loaded);
}

// ---- Shapes ----

TEST_F(IndexTreeTest, BalancedTreesAreNumberedInSplitOrder) {
  TreePtr three = built(3);
  EXPECT_EQ(owners(three.get(), {kTop1, kTop01, 0}), (std::vector<uint32_t>{0, 1, 2}));

  TreePtr four = built(4);
  // Top bits 11, 01, 10, 00.
  EXPECT_EQ(owners(four.get(), {0xC000000000000000ull, kTop01, kTop1, 0}), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Breadth first takes the side of bit 1 first, so the prefixes come as 11, 10, 01, 00, which are
  // cycles 0, 2, 1, 3.
  EXPECT_EQ(breadth_first(four.get()), (std::vector<uint32_t>{0, 2, 1, 3}));
  bool ordered = false;
  std::vector<bp_index_tree_leaf> leaves = bp_index_tree_list_leaves(four.get(), &ordered);
  EXPECT_TRUE(ordered);
  ASSERT_EQ(leaves.size(), 4u);
  // This list goes by cycle number, unlike the queue above: index 1 is cycle 1, where the queue
  // has cycle 2.
  EXPECT_EQ(leaves[1].mask, kTop01);
  EXPECT_EQ(leaves[1].split_threshold, 19555u);
}

// The two ways are compared at four cycles, where the shapes agree. At three they differ: growing
// splits cycle 0 and leaves prefixes 11, 10 and 0, while building gives 1, 01 and 00.
TEST_F(IndexTreeTest, GrowingByBreadthFirstSplitsGivesTheBalancedNumbers) {
  TreePtr grown = built(1);
  CyclePtr image = new_cycle();
  std::deque<uint32_t> queue;
  for (int split = 0; split < 3; ++split) {
    // The queue is refilled when it runs out, not after every split. The first list holds cycle 0;
    // the second, 0 and 1, serves the remaining two splits.
    if (queue.empty()) bp_index_tree_list_cycles_breadth_first(grown.get(), &queue);
    uint32_t c = queue.front();
    queue.pop_front();
    // One image serves all the splits, so it first takes the number, mask and depth of the cycle
    // to be split.
    bp_index_tree_init_cycle(grown.get(), image.get(), c);
    EXPECT_EQ(bp_index_tree_split_cycle(grown.get(), image.get()), static_cast<uint32_t>(split + 1));
    // A split changes the tree and the header of the image, and the two must agree afterwards.
    EXPECT_EQ(bp_cycle_get_mask_bits(image.get()), bp_index_tree_get_cycle_mask_bits(grown.get(), c));
    EXPECT_EQ(bp_cycle_get_mask(image.get()), bp_index_tree_get_cycle_mask(grown.get(), c));
  }
  TreePtr four = built(4);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(bp_index_tree_get_cycle_mask(grown.get(), c), bp_index_tree_get_cycle_mask(four.get(), c));
    EXPECT_EQ(bp_index_tree_get_split_threshold(grown.get(), c), bp_index_tree_get_split_threshold(four.get(), c));
  }
  bool ordered = false;
  bp_index_tree_list_leaves(grown.get(), &ordered);
  EXPECT_TRUE(ordered);
}

// Merging takes the highest number away first, so the remaining cycles stay numbered from 0
// without a gap: 3 goes into 1, then 2 into 0.
TEST_F(IndexTreeTest, ShrinkingMergesTheHighestNumberIntoItsLowerSibling) {
  TreePtr t = built(4);
  EXPECT_TRUE(bp_index_tree_is_deepest(t.get(), 3));
  EXPECT_EQ(bp_index_tree_get_sibling(t.get(), 3), 1u);
  CyclePtr low = new_cycle();
  CyclePtr last = new_cycle();
  bp_index_tree_init_cycle(t.get(), low.get(), 1);
  bp_index_tree_init_cycle(t.get(), last.get(), 3);
  // The key starts with 01 and belongs to cycle 1. It stays valid after the merge, when cycle 1
  // owns all keys with prefix 0.
  bp_cycle_add_entry(low.get(), nullptr, 9, kTop01 | 5);
  EXPECT_EQ(bp_index_tree_merge_cycles(t.get(), low.get(), last.get()), 1u);
  EXPECT_EQ(bp_cycle_get_mask_bits(low.get()), 1u);
  EXPECT_EQ(bp_cycle_get_mask(low.get()), 0u);
  EXPECT_EQ(bp_index_tree_get_cycle_entries(t.get()/* the merged count */, 1), 1u);
  EXPECT_EQ(bp_index_tree_get_sibling(t.get(), 2), 0u);
  // Both images are set up again for the second pair, since the merge above left them describing
  // cycles 1 and 3.
  bp_index_tree_init_cycle(t.get(), low.get(), 0);
  bp_index_tree_init_cycle(t.get(), last.get(), 2);
  EXPECT_EQ(bp_index_tree_merge_cycles(t.get(), low.get(), last.get()), 0u);
  EXPECT_EQ(owners(t.get(), {~0ull, 0}), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(bp_index_tree_get_sibling(t.get(), 1), 0u);
  // A single leaf is the root and has no sibling to merge with.
  EXPECT_EQ(bp_index_tree_get_sibling(built(1).get(), 0), BP_INDEX_TREE_NO_CYCLE);
}

TEST_F(IndexTreeTest, SplittingDividesTheEntriesByTheNextBit) {
  TreePtr t = built(1);
  CyclePtr image = new_cycle();
  // Two keys have bit 63 set and three have it clear. The cycle being split keeps the 1 half and
  // the new cycle takes the 0 half.
  const uint64_t keys[] = {kTop1 | 1, kTop1 | 2, 3, kTop01 | 4, 5};
  for (uint32_t i = 0; i < 5; ++i) bp_cycle_add_entry(image.get(), nullptr, 10 + i, keys[i]);
  uint32_t r = bp_index_tree_split_cycle(t.get(), image.get());
  ASSERT_EQ(r, 1u);
  EXPECT_TRUE(bp_index_tree_owns(t.get(), 0, kTop1));
  EXPECT_TRUE(bp_index_tree_owns(t.get(), 1, kTop01));
  EXPECT_FALSE(bp_index_tree_owns(t.get(), 0, kTop01));
  CyclePtr fresh = new_cycle();
  // The tree is split first, because the new cycle's header comes from it and ownership decides
  // where an entry goes.
  bp_index_tree_init_cycle(t.get(), fresh.get(), r);
  uint64_t kept = 0;
  uint64_t moved = 0;
  bp_index_tree_split_entries(t.get(), log(), image.get(), fresh.get(), &kept, &moved);
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 11, kTop1 | 2) >= 0, true);
  EXPECT_EQ(bp_cycle_find_entry(fresh.get(), 13, kTop01 | 4) >= 0, true);
  // A moved entry must be gone from the old image, or both cycles would hold it.
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 12, 3), -1);
  // Entries that leave through a split are expected and must not be logged as damage.
  EXPECT_EQ(logged("body corrupt"), 0u);
}

TEST_F(IndexTreeTest, SplitLimitsFollowDepthAndFrequency) {
  TreePtr t = built(1);
  CyclePtr image = new_cycle();
  // Split the left-most leaf down to 30 mask bits.
  for (int d = 0; d < 30; ++d) {
    // Cycle 0 keeps the 1 side, so each round makes it one bit deeper, while the cycles split off
    // stay behind at 1, 2, 3 and so on up to 30 bits.
    bp_index_tree_init_cycle(t.get(), image.get(), 0);
    bp_index_tree_split_cycle(t.get(), image.get());
  }
  ASSERT_EQ(bp_index_tree_get_cycle_mask_bits(t.get(), 0), 30u);
  EXPECT_TRUE(bp_index_tree_can_split(t.get(), 0, 0));    // 31 < 32
  EXPECT_FALSE(bp_index_tree_can_split(t.get(), 0, 1));   // frequency 2: 31 < 31
  // The last argument is the frequency less one, and each doubling of the frequency takes a level
  // off the limit of 32: 1 gives 32, 2 gives 31, 256 gives 24. The depth after the split must stay
  // below it.
  EXPECT_TRUE(bp_index_tree_can_split(t.get(), 1, 0xFF));  // frequency 256: 2 < 24
  // The image still describes cycle 0 at 30 bits from the last round, so it needs no new setup.
  // This split brings it to 31, and another would reach the limit: 32 < 32 fails.
  bp_index_tree_split_cycle(t.get(), image.get());
  EXPECT_FALSE(bp_index_tree_can_split(t.get(), 0, 0));
  EXPECT_TRUE(bp_index_tree_is_deepest(t.get(), 0));
  EXPECT_FALSE(bp_index_tree_is_deepest(t.get(), 1));
  EXPECT_EQ(bp_index_tree_get_cycle(t.get(), ~0ull), 0u);
  EXPECT_EQ(bp_index_tree_get_cycle(t.get(), 0), 1u);
}

TEST_F(IndexTreeTest, EntryCountsAboveCapacityAreClampedWithAWarning) {
  TreePtr t = built(2);
  bp_index_tree_set_cycle_entries(t.get(), log(), 1, 42966 + 5);
  EXPECT_EQ(bp_index_tree_get_cycle_entries(t.get(), 1), 42966u);
  EXPECT_EQ(logged_at(LOG_WARNING, "Index tree cycle count too high."), 1u);
  // The comparison is strict: a cycle with exactly its threshold of entries is not over it.
  bp_index_tree_set_cycle_entries(t.get(), log(), 1, 19556);
  EXPECT_TRUE(bp_index_tree_cycle_over_threshold(t.get(), 1));  // 19555
  bp_index_tree_set_cycle_entries(t.get(), log(), 1, 19555);
  EXPECT_FALSE(bp_index_tree_cycle_over_threshold(t.get(), 1));
}

TEST_F(IndexTreeTest, BrokenInvariantsStopTheProcess) {
  TreePtr t = built(2);
  // Cycle 1 with one mask bit of 0. It is the right-hand leaf, so it cannot be the first argument
  // of a merge.
  CyclePtr image = new_cycle(1, 1, 0);
  EXPECT_BV_ASSERT(bp_index_tree_build(t.get(), 0), "Must be at least 1 cycle.");
  EXPECT_BV_ASSERT(bp_index_tree_get_cycle_mask(t.get(), 2), "Illegal cycle number.");
  EXPECT_BV_ASSERT(bp_index_tree_merge_cycles(t.get(), image.get(), image.get()), "Not a left leaf node.");
  EXPECT_BV_ASSERT(bp_index_tree_list_cycles_breadth_first(t.get(), nullptr), "Queue should not be empty.");
  // Created but never built, so it has no cycles.
  TreePtr empty = new_tree();
  EXPECT_BV_ASSERT(bp_index_tree_repair(empty.get(), log()), "Can't rebuild empty tree.");
  EXPECT_BV_ASSERT(bp_index_tree_add_cycle(empty.get(), 0, 0, 0, 0), "Call bp_index_tree_build() first.");
}

// ---- Rebuild from cycle headers ----

struct Header {
  uint32_t cycle;
  // How many leading key bits the mask fixes, and so the depth the header claims.
  uint32_t bits;
  uint64_t mask;
  uint64_t entries;
};

TEST_F(IndexTreeTest, RebuildFromHeadersRepairsLostAndLonelyCycles) {
  struct Case {
    const char* name;
    std::vector<Header> headers;
    // The cycles whose place differs from their header, as repair returns them. Empty selects the
    // plain log message.
    std::vector<uint32_t> changed;
    std::vector<std::pair<uint64_t, uint32_t>> owners;  // key -> cycle afterwards
  } cases[] = {
      {"sound headers of four cycles",
       {{0, 2, 0xC000000000000000ull, 3}, {1, 2, kTop01, 4}, {2, 2, kTop1, 5}, {3, 2, 0, 6}},
       {},
       {{~0ull, 0}, {kTop01, 1}, {kTop1, 2}, {0, 3}}},
      {"cycle 2 claims cycle 0's place: 0 takes the hole at 10",
       {{0, 2, 0xC000000000000000ull, 3}, {1, 2, kTop01, 4}, {2, 2, 0xC000000000000000ull, 5}, {3, 2, 0, 6}},
       {0},
       {{~0ull, 2}, {kTop01, 1}, {kTop1, 0}, {0, 3}}},
      {"two cycles two levels down collapse to one level",
       {{0, 2, 0xC000000000000000ull, 3}, {1, 2, 0, 4}},
       {0, 1},
       {{kTop1, 0}, {kTop01, 1}}},
      {"no hole left: the shallowest leaf is split",
       {{0, 1, kTop1, 3}, {1, 1, 0, 4}, {2, 1, kTop1, 5}},
       {0, 2},
       {{0xC000000000000000ull, 2}, {kTop1, 0}, {kTop01, 1}}},
      {"a header deeper than any split is placed at the deepest level",
       {{0, 32, 0xFFFFFFFF00000000ull, 0}},
       {0},
       {{0, 0}, {~0ull, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Headers cannot be added to an empty tree, so one cycle is built first and the headers then
    // extend and overrule it.
    TreePtr t = built(1);
    // Order matters where two headers claim one place: the later keeps it. In the second case
    // cycle 2 takes 11 from cycle 0, which ends up at 10. In the fourth, 2 pushes 0 out of prefix
    // 1, and splitting that leaf leaves 2 at 11 and 0 at 10, so both are reported.
    for (const Header& h : c.headers) bp_index_tree_add_cycle(t.get(), h.cycle, h.bits, h.mask, h.entries);
    std::string expected = c.changed.empty() ? std::string("Index tree rebuilt.")
                                             : "Index tree rebuilt. Unfortunately " +
                                                   std::to_string(c.changed.size()) + " out of " +
                                                   std::to_string(c.headers.size()) + " cycles were lost.";
    // Exactly one message may be added per repair, with the counts filled in: the second case
    // reads 1 out of 4.
    size_t before = log_.messages().size();
    EXPECT_EQ(bp_index_tree_repair(t.get(), log()), c.changed);
    ASSERT_EQ(log_.messages().size(), before + 1);
    EXPECT_EQ(log_.messages().back(), std::make_pair(static_cast<int>(LOG_WARNING), expected));
    for (const auto& [key, cycle] : c.owners) EXPECT_EQ(bp_index_tree_get_cycle(t.get(), key), cycle) << key;
    EXPECT_EQ(bp_index_tree_get_cycle_count(t.get()), c.headers.size());
  }
}

TEST_F(IndexTreeTest, FixingACycleDropsWhatItCannotOwnAndCorrectsItsHeader) {
  TreePtr t = built(2);  // cycle 1 owns the keys with bit 63 clear
  CyclePtr image = new_cycle(1, 0, 0);  // header damaged: no mask bits
  bp_cycle_add_entry(image.get(), nullptr, 5, 0x1000);
  // Cluster 100 equals the limit passed below and is kept, so the limit is inclusive. Of the five
  // entries, this one and one copy of 5/0x1000 survive.
  bp_cycle_add_entry(image.get(), nullptr, 100, 0x2000);
  bp_cycle_add_entry(image.get(), nullptr, 101, 0x3000);         // above the highest cluster
  bp_cycle_add_entry(image.get(), nullptr, 7, kTop1 | 0x1000);  // cycle 0's key
  bp_cycle_add_entry(image.get(), nullptr, 5, 0x1000);            // the same pair twice
  // Garbage in an empty slot of another bucket.
  bp_bucket* spare = bp_cycle_get_bucket(image.get(), 17);
  // The cluster stays 0, so the slot counts as empty, yet its key is not zero. Such leftovers are
  // cleared too.
  spare->slots[3].key = 0xDEAD;
  EXPECT_TRUE(bp_index_tree_fix_cycle(t.get(), log(), image.get(), true, 100));
  EXPECT_EQ(logged_at(LOG_WARNING, "Cycle 1 header corrupt. Fixed."), 1u);
  EXPECT_EQ(logged_at(LOG_WARNING, "Cycle 1 body corrupt. Fixed."), 1u);
  // The new tree had a count of 0 for this cycle and the repaired image holds 2.
  EXPECT_EQ(logged_at(LOG_DEBUG, "Cycle 1 had unexpected entry count. Fixed."), 1u);
  EXPECT_EQ(bp_cycle_get_mask_bits(image.get()), 1u);
  EXPECT_EQ(bp_cycle_get_entry_count(image.get()), 2u);
  EXPECT_GE(bp_cycle_find_entry(image.get(), 5, 0x1000), 0);
  EXPECT_GE(bp_cycle_find_entry(image.get(), 100, 0x2000), 0);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 101, 0x3000), -1);
  EXPECT_EQ(uint64_t{spare->slots[3].key}, 0u);  // a packed field: compared by value
  EXPECT_EQ(bp_index_tree_get_cycle_entries(t.get(), 1), 2u);

  // A sound image: nothing to repair, nothing logged.
  EXPECT_FALSE(bp_index_tree_fix_cycle(t.get(), log(), image.get(), true, 0xFFFFFFFFu));
  // Only the count differs, and it is not to be reported.
  bp_index_tree_set_cycle_entries(t.get(), log(), 1, 9);
  EXPECT_TRUE(bp_index_tree_fix_cycle(t.get(), log(), image.get(), false, 0xFFFFFFFFu));
  // Still the one message from the first repair. The wrong count is corrected and the call returns
  // true, but false for the report flag keeps it out of the log.
  EXPECT_EQ(logged("had unexpected entry count"), 1u);
  EXPECT_EQ(bp_index_tree_get_cycle_entries(t.get(), 1), 2u);
}

TEST_F(IndexTreeTest, AnEntryAfterAGapMarksTheBodyCorrupt) {
  TreePtr t = built(1);
  CyclePtr image = new_cycle();
  // Placed in the bucket where the key belongs, so the gap and the count are what is wrong, not
  // the bucket.
  bp_bucket* bucket = bp_cycle_get_bucket(image.get(), bp_cycle_home_bucket(image.get(), 0x44));
  bucket->slots[1] = {0x44, 3};  // slot 0 empty, count 0
  EXPECT_TRUE(bp_index_tree_fix_cycle(t.get(), log(), image.get(), true, 0xFFFFFFFFu));
  EXPECT_EQ(logged_at(LOG_WARNING, "Cycle 0 body corrupt. Fixed."), 1u);
  // The entry is kept: the repair puts it where a search finds it.
  EXPECT_GE(bp_cycle_find_entry(image.get(), 3, 0x44), 0);
}

}  // namespace
