// Test helpers of the index's cycle layer (tests only): library start-up,
// a fixture with default settings, statistics, a captured log, a scratch
// directory on a file system that takes direct I/O and a file-backed data
// array, and small builders of entries and images.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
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
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_settings_i.h"
#include "revireraz/lib/index/bp_index_write_cache.h"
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
using namespace bp_index_setting;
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

// Cycle cache fixtures, shared by the mode tests.
namespace bp_index_test {

using Entry = std::pair<uint64_t, uint32_t>;

inline const uint32_t kModes[] = {BP_INDEX_CACHE_DISK, BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_MEMORY,
                                  BP_INDEX_CACHE_COMPACT, BP_INDEX_CACHE_EXTENDED};
inline const char* const kModeNames[] = {"disk", "hybrid", "memory", "compact", "extended"};

// Accepts every candidate whose cluster is in its set (every candidate when
// the set is empty) and counts the calls.
struct Matcher {
  std::set<uint32_t> accept;
  int calls = 0;
  static error_stack* call(void* user, bv_log*, const void*, uint32_t cluster, bool* matched) {
    auto* m = static_cast<Matcher*>(user);
    ++m->calls;
    *matched = m->accept.empty() || m->accept.count(cluster) != 0;
    return nullptr;
  }
};

class CycleCacheTestBase : public IndexTest {
 protected:
  void TearDown() override {
    for (bp_cycle_cache* r : records_) {
      if (bp_cycle_cache_is_checked_out(r)) continue;  // left by a misuse test
      bp_cycle_cache_destroy(r);
    }
    if (disk_cache_ != nullptr) {
      EXPECT_EQ(take_error(bp_index_disk_cache_destroy(disk_cache_)), "");
    }
  }
  bp_cycle_cache* record(uint32_t mode, uint32_t number = 0) {
    records_.push_back(bp_cycle_cache_create(mode, number, 0, kCycle0SplitThreshold));
    return records_.back();
  }
  bp_index_disk_cache* disk_cache() {
    if (disk_cache_ == nullptr) {
      std::string path = *dir_ / "index_cache.dat";
      EXPECT_EQ(take_error(bp_index_disk_cache_open(settings(), stats(), log(), path.c_str(), &disk_cache_)), "");
    }
    return disk_cache_;
  }
  bp_cycle_io cio() { return io(disk_cache_); }
  // Stores an empty cycle n (and every block before it).
  void empty_cycle(uint32_t n) { store(new_cycle(n).get()); }

  void add(bp_cycle_cache* r, uint32_t cluster, uint64_t key) {
    bp_cycle_io x = cio();
    ASSERT_EQ(take_error(bp_cycle_cache_add_entry(r, &x, cluster, key, scratch_bucket())), "");
  }
  // Looks the key up; when not found and cluster is given, adds it where
  // the lookup left off.
  uint32_t find(bp_cycle_cache* r, uint64_t key, uint32_t add_cluster = 0) {
    bp_cycle_io x = cio();
    Matcher m;
    bool matched = false;
    uint32_t cluster = 0;
    bp_lookup_context context{key, 0};
    EXPECT_EQ(take_error(bp_cycle_cache_lookup(r, &x, nullptr, nullptr, key, Matcher::call, &m, &matched, &cluster,
                                               &context, scratch_bucket())),
              "");
    EXPECT_EQ(matched, cluster != 0);
    if (!matched && add_cluster != 0) {
      EXPECT_EQ(take_error(bp_cycle_cache_add_entry_at(r, &x, &context, add_cluster, key, scratch_bucket())), "");
    }
    return cluster;
  }
  void remove(bp_cycle_cache* r, uint32_t cluster, uint64_t key) {
    bp_cycle_io x = cio();
    ASSERT_EQ(take_error(bp_cycle_cache_delete_entry(r, &x, cluster, key, scratch_bucket(), false)), "");
  }
  std::multiset<Entry> content(bp_cycle_cache* r) {
    bp_cycle_io x = cio();
    bp_cycle* image = nullptr;
    EXPECT_EQ(take_error(bp_cycle_cache_check_out(r, &x, &image)), "");
    std::multiset<Entry> out;
    for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); ++b) {
      bp_bucket* bucket = bp_cycle_get_bucket(image, b);
      for (uint32_t s = 0; s < bp_bucket_get_count(bucket); ++s)
        out.insert({+bucket->slots[s].key, +bucket->slots[s].cluster});
    }
    EXPECT_EQ(take_error(bp_cycle_cache_check_in(r, &x, image)), "");
    return out;
  }
  void save_pending(uint32_t cycle, const std::vector<Entry>& added, const std::vector<Entry>& deleted) {
    // Any write cache large enough will do: records hold what a cache held.
    uint32_t holder = cycle;
    while (bp_index_write_cache_capacity(settings(), holder) <= added.size() + deleted.size()) ++holder;
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, settings(), holder);
    for (const Entry& e : added) bp_index_write_cache_add_new(&wc, e.second, e.first);
    for (const Entry& e : deleted) bp_index_write_cache_add_deleted(&wc, e.second, e.first);
    EXPECT_EQ(take_error(bp_index_disk_cache_save_write_cache(disk_cache(), log(), cycle, &wc)), "");
    bp_index_write_cache_finalise(&wc);
  }

  std::vector<bp_cycle_cache*> records_;
  bp_index_disk_cache* disk_cache_ = nullptr;
};

}  // namespace bp_index_test
