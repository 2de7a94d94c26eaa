// Strand systems and strands: file names, offset maps checked against the
// heap file's bytes, reads and writes, index entries, the faults of shared
// serial numbers and of replacing the first data list, and error codes.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/bv_strand_i.h"
#include "lib_brisvane_c/bv_strand_test_util.h"
#include "lib_brisvane_c/errstack.h"

namespace {

using namespace strandtest;

// Reads a big-endian 32-bit value, first byte highest. The casts come before the shifts so a byte
// of 0x80 or more is not shifted into the sign bit of an int. There is no range check, so the
// caller must know that at + 3 lies inside f.
uint32_t be32_at(const Bytes& f, uint64_t at) {
  return uint32_t(f[at]) << 24 | uint32_t(f[at + 1]) << 16 | uint32_t(f[at + 2]) << 8 | f[at + 3];
}
// High word first: the bytes 00 00 00 01 00 00 00 02 give 0x100000002. The cast widens the high
// word before the shift, which a 32-bit value could not hold.
uint64_t be64_at(const Bytes& f, uint64_t at) { return uint64_t(be32_at(f, at)) << 32 | be32_at(f, at + 4); }

// Binary mode keeps the stream from translating line ends, so offsets in the result equal offsets
// in the file. A file that cannot be opened yields empty Bytes and no error, hence the size
// assertion before the caller indexes into it.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Adds nothing to the fixture; it gives these tests their suite name. The system handle sys, the
// log and the helpers such as fresh, add, open_key and lists_of_key are inherited.
class StrandTest : public StrandFixture {};

TEST_F(StrandTest, FilesAreNamedAfterTheSystem) {
  create_system();
  for (const char* name : {"blob_data.dat", "blob_index.dat", "blob_index_journal.dat"}) {
    EXPECT_TRUE(exists(file(name))) << name;
  }
  // The expected paths append the name straight to d, so d has to end in its separator already.
  // The data path carries its .dat, while the three index paths are bases without one, because a
  // tree puts both .dat and _journal.dat after its base.
  std::string d = directory();
  EXPECT_EQ(bv_strand_system_path(d.c_str(), "blob", "data"), d + "blob_data.dat");
  EXPECT_EQ(bv_strand_system_path(d.c_str(), "blob", "index"), d + "blob_index");
  EXPECT_EQ(bv_strand_system_path(d.c_str(), "blob", "repair"), d + "blob_index_rec");
  EXPECT_EQ(bv_strand_system_path(d.c_str(), "blob", "upgrade"), d + "blob_index_user_data_upgrade");
  EXPECT_FALSE(bv_strand_system_files_absent(d.c_str(), "blob"));
  EXPECT_TRUE(bv_strand_system_files_absent(d.c_str(), "other"));
  bool present = false;
  EXPECT_EQ(take_error(bv_strand_system_data_file_exists(d.c_str(), "blob", nullptr, log.log(), &present)), "");
  EXPECT_TRUE(present);
  EXPECT_EQ(take_error(bv_strand_system_index_file_exists(d.c_str(), "blob", nullptr, log.log(), &present)), "");
  EXPECT_TRUE(present);
  // The total covers three files: the data file, the index and the index journal.
  uint64_t size = 0;
  EXPECT_EQ(take_error(bv_strand_system_files_size(d.c_str(), "blob", &size, nullptr, log.log())), "");
  EXPECT_EQ(size, std::filesystem::file_size(file("blob_data.dat")) + std::filesystem::file_size(file("blob_index.dat")) +
                      std::filesystem::file_size(file("blob_index_journal.dat")));
}

// try_create hands back an open strand that has seen each list it was given, so its size is
// complete before any read: 10 + 20 + 5 = 35. The second half closes the system and follows the
// same chain through the raw bytes of the data file.
TEST_F(StrandTest, CreatedStrandKnowsItsWholeMapAndTheHeapHoldsTheChain) {
  fresh();
  bv_strand* st = nullptr;
  ASSERT_EQ(try_create(key_of(1), user_of(1), {fill(10, 1), fill(20, 2), fill(5, 3)}, &st).text, "");
  uint64_t bytes = 0;
  bool complete = false;
  bv_strand_get_size(st, &bytes, &complete);
  EXPECT_EQ(bytes, 35u);
  EXPECT_TRUE(complete);
  uint64_t a0 = uint64_t(bv_strand_get_first_location(st));
  EXPECT_EQ(bv_strand_get_serial(st), 1u);
  // The map's offsets by reading each list: 0, 10, 30, then the end at 35.
  for (auto [at, start, length] : {std::tuple{0, 0, 10}, {9, 0, 10}, {10, 10, 20}, {29, 10, 20}, {34, 30, 5}}) {
    // The offset goes in as any position within a list and comes back as the start of that list.
    // So 9 comes back as 0, while 10 is already the first byte of the second list and stays 10.
    uint64_t offset = uint64_t(at);
    block_t* data = nullptr;
    ASSERT_EQ(take_error(bv_strand_read(st, log.log(), &offset, &data, nullptr)), "") << at;
    EXPECT_EQ(offset, uint64_t(start));
    EXPECT_EQ(data->length, uint64_t(length));
    block_destroy(data);
  }
  // Strands are closed before their system, which asserts when one is still open. Both are closed
  // before the data file is read directly.
  bv_strand_close(st);
  close_system();

  // The chain as the heap file holds it: initial list of 10 linking a
  // subsequent list of 20 linking one of 5, which links nothing.
  Bytes f = file_bytes(file("blob_data.dat"));
  // A list's own fields begin 28 bytes after the address of its block. From there the marker is at
  // 0, the 32-bit length at 12 and the 64-bit address of the next list at 16.
  const uint64_t kList = 28;
  // The furthest byte read from the first list is a0 + 28 + 16 + 7 = a0 + 51, well inside this
  // bound.
  ASSERT_GT(f.size(), a0 + 200);
  EXPECT_EQ(be32_at(f, a0), 0x6C5009A2u);
  // The first list of a strand has a different marker from the lists that follow it, as the check
  // at a1 shows.
  EXPECT_EQ(be32_at(f, a0 + kList), 0x09AB81FEu);
  EXPECT_EQ(be32_at(f, a0 + kList + 12), 10u);
  uint64_t a1 = be64_at(f, a0 + kList + 16);
  // A next address of 0 ends the chain, so going on with 0 here would read the start of the file
  // as if it were a list.
  ASSERT_NE(a1, 0u);
  EXPECT_EQ(be32_at(f, a1 + kList), 0xEA77C90Bu);
  EXPECT_EQ(be32_at(f, a1 + kList + 12), 20u);
  uint64_t a2 = be64_at(f, a1 + kList + 16);
  ASSERT_NE(a2, 0u);
  EXPECT_EQ(be32_at(f, a2 + kList + 12), 5u);
  EXPECT_EQ(be64_at(f, a2 + kList + 16), 0u);
  // Blocks start 124 bytes into the file and follow at multiples of the block size, so block n is
  // at 124 + n * kBlockSize.
  EXPECT_EQ((a0 - 124) % kBlockSize, 0u);
}

// A strand opened by key starts with an empty map and learns a list's length when it reaches that
// list. Until the chain has been walked to its end, the size is that of the known part and the
// complete flag is false.
TEST_F(StrandTest, OpenedStrandGrowsItsMapAsItReads) {
  fresh();
  add(1, {fill(10, 1), fill(20, 2), fill(5, 3)});
  bv_strand* st = open_key(1);
  ASSERT_NE(st, nullptr);
  // Both variables start with values the call must replace, so a call that left them alone would
  // not pass.
  uint64_t bytes = 99;
  bool complete = true;
  bv_strand_get_size(st, &bytes, &complete);
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), user_of(1));

  // Offset 12 lies in the second list, which covers 10 to 29. The first list has to be read on the
  // way, since it holds the link to the second.
  uint64_t offset = 12;
  block_t* data = nullptr;
  ASSERT_EQ(take_error(bv_strand_read(st, log.log(), &offset, &data, nullptr)), "");
  EXPECT_EQ(offset, 10u);
  EXPECT_EQ(bytes_of(data), fill(20, 2));
  // The block returned by a read belongs to the caller, who destroys it.
  block_destroy(data);
  // Two lists read: the map reaches 30, the third list not yet known.
  bv_strand_get_size(st, &bytes, &complete);
  EXPECT_EQ(bytes, 30u);
  EXPECT_FALSE(complete);

  // With a null data pointer the call locates a position without returning a list. Offset 35 is
  // the end, and reaching it means finding that the third list has no successor, which completes
  // the map.
  offset = 35;
  ASSERT_EQ(take_error(bv_strand_read(st, log.log(), &offset, nullptr, nullptr)), "");
  EXPECT_EQ(offset, 35u);
  bv_strand_get_size(st, &bytes, &complete);
  EXPECT_EQ(bytes, 35u);
  EXPECT_TRUE(complete);
  bv_strand_close(st);
}

// The end offset is a valid position but holds no list. At 35 a read that wants data fails with
// 311 and a read with a null data pointer succeeds; at 36 both the position and the data are out
// of range, so even the latter fails.
TEST_F(StrandTest, ReadsPastTheEnd) {
  fresh();
  bv_strand* st = nullptr;
  ASSERT_EQ(try_create(key_of(1), user_of(1), {fill(10, 1), fill(20, 2), fill(5, 3)}, &st).text, "");
  uint64_t offset = 35;
  block_t* data = nullptr;
  Failure f = take_failure(bv_strand_read(st, log.log(), &offset, &data, nullptr));
  EXPECT_EQ(f.code, 311);
  EXPECT_EQ(f.text, "Attempt to read past end of strand.");
  EXPECT_EQ(data, nullptr);
  // The offset is an in-out argument, so it is set again before each call and not assumed to have
  // survived the last one.
  offset = 35;
  EXPECT_EQ(take_error(bv_strand_read(st, log.log(), &offset, nullptr, nullptr)), "");
  EXPECT_EQ(offset, 35u);
  offset = 36;
  EXPECT_EQ(take_failure(bv_strand_read(st, log.log(), &offset, nullptr, nullptr)).code, 311);
  bv_strand_close(st);
}

// A write must either start at a list and have exactly its length, or start at the end of the
// strand, where it adds a list. Each case gets a strand of its own, and the write is made once
// through the handle that created the strand and once through a handle opened by key.
TEST_F(StrandTest, WritesOverwriteWholeListsOrAppend) {
  struct Case {
    uint64_t offset;
    size_t length;
    int32_t code;
    const char* text;
  };
  // The lists cover 0 to 9, 10 to 29 and 30 to 34. The first case matches the second list exactly,
  // the next is one byte short of it, the third starts two bytes inside it, and the last starts at
  // the end.
  const Case cases[] = {
      {10, 20, 0, ""},
      {10, 19, 391, "Attempt to write strand data with different alignment."},
      {12, 20, 391, "Attempt to write strand data unaligned."},
      {35, 7, 0, ""},
  };
  fresh();
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.length));
    // Keys run from 1 in the order of the cases, so the appending case has key 4, which the check
    // after the loop relies on.
    ++n;
    bv_strand* created = nullptr;
    ASSERT_EQ(try_create(key_of(n), user_of(n), {fill(10, 1), fill(20, 2), fill(5, 3)}, &created).text, "");
    // Both a created strand (whole map) and one opened by key (map of one).
    for (int opened = 0; opened < 2; ++opened) {
      // The created handle is closed at the end of the first pass, so the second pass has to find
      // the strand through the index.
      bv_strand* st = opened == 0 ? created : open_key(n);
      ASSERT_NE(st, nullptr);
      // The passes write different content, 50 and then 51, which shows whose data is in the list
      // afterwards.
      Bytes data = fill(c.length, 50 + opened);
      block_t b = view(data);
      Failure f = take_failure(bv_strand_write(st, log.log(), c.offset, &b));
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(f.text, c.text);
      bv_strand_close(st);
      // A refused write must leave the whole chain as it was, not just the list it aimed at.
      if (c.code != 0) {
        EXPECT_EQ(lists_of_key(n), (std::vector<Bytes>{fill(10, 1), fill(20, 2), fill(5, 3)}));
      } else if (c.offset == 10) {
        EXPECT_EQ(lists_of_key(n), (std::vector<Bytes>{fill(10, 1), data, fill(5, 3)}));
      }
    }
  }
  // The first write at 35 appended a fourth list; the second, at the same
  // offset, overwrote it.
  std::vector<Bytes> lists = lists_of_key(4);
  // After the first pass a list of 7 starts at 35, so the second pass meets an existing list of
  // the right length. The result is four lists and not five, holding the content of pass two.
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[3], fill(7, 51));
}

TEST_F(StrandTest, AppendsAfterEachOtherAndSurviveReopen) {
  fresh();
  bv_strand* st = nullptr;
  ASSERT_EQ(try_create(key_of(3), user_of(3), {fill(10, 1)}, &st).text, "");
  for (uint32_t i = 0; i < 5; ++i) {
    Bytes d = fill(300 + i, i);  // longer than a block: lists of two spans
    block_t b = view(d);
    // Each list is one byte longer than the one before, so the write offsets are 10, 310, 611, 913
    // and 1216: 10 plus 300 * i plus the sum of the extra bytes so far. For i = 0 the unsigned i -
    // 1 wraps, but the product is still 0.
    ASSERT_EQ(take_error(bv_strand_write(st, log.log(), 10 + 300 * i + i * (i - 1) / 2, &b)), "") << i;
  }
  bv_strand_close(st);
  ASSERT_EQ(open_system().text, "");
  std::vector<Bytes> lists = lists_of_key(3);
  // The initial list and the five appended ones. They still count as one strand, since appending
  // adds to the chain and not to the index.
  ASSERT_EQ(lists.size(), 6u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(lists[i + 1], fill(300 + i, i));
  EXPECT_EQ(bv_strand_system_count_strands(sys), 1u);
}

// One key may name several strands, told apart by a serial that starts at 1. Opening by key takes
// the lowest serial present.
TEST_F(StrandTest, KeysWithSeveralStrandsOpenTheLowestSerial) {
  fresh();
  uint64_t first = add(7, {fill(10, 1)});
  add(7, {fill(10, 2)});
  bv_strand* st = open_key(7);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(bv_strand_get_serial(st), 1u);
  EXPECT_EQ(uint64_t(bv_strand_get_first_location(st)), first);
  bv_strand_close(st);
  uint64_t count = 0;
  EXPECT_EQ(take_error(bv_strand_system_count_keys(sys, log.log(), &count)), "");
  // The count is of index entries, not of distinct keys: key 7 is counted twice.
  EXPECT_EQ(count, 2u);
  Failure absent;
  EXPECT_EQ(open_key(8, &absent), nullptr);
  EXPECT_EQ(absent.code, 231);
  EXPECT_EQ(absent.text, "Strand system does not contain key.");
}

TEST_F(StrandTest, DeleteRemovesEntryAndChainAndClosesTheStrand) {
  fresh();
  add(1, {fill(10, 1), fill(300, 2)});
  add(2, {fill(10, 3)});
  EXPECT_EQ(bv_strand_system_count_strands(sys), 2u);
  bv_strand* st = open_key(1);
  bool deleted = false;
  // A successful delete also closes the handle, so st must not be used or closed after this.
  ASSERT_EQ(take_error(bv_strand_delete(st, log.log(), &deleted)), "");
  EXPECT_TRUE(deleted);
  EXPECT_EQ(bv_strand_system_count_strands(sys), 1u);
  Failure f;
  EXPECT_EQ(open_key(1, &f), nullptr);
  EXPECT_EQ(f.code, 231);
  EXPECT_EQ(lists_of_key(2), std::vector<Bytes>{fill(10, 3)});
  // With the last flag false, verify also checks the data lists that the entries name, so blocks
  // of the deleted chain left in the wrong state would show up here.
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, false, log.log())), "");
}

// A serial freed by a delete is given to the next strand of the key: an
// older handle of the deleted strand must not reach the new strand's entry.
TEST_F(StrandTest, HandleOfADeletedStrandNeverChangesTheStrandThatReusedItsSerial) {
  fresh();
  add(5, {fill(10, 1)});
  add(5, {fill(12, 2)});  // serial 2
  // Two handles of the serial-2 strand, through an iterator.
  bv_strand* handles[3] = {};
  // One handle is spent on each attempt: the first deletes the strand, the second tries an update
  // and a replacement, the third tries a second delete. Opening by key would give serial 1, so an
  // iterator is stepped once from the first entry to the second.
  for (bv_strand*& h : handles) {
    Bytes k = key_of(5);
    block_t kb = view(k);
    bv_strand_iterator* it = nullptr;
    ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, &kb, log.log(),
                                                   &it)),
              "");
    ASSERT_EQ(take_error(bv_strand_iterator_next(it, log.log())), "");
    ASSERT_EQ(take_error(bv_strand_iterator_open_strand(it, &h)), "");
    // The opened strand does not depend on the iterator it came from, which is destroyed while the
    // handle stays in use.
    bv_strand_iterator_destroy(it);
    ASSERT_EQ(bv_strand_get_serial(h), 2u);
  }
  bool deleted = false;
  ASSERT_EQ(take_error(bv_strand_delete(handles[0], log.log(), &deleted)), "");
  ASSERT_TRUE(deleted);
  // This order matters. The new entry for key 5 will have the same key, serial and user data as
  // the one the old handles remember, so the first location is what is left to tell them apart.
  // Letting key 6 take the freed blocks first keeps that location from being the same too.
  add(6, {fill(10, 4)});                  // takes the freed blocks
  uint64_t reused = add(5, {fill(14, 3)});  // takes serial 2 again

  Bytes ud = user_of(99);
  block_t u = view(ud);
  Failure f = take_failure(bv_strand_update(handles[1], &u, nullptr, false, log.log()));
  EXPECT_EQ(f.code, 391);
  EXPECT_EQ(f.text, "Inconsistent strand.");
  Bytes nk = key_of(6);
  block_t k = view(nk);
  Bytes first = fill(12, 9);
  block_t b = view(first);
  // The replacement names key 6, which exists. Had it gone through, the entry of the new strand
  // would have moved away from key 5, which the walk below would notice.
  EXPECT_EQ(take_failure(bv_strand_replace_first(handles[1], &k, &u, &b, log.log(), false)).code, 391);
  f = take_failure(bv_strand_delete(handles[2], log.log(), &deleted));
  EXPECT_EQ(f.code, 391);
  EXPECT_TRUE(deleted);  // the inconsistent handle is closed
  // The refused update and replacement leave their handle open, so it still has to be closed; the
  // other two handles went with their deletes.
  bv_strand_close(handles[1]);

  // The strand that reused serial 2 is untouched.
  Bytes key5 = key_of(5);
  block_t k5 = view(key5);
  bv_strand_iterator* it = nullptr;
  ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, &k5, log.log(), &it)),
            "");
  std::vector<std::pair<uint32_t, uint64_t>> entries;
  // A new iterator already stands on the first entry, so the entry is read before next is called.
  // Calling next first would skip serial 1.
  while (!bv_strand_iterator_at_end(it)) {
    entries.emplace_back(bv_strand_iterator_get_serial(it), bv_strand_iterator_get_location(it));
    EXPECT_EQ(bytes_of(bv_strand_iterator_get_user_data(it)), user_of(5));
    ASSERT_EQ(take_error(bv_strand_iterator_next(it, log.log())), "");
  }
  bv_strand_iterator_destroy(it);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], std::make_pair(2u, reused));
  EXPECT_EQ(lists_of_key(6), std::vector<Bytes>{fill(10, 4)});
  // Key 5 with serials 1 and 2, and key 6.
  EXPECT_EQ(bv_strand_system_count_strands(sys), 3u);
}

// An update overwrites the first list where it lies, so the new content must have the old length.
// User data and first list can be given separately by passing null for the other.
TEST_F(StrandTest, UpdateChangesUserDataAndFirstListInPlace) {
  fresh();
  add(1, {fill(10, 1), fill(20, 2)});
  bv_strand* st = open_key(1);
  Bytes ud = user_of(42);
  block_t u = view(ud);
  Bytes first = fill(10, 77);
  block_t b = view(first);
  ASSERT_EQ(take_error(bv_strand_update(st, &u, &b, false, log.log())), "");
  EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), ud);
  Bytes wrong = fill(11, 1);
  block_t w = view(wrong);
  // The block refused here is the first list, 11 bytes against the 10 in place; no user data is
  // passed.
  Failure f = take_failure(bv_strand_update(st, nullptr, &w, false, log.log()));
  EXPECT_EQ(f.code, 391);
  EXPECT_EQ(f.text, "Attempt to update user data with incorrect size.");
  bv_strand_close(st);
  // Reopening makes the next checks read what reached the files and not what the handle
  // remembered.
  ASSERT_EQ(open_system().text, "");
  st = open_key(1);
  EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), ud);
  bv_strand_close(st);
  EXPECT_EQ(lists_of_key(1), (std::vector<Bytes>{first, fill(20, 2)}));
}

// A caller may hand the strand's own key and user data back as the new
// ones (a header rewritten in place): the strand keeps them and can still
// be found and deleted.
TEST_F(StrandTest, ReplaceFirstUnderItsOwnKeyKeepsTheKey) {
  fresh();
  add(1, {fill(10, 1), fill(20, 2)});
  bv_strand* st = open_key(1);
  Bytes longer = fill(16, 9);
  block_t s16 = view(longer);
  // Key and user data point into the strand itself. If the old ones were released before the new
  // ones were taken over, the strand would go on with freed memory. The final true allows the
  // first list to grow from 10 to 16 bytes.
  ASSERT_EQ(take_error(bv_strand_replace_first(st, bv_strand_get_key(st), bv_strand_get_user_data(st), &s16,
                                               log.log(), true)),
            "");
  EXPECT_EQ(bytes_of(bv_strand_get_key(st)), key_of(1));
  EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), user_of(1));
  EXPECT_EQ(lists_of_key(1), (std::vector<Bytes>{longer, fill(20, 2)}));
  bool deleted = false;
  // The delete goes through the same handle, so it works only if the key the handle kept still
  // matches its index entry.
  ASSERT_EQ(take_error(bv_strand_delete(st, log.log(), &deleted)), "");
  ASSERT_TRUE(deleted);
  Failure absent;
  EXPECT_EQ(open_key(1, &absent), nullptr);
  EXPECT_EQ(absent.code, 231);
}

// Replacing the first list writes a new index entry under the given key and removes the old one,
// while the later lists stay linked behind the new first list. The last argument says whether the
// length may change.
TEST_F(StrandTest, ReplaceFirstMovesTheEntryAndKeepsTheLaterLists) {
  fresh();
  add(1, {fill(10, 1), fill(20, 2), fill(5, 3)});
  bv_strand* st = open_key(1);
  Bytes same = fill(10, 8);
  block_t s10 = view(same);
  Bytes longer = fill(16, 9);
  block_t s16 = view(longer);
  Bytes nk = key_of(2);
  block_t k = view(nk);
  Bytes nu = user_of(2);
  block_t u = view(nu);
  // With the flag false, 16 bytes for a list of 10 is refused with 361, and the strand stays
  // usable for the calls that follow.
  Failure f = take_failure(bv_strand_replace_first(st, &k, &u, &s16, log.log(), false));
  EXPECT_EQ(f.code, 361);
  EXPECT_EQ(f.text, "Old first data is a different size.");
  ASSERT_EQ(take_error(bv_strand_replace_first(st, &k, &u, &s10, log.log(), false)), "");
  // The strand already stands under key 2 after the previous call, so this one replaces an entry
  // by another of the same key.
  ASSERT_EQ(take_error(bv_strand_replace_first(st, &k, &u, &s16, log.log(), true)), "");
  uint64_t bytes = 0;
  bool complete = false;
  bv_strand_get_size(st, &bytes, &complete);
  EXPECT_EQ(bytes, 16u);  // the map knew the first list only
  EXPECT_FALSE(complete);
  // The second list now covers 16 to 35 instead of 10 to 29. Offset 20 is inside it either way, so
  // the returned start of 16 is what proves that the map was shifted.
  uint64_t offset = 20;
  block_t* data = nullptr;
  ASSERT_EQ(take_error(bv_strand_read(st, log.log(), &offset, &data, nullptr)), "");
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(bytes_of(data), fill(20, 2));
  block_destroy(data);
  bv_strand_close(st);
  Failure absent;
  EXPECT_EQ(open_key(1, &absent), nullptr);
  EXPECT_EQ(absent.code, 231);
  EXPECT_EQ(lists_of_key(2), (std::vector<Bytes>{longer, fill(20, 2), fill(5, 3)}));
  // The replaced first lists were freed: one strand, and the heap checks.
  EXPECT_EQ(bv_strand_system_count_strands(sys), 1u);
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, false, log.log())), "");
}

TEST_F(StrandTest, ReadAllOfAFreshStrandAndStaleAfterReopen) {
  fresh();
  add(1, {fill(10, 1), fill(600, 2)});
  bv_strand* st = open_key(1);
  std::vector<Bytes> lists;
  ASSERT_EQ(read_all(st, &lists).text, "");
  EXPECT_EQ(lists, (std::vector<Bytes>{fill(10, 1), fill(600, 2)}));
  EXPECT_FALSE(bv_strand_is_stale(st));
  // Reopening the system makes handles opened before it stale. Read, write and delete then refuse
  // to work, each with its own reference in the text so that a log shows which call it was.
  ASSERT_EQ(take_error(bv_strand_system_reopen(sys, nullptr, log.log())), "");
  EXPECT_TRUE(bv_strand_is_stale(st));
  uint64_t offset = 0;
  Failure f = take_failure(bv_strand_read(st, log.log(), &offset, nullptr, nullptr));
  EXPECT_EQ(f.code, 371);
  EXPECT_EQ(f.text, "Strand is stale. Internal reference #75F0A57B.");
  Bytes d = fill(10, 1);
  block_t b = view(d);
  EXPECT_EQ(take_failure(bv_strand_write(st, log.log(), 0, &b)).text, "Strand is stale. Internal reference #568622BB.");
  bool deleted = false;
  EXPECT_EQ(take_failure(bv_strand_delete(st, log.log(), &deleted)).text,
            "Strand is stale. Internal reference #75078469.");
  // The refused delete did not close the strand, and a stale strand must still be closed by its
  // owner.
  bv_strand_close(st);
  EXPECT_EQ(lists_of_key(1).size(), 2u);
}

// Each pair is a heap code and the strand code expected for it. The second argument of the mapping
// is the caller's own code, which 161 turns into, and 50003 shows a large code ending up as 311.
TEST_F(StrandTest, HeapCodesTranslateThroughOneTable) {
  const std::pair<int32_t, int32_t> table[] = {{122, 312}, {132, 321}, {133, 303}, {142, 322}, {151, 301},
                                               {152, 302}, {161, 777}, {171, 251}, {181, 223}, {182, 224},
                                               {121, 311}, {141, 311}, {50003, 311}};
  for (auto [heap, strand] : table) {
    error_stack* e = bv_strand_map_error_code(errstack_create(heap, "x"), 777);
    EXPECT_EQ(errstack_code(e), strand) << heap;
    errstack_destroy(e);
  }
  // Null means no error and passes through, so a result can be mapped without testing it first.
  EXPECT_EQ(bv_strand_map_error_code(nullptr, 1), nullptr);
}

TEST_F(StrandTest, IndexInfoTakesTheTreeFiguresInItsOwnOrder) {
  fresh();
  add(1, {fill(10, 1)});
  bv_strand* st = open_key(1);
  bv_strand_close(st);
  bv_bplustree_info t{};
  // The two records are taken one after the other with no tree work in between, since a lookup
  // there could move the cache counters and make them differ.
  bv_bplustree_get_info(sys->index, &t);
  bv_strand_index_info info{};
  bv_strand_system_get_index_info(sys, &info);
  // Fields of the record in order: depth, node cache maximum and use, leaf
  // hits, misses, churn, internal hits, misses, churn, journal maximum and use.
  const uint64_t expected[] = {t.depth,
                               t.max_node_cache_memory,
                               t.node_cache_memory,
                               t.leaf_cache_hits,
                               t.leaf_cache_misses,
                               t.leaf_cache_churn,
                               t.internal_cache_hits,
                               t.internal_cache_misses,
                               t.internal_cache_churn,
                               t.max_journal_cache_memory,
                               t.journal_cache_memory};
  // Both arrays are matched by position, so a new field has to be added at the same place in each
  // and the loop's count of 11 raised.
  const uint64_t got[] = {info.depth,
                          info.max_node_cache_memory,
                          info.node_cache_memory,
                          info.leaf_cache_hits,
                          info.leaf_cache_misses,
                          info.leaf_cache_churn,
                          info.internal_cache_hits,
                          info.internal_cache_misses,
                          info.internal_cache_churn,
                          info.max_journal_cache_memory,
                          info.journal_cache_memory};
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(got[i], expected[i]) << i;
  // The comparison goes by field name and cannot notice fields changing places in the record, so
  // the layout is checked at compile time.
  static_assert(offsetof(bv_strand_index_info, leaf_cache_hits) < offsetof(bv_strand_index_info, max_journal_cache_memory));
  EXPECT_EQ(info.depth, 1u);
}

// Takes one system through three states on disk: data file missing, repair index left behind,
// index missing. After each failed open the handle still exists and answers with a code for the
// part that is not open.
TEST_F(StrandTest, OpenReportsWhichFileFailed) {
  create_system();
  ASSERT_EQ(open_system().text, "");
  add(1, {fill(10, 1)});
  close_system();

  // Missing data file: the index opens, data operations say 351.
  std::filesystem::rename(file("blob_data.dat"), file("keep.dat"));
  Failure f = open_system();
  EXPECT_EQ(f.code, 311);
  // An open index alone does not make the system count as open.
  EXPECT_FALSE(bv_strand_system_is_open(sys));
  Failure o;
  EXPECT_EQ(open_key(1, &o), nullptr);
  EXPECT_EQ(o.code, 351);
  EXPECT_EQ(o.text, "Strand system data not open. Internal reference #A6AC8B30.");
  uint64_t count = 0;
  // Counting keys needs the index alone, so it works while the data file is missing.
  EXPECT_EQ(take_error(bv_strand_system_count_keys(sys, log.log(), &count)), "");
  EXPECT_EQ(count, 1u);
  // A failed open can leave one part open, so the system is closed before the files are moved
  // again.
  close_system();
  std::filesystem::rename(file("keep.dat"), file("blob_data.dat"));

  // A repair index left by an interrupted repair: 211, index not opened.
  std::filesystem::copy_file(file("blob_index.dat"), file("blob_index_rec.dat"));
  f = open_system();
  EXPECT_EQ(f.code, 211);
  EXPECT_EQ(f.text, "Strand system open detected unfinished index repair.");
  EXPECT_EQ(take_failure(bv_strand_system_count_keys(sys, log.log(), &count)).text,
            "Strand system index not open. Internal reference #1D97F7B2.");
  uint64_t size = 0;
  bv_strand_system_get_size(sys, &size);
  // The size is that of the three regular files, even though the index was not opened. The repair
  // file beside them is not part of it.
  EXPECT_EQ(size, std::filesystem::file_size(file("blob_data.dat")) + std::filesystem::file_size(file("blob_index.dat")) +
                      std::filesystem::file_size(file("blob_index_journal.dat")));
  close_system();
  std::filesystem::remove(file("blob_index_rec.dat"));

  // Missing index: 203 from then on, and the data file can be recreated.
  std::filesystem::remove(file("blob_index.dat"));
  f = open_system();
  EXPECT_NE(f.code, 0);
  EXPECT_EQ(open_key(1, &o), nullptr);
  EXPECT_EQ(o.code, 203);
  close_system();
  // The data file is present at this point, so the call succeeds without creating one. Starting
  // from true makes sure that the false comes from the call.
  bool recreated = true;
  EXPECT_EQ(take_error(bv_strand_system_recreate_missing_data(directory().c_str(), "blob", kBlockSize, kGrowth,
                                                              kListBlocks, nullptr, log.log(), &recreated)),
            "");
  EXPECT_FALSE(recreated);
}

TEST_F(StrandTest, VerifyFindsAnEntryThatNamesNoDataList) {
  fresh();
  add(1, {fill(10, 1)});
  add(2, {fill(10, 2)});
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, false, log.log())), "");
  Bytes k = key_of(3);
  block_t kb = view(k);
  Bytes u = user_of(3);
  block_t ub = view(u);
  uint32_t serial = 0;
  // Inserting straight into the tree bypasses the strand layer, which would have written a list
  // first. The location is 4 bytes past the start of block 5, so it cannot be the address of a
  // block.
  ASSERT_EQ(take_error(bv_bplustree_insert(sys->index, &kb, &ub, 124 + 5 * kBlockSize + 4, log.log(), &serial)), "");
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, true, log.log())), "");  // free lists only
  EXPECT_EQ(take_failure(bv_strand_system_verify(sys, true, false, log.log())).code, 211);
  // Reading that strand reports the same: its first address is bad.
  bv_strand* st = open_key(3);
  // Opening looks at the index entry and not at the data, so it succeeds; the bad address is met
  // by the first read.
  ASSERT_NE(st, nullptr);
  uint64_t offset = 0;
  block_t* data = nullptr;
  EXPECT_EQ(take_failure(bv_strand_read(st, log.log(), &offset, &data, nullptr)).code, 211);
  bv_strand_close(st);
}

TEST_F(StrandTest, FlushDumpAndSizes) {
  fresh();
  add(1, {fill(10, 1)});
  uint64_t size = 0;
  ASSERT_EQ(take_error(bv_strand_system_flush(sys, true, log.log(), &size)), "");
  uint64_t measured = 0;
  bv_strand_system_get_size(sys, &measured);
  // Flush reports the same size as a separate query made right after it.
  EXPECT_EQ(size, measured);
  block_t* last = nullptr;
  // The last key comes back as a block that the caller owns and destroys.
  ASSERT_EQ(take_error(bv_strand_system_get_last_key(sys, log.log(), &last)), "");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(bytes_of(last), key_of(1));
  block_destroy(last);
  EXPECT_EQ(bv_strand_system_get_key_width(sys), kKeyWidth);
  EXPECT_EQ(bv_strand_system_get_user_data_length(sys), kUserData);
}

TEST_F(StrandTest, DetachedSystemRefusesWorkUntilReopened) {
  fresh();
  add(1, {fill(10, 1), fill(300, 2)});
  bv_strand* st = open_key(1);
  // Unlike a close, a detach is allowed while strands are open. It turns them stale, and they
  // still have to be closed.
  ASSERT_EQ(take_error(bv_strand_system_detach(sys, log.log())), "");
  EXPECT_TRUE(bv_strand_is_stale(st));
  bv_strand_close(st);
  EXPECT_FALSE(bv_strand_system_is_open(sys));
  Failure f;
  EXPECT_EQ(open_key(1, &f), nullptr);
  EXPECT_EQ(f.code, 351);
  // The handle keeps what it needs to open the same files again, and the lists are read back
  // unchanged.
  ASSERT_EQ(take_error(bv_strand_system_reopen(sys, nullptr, log.log())), "");
  EXPECT_TRUE(bv_strand_system_is_open(sys));
  EXPECT_EQ(lists_of_key(1), (std::vector<Bytes>{fill(10, 1), fill(300, 2)}));
  ASSERT_EQ(take_error(bv_strand_system_detach(sys, log.log())), "");
  close_system();  // a detached system closes cleanly
  ASSERT_EQ(open_system().text, "");
  EXPECT_EQ(lists_of_key(1).size(), 2u);
}

TEST_F(StrandTest, QuarantineCopiesTheIndexNodeOfAStrand) {
  fresh();
  for (uint64_t n = 1; n <= 5; ++n) add(n, {fill(10, uint32_t(n))});
  bv_quarantine* q = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_create(log.log(), (dir / "quarantine").c_str(), 1 << 20,
                                            BV_QUARANTINE_EVENTS_UNLIMITED, &q)),
            "");
  bv_quarantine_event* event = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_event_create(q, log.log(), "strand test", &event)), "");
  bv_strand* st = open_key(3);
  block_t* user = nullptr;
  // Copies the index node that holds the strand's entry into the event, and gives the caller the
  // user data of that entry as a block to destroy.
  ASSERT_EQ(take_error(bv_strand_quarantine_index_node(event, st, &user, log.log())), "");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(bytes_of(user), user_of(3));
  block_destroy(user);
  bv_strand_close(st);
  int64_t bytes = 0;
  // The byte count is delivered when the event is destroyed, which has to happen before its
  // quarantine goes.
  bv_quarantine_event_destroy(event, log.log(), &bytes);
  // A lower bound, as the event may hold more than the bare node.
  EXPECT_GE(bytes, int64_t(kNodeSize));
  bv_quarantine_destroy(q);
}

// Upgrade callback that fills the longer user data of one entry. It copies the old bytes and puts
// the key's last byte at the very end; the bytes in between are not written, so the caller must
// supply them zeroed. The new length must exceed the old, or the marker would overwrite copied
// data. Null reports success.
error_stack* widen(void*, const block_t* key, const block_t* old_user, block_t* new_user, bv_log*) {
  auto* out = static_cast<uint8_t*>(new_user->address);
  std::memcpy(out, old_user->address, old_user->length);
  out[new_user->length - 1] = static_cast<const uint8_t*>(key->address)[key->length - 1];
  return nullptr;
}

TEST_F(StrandTest, UserDataUpgradeRewritesEveryEntryAndMakesStrandsStale) {
  fresh();
  for (uint64_t n = 1; n <= 40; ++n) add(n, {fill(10, uint32_t(n))});
  // Held open across the upgrade on purpose, to see that it becomes stale and not that it keeps
  // the old, shorter user data.
  bv_strand* st = open_key(3);
  uint32_t node = 0;
  ASSERT_EQ(take_error(bv_strand_system_upgrade_user_data(sys, nullptr, nullptr, &node, kUserData + 4, 8, 8, log.log(),
                                                          "test strands", widen, nullptr)),
            "");
  // The node size is an output and may be larger than the size the index had before.
  EXPECT_GE(node, kNodeSize);
  EXPECT_TRUE(bv_strand_is_stale(st));
  bv_strand_close(st);
  EXPECT_EQ(bv_strand_system_get_user_data_length(sys), kUserData + 4);
  // The upgrade builds its tree under these names and then renames the files over the index, so
  // neither may remain.
  EXPECT_FALSE(exists(file("blob_index_user_data_upgrade.dat")));
  EXPECT_FALSE(exists(file("blob_index_user_data_upgrade_journal.dat")));
  ASSERT_EQ(open_system().text, "");
  for (uint64_t n = 1; n <= 40; ++n) {
    st = open_key(n);
    ASSERT_NE(st, nullptr);
    Bytes expected = user_of(n);
    // The resize supplies the zero bytes that widen leaves alone: old data, three zeros, then the
    // low byte of n.
    expected.resize(kUserData + 4, 0);
    expected.back() = uint8_t(n);
    EXPECT_EQ(bytes_of(bv_strand_get_user_data(st)), expected);
    bv_strand_close(st);
    EXPECT_EQ(lists_of_key(n), std::vector<Bytes>{fill(10, uint32_t(n))});
  }
}

// An upgrade cut between its two renames left the new journal beside the
// old main file: open moves the new main file after it.
TEST_F(StrandTest, OpenSettlesAnInterruptedUpgradeSwitch) {
  fresh();
  for (uint64_t n = 1; n <= 10; ++n) add(n, {fill(10, uint32_t(n))});
  close_system();
  // The upgrade's files as a finished upgrade leaves them, kept aside.
  TempDir aside;
  // These copies show the state before the upgrade. The index pair among them is what later steps
  // put back as the old index; the data file is not restored, since the upgrade leaves the lists
  // where they are.
  for (const char* f : {"blob_data.dat", "blob_index.dat", "blob_index_journal.dat"})
    std::filesystem::copy_file(file(f), aside / f);
  ASSERT_EQ(open_system().text, "");
  uint32_t node = 0;
  ASSERT_EQ(take_error(bv_strand_system_upgrade_user_data(sys, nullptr, nullptr, &node, kUserData + 4, 8, 8, log.log(),
                                                          "test strands", widen, nullptr)),
            "");
  close_system();
  // Kept in memory so that each interrupted state can be built from the old pair on disk and the
  // new pair here. The system is closed first so that the files are finished.
  Bytes new_main = file_bytes(file("blob_index.dat"));
  Bytes new_journal = file_bytes(file("blob_index_journal.dat"));
  // Truncating matters when the file exists and is longer, as its old tail would otherwise stay.
  // The stream is flushed when it goes out of scope, so the file is complete on return.
  auto put = [](const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };

  // Cut between the renames: new journal in place, new main still aside.
  std::filesystem::copy_file(aside / "blob_index.dat", file("blob_index.dat"),
                             std::filesystem::copy_options::overwrite_existing);
  // The journal is renamed before the main file, so at this point the upgrade journal no longer
  // exists under its own name. The longer user data below shows that open finished the switch.
  put(file("blob_index_user_data_upgrade.dat"), new_main);
  ASSERT_EQ(open_system().text, "");
  EXPECT_EQ(bv_strand_system_get_user_data_length(sys), kUserData + 4);
  EXPECT_EQ(lists_of_key(10), std::vector<Bytes>{fill(10, 10)});
  close_system();
  EXPECT_FALSE(exists(file("blob_index_user_data_upgrade.dat")));

  // Cut before the switch: both upgrade files remain beside the old index.
  for (const char* f : {"blob_index.dat", "blob_index_journal.dat"})
    std::filesystem::copy_file(aside / f, file(f), std::filesystem::copy_options::overwrite_existing);
  // With both upgrade files still under their own names no rename has happened, so the old pair
  // belongs together. Open keeps it and removes the two leftovers.
  put(file("blob_index_user_data_upgrade.dat"), new_main);
  put(file("blob_index_user_data_upgrade_journal.dat"), new_journal);
  ASSERT_EQ(open_system().text, "");
  EXPECT_EQ(bv_strand_system_get_user_data_length(sys), kUserData);
  EXPECT_EQ(lists_of_key(10), std::vector<Bytes>{fill(10, 10)});
  close_system();
  EXPECT_FALSE(exists(file("blob_index_user_data_upgrade.dat")));
  EXPECT_FALSE(exists(file("blob_index_user_data_upgrade_journal.dat")));

  // Cut while the upgrade tree was being created (its main file is written
  // before its journal): the old pair is whole and stays.
  uint64_t bytes = 0;
  std::string upgrade = bv_strand_system_path(directory().c_str(), "blob", "upgrade");
  ASSERT_EQ(take_error(bv_bplustree_create(nullptr, nullptr, upgrade.c_str(), kNodeSize, kKeyWidth, kUserData + 4,
                                           nullptr, log.log(), &bytes)),
            "");
  // This leaves the same set of file names as the first case: an upgrade main file without its
  // journal. The difference is that the journal in place belongs to the old main file, so open
  // cannot decide by names and has to look at what the files hold.
  std::filesystem::remove(upgrade + "_journal.dat");
  ASSERT_EQ(open_system().text, "");
  EXPECT_EQ(bv_strand_system_get_user_data_length(sys), kUserData);
  EXPECT_EQ(lists_of_key(10), std::vector<Bytes>{fill(10, 10)});
  close_system();
  EXPECT_FALSE(exists(file("blob_index_user_data_upgrade.dat")));
}

// Misuse by the caller raises an assertion and does not return an error stack. The checks fire
// before anything is changed, so the same strand and system are used again after each one.
TEST_F(StrandTest, ContractViolationsAreAssertions) {
  fresh();
  bv_strand* st = nullptr;
  ASSERT_EQ(try_create(key_of(1), user_of(1), {fill(10, 1)}, &st).text, "");
  uint64_t size = 0;
  EXPECT_BV_ASSERT(errstack_discard(bv_strand_system_close(sys, log.log(), &size)),
                   "Attempting to close strand system with open strands.");
  uint64_t bytes = 0;
  EXPECT_BV_ASSERT(bv_strand_get_size(st, &bytes, nullptr), "Pointer p_is_all is NULL.");
  bv_strand_close(st);
  uint32_t node = 0;
  // The present length is passed as the new one: equal is not enough, it has to be greater. The
  // strand was closed above, so the length is what is refused.
  EXPECT_BV_ASSERT(errstack_discard(bv_strand_system_upgrade_user_data(sys, nullptr, nullptr, &node, kUserData, 8, 8,
                                                                       log.log(), "x", nullptr, nullptr)),
                   "User data length must grow.");
}

}  // namespace
