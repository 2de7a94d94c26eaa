// BLOB space and BLOB tag locks: references and records, the report, the
// refusal when every record is in use, and the lock kinds between real
// threads (also under ThreadSanitizer in CI).
#include "revireraz/lib/blob/bp_blob_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kWidth = 4;
using Tag = std::vector<uint8_t>;
// Leading zero bytes and high bytes are both present, so hex output is checked for padding and for
// digits above 9: kA prints as 0102A0FF.
const Tag kA = {0x01, 0x02, 0xA0, 0xFF}, kB = {0x00, 0x00, 0x00, 0x07}, kC = {0xDE, 0xAD, 0xBE, 0xEF};

// Polls for about 10 seconds (2000 tries, 5 ms apart), then tests once more. It returns as soon as
// the predicate holds, so the long limit costs time only on failure.
bool eventually(const std::function<bool()>& predicate) {
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// Gives each test a space of four records. TearDown destroys it, which stops the process if a tag
// is still referenced, so a test must drop everything it took.
class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    space_ = bp_blob_space_create(4, kWidth);
    ASSERT_NE(space_, nullptr);
  }
  void TearDown() override { bp_blob_space_destroy(space_); }
  // Returns NULL when the reference is refused, and marks the test as failed without ending it.
  bp_blob_record* Take(const Tag& tag) {
    bp_blob_record* r = nullptr;
    error_stack* e = bp_blob_space_take_reference(space_, tag.data(), &r);
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) errstack_destroy(e);
    return r;
  }
  void Drop(bp_blob_record* r, const Tag& tag) { bp_blob_space_drop_reference(space_, r, tag.data()); }
  std::string Report() {
    rope* text = rope_create_from_text("");
    o_stream* os = os_create();
    os_att_rope(os, text);
    bp_blob_space_print(space_, os);
    os_flush(os);
    os_destroy(os);
    std::string out(rope_data_const(text), rope_length(text));
    rope_destroy(text);
    return out;
  }

  bp_blob_space* space_ = nullptr;
};

TEST(BlobLockTypes, NamesAndChecks) {
  vvtest::ClusterTestInit();
  const char* names[] = {"Unlocked", "Read", "Write", "Delete"};
  // 0 to 3 are the valid types and 4 is the first one past them; only 0 counts as not locked.
  for (uint32_t t = 0; t < 4; ++t) {
    EXPECT_STREQ(bp_blob_lock_type_name(static_cast<bp_blob_lock_type>(t)), names[t]);
    EXPECT_EQ(bp_blob_lock_type_is_locked(static_cast<bp_blob_lock_type>(t)), t != 0);
  }
  EXPECT_BV_ASSERT(bp_blob_lock_type_check(static_cast<bp_blob_lock_type>(4)), "Unknown BLOB lock type 4.");
}

TEST(BlobSpaceCreate, TagWidthsUpTo32Bytes) {
  vvtest::ClusterTestInit();
  // 32 is the widest accepted tag and 33 the first refused one.
  bp_blob_space* s = bp_blob_space_create(2, 32);
  ASSERT_NE(s, nullptr);
  bp_blob_space_destroy(s);
  EXPECT_BV_ASSERT((void)bp_blob_space_create(2, 33), "BLOB tag width is too long.");
}

TEST_F(SpaceTest, ReferencesShareOneRecordThatReturnsToThePool) {
  bp_blob_record* first = Take(kA);
  bp_blob_record* second = Take(kA);
  EXPECT_EQ(first, second);
  EXPECT_EQ(bp_blob_space_get_reference_count(space_, first), 2u);
  EXPECT_EQ(bp_blob_space_find_record(space_, kA.data()), first);
  // Two references on one tag use one record, so 3 of the 4 stay free.
  EXPECT_EQ(bp_blob_space_get_free_records(space_), 3u);
  EXPECT_EQ(bp_blob_record_bump_generation(first), 1u);
  EXPECT_EQ(bp_blob_record_bump_generation(first), 2u);
  Drop(first, kA);
  EXPECT_EQ(bp_blob_space_get_reference_count(space_, first), 1u);
  Drop(second, kA);
  EXPECT_EQ(bp_blob_space_find_record(space_, kA.data()), nullptr);
  EXPECT_EQ(bp_blob_space_get_free_records(space_), 4u);
  // A recycled record starts afresh.
  bp_blob_record* again = Take(kB);
  EXPECT_EQ(bp_blob_record_get_generation(again), 0u);
  Drop(again, kB);
}

// More tags at once than records: the reference is refused with code 10009
// and nothing is half-taken; once a record is free the tag can be taken.
TEST_F(SpaceTest, OneTagTooManyIsRefusedAndChangesNothing) {
  // Two records replace the fixture's four; TearDown later destroys this smaller space.
  bp_blob_space_destroy(space_);
  space_ = bp_blob_space_create(2, kWidth);
  bp_blob_record* a = Take(kA);
  bp_blob_record* b = Take(kB);
  // The report holds the request totals and the reference counts, so comparing it whole shows that
  // the refused call altered none of them.
  const std::string before = Report();
  bp_blob_record* c = nullptr;
  error_stack* e = bp_blob_space_take_reference(space_, kC.data(), &c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10009);
  EXPECT_STREQ(errstack_line(e, 0), "Internal reference #6E0B93A4.");
  EXPECT_STREQ(errstack_line(e, 2), "Cannot reference BLOB tag DEADBEEF.");
  errstack_destroy(e);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(bp_blob_space_find_record(space_, kC.data()), nullptr);
  EXPECT_EQ(Report(), before);
  // A tag already referenced still takes more references.
  EXPECT_EQ(Take(kA), a);
  // kA has two references by now, so its record is free only after the second drop; then kC can be
  // taken.
  Drop(a, kA);
  Drop(a, kA);
  c = Take(kC);
  ASSERT_NE(c, nullptr);
  Drop(c, kC);
  Drop(b, kB);
}

TEST_F(SpaceTest, ReportTextEmptyAndWithTags) {
  EXPECT_EQ(Report(),
            "Total Volatile Reference Take Requests:  0\n"
            "Total Volatile Referenced Drop Requests: 0\n"
            "Current Number of Referenced Tags:       0\n"
            "Current Number of Free Records:          4\n"
            "\nBLOB Space Referenced Tags: \n"
            "\n");
  bp_blob_record* a = Take(kA);
  Take(kA);
  bp_blob_record* b = Take(kB);
  // Three takes and one drop: kB's record goes back to the pool, which leaves one referenced tag
  // and 3 of 4 records free.
  Drop(b, kB);
  const std::string report = Report();
  EXPECT_EQ(report.substr(0, report.find("\nBLOB Space")),
            "Total Volatile Reference Take Requests:  3\n"
            "Total Volatile Referenced Drop Requests: 1\n"
            "Current Number of Referenced Tags:       1\n"
            "Current Number of Free Records:          3\n");
  EXPECT_NE(report.find("\nBLOB Space Referenced Tags: \nTag 0102A0FF Volatile Reference Count:          2\n\n"),
            std::string::npos);
  Drop(a, kA);
  Drop(a, kA);
}

// ---- Locks between threads ----

TEST_F(SpaceTest, ReadersShareAndAWriterWaitsForBoth) {
  // One reference for each of the three threads in this test. A reference is not tied to the
  // thread that took it, so all are taken and dropped here.
  bp_blob_record* r = Take(kA);
  Take(kA);
  Take(kA);
  bp_blob_space_lock_tag(space_, r, kA.data(), BP_BLOB_LOCK_READ);
  std::atomic<bool> second_read{false}, release_second{false}, written{false};
  std::thread reader([&] {
    bp_blob_space_lock_tag(space_, r, kA.data(), BP_BLOB_LOCK_READ);
    second_read = true;
    while (!release_second.load()) std::this_thread::sleep_for(1ms);
    bp_blob_space_unlock_tag(space_, r, kA.data(), BP_BLOB_LOCK_READ);
  });
  ASSERT_TRUE(eventually([&] { return second_read.load(); }));
  EXPECT_EQ(bp_blob_record_get_lock_count(r), 2);
  std::thread writer([&] {
    bp_blob_space_lock_tag(space_, r, kA.data(), BP_BLOB_LOCK_WRITE);
    written = true;
    bp_blob_space_unlock_tag(space_, r, kA.data(), BP_BLOB_LOCK_WRITE);
  });
  // The writer is counted before it waits, so 3 means two readers plus a writer that has at least
  // asked for the lock.
  ASSERT_TRUE(eventually([&] { return bp_blob_record_get_lock_count(r) == 3; }));
  // Gives a writer that wrongly got through time to show it; a pause that is too short cannot make
  // a correct lock fail the test.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(written.load());
  // One reader is left, which must be enough to keep the writer out.
  bp_blob_space_unlock_tag(space_, r, kA.data(), BP_BLOB_LOCK_READ);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(written.load());
  release_second = true;
  reader.join();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(bp_blob_record_get_lock_count(r), 0);
  for (int i = 0; i < 3; ++i) Drop(r, kA);
}

// A Delete lock waits while another thread holds a reference (even without
// a lock) and takes the lock once that reference is dropped; a try-Delete
// meanwhile fails at once and changes no count.
TEST_F(SpaceTest, DeleteWaitsForTheOnlyReference) {
  bp_blob_record* mine = Take(kA);
  bp_blob_record* other = Take(kA);
  // One request against two references: 1 >= 2 is false, so the try fails, and both counts it
  // raised must be back at 0.
  EXPECT_FALSE(bp_blob_space_try_lock_tag(space_, mine, kA.data(), BP_BLOB_LOCK_DELETE));
  EXPECT_EQ(bp_blob_record_get_delete_requests(mine), 0);
  EXPECT_EQ(bp_blob_record_get_lock_count(mine), 0);
  std::atomic<bool> locked{false};
  std::thread deleter([&] {
    bp_blob_space_lock_tag(space_, mine, kA.data(), BP_BLOB_LOCK_DELETE);
    locked = true;
    bp_blob_space_unlock_tag(space_, mine, kA.data(), BP_BLOB_LOCK_DELETE);
  });
  // The request is counted before the wait, so this tells that the deleter has begun.
  ASSERT_TRUE(eventually([&] { return bp_blob_record_get_delete_requests(mine) == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(locked.load());
  // Brings the references down to 1, equal to the one request, which lets the deleter go on.
  Drop(other, kA);
  deleter.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(bp_blob_record_get_delete_requests(mine), 0);
  // Alone, the try succeeds.
  EXPECT_TRUE(bp_blob_space_try_lock_tag(space_, mine, kA.data(), BP_BLOB_LOCK_DELETE));
  bp_blob_space_unlock_tag(space_, mine, kA.data(), BP_BLOB_LOCK_DELETE);
  Drop(mine, kA);
}

// Two deleters of one tag: the second waits (without spinning) while the
// first holds the lock and its reference, and gets the lock when the first
// unlocks and drops.
TEST_F(SpaceTest, ASecondDeleterIsWokenWhenTheFirstIsDone) {
  bp_blob_record* r = Take(kA);
  bp_blob_space_lock_tag(space_, r, kA.data(), BP_BLOB_LOCK_DELETE);
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    // The second deleter needs its own reference. Requests and references are then both 2, so the
    // reference test passes and it is the held tag lock that makes it wait.
    EXPECT_EQ(Take(kA), r);
    bp_blob_space_lock_tag(space_, r, kA.data(), BP_BLOB_LOCK_DELETE);
    second = true;
    bp_blob_space_unlock_tag(space_, r, kA.data(), BP_BLOB_LOCK_DELETE);
    Drop(r, kA);
  });
  ASSERT_TRUE(eventually([&] { return bp_blob_record_get_delete_requests(r) == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second.load());
  // The unlock leaves 1 request against 2 references, so it signals nobody; the drop after it
  // brings the references to 1 and wakes the waiter.
  bp_blob_space_unlock_tag(space_, r, kA.data(), BP_BLOB_LOCK_DELETE);
  Drop(r, kA);
  waiter.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(bp_blob_space_find_record(space_, kA.data()), nullptr);
}

// A lock moved to a new tag: the old tag is free at once, the new one held.
TEST_F(SpaceTest, MoveLockReleasesTheOldTagAndHoldsTheNewOne) {
  bp_blob_record* a = Take(kA);
  bp_blob_record* b = Take(kB);
  bp_blob_space_lock_tag(space_, a, kA.data(), BP_BLOB_LOCK_WRITE);
  bp_blob_space_move_lock(space_, a, kA.data(), b, kB.data(), BP_BLOB_LOCK_WRITE);
  EXPECT_EQ(bp_blob_record_get_lock_count(a), 0);
  EXPECT_EQ(bp_blob_record_get_lock_count(b), 1);
  // The tries come from another thread, as this one holds the write lock on kB.
  std::thread other([&] {
    EXPECT_TRUE(bp_blob_space_try_lock_tag(space_, a, kA.data(), BP_BLOB_LOCK_READ));
    bp_blob_space_unlock_tag(space_, a, kA.data(), BP_BLOB_LOCK_READ);
    EXPECT_FALSE(bp_blob_space_try_lock_tag(space_, b, kB.data(), BP_BLOB_LOCK_READ));
  });
  other.join();
  bp_blob_space_unlock_tag(space_, b, kB.data(), BP_BLOB_LOCK_WRITE);
  Drop(a, kA);
  Drop(b, kB);
}

// Threads take references on a few tags with too few records for all of
// them, lock with every kind, bump generations and drop; refusals are
// allowed, nothing else. Afterwards every record is free again.
TEST(BlobSpaceThreads, ManyThreadsOverFewRecords) {
  vvtest::ClusterTestInit();
  // Five tags compete for three records, so a take is refused whenever three other tags are
  // referenced.
  bp_blob_space* space = bp_blob_space_create(3, kWidth);
  const std::vector<Tag> tags = {kA, kB, kC, {9, 9, 9, 9}, {0, 1, 0, 1}};
  std::atomic<int> refused{0}, deletes{0};
  auto work = [&](int seed) {
    // Fixed seeds (100 to 105) repeat each thread's random numbers, though not the way the threads
    // interleave.
    std::mt19937 rng(seed);
    for (int round = 0; round < 400; ++round) {
      const Tag& tag = tags[rng() % tags.size()];
      bp_blob_record* r = nullptr;
      error_stack* e = bp_blob_space_take_reference(space, tag.data(), &r);
      if (e != nullptr) {
        EXPECT_EQ(errstack_code(e), 10009);
        errstack_destroy(e);
        ++refused;
        continue;
      }
      // Gives 1 to 3, that is Read, Write or Delete, and leaves out 0 for Unlocked.
      const auto type = static_cast<bp_blob_lock_type>(1 + rng() % 3);
      // About half of the locks may block. That cannot deadlock, as a thread holds a reference on
      // one tag at a time and drops it in the same round.
      if (rng() % 2 == 0) {
        bp_blob_space_lock_tag(space, r, tag.data(), type);
      } else if (!bp_blob_space_try_lock_tag(space, r, tag.data(), type)) {
        // A failed try holds no lock, so only the reference is given back.
        bp_blob_space_drop_reference(space, r, tag.data());
        continue;
      }
      if (type != BP_BLOB_LOCK_READ) bp_blob_record_bump_generation(r);
      if (type == BP_BLOB_LOCK_DELETE) ++deletes;
      // The unlock comes before the drop: the space stops the process if the last reference goes
      // while the tag is still locked.
      bp_blob_space_unlock_tag(space, r, tag.data(), type);
      bp_blob_space_drop_reference(space, r, tag.data());
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back(work, 100 + i);
  for (auto& t : threads) t.join();
  // Makes sure that the Delete path was really taken at least once.
  EXPECT_GT(deletes.load(), 0);
  EXPECT_EQ(bp_blob_space_get_free_records(space), 3u);
  bp_blob_space_destroy(space);
}

}  // namespace
