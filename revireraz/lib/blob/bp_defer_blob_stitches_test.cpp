/*
 * Tests the deferred stitch registry through its public calls: order within a tag, refusal when
 * frames or tag slots run out, and the stops on misuse. The Registry helper makes 20-byte tags by
 * repeating one byte and empties the registry on scope exit, since destroying a non-empty one
 * stops the process.
 */
#include "revireraz/lib/blob/bp_defer_blob_stitches.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

constexpr uint64_t kWidth = 20;

// The constant below registers this during static initialization, so googletest runs SetUp before
// the first test.
class CoreInit : public ::testing::Environment {
 public:
  void SetUp() override { bv_test_core_init(); }
};
::testing::Environment* const kCoreInit = ::testing::AddGlobalTestEnvironment(new CoreInit);

std::vector<uint8_t> tag(uint8_t n) { return std::vector<uint8_t>(kWidth, n); }

using Stitch = std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>;

struct Registry {
  bp_defer_blob_stitches_t* r;
  Registry(uint64_t sources, uint64_t stitches) : r(bp_defer_blob_stitches_create(sources, stitches, kWidth)) {}
  ~Registry() {
    bp_defer_blob_stitches_clear(r);
    bp_defer_blob_stitches_destroy(r);
  }
  // length defaults to 1 because a zero length stops the process.
  bool add(uint8_t t, uint64_t source, uint64_t target = 0, uint64_t length = 1, uint8_t flag = 0) {
    std::vector<uint8_t> x = tag(t);
    return bp_defer_blob_stitches_add(r, x.data(), kWidth, source, target, length, flag);
  }
  // Removes until the tag has no stitch left, so the result is in removal order and an unknown tag
  // gives an empty vector.
  std::vector<Stitch> drain(uint8_t t) {
    std::vector<uint8_t> x = tag(t);
    std::vector<Stitch> out;
    Stitch s;
    while (bp_defer_blob_stitches_remove(r, x.data(), kWidth, &std::get<0>(s), &std::get<1>(s), &std::get<2>(s),
                                         &std::get<3>(s)))
      out.push_back(s);
    return out;
  }
  bool contains(uint8_t t) {
    std::vector<uint8_t> x = tag(t);
    return bp_defer_blob_stitches_contains(r, x.data(), kWidth);
  }
};

TEST(DeferBlobStitches, StitchesOfATagComeBackInTheOrderAdded) {
  Registry g(4, 8);
  EXPECT_TRUE(g.add(1, 100, 0, 10, 7));
  // A stitch of another tag sits between those of tag 1, and the source offsets 100, 300, 200 are
  // not ascending, so the result shows insertion order and not sorting.
  EXPECT_TRUE(g.add(2, 5, 1, 2, 0));
  EXPECT_TRUE(g.add(1, 300, 10, 20, 1));
  EXPECT_TRUE(g.add(1, 200, 30, 5, 0));
  EXPECT_TRUE(g.contains(1));
  EXPECT_FALSE(g.contains(3));
  EXPECT_EQ(g.drain(1), (std::vector<Stitch>{{100, 0, 10, 7}, {300, 10, 20, 1}, {200, 30, 5, 0}}));
  EXPECT_FALSE(g.contains(1));
  // Only tag 2 is left for the first-tag walk.
  std::vector<uint8_t> first(kWidth);
  ASSERT_TRUE(bp_defer_blob_stitches_first_tag(g.r, first.data()));
  EXPECT_EQ(first, tag(2));
  EXPECT_EQ(g.drain(2), (std::vector<Stitch>{{5, 1, 2, 0}}));
  EXPECT_FALSE(bp_defer_blob_stitches_first_tag(g.r, first.data()));
  // An absent tag: nothing.
  EXPECT_EQ(g.drain(9), std::vector<Stitch>{});
}

TEST(DeferBlobStitches, FullRegistriesRefuseAndChangeNothing) {
  {
    // The table has room for four tags here, yet the first add finds no frame.
    Registry none(4, 0);
    EXPECT_FALSE(none.add(1, 0));
    EXPECT_FALSE(none.contains(1));
  }
  Registry g(2, 3);
  EXPECT_TRUE(g.add(1, 1));
  EXPECT_TRUE(g.add(2, 2));
  // Two source tags is the table's maximum; a tag already present still fits.
  EXPECT_FALSE(g.add(3, 3));
  EXPECT_FALSE(g.contains(3));
  // This takes the third and last frame, so the next add fails for want of a frame although tag 2
  // is present.
  EXPECT_TRUE(g.add(1, 4));
  EXPECT_EQ(bp_defer_blob_stitches_count(g.r), 3u);
  // No frame left.
  EXPECT_FALSE(g.add(2, 5));
  EXPECT_EQ(bp_defer_blob_stitches_count(g.r), 3u);
  uint64_t a = 0, b = 0, c = 0;
  uint8_t f = 0;
  std::vector<uint8_t> two = tag(2);
  // Tag 2 had one stitch, so taking it out frees both a frame and one of the two tag slots.
  ASSERT_TRUE(bp_defer_blob_stitches_remove(g.r, two.data(), kWidth, &a, &b, &c, &f));
  EXPECT_EQ(a, 2u);
  // Frame and table slot free again: a new tag fits.
  EXPECT_TRUE(g.add(3, 6));
  EXPECT_EQ(g.drain(1), (std::vector<Stitch>{{1, 0, 1, 0}, {4, 0, 1, 0}}));
  bp_defer_blob_stitches_clear(g.r);
  EXPECT_EQ(bp_defer_blob_stitches_count(g.r), 0u);
  EXPECT_FALSE(g.contains(3));
}

TEST(DeferBlobStitches, MisuseStopsTheProcess) {
  Registry g(2, 2);
  std::vector<uint8_t> shorter(kWidth - 1, 1);
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_add(g.r, shorter.data(), kWidth - 1, 0, 0, 1, 0), "Invalid BLOB tag width.");
  EXPECT_BV_ASSERT(g.add(1, 0, 0, 0), "Invalid length.");
  // Built without the helper, because the test has to call destroy while a stitch is still held.
  bp_defer_blob_stitches_t* kept = bp_defer_blob_stitches_create(1, 1, kWidth);
  std::vector<uint8_t> one = tag(1);
  ASSERT_TRUE(bp_defer_blob_stitches_add(kept, one.data(), kWidth, 0, 0, 1, 0));
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_destroy(kept),
                   "Destroying bp_defer_blob_stitches_t with 1 BLOB(s) that have deferred stitches.");
  bp_defer_blob_stitches_clear(kept);
  bp_defer_blob_stitches_destroy(kept);
}

}  // namespace
