/*
 * Takes BLOBs through storing, reopening, locking, reference counting and deletion on a sub-tree
 * on disk. The usual path is to add blocklets, give the BLOB its tag, flush it, then open it by
 * tag as a second object and compare the entries. Four blocklets fill a window here, so the
 * ten-blocklet BLOBs are written in several records and the short ones in a single one. Statistics
 * are checked next to the contents, since both have to change together. The crash test runs its
 * store in a forked child that exits before the final flush.
 */
#include "revireraz/lib/blob/bp_blob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "revireraz/lib/blob/bp_blob_test_util.h"

namespace {

using Entries = std::vector<std::pair<uint64_t, uint32_t>>;

// Ten blocklets of 100 bytes, clusters 1 to 10.
Entries ten() {
  Entries e;
  // Blocklet i starts at 100 * i in cluster i + 1, so blocklet 5 is (500, 6), the pair the damage
  // test hashes.
  for (uint32_t i = 0; i < 10; ++i) e.emplace_back(100 * i, i + 1);
  return e;
}

// Adds to the base fixture a list of BLOB objects to destroy, so that a test can stop at a failed
// assertion without cleaning up.
class BlobTest : public BlobFixture {
 protected:
  void SetUp() override {
    BlobFixture::SetUp();
    // Skipped when a derived fixture has set reopened_ first, because its test opens the sub-tree
    // itself.
    if (!reopened_) open_sub_tree();
  }
  bool reopened_ = false;
  void TearDown() override {
    // The BLOBs go before the base fixture tears down what they were opened on.
    for (bp_blob* b : blobs_) bp_blob_destroy(b);
    BlobFixture::TearDown();
  }
  // Accepts NULL, so the result of open_stored can be passed straight in and asserted afterwards.
  // A BLOB kept here must not be destroyed by the test unless it is taken off the list first.
  bp_blob* keep(bp_blob* b) {
    if (b != nullptr) blobs_.push_back(b);
    return b;
  }
  // A BLOB of the given blocklets stored under t.
  bp_blob* store(const Entries& es, const std::vector<uint8_t>& t) {
    bp_blob* b = keep(new_blob());
    for (auto [offset, cluster] : es) EXPECT_EQ(add(b, offset, cluster, 100), "");
    // The tag must be set before the flush, which stores the record under it.
    give_tag(b, t);
    EXPECT_EQ(take_error(bp_blob_flush(b, log.log())), "");
    return b;
  }
  int64_t stat(uint32_t id) const { return bp_statistics_get(statistics, id); }
  std::vector<bp_blob*> blobs_;
};

TEST_F(BlobTest, ABlobLongerThanAWindowIsBuiltPartialAndReKeyedAtFlush) {
  const std::vector<uint8_t> zero = tag(0), t = tag(0x5A);
  bp_blob* b = keep(new_blob());
  // Exactly one window: a full window is not written until a further blocklet needs the room.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(add(b, 100 * i, i + 1, 100), "");
  EXPECT_FALSE(bp_blob_is_written(b)) << "one window is still in memory";
  ASSERT_EQ(add(b, 400, 5, 100), "");
  EXPECT_TRUE(bp_blob_is_written(b)) << "the full window created the record";
  // The BLOB has no tag yet, so its record sits under the all-zero one until the flush.
  EXPECT_NE(bp_blob_space_find_record(space, zero.data()), nullptr);
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS), 1);
  for (uint32_t i = 5; i < 10; ++i) ASSERT_EQ(add(b, 100 * i, i + 1, 100), "");
  EXPECT_TRUE(bp_blob_test_flag(b, BP_BLOB_FLAG_PARTIAL));

  give_tag(b, t);
  ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "");
  // The flush has to move the record, not copy it: were the zero-tag entry to stay, the BLOB would
  // be found under two tags.
  EXPECT_EQ(bp_blob_space_find_record(space, zero.data()), nullptr) << "the reference left the zero tag";
  bp_blob_record* record = bp_blob_space_find_record(space, t.data());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(bp_blob_space_get_reference_count(space, record), 1u);
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS), 1) << "counted once";
  EXPECT_FALSE(bp_blob_has_unsaved_modification(b));

  bp_blob* again = keep(open_stored(t));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(bp_blob_get_blocklet_count(again), 10u);
  EXPECT_EQ(bp_blob_get_length(again), 1000u);
  EXPECT_FALSE(bp_blob_test_flag(again, BP_BLOB_FLAG_PARTIAL));
  EXPECT_EQ(entries(again), ten());
  EXPECT_EQ(open_stored(zero), nullptr) << "nothing is left under the zero tag";
  // Offsets are found window by window, forwards and back again.
  for (auto [offset, position] : std::vector<std::pair<uint64_t, uint64_t>>{{950, 9}, {50, 0}, {420, 4}, {1000, 10}}) {
    uint64_t p = 99;
    uint32_t delta = 0;
    ASSERT_EQ(take_error(bp_blob_find_offset(again, offset, log.log(), &p, &delta)), "");
    EXPECT_EQ(p, position) << offset;
    EXPECT_EQ(delta, position == 10 ? 0 : offset % 100) << offset;
  }
}

TEST_F(BlobTest, ABlobWithinOneWindowIsWrittenOnceAtFlush) {
  const std::vector<uint8_t> t = tag(0x11);
  // Three blocklets do not fill the window, so nothing is written before the flush and the zero
  // tag is not involved.
  bp_blob* b = store({{0, 1}, {100, 2}, {200, 3}}, t);
  EXPECT_TRUE(bp_blob_is_written(b));
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS), 1);
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES), 0);
  bp_blob* again = keep(open_stored(t));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(entries(again), (Entries{{0, 1}, {100, 2}, {200, 3}}));
}

TEST_F(BlobTest, CopiesAcrossWindowsOfStoredBlobs) {
  bp_blob* source = store(ten(), tag(0x21));
  bp_blob* reread = keep(open_stored(tag(0x21)));
  ASSERT_NE(reread, nullptr);
  bp_blob* copy = keep(new_blob());
  // The numbers are start position and count. Positions 0 to 6 run over a window boundary of the
  // reopened object; positions 7 to 9 then come from the object that wrote the BLOB.
  ASSERT_EQ(take_error(bp_blob_append_from_blob(copy, reread, 0, 7, log.log())), "");
  ASSERT_EQ(take_error(bp_blob_append_from_blob(copy, source, 7, 3, log.log())), "");
  give_tag(copy, tag(0x22));
  ASSERT_EQ(take_error(bp_blob_flush(copy, log.log())), "");
  bp_blob* stored = keep(open_stored(tag(0x22)));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(entries(stored), ten());
  bool same = false;
  ASSERT_EQ(take_error(bp_blob_same_blocklets(source, reread, log.log(), &same)), "");
  EXPECT_TRUE(same);
  // The copy has the same ten entries as the source, so only the tag can make the answer false.
  ASSERT_EQ(take_error(bp_blob_same_blocklets(source, stored, log.log(), &same)), "");
  EXPECT_FALSE(same) << "another tag";
}

// A BLOB whose first record was read back into the window takes more
// blocklets: they follow the stored ones instead of overwriting them.
TEST_F(BlobTest, AppendingAfterReadingKeepsTheWrittenBlocklets) {
  bp_blob* b = keep(new_blob());
  for (auto [offset, cluster] : ten()) ASSERT_EQ(add(b, offset, cluster, 100), "");
  bp_blob_blocklet* e = bp_blob_create_blocklet(b);
  // Position 0 was written out long ago, so this read replaces the window's contents while the
  // BLOB is still being built.
  ASSERT_EQ(take_error(bp_blob_get_blocklet(b, 0, log.log(), e)), "");
  EXPECT_EQ(bp_blob_blocklet_get_cluster(e), 1u);
  bp_blob_blocklet_destroy(e);
  bp_blob_blocklet_list* more = bp_blob_create_blocklet_list(b);
  // Offsets go on from 1000, the current length, so no hole arises. Both blocklets name cluster 11
  // and differ by their hashes.
  for (uint64_t offset : {1000, 1100}) {
    std::vector<uint8_t> h = hash_of(offset, 11);
    bp_blob_blocklet_list_append(more, offset, h.data(), 8, 11, 0, 100, 100, 0);
  }
  ASSERT_EQ(take_error(bp_blob_add_blocklets(b, more, log.log())), "");
  bp_blob_blocklet_list_destroy(more);
  give_tag(b, tag(0x31));
  ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "");
  bp_blob* reread = keep(open_stored(tag(0x31)));
  ASSERT_NE(reread, nullptr);
  Entries expected = ten();
  expected.emplace_back(1000, 11);
  expected.emplace_back(1100, 11);
  // The ten first ones and the two appended after the read; a window written back to the wrong
  // place would lose some.
  EXPECT_EQ(bp_blob_get_blocklet_count(reread), 12u);
  EXPECT_EQ(entries(reread), expected);
}

// A list record damaged on disk is an error of the window load, passed
// back by every read; the records before it still read.
TEST_F(BlobTest, ADamagedListRecordIsAnErrorOfTheReadsThatNeedIt) {
  bp_blob* b = store(ten(), tag(0xA1));
  // Taken off the list because it is destroyed here. BLOB and tree must both be gone before the
  // files are changed, so that the later reads come from disk and not from memory.
  blobs_.erase(std::find(blobs_.begin(), blobs_.end(), b));
  bp_blob_destroy(b);
  bp_blob_bplus_tree_destroy(tree, log.log());
  tree = nullptr;
  // The last two bytes of blocklet 5's hash (the disk heap may split the
  // whole hash across its block records).
  const std::vector<uint8_t> full = hash_of(500, 6);
  const std::vector<char> hash(full.end() - 2, full.end());
  int damaged = 0;
  // Which file holds the list record is not known here, so all of them are searched.
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!file.is_regular_file()) continue;
    std::ifstream in(file.path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    auto at = bytes.begin();
    while ((at = std::search(at, bytes.end(), hash.begin(), hash.end())) != bytes.end()) {
      // Flipping one bit also moves the search on: the two bytes no longer match, so the next
      // round cannot stop at the same place.
      at[1] = static_cast<char>(at[1] ^ 0x40);
      ++damaged;
    }
    std::ofstream(file.path(), std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  }
  // Without a hit nothing would be damaged and the expected errors could not occur.
  ASSERT_GT(damaged, 0);
  open_sub_tree(false);

  bp_blob* r = keep(open_stored(tag(0xA1)));
  ASSERT_NE(r, nullptr);
  bp_blob_blocklet* e = bp_blob_create_blocklet(r);
  // Position 3 is the last of the first window, whose record is intact.
  ASSERT_EQ(take_error(bp_blob_get_blocklet(r, 3, log.log(), e)), "");
  EXPECT_EQ(bp_blob_blocklet_get_cluster(e), 4u);
  // Position 5 is in the second window, so its record has to be loaded and fails. Either of two
  // codes is accepted.
  const int32_t code = take_code(bp_blob_get_blocklet(r, 5, log.log(), e));
  EXPECT_TRUE(code == 6 || code == 17) << code;
  // It held blocklet 3 from the read before; a failed read must not leave that behind as if it
  // were the answer.
  EXPECT_TRUE(bp_blob_blocklet_is_empty(e));
  bp_blob_blocklet_destroy(e);
  bp_blob_blocklet_list* list = nullptr;
  // Reading the whole list passes through the damaged record too, and hands out no partial list.
  EXPECT_NE(take_code(bp_blob_get_all_blocklets(r, log.log(), &list)), 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(BlobTest, UnlockIsRefusedWhileAChangeIsOnlyInMemory) {
  store({{0, 1}}, tag(0x41));
  bp_blob* b = keep(open_stored(tag(0x41)));
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(take_error(bp_blob_lock(b, log.log(), BP_BLOB_LOCK_WRITE)), "");
  bp_blob_set_flag(b, log.log(), BP_BLOB_FLAG_FILTERED, true);
  // The refused unlock leaves the lock held, so the flush and the unlock below can go ahead.
  EXPECT_BV_ASSERT(bp_blob_unlock(b), "Unlocking a BLOB with modification not being saved.");
  ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "");
  bp_blob_unlock(b);
  EXPECT_EQ(bp_blob_get_lock_type(b), BP_BLOB_UNLOCKED);
  // A deferred header write leaves the change unsaved too.
  ASSERT_EQ(take_error(bp_blob_lock(b, log.log(), BP_BLOB_LOCK_WRITE)), "");
  bp_blob_add_reference_counts(b, log.log(), 1, 1);
  // The first true defers the write: the call succeeds, but the change is still only in memory and
  // the flush has to bring it to disk.
  ASSERT_EQ(take_error(bp_blob_update_header(b, true, false, log.log())), "");
  EXPECT_TRUE(bp_blob_has_unsaved_modification(b));
  ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "");
  EXPECT_FALSE(bp_blob_has_unsaved_modification(b));
  bp_blob_unlock(b);
}

TEST_F(BlobTest, LockMisuseIsRefusedWithItsText) {
  // Never flushed, so there is no record that a lock could reload.
  bp_blob* unwritten = keep(new_blob());
  EXPECT_BV_ASSERT((void)bp_blob_lock(unwritten, log.log(), BP_BLOB_LOCK_READ),
                   "Locking a BLOB that is not written to disk yet.");
  store({{0, 1}}, tag(0x42));
  bp_blob* b = keep(open_stored(tag(0x42)));
  ASSERT_NE(b, nullptr);
  EXPECT_BV_ASSERT((void)bp_blob_lock(b, log.log(), BP_BLOB_UNLOCKED),
                   "lock_type indicate to unlock the BLOB, use unlock function.");
  ASSERT_EQ(take_error(bp_blob_lock(b, log.log(), BP_BLOB_LOCK_WRITE)), "");
  EXPECT_BV_ASSERT((void)bp_blob_lock(b, log.log(), BP_BLOB_LOCK_READ), "BLOB is already locked for Write.");
  // The expected type is compared with the lock actually held, which is Write, before anything
  // changes.
  EXPECT_BV_ASSERT((void)bp_blob_change_lock(b, log.log(), BP_BLOB_LOCK_READ, BP_BLOB_LOCK_DELETE),
                   "Lock type mismatch, expected \"Read\", got \"Write\".");
  EXPECT_BV_ASSERT((void)bp_blob_change_lock(b, log.log(), BP_BLOB_LOCK_WRITE, BP_BLOB_UNLOCKED),
                   "new_lock_type indicates to unlock the BLOB.");
  // A valid change goes straight from Write to Read without an unlock between.
  ASSERT_EQ(take_error(bp_blob_change_lock(b, log.log(), BP_BLOB_LOCK_WRITE, BP_BLOB_LOCK_READ)), "");
  EXPECT_EQ(bp_blob_get_lock_type(b), BP_BLOB_LOCK_READ);
  bp_blob_unlock(b);
  bool locked = false;
  // Success of the call and success of the locking are separate: the return value carries errors,
  // locked says whether the lock was obtained.
  ASSERT_EQ(take_error(bp_blob_try_lock(b, log.log(), BP_BLOB_LOCK_WRITE, &locked)), "");
  EXPECT_TRUE(locked);
  bp_blob_unlock(b);
}

TEST_F(BlobTest, LockingReloadsWhatAnotherObjectWrote) {
  store({{0, 1}, {100, 2}}, tag(0x51));
  // Both are opened before the change, so each has its own copy of the header with a count of 1.
  bp_blob* writer = keep(open_stored(tag(0x51)));
  bp_blob* reader = keep(open_stored(tag(0x51)));
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(bp_blob_get_blob_reference_count(reader), 1u);
  ASSERT_EQ(take_error(bp_blob_lock(writer, log.log(), BP_BLOB_LOCK_WRITE)), "");
  bp_blob_add_reference_counts(writer, log.log(), 2, 2);
  ASSERT_EQ(take_error(bp_blob_flush(writer, log.log())), "");
  bp_blob_unlock(writer);
  ASSERT_EQ(take_error(bp_blob_lock(reader, log.log(), BP_BLOB_LOCK_READ)), "");
  // 1 from the store plus the 2 added by the writer. The reader's own copy still said 1 until the
  // lock.
  EXPECT_EQ(bp_blob_get_blob_reference_count(reader), 3u) << "reloaded when locked";
  bp_blob_unlock(reader);

  // A delete through one object: the other's lock finds it gone.
  ASSERT_EQ(take_error(bp_blob_lock(writer, log.log(), BP_BLOB_LOCK_WRITE)), "");
  ASSERT_EQ(take_error(bp_blob_delete(writer, log.log())), "");
  bp_blob_unlock(writer);
  // The reader does not know of the delete until this lock reloads the record and finds it
  // missing.
  error_stack* e = bp_blob_lock(reader, log.log(), BP_BLOB_LOCK_READ);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 5);
  EXPECT_NE(take_error(e).find("BLOB has been deleted."), std::string::npos);
  EXPECT_EQ(bp_blob_get_lock_type(reader), BP_BLOB_UNLOCKED) << "a failed reload lets the lock go";
}

// The object that created a BLOB finds its record again by tag and serial
// when another object wrote it meanwhile: written directly under its tag,
// and re-keyed from the zero tag after more than a window.
TEST_F(BlobTest, TheCreatingObjectReloadsWhatAnotherObjectWrote) {
  // Ten blocklets go through the zero tag first, one blocklet does not; the creating object must
  // find its record in both cases.
  for (bool long_blob : {false, true}) {
    SCOPED_TRACE(long_blob ? "re-keyed" : "one window");
    const std::vector<uint8_t> t = tag(long_blob ? 0x53 : 0x52);
    bp_blob* creator = store(long_blob ? ten() : Entries{{0, 1}}, t);
    bp_blob* other = keep(open_stored(t));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(bp_blob_get_serial(other), bp_blob_get_serial(creator));
    ASSERT_EQ(take_error(bp_blob_lock(other, log.log(), BP_BLOB_LOCK_WRITE)), "");
    bp_blob_add_reference_counts(other, log.log(), 1, 1);
    ASSERT_EQ(take_error(bp_blob_flush(other, log.log())), "");
    bp_blob_unlock(other);
    ASSERT_EQ(take_error(bp_blob_lock(creator, log.log(), BP_BLOB_LOCK_READ)), "");
    // 1 from the store and 1 added by the other object.
    EXPECT_EQ(bp_blob_get_blob_reference_count(creator), 2u);
    bp_blob_unlock(creator);
  }
}

TEST_F(BlobTest, TenuredCountsAndTheirStatistic) {
  // Makes 3 the count at which a BLOB becomes tenured.
  bp_settings_set_int(settings, 59, 3);
  bp_blob* b = store({{0, 1}}, tag(0x81));
  struct Step {
    const char* name;
    int kind;  // 0 add, 1 subtract, 2 set
    uint32_t blobs, blocklets;
    uint32_t want_blobs, want_blocklets;
    int64_t tenured;
    bool marked;
  };
  // The steps run on one BLOB, each starting from the counts the step before left. 1 + 5 is capped
  // at 3, and from there subtracting 2 changes nothing. Setting is not capped, so 4 is stored as
  // 4. Setting 1 drops below the threshold and takes the BLOB out of the tenure statistic, after
  // which subtracting works again: BLOB count 1 - 1 = 0, blocklet count 1 - 0 = 1.
  const Step steps[] = {
      {"add 5 to 1 caps at 3", 0, 5, 5, 3, 3, 1, true},
      {"a tenured count is not decremented", 1, 2, 2, 3, 3, 1, false},
      {"subtracting nothing stores nothing", 1, 0, 0, 3, 3, 1, false},
      {"set above the threshold stays tenured", 2, 4, 4, 4, 4, 1, true},
      {"set below leaves the tenure", 2, 1, 1, 1, 1, 0, true},
      {"subtract below the threshold", 1, 1, 0, 0, 1, 0, true},
  };
  for (const Step& s : steps) {
    // Saves the previous step, so that a modification seen afterwards belongs to this step alone.
    ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "") << s.name;
    ASSERT_FALSE(bp_blob_has_unsaved_modification(b));
    if (s.kind == 0) bp_blob_add_reference_counts(b, nullptr, s.blobs, s.blocklets);
    if (s.kind == 1) bp_blob_subtract_reference_counts(b, s.blobs, s.blocklets);
    if (s.kind == 2) bp_blob_set_reference_counts(b, nullptr, s.blobs, s.blocklets);
    EXPECT_EQ(bp_blob_get_blob_reference_count(b), s.want_blobs) << s.name;
    EXPECT_EQ(bp_blob_get_blocklet_reference_count(b), s.want_blocklets) << s.name;
    EXPECT_EQ(stat(BP_STAT_TENURE_BLOBS), s.tenured) << s.name;
    EXPECT_EQ(bp_blob_has_unsaved_modification(b), s.marked) << s.name;
  }
  // The steps end with a BLOB count of 0 and a blocklet count of 1, so taking 1 and 2 away would
  // go below zero. Both refusals use the same text.
  EXPECT_BV_ASSERT(bp_blob_subtract_reference_counts(b, 1, 0),
                   "Attempting to set BLOB reference count to less than zero [1].");
  EXPECT_BV_ASSERT(bp_blob_subtract_reference_counts(b, 0, 2),
                   "Attempting to set BLOB reference count to less than zero [2].");
  ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "");
}

TEST_F(BlobTest, DeletingTakesTheBlobOutOfItsStatisticsOnce) {
  bp_blob* b = store({{0, 1}, {100, 2}}, tag(0x61));
  // The BLOB-size statistics sum the unique clusters of the BLOBs counted.
  const uint32_t sum = BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT;
  bp_blob_set_cluster_counts(b, log.log(), 2, 1, 2);
  // The same counts again: the statistic has to stay at 2 and not become 4.
  bp_blob_set_cluster_counts(b, log.log(), 2, 1, 2);
  EXPECT_EQ(stat(sum), 2) << "counted again, not twice";
  EXPECT_TRUE(bp_blob_test_flag(b, BP_BLOB_FLAG_NEW_STATS));
  ASSERT_EQ(take_error(bp_blob_flush(b, log.log())), "");
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS), 1);
  ASSERT_EQ(take_error(bp_blob_delete(b, log.log())), "");
  // Deleting takes back exactly what the BLOB had contributed.
  EXPECT_EQ(stat(sum), 0);
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS), 0);
  EXPECT_EQ(open_stored(tag(0x61)), nullptr);
  // The object outlives its record: it can still be destroyed, but these calls refuse it.
  EXPECT_BV_ASSERT((void)bp_blob_flush(b, log.log()), "BLOB is deleted.");
  EXPECT_BV_ASSERT((void)bp_blob_delete(b, log.log()), "BLOB is deleted.");
  EXPECT_BV_ASSERT((void)bp_blob_lock(b, log.log(), BP_BLOB_LOCK_READ), "BLOB is deleted.");
  EXPECT_BV_ASSERT(bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_FILTERED, true), "BLOB is deleted.");

  // A BLOB never written was never counted.
  bp_blob* never = keep(new_blob());
  // Deleting it is no error, and the count stays at 0 instead of falling below.
  ASSERT_EQ(take_error(bp_blob_delete(never, log.log())), "");
  EXPECT_EQ(stat(BP_STAT_DATA_BLOBS), 0);
}

TEST_F(BlobTest, PersistenceMisuseIsRefusedWithItsText) {
  bp_blob* b = keep(new_blob());
  EXPECT_BV_ASSERT((void)bp_blob_update_header(b, false, false, log.log()),
                   "Attempt to update header for BLOB which was never written.");
  EXPECT_BV_ASSERT((void)bp_blob_reload(b, log.log()), "Attempt to reload a BLOB that doesn't exist on disk.");
  // The only blocklet starts at 100, so bytes 0 to 99 are covered by nothing.
  ASSERT_EQ(add(b, 100, 1, 100), "");
  give_tag(b, tag(0x71));
  EXPECT_BV_ASSERT((void)bp_blob_flush(b, log.log()), "BLOB has holes.");
  bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_CANCELLED, true);
  EXPECT_EQ(take_error(bp_blob_flush(b, log.log())), "") << "a cancelled BLOB may have holes";
  // The flush above wrote the BLOB, so the refusal below is now about the new blocklet, which is
  // only in memory, and no longer about a missing record.
  ASSERT_EQ(add(b, 200, 2, 100), "");
  EXPECT_BV_ASSERT((void)bp_blob_update_header(b, false, false, log.log()),
                   "Attempt to update header for BLOB with modified blocklet list.");
}

// A store that dies between its first window flush and the flush that
// gives the BLOB its tag leaves a "Partial" BLOB under the all-zero tag and
// nothing under its tag; the sub-tree reopens and takes new BLOBs.
class BlobCrashTest : public BlobTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which would otherwise open the sub-tree in the parent;
    // here the child is the first to open it.
    reopened_ = true;
    BlobTest::SetUp();
  }
};

TEST_F(BlobCrashTest, AStoreKilledBeforeItsReKeyLeavesOnlyAPartialBlob) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    open_sub_tree();
    bp_blob* b = new_blob();
    for (auto [offset, cluster] : ten()) {
      // Exit codes tell the parent what happened: 2 for a failed add, 3 when no record was
      // written, 0 when the child died in the intended state.
      if (!add(b, offset, cluster, 100).empty()) _exit(2);
    }
    give_tag(b, tag(0x91));
    // _exit runs no destructors and no TearDown, so nothing is flushed or closed after this point,
    // much as when a process is killed. The tag given just before exists only in the child's
    // memory.
    _exit(bp_blob_is_written(b) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Opens what the child left on disk; the parent has not had the sub-tree open before.
  open_sub_tree(false);
  // The re-key belongs to the flush that never came, so the real tag must not lead to a
  // half-stored BLOB.
  EXPECT_EQ(open_stored(tag(0x91)), nullptr);
  bp_blob* partial = keep(open_stored(tag(0)));
  ASSERT_NE(partial, nullptr);
  EXPECT_TRUE(bp_blob_test_flag(partial, BP_BLOB_FLAG_PARTIAL));
  // Its header is the one written with the first window; the second
  // window's list record follows it unnamed until the header is rewritten.
  EXPECT_EQ(bp_blob_get_blocklet_count(partial), 4u);
  const Entries all = ten();
  EXPECT_EQ(entries(partial), Entries(all.begin(), all.begin() + 4));
  // The leftover under the zero tag must not stand in the way of a normal store and reopen.
  store({{0, 1}}, tag(0x92));
  EXPECT_NE(keep(open_stored(tag(0x92))), nullptr);
}

}  // namespace
