// The cluster header index on real files: golden entries, pending groups,
// recovery at open, crashes mid-write; and the counting disk wrappers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_header_index.h"
#include "revireraz/lib/cluster/bp_wrapper_disk.h"
#include "tests/crash_harness.h"
#include "tests/fakes/cluster_fixture.h"

namespace fs = std::filesystem;

namespace vvtest {
namespace {

// Dummies carry this stamp in place of a number from the sequence, so they use no stamp up: a
// dummy between the entries stamped 4 and 5 leaves no gap.
constexpr uint64_t kDummyStamp = 0xFFFFFFFFFFFFFFFFULL;

// One 64-byte entry written by hand from the layout.
Bytes Entry(uint64_t offset, uint64_t stamp, uint32_t cluster, uint32_t value = 0, uint32_t flags = 0) {
  Bytes e(64, 0);
  PutLe(e, 0, offset, 8);
  PutLe(e, 8, stamp, 8);
  PutLe(e, 16, cluster, 4);
  PutLe(e, 20, value, 4);
  PutLe(e, 24, flags, 4);
  Bytes digest = Md5(e.data(), 56);
  for (int i = 0; i < 8; ++i) e[56 + i] = digest[i];
  return e;
}

// A file that can't be opened reads as empty, so a missing index file fails a comparison of
// contents or size instead of throwing.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates first, so the file ends up with exactly these bytes and no tail of its former content.
void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test its own directory and plays the part of the header log: a test adds entries as
// the log would, then uses LogStands to set the time stamp and tail that the next Open compares
// the index with. The usual order is Open, Add, Close, LogStands, Open. At most one index is open
// at a time, held in index_.
class HeaderIndexTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // Has to be a writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vv-hindex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The index appends its file name directly to the directory string, so the slash must be part
    // of it.
    dir_ = std::string(pattern) + "/";
    file_ = dir_ + "cluster_header_index.dat";
  }
  void TearDown() override {
    // Tests may end with the index open. It has to be closed before the directory goes and before
    // the base class tears down, since the index uses the settings, statistics and states until it
    // is freed.
    if (index_ != nullptr) Close();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ClusterFixture::TearDown();
  }
  // The header log's own record of where it stands.
  void LogStands(uint64_t time_stamp, uint64_t tail) {
    bp_states_set(states_, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP, time_stamp);
    bp_states_set(states_, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, tail);
  }
  // The assertion ends only this helper, not the calling test; the same holds for Close, Add,
  // Flush and Written.
  void Open(uint64_t log_count) {
    error_stack* e = bp_cluster_header_index_open(settings_, log_.log(), stats_, states_, dir_.c_str(), log_count, &index_);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  void Close() {
    error_stack* e = bp_cluster_header_index_close(index_, log_.log());
    // Cleared before the assertion, because close frees the index even when it reports an error;
    // otherwise TearDown would close it a second time.
    index_ = nullptr;
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  // clusters[i] at first + i; 0 makes a dummy.
  void Add(const std::vector<uint32_t>& clusters, uint64_t first) {
    std::vector<bp_cluster_header_index_entry> entries(clusters.size());
    for (size_t i = 0; i < clusters.size(); ++i) {
      entries[i].cluster = clusters[i];
      entries[i].kind = clusters[i] == 0 ? BP_CLUSTER_HEADER_INDEX_DUMMY : 0;
    }
    ASSERT_EQ(bp_cluster_header_index_add(index_, log_.log(), entries.data(), entries.size(), first), nullptr);
  }
  void Flush() { ASSERT_EQ(bp_cluster_header_index_flush(index_, log_.log()), nullptr); }
  uint32_t OffsetOf(uint32_t cluster) { return bp_cluster_header_index_get_offset(index_, cluster); }
  // clusters 1..n at offsets 0..n-1, flushed and closed, the log standing
  // right after them.
  void Written(uint64_t log_count, uint32_t n) {
    Open(log_count);
    std::vector<uint32_t> clusters;
    for (uint32_t c = 1; c <= n; ++c) clusters.push_back(c);
    Add(clusters, 0);
    Close();
    LogStands(n, n);
  }
  // Counts messages, not occurrences: a message that holds the text twice still adds 1.
  size_t Warned(const std::string& text) {
    size_t n = 0;
    for (const std::string& m : log_.messages(LOG_WARNING)) n += m.find(text) != std::string::npos;
    return n;
  }

  std::string dir_;
  std::string file_;
  bp_cluster_header_index* index_ = nullptr;
};

TEST_F(HeaderIndexTest, EntriesAreWrittenInTheLogHeaderLayout) {
  Open(64);
  Add({5, 6, 7, 5, 0, 9, 10, 11}, 0);
  Flush();
  Bytes want;
  // Cluster 5 is written twice, at offsets 0 and 3, and offset 4 is a dummy. Seven entries
  // therefore take stamps 1 to 7, the next stamp is 8, and six distinct clusters are mapped.
  const struct {
    uint64_t stamp;
    uint32_t cluster;
  } rows[] = {{1, 5}, {2, 6}, {3, 7}, {4, 5}, {kDummyStamp, 0}, {5, 9}, {6, 10}, {7, 11}};
  for (uint64_t i = 0; i < 8; ++i) {
    Bytes e = Entry(i, rows[i].stamp, rows[i].cluster);
    want.insert(want.end(), e.begin(), e.end());
  }
  EXPECT_EQ(ReadAll(file_), want);
  EXPECT_EQ(OffsetOf(5), 3u);
  EXPECT_EQ(OffsetOf(6), 1u);
  EXPECT_EQ(OffsetOf(8), BP_CLUSTER_HEADER_INDEX_NONE);
  EXPECT_EQ(OffsetOf(1000), BP_CLUSTER_HEADER_INDEX_NONE);
  // The older entry for cluster 5 is still in the file, but in memory its offset was released when
  // 5 moved to offset 3. That is also why the searches below that start or wrap round to 0 answer
  // 1.
  EXPECT_EQ(bp_cluster_header_index_get_cluster(index_, 0), 0u);
  EXPECT_EQ(bp_cluster_header_index_get_cluster(index_, 3), 5u);
  EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index_), 6u);
  EXPECT_EQ(bp_cluster_header_index_get_highest_cluster(index_), 11u);
  EXPECT_EQ(bp_cluster_header_index_get_time_stamp(index_), 8u);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), 8u);
  EXPECT_EQ(bp_cluster_header_index_next_offset(index_, 0), 1u);
  EXPECT_EQ(bp_cluster_header_index_next_offset(index_, 4), 5u);
  EXPECT_EQ(bp_cluster_header_index_next_offset(index_, 8), 1u);   // goes round
  EXPECT_EQ(bp_cluster_header_index_next_offset(index_, 100), 1u); // beyond: from 0
  // One group of eight 64-byte entries.
  EXPECT_EQ(Stat(BP_STAT_DISK), 512);
}

TEST_F(HeaderIndexTest, APartialGroupStaysPendingUntilItIsWhole) {
  Open(64);
  Add({1, 2, 3}, 0);
  Flush();
  EXPECT_EQ(fs::file_size(file_), 3u * 64);
  EXPECT_EQ(bp_cluster_header_index_get_pending(index_), 3u);
  EXPECT_EQ(bp_cluster_header_index_get_tail(index_), 3u);
  Add({4, 5, 6, 7, 8}, 3);
  // Filling a group does not write it. The eight entries wait until the next add needs room, or
  // until a flush.
  EXPECT_EQ(bp_cluster_header_index_get_pending(index_), 8u);
  Add({9}, 8);  // the full group goes out first
  EXPECT_EQ(bp_cluster_header_index_get_pending(index_), 1u);
  EXPECT_EQ(fs::file_size(file_), 8u * 64);
  Bytes whole = ReadAll(file_);
  for (uint64_t i = 0; i < 8; ++i)
    EXPECT_EQ(Bytes(whole.begin() + i * 64, whole.begin() + i * 64 + 64), Entry(i, i + 1, static_cast<uint32_t>(i + 1)));
  // Offset 9 would continue the nine entries recorded so far; 12 leaves a gap. The death checks
  // run in a child process, so the index here is left unchanged.
  EXPECT_DEATH(Add({10}, 12), "Unexpected offset.");
  EXPECT_DEATH(
      { errstack_destroy(bp_cluster_header_index_add_dummies(index_, nullptr, 0, 9)); }, "Zero dummy count.");
  EXPECT_DEATH(OffsetOf(0), "Can't find non-existent cluster.");
  // With 64 entries the last valid offset is 63.
  EXPECT_DEATH(bp_cluster_header_index_get_cluster(index_, 64), "Offset is not in index.");
}

TEST_F(HeaderIndexTest, AWrappedLogFlushesWhatIsPendingFirst) {
  Open(16);
  Add({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0);
  Flush();
  // Of 13 entries the first eight went out as a whole group. The flush wrote offsets 8 to 12 too,
  // but they stay pending because their group is not full.
  EXPECT_EQ(bp_cluster_header_index_get_pending(index_), 5u);
  // The log moved 1 and 2 forward and wrapped; their old slots are free.
  ASSERT_EQ(bp_cluster_header_index_add_dummies(index_, log_.log(), 3, 13), nullptr);
  Add({1, 2}, 0);
  // The three dummies filled the group at offsets 8 to 15, and the add at 0 wrote it out, leaving
  // just the two entries of the new lap pending.
  EXPECT_EQ(bp_cluster_header_index_get_pending(index_), 2u);
  // The last entry on disk is at offset 15, the end of the log, so the offset after it is 0 again.
  EXPECT_EQ(bp_cluster_header_index_get_tail(index_), 0u);
  Bytes whole = ReadAll(file_);
  ASSERT_EQ(whole.size(), 16u * 64);
  EXPECT_EQ(Bytes(whole.begin() + 12 * 64, whole.begin() + 13 * 64), Entry(12, 13, 13));
  EXPECT_EQ(Bytes(whole.begin() + 15 * 64, whole.end()), Entry(15, kDummyStamp, 0));
  EXPECT_EQ(OffsetOf(1), 0u);
  EXPECT_EQ(OffsetOf(3), 2u);
}

TEST_F(HeaderIndexTest, ReopeningRestoresTheMapsAndThePendingGroup) {
  Open(64);
  // Clears what the first open logged, so the check at the end covers both reopens.
  log_.clear();
  Add({1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 10}, 0);  // 3 moves to offset 9
  Close();
  // Must cover the stamps just written, 1 to 11; the open ignores entries stamped later than the
  // log's own record.
  LogStands(11, 11);
  Open(64);
  EXPECT_EQ(OffsetOf(3), 9u);
  EXPECT_EQ(OffsetOf(10), 10u);
  EXPECT_EQ(bp_cluster_header_index_get_cluster(index_, 2), 0u);
  // Eleven entries but ten clusters, as 3 was written twice. Loading has to let the later entry
  // win, which also leaves offset 2 without a cluster.
  EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index_), 10u);
  EXPECT_EQ(bp_cluster_header_index_get_time_stamp(index_), 12u);
  // Entries 8 to 10 are the partial group: they are written again.
  EXPECT_EQ(bp_cluster_header_index_get_pending(index_), 3u);
  Add({11}, 11);
  Close();
  LogStands(12, 12);
  Open(64);
  EXPECT_EQ(OffsetOf(11), 11u);
  EXPECT_TRUE(log_.messages(LOG_WARNING).empty());
}

TEST_F(HeaderIndexTest, RecoveryCasesAtOpen) {
  // Sets a limit that clusters 1 to 24 respect and the forged number 0xFFFFFFF0 exceeds.
  bp_settings_set_int(settings_, 60, 1000000);  // MaxClusterCount
  struct Case {
    const char* name;
    uint64_t log_count;
    uint64_t log_time_stamp, log_tail, index_tail_state;
    std::function<void(const std::string&)> damage;  // may be empty
    std::vector<std::string> warnings;
    uint32_t clusters;  // mapped after the open
    uint64_t tail;
  };
  // Byte 17 is the second byte of the cluster field. In entry 10 it turns cluster 11 into 16395,
  // which is still below the limit, so the stale check value is what gives the damage away.
  auto flip = [](uint64_t entry) {
    return [entry](const std::string& path) {
      Bytes b = ReadAll(path);
      b[entry * 64 + 17] ^= 0x40;
      WriteAll(path, b);
    };
  };
  // Offset, stamp and check value are all right for entry 7, so the cluster number is the sole
  // reason to reject it.
  auto huge_cluster = [](const std::string& path) {
    Bytes b = ReadAll(path);
    Bytes e = Entry(7, 8, 0xFFFFFFF0u);
    std::copy(e.begin(), e.end(), b.begin() + 7 * 64);
    WriteAll(path, b);
  };
  // Likewise entry 5 is intact except for its flags, and its check value matches them.
  auto reseal_flags = [](const std::string& path) {
    Bytes b = ReadAll(path);
    Bytes e = Entry(5, 6, 6, 0, 2);
    std::copy(e.begin(), e.end(), b.begin() + 5 * 64);
    WriteAll(path, b);
  };
  // The index always holds stamps 1 to 24 before the open. A log at stamp 20 makes entries 21 to
  // 24 count as not written, giving tail 20. A log at 30 is merely ahead, so the index loads
  // silently and the log can add the rest; at 88 it has moved 64 entries on, a whole lap, and the
  // index starts empty. With a log of 16 entries, only the first 16 of the 24 are kept.
  const Case cases[] = {
      {"as left", 64, 24, 24, 24, {}, {}, 24, 24},
      {"index ahead of the log", 64, 20, 20, 24, {}, {"tail offset state 24 is invalid. Found 20. Fixed."}, 20, 20},
      {"log one lap ahead", 64, 24 + 64, 24, 24, {}, {"out of date. Skip loading index.", "Internal reference #092E679D."},
       0, 0},
      {"log a little ahead", 64, 30, 30, 24, {}, {}, 24, 24},
      {"more entries than the log", 16, 16, 16, 16, {}, {"Index had 24 log entries", "Internal reference #FA174ACC."},
       16, 16},
      {"damaged entry", 64, 24, 24, 24, flip(10), {"Cluster header log index is corrupt."}, 0, 0},
      {"flags above one", 64, 24, 24, 24, reseal_flags, {"Cluster header log index is corrupt."}, 0, 0},
      {"a cluster number beyond the pool", 64, 24, 24, 24, huge_cluster, {"Cluster header log index is corrupt."}, 0,
       0},
      {"wrong tail state", 64, 24, 24, 5, {}, {"tail offset state 5 is invalid. Found 24. Fixed."}, 24, 24},
  };
  for (const Case& c : cases) {
    // Each case starts from no file and zeroed states, so that nothing the previous case left
    // behind affects how its index is built.
    fs::remove(file_);
    bp_states_set(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    LogStands(0, 0);
    Written(64, 24);
    if (c.damage) c.damage(file_);
    LogStands(c.log_time_stamp, c.log_tail);
    bp_states_set(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, c.index_tail_state);
    // Drops messages from building the index, so the counts below belong to the open under test.
    log_.clear();
    Open(c.log_count);
    EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index_), c.clusters) << c.name;
    EXPECT_EQ(bp_cluster_header_index_get_tail(index_), c.tail) << c.name;
    EXPECT_EQ(bp_states_get(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET), c.tail) << c.name;
    for (const std::string& w : c.warnings) EXPECT_EQ(Warned(w), 1u) << c.name << ": " << w;
    if (c.warnings.empty()) {
      EXPECT_TRUE(log_.messages(LOG_WARNING).empty()) << c.name;
    }
    Close();
  }
}

TEST_F(HeaderIndexTest, AnEmptiedIndexIsRebuiltByTheLog) {
  Written(64, 24);
  Bytes b = ReadAll(file_);
  // Changes the stored offset of entry 3 from 3 to 2, which also breaks its check value. One bad
  // entry is enough to discard all 24.
  b[3 * 64] ^= 1;
  WriteAll(file_, b);
  Open(64);
  EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index_), 0u);
  // The log walks its entries and records them again from offset 0.
  std::vector<uint32_t> clusters;
  for (uint32_t c = 1; c <= 24; ++c) clusters.push_back(c);
  Add(clusters, 0);
  Close();
  Open(64);
  // The log's recorded stamp is still 24 from Written, and later stamps would be ignored. All 24
  // entries counting means the emptied index began its stamps again at 1.
  EXPECT_EQ(bp_cluster_header_index_get_cluster_count(index_), 24u);
  EXPECT_EQ(OffsetOf(17), 16u);
}

// The index written while the process may die at any write or sync: a
// reopen finds a consistent index (possibly behind the log), and the log's
// re-adding of what the index lacks gives the full picture. A torn group is
// rewritten whole.
TEST_F(HeaderIndexTest, ACutWriteIsRepairedAtReopen) {
  const std::vector<uint32_t> before = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Clusters 4 and 2 appear again, at offsets 13 and 20, so recovery must also get moved clusters
  // right. The two lists make 24 entries for 22 clusters.
  const std::vector<uint32_t> after = {12, 13, 4, 14, 15, 16, 17, 18, 19, 2, 20, 21, 22};  // offsets 11..23
  CrashScenario s;
  s.prepare = [&] {
    fs::remove(file_);
    bp_states_set(states_, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    LogStands(0, 0);
    Open(64);
    Add(before, 0);
    Close();
    // The log has its new entries on disk before the index hears of them.
    LogStands(24, 24);
  };
  // The open puts offsets 8 to 10 back on the pending list. The first add completes that group and
  // leaves offset 16 alone in the next one, which the flush writes as a partial group. The second
  // add fills offsets 17 to 23, so that group is written again whole. Cuts can thus fall in a
  // partial write as well as in its rewrite.
  s.operation = [&] {
    Open(64);
    Add({after.begin(), after.begin() + 6}, 11);
    Flush();
    Add({after.begin() + 6, after.end()}, 17);
    Close();
  };
  s.check = [&](const CrashCut*) {
    log_.clear();
    Open(64);
    uint64_t tail = bp_cluster_header_index_get_tail(index_);
    EXPECT_LE(tail, 24u);
    // What the index holds agrees with the log's entries.
    std::vector<uint32_t> all = before;
    all.insert(all.end(), after.begin(), after.end());
    for (uint64_t o = 0; o < tail; ++o) {
      uint32_t c = bp_cluster_header_index_get_cluster(index_, o);
      // A 0 is legitimate here: offset 3 has no cluster once the entry that moved 4 to offset 13
      // is loaded.
      if (c != 0) {
        EXPECT_EQ(c, all[o]) << "offset " << o;
      }
    }
    // The log re-adds its entries from the index's tail on (all of them
    // when the index started empty).
    std::vector<uint32_t> rest(all.begin() + static_cast<std::ptrdiff_t>(tail), all.end());
    if (!rest.empty()) Add(rest, tail);
    Close();
    Open(64);
    std::vector<uint32_t> last(23, BP_CLUSTER_HEADER_INDEX_NONE);
    // Later offsets overwrite earlier ones, leaving each cluster's newest place: 2 ends at 20, 4
    // at 13 and 1 stays at 0.
    for (uint64_t o = 0; o < all.size(); ++o) last[all[o] - 1] = static_cast<uint32_t>(o);
    for (uint32_t c = 1; c <= 22; ++c) EXPECT_EQ(OffsetOf(c), last[c - 1]) << "cluster " << c;
    Close();
  };
  EXPECT_GT(crash_sweep(s), 2u);
}

// ---- Counting disk wrappers ----

TEST_F(HeaderIndexTest, DiskWrapperFailuresCarryTheirReferenceAndAPoolCode) {
  bv_disk_array* array = nullptr;
  bool changed = false;
  ASSERT_EQ(bp_wrapper_disk_array_create(stats_, log_.log(), &array, nullptr, (dir_ + "a").c_str(), ".dat", 1, 0, 1, 64,
                                         0, false, &changed),
            nullptr);
  EXPECT_TRUE(changed);
  Bytes block(64, 'x');
  uint64_t grown = 0;
  ASSERT_EQ(bp_wrapper_disk_array_write_blocks(stats_, log_.log(), array, 0, 1, block.data(), &grown), nullptr);
  // The array was empty, so writing block 0 lengthens the file by one 64-byte block.
  EXPECT_EQ(grown, 64u);
  EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES), 64);
  struct Case {
    int error;
    int32_t code;
  };
  for (const Case& c : {Case{EIO, 10007}, Case{ENOSPC, 10014}}) {
    // Static because the replacement functions are lambdas converted to plain function pointers,
    // which can't capture a local. A static is initialised just once, hence the separate
    // assignment on each pass.
    static int injected = 0;
    injected = c.error;
    bv::low::ScopedOverride<decltype(bv_os_file.pwrite)> fail(
        bv_os_file.pwrite, +[](int, const void*, size_t, off_t) -> ssize_t {
          errno = injected;
          return -1;
        });
    // Both pwrite and write are replaced, so the write fails whichever of the two the disk array
    // uses. The overrides end with the loop body, and the reads after the loop reach the real
    // file.
    bv::low::ScopedOverride<decltype(bv_os_file.write)> fail_write(
        bv_os_file.write, +[](int, const void*, size_t) -> ssize_t {
          errno = injected;
          return -1;
        });
    bv::low::ScopedOverride<decltype(bv_os_file.pread)> fail_read(
        bv_os_file.pread, +[](int, void*, size_t, off_t) -> ssize_t {
          errno = injected;
          return -1;
        });
    Failure w = Take(bp_wrapper_disk_array_write_blocks(stats_, log_.log(), array, 1, 1, block.data(), nullptr));
    EXPECT_EQ(w.code, c.code);
    ASSERT_FALSE(w.lines.empty());
    EXPECT_EQ(w.lines.back(), "Internal reference #164B8B93.");
    Failure r = Take(bp_wrapper_disk_array_read_blocks(stats_, log_.log(), array, 0, 1, nullptr, block.data()));
    // The read expects the same code as the write, even for ENOSPC: the code follows the system
    // error, while the reference on the last line tells which operation failed.
    EXPECT_EQ(r.code, c.code);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "Internal reference #B3A41DE0.");
  }
  // Without statistics nothing is counted.
  int64_t reads = Stat(BP_STAT_READ_COUNT);
  ASSERT_EQ(bp_wrapper_disk_array_read_blocks(nullptr, log_.log(), array, 0, 1, nullptr, block.data()), nullptr);
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), reads);
  // Repeats the previous read with statistics passed, so the counter's rise can be put down to
  // that argument alone.
  ASSERT_EQ(bp_wrapper_disk_array_read_blocks(stats_, log_.log(), array, 0, 1, nullptr, block.data()), nullptr);
  EXPECT_GT(Stat(BP_STAT_READ_COUNT), reads);
  EXPECT_EQ(bp_wrapper_disk_array_close(stats_, log_.log(), array), nullptr);
  // Closing a null array is accepted and reports success.
  EXPECT_EQ(bp_wrapper_disk_array_close(stats_, log_.log(), nullptr), nullptr);
}

}  // namespace
}  // namespace vvtest
