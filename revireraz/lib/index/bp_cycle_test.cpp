/*
 * Exercises cycle images and their buckets: layout in memory and in the file, adding with
 * overflow, lookup, deletion, rebuild, sift, merge, disk access and the mask functions. A test
 * usually builds an image through the fixture, changes it with bp_cycle or bp_bucket calls, then
 * checks it by counts, lookups or entries(), which collects the content whatever bucket it lies
 * in. Tests of the stored form go through store() and load(), and compare or plant raw bytes with
 * file_bytes() and write_file_bytes(). The expected numbers rest on 1023 buckets of 42 slots,
 * where a full bucket spills into the next one.
 */
#include "revireraz/lib/index/bp_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_random.h"
#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using Entry = std::pair<uint64_t, uint32_t>;  // key, cluster

// Adds whole-image comparison and raw file access to the shared fixture. The raw access opens
// array()->path() with its own streams, so the byte tests see the file itself and not what the
// library's reader makes of it.
class CycleTest : public IndexTest {
 public:
  // Every entry of the image, wherever it lies.
  static std::multiset<Entry> entries(bp_cycle* image) {
    // A multiset, so an entry stored twice by mistake shows up as a difference instead of merging
    // with its twin.
    std::multiset<Entry> out;
    for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); ++b) {
      bp_bucket* bucket = bp_cycle_get_bucket(image, b);
      for (uint32_t s = 0; s < bp_bucket_get_count(bucket); ++s) {
        bp_cycle_entry e = bucket->slots[s];
        // The unary plus copies each field into a temporary. A slot is 12 bytes, so the 8-byte key
        // is unaligned in every other slot, and the pair's constructor must not bind a reference
        // to it.
        out.insert({+e.key, +e.cluster});
      }
    }
    return out;
  }
  // n entries whose home is bucket home, clusters first, first + 1, ...
  void fill_home(bp_cycle* image, uint32_t home, uint32_t n, uint32_t first_cluster, uint32_t high = 1) {
    // Keys differ in their high part, so entries of one call are distinct: fill_home(c, 5, 43,
    // 100) adds key_at(5, 1) with cluster 100 up to key_at(5, 43) with cluster 142. Callers that
    // fill the same home twice pass another high to stay clear of the first range.
    for (uint32_t i = 0; i < n; ++i) bp_cycle_add_entry(image, log(), first_cluster + i, key_at(home, high + i));
  }
  std::vector<uint8_t> file_bytes(uint64_t offset, uint64_t length) {
    std::ifstream in(array()->path(), std::ios::binary);
    std::vector<uint8_t> bytes(length);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    // A short read shrinks the vector, so a file that ends too early fails the comparison by size
    // and is not mistaken for zero bytes.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
  }
  void write_file_bytes(uint64_t offset, const std::vector<uint8_t>& bytes) {
    // Opening with in and out keeps the existing content, where out alone would truncate the file.
    // It also means that the file must already exist.
    std::fstream out(array()->path(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// ---- Geometry and golden bytes ----

TEST_F(CycleTest, DefaultGeometry) {
  // 1023 buckets of 42 slots give the capacity of 42966. A 512-byte header and 1023 buckets of 512
  // bytes add up to 524288 bytes.
  EXPECT_EQ(bp_cycle_settings_bucket_count(settings()), 1023u);
  EXPECT_EQ(bp_cycle_settings_capacity(settings()), 42966u);
  EXPECT_EQ(bp_cycle_get_size(settings()), 524288u);
  EXPECT_DOUBLE_EQ(bp_cycle_expected_fill(settings()), 0.50625);
  // 1023 * 7 + 5 leaves 5 when divided by 1023, and the high part 99 has no influence on the home
  // bucket.
  EXPECT_EQ(bp_cycle_settings_home_bucket(settings(), key_at(1023 * 7 + 5, 99)), 5u);
  // The buckets form a ring: after the last one, 1022, the overflow goes on at bucket 0.
  EXPECT_EQ(bp_cycle_settings_next_bucket(settings(), 1022), 0u);
}

// Pins the stored format byte by byte, independent of the reader. A change that alters both reader
// and writer alike would pass a round trip but fail here.
TEST_F(CycleTest, WrittenImageMatchesHandWrittenBytes) {
  CyclePtr image = new_cycle(7, 3, 0xE000000000000000);
  // The entries go straight into chosen buckets, past the home rule, so that the expected offsets
  // stay simple. The key's bytes all differ, which exposes a wrong byte order.
  bp_bucket_add_entry(bp_cycle_get_bucket(image.get(), 0), log(), 9, 0x0102030405060708);
  bp_bucket_add_entry(bp_cycle_get_bucket(image.get(), 0), log(), 0xA0B0C0D0, 0x1122334455667788);
  bp_bucket_add_entry(bp_cycle_get_bucket(image.get(), 1022), log(), 1, 0xFFFFFFFFFFFFFFFF);
  store(image.get());

  std::vector<uint8_t> header(512, 0);
  // Little-endian fields: number 7 at byte 0, mask bit count 3 at byte 4, the 8-byte mask at byte
  // 8 with 0xE0 as its last byte, and the bucket count 0x03FF = 1023 at byte 16.
  const uint8_t head[] = {0x07, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0xFF, 0x03, 0, 0};
  std::copy(std::begin(head), std::end(head), header.begin());
  EXPECT_EQ(file_bytes(7 * 524288, 512), header);

  std::vector<uint8_t> bucket0(512, 0);
  const uint8_t b0[] = {0x02, 0,    0,    0,    0,    0,    0,    0,                          // count, zeros
                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x09, 0,    0,    0,  // slot 0
                        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0};
  std::copy(std::begin(b0), std::end(b0), bucket0.begin());
  // Bucket b starts at 512 + b * 512 within the cycle. Slots start at byte 8 and take 12 bytes,
  // key before cluster, so 8 + 42 * 12 fills the 512 bytes exactly.
  EXPECT_EQ(file_bytes(7 * 524288 + 512, 512), bucket0);

  std::vector<uint8_t> last(512, 0);
  const uint8_t b1022[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0};
  std::copy(std::begin(b1022), std::end(b1022), last.begin());
  // Bucket 1022 ends at 512 + 1023 * 512 = 524288, the last byte of the cycle's block.
  EXPECT_EQ(file_bytes(7 * 524288 + 512 + 1022 * 512, 512), last);
}

TEST_F(CycleTest, ReadImageFromHandWrittenBytesIsRepaired) {
  // Header with a stored bucket count of 5, bit count 40 and a mask with
  // low bits set; bucket 3 with a count byte of 43.
  std::vector<uint8_t> block(524288, 0);
  // Bytes 8 to 15 read as the mask 0x12345678FFFFFFFF. With the bit count cut from 40 to 32, only
  // the upper 32 bits may survive, which gives the 0x1234567800000000 expected below.
  const uint8_t head[] = {0x63, 0, 0, 0, 40, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12, 5, 0, 0, 0};
  std::copy(std::begin(head), std::end(head), block.begin());
  uint8_t* b3 = &block[512 + 3 * 512];
  // One more than fits: a 43rd slot would begin at byte 8 + 42 * 12 = 512, which already belongs
  // to bucket 4.
  b3[0] = 43;
  for (int s = 0; s < 42; ++s) {
    uint8_t* slot = b3 + 8 + 12 * s;
    slot[0] = static_cast<uint8_t>(s + 1);  // key s + 1
    slot[8] = static_cast<uint8_t>(s + 1);  // cluster s + 1
  }
  write_file_bytes(2 * 524288, block);

  CyclePtr image = load(2);
  EXPECT_EQ(bp_cycle_get_number(image.get()), 2u);  // the block's number, not the stored 0x63
  EXPECT_EQ(bp_cycle_get_mask_bits(image.get()), 32u);
  EXPECT_EQ(bp_cycle_get_mask(image.get()), 0x1234567800000000u);
  // The bucket count comes from the settings, so the stored 5 does not limit which buckets can be
  // reached.
  EXPECT_EQ(bp_cycle_get_bucket_count(image.get()), 1023u);
  bp_bucket* bucket = bp_cycle_get_bucket(image.get(), 3);
  EXPECT_EQ(bp_bucket_get_count(bucket), 42u);
  EXPECT_EQ(bucket->count, 42);  // repaired in place
  EXPECT_EQ(bp_cycle_get_entry_count(image.get()), 42u);

  // Writing the loaded image carries the repairs to the file: the count byte becomes 42 and the
  // bit count 32.
  store(image.get());
  EXPECT_EQ(file_bytes(2 * 524288 + 512 + 3 * 512, 1), std::vector<uint8_t>{42});
  EXPECT_EQ(file_bytes(2 * 524288 + 4, 4), (std::vector<uint8_t>{32, 0, 0, 0}));
}

// ---- Entry operations ----

TEST_F(CycleTest, OverflowFindAndDeleteCases) {
  // One row builds an image, looks up probe and then, unless removed has cluster 0, deletes
  // removed. Cluster 0 can serve as the "none" mark because it is no valid cluster for an entry.
  struct Case {
    const char* name;
    void (*build)(CycleTest*, bp_cycle*);
    Entry probe;                   // looked up after build
    int64_t found_in;              // bucket, or -1
    Entry removed;                 // deleted after the lookup (cluster 0: none)
    std::vector<uint32_t> counts;  // buckets 5, 6, 7 afterwards
  };
  // Bucket 5 takes the first 42 entries. The last one, key_at(5, 43) with cluster 142, lands in
  // bucket 6, which is where both cases expect to find it.
  auto full5_plus_one = [](CycleTest* t, bp_cycle* c) { t->fill_home(c, 5, 43, 100); };
  const Case cases[] = {
      {"43 entries of one home overflow into the next bucket",
       full5_plus_one,
       {key_at(5, 43), 142},
       6,
       {0, 0},
       {42, 1, 0}},
      {"a delete from the full home pulls the overflowed entry back",
       full5_plus_one,
       {key_at(5, 43), 142},
       6,
       {key_at(5, 1), 100},
       {42, 0, 0}},
      {"a chain of two overflows is pulled back bucket by bucket",
       [](CycleTest* t, bp_cycle* c) {
         // Before the delete, buckets 5, 6 and 7 hold 42, 42 and 2. Deleting cluster 109 opens a
         // hole in 5, cluster 142 moves back from 6 to fill it, and cluster 400 then moves from 7
         // into 6. Cluster 500 is at home in 7 and stays, so 42, 42 and 1 remain.
         t->fill_home(c, 5, 43, 100);        // 42 in 5, one in 6
         t->fill_home(c, 6, 41, 300, 1000);  // 6 full
         t->fill_home(c, 6, 1, 400, 2000);   // overflows into 7
         t->fill_home(c, 7, 1, 500, 3000);   // at home in 7
       },
       {key_at(6, 2000), 400},
       7,
       {key_at(5, 10), 109},
       {42, 42, 1}},
      {"an entry at home after the hole stays",
       [](CycleTest* t, bp_cycle* c) {
         // Bucket 5 is full, but nothing has overflowed from it. Moving an entry of bucket 6 into
         // the hole would put it before its home, where no search for it would look.
         t->fill_home(c, 5, 42, 100);
         t->fill_home(c, 6, 3, 300, 1000);
       },
       {key_at(6, 1002), 302},
       6,
       {key_at(5, 1), 100},
       {41, 3, 0}},
      {"a search ends at a bucket that is not full",
       [](CycleTest* t, bp_cycle* c) {
         // With 41 entries bucket 5 has a free slot, so an entry with home 5 can't have overflowed
         // past it, and the search gives up there. This is why a delete has to refill the hole it
         // leaves in a full bucket.
         t->fill_home(c, 5, 41, 100);
         // Placed behind the search's back: home 5, stored in bucket 6.
         bp_bucket_add_entry(bp_cycle_get_bucket(c, 6), nullptr, 77, key_at(5, 999));
       },
       {key_at(5, 999), 77},
       -1,
       {0, 0},
       {41, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each row, so the counts of one case don't leak into the next.
    CyclePtr image = new_cycle();
    c.build(this, image.get());
    EXPECT_EQ(bp_cycle_find_entry(image.get(), c.probe.second, c.probe.first), c.found_in);
    uint64_t before = bp_cycle_get_entry_count(image.get());
    // Taken after the lookup and before the delete: the final comparison then shows that the
    // delete took exactly one entry and changed no other while moving them.
    std::multiset<Entry> expected = entries(image.get());
    if (c.removed.second != 0) {
      EXPECT_TRUE(bp_cycle_delete_entry(image.get(), log(), c.removed.second, c.removed.first, true));
      // Erasing by iterator takes out a single occurrence. Erasing by value would drop equal
      // entries too and hide a delete that removed just one of several.
      expected.erase(expected.find(c.removed));
      EXPECT_EQ(bp_cycle_get_entry_count(image.get()), before - 1);
      // Every remaining entry is still reachable from its home.
      for (const Entry& e : expected) EXPECT_GE(bp_cycle_find_entry(image.get(), e.second, e.first), 0);
    }
    EXPECT_EQ(entries(image.get()), expected);
    std::vector<uint32_t> counts;
    for (uint32_t b = 5; b <= 7; ++b) counts.push_back(bp_bucket_get_count(bp_cycle_get_bucket(image.get(), b)));
    EXPECT_EQ(counts, c.counts);
  }
}

TEST_F(CycleTest, FindClustersListsEveryClusterOfAKey) {
  CyclePtr image = new_cycle();
  // Fills bucket 9, so both entries of the key looked up lie outside their home and the listing
  // has to follow the overflow.
  fill_home(image.get(), 9, 42, 100);
  bp_cycle_add_entry(image.get(), log(), 7, key_at(9, 555));  // overflows into 10
  bp_cycle_add_entry(image.get(), log(), 8, key_at(9, 555));
  // It shares the high part 555 and differs only in the bucket part, so a comparison of the high
  // part alone would list cluster 6 as well.
  bp_cycle_add_entry(image.get(), log(), 6, key_at(10, 555));  // another key, same bucket
  bv_array* clusters = bp_cycle_find_clusters(image.get(), key_at(9, 555));
  // ASSERT ends the test here on a wrong length, before the element accesses below would go out of
  // range.
  ASSERT_EQ(array_get_length(clusters), 2u);
  EXPECT_EQ(*static_cast<uint32_t*>(bv_array_element(clusters, 0)), 7u);
  EXPECT_EQ(*static_cast<uint32_t*>(bv_array_element(clusters, 1)), 8u);
  bv_array_destroy(clusters);
}

TEST_F(CycleTest, FullCycleOverwritesSlotZeroOfTheHomeBucket) {
  CyclePtr image = new_cycle();
  // Each bucket gets exactly its own 42 entries, so nothing overflows and the slot contents are
  // known: slot 0 of bucket 17 holds key_at(17, 1) with cluster 1000 + 42 * 17 = 1714.
  for (uint32_t b = 0; b < 1023; ++b) fill_home(image.get(), b, 42, 1000 + 42 * b);
  ASSERT_EQ(bp_cycle_get_entry_count(image.get()), 42966u);
  // No bucket has a free slot, so the walk from bucket 17 finds no room. The new entry replaces an
  // old one and the count stays at 42966.
  bp_cycle_add_entry(image.get(), log(), 5, key_at(17, 424242));
  EXPECT_EQ(bp_cycle_get_entry_count(image.get()), 42966u);
  bp_bucket* home = bp_cycle_get_bucket(image.get(), 17);
  EXPECT_EQ(+home->slots[0].cluster, 5u);
  EXPECT_EQ(+home->slots[0].key, key_at(17, 424242));
  EXPECT_EQ(logged_at(LOG_DEBUG, "Adding entry to full index bucket. Clobbering old entry."), 1u);
  // The replaced entry is gone. With every bucket full, no free slot ends this search, so it also
  // shows that a lookup stops after going round the ring.
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 1000 + 42 * 17, key_at(17, 1)), -1);
}

TEST_F(CycleTest, BucketOperations) {
  CyclePtr image = new_cycle();
  bp_bucket* bucket = bp_cycle_get_bucket(image.get(), 0);
  for (uint32_t i = 1; i <= 4; ++i) bp_bucket_add_entry(bucket, nullptr, i, key_at(0, i));
  // The slots hold clusters 1, 2, 3, 4 before and 1, 3, 4, 2 after: later entries shift down and
  // keep their order, which is what lets sift treat low slots as the old ones.
  bp_bucket_move_entry_to_end(bucket, 1);
  EXPECT_EQ(+bucket->slots[3].cluster, 2u);
  EXPECT_EQ(+bucket->slots[1].cluster, 3u);
  // Cluster 2 is present, but under key_at(0, 2). An entry matches only when both cluster and key
  // agree.
  EXPECT_FALSE(bp_bucket_delete_entry(bucket, log(), 2, key_at(0, 9), true));
  EXPECT_EQ(logged_at(LOG_DEBUG, "Error deleting cycle entry, entry is missing."), 1u);
  EXPECT_TRUE(bp_bucket_delete_entry(bucket, log(), 1, key_at(0, 1), true));
  EXPECT_EQ(bp_bucket_get_count(bucket), 3u);
  EXPECT_EQ(+bucket->slots[3].cluster, 0u);  // the vacated top slot is zero
  EXPECT_FALSE(bp_cycle_delete_entry(image.get(), log(), 99, key_at(0, 99), false));
}

TEST_F(CycleTest, RebuildLaysEntriesOutByTheAddRule) {
  CyclePtr image = new_cycle(3, 1, 0x8000000000000000);
  // Entries placed in the wrong buckets, as a repaired body may hold them.
  bp_bucket_add_entry(bp_cycle_get_bucket(image.get(), 100), nullptr, 1, key_at(4, 1));
  // Bucket 100 is home to neither entry, so a lookup from home 4 or 5 meets an empty bucket and
  // ends. After the rebuild both lie at their homes, while the number and mask of the image are
  // kept.
  bp_bucket_add_entry(bp_cycle_get_bucket(image.get(), 100), nullptr, 2, key_at(5, 2));
  EXPECT_EQ(bp_cycle_rebuild(image.get(), log(), settings()), 2u);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 1, key_at(4, 1)), 4);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 2, key_at(5, 2)), 5);
  EXPECT_EQ(bp_cycle_get_number(image.get()), 3u);
  EXPECT_EQ(bp_cycle_get_mask(image.get()), 0x8000000000000000u);
}

// ---- Sift and merge ----

// Six entries: A0 A1 A2 in bucket 0, B0 B1 in bucket 1, C0 in bucket 2
// (letter = bucket, digit = slot). Sorted by slot: A0 B0 C0 A1 B1 A2.
const Entry kA0{key_at(0, 1), 60}, kA1{key_at(0, 2), 20}, kA2{key_at(0, 3), 30};
// The clusters run against the slot order on purpose: by cluster the entries sort as B0 A1 A2 B1
// C0 A0, so dropping by age of cluster and dropping by slot give different results.
const Entry kB0{key_at(1, 1), 10}, kB1{key_at(1, 2), 40}, kC0{key_at(2, 1), 50};

// Strength is a percentage of the entries: 50 drops three of six, and 1 still drops one. By slot
// order that removes A0 B0 C0, by cluster B0 A1 A2. With frequency 2 only A1 and B1 are sampled,
// so lost tells whether one of these went. At strength 100 the four unsampled entries don't
// suffice and both sampled ones go too. Method 1 takes positions 0, 2 and 4 whatever the strength,
// among them the sampled B1.
TEST_F(CycleTest, SiftMethods) {
  struct Case {
    const char* name;
    int64_t method;
    int64_t strength;
    int64_t frequency;
    std::multiset<Entry> kept;
    bool lost;
  };
  const Case cases[] = {
      {"1 Even keeps the odd positions", 1, 10, 1, {kB0, kA1, kA2}, true},
      {"2 Random keeps what the coin keeps", 2, 10, 1, {kA0, kA1, kA2}, true},
      {"3 FIFO drops the lowest slots", 3, 50, 1, {kA1, kB1, kA2}, true},
      {"3 FIFO with strength 1 still drops one", 3, 1, 1, {kB0, kC0, kA1, kB1, kA2}, true},
      {"4 Empty empties", 4, 1, 1, {}, true},
      {"5 ClusterAge drops the lowest clusters", 5, 50, 1, {kA0, kC0, kB1}, true},
      {"6 LRU drops the lowest slots", 6, 50, 1, {kA1, kB1, kA2}, true},
      // Frequency 2: keys with bit 32 set are not sampled (A0, B0, C0, A2).
      {"3 with sampling drops unsampled keys only", 3, 50, 2, {kA1, kB1, kA2}, false},
      {"6 with too few unsampled keys loses sampled ones", 6, 100, 2, {}, true},
      {"1 ignores sampling", 1, 50, 2, {kB0, kA1, kA2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(bp_test_setting::kSiftMethod, c.method);
    set(bp_test_setting::kSiftStrength, c.strength);
    set(bp_test_setting::kFrequency, c.frequency);
    CyclePtr image = new_cycle(4, 2, 0x4000000000000000);
    // Entries of one bucket are added in digit order, which puts A0, A1 and A2 in slots 0, 1 and 2
    // as their names promise.
    for (const Entry& e : {kA0, kA1, kA2, kB0, kB1, kC0}) bp_cycle_add_entry(image.get(), log(), e.second, e.first);
    bv_random random;
    // A fixed seed, set again for each case, makes the random method repeatable and independent of
    // the cases that run before it.
    bv_random_init(&random, 42);
    bool lost = false;
    uint64_t removed = bp_cycle_sift(image.get(), log(), settings(), &random, &lost);
    bv_random_finalise(&random);
    EXPECT_EQ(entries(image.get()), c.kept);
    EXPECT_EQ(removed, 6 - c.kept.size());
    EXPECT_EQ(lost, c.lost);
    // Sifting removes entries but must not change which keys the cycle is responsible for.
    EXPECT_EQ(bp_cycle_get_mask(image.get()), 0x4000000000000000u);
  }
}

TEST_F(CycleTest, MergeJoinsAndSiftsDownToTheLimit) {
  set(bp_test_setting::kSiftMethod, 3);
  set(bp_test_setting::kSiftStrength, 50);
  CyclePtr target = new_cycle(2, 1, 0x8000000000000000);
  CyclePtr other = new_cycle(5, 1, 0);
  for (const Entry& e : {kA0, kA1, kB0, kC0}) bp_cycle_add_entry(target.get(), log(), e.second, e.first);
  // Clusters 901 to 904 with high parts 51 to 54 share no entry with the target, so the join has
  // exactly 4 + 4 = 8 entries. They alternate between buckets 1 and 0, which the target uses too.
  for (uint32_t i = 1; i <= 4; ++i) bp_cycle_add_entry(other.get(), log(), 900 + i, key_at(i % 2, 50 + i));
  std::multiset<Entry> other_before = entries(other.get());

  struct Case {
    uint64_t limit;
    uint64_t expected_count;
    bool lost;
  } const cases[] = {{100, 8, false}, {4, 4, true}};
  // Limit 100 leaves the 8 joined entries alone. Limit 4 makes a sift necessary, and at strength
  // 50 it drops 4 of the 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    CyclePtr t = new_cycle(2);
    CyclePtr o = new_cycle(5);
    // Merging changes its target, so each case works on copies and the originals remain for
    // comparison.
    bp_cycle_copy(t.get(), target.get());
    bp_cycle_copy(o.get(), other.get());
    // Starts as true so that the first case proves that merge writes the flag even when nothing is
    // dropped.
    bool lost = true;
    // Method 3 picks by slot and draws no random numbers, so no generator is passed.
    bp_cycle_merge(t.get(), o.get(), log(), settings(), nullptr, c.limit, &lost);
    EXPECT_EQ(bp_cycle_get_entry_count(t.get()), c.expected_count);
    EXPECT_EQ(lost, c.lost);
    EXPECT_EQ(bp_cycle_get_number(t.get()), 2u);
    EXPECT_EQ(bp_cycle_get_mask(t.get()), 0x8000000000000000u);
    // Without a sift the result must be the plain union, and the source image must come out
    // unchanged.
    if (c.limit == 100) {
      std::multiset<Entry> all = entries(target.get());
      all.insert(other_before.begin(), other_before.end());
      EXPECT_EQ(entries(t.get()), all);
      EXPECT_EQ(entries(o.get()), other_before);
    }
  }
}

// ---- Reading and writing ----

TEST_F(CycleTest, ReadWriteCountsAndErrors) {
  CyclePtr image = new_cycle(3);
  bp_cycle_add_entry(image.get(), log(), 12, key_at(77, 1));
  store(image.get());
  EXPECT_EQ(stat(BP_STAT_CYCLE_WRITE_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_DISK), 4 * 524288);  // blocks 0-2 came with it
  CyclePtr back = load(3);
  EXPECT_EQ(bp_cycle_find_entry(back.get(), 12, key_at(77, 1)), 77);
  EXPECT_EQ(stat(BP_STAT_CYCLE_READ_COUNT), 1);

  array()->fail_reads(EIO);
  // The error text names the cycle, and the four calls have different messages, so a failure can
  // be traced to the operation that caused it.
  EXPECT_NE(take_error(bp_cycle_read(array(), log(), stats(), settings(), back.get(), 3))
                .find("Error reading index cycle 3."),
            std::string::npos);
  bp_bucket* bucket = scratch_bucket();
  EXPECT_NE(take_error(bp_cycle_read_bucket(array(), log(), stats(), nullptr, bucket, 3, 77))
                .find("Error reading bucket in index cycle 3."),
            std::string::npos);
  // Reads work again before writes start to fail, so the errors below can only come from writing.
  array()->fail_reads(0);
  array()->fail_writes(ENOSPC);
  EXPECT_NE(take_error(bp_cycle_write(array(), log(), stats(), image.get())).find("Error writing index cycle 3."),
            std::string::npos);
  EXPECT_NE(take_error(bp_cycle_write_bucket(array(), log(), stats(), bucket, 3, 77))
                .find("Error writing bucket in index cycle 3."),
            std::string::npos);
  array()->fail_writes(0);
}

TEST_F(CycleTest, TruncatedFileReadsAsEmptyWithAWarning) {
  CyclePtr image = load(9);  // nothing stored there
  // Reading past the end of the file counts as an empty cycle: it succeeds, takes the requested
  // number 9 and only leaves a warning.
  EXPECT_EQ(bp_cycle_get_entry_count(image.get()), 0u);
  EXPECT_EQ(bp_cycle_get_number(image.get()), 9u);
  EXPECT_EQ(logged_at(LOG_WARNING, "Index file appears to have been truncated."), 1u);
  bp_bucket* bucket = scratch_bucket();
  // A single bucket follows the same rule and returns no error. The warning count rises to 2, so
  // it is logged at every such read.
  EXPECT_EQ(take_error(bp_cycle_read_bucket(array(), log(), stats(), nullptr, bucket, 9, 4)), "");
  EXPECT_EQ(logged_at(LOG_WARNING, "Index file appears to have been truncated."), 2u);
}

TEST_F(CycleTest, SingleBucketsMoveAtTheirOffset) {
  CyclePtr image = new_cycle(1);
  store(image.get());
  bp_bucket* bucket = scratch_bucket();
  bp_bucket_add_entry(bucket, nullptr, 5, key_at(40, 8));
  // The bucket goes to 524288 + 512 + 40 * 512 in the file. Loading the whole cycle then finds the
  // entry in bucket 40, so both ways of access agree on the offset.
  ASSERT_EQ(take_error(bp_cycle_write_bucket(array(), log(), stats(), bucket, 1, 40)), "");
  CyclePtr back = load(1);
  EXPECT_EQ(bp_cycle_find_entry(back.get(), 5, key_at(40, 8)), 40);
  // Cleared first, so the entry found afterwards must have come from the file.
  memset(bucket, 0, 512);
  ASSERT_EQ(take_error(bp_cycle_read_bucket(array(), log(), stats(), nullptr, bucket, 1, 40)), "");
  EXPECT_EQ(+bucket->slots[0].cluster, 5u);
  // The store() and load() of the whole cycle don't count as bucket transfers.
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_BUCKET_WRITE_COUNT), 1);
}

TEST_F(CycleTest, CycleBuffersReadAndWriteRuns) {
  bp_cycle_buffer* buffer = nullptr;
  ASSERT_EQ(take_error(bp_cycle_buffer_create(settings(), log(), stats(), 3, &buffer)), "");
  for (uint32_t k = 0; k < 3; ++k) {
    bp_cycle* c = bp_cycle_buffer_get_cycle(buffer, k);
    // Descending numbers give the sorted write something to do. Number 6 holds cluster 10 in
    // bucket 0, number 5 cluster 11 in bucket 1, and number 4 cluster 12 in bucket 2.
    bp_cycle_reset(c, settings(), 6 - k, 0, 0);  // numbers 6, 5, 4
    bp_cycle_add_entry(c, nullptr, 10 + k, key_at(k, 1));
  }
  ASSERT_EQ(take_error(bp_cycle_write_sorted(array(), log(), stats(), buffer, 3)), "");
  // One run of three cycles counts as three writes.
  EXPECT_EQ(stat(BP_STAT_CYCLE_WRITE_COUNT), 3);
  ASSERT_EQ(take_error(bp_cycle_read_many(array(), log(), stats(), settings(), buffer, 4, 3)), "");
  for (uint32_t k = 0; k < 3; ++k) {
    bp_cycle* c = bp_cycle_buffer_get_cycle(buffer, k);
    EXPECT_EQ(bp_cycle_get_number(c), 4 + k);
    // Reading from number 4 upwards reverses the buffer: position 0 now holds number 4 with
    // cluster 12 in bucket 2, hence 12 - k and 2 - k.
    EXPECT_EQ(bp_cycle_find_entry(c, 12 - k, key_at(2 - k, 1)), 2 - k);
  }
  // Writes the first two cycles of the buffer to 10 and 11, whatever their numbers were. Position
  // 1 was read from number 5, so cycle 11 holds cluster 11 in bucket 1.
  ASSERT_EQ(take_error(bp_cycle_write_many(array(), log(), stats(), buffer, 10, 2)), "");
  CyclePtr eleven = load(11);
  EXPECT_EQ(bp_cycle_find_entry(eleven.get(), 11, key_at(1, 1)), 1);
  // The buffer has room for 3, so 3 is the first invalid index, and a run of 4 is the smallest
  // that is too long.
  EXPECT_BV_ASSERT((void)bp_cycle_buffer_get_cycle(buffer, 3), "but buffer only has room for 3.");
  EXPECT_BV_ASSERT((void)bp_cycle_read_many(array(), log(), stats(), settings(), buffer, 0, 4),
                   "Cycle buffer is not large enough.");
  bp_cycle_buffer_destroy(buffer);
}

// ---- Mask functions ----

TEST_F(CycleTest, MaskFunctions) {
  const uint64_t key = 0xFEDCBA9876543210;
  EXPECT_EQ(bp_index_mask_high_word(key), 0xFEDCBA98u);
  EXPECT_EQ(bp_index_mask_bucket_word(key), 0x76543210u);
  // The bucket word splits into its top 4 bits, here 7, and the remaining 28 bits.
  EXPECT_EQ(bp_index_mask_run_bits(0x76543210), 7u);
  EXPECT_EQ(bp_index_mask_filter_bits(0x76543210), 0x06543210u);
  EXPECT_EQ(bp_index_mask_test_sample(key, 0x3), 0u);
  // Sampling looks at the high word: 0xFEDCBA98 & 0xF is 8, while the low word would give 0. A
  // result of 0 means sampled.
  EXPECT_EQ(bp_index_mask_test_sample(key, 0xF), 8u);
  struct {
    uint32_t n;
    // The ends of the range matter most: 0 bits must give 0, although a shift of a 64-bit value by
    // 64 is undefined in C++, and 32 bits take the whole high word.
    uint64_t expected;
  } const tops[] = {{0, 0}, {1, 0x8000000000000000}, {4, 0xF000000000000000}, {32, 0xFEDCBA9800000000}};
  for (const auto& t : tops) EXPECT_EQ(bp_index_mask_top_bits(key, t.n), t.expected) << t.n;
  EXPECT_BV_ASSERT((void)bp_index_mask_top_bits(key, 33), "Hash mask bit count too high.");
  EXPECT_EQ(bp_index_mask_max_bits(0x00), 32u);
  // The sample mask uses up low bits of the high word, so 0x03 leaves 32 - 2 = 30 bits and 0xFF
  // leaves 24.
  EXPECT_EQ(bp_index_mask_max_bits(0x03), 30u);
  EXPECT_EQ(bp_index_mask_max_bits(0xFF), 24u);
  // High part 2 has a bit in common with the mask 0x3, so the key is unsampled. High part 4 has
  // none and is sampled.
  EXPECT_TRUE(bp_cycle_key_is_unsampled(0x3, key_at(0, 2)));
  EXPECT_FALSE(bp_cycle_key_is_unsampled(0x3, key_at(0, 4)));
}

// ---- Broken invariants ----

TEST_F(CycleTest, MisuseStopsTheProcess) {
  CyclePtr image = new_cycle();
  EXPECT_BV_ASSERT(bp_cycle_add_entry(image.get(), nullptr, 0, 1), "Cluster none.");
  EXPECT_BV_ASSERT((void)bp_cycle_delete_entry(image.get(), nullptr, 0, 1, false), "Cluster none.");
  EXPECT_BV_ASSERT((void)bp_cycle_get_number(nullptr), "Cycle is NULL.");
  EXPECT_BV_ASSERT(bp_cycle_reset(nullptr, settings(), 0, 0, 0), "Cycle is NULL!");
  bool lost = false;
  set(bp_test_setting::kSiftStrength, 101);
  // 100 is still allowed, as SiftMethods shows, so 101 is the first strength refused.
  EXPECT_BV_ASSERT((void)bp_cycle_sift(image.get(), nullptr, settings(), nullptr, &lost), "Sift strength > 100.");
  set(bp_test_setting::kSiftStrength, 10);
  set(bp_test_setting::kSiftMethod, 7);
  // The strength is back at 10 here. Otherwise the check on strength could stop the call before
  // the method is looked at.
  EXPECT_BV_ASSERT((void)bp_cycle_sift(image.get(), nullptr, settings(), nullptr, &lost), "Unknown sift method.");
  set(bp_test_setting::kSiftMethod, 6);
  CyclePtr other = new_cycle();
  // 42966 is the full capacity. A limit that high is refused, even though both images are empty.
  EXPECT_BV_ASSERT(bp_cycle_merge(image.get(), other.get(), nullptr, settings(), nullptr, 42966, &lost),
                   "Invalid split threshold!");
}

}  // namespace
