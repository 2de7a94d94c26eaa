/*
 * Builds small BLOBs with known entries and checks what the address functions answer about them:
 * positions, offsets, holes, runs, copies and comparisons. Tests lay out entries by offset,
 * cluster and length, then compare each answer with a value worked out by hand or by a plain scan
 * over the same layout. Calls that can fail hand back an error stack, which is turned into text,
 * so an empty string means success. Misuse is checked by the message of the stop it causes.
 * Several lookups remember where the last one ended, so the order of requests within a test is
 * part of what it checks.
 */
#include "revireraz/lib/blob/bp_blob_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "lib_brisvane_c/hash_table.h"
#include "revireraz/lib/blob/bp_blob_test_util.h"

namespace {

using Entries = std::vector<std::pair<uint64_t, uint32_t>>;

// BLOBs held in memory only: the window holds every blocklet, nothing is
// written to a sub-tree.
class BlobAddressTest : public BlobFixture {
 protected:
  // The setting is changed before a test makes its first BLOB, so every BLOB made through the
  // fixture is created with it in place.
  void SetUp() override {
    BlobFixture::SetUp();
    bp_settings_set_int(settings, 54, 1 << 20);
  }
  // BLOBs go before the base fixture is taken down, since they were made through it. This includes
  // BLOBs a test has deleted: bp_blob_delete leaves the object itself to be destroyed here.
  void TearDown() override {
    for (bp_blob* b : blobs_) bp_blob_destroy(b);
    BlobFixture::TearDown();
  }
  // The fixture keeps ownership of the returned BLOB, so a test must not destroy it.
  bp_blob* make(bool non_linear = false) {
    blobs_.push_back(new_blob(non_linear));
    return blobs_.back();
  }
  // 0-99 (cluster 1), 100-149 (2), a meta-data blocklet at 150 (3),
  // 150-349 (4).
  bp_blob* linear(bool non_linear) {
    // Entries are added by increasing offset, so position equals entry number with either value of
    // non_linear. The lengths 100 + 50 + 0 + 200 give a BLOB length of 350. The checks are EXPECT
    // because ASSERT can't be used in a function that returns a value.
    bp_blob* b = make(non_linear);
    EXPECT_EQ(add(b, 0, 1, 100), "");
    EXPECT_EQ(add(b, 100, 2, 50), "");
    EXPECT_EQ(add(b, 150, 3, 0, BP_BLOB_BLOCKLET_META_DATA), "");
    EXPECT_EQ(add(b, 150, 4, 200), "");
    return b;
  }
  // Owning pointers, released in TearDown.
  std::vector<bp_blob*> blobs_;
};

TEST_F(BlobAddressTest, FindOffsetInALinearBlob) {
  // Without stored lengths, each length comes from the next offset: position 2 gives 150 - 150 = 0
  // and the last one 350 - 150 = 200. Both kinds must therefore give the same answers.
  for (bool lengths : {false, true}) {
    SCOPED_TRACE(lengths ? "entries with lengths" : "lengths from offsets");
    bp_blob* b = linear(lengths);
    ASSERT_EQ(bp_blob_get_length(b), 350u);
    struct Case {
      uint64_t offset, position;
      uint32_t delta;
    };
    // Walked by increasing offsets (the cursor carries on), then again from
    // the start.
    const Case cases[] = {{0, 0, 0},   {99, 0, 99}, {100, 1, 0}, {149, 1, 49}, {150, 2, 0},
                          {151, 3, 1}, {349, 3, 199}, {350, 4, 0}, {0, 0, 0},  {120, 1, 20}};
    // Offset 150 belongs to two entries, and the zero-length one at position 2 wins; 151 is the
    // first offset that reaches position 3, with delta 1. Offset 350 is the BLOB length and gives
    // the count, 4. The request for 0 after it goes backwards, so a cursor that only moves forward
    // would fail there.
    for (const Case& c : cases) {
      uint64_t position = 99;
      uint32_t delta = 99;
      ASSERT_EQ(take_error(bp_blob_find_offset(b, c.offset, nullptr, &position, &delta)), "");
      EXPECT_EQ(position, c.position) << c.offset;
      EXPECT_EQ(delta, c.delta) << c.offset;
    }
    uint32_t length = 0;
    for (auto [p, expected] : std::vector<std::pair<uint64_t, uint32_t>>{{0, 100}, {1, 50}, {2, 0}, {3, 200}}) {
      ASSERT_EQ(take_error(bp_blob_get_blocklet_length(b, p, nullptr, &length)), "");
      EXPECT_EQ(length, expected) << p;
    }
  }
}

// Random reads seek all over a BLOB of many entries, backwards as often as
// forwards; every answer is checked against the entries as laid out here.
// Zero-length meta-data blocklets share their offset with the data after
// them and must be the position found for that offset. The non-linear
// BLOB gets its second half first, so positions come from the order map;
// after a blocklet fills a hole below the others, every position behind it
// moves by one.
TEST_F(BlobAddressTest, SeeksInAnyOrderOverManyEntries) {
  struct Laid {
    uint64_t offset;
    uint32_t length;
  };
  for (bool non_linear : {false, true}) {
    SCOPED_TRACE(non_linear ? "non-linear" : "linear");
    bp_blob* b = make(non_linear);
    std::vector<Laid> laid;  // in offset order
    uint64_t at = 0;
    for (uint32_t k = 0; k < 2000; ++k) {
      // Mixes empty entries with lengths from 1 to 300. Entry 0 has length 1, entries 1 and 2 are
      // empty and entry 3 has 1 + 111 = 112, so entries 1, 2 and 3 all start at offset 1 and a
      // search for 1 must stop at entry 1.
      const uint32_t length = k % 3 == 1 || k % 7 == 2 ? 0 : 1 + (k * 37) % 300;
      laid.push_back({at, length});
      at += length;
    }
    const uint64_t total = at;
    // The non-linear BLOB leaves entry 701 out (a hole) until the end.
    const size_t hole = non_linear ? 701 : laid.size();
    // Clusters are numbered from 1, because 0 does not count as a cluster in the scans.
    auto add_laid = [&](size_t k) {
      const Laid& l = laid[k];
      return add(b, l.offset, static_cast<uint32_t>(k + 1), l.length, l.length == 0 ? BP_BLOB_BLOCKLET_META_DATA : 0);
    };
    std::vector<size_t> order;
    // For the non-linear BLOB, laid entries 1000-1999 become entry numbers 0-999, and those below
    // 1000 follow from number 1000 on. Laid entry 701 comes last of all as number 1999, yet its
    // position is 701.
    for (size_t k = non_linear ? 1000 : 0; k < laid.size(); ++k) order.push_back(k);
    if (non_linear) {
      for (size_t k = 0; k < 1000; ++k) order.push_back(k);
    }
    // For the linear BLOB hole equals laid.size(), which no k reaches, so nothing is left out.
    for (size_t k : order) {
      if (k != hole) {
        ASSERT_EQ(add_laid(k), "");
      }
    }
    // The first entry holding a (a zero-length one at a counts), by
    // position among the entries present.
    auto expect = [&](uint64_t a, bool hole_filled, uint64_t* position, uint32_t* delta) {
      // A plain scan that shares no logic with the order map or the cursor. p counts only the
      // entries present, so it runs one behind k after an unfilled hole. A byte inside the hole
      // would match the next entry and make a - l.offset wrap around, so callers must not ask for
      // one before it is filled.
      uint64_t p = 0;
      for (size_t k = 0; k < laid.size(); ++k) {
        if (k == hole && !hole_filled) continue;
        const Laid& l = laid[k];
        // The second test is needed for empty entries: with length 0, a < offset + length is false
        // even when a is the entry's own offset.
        if (a < l.offset + l.length || (l.length == 0 && a == l.offset)) {
          *position = p;
          *delta = static_cast<uint32_t>(a - l.offset);
          return;
        }
        ++p;
      }
      *position = p;
      *delta = 0;
    };
    std::vector<uint64_t> offsets;
    for (size_t k = 0; k < laid.size(); ++k) {
      // Leaves out the hole and whatever shares its start. Entry 700 is empty and lies at the same
      // offset as entry 701, so that offset is asked for only once the hole is filled.
      if (k == hole || (hole < laid.size() && laid[k].offset == laid[hole].offset)) continue;
      offsets.push_back(laid[k].offset);
      // Adds the last byte as well, to catch errors at the end of an entry. With length 1 it is
      // the first byte again, and with length 0 it would belong to an earlier entry.
      if (laid[k].length > 1) offsets.push_back(laid[k].offset + laid[k].length - 1);
    }
    offsets.push_back(total);
    // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::shuffle(offsets.begin(), offsets.end(), random);
    // Cutting after the shuffle keeps a random sample and bounds the cost, as expect scans up to
    // 2000 entries per offset. The shuffle may have dropped both ends of the BLOB, so they are put
    // back.
    offsets.resize(600);
    offsets.push_back(total);
    offsets.push_back(0);
    // The linear BLOB just runs the same requests twice, the second time starting from wherever
    // the first round left the cursor.
    for (bool hole_filled : {false, true}) {
      if (hole_filled && hole < laid.size()) {
        // Filling the hole after the first round of lookups also checks that nothing remembered
        // from them survives: laid entry 702 moves from position 701 to 702.
        ASSERT_EQ(add_laid(hole), "");
        // Now has an answer in either view: the empty entry 700 at that offset comes first, so
        // position 700 with delta 0 is expected.
        offsets.push_back(laid[hole].offset);
      }
      for (uint64_t a : offsets) {
        uint64_t want_position = 0, position = 99;
        uint32_t want_delta = 0, delta = 99;
        expect(a, hole_filled, &want_position, &want_delta);
        ASSERT_EQ(take_error(bp_blob_find_offset(b, a, nullptr, &position, &delta)), "") << a;
        ASSERT_EQ(position, want_position) << a;
        ASSERT_EQ(delta, want_delta) << a;
      }
    }
  }
}

TEST_F(BlobAddressTest, OffsetsOutsideTheDataAreBrokenInvariants) {
  bp_blob* b = make();
  // Data covers 10-99, so the BLOB length is 100. Offset 5 lies in the hole before the first
  // entry, and 101 is the first offset refused at the end, since 100 itself is a valid request.
  ASSERT_EQ(add(b, 10, 1, 90), "");
  uint64_t position = 0;
  uint32_t delta = 0;
  EXPECT_BV_ASSERT((void)bp_blob_find_offset(b, 5, nullptr, &position, &delta), "Requested offset is in a hole.");
  EXPECT_BV_ASSERT((void)bp_blob_find_offset(b, 101, nullptr, &position, &delta), "Offset not in BLOB.");
  bp_blob_blocklet* e = bp_blob_create_blocklet(b);
  EXPECT_BV_ASSERT((void)bp_blob_get_blocklet(b, 1, nullptr, e), "Blocklet number out of bounds.");
  // Position 0 exists, so only the NULL pointer can cause this stop.
  EXPECT_BV_ASSERT((void)bp_blob_get_blocklet(b, 0, nullptr, nullptr), "Blocklet pointer is NULL.");
  bp_blob_blocklet_destroy(e);
}

TEST_F(BlobAddressTest, HolesRangesAndData) {
  bp_blob* late = make();
  ASSERT_EQ(add(late, 10, 1, 90), "");
  bp_blob* gap = make();
  ASSERT_EQ(add(gap, 0, 1, 100), "");
  ASSERT_EQ(add(gap, 150, 2, 50), "");
  bp_blob* empty = make();
  struct Case {
    const char* name;
    bp_blob* blob;
    uint64_t from;
    bool hole;
    uint64_t offset, length;
  };
  const Case cases[] = {
      {"first run at 10", late, 0, true, 0, 10},   {"from inside that hole", late, 4, true, 4, 6},
      {"after the last run", late, 10, false, 0, 0}, {"between runs", gap, 0, true, 100, 50},
      {"at the second run", gap, 150, false, 0, 0},  {"empty map", empty, 0, false, 0, 0},
  };
  // A search from inside a hole reports only the rest of it: from 4, the hole 0-9 gives offset 4
  // and length 6. Both outputs start at 1 to show that they are set to 0 when no hole is found.
  for (const Case& c : cases) {
    uint64_t offset = 1, length = 1;
    EXPECT_EQ(bp_blob_find_hole(c.blob, c.from, &offset, &length), c.hole) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
  }
  // Offset 50 holds data, but an empty range is free anywhere. The next three probe the edges of
  // the hole 100-149: 50 bytes fit exactly, 51 reach the data at 150, and starting at 99 touches
  // the last byte of the first run.
  EXPECT_TRUE(bp_blob_range_is_free(gap, 50, 0));
  EXPECT_TRUE(bp_blob_range_is_free(gap, 100, 50));
  EXPECT_FALSE(bp_blob_range_is_free(gap, 100, 51));
  EXPECT_FALSE(bp_blob_range_is_free(gap, 99, 2));
  EXPECT_TRUE(bp_blob_offset_has_data(gap, 0));
  EXPECT_TRUE(bp_blob_offset_has_data(gap, 199));
  EXPECT_FALSE(bp_blob_offset_has_data(gap, 100));
  EXPECT_FALSE(bp_blob_offset_has_data(gap, 200));
}

// Entries added 100-149, 150-199, 0-99, 200-249: the order map holds the
// runs {2 @0}, {0..1 @100}, {3 @200}, so positions 0..3 are entries 2, 0, 1,
// 3. A copy that ran on past entry 2 in entry order would hand out entry 3
// (offset 200) second.
TEST_F(BlobAddressTest, NonLinearPositionsFollowTheOrderMapAcrossRuns) {
  bp_blob* b = make(true);
  ASSERT_EQ(add(b, 100, 1, 50), "");
  ASSERT_EQ(add(b, 150, 2, 50), "");
  ASSERT_EQ(add(b, 0, 3, 100), "");
  ASSERT_EQ(add(b, 200, 4, 50), "");
  // Without this flag positions equal entry numbers, and the checks below would not exercise the
  // order map.
  ASSERT_TRUE(bp_blob_test_flag(b, BP_BLOB_FLAG_NON_LINEAR));
  const uint64_t numbers[] = {2, 0, 1, 3};
  for (uint64_t p = 0; p < 4; ++p) {
    uint64_t n = 99;
    ASSERT_EQ(take_error(bp_blob_map_blocklet_number(b, p, nullptr, &n)), "");
    EXPECT_EQ(n, numbers[p]) << p;
  }
  EXPECT_EQ(entries(b), (Entries{{0, 3}, {100, 1}, {150, 2}, {200, 4}}));
  // A piece starting inside a run ends at its boundary as well.
  bp_blob_blocklet_list* list = bp_blob_create_blocklet_list(b);
  // Position 2 is entry 1, the last of its run, so position 3 has to be looked up again and gives
  // entry 3 at offset 200. Carrying on in entry order would give entry 2 at offset 0.
  ASSERT_EQ(take_error(bp_blob_get_blocklets(b, 2, 2, nullptr, list)), "");
  ASSERT_EQ(bp_blob_blocklet_list_get_count(list), 2u);
  EXPECT_EQ(bp_blob_blocklet_list_get_offset(list, 0), 150u);
  EXPECT_EQ(bp_blob_blocklet_list_get_offset(list, 1), 200u);
  ASSERT_EQ(take_error(bp_blob_get_blocklets(b, 0, 0, nullptr, list)), "");
  EXPECT_EQ(bp_blob_blocklet_list_get_count(list), 2u);
  bp_blob_blocklet_list_destroy(list);
  uint64_t position = 0;
  uint32_t delta = 0;
  // The answer is a position, not an entry number: offset 160 lies 10 bytes into entry 1, which is
  // at position 2.
  ASSERT_EQ(take_error(bp_blob_find_offset(b, 160, nullptr, &position, &delta)), "");
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(delta, 10u);
}

// 0-99, a zero-length blocklet at 100, 100-199: offset 100 is held by two
// blocklets, asked for one after the other.
TEST_F(BlobAddressTest, BlockletsAtAnOffsetComeInOrder) {
  bp_blob* b = make(true);
  ASSERT_EQ(add(b, 0, 1, 100), "");
  ASSERT_EQ(add(b, 100, 2, 0, BP_BLOB_BLOCKLET_META_DATA), "");
  ASSERT_EQ(add(b, 100, 3, 100), "");
  bp_blob_blocklet* e = bp_blob_create_blocklet(b);
  struct Case {
    uint64_t offset, n;
    uint32_t cluster;
    bool more;
  };
  const Case cases[] = {{0, 1, 1, false},  {50, 1, 1, false},  {100, 1, 2, true}, {100, 2, 3, false},
                        {100, 1, 2, true}, {150, 1, 3, false}, {20, 1, 1, false}};
  // The requests depend on each other: n = 2 at offset 100 is valid only right after n = 1 there,
  // and n = 1 may start over at any time. more begins as the opposite of the expected value, so an
  // output left unset is noticed.
  for (const Case& c : cases) {
    bool more = !c.more;
    ASSERT_EQ(take_error(bp_blob_find_blocklet_at_offset(b, c.offset, c.n, nullptr, &more, e)), "");
    EXPECT_EQ(bp_blob_blocklet_get_cluster(e), c.cluster) << c.offset << "/" << c.n;
    EXPECT_EQ(more, c.more) << c.offset << "/" << c.n;
  }
  bool more = false;
  // The last request above was n = 1 at offset 20, so n = 3 skips one there, and n = 2 at offset
  // 30 has no n = 1 before it. Changing the final case would change what these two check.
  EXPECT_BV_ASSERT((void)bp_blob_find_blocklet_at_offset(b, 20, 3, nullptr, &more, e),
                   "Out of order blocklet at offset request not supported [2].");
  EXPECT_BV_ASSERT((void)bp_blob_find_blocklet_at_offset(b, 30, 2, nullptr, &more, e),
                   "Out of order blocklet at offset request not supported [1].");
  EXPECT_BV_ASSERT((void)bp_blob_find_blocklet_at_offset(b, 30, 0, nullptr, &more, e),
                   "Blocklet at offset must be greater than 0.");
  bp_blob* flat = linear(false);
  EXPECT_BV_ASSERT((void)bp_blob_find_blocklet_at_offset(flat, 0, 1, nullptr, &more, e),
                   "Only non linear blobs are supported by this function.");
  bp_blob_blocklet_destroy(e);
}

TEST_F(BlobAddressTest, MetaDataTrailer) {
  // A data blocklet, 3 meta-data blocklets, as a filter leaves them.
  bp_blob* b = make();
  ASSERT_EQ(add(b, 0, 1, 100), "");
  for (uint32_t c = 2; c <= 4; ++c) ASSERT_EQ(add(b, 100, c, 0, BP_BLOB_BLOCKLET_META_DATA), "");
  uint64_t first = 9, count = 9;
  ASSERT_EQ(take_error(bp_blob_get_meta_data_trailer(b, 3, nullptr, &first, &count)), "");
  EXPECT_EQ(first, 0u) << "not Filtered";
  EXPECT_EQ(count, 0u);
  bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_FILTERED, true);
  struct Case {
    uint64_t from, first, count;
  };
  // Walking down from 3 meets positions 3, 2 and 1 and stops at the data at 0, giving (1, 3).
  // Starting at 2 leaves out position 3, so the count is 2, and starting at 0 meets no meta-data.
  for (const Case& c : {Case{3, 1, 3}, Case{2, 1, 2}, Case{0, 0, 0}}) {
    ASSERT_EQ(take_error(bp_blob_get_meta_data_trailer(b, c.from, nullptr, &first, &count)), "");
    EXPECT_EQ(first, c.first) << c.from;
    EXPECT_EQ(count, c.count) << c.from;
  }
  // Data after the trailer is passed over first.
  ASSERT_EQ(add(b, 100, 5, 10), "");
  ASSERT_EQ(take_error(bp_blob_get_meta_data_trailer(b, 4, nullptr, &first, &count)), "");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 3u);
}

TEST_F(BlobAddressTest, ClusterScanAndNewlyAdded) {
  bp_blob* b = make();
  ASSERT_EQ(add(b, 0, 7, 10, BP_BLOB_BLOCKLET_NEW), "");
  ASSERT_EQ(add(b, 10, 3, 10), "");
  ASSERT_EQ(add(b, 20, 9, 10, BP_BLOB_BLOCKLET_NEW), "");
  ASSERT_EQ(add(b, 30, 3, 10), "");
  std::vector<uint8_t> h = hash_of(40, 0);
  // This entry has cluster 0, which must neither pull the lowest cluster down to 0 nor be put into
  // the table.
  ASSERT_EQ(take_error(bp_blob_add_blocklet(b, 40, 0, 2, h.data(), 8, 0, 10, BP_BLOB_BLOCKLET_PATTERN, nullptr)), "");
  hash_table* table = hash_table_create(HASH_TABLE_LINEAR, 16, 4, 0);
  uint32_t k = 99;
  // A stale key that no entry uses. Clusters 7, 3, 9 and 3 leave three distinct keys, and the
  // count would be 4 if the scan did not clear the table.
  hash_table_insert(table, &k, nullptr);
  uint32_t lowest = 0, highest = 0;
  ASSERT_EQ(take_error(bp_blob_scan_clusters(b, nullptr, &lowest, &highest, table)), "");
  EXPECT_EQ(lowest, 3u);
  EXPECT_EQ(highest, 9u);
  EXPECT_EQ(hash_table_count(table), 3u) << "cleared first, pattern not a cluster";
  hash_table_destroy(table);
  uint64_t added = 0;
  ASSERT_EQ(take_error(bp_blob_count_newly_added(b, nullptr, &added)), "");
  EXPECT_EQ(added, 2u);
}

TEST_F(BlobAddressTest, CopiesBetweenBlobs) {
  bp_blob* source = linear(true);
  bp_blob* copy = make(true);
  // Positions 1-3 keep their offsets, so the copy has no data in 0-99 and starts at 100.
  ASSERT_EQ(take_error(bp_blob_append_from_blob(copy, source, 1, 3, nullptr)), "");
  EXPECT_EQ(entries(copy), (Entries{{100, 2}, {150, 3}, {150, 4}}));
  EXPECT_EQ(bp_blob_get_blocklet_count(copy), 3u);
  ASSERT_EQ(take_error(bp_blob_append_from_blob(copy, source, 0, 0, nullptr)), "");
  EXPECT_EQ(bp_blob_get_blocklet_count(copy), 3u);

  // A list added whole counts into the header and the order map.
  bp_blob* listed = make(true);
  // Fills 0-99 with cluster 5 where source has cluster 1. After the list is added, both have 4
  // entries and length 350, so the comparison below can't be settled by the count.
  ASSERT_EQ(add(listed, 0, 5, 100), "");
  bp_blob_blocklet_list* list = nullptr;
  ASSERT_EQ(take_error(bp_blob_get_all_blocklets(copy, nullptr, &list)), "");
  ASSERT_EQ(take_error(bp_blob_add_blocklets(listed, list, nullptr)), "");
  // The list belongs to the caller, and it is released before listed is checked.
  bp_blob_blocklet_list_destroy(list);
  EXPECT_EQ(bp_blob_get_blocklet_count(listed), 4u);
  EXPECT_EQ(bp_blob_get_length(listed), 350u);
  EXPECT_FALSE(bp_blob_range_is_free(listed, 200, 10));
  EXPECT_TRUE(bp_blob_offset_has_data(listed, 349));

  // Same blocklets: same tag (both all-zero while Partial) and count, and
  // each position at the same place.
  bp_blob* again = linear(true);
  bool same = false;
  ASSERT_EQ(take_error(bp_blob_same_blocklets(source, again, nullptr, &same)), "");
  EXPECT_TRUE(same);
  ASSERT_EQ(take_error(bp_blob_same_blocklets(source, listed, nullptr, &same)), "");
  EXPECT_FALSE(same) << "other blocklets";
  // Here 4 entries are compared with 3, so the count alone decides.
  ASSERT_EQ(take_error(bp_blob_same_blocklets(source, copy, nullptr, &same)), "");
  EXPECT_FALSE(same) << "other count";
}

TEST_F(BlobAddressTest, DeletedBlobsAreRefused) {
  bp_blob* source = linear(false);
  bp_blob* target = make();
  ASSERT_EQ(take_error(bp_blob_delete(source, nullptr)), "");
  EXPECT_BV_ASSERT((void)bp_blob_append_from_blob(target, source, 0, 1, nullptr), "Source BLOB is deleted.");
  // Gives target a valid position 0, so the next copy can be stopped only by its deleted
  // destination.
  ASSERT_EQ(add(target, 0, 1, 10), "");
  bp_blob* gone = make();
  ASSERT_EQ(take_error(bp_blob_delete(gone, nullptr)), "");
  EXPECT_BV_ASSERT((void)bp_blob_append_from_blob(gone, target, 0, 1, nullptr), "Destination BLOB is deleted.");
  EXPECT_BV_ASSERT(bp_blob_range_is_free(source, 0, 1), "BLOB is deleted.");
  EXPECT_BV_ASSERT(bp_blob_get_blocklet_count(source), "BLOB is deleted.");
  bp_blob_blocklet_list* list = nullptr;
  // Unlike the calls above, reading all blocklets of a deleted BLOB is allowed and still creates a
  // list, which the caller has to destroy.
  ASSERT_EQ(take_error(bp_blob_get_all_blocklets(source, nullptr, &list)), "");
  EXPECT_EQ(bp_blob_blocklet_list_get_count(list), 0u);
  bp_blob_blocklet_list_destroy(list);
}

}  // namespace
