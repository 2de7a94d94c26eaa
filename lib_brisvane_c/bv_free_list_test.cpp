/*
 * Exercises the free list through its public functions: sizes and the byte image, stack
 * operations, misuse, and balancing with an overflow. Expected images are laid out by local
 * helpers, so serialising and deserialising are compared with the layout and not just with each
 * other. Lists registered with keep are destroyed when the test ends, and take turns a returned
 * error into text and frees it. Expected entries are listed from the bottom of the stack up.
 */
#include "lib_brisvane_c/bv_free_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FreeListTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
  void TearDown() override {
    // Runs even when an ASSERT leaves a test early. A test must not destroy a kept list itself.
    for (bv_free_list* l : lists_) bv_free_list_destroy(l);
  }
  bv_free_list* keep(bv_free_list* l) {
    lists_.push_back(l);
    return l;
  }
  // Slot 0 is the oldest entry, so the last element is the one the next pop returns.
  static std::vector<uint64_t> entries(const bv_free_list* l) {
    std::vector<uint64_t> e;
    for (uint32_t i = 0; i < bv_free_list_active_count(l); ++i) e.push_back(bv_free_list_entry(l, i));
    return e;
  }
  std::vector<bv_free_list*> lists_;
};

// Byte i gets the bits from 8 * i up, so 0x0102 with width 2 becomes 02 01. The vector is not
// grown; the caller sizes it first.
void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An image written field by field from the layout.
Bytes image(size_t size, uint32_t capacity, uint32_t active, uint64_t overflow, uint32_t overflow_capacity,
            uint32_t overflow_active, std::vector<uint64_t> slots) {
  // Nothing ties the slots to the active count or the capacity, which lets a test build
  // contradictory images. The size must cover 24 + 8 * slots.size() bytes.
  Bytes b(size, 0);
  put_le(b, 0, capacity, 4);
  put_le(b, 4, active, 4);
  put_le(b, 8, overflow, 8);
  put_le(b, 16, overflow_capacity, 4);
  put_le(b, 20, overflow_active, 4);
  for (size_t i = 0; i < slots.size(); ++i) put_le(b, 24 + 8 * i, slots[i], 8);
  return b;
}

// Takes ownership of the error; success gives an empty text. A message added later comes first, as
// the expected strings below show.
std::string take(error_stack* error) {
  if (error == nullptr) return "";
  std::string text = std::to_string(errstack_code(error)) + ": " + errstack_to_text(error, kErrstackSingleLine);
  errstack_destroy(error);
  return text;
}

// ---- Sizes and the byte image ----

TEST_F(FreeListTest, CapacityFollowsTheBlockSize) {
  // (4096 - 24) / 8 is 509 and (56 - 24) / 8 is 4.
  EXPECT_EQ(bv_free_list_capacity(keep(bv_free_list_create_for_size(4096, 1, 100))), 509u);
  EXPECT_EQ(bv_free_list_capacity(keep(bv_free_list_create_for_size(56, 1, 100))), 4u);
  EXPECT_BV_ASSERT(keep(bv_free_list_create_for_size(55, 1, 100)), "Buffer too small.");
}

TEST_F(FreeListTest, ImageOfThreeEntriesInA4096ByteBlock) {
  // The five-byte highest index makes the byte order visible; it and 2 are also the two ends of
  // the allowed range.
  bv_free_list* l = keep(bv_free_list_create_for_size(4096, 2, 0x0102030405ull));
  bv_free_list_push(l, 0x0102030405ull);
  bv_free_list_push(l, 7);
  bv_free_list_push(l, 2);
  // Prefilled with a nonzero pattern, so any byte that serialising did not write or clear would
  // show up.
  Bytes block(4096, 0xEE);
  block_t d = {block.data(), block.size()};
  bv_free_list_serialise(l, &d);
  Bytes expected = {0xFD, 0x01, 0, 0,  3, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
                    0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0,  7, 0, 0, 0, 0, 0, 0, 0,  2, 0, 0, 0, 0, 0, 0, 0};
  expected.resize(4096, 0);  // 48 bytes of fields and entries, 4048 zeros
  EXPECT_EQ(block, expected);
  bv_free_list* back = nullptr;
  ASSERT_EQ(take(bv_free_list_deserialise(&back, &d, 2, 0x0102030405ull)), "");
  keep(back);
  EXPECT_EQ(entries(back), entries(l));
  EXPECT_EQ(bv_free_list_capacity(back), 509u);
  EXPECT_EQ(bv_free_list_get_overflow_index(back), 0u);
}

TEST_F(FreeListTest, CorruptImagesAreRefusedWith501) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // The allowed range is 10 to 100. Five slots need 24 + 40 = 64 bytes, more than the 56 given. In
  // the pair 10, 9 the first sits on the lower bound and passes, so the second causes the error.
  const Case cases[] = {
      {"overflow above the range", image(56, 4, 0, 101, 4, 0, {}), "501: Overflow index too big."},
      {"overflow below the range", image(56, 4, 0, 9, 4, 0, {}), "501: Overflow index too small."},
      {"more entries than slots", image(56, 4, 5, 0, 0, 0, {}), "501: Free list creation failed, length error."},
      {"slots past the block", image(56, 5, 0, 0, 0, 0, {}), "501: Free list creation failed, length error."},
      {"overflow counts", image(56, 4, 0, 20, 2, 3, {}), "501: Free list creation failed, length error."},
      {"entry too low", image(56, 4, 2, 0, 0, 0, {10, 9}),
       "501: Free list creation failed, values out of range. Free list contains entry too low."},
      {"entry too high", image(56, 4, 1, 0, 0, 0, {101}),
       "501: Free list creation failed, values out of range. Free list contains entry too high."},
      {"entry held twice", image(56, 4, 3, 0, 0, 0, {12, 30, 12}),
       "501: Free list creation failed, values out of range. Free list contains an entry twice."},
      {"own overflow block held", image(56, 4, 2, 30, 4, 0, {12, 30}),
       "501: Free list creation failed, values out of range. Free list contains an entry twice."},
  };
  for (const Case& c : cases) {
    bv_free_list* out = nullptr;
    block_t d = {const_cast<uint8_t*>(c.bytes.data()), c.bytes.size()};
    EXPECT_EQ(take(bv_free_list_deserialise(&out, &d, 10, 100)), c.error) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
  }
  // Both ends of the range are allowed; slots past the active count may hold
  // anything.
  Bytes edge = image(56, 4, 2, 0, 0, 0, {10, 100, 999});
  block_t d = {edge.data(), edge.size()};
  bv_free_list* out = nullptr;
  ASSERT_EQ(take(bv_free_list_deserialise(&out, &d, 10, 100)), "");
  keep(out);
  EXPECT_EQ(entries(out), (std::vector<uint64_t>{10, 100}));
}

// ---- Stack operations ----

TEST_F(FreeListTest, PushRangePopsInAscendingOrder) {
  bv_free_list* l = keep(bv_free_list_create_for_size(4096, 1, 100));
  // Pushes 12, 11, 10, which leaves 10 on top.
  bv_free_list_push_range(l, 10, 3);
  uint64_t a = 0, b = 0, c = 0;
  bv_free_list_pop(l, &a);
  bv_free_list_pop(l, &b);
  bv_free_list_pop(l, &c);
  EXPECT_EQ((std::vector<uint64_t>{a, b, c}), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_TRUE(bv_free_list_is_exhausted(l));
}

TEST_F(FreeListTest, MisuseStopsTheProcess) {
  bv_free_list* l = keep(bv_free_list_create_for_size(56, 5, 50));
  uint64_t index = 0;
  EXPECT_BV_ASSERT(bv_free_list_pop(l, &index), "Attempt to pop underflowing free list.");
  EXPECT_BV_ASSERT(bv_free_list_push(l, 51), "Attempt to add an index higher than allowed.");
  EXPECT_BV_ASSERT(bv_free_list_push(l, 4), "Attempt to add an index lower than allowed.");
  bv_free_list_push(l, 20);
  EXPECT_BV_ASSERT(bv_free_list_push(l, 20), "Attempt to add an index the free list already holds.");
  // With 20 already held, three more fill the four slots; the refused pushes above must not have
  // taken any.
  bv_free_list_push_range(l, 30, 3);
  EXPECT_TRUE(bv_free_list_is_full(l));
  EXPECT_BV_ASSERT(bv_free_list_push(l, 40), "Attempt to push overflowing free list.");
  bv_free_list* other = keep(bv_free_list_create_for_size(56, 5, 50));
  EXPECT_BV_ASSERT(bv_free_list_transfer(other, l, 1), "Transfer too large for source.");
  bv_free_list_push(other, 41);
  EXPECT_BV_ASSERT(bv_free_list_transfer(other, l, 1), "Transfer too large for destination.");
  EXPECT_BV_ASSERT(keep(bv_free_list_create(2, 1, 9, 3, 0, 0, 0)), "Inconsistent lengths.");
}

TEST_F(FreeListTest, LoweringTheHighestIndexMustNotStrandEntries) {
  // The overflow block 80 counts as held, so 79 is refused although the only entry, 60, would
  // still fit.
  bv_free_list* l = keep(bv_free_list_create(4, 1, 100, 0, 80, 4, 0));
  bv_free_list_push(l, 60);
  EXPECT_EQ(take(bv_free_list_set_max_index(l, 79)), "502: Overflow buffer index larger than new free list max index.");
  EXPECT_EQ(take(bv_free_list_set_max_index(l, 90)), "");
  bv_free_list* m = keep(bv_free_list_create_for_size(56, 1, 100));
  bv_free_list_push(m, 60);
  EXPECT_EQ(take(bv_free_list_set_max_index(m, 59)), "502: Existing entry larger than new free list max index.");
  EXPECT_EQ(bv_free_list_get_max_index(m), 100u);
  bv_free_list_add_max_index(m, 5);
  EXPECT_EQ(bv_free_list_get_max_index(m), 105u);
}

// ---- Balancing and overflow lists ----

TEST_F(FreeListTest, FullListSpillsHalfIntoAnEmptyOverflow) {
  // The half mark is 4, so 4 entries are surplus. The overflow has 8 free slots and would keep 4,
  // above the margin of 2, so exactly 4 move. 10 is on top after the pushes, so 10 to 13 go over
  // in that order.
  bv_free_list* l = keep(bv_free_list_create(8, 1, 100, 0, 99, 8, 0));
  bv_free_list_push_range(l, 10, 8);
  bv_free_list* o = keep(bv_free_list_create(8, 1, 100, 0, 0, 0, 0));
  bool kept = false;
  bv_free_list_balance(l, o, &kept);
  EXPECT_TRUE(kept);
  EXPECT_EQ(entries(l), (std::vector<uint64_t>{17, 16, 15, 14}));
  EXPECT_EQ(entries(o), (std::vector<uint64_t>{10, 11, 12, 13}));
  EXPECT_EQ(bv_free_list_get_overflow_active_count(l), 4u);
  EXPECT_FALSE(bv_free_list_is_completely_full(l));
}

TEST_F(FreeListTest, NearlyEmptyListMergesItsOverflow) {
  // The list wants 4 entries and the overflow has 3, so all of it merges: 20, 21, 22 arrive in pop
  // order, then block 50 itself. Block 60 with its counts 6 and 2 becomes the next link.
  bv_free_list* l = keep(bv_free_list_create(8, 1, 100, 0, 50, 8, 3));
  bv_free_list* o = keep(bv_free_list_create(8, 1, 100, 0, 60, 6, 2));
  bv_free_list_push_range(o, 20, 3);
  bool kept = true;
  bv_free_list_balance(l, o, &kept);
  EXPECT_FALSE(kept);
  EXPECT_EQ(entries(l), (std::vector<uint64_t>{20, 21, 22, 50}));
  EXPECT_EQ(bv_free_list_get_overflow_index(l), 60u);
  EXPECT_EQ(bv_free_list_get_overflow_capacity(l), 6u);
  EXPECT_EQ(bv_free_list_get_overflow_active_count(l), 2u);
}

TEST_F(FreeListTest, OverflowListContinuesTheChain) {
  // A 56-byte block gives the new list 4 slots. Popping its home leaves 7 entries against a half
  // mark of 4; the surplus of 3 goes over and leaves one slot free, which just meets the margin of
  // min(8 / 4, 4 / 4) = 1.
  bv_free_list* l = keep(bv_free_list_create(8, 1, 100, 0, 70, 4, 4));
  bv_free_list_push_range(l, 10, 8);
  bv_free_list* o = nullptr;
  bv_free_list_create_overflow(l, 56, &o);
  ASSERT_NE(o, nullptr);
  keep(o);
  // Block 10 was popped as the new list's home.
  EXPECT_EQ(bv_free_list_get_overflow_index(l), 10u);
  EXPECT_EQ(bv_free_list_get_overflow_index(o), 70u);
  EXPECT_EQ(bv_free_list_get_overflow_active_count(o), 4u);
  EXPECT_EQ(bv_free_list_active_count(l) + bv_free_list_active_count(o), 7u);
  EXPECT_EQ(bv_free_list_get_overflow_active_count(l), bv_free_list_active_count(o));
  // At most half full plus one: nothing to do.
  bv_free_list* half = keep(bv_free_list_create_for_size(96, 1, 100));  // capacity 9
  // With capacity 9, more than 9 / 2 + 1 = 5 entries are needed before a new list is made.
  bv_free_list_push_range(half, 10, 5);
  bv_free_list* none = nullptr;
  bv_free_list_create_overflow(half, 56, &none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(FreeListTest, BalancingAgainstAnImage) {
  const Bytes stored = image(96, 8, 6, 0, 0, 0, {20, 21, 22, 23, 24, 25});
  // Each is refused and changes nothing.
  struct Case {
    const char* name;
    uint32_t counted;    // overflow active count the list keeps
    uint64_t own_entry;  // the list's single entry
    uint64_t slot0;      // first entry of the image
  };
  // The image holds 6 entries, not 5; 21 is free in both lists; 40 is the block the image itself
  // lives in. The capacity of 8 agrees throughout, so only the altered value causes the refusal.
  const Case cases[] = {
      {"counts disagree", 5, 10, 20},
      {"block free in both lists", 6, 21, 20},
      {"image lists its own block", 6, 10, 40},
  };
  for (const Case& c : cases) {
    Bytes bytes = stored;
    put_le(bytes, 24, c.slot0, 8);
    bv_free_list* l = keep(bv_free_list_create(8, 1, 100, 0, 40, 8, c.counted));
    bv_free_list_push(l, c.own_entry);
    block_t d = {bytes.data(), bytes.size()};
    bool kept = false;
    EXPECT_EQ(take(bv_free_list_balance_serialised(l, 40, &d, &kept)), "501: Free list balancing failed, data corrupt.")
        << c.name;
    // Still one entry, so the refusal came before any transfer.
    EXPECT_EQ(bv_free_list_active_count(l), 1u) << c.name;
  }
  // A sound image: three entries come over and the image is rewritten.
  Bytes bytes = stored;
  // The list holds 1 entry and wants 3 more to reach half of 8. The overflow would keep 3, not
  // below the margin of 2, so it is not merged.
  bv_free_list* l = keep(bv_free_list_create(8, 1, 100, 0, 40, 8, 6));
  bv_free_list_push(l, 10);
  block_t d = {bytes.data(), bytes.size()};
  bool kept = false;
  ASSERT_EQ(take(bv_free_list_balance_serialised(l, 40, &d, &kept)), "");
  EXPECT_TRUE(kept);
  EXPECT_EQ(entries(l), (std::vector<uint64_t>{10, 25, 24, 23}));
  // Slots 3 to 5, which held 23 to 25, must be zero now.
  EXPECT_EQ(bytes, image(96, 8, 3, 0, 0, 0, {20, 21, 22}));
  EXPECT_EQ(bv_free_list_get_overflow_active_count(l), 3u);
  EXPECT_BV_ASSERT((void)bv_free_list_balance_serialised(l, 41, &d, &kept), "Wrong overflow index.");
}

}  // namespace
