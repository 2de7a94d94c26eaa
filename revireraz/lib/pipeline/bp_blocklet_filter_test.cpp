// The blocklet filter: its sizes for the worked figures, which hash bytes
// choose the bits, clusters outside the filter, BLOBs and partial BLOBs,
// and reference counts corrected on real clusters.
#include "revireraz/lib/pipeline/bp_blocklet_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_fixture.h"

namespace {

using vvtest::Bytes;

// Each byte depends only on the seed and its position, modulo 256, so a shorter width gives a
// prefix of the longer hash. Hash(1) begins 34, 51, 68.
Bytes Hash(uint8_t seed, size_t width = 20) {
  Bytes h(width);
  for (size_t i = 0; i < width; ++i) h[i] = static_cast<uint8_t>(seed * 31 + i * 17 + 3);
  return h;
}

// A BLOB whose blocklet list the test fills.
class ListBlob : public bp::FilterBlob {
 public:
  ListBlob() : list_(bp_blob_blocklet_list_create(20, true)) {}
  ~ListBlob() override { bp_blob_blocklet_list_destroy(list_); }
  error_stack* read_blocklets(bv_log*, Reader read, void* context) override {
    // Counted so that tests can tell whether a rebuild visited this BLOB.
    ++reads;
    return read(context, list_);
  }
  void Add(const Bytes& hash, uint32_t cluster) {
    bp_blob_blocklet_list_append(list_, offset_, hash.data(), hash.size(), cluster, 0, 10, 10, 0);
    // Moves on by the length just appended, so entries lie end to end at 0, 10, 20 and so on.
    offset_ += 10;
  }
  // Uses cluster 0, which AddList skips.
  void AddPattern(uint32_t pattern) {
    bp_blob_blocklet_list_append(list_, offset_, Bytes(20, 0).data(), 20, 0, pattern, 10, 10,
                                 BP_BLOB_BLOCKLET_PATTERN);
    offset_ += 10;
  }
  int reads = 0;

 private:
  bp_blob_blocklet_list* list_;
  uint64_t offset_ = 0;
};

class BlockletFilterTest : public vvtest::ClusterFixture {
 protected:
  void TearDown() override {
    // Accepts a null filter, so a test that never creates one still tears down.
    bp_blocklet_filter_destroy(filter_);
    vvtest::ClusterFixture::TearDown();
  }
  void Rebuild(const std::vector<uint32_t>& clusters) {
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(bp_blocklet_filter_rebuild(filter_, clusters.data(), clusters.size(), 4, nullptr), nullptr);
  }
  bool May(const Bytes& hash, uint32_t cluster) {
    return bp_blocklet_filter_may_contain(filter_, hash.data(), hash.size(), cluster);
  }
  bp_blocklet_filter* filter_ = nullptr;
};

TEST_F(BlockletFilterTest, SizesOfTheWorkedFigures) {
  struct Case {
    uint64_t clusters, per_cluster, entries, bits;
  } cases[] = {
      {1000, 250, 128, 13678},  // 7 x ceil(250000 / 128)
      {100, 10, 100, 70},       // 7 x ceil(1000 / 100)
      {129, 1, 128, 14},        // 7 x ceil(129 / 128)
      {3, 5, 3, 35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    // Starting from 0 clusters makes each rebuild grow the table as well.
    bp_blocklet_filter* f = bp_blocklet_filter_create(0, c.per_cluster);
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < c.clusters; ++i) numbers.push_back(i + 1);
    ASSERT_EQ(bp_blocklet_filter_rebuild(f, numbers.data(), numbers.size(), 4, nullptr), nullptr);
    EXPECT_EQ(bp_blocklet_filter_entry_count(f), c.entries);
    EXPECT_EQ(bp_blocklet_filter_bitmap_bits(f), c.bits);
    bp_blocklet_filter_destroy(f);
  }
  // Without a list: clusters 0 .. largest - 1 of what came before.
  filter_ = bp_blocklet_filter_create(10, 250);
  Rebuild({5, 6, 7});
  ASSERT_EQ(bp_blocklet_filter_rebuild(filter_, nullptr, 0, 0, nullptr), nullptr);
  // The three-cluster rebuild did not lower the largest count of 10, so clusters 0 to 9 get an
  // entry each, sized 7 x ceil(2500 / 10) = 1750 bits.
  EXPECT_EQ(bp_blocklet_filter_entry_count(filter_), 10u);
  EXPECT_EQ(bp_blocklet_filter_bitmap_bits(filter_), 7u * 250u);
  // Elements may be wider than the number.
  struct Wide {
    uint32_t number;
    uint32_t other;
  } wide[2] = {{40, 99}, {41, 99}};
  // The 8-byte stride steps over the second field. Cluster 99 is thus never entered, and asking
  // about it gives true.
  ASSERT_EQ(bp_blocklet_filter_rebuild(filter_, wide, 2, sizeof(Wide), nullptr), nullptr);
  Bytes h = Hash(1);
  EXPECT_TRUE(May(h, 99));   // outside the filter
  EXPECT_FALSE(May(h, 40));  // in it, nothing added
  EXPECT_BV_ASSERT(Rebuild({1, 2, 1}), "Duplicate cluster number");
}

TEST_F(BlockletFilterTest, TheFirstSixteenHashBytesChooseTheBits) {
  // One cluster of 4096 blocklets gets 28672 bits, of which this test sets at most five. The
  // expected misses rely on a moved bit not landing on a set one, which is unlikely in so sparse a
  // bitmap and repeatable with fixed hashes.
  filter_ = bp_blocklet_filter_create(1, 4096);
  Rebuild({9});
  Bytes h = Hash(7);
  bp_blocklet_filter_add_hash(filter_, h.data(), h.size(), 9);
  EXPECT_TRUE(May(h, 9));
  EXPECT_TRUE(May(Hash(7, 16), 9));  // the same first 16 bytes
  // A changed byte inside the words at offsets 0, 2, 5 and 8 moves a bit;
  // one past byte 15 does not.
  struct Case {
    size_t byte;
    bool may;
  } cases[] = {{0, false}, {1, false}, {4, false}, {6, false}, {12, false}, {15, false}, {16, true}, {19, true}};
  // Bytes 0 and 1 lie only in the first word and byte 15 only in the last, while byte 6 lies in
  // three and byte 12 in two. One moved bit is enough for a miss, because all four must be set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    Bytes other = h;
    other[c.byte] ^= 0x5a;
    EXPECT_EQ(May(other, 9), c.may);
  }
  EXPECT_BV_ASSERT(bp_blocklet_filter_add_hash(filter_, h.data(), 15, 9), "Hash width is too small.");
  EXPECT_BV_ASSERT(May(Bytes(8, 1), 9), "Hash width is too small.");
}

TEST_F(BlockletFilterTest, BlobsAndPartialBlobs) {
  filter_ = bp_blocklet_filter_create(4, 64);
  ListBlob stored, partial;
  // The order of clusters 1, 1, 0, 2, 50 takes AddList through a run of two, a skipped pattern, a
  // change to another entry and a cluster it cannot find.
  stored.Add(Hash(1), 1);
  stored.Add(Hash(2), 1);
  stored.AddPattern(0);
  stored.Add(Hash(3), 2);
  stored.Add(Hash(4), 50);  // a cluster outside the filter: skipped
  partial.Add(Hash(5), 2);
  bp_blocklet_filter_add_partial(filter_, &partial);
  Rebuild({1, 2, 3});
  // The rebuild itself read the listed BLOB, without a separate add.
  EXPECT_EQ(partial.reads, 1);
  ASSERT_EQ(bp_blocklet_filter_add_blob(filter_, &stored, nullptr), nullptr);
  EXPECT_TRUE(May(Hash(1), 1));
  EXPECT_TRUE(May(Hash(2), 1));
  EXPECT_TRUE(May(Hash(3), 2));
  EXPECT_TRUE(May(Hash(5), 2));
  // Three clusters get three separate entries, so a hash added under cluster 2 leaves cluster 1's
  // bitmap alone. Had they shared an entry, this could be true.
  EXPECT_FALSE(May(Hash(3), 1));  // stored, but in another cluster
  EXPECT_FALSE(May(Hash(1), 3));
  bp_blocklet_filter_remove_partial(filter_, &partial);
  // Clears all bits, and with the partial BLOB off the list nothing puts its hash back, so its
  // read count stays at 1.
  Rebuild({1, 2, 3});
  EXPECT_EQ(partial.reads, 1);
  EXPECT_FALSE(May(Hash(5), 2));
}

TEST_F(BlockletFilterTest, ApplyingCorrectsReferenceCounts) {
  filter_ = bp_blocklet_filter_create(3, 16);
  bp_cluster* referenced = NewCluster(1);
  bp_cluster* unreferenced = NewCluster(2);
  bp_cluster* outside = NewCluster(3);
  std::vector<Bytes> hashes;
  const uint32_t counts[4] = {3, 0, 1, 0};
  // Starting counts of 3, 0, 1 and 0 cover each pairing of used or unused with zero or nonzero
  // once hashes 0 and 1 are added.
  for (uint8_t i = 0; i < 4; ++i) hashes.push_back(AddData(referenced, vvtest::Periodic(70, i + 1), counts[i]));
  for (uint8_t i = 0; i < 3; ++i) AddData(unreferenced, vvtest::Periodic(70, i + 10), i);
  for (uint8_t i = 0; i < 2; ++i) AddData(outside, vvtest::Periodic(70, i + 20), 2);
  Rebuild({1, 2});
  // BLOBs use blocklets 0 and 1 of cluster 1; nothing of cluster 2.
  bp_blocklet_filter_add_hash(filter_, hashes[0].data(), 16, 1);
  // A width of 16 is the smallest accepted and is enough, as later bytes choose no bits.
  bp_blocklet_filter_add_hash(filter_, hashes[1].data(), 16, 1);

  for (bp_cluster* c : {referenced, unreferenced, outside}) bp_blocklet_filter_apply_to_cluster(filter_, c, stats_, nullptr);
  auto counts_of = [](bp_cluster* c) {
    std::vector<uint32_t> out;
    for (uint32_t n = 0; n < bp_cluster_get_blocklet_count(c); ++n) out.push_back(bp_cluster_get_reference_count(c, n));
    return out;
  };
  // Blocklet 0 is in use and keeps its 3, blocklet 1 is raised from 0 to 1, blocklet 2 drops from
  // 1 to 0, and blocklet 3 already agrees.
  EXPECT_EQ(counts_of(referenced), (std::vector<uint32_t>{3, 1, 0, 0}));
  // Cluster 2 is in the filter but its own bit was never set, so the counts 0, 1 and 2 all end at
  // 0.
  EXPECT_EQ(counts_of(unreferenced), (std::vector<uint32_t>{0, 0, 0}));
  // Cluster 3 was left out of the rebuild, so its counts stay as they were.
  EXPECT_EQ(counts_of(outside), (std::vector<uint32_t>{2, 2}));
}

}  // namespace
