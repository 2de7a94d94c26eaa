// Tree files and nodes: sizes, the stored header and node blocks byte for
// byte, creation limits, opening with journal reconciliation, damaged
// headers, and the file operations.
#include "lib_brisvane_c/bplustree.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree_test_util.h"
#include "lib_brisvane_c/io_stat.h"

namespace {

namespace fs = std::filesystem;
using bptest::Bytes;
using bptest::get_le;
using bptest::put_le;
using bptest::view;

class BplusTreeFiles : public bptest::TreeFixture {};

// ---- Sizes ----

TEST(BplusTreeSizes, OrdersRemaindersAndDepthFollowFromTheNodeSize) {
  struct Case {
    uint32_t node, key, data;
    uint32_t internal, internal_rest, leaf, leaf_rest;
    uint64_t depth;
  };
  // (4096 - 40) = 4056 = 144 x 28 + 24; 472 = 10 x 44 + 32 = 4 x 108 + 40.
  const Case cases[] = {
      {4096, 16, 0, 144, 24, 144, 24, 5},
      {512, 32, 64, 10, 32, 4, 40, 14},
      {104, 4, 0, 4, 0, 4, 0, 31},
  };
  for (const Case& c : cases) {
    uint32_t rest = 99;
    EXPECT_EQ(bv_bplustree_internal_order(c.node, c.key, &rest), c.internal) << c.node;
    EXPECT_EQ(rest, c.internal_rest) << c.node;
    EXPECT_EQ(bv_bplustree_leaf_order(c.node, c.key, c.data, &rest), c.leaf) << c.node;
    EXPECT_EQ(rest, c.leaf_rest) << c.node;
    EXPECT_EQ(bv_bplustree_max_depth(c.internal, c.leaf), c.depth) << c.node;
  }
  // Room for four of the larger elements: 4 x 108 + 40 = 472, and without user data 4 x 28 + 40 =
  // 152.
  EXPECT_EQ(bv_bplustree_min_node_size(32, 64), 472u);
  EXPECT_EQ(bv_bplustree_min_node_size(16, 0), 152u);
  // An internal order below four has no valid depth, and the answer is 0.
  EXPECT_EQ(bv_bplustree_max_depth(3, 144), 0u);
}

TEST_F(BplusTreeFiles, CreationRefusesOrdersOrKeysBelowFour) {
  struct Case {
    uint32_t node, key, data;
    const char* text;
  };
  // Node 256 leaves 216 bytes: four internal elements of 44 but only two leaf elements of 108, so
  // the leaves are to blame. Node 60 leaves 20 bytes, too few for either kind, and the internal
  // message is the one reported.
  const Case cases[] = {
      {256, 32, 64, "Unable to create BPLUS tree, node size too small for data in leaves."},
      {60, 16, 0, "Unable to create BPLUS tree, node size too small for data in internal nodes."},
      {4096, 3, 0, "Key size of 3 is too small."},
  };
  for (const Case& c : cases) {
    // Preset so that the check for 0 below proves a refused creation resets the count.
    uint64_t bytes = 7;
    error_stack* error =
        bv_bplustree_create(nullptr, nullptr, base().c_str(), c.node, c.key, c.data, nullptr, log.log(), &bytes);
    EXPECT_EQ(errstack_code(error), BV_BPLUSTREE_BAD_PARAMETERS);
    EXPECT_EQ(take_error(error), c.text);
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(bv_bplustree_files_absent(base().c_str()));
  }
}

// ---- Stored formats ----

// The header of an empty tree of node 4096, key 16, no user data, written
// out field by field.
Bytes empty_header(uint32_t magic) {
  // Fields not set here are expected to be zero: root at 8, leaf index at 16, levels at 24, user
  // data width at 38 and generation at 43.
  Bytes h(84, '\0');
  put_le(h, 0, magic, 4);
  put_le(h, 4, 1, 4);     // version
  put_le(h, 28, 144, 4);  // internal order
  put_le(h, 32, 144, 4);  // leaf order
  put_le(h, 36, 16, 2);   // key width
  return h;
}

TEST_F(BplusTreeFiles, EmptyTreeHeaderIsCleanOnDiskAndOpenAfterTheFirstFlush) {
  create(4096, 16, 0);
  EXPECT_EQ(stored_header(), empty_header(0xb7e0b3d8));
  EXPECT_EQ(fs::file_size(journal_path()), 0u);
  ASSERT_EQ(open(), "");
  // Nothing is cached yet, so the first flush always writes.
  ASSERT_EQ(take_error(bv_bplustree_flush(tree, log.log(), nullptr)), "");
  // Only the magic differs from the clean header. The generation is still 0, so flushing an
  // unchanged tree does not raise it.
  EXPECT_EQ(stored_header(), empty_header(0x893ff23c));
  ASSERT_EQ(close(), "");
  EXPECT_EQ(stored_header(), empty_header(0xb7e0b3d8));
}

// A flush after a change that was already committed (an insert commits at
// once) finds nothing to write: neither file is touched. The next change
// is written and survives a reopen.
TEST_F(BplusTreeFiles, AFlushWithNothingNewWritesNothing) {
  create(4096, 16, 0);
  bv_io_stat stat;
  iostat_init(&stat);
  // Opened directly and not through the fixture's open(), so that the tree counts its writes in
  // this test's own statistics.
  ASSERT_EQ(take_error(bv_bplustree_open(&stat, nullptr, base().c_str(), 0, 8, 8, "test tree", log.log(), &tree)), "");
  insert(1);
  const uint64_t written = iostat_get_written_bytes(&stat);
  const Bytes data = bptest::read_file(data_path()), journal = bptest::read_file(journal_path());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(take_error(bv_bplustree_flush(tree, log.log(), nullptr)), "");
  EXPECT_EQ(iostat_get_written_bytes(&stat), written);
  EXPECT_EQ(bptest::read_file(data_path()), data);
  EXPECT_EQ(bptest::read_file(journal_path()), journal);
  insert(2);
  ASSERT_EQ(take_error(bv_bplustree_flush(tree, log.log(), nullptr)), "");
  EXPECT_GT(iostat_get_written_bytes(&stat), written);
  ASSERT_EQ(close(), "");
  // The tree was given a pointer to these statistics, so they are finalised only after it is
  // closed.
  iostat_finalise(&stat);
  ASSERT_EQ(open(), "");
  EXPECT_EQ(walk(), (std::vector<std::pair<uint64_t, uint32_t>>{{1, 1}, {2, 1}}));
}

// Node 120, key 4, user data 4: leaf order 4, internal order 5; elements
// are 20 bytes in leaves and 16 in internal nodes.
Bytes leaf_element(uint32_t key, uint32_t serial, uint64_t value, const Bytes& data) {
  Bytes e(4, '\0');
  // The key is stored with its highest byte first, unlike the little-endian numbers around it, so
  // comparing bytes from the left gives numeric order: 5 becomes 00 00 00 05.
  for (int i = 0; i < 4; ++i) e[i] = static_cast<char>(key >> (24 - 8 * i));
  // Serial and value follow the key without padding. An internal element has the same form, with
  // the child's index as its value and no user data.
  Bytes rest(12, '\0');
  put_le(rest, 0, serial, 4);
  put_le(rest, 4, value, 8);
  return e + rest + data;
}

Bytes node_image(uint64_t left, uint64_t right, uint32_t level, const std::vector<Bytes>& elements, size_t size) {
  // Unused space between the last element and the checksum must be zero, since whole blocks are
  // compared. In a 120-byte node three leaf elements end at 84, and bytes 84 to 103 stay zero.
  Bytes b(size, '\0');
  put_le(b, 0, left, 8);
  put_le(b, 8, right, 8);
  put_le(b, 16, level, 4);
  put_le(b, 20, elements.size(), 4);
  size_t at = 24;
  for (const Bytes& e : elements) {
    // The replacement has the same length as the bytes it covers, so the block keeps its size. The
    // elements must end before the last 16 bytes.
    b.replace(at, e.size(), e);
    at += e.size();
  }
  // Done last, because the checksum covers everything before it, the head and the zero filling
  // included.
  b.replace(size - 16, 16, bptest::md5(b, 0, size - 16));
  return b;
}

TEST_F(BplusTreeFiles, LeafAndInternalNodeBlocksByteForByte) {
  create(120, 4, 4);
  ASSERT_EQ(open(), "");
  EXPECT_EQ(bv_bplustree_get_leaf_order(tree), 4u);
  EXPECT_EQ(bv_bplustree_get_internal_order(tree), 5u);
  for (uint32_t k = 1; k <= 5; ++k) EXPECT_EQ(insert(k, 0x1000 + k), 1u);
  ASSERT_EQ(close(), "");
  Bytes header = stored_header();
  EXPECT_EQ(get_le(header, 24, 4), 2u);  // levels
  uint64_t root = get_le(header, 8, 8);
  // The fifth insert split the full root leaf: 1, 2 went to a new left
  // leaf, 3, 4, 5 stayed; the new root names both by their largest keys.
  Bytes root_block = node_block(root);
  // The child index follows the 4-byte key and the 4-byte serial; the second element starts 16
  // bytes after the first.
  uint64_t left_leaf = get_le(root_block, 24 + 8, 8);
  uint64_t right_leaf = get_le(root_block, 24 + 16 + 8, 8);
  auto d = [&](uint32_t k) { return data(k); };
  // A parent's element names the child's largest element by key and serial. Each key was inserted
  // once, so the serial is 1 throughout.
  auto internal = [](uint32_t key, uint64_t child) {
    Bytes e = leaf_element(key, 1, child, "");
    return e;
  };
  EXPECT_EQ(root_block, node_image(0, 0, 2, {internal(2, left_leaf), internal(5, right_leaf)}, 120));
  // Leaves are level 1, and each names the other as its neighbour; 0 marks the outer ends. The
  // root above has no neighbours and is level 2.
  EXPECT_EQ(node_block(left_leaf),
            node_image(0, right_leaf, 1, {leaf_element(1, 1, 0x1001, d(1)), leaf_element(2, 1, 0x1002, d(2))}, 120));
  EXPECT_EQ(node_block(right_leaf),
            node_image(left_leaf, 0, 1,
                       {leaf_element(3, 1, 0x1003, d(3)), leaf_element(4, 1, 0x1004, d(4)),
                        leaf_element(5, 1, 0x1005, d(5))},
                       120));
  // The header: levels 2, the first leaf as leaf index, generation 5.
  EXPECT_EQ(get_le(header, 0, 4), 0xb7e0b3d8u);
  // One step for each of the five inserts; the close added none.
  EXPECT_EQ(get_le(header, 43, 8), 5u);
  EXPECT_NE(get_le(header, 16, 8), 0u);
}

// ---- Opening ----

TEST_F(BplusTreeFiles, DamagedOrForeignHeadersAreRefusedAndChangeNothing) {
  // The edit is a plain function pointer, so the lambdas in the table cannot capture anything. The
  // text need only occur somewhere in the error message.
  struct Case {
    const char* name;
    void (*edit)(Bytes& h);
    int32_t code;
    const char* text;
  };
  // Each edit starts from a valid empty tree of node 4096 and key 16 with both orders 144, so only
  // the named field is at fault. User data of 60000 leaves the internal order correct but makes a
  // single leaf element larger than the node.
  const Case cases[] = {
      {"open magic, no journal", [](Bytes& h) { put_le(h, 0, 0x893ff23c, 4); }, 211,
       "B+ tree not shut down correctly, may be corrupt."},
      {"unclean magic", [](Bytes& h) { put_le(h, 0, 0x5ec2a828, 4); }, 211,
       "B+ tree not shut down correctly, may be corrupt."},
      {"old magic", [](Bytes& h) { put_le(h, 0, 0x24fa26ce, 4); }, 213, "B+ tree too old."},
      {"other old magic", [](Bytes& h) { put_le(h, 0, 0xc370735e, 4); }, 213, "B+ tree too old."},
      {"new magic", [](Bytes& h) { put_le(h, 0, 0xf167aa6e, 4); }, 212, "B+ tree too new."},
      {"new version", [](Bytes& h) { put_le(h, 4, 2, 4); }, 212, "B+ tree version too new."},
      {"unknown magic", [](Bytes& h) { put_le(h, 0, 0x12345678, 4); }, 211, "B+ tree header magic number corrupt."},
      {"byte 42", [](Bytes& h) { h[42] = 1; }, 211, "B+ Tree header contains invalid data."},
      {"levels without root", [](Bytes& h) { put_le(h, 24, 2, 4); }, 211, "B+ tree not empty with no root node."},
      {"too many levels",
       [](Bytes& h) {
         // These orders allow a depth of 5, so 6 is the first level count refused. The root is set
         // as well, or the error for a tree without a root would be the one found.
         put_le(h, 24, 6, 4);
         put_le(h, 8, 3, 8);
       },
       211, "B+ tree too many levels."},
      {"internal order off the node size", [](Bytes& h) { put_le(h, 28, 145, 4); }, 211,
       "B+ Tree header orders do not fit the node size."},
      {"internal order 1", [](Bytes& h) { put_le(h, 28, 1, 4); }, 211,
       "B+ Tree header orders do not fit the node size."},
      {"leaf order 0", [](Bytes& h) { put_le(h, 32, 0, 4); }, 211, "B+ Tree header orders do not fit the node size."},
      {"user data beyond the node",
       [](Bytes& h) { put_le(h, 38, 60000, 2); }, 211, "B+ Tree header orders do not fit the node size."},
      {"key width 3 with its orders",
       [](Bytes& h) {
         // 4056 / 15 gives 270, so both orders do fit a key width of 3. What remains wrong is the
         // width itself, which is below four.
         put_le(h, 36, 3, 2);
         put_le(h, 28, 270, 4);
         put_le(h, 32, 270, 4);
       },
       211, "B+ Tree header orders do not fit the node size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bv_bplustree_delete_files(base().c_str());
    create(4096, 16, 0);
    Bytes h = stored_header();
    c.edit(h);
    put_stored_header(h);
    // Taken after the edit, so the comparison at the end shows that a refused open neither repairs
    // the header nor marks it as open.
    Bytes before = bptest::read_file(data_path());
    std::string text = open();
    EXPECT_EQ(code, c.code);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // Codes 212 and 213 stand for a format that is too new or too old, so the corruption message
    // is required for 211 only.
    if (c.code == 211) {
      EXPECT_NE(text.find("B+ tree corruption detected."), std::string::npos) << text;
    }
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(bptest::read_file(data_path()), before);
  }
}

TEST_F(BplusTreeFiles, LevelsZeroIsAnEmptyTreeWhateverTheRootSays) {
  create(4096, 16, 0);
  Bytes h = stored_header();
  // The reverse of the refused case with levels but no root: here the level count decides, and the
  // root index is not followed.
  put_le(h, 8, 12345, 8);
  put_stored_header(h);
  ASSERT_EQ(open(), "");
  uint64_t count = 9;
  EXPECT_EQ(take_error(bv_bplustree_count_elements(tree, log.log(), &count)), "");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(verify(), 0u);
}

TEST_F(BplusTreeFiles, ExpectedKeyWidthMustMatch) {
  create(4096, 16, 0);
  // The third argument is the key width the caller expects; the tree stores 16. The refusal leaves
  // the files usable, as the open with 16 shows.
  std::string text = open(8, 8, 20);
  EXPECT_EQ(code, BV_BPLUSTREE_KEY_WIDTH_MISMATCH);
  EXPECT_EQ(text, "Key width in test tree mismatch.");
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(open(8, 8, 16), "");
}

TEST_F(BplusTreeFiles, JournalReconciliation) {
  // A tree left open after one insert: both headers carry generation 1.
  create(4096, 16, 0);
  ASSERT_EQ(open(), "");
  insert(1);
  // Detaching first keeps the close from writing the clean magic, which leaves the files as an
  // interrupted run would.
  bv_bplustree_detach(tree, log.log());
  ASSERT_EQ(close(), "");
  Bytes left_open = bptest::read_file(data_path());
  Bytes journal = bptest::read_file(journal_path());
  EXPECT_EQ(get_le(stored_header(), 0, 4), 0x893ff23cu);

  ASSERT_EQ(open(), "");
  EXPECT_TRUE(logged("test tree was closed uncleanly. Verified with journal."));
  EXPECT_EQ(walk().size(), 1u);
  ASSERT_EQ(close(), "");

  // Main header ahead of the journal, whatever the magics.
  for (uint32_t magic : {0x893ff23cu, 0xb7e0b3d8u}) {
    // Both files are put back in each round, so the second magic is not tested on what the first
    // round left.
    bptest::write_file(data_path(), left_open);
    bptest::write_file(journal_path(), journal);
    Bytes h = stored_header();
    put_le(h, 0, magic, 4);
    // The journal is at generation 1, so a header at 7 claims changes the journal never saw. That
    // is refused under the open magic as well as the clean one.
    put_le(h, 43, 7, 8);
    put_stored_header(h);
    EXPECT_EQ(open(), "B+ tree corruption detected. test tree was closed cleanly, but journal does not match.");
    EXPECT_EQ(code, BV_BPLUSTREE_CORRUPT);
  }

  // A journal that exists but cannot be read.
  bptest::write_file(data_path(), left_open);
  Bytes torn = journal;
  // One flipped bit is enough to make the journal unreadable. The data file must then stay as it
  // was, since there is nothing reliable to compare it with.
  torn[200] ^= 1;
  bptest::write_file(journal_path(), torn);
  EXPECT_EQ(open(), "B+ tree corruption detected. test tree journal error.");
  EXPECT_EQ(bptest::read_file(data_path()), left_open);
}

TEST_F(BplusTreeFiles, CleanHeaderBehindACleanJournalIsRefused) {
  create(4096, 16, 0);
  ASSERT_EQ(open(), "");
  insert(1);
  ASSERT_EQ(close(), "");  // both headers clean, generation 1
  Bytes h = stored_header();
  // The header now says 0 while the journal says 1. A cleanly closed tree has both at the same
  // generation, so the difference is reported and not mended from the journal.
  put_le(h, 43, 0, 8);
  put_stored_header(h);
  EXPECT_EQ(open(), "B+ tree corruption detected. test tree was closed cleanly, but journal does not match.");
}

TEST_F(BplusTreeFiles, ChangesWaitingForTheClosingFlushLandUnderTheOpenMagicFirst) {
  // Nothing is written between opening and closing: the closing flush
  // first writes the change with the open magic, then closes the header
  // in a batch of its own, so a cut between them never leaves a clean
  // header behind a later clean journal.
  create(512, 32, 64);
  ASSERT_EQ(open(32, 8), "");
  for (int k = 1; k <= 20; ++k) insert(k);
  ASSERT_EQ(open(32, 8), "");
  // Leaves of order 4 keep at least two elements, so 20 elements need at most ten leaves. All fit
  // in the leaf cache of 32, and the update below forces no node out to disk.
  walk();
  Bytes k = key(5);
  block_t kb = view(k);
  Bytes d(64, 'z');
  block_t db = view(d);
  ASSERT_EQ(take_error(bv_bplustree_update_user_data(tree, &kb, 1, &db, true, log.log())), "");
  EXPECT_EQ(get_le(stored_header(), 0, 4), 0xb7e0b3d8u);  // not written yet
  ASSERT_EQ(close(), "");
  // The journal holds the last batch: the header alone, clean.
  Bytes journal = bptest::read_file(journal_path());
  // The journal keeps its header copy at the same offset as the data file. Had the changed leaf
  // gone out in the same batch, the block count checked next would not be 0.
  EXPECT_EQ(get_le(journal, bptest::kHeaderAt, 4), 0xb7e0b3d8u);
  EXPECT_EQ(get_le(journal, 512 + 104, 4), 0u);  // preamble at H x B = 512: no user blocks
  ASSERT_EQ(open(), "");
  EXPECT_EQ(walk().size(), 20u);
}

TEST_F(BplusTreeFiles, CleanHeaderWithoutJournalOpensWithAWarning) {
  create(4096, 16, 0);
  ASSERT_EQ(open(), "");
  insert(1);
  ASSERT_EQ(close(), "");
  // The clean magic is what makes this acceptable: with the open magic and no journal content the
  // same tree would be refused with 211.
  fs::remove(journal_path());
  ASSERT_EQ(open(), "");
  EXPECT_TRUE(logged("test tree appears valid, however expected journal was empty or not present."));
  EXPECT_EQ(walk().size(), 1u);
}

// ---- Life of a tree ----

TEST_F(BplusTreeFiles, DetachedTreeAnswersNotRepairedUntilReopened) {
  create(512, 32, 64);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 20; ++k) insert(k);
  uint64_t generation = bv_bplustree_get_generation(tree);
  bv_bplustree_detach(tree, log.log());
  EXPECT_FALSE(bv_bplustree_is_open(tree));
  // A detached tree still answers these simple queries, with false and 0, while operations that
  // need the files return an error.
  EXPECT_EQ(bv_bplustree_get_size(tree), 0u);
  Bytes k = key(3);
  block_t kb = view(k);
  uint64_t value = 0;
  bool found = false;
  error_stack* error = bv_bplustree_lookup_value(tree, &kb, log.log(), &value, &found);
  EXPECT_EQ(errstack_code(error), BV_BPLUSTREE_NOT_REPAIRED);
  EXPECT_EQ(take_error(error), "B+ tree not repaired.");
  bv_bplus_iterator* it = nullptr;
  EXPECT_EQ(take_code(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                   log.log(), &it)),
            BV_BPLUSTREE_NOT_REPAIRED);
  EXPECT_EQ(it, nullptr);
  // Works on the same tree object. The generation must come out above the one noted before
  // detaching, and all 20 elements must still be there.
  ASSERT_EQ(take_error(bv_bplustree_reopen(tree, nullptr, log.log())), "");
  EXPECT_GT(bv_bplustree_get_generation(tree), generation);
  EXPECT_EQ(verify(), 20u);
}

TEST_F(BplusTreeFiles, RenameDeleteAndSizesByName) {
  create(512, 32, 64);
  std::string other = dir / "other";
  uint64_t size = 0;
  ASSERT_EQ(take_error(bv_bplustree_files_size(base().c_str(), &size)), "");
  // The size by name covers both files, the data file and its journal.
  EXPECT_EQ(size, fs::file_size(data_path()) + fs::file_size(journal_path()));
  bool exists = false;
  ASSERT_EQ(take_error(bv_bplustree_file_exists(base().c_str(), nullptr, log.log(), &exists)), "");
  EXPECT_TRUE(exists);

  ASSERT_EQ(open(), "");
  insert(1);
  ASSERT_EQ(take_error(bv_bplustree_rename(tree, other.c_str(), log.log())), "");
  EXPECT_TRUE(bv_bplustree_files_absent(base().c_str()));
  // The tree stays open across the rename, so this insert has to land in the renamed files; the
  // two elements found after the reopen prove it.
  insert(2);
  ASSERT_EQ(close(), "");
  ASSERT_EQ(take_error(bv_bplustree_rename_files(other.c_str(), base().c_str())), "");
  ASSERT_EQ(open(), "");
  EXPECT_EQ(walk().size(), 2u);
  bv_bplustree_close_and_delete(tree, log.log());
  EXPECT_TRUE(bv_bplustree_files_absent(base().c_str()));
  EXPECT_FALSE(bv_bplustree_is_open(tree));
  // The files are gone but the tree object remains, so it still has to be closed, and that must
  // succeed without them.
  ASSERT_EQ(close(), "");
  ASSERT_EQ(take_error(bv_bplustree_files_size(base().c_str(), &size)), "");
  // Missing files count as size 0 and not as an error.
  EXPECT_EQ(size, 0u);
}

TEST_F(BplusTreeFiles, MisuseStopsTheProcess) {
  create(512, 32, 64);
  // Wrong arguments from the calling code end in an assertion, unlike damaged files, which come
  // back as an error the caller can handle.
  EXPECT_BV_ASSERT(open(2, 8), "Leaf cache too small.");
  EXPECT_BV_ASSERT(open(8, 4), "Internal cache too small.");
  ASSERT_EQ(open(), "");
  EXPECT_BV_ASSERT(bv_bplustree_set_flush_mode(tree, 7), "Invalid B+ tree flush mode");
  // One byte short of the tree's key width of 32; the user data is valid, so only the key can trip
  // the check.
  Bytes short_key(31, 'k');
  block_t kb = view(short_key);
  Bytes d = data(1);
  block_t db = view(d);
  uint32_t serial = 0;
  EXPECT_BV_ASSERT(take_error(bv_bplustree_insert(tree, &kb, &db, 1, log.log(), &serial)),
                   "Key length not the same as the B+ tree's.");
  Bytes k = key(1);
  // The key is made valid again, so the missing user data is the only fault left. This tree stores
  // 64 bytes with each element, whereas a tree without user data accepts null here.
  kb = view(k);
  EXPECT_BV_ASSERT(take_error(bv_bplustree_insert(tree, &kb, nullptr, 1, log.log(), &serial)),
                   "User data required, but is NULL!");
}

}  // namespace
