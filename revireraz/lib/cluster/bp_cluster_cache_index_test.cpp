/*
 * Tests the cluster cache index against real cluster objects and a plain blocklet map from the
 * fakes. Each test creates an index for a few headers, at 11 slots per header, fills it from
 * clusters with hand-picked prefixes, and compares look-ups, pair counts and capacity. Together
 * they cover shared prefixes, refusal when full, and resizing in both directions.
 */
#include "revireraz/lib/cluster/bp_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;

// A hash whose first 8 bytes (the prefix, little-endian) are prefix.
Bytes HashWithPrefix(uint64_t prefix, uint8_t tail) {
  // The tail fills the other 8 bytes. Callers pass the cluster number, so two clusters can share a
  // prefix and still hold different hashes.
  Bytes h(16, tail);
  vvtest::PutLe(h, 0, prefix, 8);
  return h;
}

// Owns one index per test, made by Create. TearDown destroys it before the base fixture goes, and
// skips that when a test made none. The maker is a member because the index goes on using it for
// resizes.
class CacheIndexTest : public vvtest::ClusterFixture {
 protected:
  void TearDown() override {
    if (index_ != nullptr) bp_cluster_cache_index_destroy(index_);
    ClusterFixture::TearDown();
  }
  void Create(uint64_t header_capacity) {
    ASSERT_EQ(bp_cluster_cache_index_create(settings_, states_, log_.log(), header_capacity, &maker_, &index_), nullptr);
  }
  // A cluster with blocklets of these prefixes; references 0 for the
  // unreferenced ones.
  bp_cluster* Cluster(uint32_t number, const std::vector<uint64_t>& prefixes, const std::vector<uint32_t>& references) {
    bp_cluster* c = NewCluster(number);
    Bytes data(8, 'x');
    for (size_t i = 0; i < prefixes.size(); ++i) {
      Bytes hash = HashWithPrefix(prefixes[i], static_cast<uint8_t>(number));
      EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), 8, 8, hash.data(), 0, references[i], nullptr));
    }
    return c;
  }
  // Sorts the result, because the order in which the map reports the clusters of a prefix is not
  // part of what is tested.
  std::vector<uint32_t> Lookup(uint64_t prefix) {
    bv_array* found = bv_array_create(4);
    uint64_t n = bp_cluster_cache_index_lookup(index_, stats_, prefix, found);
    std::vector<uint32_t> out;
    for (uint64_t i = 0; i < n; ++i) out.push_back(*static_cast<uint32_t*>(bv_array_element(found, i)));
    bv_array_destroy(found);
    std::sort(out.begin(), out.end());
    return out;
  }

  vvtest::PlainBlockletMapMaker maker_;
  bp_cluster_cache_index* index_ = nullptr;
};

TEST_F(CacheIndexTest, LooksUpEveryCachedClusterOfAPrefix) {
  Create(2);  // 2 x 11 slots
  EXPECT_EQ(bp_cluster_cache_index_get_capacity(index_), 22u);
  bp_cluster* a = Cluster(3, {10, 20, 30}, {1, 0, 1});
  bp_cluster* b = Cluster(4, {20, 40}, {1, 1});
  // Cluster 3 goes in with all blocklets, so its unreferenced 20 is indexed too: 3 + 2 pairs make
  // the 5 checked below.
  bp_cluster_cache_index_add_cluster(index_, a, true);
  bp_cluster_cache_index_add_cluster(index_, b, false);
  EXPECT_EQ(Lookup(20), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(Lookup(10), (std::vector<uint32_t>{3}));
  // Two look-ups have hit so far. Prefix 20 counts once although it found two clusters, and the
  // miss on 99 adds nothing.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 2);
  EXPECT_EQ(Lookup(99), std::vector<uint32_t>{});
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 2);
  EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 5u);

  // Only prefix 20 of cluster 3 has no references, so 5 pairs become 4; removing cluster 4 then
  // leaves 10 and 30.
  bp_cluster_cache_index_remove_unreferenced(index_, a);
  EXPECT_EQ(Lookup(20), (std::vector<uint32_t>{4}));
  bp_cluster_cache_index_remove_cluster(index_, b);
  EXPECT_EQ(Lookup(20), std::vector<uint32_t>{});
  EXPECT_EQ(Lookup(40), std::vector<uint32_t>{});
  EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 2u);

  // Only the referenced blocklets when asked.
  bp_cluster_cache_index_add_range(index_, a, 0, 3, false);
  EXPECT_EQ(Lookup(20), std::vector<uint32_t>{});
  EXPECT_EQ(Lookup(30), (std::vector<uint32_t>{3}));
}

TEST_F(CacheIndexTest, FullIndexRefusesAdditionsSilentlyAfterOneWarning) {
  Create(1);  // 11 pairs
  bp_cluster* a = Cluster(5, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1, 1, 1, 1, 1, 1});
  bp_cluster* b = Cluster(6, {11, 12, 13, 14, 15}, {1, 1, 1, 1, 1});
  bp_cluster_cache_index_add_cluster(index_, a, true);
  // 8 pairs are held, so 11, 12 and 13 fill the last slots and 14 is refused along with 15.
  bp_cluster_cache_index_add_cluster(index_, b, true);
  EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 11u);
  EXPECT_TRUE(bp_cluster_cache_index_is_full(index_));
  EXPECT_EQ(Lookup(14), std::vector<uint32_t>{});
  // The second attempt is refused at its first blocklet and must not log again.
  bp_cluster_cache_index_add_cluster(index_, b, true);
  EXPECT_EQ(log_.count("Cluster cache index is full."), 1u);
  // Removal still works when full: 11 - 8 leaves the 3 pairs of cluster 6.
  bp_cluster_cache_index_remove_cluster(index_, a);
  EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 3u);
}

TEST_F(CacheIndexTest, ResizeNeverDropsPairs) {
  Create(3);
  bp_cluster* a = Cluster(7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, std::vector<uint32_t>(11, 1));
  bp_cluster* b = Cluster(8, {21, 22, 23, 24, 25}, std::vector<uint32_t>(5, 1));
  bp_cluster_cache_index_add_cluster(index_, a, true);
  bp_cluster_cache_index_add_cluster(index_, b, true);
  ASSERT_EQ(bp_cluster_cache_index_get_count(index_), 16u);
  int made = maker_.made.load();
  // One header would mean 11 slots, but 11 + 5 pairs are held, so the capacity stops at 16.
  // Exactly one new map is made.
  ASSERT_EQ(bp_cluster_cache_index_resize(log_.log(), index_, settings_, states_, 1), nullptr);
  EXPECT_EQ(bp_cluster_cache_index_get_capacity(index_), 16u);
  EXPECT_EQ(maker_.made.load(), made + 1);
  EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 16u);
  EXPECT_EQ(Lookup(23), (std::vector<uint32_t>{8}));
  // Growing follows the headers again: 4 x 11 = 44.
  ASSERT_EQ(bp_cluster_cache_index_resize(log_.log(), index_, settings_, states_, 4), nullptr);
  EXPECT_EQ(bp_cluster_cache_index_get_capacity(index_), 44u);
  // A map that cannot be made leaves the old one in use.
  maker_.fail = true;
  // 5 headers would need 55 slots, which differs from 44, so a new map is really asked for and the
  // failure reached.
  vvtest::Failure f = vvtest::Take(bp_cluster_cache_index_resize(log_.log(), index_, settings_, states_, 5));
  EXPECT_EQ(f.code, 10008);
  EXPECT_EQ(bp_cluster_cache_index_get_capacity(index_), 44u);
  EXPECT_EQ(Lookup(5), (std::vector<uint32_t>{7}));
}

}  // namespace
