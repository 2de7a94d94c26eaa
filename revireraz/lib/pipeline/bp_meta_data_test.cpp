// Meta-data records (hand-written bytes) and the meta data array.
#include "revireraz/lib/pipeline/bp_meta_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/pipeline/bp_meta_data_array.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MetaDataTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite.
  static void SetUpTestSuite() { bv_test_core_init(); }
};

// Builds the stored form with the real serialiser. The record borrows data only until the call
// returns. The header size is written out as 19, so a changed constant would show up here.
Bytes serialise(uint8_t type, uint8_t version, bool repeat, uint64_t offset, const Bytes& data) {
  bp_meta_data md;
  bp_meta_data_initialise(&md, type, version, repeat, offset, data.data(), data.size());
  Bytes out(19 + data.size());
  bp_meta_data_serialise(&md, out.data(), out.size());
  return out;
}

TEST_F(MetaDataTest, SerialisedRecords) {
  // Eight different offset bytes make a wrong byte order visible: the lowest, 08, must come first.
  // With no data the record is the bare 19-byte header.
  EXPECT_EQ(serialise(10, 1, false, 0x0102030405060708u, {}),
            (Bytes{0xE9, 0x1A, 0x39, 0x91, 10, 1, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}));
  // 512 is 0x200, so its bytes start 00 02.
  EXPECT_EQ(serialise(13, 2, true, 512, {'a', 'b', 'c'}),
            (Bytes{0xE9, 0x1A, 0x39, 0x91, 13, 2, 1, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
  // Read back: data points into the buffer; any non-zero repeat byte sets it.
  Bytes r = serialise(13, 2, false, 512, {'a', 'b', 'c'});
  // Byte 6 is the repeat flag; the serialiser itself writes only 0 or 1.
  r[6] = 7;
  bp_meta_data md;
  ASSERT_TRUE(bp_meta_data_deserialise(&md, r.data(), r.size()));
  EXPECT_TRUE(bp_meta_data_get_repeat(&md));
  EXPECT_EQ(bp_meta_data_get_filter_type(&md), 13);
  EXPECT_EQ(bp_meta_data_get_format_version(&md), 2);
  EXPECT_EQ(bp_meta_data_get_offset(&md), 512u);
  EXPECT_EQ(bp_meta_data_get_length(&md), 3u);
  // Comparing addresses, not contents, shows that nothing was copied.
  EXPECT_EQ(bp_meta_data_get_data(&md), r.data() + 19);

  // The smallest record: 19 bytes are enough, 18 are not.
  Bytes empty = serialise(10, 1, false, 0, {});
  EXPECT_TRUE(bp_meta_data_deserialise(&md, empty.data(), 19));
  EXPECT_FALSE(bp_meta_data_deserialise(&md, empty.data(), 18));
  Bytes wrong = empty;
  wrong[0] = 0xE8;
  EXPECT_FALSE(bp_meta_data_deserialise(&md, wrong.data(), wrong.size()));
  Bytes long_field = serialise(10, 1, false, 0, {'x'});
  long_field[15] = 2;  // 2 bytes announced, 1 follows
  EXPECT_FALSE(bp_meta_data_deserialise(&md, long_field.data(), long_field.size()));

  // Two records of 20 and 21 bytes, back to back with rising offsets.
  Bytes run = serialise(10, 1, false, 0, {'h'});
  Bytes second = serialise(10, 1, false, 600, {'i', 'j'});
  run.insert(run.end(), second.begin(), second.end());
  EXPECT_TRUE(bp_meta_data_is_blocklet(run.data(), run.size()));
  Bytes stray = run;
  // After both records one byte is left over, too short for a header, so the whole run is refused.
  stray.push_back(0);
  EXPECT_FALSE(bp_meta_data_is_blocklet(stray.data(), stray.size()));
  // Each record is valid alone; only the order, 600 then 0, is wrong.
  Bytes backwards = serialise(10, 1, false, 600, {'i'});
  Bytes first = serialise(10, 1, false, 0, {'h'});
  backwards.insert(backwards.end(), first.begin(), first.end());
  EXPECT_FALSE(bp_meta_data_is_blocklet(backwards.data(), backwards.size()));
  // md still holds the empty record, as the failed reads since then left it unchanged. It needs 19
  // bytes, so 18 is one short.
  EXPECT_BV_ASSERT(bp_meta_data_serialise(&md, empty.data(), 18), "bp_meta_data_serialise: Buffer too small.");
}

// Regions to take out of a 1000-byte range that starts at BLOB offset
// 5000, and their bytes.
struct Region {
  // Counted in the BLOB, so the place in the input is this minus the range's base.
  uint64_t offset;
  uint64_t length;
};

// Random input bytes with an array of records cut from them. The seed depends only on the number
// of regions and the size, so a failing case repeats with the same bytes. Regions must lie inside
// [base, base + n), as their data pointers are taken from input.
struct Fixture {
  explicit Fixture(const std::vector<Region>& regions, uint64_t base = 5000, uint64_t n = 1000) : base(base) {
    std::mt19937 rng(uint32_t(regions.size() * 7 + n));
    input.resize(n);
    for (auto& c : input) c = uint8_t(rng());
    array = bp_meta_data_array_create();
    for (const Region& r : regions) {
      bp_meta_data md;
      bp_meta_data_initialise(&md, 10, 1, false, r.offset, input.data() + (r.offset - base), r.length);
      // The array takes its own copy of the bytes, so it can restore a region without reading
      // input again.
      bp_meta_data_array_append(array, &md);
    }
  }
  ~Fixture() { bp_meta_data_array_destroy(array); }
  Bytes input;
  uint64_t base;
  bp_meta_data_array* array;
};

// Taking the regions out and putting them back gives the input byte for
// byte, with regions at the very start and end too.
TEST_F(MetaDataTest, RemoveThenInsertRestoresTheInput) {
  // No region, one at the start, one at the end, several touching both ends, and one that leaves
  // just the first and last byte.
  const std::vector<std::vector<Region>> cases = {
      {},
      {{5000, 100}},
      {{5900, 100}},
      {{5000, 10}, {5100, 1}, {5500, 200}, {5990, 10}},
      {{5001, 998}},
  };
  for (const auto& regions : cases) {
    Fixture f(regions);
    Bytes out(1000, 0xCC);
    uint64_t n = 0;
    bp_meta_data_array_remove(f.array, f.input.data(), 5000, 1000, out.data(), out.size(), &n);
    uint64_t removed = 0;
    for (const Region& r : regions) removed += r.length;
    // The fourth case removes 10 + 1 + 200 + 10 = 221 bytes and so leaves 779.
    ASSERT_EQ(n, 1000 - removed);
    // out keeps its full 1000 bytes although only n are filled, because insert needs room for the
    // whole range.
    ASSERT_EQ(bp_meta_data_array_insert(f.array, 0, out.data(), 5000, 1000), nullptr);
    EXPECT_EQ(out, f.input) << regions.size();
  }
}

// A retrieve of a part of the BLOB: regions that cross the part's start or
// end are put back as far as they reach into it.
TEST_F(MetaDataTest, InsertIntoAPartOfTheRange) {
  // For the range [5050, 5600) the first region begins before it, the second lies inside, the
  // third runs past its end and the fourth is outside.
  Fixture f({{5000, 100}, {5300, 50}, {5580, 100}, {5900, 100}});
  // The stored (filtered) bytes of BLOB range [5050, 5600): 5100..5300,
  // 5350..5580.
  Bytes part(550, 0xCC);
  // Input index 100 is BLOB offset 5100. The two pieces make 200 + 230 = 430 bytes, which is 550
  // less the 120 to be put back.
  std::memcpy(part.data(), &f.input[100], 200);
  std::memcpy(part.data() + 200, &f.input[350], 230);
  // Starting at 9 shows that find_overlap sets the results itself, even when it finds nothing.
  uint64_t first = 9, count = 9, bytes = 9;
  bp_meta_data_array_find_overlap(f.array, 0, 5050, 550, &first, &count, &bytes);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bytes, 50u + 50u + 20u);
  EXPECT_EQ(bp_meta_data_array_overlap_length(f.array, 5050, 550), 120u);
  ASSERT_EQ(bp_meta_data_array_insert(f.array, 0, part.data(), 5050, 550), nullptr);
  EXPECT_EQ(part, Bytes(f.input.begin() + 50, f.input.begin() + 600));
  // [5700, 5800) lies between the third region's end at 5680 and the fourth's start. first must be
  // 0 although the search passed three records.
  bp_meta_data_array_find_overlap(f.array, 0, 5700, 100, &first, &count, &bytes);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(first, 0u);
}

TEST_F(MetaDataTest, DeserialiseTwiceKeepsOneCopyAndTrimDrops) {
  Bytes blocklet = serialise(10, 1, false, 100, Bytes(30, 'a'));
  Bytes b2 = serialise(10, 1, false, 200, Bytes(40, 'b'));
  Bytes b3 = serialise(10, 1, false, 300, Bytes(50, 'c'));
  blocklet.insert(blocklet.end(), b2.begin(), b2.end());
  blocklet.insert(blocklet.end(), b3.begin(), b3.end());
  bp_meta_data_array* a = bp_meta_data_array_create();
  // The second pass starts at offset 100 again, which drops all three records before they are
  // added anew.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(bp_meta_data_array_deserialise(a, blocklet.data(), blocklet.size()), nullptr);
  ASSERT_EQ(bp_meta_data_array_count(a), 3u);
  EXPECT_EQ(bp_meta_data_array_get(a, 2)->offset, 300u);
  EXPECT_EQ(bp_meta_data_array_get(a, 2)->data[49], 'c');
  // Records ending at or before 240 go; the rest keep their bytes.
  bp_meta_data_array_trim(a, 240);
  // The records end at 130, 240 and 350, so the one ending exactly at 240 goes too.
  ASSERT_EQ(bp_meta_data_array_count(a), 1u);
  EXPECT_EQ(bp_meta_data_array_get(a, 0)->offset, 300u);
  // These bytes moved from 70 to the buffer's start, so this checks the move and the corrected
  // pointer together.
  EXPECT_EQ(Bytes(bp_meta_data_array_get(a, 0)->data, bp_meta_data_array_get(a, 0)->data + 50), Bytes(50, 'c'));
  bp_meta_data_array_clear(a);
  EXPECT_EQ(bp_meta_data_array_count(a), 0u);
  bp_meta_data_array_destroy(a);
}

// Damaged records from disk are code 6, never a stop or a write outside
// the buffer.
TEST_F(MetaDataTest, DamagedRecordsAreErrors) {
  bp_meta_data_array* a = bp_meta_data_array_create();
  Bytes bad = serialise(10, 1, false, 100, Bytes(30, 'a'));
  // The header still announces 30 bytes, but 29 follow.
  bad.pop_back();
  error_stack* es = bp_meta_data_array_deserialise(a, bad.data(), bad.size());
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 6);
  EXPECT_STREQ(errstack_line(es, 1), "Failed to deserialise metadata blocklet.");
  errstack_destroy(es);
  // Overlapping records, and one that claims more bytes than the range.
  Bytes overlap = serialise(10, 1, false, 100, Bytes(60, 'a'));
  Bytes inside = serialise(10, 1, false, 120, Bytes(60, 'b'));
  overlap.insert(overlap.end(), inside.begin(), inside.end());
  // The offsets 100 and 120 rise, so reading accepts the records; the overlap only matters on
  // insert.
  ASSERT_EQ(bp_meta_data_array_deserialise(a, overlap.data(), overlap.size()), nullptr);
  Bytes buffer(200, 0);
  // The overlaps add up to 60 + 60 = 120 bytes, but the last region ends at 80 in the buffer. As
  // 80 is less than 120, insert refuses before moving anything.
  es = bp_meta_data_array_insert(a, 0, buffer.data(), 100, 100);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 6);
  errstack_destroy(es);
  bp_meta_data_array_clear(a);
  // Offset plus length passes 2^64 here, which reading does not check.
  Bytes huge = serialise(10, 1, false, 0xFFFFFFFFFFFFFF00u, Bytes(0x200, 'h'));
  ASSERT_EQ(bp_meta_data_array_deserialise(a, huge.data(), huge.size()), nullptr);
  // The end wraps to 36, below the start, so insert refuses the range before it looks at a record.
  es = bp_meta_data_array_insert(a, 0, buffer.data(), 0xFFFFFFFFFFFFFFC0u, 100);  // a range that wraps
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 6);
  errstack_destroy(es);
  bp_meta_data_array_destroy(a);
}

}  // namespace
