/*
 * Runs block descriptor calls and raw byte helpers on small buffers and compares the resulting
 * bytes or answers with fixed values, or with the repeated pattern in the fill test. Ropes serve
 * as sources for one copy and are created and destroyed inside the test that uses them. The last
 * test breaks preconditions on purpose and expects the process to die with a given text.
 */
#include "lib_brisvane_c/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/rope.h"

// EXPECT_DEATH runs stmt in a child process, so whatever it changes is lost to the test; text only
// has to occur somewhere in the child's error output.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Block, EmptyDescriptors) {
  block_t* a = block_create(0);
  EXPECT_EQ(block_address(a), nullptr);
  EXPECT_EQ(block_length(a), 0u);
  block_free(a);  // nothing to free
  block_destroy(a);
  block_t* b = block_create_copy(nullptr, 0);
  EXPECT_TRUE(block_is_empty(b));
  EXPECT_FALSE(block_contains_range(b, b, 0));
  block_destroy(b);
}

TEST(Block, OwningAndReferring) {
  block_t* z = block_create(5);
  EXPECT_TRUE(block_all_equal(z, 0));
  block_t* d = block_duplicate(z);
  EXPECT_TRUE(block_equal(z, d));
  block_destroy(d);
  block_destroy(z);

  char buf[10];
  block_t ref;
  block_init(&ref, buf, sizeof buf);
  EXPECT_TRUE(block_is_end(&ref, buf + 10));
  // Bytes 6 to 9 end exactly at the block's end, 6 + 4 = 10. Starting one byte later would reach
  // 11, as would 11 bytes from the start.
  EXPECT_TRUE(block_contains_range(&ref, buf + 6, 4));
  EXPECT_FALSE(block_contains_range(&ref, buf + 7, 4));
  EXPECT_FALSE(block_contains_range(&ref, buf, 11));
  block_t* heap_ref = block_create_from(buf, 3);
  // The bytes are on the stack, so only the descriptor may be released.
  block_destroy_descriptor(heap_ref);
}

TEST(Block, CopyCounts) {
  char big[10] = {};
  char small[4] = {'w', 'x', 'y', 'z'};
  block_t dst, src;
  block_init(&dst, big, 10);
  block_init(&src, small, 4);
  // Count 0 copies 4 bytes here, so big[4] keeps its initial zero, which the 5-byte comparison
  // sees.
  block_copy(&dst, &src, 0);  // the smaller of the two
  EXPECT_EQ(std::string(big, 5), std::string("wxyz\0", 5));
  block_copy_from_bytes(&dst, "0123456789", 0);  // the destination's length
  EXPECT_EQ(std::string(big, 10), "0123456789");
  block_copy_prefix(&src, &dst);
  EXPECT_EQ(std::string(small, 4), "0123");

  rope* r1 = rope_create_from_text("ab");
  rope* r2 = rope_create_from_text("cde");
  const rope* ropes[] = {r1, r2};
  // The texts take 2 + 3 bytes; big[5] still holds the '5' copied above, which shows that nothing
  // is written past them.
  block_gather_ropes(&dst, ropes, 2);
  EXPECT_EQ(std::string(big, 6), "abcde5");
  rope_destroy(r1);
  rope_destroy(r2);
}

TEST(Block, CompareTable) {
  struct Case {
    Bytes a, b;
    // Expected signs for the three orders. Numeric reads the bytes as one big-endian number, so
    // leading zeros do not count and {1, 0} is 256, above 255; plain goes byte by byte and puts it
    // below 0xFF. Bytes compare unsigned, as 0x80 above 0x7F shows.
    int plain, nocase, numeric;
  } cases[] = {
      {{0, 0, 5}, {5}, -1, -1, 0},
      {{1, 0}, {0xFF}, -1, -1, 1},
      {{'a', 'b'}, {'a', 'b', 'c'}, -1, -1, -1},
      {{'A'}, {'a'}, -1, 0, -1},
      {{'_'}, {'A'}, 1, -1, 1},  // '_' sorts before letters once folded to lower
      {{}, {}, 0, 0, 0},
      {{0x80}, {0x7F}, 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_bytes_compare(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.plain);
    EXPECT_EQ(block_bytes_compare_nocase(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.nocase);
    EXPECT_EQ(block_bytes_compare_numeric(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.numeric);
  }
}

TEST(Block, Searches) {
  const uint8_t seven[] = {7, 7, 7};
  const uint8_t mixed[] = {1, 7, 7};
  // find and find_last answer the length when the value is absent, which is 0 for an empty range,
  // so a result must be compared with the length and not with 0. find_last_other answers -1
  // instead.
  EXPECT_EQ(block_bytes_find_last(seven, 0, 7), 0u);
  EXPECT_EQ(block_bytes_find_last(mixed, 3, 9), 3u);
  EXPECT_EQ(block_bytes_find_last(mixed, 3, 1), 0u);
  EXPECT_EQ(block_bytes_find_last_other(seven, 3, 7), -1);
  EXPECT_EQ(block_bytes_find_last_other(mixed, 3, 7), 0);
  EXPECT_EQ(block_bytes_find(mixed, 3, 7), 1u);
  EXPECT_EQ(block_bytes_find(mixed, 3, 9), 3u);
  EXPECT_EQ(block_bytes_count(mixed, 3, 7), 2u);
  EXPECT_TRUE(block_bytes_contain(1, mixed, 3));
  EXPECT_FALSE(block_bytes_contain_nul(mixed, 3));
  EXPECT_TRUE(block_bytes_all_equal(mixed, 0, 9));
}

TEST(Block, XorSwapRotate) {
  uint8_t a[] = {0xF0, 0x0F, 0xFF};
  const uint8_t b[] = {0xFF, 0xFF};
  block_t ba, bb;
  block_init(&ba, a, 3);
  block_init(&bb, const_cast<uint8_t*>(b), 2);
  block_xor_into(&ba, &bb);  // over the shorter length
  EXPECT_EQ(Bytes(a, a + 3), (Bytes{0x0F, 0xF0, 0xFF}));

  struct Case {
    const char* in;
    // Index of the byte that comes first afterwards: 3 moves "defg" ahead of "abc", while 0 and
    // the full length change nothing.
    size_t middle;
    const char* out;
  } cases[] = {
      {"abcdefg", 3, "defgabc"}, {"abcdefg", 0, "abcdefg"}, {"abcdefg", 7, "abcdefg"},
      {"abcdef", 3, "defabc"},   {"abcdefg", 1, "bcdefga"}, {"abcdefg", 6, "gabcdef"},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    block_bytes_rotate(s.data(), s.data() + c.middle, s.data() + s.size());
    EXPECT_EQ(s, c.out) << c.in << " at " << c.middle;
  }
}

TEST(Block, FillPatternMatchesRepetition) {
  // Every pattern length and misalignment, both fill paths.
  alignas(16) uint8_t buf[300];
  const uint8_t pattern[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'};
  for (uint64_t plen : {1, 2, 3, 4, 8, 16, 17}) {
    for (uint64_t offset = 0; offset < 16; ++offset) {
      for (uint64_t len : {0, 5, 62, 63, 64, 65, 100, 129, 200}) {
        // 0xEE occurs in no pattern, so refilling each round makes a stray write beside the range
        // visible. The largest case has its guard at 15 + 200 = 215, inside the 300 bytes.
        std::memset(buf, 0xEE, sizeof buf);
        block_fill_pattern(buf + offset, len, pattern, plen);
        for (uint64_t i = 0; i < len; ++i) ASSERT_EQ(buf[offset + i], pattern[i % plen]) << plen << "/" << offset << "/" << len;
        ASSERT_EQ(buf[offset + len], 0xEE);
        if (offset) {
          ASSERT_EQ(buf[offset - 1], 0xEE);
        }
        EXPECT_TRUE(block_bytes_is_pattern(buf + offset, len, pattern, plen));
      }
    }
  }
  char s[100];
  block_fill_pattern(s, 100, "abc", 3);
  EXPECT_EQ(std::string(s + 96, 4), "abca");
  EXPECT_TRUE(block_bytes_is_pattern("abcab", 5, "abc", 3));
  EXPECT_FALSE(block_bytes_is_pattern("abcb", 4, "abc", 3));
}

TEST(BlockDeath, Misuse) {
  char buf[4];
  block_t b;
  EXPECT_ASSERTS(block_init(nullptr, buf, 4), "p_block is NULL");
  EXPECT_ASSERTS(block_init(&b, nullptr, 4), "Length is not 0, but blk_adr is NULL");
  EXPECT_ASSERTS(block_init(&b, buf, 0), "blk_adr is not NULL, but length is 0");
  EXPECT_ASSERTS(block_create_copy(nullptr, 3), "Block length is != 0, but address is NULL.");
  EXPECT_ASSERTS(block_create_copy(buf, 0), "Block address is != NULL, but length is 0.");
  EXPECT_ASSERTS(block_check(nullptr), "Passed NULL block object.");
  // Filled in directly, since block_init refuses this combination.
  block_t broken{nullptr, 3};
  EXPECT_ASSERTS(block_length(&broken), "Block length is != 0, but address is NULL.");
  char big[10];
  block_t dst, src;
  block_init(&dst, big, 10);
  block_init(&src, buf, 4);
  EXPECT_ASSERTS(block_copy(&dst, &src, 5), "Source length too short");
  EXPECT_ASSERTS(block_copy(&src, &dst, 5), "Destination length too short");
  EXPECT_ASSERTS(block_copy_from_bytes(&dst, nullptr, 1), "Source is NULL");
  EXPECT_ASSERTS(block_contains_range(&dst, nullptr, 1), "Pointer to check is NULL");
  EXPECT_ASSERTS(block_swap(&dst, &src), "Different sized blocks.");
  EXPECT_ASSERTS(block_bytes_swap(big, big + 3, 4), "Overlapping argument blocks.");
  EXPECT_ASSERTS(block_bytes_rotate(big + 2, big + 1, big + 3), "Args out of order.");
  EXPECT_ASSERTS(block_fill_pattern(big, 10, "x", 0), "Sequence length must be greater than zero.");
  EXPECT_ASSERTS(block_bytes_is_pattern(big, 10, "x", 0), "Sequence length must be greater than zero.");
  // 11 characters, one more than dst holds. The gather dies in the child, so the rope is still
  // this test's to destroy.
  rope* r = rope_create_from_text("12345678901");
  const rope* ropes[] = {r};
  EXPECT_ASSERTS(block_gather_ropes(&dst, ropes, 1), "Block too small");
  rope_destroy(r);
}

}  // namespace
