// BLOB blocklet entries and lists: the packed form as hand-written bytes.
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The library's test set-up runs once, before the first test of the suite, since the tests call
// into its arrays and error stacks.
class BlobBlockletTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

// Sizes the buffer from the computed size and then checks that the cursor stops exactly at its
// end, so the size formula and the writer are held to each other wherever a test packs a list.
Bytes write(const bp_blob_blocklet_list* l) {
  Bytes out(bp_blob_blocklet_list_serialised_size(l));
  uint8_t* cursor = out.data();
  bp_blob_blocklet_list_write(l, &cursor);
  EXPECT_EQ(cursor, out.data() + out.size());
  return out;
}

// Pins the byte layout for both variants, with and without lengths, against literal bytes, so that
// a mistake made alike in writer and reader would still show.
TEST_F(BlobBlockletTest, PackedEntries) {
  const uint8_t h8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bp_blob_blocklet_list* l = bp_blob_blocklet_list_create(8, false);
  bp_blob_blocklet_list_append(l, 0x1122334455667788u, h8, 8, 7, 0, 4000, 4096, BP_BLOB_BLOCKLET_NEW);
  bp_blob_blocklet_list_append(l, 9, h8, 8, 0, 0x41, 512, 512, BP_BLOB_BLOCKLET_PATTERN);
  // The offset's eight distinct bytes reveal any error in byte order. Size 4000 is 0x0FA0, hence
  // A0 0F, and the pattern number 0x41 stands where the first entry has cluster 7.
  EXPECT_EQ(write(l), (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5, 6, 7, 8,
                             7,    0,    0,    0,    0xA0, 0x0F, 0,    0,    2,  //
                             9,    0,    0,    0,    0,    0,    0,    0,    1, 2, 3, 4, 5, 6, 7, 8,
                             0x41, 0,    0,    0,    0,    2,    0,    0,    8}));
  EXPECT_EQ(bp_blob_blocklet_serialised_size(8, false), 25u);
  // 20 + 21 with lengths, where the line above has 8 + 17 without.
  EXPECT_EQ(bp_blob_blocklet_serialised_size(20, true), 41u);

  // Without lengths a read entry's length is 0, and writing it again gives
  // the same bytes.
  const Bytes packed = write(l);
  bp_blob_blocklet_list* back = bp_blob_blocklet_list_create(8, false);
  const uint8_t* cursor = packed.data();
  bp_blob_blocklet_list_read(back, 2, &cursor);
  // The original entry had length 4096, which the packed form of this list does not carry.
  EXPECT_EQ(bp_blob_blocklet_list_get_entry_length(back, 0), 0u);
  EXPECT_EQ(bp_blob_blocklet_list_get_entry_size(back, 0), 4000u);
  EXPECT_EQ(write(back), packed);
  bp_blob_blocklet_list_destroy(back);
  bp_blob_blocklet_list_destroy(l);

  // Width 20 with lengths: the length follows the flags.
  const Bytes h20(20, 0xAB);
  l = bp_blob_blocklet_list_create(20, true);
  bp_blob_blocklet_list_append(l, 1, h20.data(), 20, 3, 0, 10, 0x01020304, 0);
  Bytes one = write(l);
  ASSERT_EQ(one.size(), 41u);
  // Byte 36 is 8 + 20 + 4 + 4, the flags, here 0. The four distinct length bytes follow, lowest
  // first.
  EXPECT_EQ(Bytes(one.begin() + 36, one.end()), (Bytes{0, 4, 3, 2, 1}));
  bp_blob_blocklet_list_destroy(l);
}

// Walks one cluster entry and one pattern entry through the single-entry getters, then rebuilds
// the list in another by range calls, and ends with misuse that must stop the process.
TEST_F(BlobBlockletTest, EntriesAndRanges) {
  // The first and eighth bytes differ so the hash word shows its byte order; the two 9s lie beyond
  // the word and must not appear in it.
  const uint8_t h[16] = {0xF0, 0, 0, 0, 0, 0, 0, 0x0F, 9, 9};
  bp_blob_blocklet_list* l = bp_blob_blocklet_list_create(16, true);
  bp_blob_blocklet_list_append(l, 0, h, 16, 4, 0, 100, 100, BP_BLOB_BLOCKLET_NEW);
  bp_blob_blocklet_list_append(l, 100, h, 16, 0, 0x20202020, 50, 50, BP_BLOB_BLOCKLET_PATTERN | BP_BLOB_BLOCKLET_HOLE);
  bp_blob_blocklet* b = bp_blob_blocklet_create_for_list(l);
  EXPECT_TRUE(bp_blob_blocklet_is_empty(b));
  bp_blob_blocklet_list_get_entry(l, 1, b);
  EXPECT_EQ(bp_blob_blocklet_get_cluster(b), 0u);
  EXPECT_EQ(bp_blob_blocklet_get_pattern(b), 0x20202020u);
  EXPECT_TRUE(bp_blob_blocklet_test_flag(b, BP_BLOB_BLOCKLET_HOLE));
  EXPECT_EQ(bp_blob_blocklet_get_hash_word(b), 0x0F000000000000F0u);
  bp_blob_blocklet* c = bp_blob_blocklet_create_for_list(l);
  bp_blob_blocklet_list_get_entry(l, 0, c);
  EXPECT_EQ(bp_blob_blocklet_get_cluster(c), 4u);
  EXPECT_EQ(bp_blob_blocklet_get_pattern(c), 0u);
  // Both entries have the same hash, so the difference comes from the pattern bit and the shared
  // slot.
  EXPECT_FALSE(bp_blob_blocklet_same_location(b, c));
  EXPECT_TRUE(bp_blob_blocklet_same_location(c, c));
  uint8_t copy[16];
  bp_blob_blocklet_copy_hash(c, copy, 16);
  EXPECT_EQ(Bytes(copy, copy + 16), Bytes(h, h + 16));

  bp_blob_blocklet_list* other = bp_blob_blocklet_list_create(16, true);
  // The list has 2 entries, so starting at 2 leaves nothing for count 0 to mean.
  EXPECT_BV_ASSERT(bp_blob_blocklet_list_append_range(other, l, 2, 0), "Too few elements in array to copy.");
  // Takes the last entry; putting entry 0 in front of it below restores the original order, which
  // the equality check confirms.
  bp_blob_blocklet_list_append_range(other, l, 1, 0);
  EXPECT_EQ(bp_blob_blocklet_list_get_count(other), 1u);
  bp_blob_blocklet_list_insert_range(other, 0, l, 0, 1);
  EXPECT_TRUE(bp_blob_blocklet_list_equal(other, l));
  bp_blob_blocklet_list_remove_range(other, 0, 0);
  EXPECT_EQ(bp_blob_blocklet_list_get_count(other), 2u);
  bp_blob_blocklet_list_remove_range(other, 0, 1);
  // Removing the first entry leaves the one with offset 100.
  EXPECT_EQ(bp_blob_blocklet_list_get_offset(other, 0), 100u);
  // Lists of different widths are never equal, even both empty.
  bp_blob_blocklet_list* narrow = bp_blob_blocklet_list_create(8, true);
  bp_blob_blocklet_list* wide = bp_blob_blocklet_list_create(16, true);
  EXPECT_FALSE(bp_blob_blocklet_list_equal(narrow, wide));

  EXPECT_BV_ASSERT(bp_blob_blocklet_list_append(l, 0, h, 16, 3, 0, 1, 1, BP_BLOB_BLOCKLET_PATTERN),
                   "Expecting no cluster number.");
  EXPECT_BV_ASSERT(bp_blob_blocklet_list_append(l, 0, h, 16, 0, 0, 1, 1, 0), "Expecting cluster number.");
  EXPECT_BV_ASSERT(bp_blob_blocklet_list_append(l, 0, h, 8, 3, 0, 1, 1, 0), "Hash width mismatch.");
  EXPECT_BV_ASSERT((void)bp_blob_blocklet_list_create(7, false), "Hash length too short.");
  // An element of width 16 takes 40 bytes, so 10 bytes hold none and the minimum of 1 applies. The
  // next two lines cover plain division and the cap.
  EXPECT_EQ(bp_blob_blocklet_list_fit_count(16, 0, 10), 1u);
  EXPECT_EQ(bp_blob_blocklet_list_fit_count(16, 0, 1u << 20), (1u << 20) / 40);
  EXPECT_EQ(bp_blob_blocklet_list_fit_count(16, 7, 1u << 20), 7u);
  bp_blob_blocklet_destroy(b);
  bp_blob_blocklet_destroy(c);
  for (auto* x : {l, other, narrow, wide}) bp_blob_blocklet_list_destroy(x);
}

// Entries read from a file are checked: short input and a cluster entry
// without a cluster are code 6, and nothing changes.
TEST_F(BlobBlockletTest, CheckedRead) {
  const uint8_t h[8] = {1};
  bp_blob_blocklet_list* l = bp_blob_blocklet_list_create(8, false);
  bp_blob_blocklet_list_append(l, 0, h, 8, 3, 0, 100, 100, 0);
  bp_blob_blocklet_list_append(l, 100, h, 8, 4, 0, 100, 100, 0);
  const Bytes packed = write(l);
  bp_blob_blocklet_list* back = bp_blob_blocklet_list_create(8, false);
  const uint8_t* cursor = packed.data();
  struct Case {
    uint64_t count;
    size_t bytes;
    size_t zero_cluster_of;  // entry whose cluster to clear, or 9
  } cases[] = {{3, packed.size(), 9}, {2, packed.size() - 1, 9}, {2, packed.size(), 1}, {~0ull / 2, 50, 9}};
  for (const auto& c : cases) {
    Bytes input = packed;
    // Packed entries are 25 bytes and the cluster starts at 16, after offset and hash. Clearing
    // its low byte is enough, as the cluster numbers here are below 256.
    if (c.zero_cluster_of != 9) input[25 * c.zero_cluster_of + 16] = 0;
    cursor = input.data();
    error_stack* es = bp_blob_blocklet_list_read_checked(back, c.count, &cursor, input.data() + c.bytes);
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(errstack_code(es), 6);
    errstack_destroy(es);
    // Cursor and count are checked after each failure because the same list is reused for the next
    // case and for the good read at the end.
    EXPECT_EQ(cursor, input.data());
    EXPECT_EQ(bp_blob_blocklet_list_get_count(back), 0u);
  }
  cursor = packed.data();
  ASSERT_EQ(bp_blob_blocklet_list_read_checked(back, 2, &cursor, packed.data() + packed.size()), nullptr);
  EXPECT_FALSE(bp_blob_blocklet_list_equal(back, l));  // lengths are not packed
  EXPECT_EQ(write(back), packed);
  bp_blob_blocklet_list_destroy(back);
  bp_blob_blocklet_list_destroy(l);
}

}  // namespace
