// Test helpers of the index object (tests only): an index over a
// file-backed data array whose cycles and tree file the fixture writes
// itself, hashes with a chosen index key, and a cycle lock guard.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_kvparam.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_test_util.h"
#include "revireraz/lib/index/bp_index_tree.h"

namespace bp_index_test {

inline constexpr uint32_t kSettingIndexMaxSize = 20;
inline constexpr uint32_t kSettingIndexFileCount = 83;
inline constexpr uint32_t kSettingMutexCount = 42;

// A hash (32 bytes, as sha256 gives) whose index key is key: its first
// eight bytes little-endian; the rest from fill.
inline std::vector<uint8_t> hash_with_key(uint64_t key, uint8_t fill = 0xA5) {
  std::vector<uint8_t> h(32, fill);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(key >> (8 * i));
  return h;
}

// Starts the key/value store once (the library's start-up does it).
inline void kvparam_init() {
  static const bool done = [] {
    bv_kvparam_initialise();
    return true;
  }();
  (void)done;
}

// Records every candidate, matching none.
struct Recorder {
  std::vector<uint32_t> seen;
  static error_stack* call(void* user, bv_log*, const void*, uint32_t cluster, bool* matched) {
    static_cast<Recorder*>(user)->seen.push_back(cluster);
    *matched = false;
    return nullptr;
  }
};

class IndexObjectTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    kvparam_init();
    states_ = bp_states_create();
  }
  void TearDown() override {
    close_index();
    bp_states_destroy(states_);
  }
  std::string directory() const { return dir_->path() + "/"; }

  // Writes the data array and tree file of an index whose tree is `tree`
  // (empty cycles with their headers), then creates and loads the index.
  void open_with_tree(bp_index_tree* tree, uint32_t mode, bool save_tree = true) {
    uint32_t n = bp_index_tree_get_cycle_count(tree);
    if (array()->block_size() != bp_cycle_get_size(settings())) {
      std::string path = array()->path();
      array_.reset();
      unlink(path.c_str());
      open_array();
    }
    CyclePtr image = new_cycle();
    for (uint32_t c = 0; c < n; ++c) {
      bp_index_tree_init_cycle(tree, image.get(), c);
      store(image.get());
    }
    if (save_tree) {
      ASSERT_EQ(take_error(bp_index_tree_save(tree, log(), false)), "");
    }
    reopen(n, mode);
  }
  // A balanced index of n cycles.
  void open_index(uint32_t n, uint32_t mode) {
    bp_index_tree* tree = bp_index_tree_create(stats(), settings(), directory().c_str());
    bp_index_tree_build(tree, n);
    open_with_tree(tree, mode);
    bp_index_tree_destroy(tree);
  }
  // Creates and loads the index over the files as they are.
  void reopen(uint32_t n, uint32_t mode) {
    ASSERT_EQ(take_error(bp_index_create(&index_, stats(), states_, directory().c_str(), settings(), mode)), "");
    ASSERT_EQ(take_error(bp_index_load_array(index_, log(), array(), n, mode)), "");
  }
  void close_index() {
    if (index_ != nullptr) {
      EXPECT_EQ(take_error(bp_index_close(index_, log())), "");
    }
    index_ = nullptr;
  }

  // Locks the hash's cycle, adds (hash, cluster) after a lookup, unlocks.
  void add(uint64_t key, uint32_t cluster) {
    std::vector<uint8_t> h = hash_with_key(key);
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
    EXPECT_EQ(take_error(bp_index_add_entry(index_, log(), &lock, cluster, h.data())), "");
    bp_index_unlock_cycle(index_, log(), &lock);
  }
  // The clusters a full lookup offers for the key, in order.
  std::vector<uint32_t> offered(uint64_t key) {
    std::vector<uint8_t> h = hash_with_key(key);
    Recorder r;
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
    bool matched = false;
    uint32_t cluster = 0;
    EXPECT_EQ(take_error(bp_index_find(index_, log(), nullptr, &lock, h.data(), Recorder::call, &r, &matched,
                                       &cluster)),
              "");
    bp_index_unlock_cycle(index_, log(), &lock);
    return r.seen;
  }
  void remove(uint64_t key, uint32_t cluster) {
    std::vector<uint8_t> h = hash_with_key(key);
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
    EXPECT_EQ(take_error(bp_index_delete_entry(index_, log(), &lock, h.data(), cluster)), "");
    bp_index_unlock_cycle(index_, log(), &lock);
  }

  bp_states* states_ = nullptr;
  bp_index* index_ = nullptr;
};

}  // namespace bp_index_test
