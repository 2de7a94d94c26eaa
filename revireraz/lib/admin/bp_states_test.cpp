/*
 * Checks the pool's state store from outside, against states files that the tests build byte by
 * byte, so the writer and the reader are each compared with an independent image of the format.
 * The fixture gives a test its own temporary pool directory, a fresh set of default states and a
 * log capture. A typical test writes a main or backup file, loads or saves through the public
 * functions, then compares values, file bytes, log lines, error codes and the disk statistic. One
 * test forks a process and kills it in the middle of saving, to check that the replacement of the
 * file is atomic.
 */
#include "revireraz/lib/admin/bp_states.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/bp_statistics.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;
using vvtest::Md5;
using vvtest::PutBytes;
using vvtest::PutLe;

// A states file by hand: count, values, MD5 of everything before it.
Bytes Image(const std::vector<uint64_t>& values) {
  Bytes b(4 + 8 * values.size() + 16);
  // The count comes from the vector, so an image starts out consistent; tests that need a false
  // count or a bad digest patch the bytes afterwards.
  PutLe(b, 0, values.size(), 4);
  for (size_t i = 0; i < values.size(); ++i) PutLe(b, 4 + 8 * i, values[i], 8);
  // Must come last, because the digest covers the count and the values already in place.
  PutBytes(b, b.size() - 16, Md5(b.data(), b.size() - 16));
  return b;
}

// The expected defaults are spelled out as numbers rather than taken from bp_states_create, so a
// changed default makes the tests fail.
const std::vector<uint64_t>& Defaults() {
  static const std::vector<uint64_t> values = [] {
    std::vector<uint64_t> v(42, 0);
    v[11] = 1;
    // States 12 and 26 start as BP_STATES_UNSET, which is what lets their getters take the value
    // from the settings on first use.
    v[12] = 0x7fffffffffffffffULL;
    v[24] = 1;
    v[26] = 0x7fffffffffffffffULL;
    v[30] = 0x0d80313e;
    v[32] = v[33] = v[34] = v[35] = 0xffffffff;
    // Equals BP_RCVOL_PHASE_IDLE.
    v[37] = 0x56a6d861;
    return v;
  }();
  return values;
}

// A file that cannot be opened yields empty bytes, so a comparison with an image fails instead of
// crashing.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  // Truncation matters when a short image replaces a longer file: leftover bytes would change the
  // length and spoil the digest position.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class StatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    ASSERT_TRUE(dir_.ok());
    // Both directories have to exist beforehand, since saving into a missing directory fails (see
    // FailedSaveStaysDirtyAndBackupCountsItsGrowth).
    std::filesystem::create_directories(dir_ / "admin");
    std::filesystem::create_directories(dir_ / "backup/admin");
    main_ = dir_ / "admin/states.dat";
    backup_ = dir_ / "backup/admin/states.dat";
    states_ = bp_states_create();
    stats_ = bp_statistics_create();
  }
  void TearDown() override {
    bp_statistics_destroy(stats_);
    bp_states_destroy(states_);
  }
  // Reads the 42 named states; further values that a longer file brought in are not part of the
  // result.
  std::vector<uint64_t> Values() {
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < 42; ++i) v.push_back(bp_states_get(states_, i));
    return v;
  }
  // Turns the returned error stack into a code and its text lines; a successful load shows as code
  // 0.
  vvtest::Failure Load(bool read_only) {
    return vvtest::Take(bp_states_load(states_, log_.log(), stats_, main_.c_str(), read_only));
  }

  TempDir dir_;
  std::string main_, backup_;
  bp_states* states_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  vvtest::LogCapture log_;
};

TEST_F(StatesTest, SavedFileIsCountValuesAndDigest) {
  EXPECT_EQ(Values(), Defaults());
  EXPECT_EQ(bp_states_count(states_), 42u);
  EXPECT_FALSE(bp_states_is_dirty(states_));
  EXPECT_EQ(bp_states_get_serialised_size(states_), 356u);
  // Eight different bytes, so a wrong byte order or a truncated value would show in the file
  // comparison.
  bp_states_set(states_, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0x1122334455667788ULL);
  EXPECT_TRUE(bp_states_is_dirty(states_));
  ASSERT_EQ(bp_states_save(states_, stats_, log_.log(), main_.c_str(), false), nullptr);
  EXPECT_FALSE(bp_states_is_dirty(states_));
  std::vector<uint64_t> expected = Defaults();
  expected[15] = 0x1122334455667788ULL;
  EXPECT_EQ(ReadFile(main_), Image(expected));
  EXPECT_EQ(bp_states_serialise(states_), Image(expected));
  // A clean save writes nothing; a forced one does.
  std::filesystem::remove(main_);
  // The file was removed first, so a skipped write is visible as a file that stays absent.
  ASSERT_EQ(bp_states_save(states_, stats_, log_.log(), main_.c_str(), false), nullptr);
  EXPECT_FALSE(std::filesystem::exists(main_));
  ASSERT_EQ(bp_states_save(states_, stats_, log_.log(), main_.c_str(), true), nullptr);
  EXPECT_EQ(ReadFile(main_), Image(expected));
  // Setting a state to its value does not make the states dirty.
  bp_states_set(states_, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET, 0x1122334455667788ULL);
  EXPECT_FALSE(bp_states_is_dirty(states_));
}

TEST_F(StatesTest, ShortFileGrowsToTheFullSet) {
  std::vector<uint64_t> twenty(20);
  // Values 100 to 119 match no default, so loaded states can be told from those left at their
  // defaults.
  for (uint64_t i = 0; i < 20; ++i) twenty[i] = 100 + i;
  WriteFile(main_, Image(twenty));
  ASSERT_EQ(Load(false).code, 0);
  std::vector<uint64_t> expected = Defaults();
  for (size_t i = 0; i < 20; ++i) expected[i] = 100 + i;
  EXPECT_EQ(Values(), expected);
  EXPECT_TRUE(bp_states_is_dirty(states_));
  // The file holds 20 of 42 states, so the 22 missing ones add 22 * 8 = 176 bytes.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_DISK), 176);
  ASSERT_EQ(bp_states_save(states_, stats_, log_.log(), main_.c_str(), false), nullptr);
  EXPECT_EQ(ReadFile(main_), Image(expected));
  // Read-only, the missing states are not counted nor marked.
  bp_states* other = bp_states_create();
  WriteFile(main_, Image(twenty));
  ASSERT_EQ(bp_states_load(other, nullptr, stats_, main_.c_str(), true), nullptr);
  EXPECT_FALSE(bp_states_is_dirty(other));
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_DISK), 176);
  bp_states_destroy(other);
}

TEST_F(StatesTest, DamagedOrMissingFileFallsBackToTheBackup) {
  std::vector<uint64_t> good = Defaults();
  // Differs from the default 0, which proves that the loaded values came from the backup.
  good[13] = 4242;
  WriteFile(backup_, Image(good));
  struct Case {
    const char* name;
    bool present;
    Bytes main;
    std::string message;
  };
  Bytes bad_digest = Image(Defaults());
  // Offset 20 is the first byte of value 2 (4 + 8 * 2); the digest is left as it was and no longer
  // matches.
  bad_digest[20] ^= 1;
  const Case cases[] = {
      {"bad digest", true, bad_digest, "States file " + main_ + " checksum mismatch. Trying to read backup file..."},
      {"too short", true, Bytes(16, 0), "States file " + main_ + " checksum mismatch. Trying to read backup file..."},
      {"missing", false, {}, "The states file " + main_ + " is missing. Trying to read backup file..."},
  };
  for (const Case& k : cases) {
    // Each successful load repairs the main file, so the damage has to be set up again for every
    // case.
    std::filesystem::remove(main_);
    if (k.present) WriteFile(main_, k.main);
    log_.clear();
    ASSERT_EQ(Load(false).code, 0) << k.name;
    EXPECT_EQ(Values(), good) << k.name;
    EXPECT_EQ(ReadFile(main_), Image(good)) << k.name;  // repaired from the backup
    EXPECT_EQ(log_.count(k.message), 1u) << k.name;
  }
}

TEST_F(StatesTest, UnreadableStatesResetToDefaults) {
  // A non-default value set before the load makes the reset to defaults observable; the same is
  // done before the later failing loads.
  bp_states_set(states_, 13, 77);
  Bytes bad = Image(Defaults());
  bad[30] ^= 4;
  WriteFile(main_, bad);
  Bytes backup = Image(Defaults());
  WriteFile(backup_, backup);
  auto backup_time = std::filesystem::last_write_time(backup_);
  // Read-only: no fall-back, and neither file is touched.
  vvtest::Failure f = Load(true);
  EXPECT_EQ(f.code, 10007);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Unable to read the states files."}));
  EXPECT_EQ(Values(), Defaults());
  EXPECT_EQ(ReadFile(main_), bad);
  EXPECT_EQ(std::filesystem::last_write_time(backup_), backup_time);
  EXPECT_EQ(log_.count("States file " + main_ + " checksum mismatch."), 1u);
  // Both damaged.
  bp_states_set(states_, 13, 77);
  WriteFile(backup_, bad);
  EXPECT_EQ(Load(false).code, 10007);
  EXPECT_EQ(Values(), Defaults());
  EXPECT_EQ(log_.count("States file " + backup_ + " checksum mismatch."), 1u);
  // A sound digest over a file whose length disagrees with its count.
  Bytes lying = Image(Defaults());
  // The count claims 43 values, which needs 8 * 43 + 20 = 364 bytes, while the file has 356. The
  // digest is then recomputed so that the load gets past the checksum and reaches the length
  // check.
  PutLe(lying, 0, 43, 4);
  PutBytes(lying, lying.size() - 16, Md5(lying.data(), lying.size() - 16));
  WriteFile(main_, lying);
  bp_states_set(states_, 13, 77);
  f = Load(false);
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"States file length is 356. Expected 364.",
                                               "The states file \"" + main_ + "\" is invalid."}));
  EXPECT_EQ(Values(), Defaults());
}

TEST_F(StatesTest, InvalidValuesAreLoggedAndKept) {
  std::vector<uint64_t> values = Defaults();
  // State 24 is a boolean, so 2 is invalid; the two values pushed next become states 42 and 43,
  // which have no name.
  values[24] = 2;
  values.push_back(5);
  values.push_back(6);
  WriteFile(main_, Image(values));
  ASSERT_EQ(Load(false).code, 0);
  EXPECT_EQ(bp_states_get(states_, 24), 2u);
  EXPECT_EQ(bp_states_count(states_), 44u);
  EXPECT_EQ(log_.count("State \"BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED\" contains invalid value (2). Should "
                       "contain a boolean (0/1) value."),
            1u);
  EXPECT_EQ(log_.count("State field 42 is invalid."), 1u);
  EXPECT_EQ(log_.count("State field 43 is invalid."), 1u);
  // 44 values take 8 * 44 + 20 = 372 bytes: the extra states are kept and written back by the
  // forced save.
  EXPECT_EQ(bp_states_get_serialised_size(states_), 372u);
  ASSERT_EQ(bp_states_save(states_, stats_, nullptr, main_.c_str(), true), nullptr);
  EXPECT_EQ(ReadFile(main_), Image(values));
}

TEST_F(StatesTest, FailedSaveStaysDirtyAndBackupCountsItsGrowth) {
  bp_states_set(states_, 13, 9);
  std::string nowhere = dir_ / "missing/admin/states.dat";
  vvtest::Failure f = vvtest::Take(bp_states_save(states_, stats_, nullptr, nowhere.c_str(), false));
  EXPECT_NE(f.code, 0);
  EXPECT_EQ(f.lines.back(), "Error writing states to states file.");
  EXPECT_TRUE(bp_states_is_dirty(states_));

  // Not forced, so this writes only because the failed save left the states dirty.
  ASSERT_EQ(bp_states_save(states_, stats_, nullptr, main_.c_str(), false), nullptr);
  ASSERT_EQ(bp_states_backup(log_.log(), stats_, main_.c_str()), nullptr);
  EXPECT_EQ(log_.count("The states backup file " + backup_ + " is missing."), 1u);
  EXPECT_EQ(ReadFile(backup_), ReadFile(main_));
  // The backup grows from nothing to 356 bytes; the second backup replaces it with one of equal
  // size and adds 0.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_DISK), 356);
  ASSERT_EQ(bp_states_backup(log_.log(), stats_, main_.c_str()), nullptr);
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_DISK), 356);
  EXPECT_EQ(log_.count("is missing"), 1u);
  EXPECT_EQ(bp_states_backup_path("/pool/admin/states.dat"), "/pool/backup/admin/states.dat");
  EXPECT_EQ(bp_states_backup_path("/pool/states.dat"), "");
}

// A process killed at any moment of a save leaves a states file that loads
// (without the backup) with all the old values or all the new ones.
TEST_F(StatesTest, ProcessCutDuringASaveLeavesOldOrNewValues) {
  WriteFile(main_, Image(Defaults()));
  for (int trial = 0; trial < 12; ++trial) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child works on its own copy of the states, so every trial counts from 1 again. Each
      // round gives four states the same new number, which makes them dirty for the unforced save
      // and makes a mix of old and new values show up as a difference.
      for (uint64_t i = 1;; ++i) {
        for (uint32_t n : {13u, 14u, 19u, 20u}) bp_states_set(states_, n, i);
        error_stack* e = bp_states_save(states_, nullptr, nullptr, main_.c_str(), false);
        // Leaves without running the test framework's exit work in the child; a normal exit also
        // fails the WIFSIGNALED check in the parent.
        if (e != nullptr) _exit(3);
      }
    }
    // The delay grows from 3000 to 30500 microseconds over the 12 trials, so the kill lands at
    // different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + 2500 * trial));
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the file is read, or it could still be replacing it.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed by itself";
    bp_states* loaded = bp_states_create();
    // Read-only, so a damaged main file gives an error instead of being hidden by the backup.
    error_stack* e = bp_states_load(loaded, nullptr, nullptr, main_.c_str(), true);
    ASSERT_EQ(e, nullptr) << "trial " << trial << ": " << errstack_to_text(e, kErrstackSingleLine);
    uint64_t v = bp_states_get(loaded, 13);
    EXPECT_EQ(bp_states_get(loaded, 14), v);
    EXPECT_EQ(bp_states_get(loaded, 19), v);
    EXPECT_EQ(bp_states_get(loaded, 20), v);
    bp_states_destroy(loaded);
  }
}

TEST_F(StatesTest, CountersNamesAndSettingsBackedStates) {
  EXPECT_EQ(bp_states_next_cluster_body_epoch(states_), 1u);
  EXPECT_EQ(bp_states_next_cluster_body_epoch(states_), 2u);
  EXPECT_EQ(bp_states_next_blob_sequence_number(states_), 1u);
  // Returns the value before the addition, unlike the two counters above, which return the value
  // after it.
  EXPECT_EQ(bp_states_next_sub_tree_id(states_), 0u);
  EXPECT_EQ(bp_states_next_sub_tree_id(states_), 1u);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_BLOB_TREE_SUB_TREE_COUNT), 2u);
  // The first value that does not fit in 32 bits.
  bp_states_set(states_, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0x100000000ULL);
  EXPECT_BV_ASSERT(bp_states_next_sub_tree_id(states_), "Next sub-tree ID is out of range.");
  // Adding 1 to the largest 64-bit value wraps to 0, which is the result the function refuses.
  bp_states_set(states_, BP_STATES_CLUSTER_BODY_EPOCH, ~0ULL);
  EXPECT_BV_ASSERT(bp_states_next_cluster_body_epoch(states_), "Invalid cluster body epoch number found");

  EXPECT_EQ(bp_states_index_by_name("bp_states_rcvol_phase"), 37);
  EXPECT_EQ(bp_states_index_by_name("BP_STATES_NONE"), -1);
  EXPECT_STREQ(bp_states_name(15), "BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET");
  EXPECT_BV_ASSERT(bp_states_name(42), "State value is unknown.");
  EXPECT_BV_ASSERT(bp_states_get(states_, 42), "State out of range.");
  EXPECT_BV_ASSERT(bp_states_set(states_, 42, 1), "State out of range.");

  bp_settings_t* settings = bp_settings_create();
  bp_settings_set_int(settings, 5, 4);
  bp_settings_set_int(settings, 156, 0);
  EXPECT_EQ(bp_states_get_initial_compression(states_, settings), 4);
  EXPECT_FALSE(bp_states_get_store_compact_clusters(states_, settings));
  // The settings change after the first read, but states 12 and 26 are no longer unset, so the
  // getters keep answering 4 and false.
  bp_settings_set_int(settings, 5, 7);
  bp_settings_set_int(settings, 156, 1);
  EXPECT_EQ(bp_states_get_initial_compression(states_, settings), 4);  // fixed by the first read
  EXPECT_FALSE(bp_states_get_store_compact_clusters(states_, settings));
  EXPECT_EQ(bp_states_get(states_, BP_STATES_STORE_COMPACT_CLUSTERS), 0u);
  bp_settings_destroy(settings);
}

}  // namespace
