// Kept buffers: a taker gets the smallest kept buffer that fits, at most
// the given number are kept, and new ones are whole huge-page frames so
// that their first use faults in huge pages instead of every 4 KiB page.
#include "revireraz/lib/bp_kept_buffers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_map_test_util.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

class KeptBuffers : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

TEST_F(KeptBuffers, NewBuffersAreWholeHugePageFrames) {
  // Capacity: 2 MiB frames less the 4 KiB the data starts into the first,
  // never fewer than two frames.
  struct Case {
    uint64_t size;
    uint64_t capacity;
  } cases[] = {
      {1, 4 * kMiB - 4096},
      {1100000, 4 * kMiB - 4096},
      {4 * kMiB - 4096, 4 * kMiB - 4096},
      {4 * kMiB - 4095, 6 * kMiB - 4096},
      {9 * kMiB, 10 * kMiB - 4096},
  };
  for (const Case& c : cases) {
    auto* b = static_cast<uint8_t*>(bp_kept_buffers::make(c.size));
    ASSERT_NE(b, nullptr) << c.size;
    EXPECT_EQ(mem_aligned_length(b), c.capacity) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u) << c.size;
    for (uint64_t at : {uint64_t{0}, c.capacity / 2, c.capacity - 4096})
      EXPECT_TRUE(vvtest::marked_huge(b + at)) << c.size << " at " << at;
    std::memset(b, 0x5a, c.capacity);
    mem_aligned_free(b);
  }
  EXPECT_EQ(bp_kept_buffers::make(UINT64_MAX - 10), nullptr);
}

TEST_F(KeptBuffers, TakersOfOtherSizesFindAKeptBuffer) {
  bp_kept_buffers kept(2);
  void* first = bp_kept_buffers::make(1100000);
  void* second = bp_kept_buffers::make(5 * kMiB);
  void* third = bp_kept_buffers::make(1);
  kept.give_back(first);
  kept.give_back(second);
  kept.give_back(third);  // beyond the two kept: freed
  EXPECT_EQ(kept.take(3 * kMiB), first) << "a range a little larger than the first still fits";
  EXPECT_EQ(kept.take(3 * kMiB), second);
  EXPECT_EQ(kept.take(1), nullptr);
  EXPECT_EQ(kept.take(1, 8 * kMiB), nullptr);
  kept.give_back(second);
  EXPECT_EQ(kept.take(1, 4 * kMiB), nullptr) << "larger than the taker allows";
  EXPECT_EQ(kept.release(), 6 * kMiB - 4096);
  mem_aligned_free(first);
}

TEST_F(KeptBuffers, ALargerBufferGivenBackTakesTheSmallestOnesPlace) {
  // Takers that grow (a filling cluster's write copies) outgrow what they
  // gave back first; with every place held by those, the newer, larger
  // buffers must still be kept.
  bp_kept_buffers kept(2);
  void* small = bp_kept_buffers::make(1);         // 4 MiB less 4 KiB
  void* middle = bp_kept_buffers::make(5 * kMiB);  // 6 MiB less 4 KiB
  void* large = bp_kept_buffers::make(7 * kMiB);   // 8 MiB less 4 KiB
  kept.give_back(middle);
  kept.give_back(small);
  kept.give_back(large);  // small is freed
  EXPECT_EQ(kept.take(1, 5 * kMiB), nullptr) << "the small buffer is gone";
  EXPECT_EQ(kept.take(7 * kMiB), large);
  kept.give_back(large);
  void* same = bp_kept_buffers::make(5 * kMiB);
  kept.give_back(same);  // no larger than the smallest kept: freed itself
  EXPECT_EQ(kept.release(), (6 + 8) * kMiB - 2 * 4096);
}

}  // namespace
