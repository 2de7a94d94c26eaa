/*
 * Runs a BLOB sub-tree through its whole life against real files: inserts, reopens, header
 * updates, deletes, verifies, repairs, defragmentation, iteration and quarantine. The SubTree
 * fixture holds the settings, states, statistics, log, corruption handler and directory that the
 * tree works with, and the tests reach the tree through the bp_blob functions. Where a test must
 * see or forge stored bytes, it closes the sub-tree, opens the same files as a plain strand
 * system, closes that again and then reopens the tree. Errors come back as error stacks that the
 * caller releases, with null meaning success. Damage is judged by three things together: the code
 * returned, the tree's corruption code and the number of handler calls.
 */
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_test_util.h"
#include "revireraz/lib/bp_quarantine_port.h"

namespace {

namespace fs = std::filesystem;
using blobtree_test::list_of;
using blobtree_test::SubTree;
using blobtree_test::tag_of;
using blobtree_test::text_of;

// Turns hex text into bytes so that expected records can be written field by field: spaces are
// dropped first, then digits are taken in pairs, so "0A 0b" gives 10 and 11. The loop needs two
// digits for a byte, so an odd last digit is left out. Text that is not hex makes std::stoul
// throw.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the block's bytes, so the result stays valid after the block is destroyed or the strand
// that supplied it is closed.
std::vector<uint8_t> bytes_of(const block_t* b) {
  const auto* p = static_cast<const uint8_t*>(block_address(b));
  return std::vector<uint8_t>(p, p + block_length(b));
}

// The data lists and user data of BLOB n straight from the strand files
// (the sub-tree closed).
struct OnDisk {
  // Stored units in strand order: the tagged header comes first, then one unit for each blocklet
  // list record.
  std::vector<std::vector<uint8_t>> units;
  // The header record as the index holds it, without the tag and digest that follow the copy in
  // the data.
  std::vector<uint8_t> user_data;
  // Stays false when the strand for the tag cannot be opened. That is not reported as a test
  // failure here, so callers that need the BLOB assert on this field.
  bool found = false;
};
// Opens a second strand system on the sub-tree's own files, looks up the tag of BLOB n and copies
// out what is stored. Failing to open the files or to read the units is a test failure, while a
// failed lookup just shows in the result.
OnDisk read_on_disk(SubTree& s, uint32_t n) {
  OnDisk out;
  bv_strand_system* system = nullptr;
  error_stack* error = bp_blob_sub_tree_open_files(s.dir, s.number, s.settings, nullptr, nullptr, s.log.log(), &system);
  EXPECT_EQ(error, nullptr) << text_of(error);
  errstack_discard(error);
  std::vector<uint8_t> tag = tag_of(s.settings, n);
  block_t key = {tag.data(), tag.size()};
  bv_strand* strand = nullptr;
  error = bv_strand_open(system, &key, s.log.log(), &strand);
  if (error == nullptr) {
    out.found = true;
    out.user_data = bytes_of(bv_strand_get_user_data(strand));
    std::vector<block_t*> blocks;
    error = bv_strand_read_all(strand, s.log.log(), &blocks, nullptr);
    EXPECT_EQ(error, nullptr) << text_of(error);
    // The blocks handed out by the read belong to this function, so each is copied and then
    // destroyed.
    for (block_t* b : blocks) {
      out.units.push_back(bytes_of(b));
      block_destroy(b);
    }
    bv_strand_close(strand);
  }
  // Releases either the failed lookup's error or the one from the read, since both end up in the
  // same variable.
  errstack_discard(error);
  uint64_t size = 0;
  errstack_discard(bv_strand_system_close(system, s.log.log(), &size));
  return out;
}

// ---- New BLOBs and their records ----

TEST(BlobSubTree, ANewBlobIsOnDiskAsHeaderAndListRecordsAndSurvivesReopen) {
  SubTree s;
  s.open_ok();
  EXPECT_TRUE(s.logged("BLOB sub-tree 0x00001234 directory"));  // created fresh
  EXPECT_TRUE(bp_blob_bplus_tree_is_usable(s.tree));

  // The list of the record written by hand in the list-record tests: two
  // blocklets of width 8.
  bp_blob_header* h = s.header(1, 2);
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
  // The two entries differ in hash, offset, length and flags, so swapped or misplaced fields would
  // show in the byte comparison below.
  std::vector<uint8_t> h1 = hex("0102030405060708"), h2 = hex("1112131415161718");
  bp_blob_blocklet_list_append(list, 0, h1.data(), 8, 7, 0, 100, 0, 0);
  bp_blob_blocklet_list_append(list, 100, h2.data(), 8, 9, 0, 50, 0, BP_BLOB_BLOCKLET_NEW);
  bp_blob_store* store = nullptr;
  error_stack* error = bp_blob_bplus_tree_insert_blob(s.tree, h, list, s.log.log(), &store);
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_FALSE(bp_blob_header_is_modified(h));  // saved
  EXPECT_GE(bp_blob_store_get_location(store), 0);
  EXPECT_EQ(bp_blob_store_get_hash_width(store), 8u);
  // The insert leaves the header and the list with the caller. The store and list are released
  // here, while the header is kept until the end of the test.
  bp_blob_store_close(store);
  bp_blob_blocklet_list_destroy(list);
  s.close();

  // Reading the raw files needs the tree closed, which is why the close comes just before this.
  OnDisk disk = read_on_disk(s, 1);
  ASSERT_TRUE(disk.found);
  ASSERT_EQ(disk.units.size(), 2u);
  // User data: the 104-byte v3 record (magic, version 3, length 200, two
  // blocklets, one reference each).
  ASSERT_EQ(disk.user_data.size(), 104u);
  // The header record is big-endian: 4 bytes of magic, 4 of version, 8 of length (200 is C8), 8 of
  // blocklet count and 4 of BLOB references make the 28 bytes compared here.
  EXPECT_EQ(std::vector<uint8_t>(disk.user_data.begin(), disk.user_data.begin() + 28),
            hex("EAEBE84E 00000003 00000000000000C8 0000000000000002 00000001"));
  // Data: the tagged header (the same record, the tag, 16 digest bytes),
  // then the list record byte for byte.
  const uint64_t tag_length = bp_settings_get_blob_tag_length(s.settings);
  ASSERT_EQ(disk.units[0].size(), 104 + tag_length + 16);
  EXPECT_EQ(std::vector<uint8_t>(disk.units[0].begin(), disk.units[0].begin() + 104), disk.user_data);
  EXPECT_EQ(std::vector<uint8_t>(disk.units[0].begin() + 104, disk.units[0].begin() + 104 + tag_length),
            tag_of(s.settings, 1));
  // Unlike the header, the list record is little-endian. After a 4-byte count come 25 bytes per
  // blocklet: offset 8, hash 8, then 4, 4 and a flag byte. The second entry's offset 100 is 64 and
  // its length 50 is 32. With the 16-byte digest the record takes 4 + 2 * 25 + 16 = 70 bytes.
  EXPECT_EQ(disk.units[1], hex("02000000"
                               "0000000000000000 0102030405060708 07000000 64000000 00"
                               "6400000000000000 1112131415161718 09000000 32000000 02"
                               "8dcf6fc06660db613d04a31fd19a763b"));

  s.open_ok();
  EXPECT_EQ(s.blobs(), std::vector<uint32_t>{1});
  EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(s.tree), 1u);
  store = s.find(1);
  ASSERT_NE(store, nullptr);
  bp_blob_header* back = bp_blob_store_get_header(store);
  EXPECT_EQ(bp_blob_header_get_blocklet_count(back), 2u);
  EXPECT_EQ(bp_blob_header_get_length(back), 200u);
  bp_blob_header_destroy(back);
  bp_blob_blocklet_list* read = bp_blob_blocklet_list_create(8, false);
  // Starts at a value that cannot be the answer, so the check for 0 proves that the read filled it
  // in.
  uint64_t first = 9;
  // Asks for blocklet 1 but receives the record from its first blocklet, 0, because records are
  // read whole.
  error = bp_blob_store_read_blocklets(store, 1, &first, s.log.log(), read);
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(bp_blob_blocklet_list_get_count(read), 2u);
  EXPECT_EQ(bp_blob_blocklet_list_get_offset(read, 1), 100u);
  bp_blob_blocklet_list_destroy(read);
  bp_blob_store_close(store);
  bp_blob_header_destroy(h);
}

// The pool's disk statistic holds the sub-tree's files once: their creation
// counts them, a write counts its growth, and an open (every start of the
// server) counts nothing more.
TEST(BlobSubTree, TheDiskStatisticHoldsTheFilesOnceAcrossOpens) {
  SubTree s;
  // Adds up the sizes of the regular files in the sub-tree's directory, giving a figure taken from
  // the file system to hold against the statistic.
  auto on_disk = [&] {
    int64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(s.dir))
      if (entry.is_regular_file()) bytes += static_cast<int64_t>(entry.file_size());
    return bytes;
  };
  s.open_ok();  // creates the files
  EXPECT_EQ(bp_statistics_get(s.statistics, BP_STAT_DISK), on_disk());
  // Enough BLOBs to make the files grow past their size at creation, so the growth counted by
  // writes is tested as well as the creation.
  for (uint32_t n = 1; n <= 300; ++n) s.insert(n, {40, 40});
  s.close();
  const int64_t grown = on_disk();
  EXPECT_EQ(bp_statistics_get(s.statistics, BP_STAT_DISK), grown);
  // If an open counted the files again, the statistic would gain the whole of their size on each
  // of these rounds while the directory stayed the same.
  for (int start = 0; start < 3; ++start) {
    s.open_ok();
    s.close();
  }
  EXPECT_EQ(on_disk(), grown);
  EXPECT_EQ(bp_statistics_get(s.statistics, BP_STAT_DISK), grown);
}

TEST(BlobSubTree, RecordsAreFoundFromAnyStartAndWrittenOnlyWhole) {
  SubTree s;
  s.open_ok();
  // The three records start at blocklets 0, 3 and 5, and the BLOB ends at 9. The read and write
  // cases below are built on these boundaries.
  s.insert(1, {3, 2, 4});
  s.insert(2, {});

  // For example, index 4 lies in the record that starts at 3 and holds 2 blocklets, so the answer
  // is first 3, count 2. Index 9 is the end and 40 is past it, and both give an empty list without
  // an error.
  struct Case {
    uint64_t index;    // blocklet asked for, on a store with nothing tallied
    uint64_t first;    // first blocklet of the record answered
    uint64_t count;    // its blocklets (0: the end)
  } cases[] = {{0, 0, 3}, {2, 0, 3}, {3, 3, 2}, {4, 3, 2}, {5, 5, 4}, {8, 5, 4}, {9, 9, 0}, {40, 9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // A fresh store for each case makes the search start from the header, so no case profits from
    // record positions learnt in an earlier one.
    bp_blob_store* store = s.find(1);
    ASSERT_NE(store, nullptr);
    bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
    uint64_t first = 99;
    error_stack* error = bp_blob_store_read_blocklets(store, c.index, &first, s.log.log(), list);
    ASSERT_EQ(error, nullptr) << text_of(error);
    EXPECT_EQ(bp_blob_blocklet_list_get_count(list), c.count);
    // At the end there is no record to compare, so the first blocklet is checked just when
    // something was read.
    if (c.count > 0) {
      EXPECT_EQ(first, c.first);
      bp_blob_blocklet_list* expected = list_of(c.first, c.count);
      EXPECT_TRUE(bp_blob_blocklet_list_equal(list, expected));
      bp_blob_blocklet_list_destroy(expected);
    }
    // Going back to an earlier record reads it through the tally.
    error = bp_blob_store_read_blocklets(store, 0, &first, s.log.log(), list);
    ASSERT_EQ(error, nullptr) << text_of(error);
    // The list still held the earlier record when it was passed in again. A count of 3, and not
    // the sum of both reads, shows that a read replaces the list's contents.
    EXPECT_EQ(bp_blob_blocklet_list_get_count(list), 3u);
    bp_blob_blocklet_list_destroy(list);
    bp_blob_store_close(store);
  }

  // Whole records only: inside a record is refused, the end (reached by a
  // scan on a fresh store) appends.
  struct Write {
    // Blocklets 1, 4 and 8 lie inside the records 0-2, 3-4 and 5-8, and 10 is beyond the end. The
    // accepted write at 9 has to come last, since it moves the end to 11 and would put 10 inside a
    // record.
    uint64_t at;
    int32_t code;
  } writes[] = {{1, 10007}, {4, 10007}, {8, 10007}, {10, 10007}, {9, 0}};
  for (const Write& w : writes) {
    SCOPED_TRACE(w.at);
    bp_blob_store* store = s.find(1);
    ASSERT_NE(store, nullptr);
    bp_blob_blocklet_list* list = list_of(w.at, 2);
    error_stack* error = bp_blob_store_write_blocklets(store, w.at, list, s.log.log());
    EXPECT_EQ(errstack_code_or_zero(error), w.code) << text_of(error);
    if (w.code != 0) {
      EXPECT_STREQ(errstack_line(error, 0), "Unsupported partial blocklet list write.");
      EXPECT_STREQ(errstack_line(error, 1), "Error writing BLOB data to BLOB sub-tree 0x00001234.");
    }
    errstack_discard(error);
    bp_blob_blocklet_list_destroy(list);
    bp_blob_store_close(store);
  }
  // A refused write is the caller's mistake and must not mark the sub-tree as damaged.
  EXPECT_FALSE(bp_blob_bplus_tree_is_corrupt(s.tree));
  s.reopen();
  bp_blob_store* store = s.find(1);
  uint64_t blocklets = 0;
  bool matches = false;
  // The refused writes left nothing behind: after the reopen there are the three records of the
  // insert and the one appended at 9.
  EXPECT_EQ(s.records_of(store, &blocklets, &matches), (std::vector<uint64_t>{3, 2, 4, 2}));
  EXPECT_TRUE(matches);
  bp_blob_store_close(store);
  // A BLOB of only its header reads as empty.
  store = s.find(2);
  EXPECT_EQ(s.records_of(store, &blocklets, &matches), std::vector<uint64_t>{});
  bp_blob_store_close(store);
}

// Damage that the data heap cannot see (a record with a wrong digest, a
// record of the wrong length, a short one) and a data list whose heap
// checksum fails are the BLOB's own: code 6, the sub-tree stays usable.
TEST(BlobSubTree, DamagedListRecords) {
  struct Case {
    const char* name;
    std::string second;  // the second record as stored ("" flips heap bytes)
    int32_t code;
    const char* line;
    uint32_t corruption;
  };
  // A valid record for blocklets 2 to 4, which continues the BLOB of one two-blocklet record
  // inserted below. The damaged variants are made from it, so each differs from a good record in
  // one respect.
  const std::string good_second = [] {
    bp_blob_blocklet_list* second = list_of(2, 3);
    std::vector<uint8_t> record;
    bp_blob_list_record_serialise(second, &record);
    bp_blob_blocklet_list_destroy(second);
    return std::string(record.begin(), record.end());
  }();
  // The 25 zero bytes are the size of one width-8 entry, so the length still fits a whole number
  // of entries and the digest has to catch it.
  std::string bad_digest = good_second, longer = good_second + std::string(25, '\0');
  // Flips one bit in the last byte, which belongs to the digest at the end of the record, so the
  // entries themselves are intact.
  bad_digest.back() ^= 0x40;
  const Case cases[] = {
      {"digest", bad_digest, 6, "BLOB blocklet list checksum failed.", 0},
      {"length", longer, 6, "BLOB blocklet list checksum failed.", 0},
      {"short", std::string(19, '\0'), 6, "BLOB blocklet list too small.", 0},
      {"heap bytes", "", 6, "Disk heap discovered user data with an incorrect checksum.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubTree s;
    s.open_ok();
    s.insert(1, {2});
    s.close();
    // The bad record goes in through the strand layer, which stores any bytes it is given with a
    // matching heap checksum. The damage then shows up when the BLOB code parses the record.
    bv_strand_system* system = nullptr;
    error_stack* error =
        bp_blob_sub_tree_open_files(s.dir, s.number, s.settings, nullptr, nullptr, s.log.log(), &system);
    ASSERT_EQ(error, nullptr) << text_of(error);
    std::vector<uint8_t> tag = tag_of(s.settings, 1);
    block_t key = {tag.data(), tag.size()};
    bv_strand* strand = nullptr;
    ASSERT_EQ(bv_strand_open(system, &key, s.log.log(), &strand), nullptr);
    // In the heap case the good record is written first and is damaged in the file once the system
    // is closed.
    const std::string second = c.second.empty() ? good_second : c.second;
    block_t unit = {const_cast<char*>(second.data()), second.size()};
    uint64_t end = 0;
    bool complete = false;
    std::vector<block_t*> blocks;
    // The blocks themselves are not needed. The read walks the strand through to its end before
    // the size is asked for, which then gives the position to append at.
    ASSERT_EQ(bv_strand_read_all(strand, s.log.log(), &blocks, nullptr), nullptr);
    for (block_t* b : blocks) block_destroy(b);
    bv_strand_get_size(strand, &end, &complete);
    ASSERT_EQ(bv_strand_write(strand, s.log.log(), end, &unit), nullptr);
    bv_strand_close(strand);
    uint64_t size = 0;
    errstack_discard(bv_strand_system_close(system, s.log.log(), &size));
    if (c.second.empty()) {
      const std::string data = s.dir + "blob_data.dat";
      std::string bytes = read_text(data);
      // The search relies on the record lying in the data file as one unbroken run of bytes. If it
      // did not, the assertion below would stop the test before a wrong byte was changed.
      const size_t at = bytes.find(good_second);
      ASSERT_NE(at, std::string::npos);
      // One bit inside the record is changed without touching the heap's checksum. The expected
      // message comes from the heap, so its check runs before the record is parsed.
      bytes[at + 30] ^= 0x40;
      write_text(data, bytes);
    }

    s.open_ok();
    bp_blob_store* store = s.find(1);
    ASSERT_NE(store, nullptr);
    bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
    uint64_t first = 0;
    // The undamaged first record must still be readable, since the damage concerns the second one
    // alone.
    error = bp_blob_store_read_blocklets(store, 0, &first, s.log.log(), list);
    EXPECT_EQ(error, nullptr) << text_of(error);
    errstack_discard(error);
    error = bp_blob_store_read_blocklets(store, 2, &first, s.log.log(), list);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), c.code) << text_of(error);
    EXPECT_STREQ(errstack_line(error, 0), c.line);
    // The list held two blocklets from the read before. It must come back empty after a failure,
    // so that a caller cannot take old entries for the answer.
    EXPECT_EQ(bp_blob_blocklet_list_get_count(list), 0u);
    errstack_destroy(error);
    bp_blob_blocklet_list_destroy(list);
    bp_blob_store_close(store);
    EXPECT_EQ(bp_blob_bplus_tree_get_corruption_code(s.tree), c.corruption);
    // With a corruption code of 0 the owner must not be told, because the damage is confined to
    // one BLOB.
    EXPECT_EQ(s.handler.calls, c.corruption != 0 ? 1 : 0);
  }
}

// Compares the stored bytes before and after two header updates. Reference counts on their own
// change just the index, while any change to the length also rewrites the tagged header in the
// data, with the list records left in place.
TEST(BlobSubTree, HeaderUpdatesRewriteWhatChanged) {
  SubTree s;
  s.open_ok();
  bp_settings_set_int(s.settings, 154, 0);  // reference counts live in the index
  s.insert(1, {2});
  s.close();
  const OnDisk before = read_on_disk(s, 1);
  s.open_ok();

  // Reference counts alone: only the index user data changes.
  bp_blob_store* store = s.find(1);
  ASSERT_NE(store, nullptr);
  bp_blob_header* h = bp_blob_store_get_header(store);
  // Five BLOB references and one blocklet reference, found again below at bytes 24 to 27 and 48 to
  // 51 of the index record.
  bp_blob_header_set_reference_counts(h, 5, 1);
  error_stack* error = bp_blob_store_update_header(store, h, false, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_header_destroy(h);
  bp_blob_store_close(store);
  s.close();
  OnDisk after = read_on_disk(s, 1);
  // The data units are untouched, so the header copy in the data still has the old counts and
  // differs from the index for now.
  EXPECT_EQ(after.units, before.units);
  EXPECT_EQ(std::vector<uint8_t>(after.user_data.begin() + 24, after.user_data.begin() + 28), hex("00000005"));
  EXPECT_EQ(std::vector<uint8_t>(after.user_data.begin() + 48, after.user_data.begin() + 52), hex("00000001"));

  // Another field: the tagged header in the data follows.
  s.open_ok();
  store = s.find(1);
  h = bp_blob_store_get_header(store);
  // The length takes bytes 8 to 15 of the record, so 0x1234 appears there as 0000000000001234.
  bp_blob_header_set_length(h, 0x1234);
  error = bp_blob_store_update_header(store, h, false, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  // The records after the header are where they were.
  uint64_t blocklets = 0;
  bool matches = false;
  EXPECT_EQ(s.records_of(store, &blocklets, &matches), std::vector<uint64_t>{2});
  EXPECT_TRUE(matches);
  bp_blob_header_destroy(h);
  bp_blob_store_close(store);
  s.close();
  after = read_on_disk(s, 1);
  EXPECT_EQ(std::vector<uint8_t>(after.user_data.begin() + 8, after.user_data.begin() + 16), hex("0000000000001234"));
  // The two header copies are equal again, so the counts that the first update left out of the
  // data have been written along with the length.
  EXPECT_EQ(std::vector<uint8_t>(after.units[0].begin(), after.units[0].begin() + 104), after.user_data);
  EXPECT_EQ(after.units[1], before.units[1]);
}

// Deletes a BLOB through an open store. A successful delete uses up the store, so no close follows
// it, here or in the defragmentation test.
TEST(BlobSubTree, DeleteRemovesTheBlobAndClosesTheStore) {
  SubTree s;
  s.open_ok();
  s.insert(1, {2});
  s.insert(2, {1, 1});
  bp_blob_store* store = s.find(1);
  ASSERT_NE(store, nullptr);
  bool deleted = false;
  error_stack* error = bp_blob_store_delete(store, s.log.log(), &deleted);
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(deleted);
  // Checked on the open tree first and again after a reopen, so that both the state in memory and
  // the files must have lost the BLOB.
  EXPECT_EQ(s.blobs(), std::vector<uint32_t>{2});
  s.reopen();
  EXPECT_EQ(s.blobs(), std::vector<uint32_t>{2});
  EXPECT_EQ(s.find(1), nullptr);
}

// A sequence tag must not be handed out twice, even across a restart, because the tag is the key
// under which a BLOB is found.
TEST(BlobSubTree, SequenceTagsCountOnAfterReopen) {
  SubTree s(0x1234, 2);
  s.open_ok();
  uint8_t tag[16];
  bp_blob_bplus_tree_next_sequence_tag(s.tree, tag);
  // The tag is 16 big-endian bytes: the sub-tree number 0x1234 in the first half and a counter
  // starting at 1 in the second.
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), hex("00000000 00001234 0000000000000001"));
  bp_blob_header* h = bp_blob_header_create(s.settings);
  bp_blob_header_set_tag(h, tag);
  bp_blob_store* store = nullptr;
  // The BLOB carrying counter 1 is stored before the reopen. The next tag must then be 2, where a
  // counter starting afresh would give 1 again. The null list makes it a BLOB of just a header.
  error_stack* error = bp_blob_bplus_tree_insert_blob(s.tree, h, nullptr, s.log.log(), &store);
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_store_close(store);
  bp_blob_header_destroy(h);
  s.reopen();
  bp_blob_bplus_tree_next_sequence_tag(s.tree, tag);
  EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), hex("00000000 00001234 0000000000000002"));
}

TEST(BlobSubTree, ASecondVerifyWithoutChangeDoesNoWork) {
  SubTree s;
  s.open_ok();
  s.insert(1, {2});
  const std::string skipped = "BLOB sub-tree 0x00001234 data verify not needed, unchanged since created or rebuilt.";
  // The flag picks the kind of verify: false checks the data and true checks the data index, and
  // each has its own message when it is skipped.
  error_stack* error = bp_blob_bplus_tree_verify(s.tree, false, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_FALSE(s.logged(skipped));
  error = bp_blob_bplus_tree_verify(s.tree, false, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(s.logged(skipped));
  // A change makes the next one work again.
  s.log.clear();
  s.insert(2, {1});
  error = bp_blob_bplus_tree_verify(s.tree, true, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_FALSE(s.logged(skipped));
  EXPECT_FALSE(s.logged("data index verify not needed"));
  error = bp_blob_bplus_tree_verify(s.tree, true, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(s.logged("BLOB sub-tree 0x00001234 data index verify not needed, unchanged since created or rebuilt."));

  bp_blob_bplus_tree_report_record report;
  EXPECT_TRUE(bp_blob_bplus_tree_report(s.tree, &report));
  EXPECT_TRUE(report.sub_tree_sound);
  EXPECT_GE(report.index.depth, 1u);
}

// ---- Damage ----

TEST(BlobSubTree, DamagedFilesMakeTheSubTreeUnavailableAndTellTheOwnerOnce) {
  // Each case closes a good sub-tree, damages its files and opens it again. The open answers with
  // the general code 17, and the tree's corruption code tells the causes apart.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The directory passed
    // in ends with a slash, so file names are simply appended.
    void (*damage)(const std::string& dir);
    uint32_t corruption;
  } cases[] = {
      {"index missing", [](const std::string& d) { fs::remove(d + "blob_index.dat"); }, 331},
      {"data missing", [](const std::string& d) { fs::remove(d + "blob_data.dat"); }, 332},
      {"index and its journal garbage",
       [](const std::string& d) {
         // Overwrites both files at their full length, so the journal holds nothing from which the
         // index could be restored. The files are present with their old sizes, and just the
         // contents are wrong.
         for (const char* name : {"blob_index.dat", "blob_index_journal.dat"}) {
           std::string bytes = read_text(d + name);
           for (char& c : bytes) c = static_cast<char>(0x5A);
           write_text(d + name, bytes);
         }
       },
       211},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubTree s;
    s.open_ok();
    s.insert(1, {2});
    s.close();
    c.damage(s.dir);
    error_stack* error = s.open();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), 17) << text_of(error);
    errstack_destroy(error);
    // The cause stays readable on the tree after the error that reported it has been destroyed.
    EXPECT_EQ(bp_blob_bplus_tree_get_corruption_code(s.tree), c.corruption);
    EXPECT_EQ(s.handler.calls, 1);
    EXPECT_EQ(s.handler.last, 0x1234u);
    EXPECT_FALSE(bp_blob_bplus_tree_is_usable(s.tree));
    // Every further use answers 17 without telling the owner again.
    bp_blob_header* h = s.header(2);
    bp_blob_store* store = nullptr;
    error = bp_blob_bplus_tree_insert_blob(s.tree, h, nullptr, s.log.log(), &store);
    EXPECT_EQ(errstack_code_or_zero(error), 17);
    EXPECT_EQ(store, nullptr);
    errstack_discard(error);
    bp_blob_header_destroy(h);
    error = bp_blob_bplus_tree_flush(s.tree, s.log.log(), 0);
    EXPECT_EQ(errstack_code_or_zero(error), 17);
    errstack_discard(error);
    // Opening again does not try the files a second time with a new report: it answers 17 and the
    // handler count stays at 1.
    error = bp_blob_bplus_tree_open(s.tree, s.log.log());
    EXPECT_EQ(errstack_code_or_zero(error), 17);
    errstack_discard(error);
    // This call has no error to return, so an unavailable sub-tree counts as empty.
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(s.tree), 0u);
    EXPECT_EQ(s.handler.calls, 1);
  }
}

// A missing directory can mean a new sub-tree or one whose disk is away. The recorded count
// decides: within it, the sub-tree must be reported as damaged, because an empty replacement would
// hide the loss of its BLOBs.
TEST(BlobSubTree, AKnownSubTreeWithoutItsDirectoryIsNeverRecreatedEmpty) {
  SubTree s(2);
  // With 5 sub-trees on record, number 2 counts as existing, so its open will not create files.
  // They have to be made by hand below.
  bp_states_set(s.states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 5);
  // Made by the BLOB tree before the count is recorded.
  error_stack* made = bp_blob_bplus_tree_create_files(s.dir.c_str(), 2, s.settings, s.log.log(), s.statistics);
  ASSERT_EQ(made, nullptr) << text_of(made);
  s.open_ok();
  s.insert(1, {2});
  s.close();
  const std::string aside = s.root.path() + "/aside";
  // The directory name ends with a slash, which is cut off for the rename. Moving it aside stands
  // for a disk that is not mounted.
  fs::rename(s.dir.substr(0, s.dir.size() - 1), aside);

  error_stack* error = s.open();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 17) << text_of(error);
  errstack_destroy(error);
  EXPECT_EQ(bp_blob_bplus_tree_get_corruption_code(s.tree), 333u);
  EXPECT_FALSE(fs::exists(s.dir));  // no empty sub-tree in its place
  EXPECT_EQ(s.handler.calls, 1);

  // A repair while the disk is still away fails and changes nothing.
  bp_blob_bplus_tree_repair* repair = bp_blob_bplus_tree_repair_create(s.tree);
  ASSERT_NE(repair, nullptr);
  error = bp_blob_bplus_tree_repair_start(repair, s.log.log());
  EXPECT_NE(error, nullptr);
  errstack_discard(error);
  EXPECT_FALSE(fs::exists(s.dir));
  // The corruption code survives the failed start, so the tree stays unavailable and a later
  // repair can still be attempted.
  EXPECT_EQ(bp_blob_bplus_tree_get_corruption_code(s.tree), 333u);
  bp_blob_bplus_tree_repair_destroy(repair);

  // Once it is back, the repair reopens it without a scan.
  fs::rename(aside, s.dir.substr(0, s.dir.size() - 1));
  repair = bp_blob_bplus_tree_repair_create(s.tree);
  error = bp_blob_bplus_tree_repair_start(repair, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  // A return of true means there is nothing more to do. Getting it from the first call shows that
  // no scan was needed, since the files were intact.
  EXPECT_TRUE(bp_blob_bplus_tree_repair_batch(repair, nullptr, nullptr, nullptr));
  error = bp_blob_bplus_tree_repair_finish(repair, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_bplus_tree_repair_destroy(repair);
  EXPECT_TRUE(bp_blob_bplus_tree_is_usable(s.tree));
  EXPECT_EQ(s.blobs(), std::vector<uint32_t>{1});
}

// Builds an index whose user data is 41 bytes wide and lets an open widen it to 104. The header
// keeps its version 1: the slot grows, but the record is not rewritten in the newer form.
TEST(BlobSubTree, ShortUserDataIsUpgradedOnOpen) {
  SubTree s;
  // An index of 41-byte (version 1) records, made directly.
  fs::create_directories(s.dir);
  const uint32_t tag_length = bp_settings_get_blob_tag_length(s.settings);
  uint64_t size = 0;
  error_stack* error = bv_strand_system_create(s.dir.c_str(), nullptr, nullptr, "blob", tag_length, 41, 8192, 1024,
                                               10240, 100, nullptr, nullptr, s.log.log(), &size);
  ASSERT_EQ(error, nullptr) << text_of(error);
  bv_strand_system* system = nullptr;
  error = bp_blob_sub_tree_open_files(s.dir, s.number, s.settings, nullptr, nullptr, s.log.log(), &system);
  ASSERT_EQ(error, nullptr) << text_of(error);
  // Zero-prefixed v1: length 300, 3 blocklets, 2 references, flags 0x10.
  std::vector<uint8_t> v1 = hex("0000000000000000 000000000000012C 0000000000000003 00000002 10 00000004 00000001"
                                "00000009");
  // The fields are 8 + 8 + 8 + 4 + 1 + 4 + 4 + 4 = 41 bytes. The length 0x12C is 300, and the last
  // four bytes hold the highest cluster, 9. Both are read back through an iterator at the end.
  ASSERT_EQ(v1.size(), 41u);
  std::vector<uint8_t> tag = tag_of(s.settings, 7);
  std::vector<uint8_t> tagged(v1);
  tagged.insert(tagged.end(), tag.begin(), tag.end());
  tagged.resize(tagged.size() + 16);  // digest not read by the upgrade
  block_t key = {tag.data(), tag.size()}, user = {v1.data(), v1.size()}, data = {tagged.data(), tagged.size()};
  bv_strand* strand = nullptr;
  error = bv_strand_create_and_flush(system, &key, &user, &data, 1, s.log.log(), &strand);
  ASSERT_EQ(error, nullptr) << text_of(error);
  bv_strand_close(strand);
  errstack_discard(bv_strand_system_close(system, s.log.log(), &size));

  // Opening and closing without any other call must be enough to upgrade the files, which are then
  // examined in their raw form.
  s.open_ok();
  s.close();
  OnDisk disk = read_on_disk(s, 7);
  ASSERT_TRUE(disk.found);
  ASSERT_EQ(disk.user_data.size(), 104u);
  // The upgrade replaces the zero prefix by the magic and version 1, keeps the other 33 bytes as
  // they were and fills up to 104 bytes with zeros.
  std::vector<uint8_t> expected = v1;
  std::copy_n(hex("EAEBE84E00000001").begin(), 8, expected.begin());
  expected.resize(104);
  EXPECT_EQ(disk.user_data, expected);

  s.open_ok();
  bp_blob_bplus_tree_iterator* it = nullptr;
  error = bp_blob_bplus_tree_iterator_create(s.tree, BP_BLOB_BPLUS_TREE_ITERATE_FIRST, 0, nullptr, s.log.log(), &it);
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_header* h = nullptr;
  error = bp_blob_bplus_tree_iterator_get_header(it, s.log.log(), &h);
  ASSERT_EQ(error, nullptr) << text_of(error);
  // Still version 1 after the upgrade, with length, blocklet count and highest cluster taken over
  // unchanged.
  EXPECT_EQ(bp_blob_header_get_version(h), 1u);
  EXPECT_EQ(bp_blob_header_get_length(h), 300u);
  EXPECT_EQ(bp_blob_header_get_blocklet_count(h), 3u);
  EXPECT_EQ(bp_blob_header_get_highest_cluster(h), 9u);
  bp_blob_header_destroy(h);
  bp_blob_bplus_tree_iterator_destroy(it);
}

// Rebuilds a lost index from the data file. Since the states say that reference counts cannot be
// trusted, recovered BLOBs receive the tenure from setting 59 in place of their stored counts.
TEST(BlobSubTree, ARepairRecoversWholeBlobsWithTenureWhenCountsAreNotTrusted) {
  SubTree s;
  bp_settings_set_int(s.settings, 59, 77);
  bp_states_set(s.states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
  s.open_ok();
  s.insert(1, {2, 1});
  s.insert(2, {});
  // No references left (being deleted), and a BLOB that counts blocklets
  // but kept only its header: both left out.
  for (uint32_t n : {3u, 4u}) {
    // BLOB 3 has no blocklets and no references. BLOB 4 claims two blocklets but is inserted
    // without a list. BLOB 2 above also has just a header, but it counts no blocklets and so is
    // complete and must be recovered.
    bp_blob_header* h = s.header(n, n == 4 ? 2 : 0);
    if (n == 3) bp_blob_header_set_reference_counts(h, 0, 0);
    bp_blob_store* store = nullptr;
    error_stack* error = bp_blob_bplus_tree_insert_blob(s.tree, h, nullptr, s.log.log(), &store);
    ASSERT_EQ(error, nullptr) << text_of(error);
    bp_blob_store_close(store);
    bp_blob_header_destroy(h);
  }
  s.close();
  // With the index gone, the repair has the data file alone to work from, so it must find each
  // BLOB by its tagged header.
  fs::remove(s.dir + "blob_index.dat");
  error_stack* error = s.open();
  EXPECT_EQ(errstack_code_or_zero(error), 17);
  errstack_discard(error);

  bp_blob_bplus_tree_repair* repair = bp_blob_bplus_tree_repair_create(s.tree);
  ASSERT_NE(repair, nullptr);
  error = bp_blob_bplus_tree_repair_start(repair, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  // A batch returns false while there is more to scan, and finish may be called once it has
  // returned true.
  while (!bp_blob_bplus_tree_repair_batch(repair, nullptr, nullptr, nullptr)) {
  }
  error = bp_blob_bplus_tree_repair_finish(repair, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_bplus_tree_repair_destroy(repair);
  EXPECT_TRUE(bp_blob_bplus_tree_is_usable(s.tree));
  // The repair records that reference counts are no longer valid, because the 77 it put in is not
  // a real count.
  EXPECT_EQ(bp_states_get(s.states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID), 1u);
  EXPECT_TRUE(s.logged("repair not recovering partially deleted BLOB"));
  EXPECT_EQ(s.blobs(), (std::vector<uint32_t>{1, 2}));
  bp_blob_store* store = s.find(1);
  ASSERT_NE(store, nullptr);
  bp_blob_header* h = bp_blob_store_get_header(store);
  // The stored count was replaced by the 77 set at the start of the test.
  EXPECT_EQ(bp_blob_header_get_blob_references(h), 77u);
  EXPECT_EQ(bp_blob_header_get_blocklet_references(h), 1u);
  bp_blob_header_destroy(h);
  uint64_t blocklets = 0;
  bool matches = false;
  EXPECT_EQ(s.records_of(store, &blocklets, &matches), (std::vector<uint64_t>{2, 1}));
  EXPECT_TRUE(matches);
  bp_blob_store_close(store);
  // The rebuilt sub-tree counts as verified.
  s.log.clear();
  error = bp_blob_bplus_tree_verify(s.tree, false, s.log.log());
  EXPECT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(s.logged("data verify not needed"));
}

// ---- Defragmentation ----

TEST(BlobSubTree, DefragmentationKeepsEveryBlobAndMirrorsChangesOnCopies) {
  SubTree s;
  s.open_ok();
  // The first record's size depends on n (BLOB 4 has 2 + 2 blocklets, BLOB 6 has 1 + 2), so the
  // final comparison would notice many mix-ups of data between BLOBs.
  for (uint32_t n = 1; n <= 12; ++n) s.insert(n, {n % 3 + 1, 2});
  // Holes in the heap.
  for (uint32_t n : {2u, 5u, 9u}) {
    bp_blob_store* store = s.find(n);
    bool deleted = false;
    errstack_discard(bp_blob_store_delete(store, s.log.log(), &deleted));
  }
  // Start, run and finish must be called in this order: start makes the directory for the copy,
  // run fills it and finish puts it in the place of the old files. The tree remains in use between
  // the steps.
  error_stack* error = bp_blob_bplus_tree_defrag_start(s.tree, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(fs::is_directory(s.root.path() + "/00001234_defrag"));
  error = bp_blob_bplus_tree_defrag_run(s.tree, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  // After the copy: a delete and a header update reach the copy too.
  bp_blob_store* store = s.find(3);
  bool deleted = false;
  error = bp_blob_store_delete(store, s.log.log(), &deleted);
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(deleted);
  store = s.find(4);
  bp_blob_header* h = bp_blob_store_get_header(store);
  bp_blob_header_set_length(h, 4444);
  error = bp_blob_store_update_header(store, h, false, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_header_destroy(h);
  bp_blob_store_close(store);

  // A store left open across the swap is stale: code 17, no harm done.
  bp_blob_store* stale = s.find(6);
  // The store refers to the old files, so it must be refused after the swap. It still has to be
  // closed by its holder, and its use must not count as corruption.
  ASSERT_NE(stale, nullptr);
  error = bp_blob_bplus_tree_defrag_finish(s.tree, nullptr, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
  uint64_t first = 0;
  error = bp_blob_store_read_blocklets(stale, 0, &first, s.log.log(), list);
  EXPECT_EQ(errstack_code_or_zero(error), 17) << text_of(error);
  errstack_discard(error);
  bp_blob_blocklet_list_destroy(list);
  bp_blob_store_close(stale);
  EXPECT_FALSE(bp_blob_bplus_tree_is_corrupt(s.tree));
  EXPECT_FALSE(fs::exists(s.root.path() + "/00001234_defrag"));
  EXPECT_FALSE(fs::exists(s.root.path() + "/00001234_temp"));
  // The numbers 1 to 12 without 2, 5 and 9, deleted before the start, and without 3, deleted after
  // the copy was made. If that last delete had missed the copy, 3 would be back after the swap.
  const std::vector<uint32_t> left = {1, 4, 6, 7, 8, 10, 11, 12};
  EXPECT_EQ(s.blobs(), left);
  s.reopen();
  EXPECT_EQ(s.blobs(), left);
  for (uint32_t n : left) {
    SCOPED_TRACE(n);
    store = s.find(n);
    ASSERT_NE(store, nullptr);
    uint64_t blocklets = 0;
    bool matches = false;
    EXPECT_EQ(s.records_of(store, &blocklets, &matches), (std::vector<uint64_t>{n % 3 + 1, 2}));
    EXPECT_TRUE(matches);
    h = bp_blob_store_get_header(store);
    // BLOB 4 was updated after it had been copied, so the length 4444 proves that the change
    // reached the copy too.
    if (n == 4) {
      EXPECT_EQ(bp_blob_header_get_length(h), 4444u);
    }
    bp_blob_header_destroy(h);
    bp_blob_store_close(store);
  }
}

// A BLOB whose header is older than the current version moves its first
// data when its header is rewritten; a defragmentation under way must still
// copy it and mirror later updates onto the copy.
TEST(BlobSubTree, DefragmentationKeepsABlobWhoseOldHeaderIsRewrittenMeanwhile) {
  // The two cases place the move of the header on either side of the copy. In the first the copy
  // must pick up the new position, and in the second the move must be carried over to a copy that
  // already exists.
  struct Case {
    const char* name;
    bool update_before_run;  // the upgrade lands before or after the copy
  } cases[] = {{"before the copy", true}, {"after the copy", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubTree s;
    s.open_ok();
    for (uint32_t n = 1; n <= 4; ++n) s.insert(n, {1});
    s.close();
    // BLOB 7 with a version 1 header in the 104-byte slot and a 1-unit data.
    bv_strand_system* system = nullptr;
    error_stack* error =
        bp_blob_sub_tree_open_files(s.dir, s.number, s.settings, nullptr, nullptr, s.log.log(), &system);
    ASSERT_EQ(error, nullptr) << text_of(error);
    std::vector<uint8_t> v1 = hex("EAEBE84E00000001 0000000000000064 0000000000000000 00000001 00 00000000 00000000"
                                  "00000000");
    std::vector<uint8_t> slot(v1);
    // The index slot is already 104 bytes wide, so the open has nothing to widen. The short header
    // survives in the data, where it is the one that matters here.
    slot.resize(104);
    std::vector<uint8_t> tag = tag_of(s.settings, 7);
    // The data unit holds the 41-byte header, the tag and 16 more bytes. A version 3 header needs
    // 104 bytes in the same place, which is 63 more than there is room for, so rewriting it forces
    // a move.
    std::vector<uint8_t> tagged(v1);
    tagged.insert(tagged.end(), tag.begin(), tag.end());
    tagged.resize(tagged.size() + 16);
    block_t key = {tag.data(), tag.size()}, user = {slot.data(), slot.size()}, data = {tagged.data(), tagged.size()};
    bv_strand* strand = nullptr;
    ASSERT_EQ(bv_strand_create_and_flush(system, &key, &user, &data, 1, s.log.log(), &strand), nullptr);
    bv_strand_close(strand);
    uint64_t size = 0;
    errstack_discard(bv_strand_system_close(system, s.log.log(), &size));
    s.open_ok();

    // Finds the BLOB afresh for each update, so the store starts from where the header lies at
    // that moment. A failed ASSERT in here leaves just the lambda and not the test.
    auto set_length = [&](uint64_t length) {
      bp_blob_store* store = s.find(7);
      ASSERT_NE(store, nullptr);
      bp_blob_header* h = bp_blob_store_get_header(store);
      bp_blob_header_set_length(h, length);
      error_stack* e = bp_blob_store_update_header(store, h, false, s.log.log());
      EXPECT_EQ(e, nullptr) << text_of(e);
      errstack_discard(e);
      bp_blob_header_destroy(h);
      bp_blob_store_close(store);
    };
    ASSERT_EQ(bp_blob_bplus_tree_defrag_start(s.tree, s.log.log()), nullptr);
    if (c.update_before_run) set_length(200);  // rewritten at version 3: moves
    ASSERT_EQ(bp_blob_bplus_tree_defrag_run(s.tree, s.log.log()), nullptr);
    if (!c.update_before_run) set_length(200);
    set_length(300);  // in place now, mirrored onto the copy
    error = bp_blob_bplus_tree_defrag_finish(s.tree, nullptr, s.log.log());
    ASSERT_EQ(error, nullptr) << text_of(error);
    s.reopen();
    EXPECT_EQ(s.blobs(), (std::vector<uint32_t>{1, 2, 3, 4, 7}));
    bp_blob_store* store = s.find(7);
    ASSERT_NE(store, nullptr);
    bp_blob_header* h = bp_blob_store_get_header(store);
    // Length 300 shows that the second update reached the copy, and version 3 shows that the
    // upgrade was kept and the old header did not return with the swap.
    EXPECT_EQ(bp_blob_header_get_length(h), 300u);
    EXPECT_EQ(bp_blob_header_get_version(h), 3u);
    bp_blob_header_destroy(h);
    bp_blob_store_close(store);
  }
}

TEST(BlobSubTree, AFailedDefragmentationLeavesTheSubTreeAsItWas) {
  SubTree s;
  s.open_ok();
  s.insert(1, {1});
  error_stack* error = bp_blob_bplus_tree_defrag_start(s.tree, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  // Handing finish an error makes it give up the copy and keep the old files. The same code comes
  // back, and it is the returned stack that the test releases.
  error = bp_blob_bplus_tree_defrag_finish(s.tree, errstack_create(10017, "Stopped."), s.log.log());
  EXPECT_EQ(errstack_code_or_zero(error), 10017);
  errstack_discard(error);
  EXPECT_FALSE(fs::exists(s.root.path() + "/00001234_defrag"));
  EXPECT_EQ(s.blobs(), std::vector<uint32_t>{1});

  // Without a BLOB space there is no defragmentation.
  SubTree t;
  error = bp_blob_bplus_tree_create(t.log.log(), 7, (t.root.path() + "/00000007/").c_str(), t.settings, t.states,
                                    t.statistics, nullptr, nullptr, blobtree_test::Handler::call, &t.handler, &t.tree);
  ASSERT_EQ(error, nullptr);
  error = bp_blob_bplus_tree_defrag_start(t.tree, t.log.log());
  EXPECT_EQ(errstack_code_or_zero(error), 7);
  EXPECT_EQ(text_of(error), "Can not run defragmentation: no BLOB space object.");
  errstack_discard(error);
}

// ---- Iterators and quarantine ----

TEST(BlobSubTree, IteratorKindsAndDirections) {
  SubTree s;
  s.open_ok();
  // Inserted out of order, so the sequence 1, 3, 5 below comes from the index and not from the
  // order of insertion.
  for (uint32_t n : {5u, 1u, 3u}) s.insert(n, {1});
  // A counted iterator is counted for its whole life.
  bp_blob_bplus_tree_iterator* counted = nullptr;
  error_stack* error = bp_blob_bplus_tree_iterator_create(s.tree, BP_BLOB_BPLUS_TREE_ITERATE_COUNTED, 0, nullptr,
                                                          s.log.log(), &counted);
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_TRUE(bp_blob_bplus_tree_has_order_iterators(s.tree));
  std::vector<uint32_t> order;
  while (!bp_blob_bplus_tree_iterator_at_end(counted)) {
    // Byte 1 of the key is enough to tell these BLOBs apart, because the tags made for the small
    // numbers used here carry the number there.
    order.push_back(static_cast<const uint8_t*>(block_address(bp_blob_bplus_tree_iterator_get_key(counted)))[1]);
    ASSERT_EQ(bp_blob_bplus_tree_iterator_next(counted, s.log.log()), nullptr);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 5}));
  bp_blob_bplus_tree_iterator_destroy(counted);
  EXPECT_FALSE(bp_blob_bplus_tree_has_order_iterators(s.tree));

  // From a key that is absent: the next key on.
  std::vector<uint8_t> two = tag_of(s.settings, 2);
  bp_blob_bplus_tree_iterator* it = nullptr;
  error = bp_blob_bplus_tree_iterator_create(s.tree, BP_BLOB_BPLUS_TREE_ITERATE_FIRST, 0, two.data(), s.log.log(), &it);
  ASSERT_EQ(error, nullptr) << text_of(error);
  EXPECT_EQ(static_cast<const uint8_t*>(block_address(bp_blob_bplus_tree_iterator_get_key(it)))[1], 3);
  // A new BLOB behind the iterator: refresh finds its place again.
  s.insert(4, {1});
  bool moved = true;
  // The insert changed the tree under the iterator, so it is refreshed before it is moved. It
  // stood on 3 and must go on to the new 4, where a stale position could skip to 5.
  error = bp_blob_bplus_tree_iterator_refresh(it, s.log.log(), &moved);
  ASSERT_EQ(error, nullptr) << text_of(error);
  ASSERT_EQ(bp_blob_bplus_tree_iterator_next(it, s.log.log()), nullptr);
  EXPECT_EQ(static_cast<const uint8_t*>(block_address(bp_blob_bplus_tree_iterator_get_key(it)))[1], 4);
  EXPECT_FALSE(bp_blob_bplus_tree_iterator_is_unavailable(it));
  EXPECT_FALSE(bp_blob_bplus_tree_iterator_sub_tree_corrupt(it));
  bp_blob_bplus_tree_iterator_destroy(it);

  // One key's BLOBs, descending.
  std::vector<uint8_t> three = tag_of(s.settings, 3);
  error = bp_blob_bplus_tree_iterator_create(s.tree, BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY,
                                             BP_BLOB_BPLUS_TREE_DESCENDING, three.data(), s.log.log(), &it);
  ASSERT_EQ(error, nullptr) << text_of(error);
  ASSERT_FALSE(bp_blob_bplus_tree_iterator_at_end(it));
  EXPECT_EQ(static_cast<const uint8_t*>(block_address(bp_blob_bplus_tree_iterator_get_key(it)))[1], 3);
  // BLOB 1 lies further down in descending order, yet the iterator is at its end after one step,
  // because this kind stays within the given key.
  ASSERT_EQ(bp_blob_bplus_tree_iterator_next(it, s.log.log()), nullptr);
  EXPECT_TRUE(bp_blob_bplus_tree_iterator_at_end(it));
  bp_blob_bplus_tree_iterator_destroy(it);

  // Closed files: code 17 and the site's reference.
  s.close();
  // Makes the tree object again without opening it, which gives the closed files that the next
  // call has to refuse.
  s.make();
  error = bp_blob_bplus_tree_iterator_create(s.tree, BP_BLOB_BPLUS_TREE_ITERATE_FIRST, 0, nullptr, s.log.log(), &it);
  EXPECT_EQ(errstack_code_or_zero(error), 17);
  // The pointer still held the iterator destroyed above, so null here shows that a failed create
  // clears its output.
  EXPECT_EQ(it, nullptr);
  EXPECT_NE(text_of(error).find("Internal reference #E02F2909."), std::string::npos);
  errstack_discard(error);
}

// Records the descriptions passed to attach, in order, and reports success from each call. The
// output pointers are left untouched, so a user of this port cannot rely on an event or a size
// from it.
struct RecordingQuarantine : bp::QuarantinePort {
  error_stack* create_event(bv_log*, const char*, bv_quarantine_event**) override { return nullptr; }
  error_stack* attach(bv_quarantine_event*, bv_log*, const char* description, const void*, uint64_t) override {
    titles.push_back(description);
    return nullptr;
  }
  error_stack* end_event(bv_quarantine_event*, bv_log*, uint64_t*) override { return nullptr; }
  std::vector<std::string> titles;
};

TEST(BlobSubTree, AttachCapturesTheIndexNodeTheHeapBlocksAndBothHeaders) {
  SubTree s;
  s.open_ok();
  s.insert(1, {2, 1});
  // A real quarantine is needed besides the recording port, because captured blocks are written as
  // files into the event's directory, whereas the headers arrive through the port's attach.
  bv_quarantine* manager = nullptr;
  error_stack* error = bv_quarantine_create(s.log.log(), (s.root.path() + "/quarantine").c_str(), 1 << 24, 10, &manager);
  ASSERT_EQ(error, nullptr) << text_of(error);
  bv_quarantine_event* event = nullptr;
  error = bv_quarantine_event_create(manager, s.log.log(), "blob", &event);
  ASSERT_EQ(error, nullptr) << text_of(error);
  RecordingQuarantine port;
  bp_blob_store* store = s.find(1);
  error = bp_blob_store_attach(&port, event, store, s.log.log());
  EXPECT_EQ(error, nullptr) << text_of(error);
  bp_blob_store_close(store);
  const std::string directory = bv_quarantine_event_get_directory(event);
  size_t captured = 0;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().string().find("-attach.dat") != std::string::npos) ++captured;
  // The index node and the three data lists' heap blocks.
  EXPECT_GE(captured, 4u);
  EXPECT_EQ(port.titles, (std::vector<std::string>{"BLOB header from index.", "BLOB header from data."}));
  // The event is destroyed before the manager it was created from.
  bv_quarantine_event_destroy(event, s.log.log(), nullptr);
  bv_quarantine_destroy(manager);
}

}  // namespace
