/*
 * Exercises the statistics counters through their public functions: names and lookup, bucket
 * computations, single and grouped additions, the saved file, and the operation record. A fixture
 * gives each test a directory and a path for the saved file, and tests create their own statistics
 * objects, so counters don't carry over between tests. File tests either write through the library
 * and load into a second object, or build an image by hand and load that. Failures are provoked by
 * replacing entries of bv_os_file for one scope, and misuse is checked through the assertion text.
 * Many expectations use raw ids, so they depend on the numbering of the table.
 */
#include "revireraz/lib/bp_statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

namespace fs = std::filesystem;

struct StatsDeleter {
  void operator()(bp_statistics_t* s) const { bp_statistics_destroy(s); }
};
using StatsPtr = std::unique_ptr<bp_statistics_t, StatsDeleter>;

class Statistics : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time apart.
  // TearDown removes the whole tree, so a test can rely on statistics.dat being absent until it
  // writes one.
  void SetUp() override {
    bv_test_core_init();
    dir_ = fs::temp_directory_path() / ("bp_stats_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "statistics.dat").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static StatsPtr Make() { return StatsPtr(bp_statistics_create()); }

  // A file image of n counters holding value(i), with a valid digest.
  static std::vector<uint8_t> Image(uint32_t n, int64_t (*value)(uint32_t)) {
    std::vector<uint8_t> image;
    // The count goes out lowest byte first: 594 is 0x0252, so the image begins 52 02 00 00. The
    // counters that follow are cast to unsigned before shifting, which stores a negative value as
    // its two's complement bytes.
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(n >> (8 * i)));
    for (uint32_t id = 0; id < n; ++id)
      for (int i = 0; i < 8; ++i) image.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value(id)) >> (8 * i)));
    uint8_t digest[16];
    // The digest is taken before it is appended, so it covers the count and the counters but not
    // itself. Changing either afterwards needs a new digest, or a load refuses the image for its
    // checksum.
    sf_md5_buffer(image.data(), image.size(), digest);
    image.insert(image.end(), digest, digest + 16);
    return image;
  }

  void WriteFile(const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // load that follows sees all the bytes.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(Statistics, PrintableNames) {
  // The ids show how array entries are laid out: fragmentation starts at 178 with ten columns a
  // row, so [21][9] is 178 + 210 + 9 = 397. Stitch counts [0] to [7] begin at 455, while 479 is a
  // separate plain counter of the same base name.
  const struct {
    uint32_t id;
    const char* name;
  } cases[] = {
      {0, "BP_STAT_INPUT_BYTES"},
      {187, "BP_STAT_FRAGMENTATION[0][9]"},
      {397, "BP_STAT_FRAGMENTATION[21][9]"},
      {430, "BP_STAT_BLOB_SIZE[21]"},
      {458, "BP_STAT_BLOB_STITCH_COUNT[3]"},
      {479, "BP_STAT_BLOB_STITCH_COUNT"},
      {590, "BP_STAT_HIGHEST_CLUSTER_NUMBER"},
      {593, "BP_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED"},
  };
  char name[BP_STAT_NAME_MAX];
  for (const auto& c : cases) {
    ASSERT_TRUE(bp_statistics_name(c.id, name)) << c.id;
    EXPECT_STREQ(name, c.name);
  }
  // 594 is one past the last counter. Asking for its name reports false instead of asserting, and
  // the same number is what the lookup by name returns for an unknown text.
  EXPECT_FALSE(bp_statistics_name(594, name));
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_BLOB_STITCH_COUNT"), 479u);
  EXPECT_EQ(bp_statistics_id_by_name("bp_stat_blob_stitch_count"), 479u);
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_FRAGMENTATION[0][9]"), 187u);
  EXPECT_EQ(bp_statistics_id_by_name("BP_STAT_NOPE"), 594u);
  EXPECT_EQ(bp_statistics_max_name_length(), strlen("BP_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT"));
}

TEST_F(Statistics, NegativeCountersWarnOnceAndCount) {
  auto s = Make();
  // Setting a negative value stores 0, and this clip doesn't raise BP_STAT_NEGATIVE_COUNT: the
  // count of 1 expected below comes from the addition that takes 3 to -2. Additions, unlike a set,
  // leave the negative value in place.
  bp_statistics_set(s.get(), nullptr, BP_STAT_DATA_BYTES, -5);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_DATA_BYTES), 0);
  bp_statistics_add(s.get(), nullptr, BP_STAT_INPUT_BYTES, 3);
  bp_statistics_add(s.get(), nullptr, BP_STAT_INPUT_BYTES, -5);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_INPUT_BYTES), -2);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_NEGATIVE_COUNT), 1);
  bp_statistics_add(s.get(), nullptr, BP_STAT_INPUT_BYTES, -1);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_NEGATIVE_COUNT), 1) << "already negative: not counted again";
  EXPECT_TRUE(bp_statistics_is_changed(s.get()));
  auto copy = StatsPtr(bp_statistics_copy(s.get()));
  EXPECT_EQ(bp_statistics_get(copy.get(), BP_STAT_INPUT_BYTES), 0) << "copies clip negatives";
}

TEST_F(Statistics, Buckets) {
  // Bucket 463 takes times below 125000 microseconds, and each later bucket starts at twice the
  // previous start. Bucket 464 + k starts at 125000 shifted left by k, so k = 14 gives 478, the
  // last one, which has no upper end.
  EXPECT_EQ(bp_statistics_stitch_time_bucket(124999), 463u);
  EXPECT_EQ(bp_statistics_stitch_time_bucket(125000), 464u);
  EXPECT_EQ(bp_statistics_stitch_time_bucket(125000ULL * (1 << 14) - 1), 477u);
  EXPECT_EQ(bp_statistics_stitch_time_bucket(125000ULL * (1 << 14)), 478u);
  // The bucket is 455 plus the whole part of the base-2 logarithm, held at 462: 3 gives 455 + 1,
  // 127 gives 455 + 6, and 100000 would give 16 but stops at 7. Zero has no logarithm, hence the
  // assertion.
  const uint64_t counts[][2] = {{1, 455}, {2, 456}, {3, 456}, {4, 457}, {127, 461}, {128, 462}, {100000, 462}};
  for (const auto& c : counts) EXPECT_EQ(bp_statistics_count_bucket(c[0]), c[1]) << c[0];
  EXPECT_BV_ASSERT(bp_statistics_count_bucket(0), "Invalid count.");
  // Sizes below 1 MiB share bucket 409, and each doubling from 1 MiB on moves one bucket up: 1 TiB
  // is 20 doublings further, 410 + 20 = 430.
  EXPECT_EQ(bp_statistics_size_bucket(0), 409u);
  EXPECT_EQ(bp_statistics_size_bucket((1ULL << 20) - 1), 409u);
  EXPECT_EQ(bp_statistics_size_bucket(1ULL << 20), 410u);
  EXPECT_EQ(bp_statistics_size_bucket(1ULL << 40), 430u);
  // Usage groups count whole MiB linearly, not by doubling: 5 MiB is 530 + 5. The last bucket is
  // 15 above the start, so 1024 MiB still lands in 545. The group must be its first id, which is
  // why 531 is refused though it is a valid counter.
  EXPECT_EQ(bp_statistics_group_bucket(530, 5ULL << 20), 535u);
  EXPECT_EQ(bp_statistics_group_bucket(530, 1ULL << 30), 545u);
  EXPECT_BV_ASSERT(bp_statistics_group_bucket(531, 0), "Illegal cluster reuse and usage statistics group 531.");
  uint64_t lo, hi;
  bp_statistics_stitch_time_bucket_range(15, &lo, &hi);
  EXPECT_EQ(lo, 125000ULL << 14);
  EXPECT_EQ(hi, ~0ULL);
  EXPECT_BV_ASSERT(bp_statistics_count_bucket_range(8, &lo, &hi), "Invalid bucket number.");
}

TEST_F(Statistics, BlobSizeFragmentation) {
  auto s = Make();
  bp_statistics_add_blob_size(s.get(), nullptr, 0, 0);
  EXPECT_EQ(bp_statistics_get(s.get(), 178), 1);  // [0][0]
  // A blob of 3 MiB falls in size row 2, and 7 unique clusters over 3 MiB give a whole density of
  // 2, hence cell 178 + 20 + 2 = 200. The summary counter at 400 grows by 3, the length in MiB,
  // not by 1. Removing with the same two arguments must undo the addition, so a caller has to
  // remember both.
  bp_statistics_add_blob_size(s.get(), nullptr, 3ULL << 20, 7);
  EXPECT_EQ(bp_statistics_get(s.get(), 178 + 10 * 2 + 2), 1);  // row 2, density 2 -> column 2
  EXPECT_EQ(bp_statistics_get(s.get(), 398 + 2), 3);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 7);
  bp_statistics_remove_blob_size(s.get(), nullptr, 3ULL << 20, 7);
  EXPECT_EQ(bp_statistics_get(s.get(), 178 + 22), 0);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 0);
}

TEST_F(Statistics, UsageBuckets) {
  auto s = Make();
  // Going from 1 MiB to 3 MiB takes one from bucket 531, adds one to bucket 533 and raises the
  // move count 546. Nothing was placed in 531 beforehand, so it ends at -1: the move doesn't check
  // that the old bucket was filled.
  bp_statistics_move_usage_bucket(s.get(), nullptr, 530, 546, 1 << 20, 3 << 20);
  EXPECT_EQ(bp_statistics_get(s.get(), 531), -1);
  EXPECT_EQ(bp_statistics_get(s.get(), 533), 1);
  EXPECT_EQ(bp_statistics_get(s.get(), 546), 1);
  bp_statistics_move_usage_bucket(s.get(), nullptr, 530, 546, 1 << 20, (1 << 20) + 5);
  EXPECT_EQ(bp_statistics_get(s.get(), 546), 1) << "same bucket: nothing moves";
  EXPECT_BV_ASSERT(bp_statistics_move_usage_bucket(s.get(), nullptr, 530, 547, 0, 1 << 20),
                   "Illegal cluster usage statistics count stat 547.");
}

TEST_F(Statistics, FileRoundTripAndGrowth) {
  auto s = Make();
  bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, 12345);
  ASSERT_EQ(bp_statistics_write(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_FALSE(bp_statistics_is_changed(s.get()));
  // 4 bytes of count, 594 counters of 8 bytes and 16 bytes of digest make 4 + 4752 + 16 = 4772.
  EXPECT_EQ(fs::file_size(path_), 4772u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  auto t = Make();
  ASSERT_EQ(bp_statistics_load(t.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(t.get(), BP_STAT_DISK), 12345);
  // The loaded copy already holds the write that produced it, so the write must add to its own
  // counters before it takes the image. The bytes it books are the 4752 of the counters, without
  // count and digest.
  EXPECT_EQ(bp_statistics_get(t.get(), BP_STAT_WRITE_COUNT), 1) << "the write counted itself";
  EXPECT_EQ(bp_statistics_get(t.get(), BP_STAT_WRITE_BYTES), 8 * 594);

  // A file with more counters than the table makes the object grow, and the extra six survive the
  // next write: 8 * 600 + 20 = 4820 bytes. A program with the shorter table thus doesn't drop
  // counters it has no names for.
  WriteFile(Image(600, [](uint32_t id) { return static_cast<int64_t>(id); }));
  auto big = Make();
  ASSERT_EQ(bp_statistics_load(big.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_counter_count(big.get()), 600u);
  ASSERT_EQ(bp_statistics_write(big.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(fs::file_size(path_), 8u * 600 + 20);
}

TEST_F(Statistics, OlderSmallerFile) {
  WriteFile(Image(500, [](uint32_t) { return int64_t{7}; }));
  EXPECT_EQ(fs::file_size(path_), 4020u);
  auto s = Make();
  ASSERT_EQ(bp_statistics_load(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(s.get(), 499), 7);
  EXPECT_EQ(bp_statistics_get(s.get(), 500), 0);
  // The next write will make the file larger, from 500 to 594 counters, and the load books that
  // growth in BP_STAT_DISK at once: 94 * 8 = 752 on top of the 7 read from the file.
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_DISK), 7 + 752);
}

TEST_F(Statistics, DamagedFilesResetWithoutFailing) {
  auto good = Image(594, [](uint32_t) { return int64_t{9}; });
  auto flipped = good;
  // Byte 100 is the lowest byte of counter 12, as 4 + 12 * 8 = 100. The check below looks at
  // counter 10, which is undamaged and holds 9 in the file, so reading 0 shows that the whole
  // image was dropped, not just the changed counter.
  flipped[100] ^= 1;
  auto lying = Image(594, [](uint32_t) { return int64_t{9}; });
  // The low count byte turns 0x0252 into 0x02FF, or 767 counters, which would need 6156 bytes
  // where there are 4772. With the digest made valid again, only a comparison of count and length
  // can refuse this image.
  lying[0] = 0xFF;  // counter count far beyond the bytes: digest re-sealed below
  lying.resize(lying.size() - 16);
  uint8_t digest[16];
  sf_md5_buffer(lying.data(), lying.size(), digest);
  lying.insert(lying.end(), digest, digest + 16);
  const std::vector<std::vector<uint8_t>> cases = {std::vector<uint8_t>(15, 0), flipped, lying};
  for (const auto& bytes : cases) {
    WriteFile(bytes);
    auto s = Make();
    EXPECT_EQ(bp_statistics_load(s.get(), nullptr, path_.c_str()), nullptr);
    EXPECT_EQ(bp_statistics_get(s.get(), 10), 0);
  }
  fs::remove(path_);
  auto s = Make();
  EXPECT_EQ(bp_statistics_load(s.get(), nullptr, path_.c_str()), nullptr) << "missing file";
}

// Saves at close and on flush requests reach the disk; the write at each
// transaction's end only replaces the file (it carries the changes all the
// same, and nothing at all when there are none).
int g_syncs = 0;

TEST_F(Statistics, OnlyTheTransactionEndWriteIsNotForcedToDisk) {
  using bv::low::ScopedOverride;
  // The replacements still call the real functions, so the files are written as usual. They must
  // be plain function pointers without captures, which is why the tally is a global.
  ScopedOverride data(bv_os_file.fdatasync, +[](int fd) -> int {
    ++g_syncs;
    return ::fdatasync(fd);
  });
  ScopedOverride full(bv_os_file.fsync, +[](int fd) -> int {
    ++g_syncs;
    return ::fsync(fd);
  });
  auto s = Make();
  bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, 5);
  g_syncs = 0;
  ASSERT_EQ(bp_statistics_write_changed(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(g_syncs, 0);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  auto t = Make();
  ASSERT_EQ(bp_statistics_load(t.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(t.get(), BP_STAT_DISK), 5);

  const auto written = fs::last_write_time(path_);
  // Setting the time back an hour makes a rewrite visible even where file times are coarse;
  // without it, a second write in the same tick could pass unnoticed.
  fs::last_write_time(path_, written - std::chrono::hours(1));
  ASSERT_EQ(bp_statistics_write_changed(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(fs::last_write_time(path_), written - std::chrono::hours(1)) << "no change, no write";

  bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, 2);
  ASSERT_EQ(bp_statistics_write(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(g_syncs, 2) << "the file's data, then its directory";
  auto u = Make();
  ASSERT_EQ(bp_statistics_load(u.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(u.get(), BP_STAT_DISK), 7);
}

TEST_F(Statistics, WriteOnDrift) {
  auto s = Make();
  // One below 1 << 30 must not write, and a further 1 reaches the limit and must. The second
  // addition is tiny, so it is the total drift of BP_STAT_DISK that counts, not the size of the
  // latest change.
  bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, (1LL << 30) - 1);
  ASSERT_EQ(bp_statistics_write_on_drift(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(path_));
  bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, 1);
  ASSERT_EQ(bp_statistics_write_on_drift(s.get(), nullptr, path_.c_str()), nullptr);
  EXPECT_TRUE(fs::exists(path_));
}

int g_write_errno = 0;

// A failed write is an I/O error, except that a full disk stays one: the
// client's writer is told ENOSPC rather than EIO.
TEST_F(Statistics, WriteFailureKeepsChangedMark) {
  using bv::low::ScopedOverride;
  struct Case {
    const char* name;
    bool missing_directory;
    int write_errno;
    int32_t code;
  } cases[] = {
      {"no directory", true, 0, 10007},
      {"disk full", false, ENOSPC, 10014},
      {"device error", false, EIO, 10007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_write_errno = c.write_errno;
    auto failing = +[](int fd, const void* bytes, size_t count) -> ssize_t {
      // Zero lets the call through, so in the missing directory case the failure comes from the
      // file system itself. Both write and pwrite are replaced, and the test thereby doesn't
      // depend on which one the writer uses.
      if (g_write_errno == 0) return ::write(fd, bytes, count);
      errno = g_write_errno;
      return -1;
    };
    auto failing_at = +[](int fd, const void* bytes, size_t count, off_t at) -> ssize_t {
      if (g_write_errno == 0) return ::pwrite(fd, bytes, count, at);
      errno = g_write_errno;
      return -1;
    };
    ScopedOverride write(bv_os_file.write, failing);
    ScopedOverride pwrite(bv_os_file.pwrite, failing_at);
    auto s = Make();
    bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, 1);
    std::string path = c.missing_directory ? (dir_ / "missing" / "statistics.dat").string() : path_;
    error_stack* e = bp_statistics_write(s.get(), nullptr, path.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(errstack_code(e), c.code);
    EXPECT_STREQ(errstack_line(e, errstack_line_count(e) - 1), "Error writing statistics file.");
    errstack_destroy(e);
    EXPECT_TRUE(bp_statistics_is_changed(s.get()));
  }
}

TEST_F(Statistics, OperationRecord) {
  bp_statistics_operation_t a, b;
  bp_statistics_operation_init(&a);
  bp_statistics_operation_init(&b);
  // b has not been set, so a stays invalid. After b is set to 10, 5 and 3, the first accumulation
  // makes a valid and the second doubles it to 20 bytes of input and 6 unique after.
  bp_statistics_operation_accumulate(&a, &b);
  EXPECT_EQ(a.valid, 0u) << "an invalid source changes nothing";
  bp_statistics_operation_set(&b, 10, 5, 3);
  bp_statistics_operation_accumulate(&a, &b);
  bp_statistics_operation_accumulate(&a, &b);
  EXPECT_EQ(a.valid, 1u);
  EXPECT_EQ(a.input_bytes, 20u);
  EXPECT_EQ(a.unique_after, 6u);
  a.magic2 = 0;
  EXPECT_BV_ASSERT(bp_statistics_operation_check(&a), "Mag2.");
}

TEST_F(Statistics, NegativeCounterWarningsReachTheLog) {
  auto s = Make();
  LogCapture log;
  bp_statistics_add(s.get(), log.log(), BP_STAT_INPUT_BYTES, 3);
  bp_statistics_add(s.get(), log.log(), BP_STAT_INPUT_BYTES, -5);
  bp_statistics_add(s.get(), log.log(), BP_STAT_INPUT_BYTES, -1);
  // The counter runs 3, -2, -3, -7, and only the step across zero logs a message and raises the
  // negative count. Later drops must stay quiet, or one wrong counter would flood the log.
  bp_statistics_subtract(s.get(), log.log(), BP_STAT_INPUT_BYTES, 4);
  ASSERT_EQ(log.messages().size(), 1u) << "a counter warns once per object";
  EXPECT_EQ(log.messages()[0].first, LOG_INFORMATION);
  EXPECT_EQ(log.messages()[0].second,
            "Statistic field BP_STAT_INPUT_BYTES has become negative when adding -5; the result was -2.");
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_INPUT_BYTES), -7);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_NEGATIVE_COUNT), 1);

  bp_statistics_set(s.get(), log.log(), 187, -5);
  EXPECT_EQ(bp_statistics_get(s.get(), 187), 0);
  ASSERT_GE(log.messages().size(), 2u);
  EXPECT_EQ(log.messages().back().second,
            "Statistic field BP_STAT_FRAGMENTATION[0][9] has been clipped to 0 when attempting to set it to negative "
            "value -5.");
  for (size_t i = 1; i < log.messages().size(); ++i) EXPECT_EQ(log.messages()[i].first, LOG_INFORMATION);
}

TEST_F(Statistics, MultiPairAdditionsCheckEveryIdFirst) {
  auto s = Make();
  bp_statistics_add_quad(s.get(), nullptr, 0, 1, 1, 2, 2, 3, 3, 4);
  bp_statistics_add_five(s.get(), nullptr, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5);
  bp_statistics_add_six(s.get(), nullptr, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6);
  // Each id sums its values over the three calls: id 3 gets 4 three times, id 4 gets 5 twice, and
  // id 5 gets 6 once. The array that follows repeats BP_STAT_DISK, which adds up to 7 - 2 = 5.
  const int64_t expected[] = {3, 6, 9, 12, 10, 6};
  for (uint32_t id = 0; id < 6; ++id) EXPECT_EQ(bp_statistics_get(s.get(), id), expected[id]) << id;

  bv_array* values = bv_array_create(sizeof(bp_statistics_value));
  for (bp_statistics_value v : {bp_statistics_value{BP_STAT_DISK, 7}, {BP_STAT_DISK, -2}, {590, 9}})
    bv_array_append(values, &v);
  bp_statistics_add_array(s.get(), nullptr, values);
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_DISK), 5);
  EXPECT_EQ(bp_statistics_get(s.get(), 590), 9);

  // A bad id anywhere stops the process before anything is added.
  bp_statistics_value bad{594, 1};
  // The bad element is last, behind three good ones, and 600 is likewise the last of six ids.
  // Counters still at their old values afterwards show that checking isn't mixed with adding.
  bv_array_append(values, &bad);
  EXPECT_BV_ASSERT(bp_statistics_add_array(s.get(), nullptr, values), "Invalid statistic 594");
  EXPECT_BV_ASSERT(bp_statistics_add_six(s.get(), nullptr, 0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 600, 1), "Invalid statistic 600");
  EXPECT_EQ(bp_statistics_get(s.get(), BP_STAT_DISK), 5);
  EXPECT_EQ(bp_statistics_get(s.get(), 0), 3);
  bv_array_destroy(values);
  bv_array* wrong = bv_array_create(sizeof(int64_t));
  EXPECT_BV_ASSERT(bp_statistics_add_array(s.get(), nullptr, wrong), "Invalid statistics array.");
  bv_array_destroy(wrong);
}

TEST_F(Statistics, AddWithFileStats) {
  auto s = Make();
  bv_io_stat* io = iostat_create();
  iostat_add_opens(io, 2);
  iostat_add_reads(io, 3, 300);
  iostat_add_writes(io, 4, 400);
  bp_statistics_add_with_file_stats(s.get(), nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 1, io);
  iostat_destroy(io);
  const struct {
    uint32_t id;
    int64_t value;
  } expected[] = {{BP_STAT_OP_STORE_BLOB_COUNT, 1}, {BP_STAT_OPEN_COUNT, 2}, {BP_STAT_READ_COUNT, 3},
                  {BP_STAT_READ_BYTES, 300},        {BP_STAT_WRITE_COUNT, 4}, {BP_STAT_WRITE_BYTES, 400}};
  for (const auto& e : expected) EXPECT_EQ(bp_statistics_get(s.get(), e.id), e.value) << e.id;
}

TEST_F(Statistics, SerialisedImageMatchesTheFile) {
  auto s = Make();
  // A negative counter checks that the sign survives in the image. The comparison with the file
  // holds because the write leaves the counters as it saved them; any addition between the write
  // and bp_statistics_serialise would make the two differ.
  bp_statistics_add(s.get(), nullptr, BP_STAT_DISK, -3);
  ASSERT_EQ(bp_statistics_write(s.get(), nullptr, path_.c_str()), nullptr);
  rope* image = bp_statistics_serialise(s.get());
  EXPECT_EQ(rope_length(image), bp_statistics_serialised_size(s.get()));
  std::ifstream in(path_, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string(rope_data_const(image), rope_length(image)), file);
  rope_destroy(image);
}

// An embedding program's assertion handler may return. Misuse then still
// reads as zero and changes no counter: nothing past the table is touched.
TEST_F(Statistics, MisuseWithAReturningAssertionHandlerChangesNothing) {
  auto s = Make();
  bv_array* wrong = bv_array_create(sizeof(int64_t));
  int64_t eight_bytes = 5;
  bv_array_append(wrong, &eight_bytes);
  // Both start at 1 so that the zeros expected from a refused range call prove that the outputs
  // were written.
  uint64_t lo = 1, hi = 1;
  const struct {
    const char* what;
    std::function<void()> call;
    const char* assertion;
  } cases[] = {
      {"get", [&] { EXPECT_EQ(bp_statistics_get(s.get(), 594), 0); }, "Invalid statistic 594"},
      {"add", [&] { bp_statistics_add(s.get(), nullptr, 100000, 1); }, "Invalid statistic 100000"},
      {"set", [&] { bp_statistics_set(s.get(), nullptr, 594, 1); }, "Invalid statistic 594"},
      {"pair", [&] { bp_statistics_add_pair(s.get(), nullptr, 0, 1, 700, 1); }, "Invalid statistic 700"},
      {"array of other elements", [&] { bp_statistics_add_array(s.get(), nullptr, wrong); },
       "Invalid statistics array."},
      {"grouped", [&] { bp_statistics_add_grouped(s.get(), nullptr, 4000000000u, 0, 1); },
       "Illegal cluster reuse and usage statistics group 4000000000."},
      {"usage group", [&] { bp_statistics_set_usage_group(s.get(), nullptr, 590, 1); },
       "Illegal cluster usage statistics group 590."},
      {"usage move, group", [&] { bp_statistics_move_usage_bucket(s.get(), nullptr, 590, 546, 0, 5 << 20); },
       "Illegal cluster usage statistics group 590."},
      {"usage move, count", [&] { bp_statistics_move_usage_bucket(s.get(), nullptr, 530, 9999, 0, 5 << 20); },
       "Illegal cluster usage statistics count stat 9999."},
      {"count range", [&] {
         bp_statistics_count_bucket_range(70, &lo, &hi);
         EXPECT_EQ(lo, 0u);
         EXPECT_EQ(hi, 0u);
       }, "Invalid bucket number."},
      {"stitch range", [&] {
         bp_statistics_stitch_time_bucket_range(99, &lo, &hi);
         EXPECT_EQ(lo, 0u);
         EXPECT_EQ(hi, 0u);
       }, "Invalid bucket number."},
  };
  // The recorder lets each failed assertion return to the caller, and took() ties the expected
  // text to the case just run. The loop at the end reads every counter, including id 0, which the
  // pair case names together with a bad id.
  AssertRecorder recorder;
  for (const auto& c : cases) {
    c.call();
    EXPECT_TRUE(recorder.took(c.assertion)) << c.what;
  }
  bv_array_destroy(wrong);
  for (uint32_t id = 0; id < bp_statistics_counter_count(s.get()); ++id)
    EXPECT_EQ(bp_statistics_get(s.get(), id), 0) << id;
}

}  // namespace
