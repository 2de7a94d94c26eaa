/*
 * Checks the disk cache from both sides. One group builds file images byte by byte, with its own
 * little-endian writer and OpenSSL's MD5, and compares them with what a save wrote or hands them
 * to open and load. The other replaces the read or write call with a failing one and looks at what
 * survives. The fixture owns one cache at a time: opening destroys the previous one, saving goes
 * through a write cache, and loading consumes the record, so the order of loads decides when the
 * file disappears.
 */
#include "revireraz/lib/index/bp_index_disk_cache.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/low/os_file.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index_test_util.h"
#include "revireraz/lib/index/bp_index_write_cache.h"

namespace {

using bv::low::ScopedOverride;
using Bytes = std::vector<uint8_t>;
using Entry = std::pair<uint64_t, uint32_t>;

constexpr uint32_t kE = 1820;   // floor(floor(16384 / 12) x 4 / 3)
constexpr uint32_t kL = 21884;  // kE x 12 + 44

// The lowest byte goes first, so 21884 (0x557C) becomes 7C 55 00 00. The vector must already reach
// at + width, since nothing here grows it.
void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// MD5 by OpenSSL, not by the library under test.
void md5_into(Bytes& b, size_t from, size_t length, size_t at) {
  unsigned int n = 0;
  // Writes 16 bytes at b[at], which must lie inside the vector and outside the digested range.
  EVP_Digest(&b[from], length, &b[at], &n, EVP_md5(), nullptr);
}

// The length and capacity fields are independent of the real size, so a test can claim wrong
// values in a block that still fills one record slot.
Bytes header(uint32_t version, uint32_t flag, uint32_t length, uint32_t capacity, size_t size = kL) {
  Bytes b(size, 0);
  put_le(b, 0, version, 4);
  put_le(b, 4, flag, 4);
  put_le(b, 8, length, 4);
  put_le(b, 12, capacity, 4);
  // Digested last, over the final fields, so a header with a wrong flag or length still has a
  // matching digest and has to be caught by that field's own check.
  md5_into(b, 0, 144, 144);
  return b;
}

// The entries must fit: 44 + 12 x (added + deleted) may not exceed length. The digest covers just
// the first 28 bytes, so altering an entry later leaves it valid, while altering a count needs a
// new digest.
Bytes record(uint32_t cycle, const std::vector<Entry>& added, const std::vector<Entry>& deleted, uint32_t length = kL) {
  Bytes b(length, 0);
  put_le(b, 0, cycle, 4);
  put_le(b, 4, added.size(), 4);
  put_le(b, 8, deleted.size(), 4);
  md5_into(b, 0, 28, 28);
  size_t at = 44;
  // New entries come before deleted ones, with no gap. Two added and one deleted entry land at
  // offsets 44, 56 and 68.
  for (const auto* list : {&added, &deleted}) {
    for (const Entry& e : *list) {
      put_le(b, at, e.first, 8);
      put_le(b, at + 8, e.second, 4);
      at += 12;
    }
  }
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Entry> as_entries(const bp_cycle_entry* e, uint64_t n) {
  std::vector<Entry> out;
  // The unary plus passes a copy of each field, so emplace_back does not bind a reference to the
  // member itself.
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(+e[i].key, +e[i].cluster);
  return out;
}

class DiskCacheTest : public IndexTest {
 protected:
  void TearDown() override {
    if (dc_ != nullptr) {
      EXPECT_EQ(take_error(bp_index_disk_cache_destroy(dc_)), "");
    }
  }
  std::string path() const { return *dir_ / "index_cache.dat"; }
  void write_file(const Bytes& b) { write_text(path(), std::string(b.begin(), b.end())); }
  Bytes file() {
    std::string t = read_text(path());
    return Bytes(t.begin(), t.end());
  }
  bool file_exists() const { return std::filesystem::exists(path()); }
  // Returns the error text, empty on success. A file left on disk is read afresh, which is how a
  // test plays the next process.
  std::string open() {
    if (dc_ != nullptr) {
      EXPECT_EQ(take_error(bp_index_disk_cache_destroy(dc_)), "");
    }
    // Cleared before the attempt because a failed open leaves the pointer unset; otherwise
    // TearDown would destroy the old object a second time.
    dc_ = nullptr;
    return take_error(bp_index_disk_cache_open(settings(), stats(), log(), path().c_str(), &dc_));
  }
  // The pending record of a cycle: new-first flag, new and deleted entries.
  struct Loaded {
    bool new_first;
    std::vector<Entry> added;
    std::vector<Entry> deleted;
  };
  // Passes keep as false, so each call consumes the record: a second load of the same cycle comes
  // back empty, and loading the last pending one deletes the file. The entries are copied out
  // before the finalise call releases them.
  Loaded load(uint32_t cycle) {
    bp_disk_cache_cycle out;
    EXPECT_EQ(take_error(bp_index_disk_cache_load_cycle(dc_, log(), cycle, false, &out)), "");
    Loaded l{out.new_first, as_entries(out.new_entries, out.new_count),
             as_entries(out.deleted_entries, out.deleted_count)};
    bp_disk_cache_cycle_finalise(&out);
    return l;
  }
  // An Entry is key then cluster, while the write cache takes cluster then key, hence the swapped
  // arguments. The error is kept in save_error_ and not asserted, because the cut-save test
  // expects failures.
  void save(uint32_t cycle, const std::vector<Entry>& added, const std::vector<Entry>& deleted) {
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, settings(), cycle);
    for (const Entry& e : added) bp_index_write_cache_add_new(&wc, e.second, e.first);
    for (const Entry& e : deleted) bp_index_write_cache_add_deleted(&wc, e.second, e.first);
    save_error_ = take_error(bp_index_disk_cache_save_write_cache(dc_, log(), cycle, &wc));
    bp_index_write_cache_finalise(&wc);
  }

  bp_index_disk_cache* dc_ = nullptr;
  std::string save_error_;
};

// The keys are not in ascending order, so comparing the lists also shows that insertion order
// survives. Clusters must be nonzero, since a cluster 0 entry makes the whole record damaged.
const std::vector<Entry> kAdded = {{0x1122334455667788, 7}, {0x0102030405060708, 9}};
const std::vector<Entry> kDeleted = {{0xAABBCCDD00000001, 3}};

TEST_F(DiskCacheTest, SavingCycleFiveWritesTheHandWrittenFile) {
  ASSERT_EQ(open(), "");
  EXPECT_FALSE(bp_index_disk_cache_is_open(dc_));
  save(5, kAdded, kDeleted);
  ASSERT_EQ(save_error_, "");

  Bytes expected = cat({header(2, 1, kL, kE), record(0, {}, {}), record(1, {}, {}), record(2, {}, {}),
                        record(3, {}, {}), record(4, {}, {}), record(5, kAdded, kDeleted)});
  EXPECT_EQ(file().size(), 7u * kL);
  EXPECT_TRUE(file() == expected);
  // Spot checks of the layout, independent of the builder above.
  Bytes f = file();
  // L is 21884 = 0x557C and E is 1820 = 0x071C, low byte first.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0x7C, 0x55, 0, 0, 0x1C, 0x07, 0, 0}));
  // Record 5 starts at block 6 because the header takes block 0.
  EXPECT_EQ(Bytes(f.begin() + 6 * kL, f.begin() + 6 * kL + 12), (Bytes{5, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));

  // (7 x 21884 - 160) / 21884 rounds down to 6. Five of these are the empty fillers for cycles 0
  // to 4, which are not marked pending.
  EXPECT_EQ(bp_index_disk_cache_get_record_count(dc_), 6u);
  EXPECT_EQ(bp_index_disk_cache_get_pending_count(dc_), 1u);
  EXPECT_FALSE(bp_index_disk_cache_is_consumed(dc_, 5));
  EXPECT_TRUE(bp_index_disk_cache_is_consumed(dc_, 4));
  EXPECT_EQ(stat(BP_STAT_DISK), 7 * kL);
  EXPECT_EQ(bp_index_disk_cache_get_size(dc_), 7u * kL);

  Loaded l = load(5);
  EXPECT_FALSE(l.new_first);
  EXPECT_EQ(l.added, kAdded);
  EXPECT_EQ(l.deleted, kDeleted);
  // The last pending record consumed: the file is gone and uncounted.
  EXPECT_FALSE(file_exists());
  EXPECT_FALSE(bp_index_disk_cache_is_open(dc_));
  EXPECT_EQ(stat(BP_STAT_DISK), 0);
  EXPECT_TRUE(load(5).added.empty());
}

TEST_F(DiskCacheTest, AnEmptyWriteCacheOfANewCycleWritesNothing) {
  ASSERT_EQ(open(), "");
  save(3, {}, {});
  EXPECT_EQ(save_error_, "");
  EXPECT_FALSE(file_exists());
  // With no file open the limit comes from the settings.
  EXPECT_TRUE(bp_index_disk_cache_can_hold(dc_, kE));
  EXPECT_FALSE(bp_index_disk_cache_can_hold(dc_, kE + 1));
  EXPECT_BV_ASSERT(bp_index_disk_cache_mark(dc_, 3, false), "Index cache file is not open.");
  bp_index_disk_cache_mark(dc_, 3, true);  // nothing to consume
}

TEST_F(DiskCacheTest, ReopenedFileHasEveryRecordPending) {
  write_file(cat({header(1, 1, kL, kE), record(0, {}, {}), record(1, kAdded, kDeleted), record(2, {}, {})}));
  ASSERT_EQ(open(), "");
  // Empty records count as pending too after a reopen, so the file stays until cycles 0, 1 and 2
  // have each been loaded.
  EXPECT_EQ(bp_index_disk_cache_get_pending_count(dc_), 3u);
  Loaded one = load(1);
  EXPECT_TRUE(one.new_first);  // version 1 applies additions first
  EXPECT_EQ(one.added, kAdded);
  EXPECT_EQ(one.deleted, kDeleted);
  load(0);
  EXPECT_TRUE(file_exists());
  load(2);
  EXPECT_FALSE(file_exists());
}

TEST_F(DiskCacheTest, DamagedHeadersAreDeleted) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_digest = header(2, 1, kL, kE);
  // Byte 20 is in the zero area that the digest covers, so no field changes and just the digest
  // stops matching.
  bad_digest[20] = 1;
  Bytes short_header = header(2, 1, kL, kE);
  short_header.resize(159);
  // The two cases with E out of range carry the L that belongs to their E, such as 112 x 12 + 44 =
  // 1388, so the length check cannot be what rejects them.
  const Case cases[] = {
      {"shorter than 160 bytes", short_header},
      {"bad digest", bad_digest},
      {"bad flag", header(2, 2, kL, kE)},
      {"record length other than E x 12 + 44", header(2, 1, kL + 12, kE)},
      {"E below any write cache's", header(2, 1, 112 * 12 + 44, 112)},
      {"E above any write cache's", header(2, 1, 58254 * 12 + 44, 58254)},
      {"zero record length", header(2, 1, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cat({c.bytes, record(0, kAdded, {})}));
    // The log keeps growing across the cases, so the count is taken before open and compared as a
    // difference.
    size_t warnings = logged_at(LOG_WARNING, "The index disk cache is corrupt. Fixed.");
    ASSERT_EQ(open(), "");
    EXPECT_FALSE(bp_index_disk_cache_is_open(dc_));
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(logged_at(LOG_WARNING, "The index disk cache is corrupt. Fixed."), warnings + 1);
    EXPECT_TRUE(load(0).added.empty());
  }
}

TEST_F(DiskCacheTest, ANewerFormatIsRefused) {
  write_file(cat({header(3, 1, kL, kE), record(0, kAdded, {})}));
  bp_index_disk_cache* dc = nullptr;
  // Calls the library directly because the numeric code has to be read from the error stack, and
  // open() returns text alone.
  error_stack* error = bp_index_disk_cache_open(settings(), stats(), log(), path().c_str(), &dc);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 10004);
  std::string text = take_error(error);
  EXPECT_NE(text.find("Unknown index disk cache file format."), std::string::npos);
  EXPECT_NE(text.find("You need a newer version of this program to read this Revireraz."), std::string::npos);
  EXPECT_EQ(dc, nullptr);
  EXPECT_TRUE(file_exists());
}

TEST_F(DiskCacheTest, DamagedRecordsContributeNothing) {
  struct Case {
    const char* name;
    Bytes bytes;  // record of cycle 1
  };
  Bytes bad_digest = record(1, kAdded, {});
  bad_digest[16] = 1;
  Bytes too_many = record(1, {}, {});
  // Claims 1820 + 1 entries, one more than E, and renews the digest so the count check is what
  // must refuse it. Reading them would run to 44 + 1821 x 12 = 21896, past the record's 21884
  // bytes.
  put_le(too_many, 4, kE, 4);
  put_le(too_many, 8, 1, 4);
  md5_into(too_many, 0, 28, 28);
  // Counted (160 bytes of it are there) but its entries run past the end.
  std::vector<Entry> twenty;
  for (uint32_t i = 1; i <= 20; ++i) twenty.emplace_back(i, i);
  Bytes cut = record(1, twenty, {});
  // The file is then 2 x 21884 + 160 bytes, which still counts as 2 records. The 20 entries would
  // need 284 bytes, but 160 hold just nine whole ones.
  cut.resize(160);
  // In the deleted cluster 0 case the added entries are sound, yet they must vanish too: a record
  // is taken whole or not at all.
  const Case cases[] = {
      {"bad digest", bad_digest},
      {"another cycle's record", record(2, kAdded, {})},
      {"more than E entries", too_many},
      {"a new entry of cluster 0", record(1, {{5, 0}}, {})},
      {"a deleted entry of cluster 0", record(1, kAdded, {{5, 0}})},
      {"cut short", cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cat({header(2, 1, kL, kE), record(0, kAdded, {}), c.bytes}));
    ASSERT_EQ(open(), "");
    size_t warnings = logged_at(LOG_WARNING, "Index disk cache cycle 1 is corrupt.");
    // Record 0 is still pending here, so the file outlives this load; loading cycle 0 afterwards
    // drops it and leaves the next case a clean start.
    Loaded l = load(1);
    EXPECT_TRUE(l.added.empty());
    EXPECT_TRUE(l.deleted.empty());
    EXPECT_EQ(logged_at(LOG_WARNING, "Index disk cache cycle 1 is corrupt."), warnings + 1);
    EXPECT_EQ(load(0).added, kAdded);  // its neighbour is unharmed
  }
  EXPECT_GE(logged_at(LOG_WARNING, "Index disk cache cycle 1 is shorter than expected."), 1u);
}

TEST_F(DiskCacheTest, RangeReadTakesOnlyPendingRecords) {
  ASSERT_EQ(open(), "");
  save(4, kAdded, {});
  ASSERT_EQ(save_error_, "");
  bp_index_disk_cache_buffer* buffer = bp_index_disk_cache_buffer_create(settings(), 4);
  // Covers cycles 2 to 5. Cycles 2 and 3 are fillers that are not pending, cycle 4 lands in slot 4
  // - 2 = 2, and cycle 5 lies beyond the file's five records.
  ASSERT_EQ(take_error(bp_index_disk_cache_read_range(dc_, log(), 2, 4, buffer)), "");
  for (uint32_t slot = 0; slot < 4; ++slot) {
    bp_disk_cache_cycle out;
    bp_index_disk_cache_buffer_get_cycle(buffer, log(), slot, &out);
    EXPECT_EQ(as_entries(out.new_entries, out.new_count), slot == 2 ? kAdded : std::vector<Entry>{}) << slot;
    bp_disk_cache_cycle_finalise(&out);
  }
  EXPECT_FALSE(file_exists());  // its only pending record was consumed
  bp_disk_cache_cycle out;
  EXPECT_BV_ASSERT(bp_index_disk_cache_buffer_get_cycle(buffer, log(), 4, &out),
                   "Request for index disk cache cycle at index 4, but buffer only has room for 4.");
  bp_index_disk_cache_buffer_destroy(buffer);
}

TEST_F(DiskCacheTest, AReadErrorLeavesTheRecordPending) {
  ASSERT_EQ(open(), "");
  save(0, kAdded, {});
  ASSERT_EQ(save_error_, "");
  bp_disk_cache_cycle out;
  {
    // The inner block ends the override, so the later load reads the real file and shows that a
    // failed read can simply be repeated.
    ScopedOverride r(
        bv_os_file.read, +[](int, void*, size_t) -> ssize_t {
          errno = EIO;
          return -1;
        });
    EXPECT_NE(take_error(bp_index_disk_cache_load_cycle(dc_, log(), 0, false, &out)), "");
  }
  EXPECT_FALSE(bp_index_disk_cache_is_consumed(dc_, 0));
  EXPECT_EQ(load(0).added, kAdded);
}

// ---- Crash safety: the process cut at each write of a save ----

// Write call number g_cut_at (0 = the first) writes g_torn bytes (half of
// its bytes when 0) and fails; every later write fails without writing.
int g_writes = 0;
int g_cut_at = 0;
size_t g_torn = 0;
ssize_t cutting_write(int fd, const void* bytes, size_t count) {
  int n = g_writes++;
  if (n < g_cut_at) return ::write(fd, bytes, count);
  if (n == g_cut_at) {
    ssize_t done = ::write(fd, bytes, g_torn != 0 ? g_torn : count / 2);
    // A short count is returned as a partial success, as write may do. The error appears when the
    // caller tries to write the rest: that call has a higher number and gets EIO.
    if (done > 0) return done;
  }
  errno = EIO;
  return -1;
}

TEST_F(DiskCacheTest, ACutSaveNeverStopsTheNextOpen) {
  // The save of cycle 5 into a new file writes the header, 5 empty records
  // and record 5, one write each; write 7 does not happen.
  for (size_t torn : {size_t(0), size_t(30)}) {
    for (int cut = 0; cut <= 7; ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at write " << cut << ", torn " << torn);
      std::filesystem::remove(path());
      ASSERT_EQ(open(), "");
      // Reset after open, so that write 0 is the first write of the save.
      g_writes = 0;
      g_cut_at = cut;
      g_torn = torn;
      {
        ScopedOverride w(bv_os_file.write, cutting_write);
        save(5, kAdded, kDeleted);
      }
      // Seven writes are numbered 0 to 6, so cut 7 is the control run in which nothing fails.
      EXPECT_EQ(save_error_.empty(), cut == 7);
      // Half of record 5 already holds all its entries.
      bool landed = cut == 7 || (cut == 6 && torn == 0);
      // The next process.
      AssertTrap trap;
      // The trap turns a failed library assertion into an exception, so it is reported with its
      // cut and torn values and the process goes on.
      try {
        ASSERT_EQ(open(), "");
        for (uint32_t cycle = 0; cycle <= 5; ++cycle) {
          Loaded l = load(cycle);
          // Record 5's entries end at byte 44 + 3 x 12 = 80, well within the 10942 bytes of a half
          // write. With 30 bytes the block is too short to count: (6 x 21884 + 30 - 160) / 21884
          // gives 5 records, cycles 0 to 4.
          if (cycle == 5 && landed) {
            EXPECT_EQ(l.added, kAdded);
            EXPECT_EQ(l.deleted, kDeleted);
          } else {
            EXPECT_TRUE(l.added.empty() && l.deleted.empty()) << cycle;
          }
        }
        EXPECT_FALSE(file_exists());
      } catch (const BvAssertFired& fired) {
        ADD_FAILURE() << fired.text;
      }
    }
  }
}

}  // namespace
