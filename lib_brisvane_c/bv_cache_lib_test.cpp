/*
 * Drives the keyed entry cache through its public functions and compares status lists, victim
 * order and stored data with expected values. A test creates its own small cache and moves entries
 * between free, unreferenced, referenced, locked and initialising by adding, referencing, locking
 * and dropping. Expected failures run in a child process, so the cache a test holds survives them.
 * The tests other than the misuse one also run the full-strength structure check.
 */
#include "lib_brisvane_c/bv_cache_lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The statement runs in a child process that must die with the text somewhere in its error output.
// Changes it makes are lost with the child, so the same cache can be used again on the next line.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

void ExpectConsistent(const bv_cache_lib* c) { bv_cache_lib_check(c, BV_CHECK_FULL); }

TEST(CacheLib, GrowsOneEntryAtATimeUpToTheMaximum) {
  bv_cache_lib* c = bv_cache_lib_create(false, 8, 2, 3);
  EXPECT_EQ(bv_cache_lib_count(c), 2u);
  EXPECT_TRUE(bv_cache_lib_are_status(c, BV_CACHE_LIB_FREE));
  // Counts room up to the maximum, not just allocated entries: 2 are allocated and unused, 1 more
  // may still be allocated, giving 3.
  EXPECT_EQ(bv_cache_lib_free_count(c), 3u);
  uint64_t v = 7;
  bv_cache_lib_add(c, 1, &v);
  bv_cache_lib_add(c, 2, &v);
  EXPECT_FALSE(bv_cache_lib_is_full(c));
  bv_cache_lib_add(c, 3, &v);  // expands
  EXPECT_EQ(bv_cache_lib_count(c), 3u);
  EXPECT_TRUE(bv_cache_lib_is_full(c));
  EXPECT_EQ(*static_cast<uint64_t*>(bv_cache_lib_get_data(c, 3)), 7u);
  EXPECT_ASSERTS(bv_cache_lib_add(c, 4, &v), "bv_cache_lib.expand_cache: Cache at max size.");
  ExpectConsistent(c);
  bv_cache_lib_destroy(c);
}

TEST(CacheLib, LowestFollowsUseOrder) {
  bv_cache_lib* c = bv_cache_lib_create(false, 8, 4, 4);
  for (uint64_t k = 1; k <= 3; ++k) bv_cache_lib_add(c, k, &k);
  EXPECT_EQ(bv_cache_lib_lowest_key(c, false), 1u);
  // Key 1 is the oldest and so at the back. Promoting it to the front exposes key 2; demoting it
  // makes it the lowest once more.
  bv_cache_lib_promote_key(c, 1);
  EXPECT_EQ(bv_cache_lib_lowest_key(c, false), 2u);
  bv_cache_lib_demote_key(c, 1);
  EXPECT_EQ(bv_cache_lib_lowest_key(c, false), 1u);
  bv_cache_reference* r = nullptr;
  bv_cache_lib_get_lowest(c, false, &r);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(bv_cache_lib_reference_get_key(r), 1u);
  // True although keys 2 and 3 are unreferenced: one entry with the status is enough. The
  // reference also takes key 1 off the unreferenced list, so the next search yields key 2.
  EXPECT_TRUE(bv_cache_lib_are_referenced(c));
  EXPECT_EQ(bv_cache_lib_lowest_key(c, false), 2u);
  bv_cache_lib_reference_release(r);
  EXPECT_FALSE(bv_cache_lib_are_referenced(c));
  ExpectConsistent(c);
  bv_cache_lib_destroy(c);
}

TEST(CacheLib, LockedEntriesAreNeverVictims) {
  bv_cache_lib* c = bv_cache_lib_create(false, 8, 4, 4);
  uint64_t v = 1;
  bv_cache_reference* r = nullptr;
  bv_cache_lib_insert(c, 5, &v, &r);
  bv_cache_lib_lock(r);
  EXPECT_TRUE(bv_cache_lib_is_locked(r));
  bv_cache_lib_reference_release(r);  // last reference: locked stays locked
  EXPECT_TRUE(bv_cache_lib_is_locked_key(c, 5));
  EXPECT_EQ(bv_cache_lib_locked_count(c), 1u);
  // Zero means no candidate, which is unambiguous because keys are non-zero. Including referenced
  // entries does not bring in locked ones.
  EXPECT_EQ(bv_cache_lib_lowest_key(c, true), 0u);
  // The variable still holds the released reference, so the NULL below shows that the call
  // overwrites the handle when it finds no victim.
  bv_cache_lib_get_lowest(c, true, &r);
  EXPECT_EQ(r, nullptr);
  bv_cache_lib_get_reference(c, 5, &r);  // locked + referenced
  EXPECT_TRUE(bv_cache_lib_are_status(c, BV_CACHE_LIB_LOCKED_REFERENCED));
  bv_cache_lib_unlock(r);
  EXPECT_TRUE(bv_cache_lib_are_status(c, BV_CACHE_LIB_REFERENCED));
  bv_cache_lib_reference_release(r);
  // Locks without creating a reference, so nothing has to be released afterwards and unlock_all
  // alone undoes it. An absent key gives NULL here, while unlocking an absent key asserts.
  EXPECT_NE(bv_cache_lib_lock_key(c, 5), nullptr);
  EXPECT_EQ(bv_cache_lib_lock_key(c, 6), nullptr);
  bv_cache_lib_unlock_all(c);
  EXPECT_FALSE(bv_cache_lib_are_locked(c));
  EXPECT_TRUE(bv_cache_lib_are_unlocked(c));
  ExpectConsistent(c);
  bv_cache_lib_destroy(c);
}

TEST(CacheLib, DroppedReferencesDetachAndReattach) {
  bv_cache_lib* c = bv_cache_lib_create(false, 8, 2, 4);
  uint64_t v = 10;
  bv_cache_reference* keep = nullptr;
  bv_cache_lib_insert(c, 9, &v, &keep);
  // The copy is a reference in its own right. Dropping through it releases it too, which is why
  // only keep is released at the end.
  bv_cache_reference* copy = bv_cache_lib_reference_create_copy(keep);
  bv_cache_lib_drop(copy);  // drops the entry, detaches keep
  EXPECT_FALSE(bv_cache_lib_reference_has_entry(keep));
  EXPECT_EQ(bv_cache_lib_reference_get_key(keep), 9u);
  EXPECT_FALSE(bv_cache_lib_contains(c, 9));
  void* item = &v;
  EXPECT_FALSE(bv_cache_lib_get_referenced_item(keep, &item));
  EXPECT_EQ(item, nullptr);
  v = 20;
  bv_cache_lib_add(c, 9, &v);
  // The key is back with a new entry, and asking for the item attaches keep to it: 20 is read, not
  // the 10 stored before the drop.
  ASSERT_TRUE(bv_cache_lib_get_referenced_item(keep, &item));
  EXPECT_EQ(*static_cast<uint64_t*>(item), 20u);
  EXPECT_TRUE(bv_cache_lib_reference_has_entry(keep));
  EXPECT_TRUE(bv_cache_lib_are_status(c, BV_CACHE_LIB_REFERENCED));
  ExpectConsistent(c);
  bv_cache_lib_reference_release(keep);
  bv_cache_lib_drop_key(c, 9);
  EXPECT_TRUE(bv_cache_lib_is_empty(c));
  bv_cache_lib_destroy(c);
}

TEST(CacheLib, AllocateInitialiseDeallocate) {
  bv_cache_lib* c = bv_cache_lib_create(false, 16, 1, 2);
  bv_cache_reference* r = nullptr;
  bv_cache_lib_allocate(c, &r);
  EXPECT_TRUE(bv_cache_lib_are_status(c, BV_CACHE_LIB_INITIALISING));
  // Exactly item_size bytes are copied, leaving out the literal's terminating zero, which would be
  // a 17th byte past the buffer.
  std::memcpy(bv_cache_lib_reference_get_data(r), "0123456789abcdef", 16);
  bv_cache_lib_initialise_reference(c, r, 44);
  EXPECT_EQ(std::memcmp(bv_cache_lib_get_data(c, 44), "0123456789abcdef", 16), 0);
  bv_cache_lib_reference_release(r);
  bv_cache_reference* r2 = nullptr;
  bv_cache_lib_allocate(c, &r2);
  bv_cache_lib_deallocate(r2);
  EXPECT_FALSE(bv_cache_lib_are_status(c, BV_CACHE_LIB_INITIALISING));
  ExpectConsistent(c);
  bv_cache_lib_destroy(c);
}

TEST(CacheLib, PointerCacheAndIteratorDrop) {
  bv_cache_lib* c = bv_cache_lib_create(true, 99, 4, 8);
  EXPECT_TRUE(bv_cache_lib_is_pointer_cache(c));
  int nodes[5];
  for (uint64_t k = 1; k <= 4; ++k) bv_cache_lib_add(c, k, &nodes[k]);
  bv_cache_reference* r = nullptr;
  bv_cache_lib_get_reference(c, 4, &r);  // one referenced entry among unreferenced ones
  bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, 1, 2);
  int dropped = 0;
  // Dropping already moves the iterator to the next entry, so the loop reads the current data and
  // never calls next, which would skip entries. Three unreferenced entries go first, then key 4.
  while (bv_cache_lib_iterator_get_data(it)) {
    void* data = nullptr;
    bv_cache_lib_iterator_drop(it, &data);
    EXPECT_GE(static_cast<int*>(data), &nodes[1]);
    ++dropped;
  }
  EXPECT_EQ(dropped, 4);
  EXPECT_TRUE(bv_cache_lib_is_empty(c));
  bv_cache_lib_iterator_release(it);
  EXPECT_FALSE(bv_cache_lib_reference_has_entry(r));
  bv_cache_lib_reference_release(r);
  bv_cache_lib_add(c, 3, &nodes[3]);
  void* data = nullptr;
  bv_cache_lib_drop_release_key(c, 3, &data);
  EXPECT_EQ(data, &nodes[3]);
  // The key is gone by now: a pointer cache answers with NULL data instead of asserting, and
  // overwrites the old pointer.
  bv_cache_lib_drop_release_key(c, 3, &data);
  EXPECT_EQ(data, nullptr);
  ExpectConsistent(c);
  bv_cache_lib_destroy(c);
}

TEST(CacheLib, IteratorWalksStatusesInOrderAndResets) {
  bv_cache_lib* c = bv_cache_lib_create(false, 8, 4, 4);
  for (uint64_t k = 1; k <= 3; ++k) bv_cache_lib_add(c, k, &k);
  bv_cache_reference* r = nullptr;
  bv_cache_lib_get_reference(c, 2, &r);  // key 2 moves to the referenced list
  bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, 1, 2);
  std::vector<uint64_t> seen;
  // The iterator stands on its first entry from creation, so the loop starts with the current data
  // and advances afterwards; starting with next would miss key 3.
  for (void* d = bv_cache_lib_iterator_get_data(it); d; d = bv_cache_lib_iterator_next(it)) {
    seen.push_back(*static_cast<uint64_t*>(d));
  }
  // Unreferenced first (newest at the front), then referenced.
  EXPECT_EQ(seen, (std::vector<uint64_t>{3, 1, 2}));
  bv_cache_lib_iterator_reset(it);
  EXPECT_EQ(*static_cast<uint64_t*>(bv_cache_lib_iterator_get_data(it)), 3u);
  bv_cache_lib_iterator_check(it, BV_CHECK_FULL);
  bv_cache_lib_iterator_release(it);
  bv_cache_lib_reference_release(r);
  ExpectConsistent(c);
  bv_cache_lib_destroy(c);
}

TEST(CacheLibDeath, Misuse) {
  EXPECT_ASSERTS(bv_cache_lib_create(false, 8, 3, 2), "bv_cache_lib_create: Minimum entries less than maximum entries.");
  EXPECT_ASSERTS(bv_cache_lib_create(false, 8, 0, 0), "bv_cache_lib_create: Maximum entries less than 1.");
  bv_cache_lib* c = bv_cache_lib_create(false, 8, 2, 4);
  uint64_t v = 1;
  bv_cache_reference* r = nullptr;
  EXPECT_ASSERTS(bv_cache_lib_add(c, 0, &v), "bv_cache_lib_add: Zero key");
  EXPECT_ASSERTS(bv_cache_lib_insert(c, 1, &v, nullptr), "bv_cache_lib_insert: NULL reference handle.");
  bv_cache_lib_add(c, 1, &v);
  EXPECT_ASSERTS(bv_cache_lib_add(c, 1, &v), "bv_cache_lib.assign_free_entry: Already mapped.");
  EXPECT_ASSERTS(bv_cache_lib_unlock_key(c, 1), "bv_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
  EXPECT_ASSERTS(bv_cache_lib_unlock_key(c, 2), "bv_cache_lib_unlock_key: Attempt to unlock non-present entry.");
  EXPECT_ASSERTS(bv_cache_lib_are_status(c, 6), "bv_cache_lib_are_status: Invalid status.");
  // Only statuses 1 to 4 can be iterated, so free (0) and initialising (5) entries are out of
  // reach.
  EXPECT_ASSERTS(bv_cache_lib_get_first_reference(c, 0, 2), "first_status too low.");
  EXPECT_ASSERTS(bv_cache_lib_get_first_reference(c, 1, 5), "last_status too high.");
  EXPECT_ASSERTS(bv_cache_lib_get_first_reference(c, 3, 2), "first_status > last_status.");
  void* data;
  EXPECT_ASSERTS(bv_cache_lib_drop_release_key(c, 1, &data), "bv_cache_lib_drop_release_key: Attempt to drop non entry.");
  bv_cache_lib_get_reference(c, 1, &r);
  EXPECT_ASSERTS(bv_cache_lib_unlock(r), "bv_cache_lib_unlock: Attempt to unlock unlocked entry.");
  EXPECT_ASSERTS(bv_cache_lib_deallocate(r), "Attempt to deallocate cache item not being initialised.");
  // Key 1 is the only entry, so the iterator stands on it and blocks the drop. That must be tried
  // before the first next, which moves to the end; the second next then asserts.
  bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, 1, 4);
  EXPECT_ASSERTS(bv_cache_lib_drop_key(c, 1), "bv_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
  bv_cache_lib_iterator_next(it);
  EXPECT_ASSERTS(bv_cache_lib_iterator_next(it), "bv_cache_lib_iterator_next: Iterator already at end.");
  bv_cache_lib_iterator_release(it);
  EXPECT_ASSERTS(bv_cache_lib_check(c, 7), "bv_cache_lib_check: Invalid check strength.");
  EXPECT_ASSERTS(bv_cache_lib_check(nullptr, BV_CHECK_MAGICS), "bv_cache_lib_check: Cache is NULL.");
  EXPECT_ASSERTS(bv_cache_lib_reference_get_key(nullptr), "bv_cache_lib_reference_check: Reference is NULL.");
  bv_cache_lib_reference_release(r);
  bv_cache_lib* p = bv_cache_lib_create(true, 0, 1, 1);
  EXPECT_ASSERTS(bv_cache_lib_allocate(p, &r), "bv_cache_lib_allocate: Attempt to call when using pointers.");
  bv_cache_lib_destroy(p);
  bv_cache_lib_destroy(c);
}

}  // namespace
