// Strand iterators and the strand order iterator.
#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_order_iterator.h"
#include "lib_brisvane_c/bv_strand_test_util.h"

namespace {

using namespace strandtest;

// Exercises both iterators against a real system built by the fixture: key order, start keys and
// styles, staleness after a reopen, claiming in address order, and the double walk during a
// repair. The walk helper drains a strand iterator into (key number, serial) pairs, so a test can
// compare a whole traversal with one literal list. It expects creation to succeed, and it stops at
// the first failing step, handing that failure back through end_failure if asked. The order
// iterator tests drive their object directly, because they look at the claim counters and stored
// values between steps.
class StrandIteratorTest : public StrandFixture {
 protected:
  // (key number, serial) of every element the iterator walks.
  std::vector<std::pair<uint64_t, uint32_t>> walk(uint32_t style, uint32_t direction, const Bytes* start,
                                                  Failure* end_failure = nullptr) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    block_t k{};
    if (start != nullptr) k = view(*start);
    bv_strand_iterator* it = nullptr;
    EXPECT_EQ(take_error(bv_strand_iterator_create(sys, style, direction, start != nullptr ? &k : nullptr, log.log(),
                                                   &it)),
              "");
    if (it == nullptr) return out;
    Failure last;
    while (!bv_strand_iterator_at_end(it)) {
      Bytes key = bytes_of(bv_strand_iterator_get_key(it));
      // The key number is read from the last key byte, which is enough for the small numbers used
      // here but would wrap above 255.
      out.emplace_back(key.back(), bv_strand_iterator_get_serial(it));
      last = take_failure(bv_strand_iterator_next(it, log.log()));
      // A failed step need not leave the iterator at its end, so the loop must stop here rather
      // than rely on at_end.
      if (last.code != 0) break;
    }
    if (end_failure != nullptr) *end_failure = last;
    bv_strand_iterator_destroy(it);
    return out;
  }
};

TEST_F(StrandIteratorTest, WalksInKeyOrderAndOpensTheStrandUnderIt) {
  fresh();
  // Key 2 is added twice, so its strands get serials 1 and 2, and the insertion order differs from
  // the key order.
  for (uint64_t n : {4, 2, 9, 2, 7}) add(n, {head_of(n, 30)});
  using W = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(walk(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr), (W{{2, 1}, {2, 2}, {4, 1}, {7, 1}, {9, 1}}));
  // One element per key: of the two strands of key 2, the forward walk shows serial 1.
  EXPECT_EQ(walk(BV_BPLUS_STYLE_ALL_KEYS, BV_BPLUS_FORWARD, nullptr), (W{{2, 1}, {4, 1}, {7, 1}, {9, 1}}));
  Bytes two = key_of(2);
  // In reverse, a single-key walk meets the highest serial first, which the order iterator test
  // uses to reach the later of two strands.
  EXPECT_EQ(walk(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &two), (W{{2, 2}, {2, 1}}));
  Bytes five = key_of(5);
  // Key 5 does not exist, so the forward walk starts at the next larger key, 7.
  EXPECT_EQ(walk(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, &five), (W{{7, 1}, {9, 1}}));

  block_t fb = view(five);
  bv_strand_iterator* it = nullptr;
  ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, &fb, log.log(),
                                                 &it)),
            "");
  bv_strand* st = nullptr;
  ASSERT_EQ(take_error(bv_strand_iterator_open_strand(it, &st)), "");
  EXPECT_EQ(bytes_of(bv_strand_get_key(st)), key_of(7));
  EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), user_of(7));
  // The location reported by the iterator is the address of the strand's first data, the same
  // number the order iterator sorts by.
  EXPECT_EQ(uint64_t(bv_strand_get_first_location(st)), bv_strand_iterator_get_location(it));
  std::vector<Bytes> lists;
  ASSERT_EQ(read_all(st, &lists).text, "");
  EXPECT_EQ(lists, std::vector<Bytes>{head_of(7, 30)});
  // The strand is closed before the iterator here; the order iterator test does it the other way
  // round, so neither order is required.
  bv_strand_close(st);
  bv_strand_iterator_destroy(it);
}

TEST_F(StrandIteratorTest, IteratorMadeBeforeAReopenIsStale) {
  fresh();
  add(1, {head_of(1, 20)});
  add(2, {head_of(2, 20)});
  bv_strand_iterator* it = nullptr;
  ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log.log(),
                                                 &it)),
            "");
  // Reopening changes the system's generation, while the iterator keeps the one it was created
  // with.
  ASSERT_EQ(take_error(bv_strand_system_reopen(sys, nullptr, log.log())), "");
  EXPECT_TRUE(bv_strand_iterator_is_stale(it));
  // At the end although neither element was stepped over: staleness alone ends the walk.
  EXPECT_TRUE(bv_strand_iterator_at_end(it));
  Failure f = take_failure(bv_strand_iterator_next(it, log.log()));
  EXPECT_EQ(f.code, 371);
  EXPECT_EQ(f.text, "Strand iterator is stale. Internal reference #D2A8EAC6.");
  // Preset to true so that the check below proves the flag is cleared on the failing path as well.
  bool moved = true;
  f = take_failure(bv_strand_iterator_refresh(it, log.log(), &moved));
  EXPECT_EQ(f.text, "Strand iterator is stale. Internal reference #15B6DF02.");
  EXPECT_FALSE(moved);
  bv_strand* st = nullptr;
  EXPECT_EQ(take_failure(bv_strand_iterator_open_strand(it, &st)).code, 371);
  EXPECT_EQ(st, nullptr);
  bv_strand_iterator_destroy(it);
}

TEST_F(StrandIteratorTest, OrderIteratorListsStrandsByDataAddress) {
  fresh();
  // Keys stored out of key order: the data lies in creation order.
  const uint64_t created[] = {30, 10, 20, 10, 40};
  std::vector<uint64_t> addresses;
  for (uint64_t n : created) addresses.push_back(add(n, {head_of(n, 40 + n)}));
  // The later checks use the creation position as the entry index, which holds only if addresses
  // rise strictly in creation order.
  for (size_t i = 1; i < addresses.size(); ++i) ASSERT_LT(addresses[i - 1], addresses[i]);
  bv_strand_order_iterator* order = nullptr;
  ASSERT_EQ(take_error(bv_strand_order_iterator_create(sys, log.log(), &order)), "");
  ASSERT_EQ(bv_strand_order_iterator_count(order), 5u);
  EXPECT_EQ(bv_strand_order_iterator_peek_location(order), int64_t(addresses[0]));

  // Entry 3 is deleted before it is claimed: the claim skips it.
  bv_strand* doomed = nullptr;
  {
    Bytes k = key_of(10);
    block_t kb = view(k);
    bv_strand_iterator* it = nullptr;
    // Reverse order lands on the later strand of key 10, the one created fourth, so its address is
    // addresses[3].
    ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &kb, log.log(),
                                                   &it)),
              "");
    ASSERT_EQ(take_error(bv_strand_iterator_open_strand(it, &doomed)), "");
    bv_strand_iterator_destroy(it);
    ASSERT_EQ(uint64_t(bv_strand_get_first_location(doomed)), addresses[3]);
    bool deleted = false;
    ASSERT_EQ(take_error(bv_strand_delete(doomed, log.log(), &deleted)), "");
  }
  std::vector<std::pair<uint64_t, uint64_t>> claimed;  // (entry, key number)
  for (;;) {
    bv_strand* st = nullptr;
    // A value no entry has, so the checks show that the call really wrote the index.
    uint64_t index = 99;
    ASSERT_EQ(take_error(bv_strand_order_iterator_next_strand(order, log.log(), &st, &index)), "");
    if (st == nullptr) {
      // Exhaustion is a null strand without an error, and the index is then the entry count.
      EXPECT_EQ(index, 5u);
      break;
    }
    // Two strands of key 10: each entry opens its own, told apart by address.
    EXPECT_EQ(uint64_t(bv_strand_get_first_location(st)), addresses[index]);
    claimed.emplace_back(index, bytes_of(bv_strand_get_key(st)).back());
    // Stores a value that can be told apart per entry; entry 2 gets 102, which is looked up by key
    // and address further down.
    bv_strand_order_iterator_set_value(order, index, int64_t(100 + index));
    bv_strand_close(st);
  }
  // Entry 3 is missing because its strand was deleted, yet the surviving strand of key 10 is still
  // found under entry 1.
  EXPECT_EQ(claimed, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 30}, {1, 10}, {2, 20}, {4, 40}}));
  EXPECT_TRUE(logged("Strand at 3 has been deleted."));
  // Five claims for four strands: the skipped entry counts as claimed too.
  EXPECT_EQ(bv_strand_order_iterator_claimed(order), 5u);
  EXPECT_EQ(bv_strand_order_iterator_peek_location(order), -1);

  Bytes k20 = key_of(20);
  block_t kb20 = view(k20);
  int64_t index = 0;
  EXPECT_TRUE(bv_strand_order_iterator_find(order, &kb20, addresses[2], &index));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(bv_strand_order_iterator_get_value(order, &kb20, addresses[2], &index), 102);
  // An address match alone is not enough: entry 1 has this address but belongs to key 10, so the
  // lookup with key 20 fails.
  EXPECT_FALSE(bv_strand_order_iterator_find(order, &kb20, addresses[1], &index));  // key 10 lives there
  EXPECT_EQ(index, -1);
  EXPECT_EQ(bv_strand_order_iterator_get_value(order, &kb20, addresses[1], &index), -1);
  EXPECT_TRUE(bv_strand_order_iterator_set_value_by_key(order, &kb20, addresses[2], 7));
  EXPECT_EQ(bv_strand_order_iterator_get_value(order, &kb20, addresses[2], &index), 7);
  // Valid indexes are 0 to 4, so 5 is the first one refused.
  EXPECT_BV_ASSERT(bv_strand_order_iterator_set_value(order, 5, 1), "Offset is out of bound.");
  bv_strand_order_iterator_destroy(order);
}

TEST_F(StrandIteratorTest, OrderIteratorOfAnEmptySystem) {
  fresh();
  bv_strand_order_iterator* order = nullptr;
  ASSERT_EQ(take_error(bv_strand_order_iterator_create(sys, log.log(), &order)), "");
  EXPECT_EQ(bv_strand_order_iterator_count(order), 0u);
  EXPECT_EQ(bv_strand_order_iterator_peek_location(order), -1);
  uint64_t index = 9;
  EXPECT_EQ(bv_strand_order_iterator_next_key(order, &index), nullptr);
  // With no entries the count is 0, and that replaces the preset 9.
  EXPECT_EQ(index, 0u);
  bv_strand* st = nullptr;
  EXPECT_EQ(take_error(bv_strand_order_iterator_next_strand(order, log.log(), &st, &index)), "");
  EXPECT_EQ(st, nullptr);
  // Attempts past the end are not counted, so two of them leave the counter at 0.
  EXPECT_EQ(bv_strand_order_iterator_claimed(order), 0u);
  bv_strand_order_iterator_destroy(order);
}

// Between a repair's start and finish the system has two indexes: an
// iterator walks the repair index, then the old one.
TEST_F(StrandIteratorTest, DuringARepairTheWalkCoversBothIndexes) {
  fresh();
  for (uint64_t n = 1; n <= 3; ++n) add(n, {head_of(n, 30)});
  bv_strand_system_repair* r = bv_strand_system_repair_create(
      sys, nullptr, nullptr, kNodeSize, kKeyWidth, kUserData, 8, 8, recover_head, nullptr, 10, nullptr, nullptr,
      log.log());
  ASSERT_EQ(take_error(bv_strand_system_repair_start(r, false, log.log())), "");
  bool busy = false;
  // Runs the repair until a step reports it is done, but does not finish it yet, so both indexes
  // exist and the repair index already holds the three strands.
  while (!bv_strand_system_repair_step(r, 4, log.log(), &busy)) {
  }
  using W = std::vector<std::pair<uint64_t, uint32_t>>;
  EXPECT_EQ(walk(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr),
            (W{{1, 1}, {2, 1}, {3, 1}, {1, 1}, {2, 1}, {3, 1}}));
  ASSERT_EQ(take_error(bv_strand_system_repair_finish(r, log.log())), "");
  bv_strand_system_repair_destroy(r);
  // After the finish a single index is left and each strand appears once.
  EXPECT_EQ(walk(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr), (W{{1, 1}, {2, 1}, {3, 1}}));
}

}  // namespace
