/*
 * Exercises the cluster table through its public functions and checks both the answers and the
 * bytes left on disk. The fixture gives a test its own temporary directory and holds at most one
 * open table; closing and reopening it makes the next answers come from the files, which a test
 * may damage or replace in between. Expected blocks and digests are built here by hand, so the
 * on-disk layout is checked independently of the code that writes it. Statistics counters and
 * captured log messages show what the answers alone cannot: whether a call touched the disk and
 * whether it warned.
 */
#include "revireraz/lib/cluster/bp_cluster_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_range_list.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

// Run length with the default 512-byte block: (512 - 16) x 8.
constexpr uint32_t kL = 3968;

Bytes ReadFile(const std::string& path) { return ReadFileBytes(path); }
void WriteFile(const std::string& path, const Bytes& bytes) { WriteFileBytes(path, bytes); }

// One block of the bits file, written by hand: the bit bytes (bit 0 in the
// first byte's top bit), then their MD5.
Bytes Block(const std::vector<uint32_t>& set_bits, bool all_ones = false) {
  // Bit b lands in byte b / 8 under mask 0x80 >> (b % 8): bit 2 is 0x20 of byte 0, bit 3967 is
  // 0x01 of byte 495. With all_ones the listed bits change nothing, since they are only ORed in.
  // 496 bit bytes and 16 digest bytes make the 512-byte block.
  Bytes bits(kL / 8, all_ones ? 0xff : 0x00);
  for (uint32_t b : set_bits) bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
  Bytes digest = Md5(bits);
  bits.insert(bits.end(), digest.begin(), digest.end());
  return bits;
}

// The table borrows settings_, states_ and stats_ from the base fixture, so it has to be closed
// before the base tears them down. Files under dir_ should be edited only while no table is open,
// because closing flushes cached runs over them.
class ClusterTableTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    char pattern[] = "/tmp/vv-ctab-XXXXXX";
    // mkdtemp replaces the X's in place, which is why pattern is a writable array and is copied to
    // top_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top_ = pattern;
    // The trailing slash matters: File() appends "cluster_table/" to dir_ without adding a
    // separator.
    dir_ = top_ + "/clusters/";
    std::filesystem::create_directories(dir_);
    // The tests that expect "is stale" warnings run with this state value; the mode test below
    // overrides it per case.
    bp_states_set(states_, BP_STATES_CLUSTER_TABLE_VERIFY, 0xd80313e);
  }
  void TearDown() override {
    // Closing comes first because it still writes to the directory that is removed next. The
    // error_code overload keeps a failed removal from throwing out of the teardown.
    Close();
    std::error_code ignored;
    std::filesystem::remove_all(top_, ignored);
    ClusterFixture::TearDown();
  }
  // Leaves table_ open on success. The ASSERT returns only from this helper, so a failed open is
  // recorded but does not itself end the calling test.
  void Open(uint32_t highest = 0, bool check_sizes = false) {
    error_stack* e =
        bp_cluster_table_create(&table_, stats_, log_.log(), dir_.c_str(), settings_, states_, check_sizes, highest);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  void Close() {
    // Makes a second call harmless, so a test may close the table itself and TearDown can still
    // call this.
    if (table_ == nullptr) return;
    error_stack* e = bp_cluster_table_destroy(table_);
    // Reset before the result is looked at, because destroy frees the table even when it reports
    // an error.
    table_ = nullptr;
    EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  void Set(uint32_t n, uint32_t mask, bool value, uint32_t mode = BP_CLUSTER_TABLE_UPDATE) {
    error_stack* e = bp_cluster_table_set_flags(table_, n, mask, value, mode);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  // With all false one set flag of mask is enough; with all true every flag of mask must be set.
  // It uses EXPECT because ASSERT needs a void function, and a failed lookup returns the initial
  // false.
  bool Test(uint32_t n, uint32_t mask, bool all = false) {
    bool out = false;
    error_stack* e = bp_cluster_table_test_flag(table_, n, mask, all, &out);
    EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    return out;
  }
  std::string File(const char* name) { return dir_ + "cluster_table/" + name; }

  std::string top_;
  std::string dir_;
  bp_cluster_table* table_ = nullptr;
};

TEST_F(ClusterTableTest, TwoRunsAreTheHandWrittenBytes) {
  Open();
  Set(1, BP_CLUSTER_TABLE_VERIFIED, true);     // run 0, bit 0
  Set(3968, BP_CLUSTER_TABLE_VERIFIED, true);  // run 0, last bit
  Set(3969, BP_CLUSTER_TABLE_VERIFIED, true);  // run 1, bit 0
  Set(3971, BP_CLUSTER_TABLE_VERIFIED, true);  // run 1, bit 2
  uint32_t first = 0, bit = 0;
  // locate yields the first cluster of the run, not the run's index. Cluster 3968 gives bit 3967
  // mod 3968 = 3967 in the run starting at 1; cluster 3969 gives bit 0 in the run starting at
  // 3969.
  bp_cluster_table_locate(table_, 3968, &first, &bit);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(bit, 3967u);
  bp_cluster_table_locate(table_, 3969, &first, &bit);
  EXPECT_EQ(first, 3969u);
  EXPECT_EQ(bit, 0u);
  // The table was opened with highest 0, so this value comes from the largest cluster changed
  // above.
  EXPECT_EQ(bp_cluster_table_get_highest_cluster(table_), 3971u);
  // Four changes are far below the flush threshold, so it is the close that brings the runs and
  // their counts to disk before the files are read.
  Close();

  Bytes dat = Block({0, 3967});
  Bytes run1 = Block({0, 2});
  dat.insert(dat.end(), run1.begin(), run1.end());
  EXPECT_EQ(dat.size(), 1024u);
  EXPECT_EQ(ReadFile(File("verified.dat")), dat);

  // Two runs with two set bits each: two 8-byte counts of 2, then one digest over those 16 bytes.
  Bytes counts(16);
  PutLe(counts, 0, 2, 8);
  PutLe(counts, 8, 2, 8);
  Bytes digest = Md5(counts);
  counts.insert(counts.end(), digest.begin(), digest.end());
  EXPECT_EQ(counts.size(), 32u);
  EXPECT_EQ(ReadFile(File("verified_counts.dat")), counts);

  // Reopened, the bits read back.
  Open();
  EXPECT_TRUE(Test(3968, BP_CLUSTER_TABLE_VERIFIED));
  EXPECT_FALSE(Test(3970, BP_CLUSTER_TABLE_VERIFIED));
  // Verified is set and Dedupe is clear for cluster 3971, so the same mask passes as "some flag"
  // and fails as "all flags".
  EXPECT_TRUE(Test(3971, BP_CLUSTER_TABLE_VERIFIED | BP_CLUSTER_TABLE_DEDUPE));
  EXPECT_FALSE(Test(3971, BP_CLUSTER_TABLE_VERIFIED | BP_CLUSTER_TABLE_DEDUPE, true));
}

TEST_F(ClusterTableTest, ADamagedRunReadsAsTheFlagsDefault) {
  struct Case {
    uint32_t flag;
    const char* file;
    bool stored;  // the bit as written before the damage
    bool expected;
    const char* warning;
  };
  // The stored bit is the opposite of the flag's default in both cases, so the expected answer can
  // only come from the fallback and not from the bit on disk.
  const Case cases[] = {
      {BP_CLUSTER_TABLE_VERIFIED, "verified.dat", true, false,
       "Cluster table run 0 read for Verified encountered corruption. Ignored. Cached bitmap are all default to "
       "cleared."},
      {BP_CLUSTER_TABLE_CORRUPT, "corrupt.dat", false, true,
       "Cluster table run 0 read for Corrupt encountered corruption. Ignored. Cached bitmap are all default to set."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Open();
    Set(5, c.flag, c.stored);
    Close();
    Bytes dat = ReadFile(File(c.file));
    ASSERT_EQ(dat.size(), 512u);
    // Flips bit 8 x 100 + 3 = 803, which belongs to cluster 804. Clusters 5 and 6 keep their own
    // bits intact, yet the digest no longer matches and the whole run is given up.
    dat[100] ^= 0x10;
    WriteFile(File(c.file), dat);
    log_.clear();
    Open();
    EXPECT_EQ(Test(5, c.flag), c.expected);
    EXPECT_EQ(Test(6, c.flag), c.expected);
    // Two lookups but one warning: the defaulted run stays cached after the first, so the block is
    // not read again.
    EXPECT_EQ(log_.count(c.warning), 1u);
    Close();
  }
}

TEST_F(ClusterTableTest, SettingCorruptReachesTheFileBeforeTheCallReturns) {
  Open();
  // Corrupt's default bit is 1: clear it for clusters 1..10 and write out.
  ASSERT_EQ(bp_cluster_table_set_flags_range(table_, 1, 10, BP_CLUSTER_TABLE_CORRUPT, false, BP_CLUSTER_TABLE_UPDATE),
            nullptr);
  // Ten changes stay under the threshold, and clearing Corrupt is not written through, so the
  // flush is needed before looking at the file.
  ASSERT_EQ(bp_cluster_table_flush(table_), nullptr);
  Bytes before = ReadFile(File("corrupt.dat"));
  ASSERT_EQ(before.size(), 512u);
  // Clusters 1..10 are bits 0..9: all of byte 0 and the top two bits of byte 1, which leaves 0x3f
  // there.
  EXPECT_EQ(before[0], 0x00);
  EXPECT_EQ(before[1], 0x3f);  // clusters 11.. keep the default

  Set(7, BP_CLUSTER_TABLE_CORRUPT, true);
  // Read with no flush or close in between, so the byte must come from the Set itself. Cluster 7
  // is bit 6, hence 0x80 >> 6 = 0x02.
  Bytes after = ReadFile(File("corrupt.dat"));
  EXPECT_EQ(after[0], 0x02);
  // The digest has to be rewritten together with the bits; otherwise the next read would discard
  // the run and fall back to the default.
  Bytes bits(after.begin(), after.begin() + kL / 8);
  EXPECT_EQ(Bytes(after.begin() + kL / 8, after.end()), Md5(bits));

  // Clearing is not written at once.
  Set(7, BP_CLUSTER_TABLE_CORRUPT, false);
  EXPECT_EQ(ReadFile(File("corrupt.dat"))[0], 0x02);
}

TEST_F(ClusterTableTest, ChangesByModeWarnOnlyWhenTheTableWasStale) {
  // The word in brackets is the value the table held before the correction: clear for flags that
  // default to 0, set for Corrupt, which defaults to 1.
  const std::string stale_verified =
      "Cluster table: cluster 5 flag \"Verified\" is stale (clear) with respect to the header. Correcting. Internal "
      "reference #CC8A629C.";
  const std::string stale_dedupe =
      "Cluster table: cluster 5 flag \"Skipped dedupe\" is stale (clear) with respect to the header. Correcting. "
      "Internal reference #CC8A629C.";
  const std::string stale_corrupt =
      "Cluster table: cluster 5 flag \"Corrupt\" is stale (set) with respect to the header. Correcting. Internal "
      "reference #CC8A629C.";
  struct Case {
    const char* name;
    uint64_t state30;
    uint32_t mode;
    uint32_t mask;
    bool value;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"update", 0xd80313e, BP_CLUSTER_TABLE_UPDATE, BP_CLUSTER_TABLE_VERIFIED, true, {}},
      {"correct", 0xd80313e, BP_CLUSTER_TABLE_CORRECT, BP_CLUSTER_TABLE_VERIFIED, true, {stale_verified}},
      {"correct two", 0xd80313e, BP_CLUSTER_TABLE_CORRECT, BP_CLUSTER_TABLE_VERIFIED | BP_CLUSTER_TABLE_DEDUPE, true,
       {stale_dedupe, stale_verified}},
      {"correct quietly", 0x287456aa, BP_CLUSTER_TABLE_CORRECT, BP_CLUSTER_TABLE_VERIFIED, true, {}},
      {"correct corrupt", 0xd80313e, BP_CLUSTER_TABLE_CORRECT, BP_CLUSTER_TABLE_CORRUPT, false, {stale_corrupt}},
      {"clear corrupt silently", 0xd80313e, BP_CLUSTER_TABLE_CORRECT_CORRUPT_SILENT, BP_CLUSTER_TABLE_CORRUPT, false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_states_set(states_, BP_STATES_CLUSTER_TABLE_VERIFY, c.state30);
    // Starts each case from the defaults again; without it the bits set by an earlier case would
    // already match and no warning would appear. The table is closed at this point.
    std::filesystem::remove_all(dir_ + "cluster_table");
    Open();
    log_.clear();
    Set(5, c.mask, c.value, c.mode);
    std::vector<std::string> warnings;
    for (const std::string& m : log_.messages(LOG_WARNING))
      if (m.find("is stale") != std::string::npos) warnings.push_back(m);
    // Sorting makes the comparison independent of the order in which flags are handled, so the
    // expected lists must be in sorted order too ("Skipped dedupe" before "Verified").
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(Test(5, c.mask, true), c.value);
    // The same change again finds nothing to do: one lookup per flag, no
    // message, nothing dirty.
    ASSERT_EQ(bp_cluster_table_flush(table_), nullptr);
    log_.clear();
    int64_t lookups = Stat(BP_STAT_CLUSTER_TABLE_READ_COUNT);
    int64_t writes = Stat(BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT);
    Set(5, c.mask, c.value, c.mode);
    // The counter goes up once per flag in the mask, not once per call: the two-flag case must add
    // 2.
    EXPECT_EQ(Stat(BP_STAT_CLUSTER_TABLE_READ_COUNT) - lookups, __builtin_popcount(c.mask));
    EXPECT_TRUE(log_.messages(LOG_WARNING).empty());
    ASSERT_EQ(bp_cluster_table_flush(table_), nullptr);
    EXPECT_EQ(Stat(BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), writes);
    Close();
  }
}

TEST_F(ClusterTableTest, RunsAreWrittenWhenTheFlushThresholdOfChangesIsReached) {
  // 1% of 3968 bits, rounded up: the 40th change writes the run.
  Open();
  int64_t writes = Stat(BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT);
  // Compact defaults to 0, so each of these calls really changes a bit. Setting a bit to the value
  // it already has would not count towards the threshold of 39.68, rounded up to 40.
  for (uint32_t n = 1; n <= 39; ++n) Set(n, BP_CLUSTER_TABLE_COMPACT, true);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), writes);
  Set(40, BP_CLUSTER_TABLE_COMPACT, true);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), writes + 1);
}

// A crash after a run was written and before the counts file was: the
// counts file loads stale but whole. The run's set count comes from its
// bits, so changing and writing the run again goes on without a stop.
TEST_F(ClusterTableTest, AStaleCountsFileAfterACrashStopsNothing) {
  Open();
  Set(1, BP_CLUSTER_TABLE_VERIFIED, true);
  ASSERT_EQ(bp_cluster_table_flush(table_), nullptr);
  // Taken while only cluster 1 is set, so this file is whole, with a valid digest, but records a
  // count of 1.
  Bytes stale_counts = ReadFile(File("verified_counts.dat"));
  for (uint32_t n = 2; n <= 41; ++n) Set(n, BP_CLUSTER_TABLE_VERIFIED, true);  // the 40th change writes the run
  Bytes written_run = ReadFile(File("verified.dat"));
  // Closing brings both files up to date, so the two saved copies are put back afterwards to
  // recreate the state of the crash: 41 bits in the run, 1 in the counts.
  Close();
  WriteFile(File("verified.dat"), written_run);
  WriteFile(File("verified_counts.dat"), stale_counts);  // says 1 bit
  Open();
  EXPECT_TRUE(Test(41, BP_CLUSTER_TABLE_VERIFIED));
  // Another 40 changes, enough to make the table write the run whose recorded count was stale.
  for (uint32_t n = 42; n <= 81; ++n) Set(n, BP_CLUSTER_TABLE_VERIFIED, true);
  ASSERT_EQ(bp_cluster_table_flush(table_), nullptr);
  uint32_t first = 0, count = 0;
  ASSERT_EQ(bp_cluster_table_best_run(table_, nullptr, BP_CLUSTER_TABLE_VERIFIED, true, &first, &count), nullptr);
  // 41 bits from the file plus 40 new ones. Had the count continued from the stale file it would
  // be 1 + 40 = 41.
  EXPECT_EQ(count, 81u);
}

TEST_F(ClusterTableTest, FilesAreGrownAndCutToTheHighestClusterAtOpen) {
  struct Case {
    int64_t reuse_setting;
    uint64_t reuse_bytes;
  };
  // With setting 57 at 0 reuse.dat stays empty even though sizes are checked; with 1 it is grown
  // like the other files.
  for (const Case& c : {Case{0, 0}, Case{1, 1024}}) {
    SCOPED_TRACE(c.reuse_setting);
    std::filesystem::remove_all(dir_ + "cluster_table");
    bp_settings_set_int(settings_, 57, c.reuse_setting);
    log_.clear();
    // Cluster 5000 lies in run (5000 - 1) div 3968 = 1, so two runs are needed and a bits file
    // becomes 2 x 512 = 1024 bytes.
    Open(5000, true);
    EXPECT_EQ(log_.count("missing, recreated."), 6u);
    EXPECT_EQ(log_.count("Cluster table file(s) for \"Skipped dedupe\" missing, recreated."), 1u);
    Close();
    for (const char* f : {"compact.dat", "compress.dat", "dedupe.dat", "corrupt.dat", "verified.dat"})
      EXPECT_EQ(std::filesystem::file_size(File(f)), 1024u) << f;
    EXPECT_EQ(std::filesystem::file_size(File("reuse.dat")), c.reuse_bytes);
    // New runs hold each flag's default.
    EXPECT_EQ(ReadFile(File("corrupt.dat")), [] {
      Bytes b = Block({}, true);
      b.insert(b.end(), b.begin(), b.end());
      return b;
    }());

    log_.clear();
    // Cluster 3000 fits in run 0, so the second block of each file listed below is cut off.
    // reuse.dat is left out of that list because its size depends on the setting.
    Open(3000, true);
    EXPECT_EQ(log_.count("Cluster table data file too large for flag \"Verified\", correcting..."), 1u);
    EXPECT_EQ(log_.count("missing"), 0u);
    Close();
    for (const char* f : {"compact.dat", "corrupt.dat", "verified.dat"})
      EXPECT_EQ(std::filesystem::file_size(File(f)), 512u) << f;
  }
}

TEST_F(ClusterTableTest, PinnedRunsStayWhileTheOthersAreEvicted) {
  // The setting is in bytes of bits: 2 x 496 = 992, and 992 / 496 gives two runs.
  bp_settings_set_int(settings_, 96, 2 * kL / 8);  // room for two runs
  Open();
  ASSERT_EQ(bp_cluster_table_pin_runs(table_, 1, 1, BP_CLUSTER_TABLE_VERIFIED, true), nullptr);
  Set(1, BP_CLUSTER_TABLE_VERIFIED, true);
  // Touches runs 1 to 4 in turn. Run 0 is pinned, so they share the one remaining place and each
  // pushes out the one before it; only run 4 is left beside run 0.
  for (uint32_t r = 1; r <= 4; ++r) Set(r * kL + 1, BP_CLUSTER_TABLE_VERIFIED, true);
  EXPECT_EQ(bp_cluster_table_test_cached(table_, 1, BP_CLUSTER_TABLE_VERIFIED, false), 1u);
  EXPECT_EQ(bp_cluster_table_test_cached(table_, 4 * kL + 1, BP_CLUSTER_TABLE_VERIFIED, false), 1u);
  EXPECT_EQ(bp_cluster_table_test_cached(table_, 3 * kL + 1, BP_CLUSTER_TABLE_VERIFIED, false), 2u);
  // The evicted runs were written on their way out.
  EXPECT_TRUE(Test(2 * kL + 1, BP_CLUSTER_TABLE_VERIFIED));
  EXPECT_EQ(bp_cluster_table_memory_size(table_), 2u * kL / 8);

  // Pins run 1 as well, so both places are taken and bringing in run 5 finds nothing to evict. The
  // death test runs in a child process, so the table here is unaffected.
  ASSERT_EQ(bp_cluster_table_pin_runs(table_, kL + 1, kL + 1, BP_CLUSTER_TABLE_VERIFIED, true), nullptr);
  EXPECT_DEATH(Set(5 * kL + 1, BP_CLUSTER_TABLE_VERIFIED, true), "Cache full of pinned entries.");
  ASSERT_EQ(bp_cluster_table_pin_runs(table_, 1, kL + 1, BP_CLUSTER_TABLE_VERIFIED, false), nullptr);
}

TEST_F(ClusterTableTest, FindsTestsAndBestRunsUseTheCountsWithoutReading) {
  Open();
  Set(2 * kL + 10, BP_CLUSTER_TABLE_DEDUPE, true);
  ASSERT_EQ(bp_cluster_table_flush(table_), nullptr);
  // Only clean runs are dropped, hence the flush just before. From here on the bits of run 2 are
  // on disk only, while the counts remain known.
  bp_cluster_table_drop_clean_runs(table_);
  EXPECT_EQ(bp_cluster_table_test_cached(table_, 5, BP_CLUSTER_TABLE_DEDUPE, false), 2u);

  int64_t reads = Stat(BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT);
  // Starts at a value that is no valid answer here, so the 0 expected below must have been written
  // by the call. 0 means nothing found, as it is never a cluster number.
  uint32_t found = 99;
  // Covers runs 0 and 1 exactly. Both have a set count of 0, which settles the question without
  // reading a block.
  ASSERT_EQ(bp_cluster_table_find(table_, 1, 2 * kL, BP_CLUSTER_TABLE_DEDUPE, true, &found), nullptr);
  EXPECT_EQ(found, 0u);
  EXPECT_FALSE(Test(7, BP_CLUSTER_TABLE_DEDUPE));
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_TABLE_DISK_READ_COUNT), reads);

  ASSERT_EQ(bp_cluster_table_find(table_, 3, 3 * kL, BP_CLUSTER_TABLE_DEDUPE | BP_CLUSTER_TABLE_COMPACT, true, &found),
            nullptr);
  EXPECT_EQ(found, 2 * kL + 10);
  ASSERT_EQ(bp_cluster_table_find(table_, 2 * kL + 10, 2 * kL + 10, BP_CLUSTER_TABLE_DEDUPE, false, &found), nullptr);
  EXPECT_EQ(found, 0u);
  // The searches above had to load run 2, so this now answers from the cache: 1 for the set bit,
  // and 0 instead of 2 for its neighbour.
  EXPECT_EQ(bp_cluster_table_test_cached(table_, 2 * kL + 10, BP_CLUSTER_TABLE_DEDUPE, false), 1u);
  EXPECT_EQ(bp_cluster_table_test_cached(table_, 2 * kL + 11, BP_CLUSTER_TABLE_DEDUPE, false), 0u);

  // Two runs with two clusters each: the earlier wins, unless exclusions
  // take one of its clusters.
  Set(3, BP_CLUSTER_TABLE_REUSE, true);
  Set(4, BP_CLUSTER_TABLE_REUSE, true);
  Set(kL + 1, BP_CLUSTER_TABLE_REUSE, true);
  Set(kL + 2, BP_CLUSTER_TABLE_REUSE, true);
  uint32_t first = 0, count = 0;
  ASSERT_EQ(bp_cluster_table_best_run(table_, nullptr, BP_CLUSTER_TABLE_REUSE, true, &first, &count), nullptr);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, 2u);
  bv_range_list* exclusions = bv_range_list_create();
  // Takes cluster 4 but not 3, so run 0 drops to one usable cluster and run 1 wins with two.
  bv_range_list_add(exclusions, 4, 10);
  ASSERT_EQ(bp_cluster_table_best_run(table_, exclusions, BP_CLUSTER_TABLE_REUSE, true, &first, &count), nullptr);
  EXPECT_EQ(first, kL + 1);
  EXPECT_EQ(count, 2u);
  // Looks for clear bits now. Run 1 has kL - 2 of them; run 0 also has two set bits and loses
  // further clusters to the exclusions, so it comes out lower.
  ASSERT_EQ(bp_cluster_table_best_run(table_, exclusions, BP_CLUSTER_TABLE_REUSE, false, &first, &count), nullptr);
  EXPECT_EQ(first, kL + 1);
  EXPECT_EQ(count, kL - 2);
  bv_range_list_destroy(exclusions);
  // No runs at all.
  ASSERT_EQ(bp_cluster_table_best_run(table_, nullptr, BP_CLUSTER_TABLE_COMPRESS, false, &first, &count), nullptr);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(count, kL);
}

TEST_F(ClusterTableTest, TheIteratorVisitsFlaggedClustersAndCountsThem) {
  Open();
  Set(3, BP_CLUSTER_TABLE_VERIFIED, true);
  Set(kL, BP_CLUSTER_TABLE_DEDUPE, true);
  Set(kL + 1, BP_CLUSTER_TABLE_COMPACT, true);
  // Carries both flags of the mask but must be visited and counted once. Cluster kL + 1 has only
  // Compact, which is outside the mask, and must be skipped.
  Set(2 * kL + 5, BP_CLUSTER_TABLE_VERIFIED | BP_CLUSTER_TABLE_DEDUPE, true);
  bp_cluster_table_iterator* it = bp_cluster_table_iterator_create(table_, BP_CLUSTER_TABLE_VERIFIED |
                                                                               BP_CLUSTER_TABLE_DEDUPE);
  uint32_t count = 0;
  ASSERT_EQ(bp_cluster_table_iterator_count(it, &count), nullptr);
  EXPECT_EQ(count, 3u);
  std::vector<uint32_t> seen;
  for (;;) {
    uint32_t n = 0;
    ASSERT_EQ(bp_cluster_table_iterator_next(it, &n), nullptr);
    // 0 marks the end of the iteration.
    if (n == 0) break;
    seen.push_back(n);
    // The count includes clusters already returned, so it must stay 3 while the iterator advances.
    ASSERT_EQ(bp_cluster_table_iterator_count(it, &count), nullptr);
    EXPECT_EQ(count, 3u);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, kL, 2 * kL + 5}));
  bp_cluster_table_iterator_destroy(it);

  bool changed = false;
  ASSERT_EQ(bp_cluster_table_clear_flag_above(table_, kL, BP_CLUSTER_TABLE_VERIFIED, &changed), nullptr);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(Test(2 * kL + 5, BP_CLUSTER_TABLE_VERIFIED));
  EXPECT_TRUE(Test(3, BP_CLUSTER_TABLE_VERIFIED));
  uint32_t word = 0;
  ASSERT_EQ(bp_cluster_table_get_flags(table_, 2 * kL + 5, &word), nullptr);
  // Dedupe was set above and Verified has just been cleared; Corrupt was never touched and shows
  // its default of 1.
  EXPECT_EQ(word, BP_CLUSTER_TABLE_DEDUPE | BP_CLUSTER_TABLE_CORRUPT);
  // The mask 0x0f covers Reuse, Compact, Compress and Dedupe. Reuse is in the word and becomes 1,
  // Dedupe is not and becomes 0, and Corrupt lies outside the mask and keeps its value: 0x18 turns
  // into 0x11.
  ASSERT_EQ(bp_cluster_table_apply_flags(table_, 2 * kL + 5, BP_CLUSTER_TABLE_REUSE, 0x0f, BP_CLUSTER_TABLE_UPDATE),
            nullptr);
  ASSERT_EQ(bp_cluster_table_get_flags(table_, 2 * kL + 5, &word), nullptr);
  EXPECT_EQ(word, BP_CLUSTER_TABLE_REUSE | BP_CLUSTER_TABLE_CORRUPT);
}

TEST_F(ClusterTableTest, FilesExistCreateAndDeleteByDirectory) {
  bool exists = true;
  ASSERT_EQ(bp_cluster_table_exists(dir_.c_str(), &exists), nullptr);
  EXPECT_FALSE(exists);
  // A directory that does not exist is a plain "no", not an error.
  ASSERT_EQ(bp_cluster_table_exists((top_ + "/nowhere").c_str(), &exists), nullptr);
  EXPECT_FALSE(exists);
  ASSERT_EQ(bp_cluster_table_create_files(stats_, log_.log(), (top_ + "/a/b").c_str()), nullptr);
  ASSERT_EQ(bp_cluster_table_exists((top_ + "/a/b").c_str(), &exists), nullptr);
  EXPECT_TRUE(exists);
  // With no runs yet the counts file holds just the 16-byte digest.
  EXPECT_EQ(std::filesystem::file_size(top_ + "/a/b/cluster_table/verified_counts.dat"), 16u);
  ASSERT_EQ(bp_cluster_table_delete_files((top_ + "/a/b").c_str()), nullptr);
  ASSERT_EQ(bp_cluster_table_exists((top_ + "/a/b").c_str(), &exists), nullptr);
  EXPECT_FALSE(exists);
  // The files are already gone, so a second delete must report an error instead of passing
  // silently.
  Failure f = Take(bp_cluster_table_delete_files((top_ + "/a/b").c_str()));
  EXPECT_NE(f.code, 0);
  EXPECT_GE(std::count_if(f.lines.begin(), f.lines.end(),
                          [](const std::string& l) { return l.find("Error deleting cluster table file") == 0; }),
            1);

  // A null list stands for all clusters, while an empty list gives a title without number or full
  // stop. One number uses the singular, several the plural with commas.
  std::vector<uint32_t> none, one{7}, two{7, 9};
  EXPECT_EQ(bp_cluster_table_dump_title(nullptr), "Dumping cluster table flags for each cluster.");
  EXPECT_EQ(bp_cluster_table_dump_title(&none), "Dumping cluster table flags for cluster");
  EXPECT_EQ(bp_cluster_table_dump_title(&one), "Dumping cluster table flags for cluster 7.");
  EXPECT_EQ(bp_cluster_table_dump_title(&two), "Dumping cluster table flags for clusters 7, 9.");
}

TEST_F(ClusterTableTest, ContractViolationsStopTheProcess) {
  // Each EXPECT_DEATH statement runs in a child process, so this one table stays open and usable
  // for all of them.
  Open();
  EXPECT_DEATH(Set(0, BP_CLUSTER_TABLE_VERIFIED, true), "Invalid cluster number.");
  // 0x40 is the first bit above BP_CLUSTER_TABLE_ALL (0x3f).
  EXPECT_DEATH(Set(1, 0x40, true), "Invalid flags.");
  EXPECT_DEATH(Set(1, 0, true), "Flags should not be empty.");
  bool changed = false;
  // The mask 0x3 names two valid flags, so it is the number of flags that is refused. The void
  // casts are needed because the functions are nodiscard.
  EXPECT_DEATH((void)bp_cluster_table_update_flag(table_, 1, 0x3, true, &changed), "Single flag expected.");
  uint32_t out = 0;
  EXPECT_DEATH((void)bp_cluster_table_find(table_, 5, 4, 1, true, &out), "Invalid cluster range 5-4.");
}

}  // namespace
}  // namespace vvtest
