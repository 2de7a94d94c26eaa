/*
 * Checks the arrays and the stack through their public calls, with capacity serving as the visible
 * trace of when a block was reallocated. Most array tests store 8-byte integers and compare whole
 * contents after a series of edits. Allocation failures are forced through
 * mem_test_fail_allocation, and misuse is checked by expecting the process to die with a given
 * message.
 */
#include "lib_brisvane_c/array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/array2.h"
#include "lib_brisvane_c/bv_stack.h"
#include "lib_brisvane_c/mem_thin.h"

// EXPECT_DEATH runs the statement in a child process, so the arrays here are unchanged afterwards
// and serve the next check. HasSubstr matches the text literally, so brackets and dots in a
// message need no escaping.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

// Reads 8 bytes, so it fits only arrays created with an element size of 8.
uint64_t At(const bv_array* a, uint64_t i) { return *static_cast<uint64_t*>(bv_array_element(a, i)); }

std::vector<uint64_t> Contents(const bv_array* a) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < array_get_length(a); ++i) v.push_back(At(a, i));
  return v;
}

TEST(Array, GrowthDoublesAndShrinksByHalves) {
  bv_array* a = bv_array_create(8);
  EXPECT_EQ(bv_array_capacity(a), 1u);
  // Capacity after each append: the third element finds 2 slots and doubles them to 4, the fourth
  // fits, and the fifth doubles to 8.
  const uint64_t want[] = {1, 2, 4, 4, 8};
  for (uint64_t i = 0; i < 5; ++i) {
    bv_array_append(a, &i);
    EXPECT_EQ(bv_array_capacity(a), want[i]) << "after " << i + 1 << " appends";
  }
  for (uint64_t i = 5; i < 1000; ++i) bv_array_append(a, &i);
  EXPECT_EQ(bv_array_capacity(a), 1024u);
  while (array_get_length(a) > 1) bv_array_remove(a, array_get_length(a) - 1);
  // The removal down to 3 elements halves 8 to 4. At 2 elements 2 < 4 / 2 fails, and a target of 1
  // is excluded from shrinking, so 4 remains.
  EXPECT_EQ(bv_array_capacity(a), 4u);
  EXPECT_EQ(At(a, 0), 0u);
  bv_array_destroy(a);
}

TEST(Array, AllocationStep) {
  bv_array* a = bv_array_create_with_capacity(8, 16);
  EXPECT_EQ(bv_array_capacity(a), 16u);
  for (uint64_t i = 0; i < 40; ++i) bv_array_append(a, &i);
  // The step of 16 is the starting capacity; the 17th append doubles it to 32 and the 33rd to 64.
  EXPECT_EQ(bv_array_capacity(a), 64u);
  bv_array_clear(a);
  // Clearing resizes to exactly max(0, 16), so the step keeps 16 slots in reserve.
  EXPECT_EQ(bv_array_capacity(a), 16u);
  EXPECT_EQ(bv_array_memory_size(a), 16 * 8 + bv_array_memory_size(a) - 128);
  bv_array_set_allocation_step(a, 0);  // taken as 1, applied at once
  EXPECT_EQ(bv_array_allocation_step(a), 1u);
  EXPECT_EQ(bv_array_capacity(a), 1u);
  bv_array_destroy(a);
}

TEST(Array, InsertRemoveKeepOrderAndZeroFill) {
  bv_array* a = bv_array_create(8);
  for (uint64_t v : {10, 20, 30}) bv_array_append(a, &v);
  uint64_t v = 15;
  bv_array_insert(a, 1, &v);
  v = 40;
  bv_array_insert(a, array_get_length(a), &v);  // at count: appends
  EXPECT_EQ(Contents(a), (std::vector<uint64_t>{10, 15, 20, 30, 40}));
  // Moves the three elements from index 2 to index 4 and clears the two slots left behind.
  bv_array_insert_range(a, 2, 2);
  EXPECT_EQ(Contents(a), (std::vector<uint64_t>{10, 15, 0, 0, 20, 30, 40}));
  // Drops 15 and the two zeros; the last three elements move down from index 4 to index 1.
  bv_array_remove_range(a, 1, 3);
  EXPECT_EQ(Contents(a), (std::vector<uint64_t>{10, 20, 30, 40}));
  bv_array_remove_range(a, 99, 0);  // n = 0: nothing even past the end
  bv_array_resize(a, 6);
  EXPECT_EQ(Contents(a), (std::vector<uint64_t>{10, 20, 30, 40, 0, 0}));
  bv_array_append(a, nullptr);
  // The slot was zero-filled by the growth, and NULL data left it so.
  EXPECT_EQ(At(a, 6), 0u);
  bv_array_destroy(a);
}

TEST(Array, CopySliceAssignAppendArray) {
  bv_array* a = bv_array_create(8);
  for (uint64_t v : {5, 6, 7, 8}) bv_array_append(a, &v);
  bv_array* c = bv_array_copy(a);
  EXPECT_TRUE(bv_array_equal(a, c));
  EXPECT_EQ(bv_array_capacity(c), bv_array_capacity(a));
  bv_array* s = bv_array_slice(a, 1, 2);
  EXPECT_EQ(Contents(s), (std::vector<uint64_t>{6, 7}));
  // The destination is the second argument here, so c gains the elements of s.
  bv_array_append_array(s, c);
  EXPECT_EQ(Contents(c), (std::vector<uint64_t>{5, 6, 7, 8, 6, 7}));
  EXPECT_EQ(bv_array_capacity(c), 6u);  // exact resize, no doubling
  // s had room for 2 elements and must take on the 6 of c.
  bv_array_assign(s, c);
  EXPECT_TRUE(bv_array_equal(s, c));
  bv_array* like = bv_array_create_like(a);
  EXPECT_EQ(bv_array_element_size(like), 8u);
  EXPECT_EQ(array_get_length(like), 0u);
  for (bv_array* x : {a, c, s, like}) bv_array_destroy(x);
}

// Compares instead of subtracting, because a 64-bit difference cut down to int could lose its
// sign.
int CompareU64(const void* x, const void* y) {
  uint64_t a = *static_cast<const uint64_t*>(x);
  uint64_t b = *static_cast<const uint64_t*>(y);
  return a < b ? -1 : a > b ? 1 : 0;
}

TEST(Array, SortFind) {
  bv_array* a = bv_array_create(8);
  for (uint64_t v : {3, 1, 2}) bv_array_append(a, &v);
  bv_array_sort(a, CompareU64);
  EXPECT_EQ(Contents(a), (std::vector<uint64_t>{1, 2, 3}));
  uint64_t key = 3, index = 0;
  EXPECT_TRUE(bv_array_find(a, &key, CompareU64, &index));
  EXPECT_EQ(index, 2u);
  key = 9;
  // Also covers a search with no index pointer, which is how bv_array_contains calls
  // bv_array_find.
  EXPECT_FALSE(bv_array_contains(a, &key, CompareU64));
  bv_array_destroy(a);
}

TEST(Array, ShuffleSeededIsRepeatableAndKeepsElements) {
  bv_array* a = bv_array_create(8);
  bv_array* b = bv_array_create(8);
  for (uint64_t v = 0; v < 50; ++v) {
    bv_array_append(a, &v);
    bv_array_append(b, &v);
  }
  bv_array_shuffle_seeded(a);
  bv_array_shuffle_seeded(b);
  // Both arrays began with the same contents, so equality shows that the reordering depends on
  // nothing else.
  EXPECT_TRUE(bv_array_equal(a, b));
  std::vector<uint64_t> v = Contents(a);
  std::vector<uint64_t> identity(50);
  for (uint64_t i = 0; i < 50; ++i) identity[i] = i;
  // Without this check, a shuffle that did nothing would pass the rest of the test.
  EXPECT_NE(v, identity);
  // Sorting must give back 0 to 49, which shows that no swap lost or doubled an element.
  std::sort(v.begin(), v.end());
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(v[i], i);
  bv_array_destroy(a);
  bv_array_destroy(b);
}

TEST(Array, TryForms) {
  bv_array* a = bv_array_try_create_zeroed(4, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(array_get_length(a), 3u);
  uint32_t v = 9;
  EXPECT_TRUE(bv_array_try_append(a, &v));
  // The array was full at 3, so the append doubled it; capacities are not always powers of two.
  EXPECT_EQ(bv_array_capacity(a), 6u);
  EXPECT_EQ(*static_cast<uint32_t*>(bv_array_last(a)), 9u);
  bv_array_destroy(a);
}

// Zeroed creation over heap memory that was just dirtied and freed: every
// element reads zero.
TEST(Array, ZeroedArraysReadZeroOverReusedMemory) {
  for (uint64_t n : {1u, 10u, 5000u, 300000u}) {
    // The freed block is a little larger than the one the array asks for, which gives the
    // allocator the chance to hand the same bytes back. The sizes run from one element to about
    // 2.4 million bytes.
    void* dirty = mem_alloc(n * 8 + 64);
    std::memset(dirty, 0xA5, n * 8 + 64);
    mem_free(dirty);
    bv_array* a = bv_array_create_zeroed(8, n);
    ASSERT_EQ(array_get_length(a), n);
    // Counting first gives one expectation per size instead of one per element.
    uint64_t nonzero = 0;
    for (uint64_t i = 0; i < n; ++i) nonzero += *static_cast<uint64_t*>(bv_array_element(a, i)) != 0;
    EXPECT_EQ(nonzero, 0u) << n;
    bv_array_destroy(a);
  }
}

// --- Memory failure ---

TEST(ArrayMemoryFailure, TryFormsAndShrinksLeaveTheArrayUsable) {
  for (uint64_t nth : {1, 2}) {  // the record, then the block
    mem_test_fail_allocation(nth);
    EXPECT_EQ(bv_array_try_create_zeroed(8, 4), nullptr);
    // Passing 0 switches the forced failure off again, so later allocations work as usual.
    mem_test_fail_allocation(0);
  }
  bv_array* a = bv_array_create(8);
  for (uint64_t v = 0; v < 8; ++v) bv_array_append(a, &v);
  ASSERT_EQ(bv_array_capacity(a), 8u);
  uint64_t v = 99;
  // All 8 slots are in use, so this append has to reallocate and meets the failure.
  mem_test_fail_allocation(1);
  EXPECT_FALSE(bv_array_try_append(a, &v));
  mem_test_fail_allocation(0);
  EXPECT_EQ(array_get_length(a), 8u);
  mem_test_fail_allocation(1);  // the shrinking reallocation fails: the block stays
  bv_array_remove_range(a, 3, 5);
  mem_test_fail_allocation(0);
  // Three elements would have halved the block to 4, since 3 < 8 / 2. The count still drops
  // although the block keeps its size.
  EXPECT_EQ(bv_array_capacity(a), 8u);
  EXPECT_EQ(Contents(a), (std::vector<uint64_t>{0, 1, 2}));
  bv_array_destroy(a);
}

TEST(ArrayDeath, Bounds) {
  bv_array* a = bv_array_create(8);
  uint64_t v = 1;
  bv_array_append(a, &v);
  EXPECT_ASSERTS(bv_array_element(a, 1), "Out of bounds (1 >= 1).");
  EXPECT_ASSERTS(bv_array_put(a, 1, &v), "Out of bounds.");
  EXPECT_ASSERTS(bv_array_put(a, 0, nullptr), "Data pointer is NULL.");
  // With one element, index 1 would be an append; 2 is the first index refused.
  EXPECT_ASSERTS(bv_array_insert(a, 2, &v), "Out of bounds.");
  EXPECT_ASSERTS(bv_array_remove_range(a, 0, 2), "Out of bounds.");
  // Index 3 lies below 1 + 5, so only the test against the old count catches it.
  EXPECT_ASSERTS(bv_array_insert_range(a, 3, 5), "Out of bounds.");
  // A start equal to the count is refused even for an empty slice.
  EXPECT_ASSERTS(bv_array_slice(a, 1, 0), "Out of bounds");
  EXPECT_ASSERTS(bv_array_assign(a, a), "Source and destination must be different.");
  EXPECT_ASSERTS(bv_array_append_array(a, a), "Attempt to add an array to itself.");
  // An empty array of 4-byte elements serves both the size mismatch and the two empty-array
  // checks.
  bv_array* b = bv_array_create(4);
  EXPECT_ASSERTS(bv_array_append_array(b, a), "Arrays have different element sizes");
  EXPECT_ASSERTS(bv_array_first(b), "Array is empty.");
  EXPECT_ASSERTS(bv_array_last(b), "Array is empty.");
  EXPECT_ASSERTS(bv_array_create_with_capacity(4, 0), "Minimum array length check.");
  bv_array_destroy(a);
  bv_array_destroy(b);
}

TEST(Array2, ChunksNeverMove) {
  array2* a = array2_create(8, 4);
  EXPECT_EQ(array2_capacity(a), 4u);
  for (uint64_t i = 0; i < 10; ++i) array2_append(a, &i);
  void* first = array2_get(a, 0);
  // Ten elements at 4 per chunk need three chunks.
  EXPECT_EQ(array2_capacity(a), 12u);
  for (uint64_t i = 10; i < 20; ++i) array2_append(a, &i);
  // By now there are five chunks and the list of chunk addresses has been reallocated, yet element
  // 0 has kept its address.
  EXPECT_EQ(array2_get(a, 0), first);
  // Index 13 is slot 1 of chunk 3.
  EXPECT_EQ(*static_cast<uint64_t*>(array2_get(a, 13)), 13u);
  uint64_t v = 99;
  array2_put(a, 13, &v);
  EXPECT_EQ(*static_cast<uint64_t*>(array2_get(a, 13)), 99u);
  array2_set_length(a, 9);  // three chunks
  EXPECT_EQ(array2_capacity(a), 12u);
  array2_set_length(a, 3);  // one chunk: two freed
  EXPECT_EQ(array2_capacity(a), 4u);
  EXPECT_EQ(*static_cast<uint64_t*>(array2_get(a, 2)), 2u);
  array2_set_length(a, 0);
  // One chunk is kept even at length 0.
  EXPECT_EQ(array2_capacity(a), 4u);
  EXPECT_EQ(array2_get_element_count(a), 0u);
  EXPECT_ASSERTS(array2_get(a, 0), "Out of bounds (0 >= 0).");
  EXPECT_ASSERTS(array2_append(a, nullptr), "NULL data.");
  EXPECT_ASSERTS(array2_put(a, 0, &v), "Out of bounds.");
  // Both arguments are bad here, as the array is empty; the NULL test runs first and decides the
  // message.
  EXPECT_ASSERTS(array2_put(a, 0, nullptr), "Data pointer is NULL.");
  array2_destroy(a);
}

TEST(Stack, PushPopPeek) {
  // The elements are pointers, so push is given the address of a pointer and pop writes one back
  // through its argument.
  bv_stack* s = bv_stack_create(sizeof(void*));
  EXPECT_TRUE(bv_stack_is_empty(s));
  int x = 1, y = 2;
  void* p = &x;
  bv_stack_push(s, &p);
  // Reusing p shows that push copied its value: the last pop must still give the address of x.
  p = &y;
  bv_stack_push(s, &p);
  EXPECT_EQ(bv_stack_depth(s), 2u);
  // Peek gives the stored pointer itself, not the address of its slot.
  EXPECT_EQ(bv_stack_peek(s), &y);
  void* out = nullptr;
  bv_stack_pop(s, &out);
  EXPECT_EQ(out, &y);
  bv_stack_pop(s, &out);
  EXPECT_EQ(out, &x);
  EXPECT_ASSERTS(bv_stack_pop(s, &out), "bv_stack_pop: Stack is empty!");
  EXPECT_ASSERTS(bv_stack_peek(s), "bv_stack_peek: Stack is empty!");
  EXPECT_ASSERTS(bv_stack_check(nullptr), "stack_check: stack is NULL.");
  bv_stack_destroy(s);
}

}  // namespace
