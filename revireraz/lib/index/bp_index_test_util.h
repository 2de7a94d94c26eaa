// Test helpers of the index's cycle layer (tests only): library start-up,
// a fixture with default settings, statistics, a captured log, a scratch
// directory on a file system that takes direct I/O and a file-backed data
// array, and small builders of entries and images.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "tests/index_block_file.h"

inline void bp_index_test_init() {
  static const bool done = [] {
    bv_test_core_init();
    file_package_initialise();
    bv_metrics_initialise();
    return true;
  }();
  (void)done;
}

struct BpSettingsDeleter {
  void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
};
struct BpStatsDeleter {
  void operator()(bp_statistics_t* s) const { bp_statistics_destroy(s); }
};
struct BpCycleDeleter {
  void operator()(bp_cycle* c) const { bp_cycle_destroy(c); }
};
struct AlignedDeleter {
  void operator()(void* p) const { mem_aligned_free(p); }
};
using CyclePtr = std::unique_ptr<bp_cycle, BpCycleDeleter>;

// Setting numbers the tests change.
namespace bp_test_setting {
inline constexpr uint32_t kBitmapRunsPerCycle = 10;
inline constexpr uint32_t kBitmapSetBitCount = 11;
inline constexpr uint32_t kBitmapCompressionFunction = 12;
inline constexpr uint32_t kWriteCacheSize = 19;
inline constexpr uint32_t kSiftMethod = 21;
inline constexpr uint32_t kSiftStrength = 22;
inline constexpr uint32_t kMutexCount = 42;
inline constexpr uint32_t kSweepCount = 43;
inline constexpr uint32_t kSweepDelay = 44;
inline constexpr uint32_t kCompactTarget = 77;
inline constexpr uint32_t kCompactTolerance = 78;
inline constexpr uint32_t kBitmapSize = 88;
inline constexpr uint32_t kFrequency = 105;
}  // namespace bp_test_setting

// Cycle 0's split threshold with the default settings.
inline constexpr uint64_t kCycle0SplitThreshold = 21518;

// Starts the library before any fixture member is built.
struct IndexTestInit {
  IndexTestInit() { bp_index_test_init(); }
};

class IndexTest : public ::testing::Test, private IndexTestInit {
 protected:
  void SetUp() override {
    settings_.reset(bp_settings_create());
    stats_.reset(bp_statistics_create());
    std::string parent = direct_io_directory();
    ASSERT_FALSE(parent.empty()) << "no file system here takes direct I/O";
    dir_ = std::make_unique<TempDir>(parent.c_str());
    ASSERT_TRUE(dir_->ok());
    open_array();
  }

  void open_array() {
    array_.reset();
    error_stack* error = IndexBlockFile::open(*dir_ / "index.dat", bp_cycle_get_size(settings()), true, &array_);
    ASSERT_EQ(take_error(error), "");
  }

  bp_settings_t* settings() { return settings_.get(); }
  bp_statistics_t* stats() { return stats_.get(); }
  bv_log* log() { return log_.log(); }
  IndexBlockFile* array() { return array_.get(); }
  bp_cycle_io io(bp_index_disk_cache* disk_cache = nullptr) {
    return {log(), settings(), stats(), disk_cache, array()};
  }
  int64_t stat(uint32_t id) { return bp_statistics_get(stats(), id); }
  void set(uint32_t n, int64_t value) { bp_settings_set_int(settings(), n, value); }

  CyclePtr new_cycle(uint32_t number = 0, uint32_t bits = 0, uint64_t mask = 0) {
    return CyclePtr(bp_cycle_create(settings(), number, bits, mask));
  }
  // A 512-aligned scratch bucket, as a cycle lock hands out.
  bp_bucket* scratch_bucket() {
    if (!bucket_) {
      bucket_.reset(mem_aligned_alloc(512, 512));
      memset(bucket_.get(), 0, 512);
    }
    return static_cast<bp_bucket*>(bucket_.get());
  }
  // Writes the image as its cycle's block.
  void store(bp_cycle* image) { ASSERT_EQ(take_error(bp_cycle_write(array(), log(), stats(), image)), ""); }
  CyclePtr load(uint32_t number) {
    CyclePtr image = new_cycle(number);
    EXPECT_EQ(take_error(bp_cycle_read(array(), log(), stats(), settings(), image.get(), number)), "");
    return image;
  }
  size_t logged(const std::string& text) const {
    size_t n = 0;
    for (const auto& m : log_.messages()) n += m.second.find(text) != std::string::npos;
    return n;
  }
  size_t logged_at(int level, const std::string& text) const {
    size_t n = 0;
    for (const auto& m : log_.messages()) n += m.first == level && m.second.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<bp_settings_t, BpSettingsDeleter> settings_;
  std::unique_ptr<bp_statistics_t, BpStatsDeleter> stats_;
  LogCapture log_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<IndexBlockFile> array_;
  std::unique_ptr<void, AlignedDeleter> bucket_;
};

// A key whose low word is the bucket word and high word h.
inline uint64_t key_at(uint32_t low, uint32_t high = 0) { return (static_cast<uint64_t>(high) << 32) | low; }
