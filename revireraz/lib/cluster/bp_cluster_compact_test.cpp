/*
 * Checks how a cluster sheds unused blocklets and how damaged or placeholder blocklets get their
 * data back. The tests build small clusters in memory, add blocklets with chosen reference counts,
 * run compaction, truncation or repair, and compare offsets, modified marks, history and
 * statistics with figures worked out by hand. Those figures rest on one layout rule: an
 * uncompressed blocklet takes its data length plus 4 bytes, and blocklets follow one another in
 * the order they were added. A placeholder takes no room in the body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;
using vvtest::Md5;
using vvtest::PutBytes;
using vvtest::PutLe;
using vvtest::Letters;

class CompactTest : public vvtest::ClusterFixture {
 protected:
  // Returns the blocklet's hash, which tests compare with the history record or use for repair by
  // hash. With 0 references the blocklet is unused from the start, and passing stats_ lets it show
  // in the deleted statistics.
  Bytes Add(bp_cluster* c, const Bytes& data, uint32_t references, uint32_t flags = 0) {
    return AddData(c, data, references, flags, stats_, 0);
  }
  // Returns a copy, so that it can still be compared after compaction has rewritten the body. The
  // length must not exceed the body buffer.
  Bytes BodyPrefix(bp_cluster* c, size_t length) {
    const uint8_t* data = bp_cluster_body_get_data(bp_cluster_get_body(c));
    return Bytes(data, data + length);
  }
};

TEST_F(CompactTest, CompactingAClusterInUseKeepsItAndItsHistory) {
  bp_cluster* c = NewCluster(1);
  Add(c, Letters(30, 1), 1);
  Add(c, Letters(40, 2), 2);
  // Stands for an earlier compaction; this history record must survive a pass that finds nothing
  // to drop.
  bp_cluster_blocklets_add_compacted(bp_cluster_get_blocklets(c), 9, 9, 0, Md5(Letters(9, 9)).data());
  // 78 = (4 + 30) + (4 + 40), both blocklets in full.
  Bytes before = BodyPrefix(c, 78);
  bp_cluster_set_clean(c);
  // Starts at 99 so that the 0 below shows compaction writes the count even when it drops nothing.
  uint64_t freed = 99;
  ASSERT_EQ(bp_cluster_compact(c, stats_, &freed, nullptr), nullptr);
  EXPECT_EQ(freed, 0u);
  EXPECT_EQ(BodyPrefix(c, 78), before);
  EXPECT_EQ(bp_cluster_get_blocklet_info(c, 1).offset, 34u);
  EXPECT_EQ(bp_cluster_get_compacted_count(c), 1u);
  // Both marks are set although the 78 bytes are unchanged, so the marks do not tell whether a
  // blocklet was dropped.
  EXPECT_EQ(bp_cluster_get_modified(c), BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  // A cluster whose body is on disk also records that its body shrank.
  bp_cluster_set_stored_body_size(c, 512);
  bp_cluster_set_clean(c);
  ASSERT_EQ(bp_cluster_compact(c, stats_, &freed, nullptr), nullptr);
  EXPECT_EQ(bp_cluster_get_modified(c),
            BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED | BP_CLUSTER_BODY_SHRUNK);
  // The stored size still describes the body on disk; compaction alone does not change it.
  EXPECT_EQ(bp_cluster_get_stored_body_size(c), 512u);
}

// Within the body (the data in header order, as appends leave it) and from
// a copy of the body: the same result.
TEST_F(CompactTest, CompactionDropsUnusedBlockletsAndMovesTheRestDown) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "from a copy" : "in place");
    // The switch names no cluster, so it is turned off again at the end of each pass.
    bp_cluster_compact_always_copy(copy);
    bp_cluster* c = NewCluster(copy ? 12 : 2);
    Bytes d0 = Letters(30, 1), d1 = Letters(40, 2), d2 = Letters(50, 3);
    Bytes h0 = Add(c, d0, 0);
    Add(c, d1, 1);
    Add(c, d2, 4);
    ASSERT_EQ(Stat(BP_STAT_DELETED_BLOCKLETS), 1);
    // 34 = 4 + 30. The second pass sees the same figures because the first compaction took both
    // statistics back to 0.
    ASSERT_EQ(Stat(BP_STAT_DELETED_BYTES), 34);
    uint64_t freed = 0;
    ASSERT_EQ(bp_cluster_compact(c, stats_, &freed, nullptr), nullptr);
    EXPECT_EQ(freed, 34u);
    EXPECT_EQ(Stat(BP_STAT_DELETED_BLOCKLETS), 0);
    EXPECT_EQ(Stat(BP_STAT_DELETED_BYTES), 0);
    ASSERT_EQ(bp_cluster_get_blocklet_count(c), 2u);
    EXPECT_EQ(bp_cluster_get_blocklet_info(c, 0).offset, 0u);
    // The 40-byte blocklet now takes bytes 0 to 43, so the 50-byte one moves from 78 down to 44.
    EXPECT_EQ(bp_cluster_get_blocklet_info(c, 1).offset, 44u);
    EXPECT_EQ(bp_cluster_get_reference_count(c, 1), 4u);
    Bytes expected = vvtest::PlainElement(d1);
    Bytes e2 = vvtest::PlainElement(d2);
    expected.insert(expected.end(), e2.begin(), e2.end());
    // 44 + 54 = 98 bytes stay in use, and the 34 freed ones up to the old end at 132 hold filler.
    expected.insert(expected.end(), 34, 0xFD);  // past the new end until padded
    EXPECT_EQ(BodyPrefix(c, 132), expected);
    ASSERT_EQ(bp_cluster_get_compacted_count(c), 1u);
    // The dropped blocklet lives on as a history record with its hash, its data length of 30 (not
    // the 34 bytes freed) and two flags it was not added with.
    bp_cluster_blocklet_info history = bp_cluster_get_compacted_info(c, 0);
    EXPECT_EQ(0, std::memcmp(history.hash, h0.data(), 16));
    EXPECT_EQ(history.length, 30u);
    EXPECT_EQ(history.flags, BLOCKLET_CORRUPT | BLOCKLET_COMPACTED);
    Bytes out(64);
    // Reading through the header shows that the new offset and the moved bytes agree.
    EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size()), nullptr);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 50), d2);
    bp_cluster_compact_always_copy(false);
  }
}

TEST_F(CompactTest, SuspectBlockletsSurviveUnlessTheSettingSaysOtherwise) {
  for (int64_t compact_suspects : {0, 1}) {
    // With 0 the unused suspect blocklet stays and nothing is freed; with 1 it is dropped like any
    // unused blocklet and its 4 + 30 bytes are freed.
    bp_settings_set_int(settings_, 171, compact_suspects);
    bp_cluster* c = NewCluster(3);
    Add(c, Letters(30, 1), 0, BLOCKLET_SUSPECT);
    Add(c, Letters(40, 2), 1);
    uint64_t freed = 0;
    ASSERT_EQ(bp_cluster_compact(c, stats_, &freed, nullptr), nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), compact_suspects ? 1u : 2u);
    EXPECT_EQ(freed, compact_suspects ? 34u : 0u);
  }
}

TEST_F(CompactTest, TruncationCutsAnUnusedTailFromTheHeaderOnly) {
  bp_cluster* source = NewCluster(4);
  Add(source, Letters(30, 1), 1);
  Bytes p = Md5(Letters(22, 9));
  ASSERT_TRUE(bp_cluster_add_placeholder_blocklet(source, nullptr, 22, p.data(), false, 3));
  // Three unused blocklets of 4 + 20 bytes form the tail. The body end is 34 + 72 = 106 before the
  // cut and 34 after it, as the placeholder adds nothing.
  for (uint8_t i = 0; i < 3; ++i) Add(source, Letters(20, static_cast<uint8_t>(10 + i)), 0);
  bp_cluster_pad_body(source);
  Bytes record = vvtest::SerialiseRecord(source);
  // Loaded from the header part of the record alone, because truncation has to work without the
  // body in memory.
  bp_cluster* c = NewCluster(1, false);
  ASSERT_EQ(bp_cluster_load_header(c, record.data()), nullptr);
  bp_cluster_set_stored_body_size(c, 512);
  bp_cluster_blocklets_set_new_corruption(bp_cluster_get_blocklets(c), true);  // not yet reported
  ASSERT_TRUE(bp_cluster_can_truncate(c));
  uint64_t freed = 0;
  ASSERT_EQ(bp_cluster_truncate(c, stats_, &freed, nullptr), nullptr);
  EXPECT_EQ(freed, 72u);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  EXPECT_EQ(bp_cluster_get_compacted_count(c), 3u);
  EXPECT_EQ(bp_cluster_get_body_end(c), 34u);
  EXPECT_EQ(bp_cluster_get_blocklet_info(c, 1).serialised_length, 0u);  // the placeholder stays
  // The body mark stays clear: no body byte moved, so just the header has to be written.
  EXPECT_EQ(bp_cluster_get_modified(c), BP_CLUSTER_HEADER_MODIFIED);
  EXPECT_FALSE(bp_cluster_is_complete(c));
  EXPECT_EQ(bp_cluster_get_stored_body_size(c), 512u);
  EXPECT_TRUE(bp_cluster_take_new_corruption(c));  // still to be reported
  // The last blocklet is now the placeholder with 3 references, so there is no unused tail left to
  // cut.
  EXPECT_FALSE(bp_cluster_can_truncate(c));

  struct Case {
    const char* name;
    std::vector<uint32_t> references;
    bool can;
  };
  // What counts is an unbroken run of unused blocklets at the end. In {1, 0, 1} a used blocklet
  // follows the unused one, so freeing its room would mean moving data, which is compaction's
  // work.
  const Case cases[] = {{"no unused blocklet", {1, 1}, false},
                        {"used after unused", {1, 0, 1}, false},
                        {"unused tail", {1, 1, 0, 0}, true},
                        {"all unused", {0, 0}, true}};
  uint32_t number = 20;
  for (const Case& k : cases) {
    bp_cluster* t = NewCluster(number++);
    uint8_t seed = 40;
    for (uint32_t r : k.references) Add(t, Letters(20, seed++), r);
    // Clears marks from the adds, since a modified body would hide the effect of the reference
    // counts.
    bp_cluster_set_clean(t);
    EXPECT_EQ(bp_cluster_can_truncate(t), k.can) << k.name;
    // A modified body rules truncation out even for the cases with an unused tail.
    bp_cluster_set_modified(t, BP_CLUSTER_BODY_MODIFIED);
    EXPECT_FALSE(bp_cluster_can_truncate(t)) << k.name;
  }
}

TEST_F(CompactTest, RepairWritesGoodDataBackOrSaysWhyNot) {
  bp_cluster* c = NewCluster(5);
  Bytes d0 = Letters(40, 1), d1 = Letters(50, 2);
  Add(c, d0, 1);
  Bytes h1 = Add(c, d1, 1);
  uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  // Blocklet 1 starts at 44 = 4 + 40. Past its 4 leading bytes, this flips one bit in data byte 7,
  // so the data no longer matches its hash.
  body[44 + 4 + 7] ^= 0x20;
  Bytes out(64);
  ASSERT_EQ(vvtest::Take(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size())).code, 6);
  uint32_t n = 1;
  EXPECT_TRUE(bp_cluster_repair_blocklet(c, log_.log(), &n, d1.data(), 50));
  // The blocklet already has its room in the body, so it is repaired in place and keeps its index,
  // unlike a placeholder.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size()), nullptr);
  EXPECT_EQ(log_.count("Repaired blocklet in cluster 5."), 1u);
  EXPECT_EQ(log_.count("Repaired all referenced blocklets in cluster 5."), 1u);
  // Data of another length than the recorded 50 is a caller's mistake and stops the process
  // instead of returning false.
  EXPECT_BV_ASSERT(bp_cluster_repair_blocklet(c, nullptr, &n, d1.data(), 49), "Length is different!");

  // Repair by hash: a sound blocklet needs nothing; an unknown one is gone.
  int64_t found = -2;
  bool repaired = false;
  bp_cluster_repair_blocklet_by_hash(c, log_.log(), &found, h1.data(), d1.data(), 50, &repaired);
  EXPECT_TRUE(repaired);
  EXPECT_EQ(found, 1);
  Bytes unknown = Md5(Letters(50, 77));
  bp_cluster_repair_blocklet_by_hash(c, log_.log(), &found, unknown.data(), d1.data(), 50, &repaired);
  EXPECT_FALSE(repaired);
  EXPECT_EQ(found, -1);
  EXPECT_EQ(log_.count("Failed to repair blocklet in cluster 5. The corrupt blocklet went missing after compaction. "
                       "Internal reference #1CACE048."),
            1u);
}

TEST_F(CompactTest, PlaceholderRepairAppendsAtTheEndWhenThereIsRoom) {
  bp_cluster* c = NewCluster(6);
  Bytes dp = Letters(100, 5);
  Bytes hp = Md5(dp);
  Add(c, Letters(192, 1), 1);
  ASSERT_TRUE(bp_cluster_add_placeholder_blocklet(c, nullptr, 100, hp.data(), false, 2));
  Add(c, Letters(192, 2), 1);
  Add(c, Letters(192, 3), 1);
  Add(c, Letters(192, 4), 1);  // body end 784
  // The answer is 1 when the data fits as the body stands, 2 when it fits after compaction and 0
  // when it does not fit. Here 784 + 104 = 888 fits.
  EXPECT_EQ(bp_cluster_check_repair_space(c, 1, 100), 1);
  EXPECT_EQ(bp_cluster_check_repair_space(c, 0, 100), 1);  // not a placeholder
  uint32_t n = 1;
  ASSERT_TRUE(bp_cluster_repair_blocklet(c, log_.log(), &n, dp.data(), 100));
  // The placeholder record leaves index 1, the three after it move down by one, and the repaired
  // blocklet becomes the last of five. A caller must go on with the updated n.
  EXPECT_EQ(n, 4u);
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 4);
  EXPECT_EQ(info.offset, 784u);
  EXPECT_EQ(info.serialised_length, 104u);
  EXPECT_EQ(info.reference_count, 2u);
  Bytes out(128);
  EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 4, out.data(), out.size()), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), dp);

  // Without room the placeholder stays where it is and the repair fails.
  bp_cluster* full = NewCluster(7);
  Add(full, Letters(192, 1), 1);
  ASSERT_TRUE(bp_cluster_add_placeholder_blocklet(full, nullptr, 100, hp.data(), false, 2));
  for (uint8_t i = 2; i < 6; ++i) Add(full, Letters(192, i), i == 2 ? 0 : 1);  // body end 980
  // 980 + 104 = 1084 is too much, but dropping unused blocklet 2 would free 196 bytes, and 784 +
  // 104 = 888 fits.
  EXPECT_EQ(bp_cluster_check_repair_space(full, 1, 100), 2);  // fits once compacted
  n = 1;
  EXPECT_FALSE(bp_cluster_repair_blocklet(full, log_.log(), &n, dp.data(), 100));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(bp_cluster_get_blocklet_info(full, 1).serialised_length, 0u);
  EXPECT_EQ(log_.count("Failed to repair blocklet in cluster 7. Cluster body 7 does not have space to repair "
                       "placeholder blocklet."),
            1u);
  // With blocklet 2 in use again compaction has nothing to free, so the answer falls from 2 to 0.
  bp_cluster_set_blocklet_reference_count(full, nullptr, nullptr, 2, 1, nullptr);
  EXPECT_EQ(bp_cluster_check_repair_space(full, 1, 100), 0);
}

TEST_F(CompactTest, CompressedPlaceholderIsRepairedByBuildingTheClusterAgain) {
  bp_settings_t* s = vvtest::TinySettings();
  bp_settings_set_int(s, 5, 7);
  bp_states* states = bp_states_create();
  bp_cluster* c = bp_cluster_create(8, true, s, states);
  Bytes d0 = Letters(120, 1);
  Bytes periodic(160);
  // Eight letters repeated 20 times, so that the data compresses well.
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>("mnopqrst"[i % 8]);
  Bytes h0 = Md5(d0), hp = Md5(periodic);
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, d0.data(), 120, 120, h0.data(), 0, 1, nullptr));
  bp_cluster_blocklet_info placeholder;
  placeholder.length = 160;
  placeholder.input_length = 160;
  placeholder.reference_count = 3;
  placeholder.flags = BLOCKLET_COMPRESSED;
  std::memcpy(placeholder.hash, hp.data(), 16);
  // The record brings lengths, hash, reference count and the compressed flag but no data; the
  // repaired blocklet must still show that flag and count.
  ASSERT_TRUE(bp_cluster_add_placeholder_record(c, nullptr, placeholder));
  Bytes d2 = Letters(60, 2), h2 = Md5(d2);
  ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, d2.data(), 60, 60, h2.data(), 0, 1, nullptr));
  EXPECT_EQ(bp_cluster_check_repair_space(c, 1, 160), 1);
  uint32_t n = 1;
  ASSERT_TRUE(bp_cluster_repair_blocklet(c, nullptr, &n, periodic.data(), 160));
  EXPECT_EQ(n, 2u);
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 2);
  EXPECT_TRUE(info.flags & BLOCKLET_COMPRESSED);
  EXPECT_FALSE(info.flags & BLOCKLET_CORRUPT);
  EXPECT_EQ(info.reference_count, 3u);
  // 188 = (4 + 120) + (4 + 60): the repaired blocklet goes after the two that have data.
  EXPECT_EQ(info.offset, 188u);
  Bytes out(200);
  // The neighbours are read too, since building the cluster again touches them. The last pass
  // leaves blocklet 2, the repaired one, in out for the comparison below.
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, i, out.data(), out.size()), nullptr) << i;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 160), periodic);
  EXPECT_EQ(bp_cluster_get_corrupt_count(c), 0u);
  // The cluster was made with these states and settings, so it goes before them.
  bp_cluster_destroy(c);
  bp_states_destroy(states);
  bp_settings_destroy(s);
}

}  // namespace
