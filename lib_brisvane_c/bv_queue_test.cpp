/*
 * Tests the intrusive list from link.h and the ring queue. The queue tests check order and ring
 * length through growth, wrapping and shrinking, first along fixed paths and then against
 * std::deque as a model. The death tests expect the process to stop with a given message when a
 * link is broken or a queue is misused.
 */
#include "lib_brisvane_c/bv_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>

#include "lib_brisvane_c/link.h"

// HasSubstr compares the text literally, so the parentheses and dots in the messages need no
// escaping as they would in a regular expression.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

struct Item {
  int value;
  link_t link;
};

TEST(Link, ListOperations) {
  link_t head;
  link_init(&head);
  // The head counts as a link too, so an empty list gives 1 and three items give 4.
  EXPECT_EQ(link_count(&head), 1u);
  EXPECT_EQ(link_pop_front(&head), nullptr);
  EXPECT_EQ(link_pop_back(&head), nullptr);
  Item a{1, {}}, b{2, {}}, c{3, {}};
  link_insert(&head, &a.link);      // tail
  link_insert(&head, &b.link);      // tail
  link_push_front(&head, &c.link);  // c a b
  EXPECT_EQ(link_count(&head), 4u);
  EXPECT_EQ(LINK_RECORD(head.next, Item, link)->value, 3);
  EXPECT_EQ(link_next(&head, &b.link), nullptr);
  EXPECT_EQ(link_prev(&head, &c.link), nullptr);
  EXPECT_EQ(link_next(&head, &c.link), &a.link);
  link_move(&head, &c.link);  // a b c
  EXPECT_EQ(LINK_RECORD(link_pop_back(&head), Item, link)->value, 3);
  EXPECT_TRUE(link_is_member(&head, &a.link));
  EXPECT_FALSE(link_is_member(&head, &c.link));
  link_check_list(&head);
  EXPECT_EQ(LINK_RECORD(link_pop_front(&head), Item, link)->value, 1);
  EXPECT_EQ(LINK_RECORD(link_pop_front(&head), Item, link)->value, 2);
  EXPECT_TRUE(link_is_empty(&head));
}

TEST(Link, SpliceJoinsAndSplits) {
  link_t h1, h2;
  link_init(&h1);
  link_init(&h2);
  Item a{1, {}}, b{2, {}};
  link_insert(&h1, &a.link);
  link_insert(&h2, &b.link);
  link_splice(&h1, &h2);  // one ring: h1 a h2 b
  // Two heads and two items now share one ring. The same splice applied again exchanges the links
  // back and restores both lists.
  EXPECT_EQ(link_count(&h1), 4u);
  link_check_list(&h1);
  link_splice(&h1, &h2);  // split back
  EXPECT_EQ(link_count(&h1), 2u);
  EXPECT_EQ(link_count(&h2), 2u);
  link_check_list(&h1);
  link_check_list(&h2);
}

TEST(LinkDeath, CheckNamesTheBrokenSide) {
  link_t head, elsewhere;
  link_init(&head);
  link_init(&elsewhere);
  Item a{1, {}}, b{2, {}};
  link_insert(&head, &a.link);
  link_insert(&head, &b.link);
  // b is relinked elsewhere behind a's back: a's successor no longer points back.
  link_unlink(&b.link);
  link_insert(&elsewhere, &b.link);
  // Set by hand: a now points to b, but b's previous link is in the other list. The head still
  // points to a, so only the next side is wrong.
  a.link.next = &b.link;
  EXPECT_ASSERTS(link_check(&a.link), "Bad next pointer (previous is OK).");
  link_t d, x, y;
  // Here x points back to d, but y's next is x instead of d, so only the previous side is wrong.
  // Setting x.prev to y then breaks both.
  d.next = &x;
  x.prev = &d;
  d.prev = &y;
  y.next = &x;
  EXPECT_ASSERTS(link_check(&d), "Bad previous pointer (next is OK).");
  x.prev = &y;
  EXPECT_ASSERTS(link_check(&d), "Bad previous and next pointers.");
}

TEST(Queue, RingGrowsTenTwentyForty) {
  bv_queue* q = bv_queue_create(8);
  for (uint64_t i = 1; i <= 25; ++i) {
    bv_queue_push(q, &i);
    // The 11th push doubles 10 to 20 and the 21st doubles 20 to 40.
    uint64_t want = i <= 10 ? 10 : i <= 20 ? 20 : 40;
    EXPECT_EQ(bv_queue_ring_length(q), want) << "after " << i;
  }
  for (uint64_t i = 1; i <= 25; ++i) {
    uint64_t v = 0;
    bv_queue_pop(q, &v);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(bv_queue_count(q), 0u);
  uint64_t v = 7;
  bv_queue_push(q, &v);  // emptied: back to 10 slots
  EXPECT_EQ(bv_queue_ring_length(q), 10u);
  bv_queue_destroy(q);
}

TEST(Queue, WrapInsertsFreshSlotsAtTheOldest) {
  bv_queue* q = bv_queue_create(8);
  uint64_t next = 0, expect = 0;
  for (int i = 0; i < 8; ++i) bv_queue_push(q, &++next);
  for (int i = 0; i < 5; ++i) {
    uint64_t v;
    bv_queue_pop(q, &v);
    EXPECT_EQ(v, ++expect);
  }
  // Slots 5 to 7 hold items at this point. Two pushes fill slots 8 and 9 and five wrap into 0 to
  // 4; the eighth finds the ring full at slot 5, so 10 slots are inserted there and the oldest
  // item moves to slot 15.
  for (int i = 0; i < 10; ++i) bv_queue_push(q, &++next);
  EXPECT_EQ(bv_queue_ring_length(q), 20u);
  EXPECT_EQ(bv_queue_count(q), 13u);
  for (uint64_t i = 0; i < 13; ++i) {
    // Peeking returns the 8 item bytes as a pointer value, so the cast gives the number back;
    // nothing is dereferenced.
    EXPECT_EQ(reinterpret_cast<uint64_t>(bv_queue_peek_at(q, i)), expect + 1 + i);
  }
  while (bv_queue_count(q)) {
    uint64_t v;
    bv_queue_pop(q, &v);
    EXPECT_EQ(v, ++expect);
  }
  EXPECT_EQ(expect, next);
  bv_queue_destroy(q);
}

TEST(Queue, RandomisedAgainstDeque) {
  std::mt19937 rng(7);
  bv_queue* q = bv_queue_create(8);
  std::deque<uint64_t> model;
  uint64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Pushes take 60 percent in the first thousand of every 2000 steps and 35 percent in the
    // second, so the queue swells and drains in turn. The fixed seed makes every run the same.
    bool push = model.empty() || rng() % 100 < (step % 2000 < 1000 ? 60 : 35);
    if (push) {
      ++next;
      bv_queue_push(q, &next);
      model.push_back(next);
    } else {
      uint64_t v = 0;
      bv_queue_pop(q, &v);
      ASSERT_EQ(v, model.front());
      model.pop_front();
    }
    ASSERT_EQ(bv_queue_count(q), model.size());
    if (!model.empty()) {
      ASSERT_EQ(reinterpret_cast<uint64_t>(bv_queue_peek(q)), model.front());
    }
    ASSERT_GE(bv_queue_ring_length(q), model.size());
  }
  bv_queue_destroy(q);
}

TEST(QueueDeath, Misuse) {
  bv_queue* q = bv_queue_create(8);
  uint64_t v;
  // EXPECT_DEATH runs the statement in a child process, so q is unchanged here and still empty for
  // the next check.
  EXPECT_ASSERTS(bv_queue_pop(q, &v), "bv_queue_pop: Queue is Empty");
  EXPECT_ASSERTS(bv_queue_peek(q), "bv_queue_peek: Queue is Empty");
  bv_queue_push(q, &v);
  EXPECT_ASSERTS(bv_queue_peek_at(q, 1), "bv_queue_peek: Queue is Empty");
  EXPECT_ASSERTS(bv_queue_check(nullptr), "queue_check: Queue is NULL.");
  bv_queue_destroy(q);
}

}  // namespace
