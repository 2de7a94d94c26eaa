// Checks, verification, rebuild, node size for new widths, dump and node
// quarantine; damaged trees met by every walk.
#include "lib_brisvane_c/bplustree.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/bplustree_test_util.h"

namespace {

namespace fs = std::filesystem;
using bptest::Bytes;
using bptest::get_le;
using bptest::put_le;
using bptest::view;

// Adds two helpers to the shared tree fixture: one renders the tree's shape from the data file,
// the other captures a dump as text. The damage and rebuild fixtures below derive from it.
class BplusVerify : public bptest::TreeFixture {
 protected:
  // Works from the data file and not from the tree's memory, so it shows what has reached the
  // disk. The node size, key width and user data length must be the ones the file was created
  // with, since they fix the offsets.
  std::string shape() { return bptest::shape_on_disk(data_path(), node, kw, udl); }
  // Streams the dump into a rope and returns a copy of its text. A failed dump returns the error
  // text prefixed with "error: " in place of any partial output, and the code goes to error_code,
  // which is 0 on success.
  std::string dump(bool node_list, int32_t* error_code = nullptr) {
    rope* text = rope_create_from_text(nullptr);
    o_stream* out = os_create();
    os_att_rope(out, text);
    error_stack* error = bv_bplustree_dump(tree, log.log(), out, node_list);
    // The code has to be read first, because take_error on the next line consumes the error.
    if (error_code != nullptr) *error_code = error != nullptr ? errstack_code(error) : 0;
    std::string e = take_error(error);
    // The rope is read only after the flush, so text still held by the stream is not lost. The
    // copy is then made before the rope is destroyed.
    os_flush(out);
    std::string s(rope_data_const(text), rope_length(text));
    os_destroy(out);
    rope_destroy(text);
    return e.empty() ? s : "error: " + e;
  }
};

// ---- Verification and damaged trees ----

TEST_F(BplusVerify, RootLeafIsCountedWithoutWalkingLevels) {
  // Three elements fit in one leaf of order 4, since 40 + 4 x 16 = 104 bytes, so the root is
  // itself a leaf and there is no level to descend.
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  insert(1);
  insert(2);
  insert(3);
  bv_bplustree_info before = {};
  bv_bplustree_get_info(tree, &before);
  EXPECT_EQ(verify(), 3u);
  bv_bplustree_info after = {};
  bv_bplustree_get_info(tree, &after);
  // Hits and misses are summed because it does not matter whether the leaf was cached. The sum
  // rising by exactly one shows that verification fetched the single leaf once.
  EXPECT_EQ(after.leaf_cache_hits + after.leaf_cache_misses, before.leaf_cache_hits + before.leaf_cache_misses + 1);
  EXPECT_TRUE(logged("Verifying test tree"));
}

// The order-4 tree of keys 10 to 110: root [40,110]; P1 [20,40] over
// A [10,20] and B [30,40]; P2 [60,80,110] over C [50,60], D [70,80] and
// E [90,100,110].
class DamagedTree : public BplusVerify {
 protected:
  // Builds the tree, closes it so that the file is complete, and checks the shape before recording
  // where each node lies. The shape check comes first because the child positions read below mean
  // nothing for any other shape.
  void SetUp() override {
    BplusVerify::SetUp();
    create(104, 4, 0);
    ASSERT_EQ(open(), "");
    for (int k = 10; k <= 110; k += 10) insert(k);
    ASSERT_EQ(close(), "");
    ASSERT_EQ(shape(), "[40,110] / [20,40] [60,80,110] / [10,20] [30,40] [50,60] [70,80] [90,100,110]");
    // The root's index is the 8-byte field at offset 8 of the stored header. The other indexes are
    // found by following child pointers down from it.
    index["root"] = get_le(stored_header(), 8, 8);
    Bytes root = node_block(index["root"]);
    index["P1"] = child(root, 0);
    index["P2"] = child(root, 1);
    Bytes p1 = node_block(index["P1"]);
    Bytes p2 = node_block(index["P2"]);
    index["A"] = child(p1, 0);
    index["B"] = child(p1, 1);
    index["C"] = child(p2, 0);
    index["D"] = child(p2, 1);
    index["E"] = child(p2, 2);
  }
  // Elements start at offset 24 and take 16 bytes here: a 4-byte key, a 4-byte serial and an
  // 8-byte child index. Child 1 is therefore read from 24 + 16 + 8 = 48. The stride holds only for
  // 4-byte keys.
  static uint64_t child(const Bytes& block, int i) { return get_le(block, 24 + 16 * i + 8, 8); }

  // Maps the node names used in the drawing above to disk indexes. Looking up a name that was not
  // recorded would insert it with index 0, so case tables must use these names exactly.
  std::map<std::string, uint64_t> index;
};

// Each case damages one node of a restored file, then runs verification, count, iteration and dump
// on newly opened trees. The files must come through those walks byte for byte unchanged. Lookups,
// inserts and deletes follow last, because they may change the files.
TEST_F(DamagedTree, EveryWalkReports211AndNothingChanges) {
  struct Case {
    const char* name;
    const char* node;
    // Edits the block in place. The index map is passed in because some cases need another node's
    // index to form a wrong link. The lambdas capture nothing, which lets them convert to this
    // plain function pointer.
    void (*edit)(Bytes& b, std::map<std::string, uint64_t>& index);
    // True recomputes the digest after the edit, so the block passes that check and the later
    // structural check is reached. Only the digest case leaves it false.
    bool reseal;
    const char* text;
    // False marks damage that verification finds but a walk along the leaf chain does not meet:
    // edits inside P2, or C's left link, which a forward walk does not need.
    bool count_fails, iterate_fails;
  };
  // Offsets used by the edits: left link at 0, right link at 8, level at 16, element count at 20,
  // then the elements. For example, writing 65 over C's first key gives [65,60], which is out of
  // order, and a count of 1 in D is below the minimum of 2.
  const Case cases[] = {
      {"digest", "C", [](Bytes& b, auto&) { b[30] ^= 1; }, false, "B+ tree node deserialize failed.", true, true},
      {"level", "C", [](Bytes& b, auto&) { put_le(b, 16, 2, 4); }, true, "Deserializing B+ node with wrong level.",
       true, true},
      {"count 0", "C", [](Bytes& b, auto&) { put_le(b, 20, 0, 4); }, true,
       "Deserializing B+ node with invalid element count.", true, true},
      {"count above the order", "E", [](Bytes& b, auto&) { put_le(b, 20, 5, 4); }, true,
       "Deserializing B+ node with invalid element count.", true, true},
      {"keys out of order", "C", [](Bytes& b, auto&) { b.replace(24, 4, bptest::key_of(65, 4)); }, true,
       "B+ Tree elements keys out of order.", true, true},
      {"serials out of order", "E",
       [](Bytes& b, auto&) {
         // E becomes [90,90,110]. Equal keys are allowed as long as their serials rise, so this
         // alone would not break the key order.
         b.replace(24 + 16, 4, bptest::key_of(90, 4));
         // The two elements with key 90 now carry serials 3 and 2. Both are nonzero, so the
         // falling order is what gets reported, not a zero serial.
         put_le(b, 24 + 4, 3, 4);
         put_le(b, 24 + 16 + 4, 2, 4);
       },
       true, "B+ Tree elements serial numbers out of order.", true, true},
      {"serial 0", "D", [](Bytes& b, auto&) { put_le(b, 24 + 4, 0, 4); }, true, "B+ Tree element with serial number 0.",
       true, true},
      {"underfull leaf", "D", [](Bytes& b, auto&) { put_le(b, 20, 1, 4); }, true,
       "B+ Tree non-root node with insufficient elements.", true, true},
      {"own neighbour", "D", [](Bytes& b, auto& i) { put_le(b, 8, i["D"], 8); }, true,
       "B+ Tree node is its own neighbor.", true, true},
      {"child index 0", "P2", [](Bytes& b, auto&) { put_le(b, 24 + 16 + 8, 0, 8); }, true,
       "Element does not point to node.", false, false},
      {"child past the file", "P2", [](Bytes& b, auto&) { put_le(b, 24 + 16 + 8, 1u << 20, 8); }, true,
       "out of range.", false, false},
      {"child in the header", "P2", [](Bytes& b, auto&) { put_le(b, 24 + 16 + 8, 1, 8); }, true, "out of range.", false,
       false},
      {"right link loops back", "E", [](Bytes& b, auto& i) { put_le(b, 8, i["B"], 8); }, true,
       "B+ Tree node has orphan right sibling.", true, true},
      {"parent key", "P2", [](Bytes& b, auto&) { b.replace(24 + 16, 4, bptest::key_of(75, 4)); }, true,
       "B+ Tree child node key inconsistent.", false, false},
      {"left link", "C", [](Bytes& b, auto& i) { put_le(b, 0, i["A"], 8); }, true,
       "Right node pointer doesn't point to correct index.", false, false},
      {"internal neighbour loop", "P2", [](Bytes& b, auto& i) { put_le(b, 8, i["P1"], 8); }, true,
       "Right node circular reference.", false, false},
  };
  // Both files are kept so that every case starts from the same intact tree. Without the restore,
  // damage and changes from one case would carry into the next.
  Bytes pristine = bptest::read_file(data_path());
  Bytes pristine_journal = bptest::read_file(journal_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bptest::write_file(data_path(), pristine);
    bptest::write_file(journal_path(), pristine_journal);
    Bytes block = node_block(index[c.node]);
    c.edit(block, index);
    if (c.reseal) bptest::reseal_node(block);
    put_node_block(index[c.node], block);
    // Taken after the damage is written and before any tree is opened, so the later comparison
    // covers whatever opening, walking and closing might write.
    Bytes damaged = bptest::read_file(data_path());
    Bytes journal = bptest::read_file(journal_path());
    // Verification names the finding; the other walks report 211.
    auto expect_corrupt = [&](error_stack* error, const char* what, const char* text) {
      // The code is compared before take_error consumes the error, and the text is searched
      // afterwards.
      EXPECT_EQ(errstack_code(error), BV_BPLUSTREE_CORRUPT) << what;
      std::string got = take_error(error);
      if (text != nullptr) {
        EXPECT_NE(got.find(text), std::string::npos) << what << ": " << got;
      }
      EXPECT_NE(got.find("B+ tree corruption detected."), std::string::npos) << what << ": " << got;
    };
    // Gives each walk a newly opened tree, so that none of them is served by nodes an earlier walk
    // left in memory. On the first call of the first case there is no tree to detach.
    auto fresh = [&] {
      if (tree != nullptr) bv_bplustree_detach(tree, log.log());
      close();
      ASSERT_EQ(open(), "");
    };
    fresh();
    uint64_t count = 0;
    expect_corrupt(bv_bplustree_verify(tree, log.log(), &count), "verify", c.text);
    fresh();
    error_stack* error = bv_bplustree_count_elements(tree, log.log(), &count);
    if (c.count_fails) {
      expect_corrupt(error, "count", nullptr);
    } else {
      EXPECT_EQ(take_error(error), "");
    }
    fresh();
    bv_bplus_iterator* it = nullptr;
    error = bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log.log(), &it);
    // The tree has 11 elements, so 100 steps are ample for a full pass. The bound keeps a looping
    // leaf chain from hanging the test if the iterator does not report it.
    for (int steps = 0; error == nullptr && !bv_bplustree_iterator_at_end(it) && steps < 100; ++steps) {
      error = bv_bplustree_iterator_next(it, log.log());
    }
    if (c.iterate_fails) {
      expect_corrupt(error, "iterate", nullptr);
    } else {
      EXPECT_EQ(take_error(error), "");
    }
    // Creation can fail on a damaged first node, in which case no iterator is left to destroy.
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
    fresh();
    int32_t dump_code = 0;
    std::string dumped = dump(true, &dump_code);
    // The dump is held to a result only where the leaf damage also stops the count. For the other
    // cases it just has to return.
    if (c.count_fails) {
      EXPECT_EQ(dump_code, BV_BPLUSTREE_CORRUPT) << dumped;
    }
    // Reopening closes the dumped tree first, so anything written on close would show up in the
    // comparison.
    fresh();
    EXPECT_EQ(bptest::read_file(data_path()), damaged);
    EXPECT_EQ(bptest::read_file(journal_path()), journal);
    // Lookups and changes meet the damage as errors too, never a stop.
    for (int k = 5; k <= 115; k += 10) {
      Bytes kk = key(k);
      block_t kb = view(kk);
      uint64_t value = 0;
      bool found = false;
      // The outcome is discarded, because it depends on whether the key's path crosses the damage.
      // Calling take_error still matters, as it disposes of any error returned.
      take_error(bv_bplustree_lookup_value(tree, &kb, log.log(), &value, &found));
      uint32_t serial = 0;
      take_error(bv_bplustree_insert(tree, &kb, nullptr, 1, log.log(), &serial));
      take_error(bv_bplustree_delete(tree, &kb, 0, log.log(), &value));
      // The loop keys 5, 15 up to 115 are not in the original tree, while k + 5 gives 10, 20 up to
      // 120, of which all but 120 are. Deletes are thus tried on original keys as well as on the
      // ones just inserted.
      Bytes k2 = key(k + 5);
      block_t k2b = view(k2);
      take_error(bv_bplustree_delete(tree, &k2b, 0, log.log(), &value));
    }
    bv_bplustree_detach(tree, log.log());
    close();
  }
}

// E links back to A, so the leaf chain becomes a ring. Verification sees that the last leaf should
// have no right neighbour, while the count, which only follows links, stops once it has passed
// more nodes than the file can hold.
TEST_F(DamagedTree, RightmostLeafLinkingOnwardIsAnOrphanSibling) {
  Bytes e = node_block(index["E"]);
  put_le(e, 8, index["A"], 8);
  bptest::reseal_node(e);
  put_node_block(index["E"], e);
  ASSERT_EQ(open(), "");
  uint64_t count = 0;
  error_stack* error = bv_bplustree_verify(tree, log.log(), &count);
  EXPECT_EQ(take_error(error), "B+ tree corruption detected. B+ Tree node has orphan right sibling.");
  error = bv_bplustree_count_elements(tree, log.log(), &count);
  EXPECT_EQ(take_error(error), "B+ tree corruption detected. B+ Tree neighbor chain longer than the file.");
}

// Runs in a child process because the termination request applies to the process and would
// otherwise stay in force for later tests. The child exits with 0 only if verification reports the
// stop and leaves the count at 0.
TEST_F(BplusVerify, TerminationRequestStopsVerificationWith251) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 40; ++k) insert(k);
  ASSERT_EQ(close(), "");
  EXPECT_EXIT(
      {
        ASSERT_EQ(open(), "");
        ms_request_soft_termination(2);
        uint64_t count = 0;
        error_stack* error = bv_bplustree_verify(tree, log.log(), &count);
        std::_Exit(take_code(error) == BV_BPLUSTREE_STOPPED && count == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Rebuild ----

class BplusRebuild : public BplusVerify {
 protected:
  // Source: node 512, key 4, user data 8. Destination: node 200, key 4,
  // user data 24: leaf order 4, internal order 10.
  void build_source(int elements) {
    // Values are 5000 + k, so a value that was lost or swapped with another during a rebuild can
    // be recognised from its key.
    create(512, 4, 8);
    ASSERT_EQ(open(), "");
    for (int k = 1; k <= elements; ++k) insert(k, 5000 + k);
    // Moves the open tree out of the base fixture's member, so that it is closed once, by TearDown
    // below, and the helpers that use tree no longer reach it.
    source = tree;
    tree = nullptr;
    destination_base = dir / "dest";
    uint64_t bytes = 0;
    ASSERT_EQ(take_error(bv_bplustree_create(nullptr, nullptr, destination_base.c_str(), 200, 4, 24, nullptr,
                                             log.log(), &bytes)),
              "");
    ASSERT_EQ(take_error(bv_bplustree_open(nullptr, nullptr, destination_base.c_str(), 0, 3, 5, "destination",
                                           log.log(), &destination)),
              "");
  }
  // Closes whichever trees were opened, which also covers a setup that failed halfway, and only
  // then lets the base fixture clean up.
  void TearDown() override {
    if (source != nullptr) take_error(bv_bplustree_close(source, log.log(), nullptr));
    if (destination != nullptr) take_error(bv_bplustree_close(destination, log.log(), nullptr));
    BplusVerify::TearDown();
  }
  // Uses the destination's own node size and user data length, because the inherited shape() would
  // read the file with the source's layout.
  std::string destination_shape() { return bptest::shape_on_disk(destination_base + ".dat", 200, 4, 24); }

  bv_bplustree* source = nullptr;
  bv_bplustree* destination = nullptr;
  std::string destination_base;
};

// Leaves are filled to half the order, 4 / 2 = 2, so ten elements make five leaves. Five children
// fit within the internal order of 10, so one root holds them, keyed by each leaf's largest key.
TEST_F(BplusRebuild, TenElementsMakeFiveLeavesOfTwoUnderOneRoot) {
  build_source(10);
  ASSERT_EQ(take_error(bv_bplustree_rebuild(source, destination, log.log(), "Rebuilding", nullptr, nullptr)), "");
  EXPECT_EQ(destination_shape(), "[2,4,6,8,10] / [1,2] [3,4] [5,6] [7,8] [9,10]");
  EXPECT_TRUE(logged("Upgraded 10 elements in "));
  uint64_t count = 0;
  ASSERT_EQ(take_error(bv_bplustree_verify(destination, log.log(), &count)), "");
  EXPECT_EQ(count, 10u);
  // Serial, value and the user data, zero-padded to the new length.
  Bytes k = key(7);
  block_t kb = view(k);
  // Filled with question marks so that the 16 zero bytes expected after the 8 source bytes must
  // have been written by the lookup.
  Bytes d(24, '?');
  block_t db = view(d);
  uint32_t serial = 0;
  uint64_t value = 0;
  bool found = false;
  ASSERT_EQ(take_error(bv_bplustree_lookup(destination, &kb, log.log(), &serial, &value, &db, &found)), "");
  ASSERT_TRUE(found);
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(value, 5007u);
  EXPECT_EQ(d, data(7) + Bytes(16, '\0'));
  // The header names the root as leaf index, and the tree takes changes.
  Bytes h = bptest::read_file(destination_base + ".dat").substr(bptest::kHeaderAt, 84);
  EXPECT_EQ(get_le(h, 16, 8), get_le(h, 8, 8));
  EXPECT_EQ(get_le(h, 24, 4), 2u);
  Bytes d11(24, 'x');
  block_t d11b = view(d11);
  Bytes k11 = key(11);
  block_t k11b = view(k11);
  ASSERT_EQ(take_error(bv_bplustree_insert(destination, &k11b, &d11b, 1, log.log(), &serial)), "");
  ASSERT_EQ(take_error(bv_bplustree_verify(destination, log.log(), &count)), "");
  EXPECT_EQ(count, 11u);
}

// Filling by twos would give [1,2] [3,4] [5], and the last leaf would be below the minimum of 2.
// Joined to its neighbour it makes three elements, still within the order of 4.
TEST_F(BplusRebuild, UnderfullLastLeafJoinsItsLeftNeighbour) {
  build_source(5);
  ASSERT_EQ(take_error(bv_bplustree_rebuild(source, destination, log.log(), "Rebuilding", nullptr, nullptr)), "");
  EXPECT_EQ(destination_shape(), "[2,5] / [1,2] [3,4,5]");
  uint64_t count = 0;
  ASSERT_EQ(take_error(bv_bplustree_verify(destination, log.log(), &count)), "");
  EXPECT_EQ(count, 5u);
}

TEST_F(BplusRebuild, ManyElementsBuildSeveralLevelsThroughTheConversion) {
  build_source(300);
  // Writes the 4-byte key, then the 8 old bytes, into 24 bytes. The clearing comes first because
  // the last 12 bytes are not written otherwise. The context counts the calls.
  auto convert = [](void* context, const block_t* key, const block_t* old, block_t* fresh, bv_log*) -> error_stack* {
    ++*static_cast<int*>(context);
    std::memset(fresh->address, 0, fresh->length);
    std::memcpy(fresh->address, key->address, key->length);
    std::memcpy(static_cast<char*>(fresh->address) + 4, old->address, old->length);
    return nullptr;
  };
  int calls = 0;
  ASSERT_EQ(take_error(bv_bplustree_rebuild(source, destination, log.log(), "Rebuilding", convert, &calls)), "");
  EXPECT_EQ(calls, 300);
  uint64_t count = 0;
  ASSERT_EQ(take_error(bv_bplustree_verify(destination, log.log(), &count)), "");
  EXPECT_EQ(count, 300u);
  // Internal nodes are also filled to half, 10 / 2 = 5: 150 / 5 = 30 and 30 / 5 = 6, and six
  // children fit under one root.
  EXPECT_EQ(bv_bplustree_get_levels(destination), 4u);  // 150 leaves, 30 and 6 parents, a root
  bv_bplus_iterator* it = nullptr;
  ASSERT_EQ(take_error(bv_bplustree_iterator_create(destination, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                    log.log(), &it)),
            "");
  for (uint64_t k = 1; k <= 300; ++k) {
    ASSERT_FALSE(bv_bplustree_iterator_at_end(it));
    const block_t* d = bv_bplustree_iterator_get_user_data(it);
    EXPECT_EQ(Bytes(static_cast<char*>(d->address), d->length), key(k) + data(k) + Bytes(12, '\0'));
    EXPECT_EQ(bv_bplustree_iterator_get_value(it), 5000 + k);
    ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
  }
  EXPECT_TRUE(bv_bplustree_iterator_at_end(it));
  bv_bplustree_iterator_destroy(it);
}

TEST_F(BplusRebuild, EmptySourceLeavesTheDestinationEmpty) {
  build_source(0);
  ASSERT_EQ(take_error(bv_bplustree_rebuild(source, destination, log.log(), "Rebuilding", nullptr, nullptr)), "");
  EXPECT_EQ(bv_bplustree_get_levels(destination), 0u);
  // Starts at 9 so that the expected 0 has to come from verification.
  uint64_t count = 9;
  ASSERT_EQ(take_error(bv_bplustree_verify(destination, log.log(), &count)), "");
  EXPECT_EQ(count, 0u);
}

TEST_F(BplusRebuild, MisuseStopsTheProcess) {
  build_source(3);
  // The source already holds three elements, so it would fail the emptiness check too. The
  // expected text shows that the user data width, 24 into 8, is checked first.
  EXPECT_BV_ASSERT(take_error(bv_bplustree_rebuild(destination, source, log.log(), "x", nullptr, nullptr)),
                   "User data space too small in destination tree.");
  ASSERT_EQ(take_error(bv_bplustree_rebuild(source, destination, log.log(), "x", nullptr, nullptr)), "");
  EXPECT_BV_ASSERT(take_error(bv_bplustree_rebuild(source, destination, log.log(), "x", nullptr, nullptr)),
                   "Tree is not empty.");
}

// ---- Node size, dump, quarantine ----

TEST_F(BplusVerify, NodeSizeForWiderUserDataKeepsTheOrders) {
  create(4096, 16, 32);
  ASSERT_EQ(open(), "");
  // Leaf order 67: 67 x 92 + 40 = 6204; internal 144 x 28 + 40 = 4072.
  EXPECT_EQ(bv_bplustree_node_size_for(tree, 16, 64), 8192u);
  // The existing width needs no growth: 67 x 60 + 40 = 4060 still fits in 4096.
  EXPECT_EQ(bv_bplustree_node_size_for(tree, 16, 32), 4096u);
  // The new size must hold at least as many elements as the old node did. For leaves, (8192 - 40)
  // / 92 gives 88, well above 67.
  EXPECT_GE(bv_bplustree_leaf_order(8192, 16, 64, nullptr), 67u);
  EXPECT_GE(bv_bplustree_internal_order(8192, 16, nullptr), 144u);
}

TEST_F(BplusVerify, DumpOfAnEmptyTree) {
  create(4096, 16, 0);
  ASSERT_EQ(open(), "");
  uint64_t on_disk = fs::file_size(data_path()) + fs::file_size(journal_path());
  bv_bplustree_info info = {};
  bv_bplustree_get_info(tree, &info);
  // Pads each label to 38 columns, where the value starts. A label longer than that would make the
  // space count wrap around.
  auto row = [](const std::string& label, const std::string& value) {
    return label + std::string(38 - label.size(), ' ') + value + "\n";
  };
  std::string expected = row("Internal Order:", "144") + row("Leaf Order:", "144") + row("Leaf Element count:", "0") +
                         row("Clean:", "CLEAN") + row("Key Width (bytes):", "16") +
                         row("User Data Length (bytes):", "0") + row("On-disk Size (bytes):", std::to_string(on_disk)) +
                         row("B+ Tree Depth (Level):", "0") +
                         row("Maximum Node Cache Memory (bytes):", std::to_string(info.max_node_cache_memory)) +
                         row("Current Node Cache Memory (bytes):", "0") +
                         row("Maximum Journal Cache Memory (bytes):", "0") +
                         row("Current Journal Cache Memory (bytes):", "0") + row("Leaf Node Cache Hit Count:", "0") +
                         row("Leaf Node Cache Miss Count:", "0") + row("Leaf Node Cache Churn Count:", "0") +
                         row("Internal Node Cache Hit Count:", "0") + row("Internal Node Cache Miss Count:", "0") +
                         row("Internal Node Cache Churn Count:", "0");
  EXPECT_EQ(dump(false), expected);
  EXPECT_GT(info.max_node_cache_memory, 8u * (144 * 28));
  std::string list =
      "\nB+ TREE NODE LIST\n-----------------\n\nLeaf nodes in the B+ tree are stored at level one. Higher levels\n"
      "represent internal nodes of the tree. Nodes at each level are\ndisplayed in increasing key order.\n\n"
      "Node   Node             On    Element   Total           Left      Right\n"
      "Level  Index     Dirty  Disk  Count     Elements  Full  Index     Index\n" +
      std::string(74, '-') + "\n";
  // The summary has to be identical to the first dump's, so dumping must not itself raise the
  // cache counters. With no nodes, the list ends after its rule.
  EXPECT_EQ(dump(true), expected + list);
}

// Five ascending keys split into [1,2] and [3,4,5] under a root [2,5]. The expected lines take
// their node indexes from the stored root and run from the top level down, then left to right.
TEST_F(BplusVerify, DumpListsEveryNodeLevelByLevel) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 5; ++k) insert(k);
  std::string text = dump(true);
  Bytes root = node_block(get_le(stored_header(), 8, 8));
  uint64_t left = get_le(root, 24 + 8, 8);
  uint64_t right = get_le(root, 24 + 16 + 8, 8);
  char lines[3][100];
  // The percentage is the element count over the order of 4, so 2 gives 50 and 3 gives 75. A
  // neighbour index of 0 stands for no neighbour.
  std::snprintf(lines[0], 100, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", 2u,
                static_cast<unsigned long>(get_le(stored_header(), 8, 8)), 'N', 'Y', 2u, 2u, 50u, 0ul, 0ul);
  std::snprintf(lines[1], 100, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", 1u,
                static_cast<unsigned long>(left), 'N', 'Y', 2u, 2u, 50u, 0ul, static_cast<unsigned long>(right));
  std::snprintf(lines[2], 100, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", 1u,
                static_cast<unsigned long>(right), 'N', 'Y', 3u, 4u, 75u, static_cast<unsigned long>(left), 0ul);
  std::string tail = std::string(lines[0]) + lines[1] + lines[2];
  ASSERT_GE(text.size(), tail.size());
  // Only the end of the text is compared, so the exact summary values above the list do not matter
  // here.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("Leaf Element count:" + std::string(38 - 19, ' ') + "5\n"), std::string::npos);
  EXPECT_NE(text.find("UNCLEAN"), std::string::npos);
}

TEST_F(BplusVerify, QuarantineOfANodeAttachesItAsFlushedOrSaysItIsMissing) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 5; ++k) insert(k);
  bv_quarantine* q = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_create(log.log(), (dir / "q").c_str(), 1 << 20, -1, &q)), "");
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_event_create(q, log.log(), "bad index", &event)), "");
  std::string where = bv_quarantine_event_get_directory(event);

  Bytes k = key(4);
  block_t kb = view(k);
  block_t* user = nullptr;
  // On success the call hands over a block with the element's user data, which the caller must
  // destroy. This tree stores none, so the block exists but has length 0.
  ASSERT_EQ(take_error(bv_bplustree_quarantine_node(event, tree, &kb, 1, log.log(), &user)), "");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->length, 0u);
  block_destroy(user);
  // The output pointer must be null on entry, as the assertion at the end of this test shows, so
  // it is cleared before it is used again.
  user = nullptr;
  Bytes root = node_block(get_le(stored_header(), 8, 8));
  // Key 4 lies in [3,4,5], the root's second child, so that leaf's index must appear in the
  // description.
  uint64_t right = get_le(root, 24 + 16 + 8, 8);
  std::string found = "B+ tree node containing key (00000004), serial 1. Taken from disk stash index " +
                      std::to_string(right) + ".";
  EXPECT_EQ(bptest::read_file(where + "00-attach.dat"), node_block(right));
  EXPECT_EQ(bptest::read_file(where + "00-attach.txt"),
            "Attaching \"" + found + "\" for event \"bad index\".\n");

  // Key 4 exists only with serial 1. The miss is not an error: the call succeeds, returns no user
  // data and attaches a note instead of a node.
  ASSERT_EQ(take_error(bv_bplustree_quarantine_node(event, tree, &kb, 2, log.log(), &user)), "");
  EXPECT_EQ(user, nullptr);
  std::string missing = "B+ tree node containing key (00000004), serial 2. B+ tree node not found while searching.";
  // The note is padded with zero bytes to the node size: 89 characters and 15 zeros make 104.
  EXPECT_EQ(bptest::read_file(where + "01-attach.dat"), missing + Bytes(104 - missing.size(), '\0'));
  EXPECT_EQ(bptest::read_file(where + "01-attach.txt"),
            "Attaching \"" + missing + "\" for event \"bad index\".\n");
  block_t* given = block_create(1);
  EXPECT_BV_ASSERT(take_error(bv_bplustree_quarantine_node(event, tree, &kb, 1, log.log(), &given)),
                   "Output pointer error.");
  block_destroy(given);
  // The event was created from the quarantine, so it is released first.
  bv_quarantine_event_destroy(event, log.log(), nullptr);
  bv_quarantine_destroy(q);
}

TEST_F(BplusVerify, EmptyingTheCachesDropsCleanNodesOnly) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 20; ++k) insert(k);
  bv_bplustree_info full = {};
  bv_bplustree_get_info(tree, &full);
  EXPECT_GT(full.node_cache_memory, 0u);
  bv_bplustree_empty_caches(tree, log.log());
  EXPECT_TRUE(logged("Emptying test tree node caches."));
  bv_bplustree_info empty = {};
  bv_bplustree_get_info(tree, &empty);
  // Zero means that no cached node had to be kept. The verification that follows still counts 20
  // elements, and its extra leaf misses show that it read them back from disk.
  EXPECT_EQ(empty.node_cache_memory, 0u);
  EXPECT_EQ(verify(), 20u);
  bv_bplustree_info after = {};
  bv_bplustree_get_info(tree, &after);
  EXPECT_GT(after.leaf_cache_misses, empty.leaf_cache_misses);
}

}  // namespace
