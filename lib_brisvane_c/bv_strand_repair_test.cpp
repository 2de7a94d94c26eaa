// Strand system repair: rebuilding a lost or stale index from the heap and
// the report that compares it with the old one.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_test_util.h"

namespace {

using namespace strandtest;

// Exercises the index repair from outside: each test puts a small system into some state, such as
// a lost, outdated or damaged index, runs a repair and checks the strands and usually the logged
// report. Two helpers copy the index files aside and back, which makes an index that no longer
// agrees with the heap. Most tests use the fixture's one-call repair, while the last two drive
// create, start, step, finish and destroy themselves to check the order of calls and an abandoned
// run.
class StrandRepairTest : public StrandFixture {
 protected:
  void keep_index(TempDir& aside) {
    for (const char* f : {"blob_index.dat", "blob_index_journal.dat"}) {
      std::filesystem::copy_file(file(f), aside / f, std::filesystem::copy_options::overwrite_existing);
    }
  }
  void restore_index(TempDir& aside) {
    for (const char* f : {"blob_index.dat", "blob_index_journal.dat"}) {
      std::filesystem::copy_file(aside / f, file(f), std::filesystem::copy_options::overwrite_existing);
    }
  }
  std::vector<std::string> messages_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) out.push_back(m.second);
    return out;
  }
};

// The old index cannot be read, so the report has no old iterator: it is marked incomplete, counts
// 0 original keys and does not count the 30 recovered ones as added.
TEST_F(StrandRepairTest, LostIndexIsRebuiltFromTheHeap) {
  fresh();
  for (uint64_t n = 1; n <= 30; ++n) add(n, {head_of(n, 20 + n), fill(300, uint32_t(n))});
  close_system();
  std::filesystem::remove(file("blob_index.dat"));
  std::filesystem::remove(file("blob_index_journal.dat"));
  Failure opened = open_system();
  EXPECT_NE(opened.code, 0);
  ASSERT_EQ(repair().text, "");
  EXPECT_TRUE(logged("test strands repair report incomplete. Original keys (partial) 0, Recovered keys 30."));
  EXPECT_TRUE(logged("test strands repair report: 0 key(s) were not recovered, 0 key(s) were added."));
  // Finish renames the repair index to the normal name, so nothing may remain under the temporary
  // one.
  EXPECT_FALSE(exists(file("blob_index_rec.dat")));
  EXPECT_TRUE(bv_strand_system_is_open(sys));
  for (uint64_t n = 1; n <= 30; ++n) {
    EXPECT_EQ(lists_of_key(n), (std::vector<Bytes>{head_of(n, 20 + n), fill(300, uint32_t(n))})) << n;
  }
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, false, log.log())), "");
  // Opening again shows that the rebuilt index works from disk and not only in the running system.
  ASSERT_EQ(open_system().text, "");
  EXPECT_EQ(lists_of_key(30).size(), 2u);
}

// The old index holds keys 1 to 5 and the heap 0, 1, 2, 4 and 5. In the merge 0 comes out as added
// and 3 as not recovered, while both totals are 5.
TEST_F(StrandRepairTest, ReportNamesKeysLostAndFound) {
  struct Case {
    uint64_t limit;
    bool keys_logged;
  };
  // A limit of 100 logs both keys. With a limit of 0 the first difference gives the notice and the
  // second nothing, but the counts stay the same.
  for (const Case& c : {Case{100, true}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    TempDir aside;
    fresh();
    uint64_t gone = 0;
    for (uint64_t n = 1; n <= 5; ++n) {
      uint64_t a = add(n, {head_of(n, 30)});
      if (n == 3) gone = a;
    }
    // Taken before key 3 is deleted and key 0 added, which is what makes the restored index
    // outdated.
    keep_index(aside);
    bv_strand* st = open_key(3);
    bool deleted = false;
    ASSERT_EQ(take_error(bv_strand_delete(st, log.log(), &deleted)), "");
    uint64_t found = add(0, {head_of(0, 30)});
    close_system();
    restore_index(aside);  // the index from before: 3 indexed, 0 not
    ASSERT_EQ(open_system().text, "");
    ASSERT_EQ(repair(c.limit).text, "");
    EXPECT_TRUE(logged("test strands repair report complete. Original keys 5, Recovered keys 5."));
    EXPECT_TRUE(logged("test strands repair report: 1 key(s) were not recovered, 1 key(s) were added."));
    std::string lost = "test strands repair failed to recover key 0000000000000003 which was previously indexed at "
                       "address " + std::to_string(gone) + ".";
    std::string added = "test strands repair added key 0000000000000000 at address " + std::to_string(found) +
                        " which was not previously indexed.";
    EXPECT_EQ(logged(lost), c.keys_logged);
    EXPECT_EQ(logged(added), c.keys_logged);
    // The notice appears once however many differences follow, because it is tied to the total
    // being equal to the limit.
    EXPECT_EQ(messages_with("exceeds allowed maximum").size(), c.keys_logged ? 0u : 1u);
    EXPECT_TRUE(logged(c.keys_logged ? lost : "Number of indexes reported exceeds allowed maximum. Stop logging "
                                              "individual indexes."));
    Failure absent;
    // The outdated index still listed key 3, but the repair reads the heap, where the strand is
    // deleted, so it must not come back.
    EXPECT_EQ(open_key(3, &absent), nullptr);
    EXPECT_EQ(absent.code, 231);
    EXPECT_EQ(lists_of_key(0), std::vector<Bytes>{head_of(0, 30)});
    close_system();
    // The second case has to start without files and with an empty log, or messages of the first
    // would spoil its checks for absent ones.
    for (const char* f : {"blob_data.dat", "blob_index.dat", "blob_index_journal.dat"}) std::filesystem::remove(file(f));
    log.clear();
  }
}

// Key 7 is in both indexes but at different addresses, so the equal-key branch of the merge finds
// one address lost and one added. Key 8 matches in both and must not be named.
TEST_F(StrandRepairTest, KeyFoundAtAnotherAddressIsReportedBothWays) {
  TempDir aside;
  fresh();
  uint64_t old_address = add(7, {head_of(7, 30), fill(40, 1)});
  add(8, {head_of(8, 30)});  // recovered where it was: no report
  keep_index(aside);
  bv_strand* st = open_key(7);
  Bytes k = key_of(7);
  block_t kb = view(k);
  Bytes u = user_of(7);
  block_t ub = view(u);
  Bytes first = head_of(7, 30);
  // Changing one bit keeps the length but makes the new first list differ from the old one, so the
  // last check shows which of them the index leads to.
  first.back() ^= 1;
  block_t fb = view(first);
  ASSERT_EQ(take_error(bv_strand_replace_first(st, &kb, &ub, &fb, log.log(), false)), "");
  // Read before the strand is closed; the report must name this address as the added one.
  uint64_t new_address = uint64_t(bv_strand_get_first_location(st));
  bv_strand_close(st);
  close_system();
  restore_index(aside);
  ASSERT_EQ(open_system().text, "");
  ASSERT_EQ(repair().text, "");
  EXPECT_TRUE(logged("key 0000000000000007 which was previously indexed at address " + std::to_string(old_address)));
  EXPECT_TRUE(logged("added key 0000000000000007 at address " + std::to_string(new_address)));
  EXPECT_TRUE(logged("1 key(s) were not recovered, 1 key(s) were added."));
  EXPECT_FALSE(logged("key 0000000000000008"));
  // Only the first list was replaced, so the second one must still follow it.
  EXPECT_EQ(lists_of_key(7), (std::vector<Bytes>{first, fill(40, 1)}));
}

TEST_F(StrandRepairTest, DamagedHeapHeaderOpensWithAnErrorAndIsRepaired) {
  fresh();
  for (uint64_t n = 1; n <= 6; ++n) add(n, {head_of(n, 50)});
  close_system();
  {
    std::fstream f(file("blob_data.dat"), std::ios::in | std::ios::out | std::ios::binary);
    // Changes a single byte of the heap file. The open then fails with 311 but leaves a system
    // that can still be read.
    f.seekp(20);
    f.put('\x55');
  }
  Failure opened = open_system();
  EXPECT_EQ(opened.code, 311);
  EXPECT_EQ(bv_strand_system_count_strands(sys), 0u);  // heap not writable
  // Reads still work; writes are refused until the repair.
  EXPECT_EQ(lists_of_key(4), std::vector<Bytes>{head_of(4, 50)});
  bv_strand* st = nullptr;
  EXPECT_EQ(try_create(key_of(9), user_of(9), {head_of(9, 10)}, &st).code, 351);
  ASSERT_EQ(repair().text, "");
  // The count was 0 while the heap was not writable; 6 shows that the repair has made it usable
  // again.
  EXPECT_EQ(bv_strand_system_count_strands(sys), 6u);
  EXPECT_EQ(try_create(key_of(9), user_of(9), {head_of(9, 10)}, &st).text, "");
  bv_strand_close(st);
  // The header must also have been written back, so that a new open succeeds without a repair.
  ASSERT_EQ(open_system().text, "");
  for (uint64_t n = 1; n <= 6; ++n) EXPECT_EQ(lists_of_key(n), std::vector<Bytes>{head_of(n, 50)});
}

// Damage inside the index: lookups report the tree's corruption (211),
// the repair's comparison with the damaged index becomes partial, and the
// rebuilt index finds every strand.
TEST_F(StrandRepairTest, DamagedIndexNodeIsReplacedByTheRebuiltIndex) {
  fresh();
  for (uint64_t n = 1; n <= 60; ++n) add(n, {head_of(n, 30)});
  close_system();
  {
    // Every node block past the stash header: one byte of each flipped.
    std::fstream f(file("blob_index.dat"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    std::streamoff size = f.tellg();
    for (std::streamoff at = 2 * kNodeSize + 40; at < size; at += kNodeSize) {
      f.seekg(at);
      char c = 0;
      f.get(c);
      f.seekp(at);
      // Exclusive or with a nonzero value changes the byte whatever it held, while writing a
      // constant could leave it as it was.
      f.put(char(c ^ 0x40));
    }
  }
  Failure opened = open_system();
  bool damaged = false;
  // The damage may already show when the system is opened or only when a lookup reaches a bad
  // node. Either will do, but a failed lookup must give 211.
  if (opened.code == 0) {
    for (uint64_t n = 1; n <= 60 && !damaged; ++n) {
      Failure f;
      bv_strand* st = open_key(n, &f);
      if (st != nullptr) bv_strand_close(st);
      if (f.code != 0) {
        EXPECT_EQ(f.code, 211) << f.text;
        damaged = true;
      }
    }
  }
  EXPECT_TRUE(opened.code != 0 || damaged);
  ASSERT_EQ(repair().text, "");
  // Only the recovered total is checked, since the original one depends on how much of the damaged
  // index could be read.
  EXPECT_TRUE(logged("Recovered keys 60."));
  for (uint64_t n = 1; n <= 60; ++n) EXPECT_EQ(lists_of_key(n), std::vector<Bytes>{head_of(n, 30)}) << n;
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, false, log.log())), "");
}

TEST_F(StrandRepairTest, StrandsBeforeTheRepairAreStaleAfterIt) {
  fresh();
  add(1, {head_of(1, 30)});
  bv_strand* st = open_key(1);
  bv_strand_iterator* it = nullptr;
  ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log.log(),
                                                 &it)),
            "");
  ASSERT_EQ(repair().text, "");
  EXPECT_TRUE(bv_strand_is_stale(st));
  EXPECT_TRUE(bv_strand_iterator_is_stale(it));
  // Using the iterator gives error 371 and does not read on in the new index. Both old objects
  // must still be released.
  EXPECT_EQ(take_failure(bv_strand_iterator_next(it, log.log())).code, 371);
  bv_strand_iterator_destroy(it);
  bv_strand_close(st);
  EXPECT_EQ(lists_of_key(1), std::vector<Bytes>{head_of(1, 30)});
}

TEST_F(StrandRepairTest, StartIsRefusedTwiceButAllowedAgainAfterTheEnd) {
  fresh();
  add(1, {head_of(1, 30)});
  bv_strand_system_repair* r = bv_strand_system_repair_create(
      sys, nullptr, nullptr, kNodeSize, kKeyWidth, kUserData, 8, 8, recover_head, nullptr, 10, nullptr, nullptr,
      log.log());
  ASSERT_EQ(take_error(bv_strand_system_repair_start(r, false, log.log())), "");
  // The first start has set state 1, and start accepts only 0 or 6.
  EXPECT_BV_ASSERT(errstack_discard(bv_strand_system_repair_start(r, false, log.log())),
                   "Repair is not create or previous repair not finished.");
  bool busy = false;
  uint64_t steps = 0;
  while (!bv_strand_system_repair_step(r, 1, log.log(), &busy)) ++steps;
  // Each call handles one state, and the final call is not counted because it returns true. One
  // strand with a batch of 1 needs at least one scan call, one each for states 2 and 3, and two in
  // state 4.
  EXPECT_GT(steps, 3u);  // scan, finish, index, report, end
  ASSERT_EQ(take_error(bv_strand_system_repair_finish(r, log.log())), "");
  // The same object is used again: finish has left state 6, and start clears the counters and the
  // old report.
  ASSERT_EQ(take_error(bv_strand_system_repair_start(r, false, log.log())), "");
  while (!bv_strand_system_repair_step(r, 100, log.log(), &busy)) {
  }
  ASSERT_EQ(take_error(bv_strand_system_repair_finish(r, log.log())), "");
  bv_strand_system_repair_destroy(r);
  EXPECT_EQ(lists_of_key(1), std::vector<Bytes>{head_of(1, 30)});
}

// A repair left unfinished (a crash) makes the next open say 211; a repair
// then completes.
TEST_F(StrandRepairTest, InterruptedRepairIsFoundAgain) {
  fresh();
  for (uint64_t n = 1; n <= 4; ++n) add(n, {head_of(n, 30)});
  bv_strand_system_repair* r = bv_strand_system_repair_create(
      sys, nullptr, nullptr, kNodeSize, kKeyWidth, kUserData, 8, 8, recover_head, nullptr, 10, nullptr, nullptr,
      log.log());
  ASSERT_EQ(take_error(bv_strand_system_repair_start(r, false, log.log())), "");
  bool busy = false;
  // A single step with a batch of 1 is meant to leave the scan unfinished, so that finish has to
  // end the heap repair early.
  bv_strand_system_repair_step(r, 1, log.log(), &busy);
  // Abandoned: finish restores the old index; the files stay behind as a
  // crash would leave them.
  std::filesystem::copy_file(file("blob_index_rec.dat"), file("keep_rec.dat"));
  std::filesystem::copy_file(file("blob_index_rec_journal.dat"), file("keep_rec_journal.dat"));
  // Ending the heap repair before its scan is complete gives an error, and that error makes finish
  // put the old index back.
  EXPECT_NE(take_failure(bv_strand_system_repair_finish(r, log.log())).code, 0);
  bv_strand_system_repair_destroy(r);
  close_system();
  // Put back only after the system is closed, so that the next open meets the leftovers of a
  // repair.
  std::filesystem::rename(file("keep_rec.dat"), file("blob_index_rec.dat"));
  std::filesystem::rename(file("keep_rec_journal.dat"), file("blob_index_rec_journal.dat"));
  Failure opened = open_system();
  EXPECT_NE(opened.code, 0);  // the heap header was zeroed by the repair, or 211
  ASSERT_EQ(repair().text, "");
  for (uint64_t n = 1; n <= 4; ++n) EXPECT_EQ(lists_of_key(n), std::vector<Bytes>{head_of(n, 30)});
  // An open without error shows that neither the leftover files nor the unfinished heap repair has
  // outlived the second repair.
  ASSERT_EQ(open_system().text, "");
}

}  // namespace
