// Test fixture of the BLOB object's tests: settings with a small window, a
// BLOB space, and (on demand) a real sub-tree in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

// The memory banks and the file package come up before any fixture member
// (the log, the scratch directory) is made.
class BlobTestInit : public ::testing::Environment {
 public:
  void SetUp() override {
    bv_file_test_init();
    bv_metrics_initialise();
  }
};
inline ::testing::Environment* const kBlobTestInit = ::testing::AddGlobalTestEnvironment(new BlobTestInit);

class BlobFixture : public ::testing::Test {
 protected:
  // One packed entry of width 8 takes 32 bytes in memory: 128 bytes hold a
  // window of 4 entries.
  static constexpr int64_t kWindowBytes = 128;

  void SetUp() override {
    bv_file_test_init();
    ASSERT_TRUE(dir.ok());
    settings = bp_settings_create();
    bp_settings_set_int(settings, 54, kWindowBytes);
    statistics = bp_statistics_create();
    tag_width = bp_settings_get_blob_tag_length(settings);
    space = bp_blob_space_create(16, tag_width);
  }

  void TearDown() override {
    if (tree != nullptr) bp_blob_bplus_tree_destroy(tree, log.log());
    bp_blob_space_destroy(space);
    bp_statistics_destroy(statistics);
    bp_settings_destroy(settings);
  }

  // A real sub-tree (number 1), with fresh files unless it is reopened.
  void open_sub_tree(bool fresh = true) {
    const std::string directory = dir / "00000001/";
    if (fresh) {
      ASSERT_EQ(take_error(bp_blob_bplus_tree_create_files(directory.c_str(), 1, settings, log.log(), nullptr)), "");
    }
    ASSERT_EQ(take_error(bp_blob_bplus_tree_create(log.log(), 1, directory.c_str(), settings, nullptr, statistics,
                                                   space, nullptr, &BlobFixture::on_corruption, this, &tree)),
              "");
    ASSERT_EQ(take_error(bp_blob_bplus_tree_open(tree, log.log())), "");
  }

  static void on_corruption(void*, uint32_t, bv_log*) {}

  bp_blob* new_blob(bool non_linear = false) {
    return bp_blob_create_new(settings, statistics, log.log(), space, tree, 8, non_linear);
  }

  // A hash of width 8 that names the blocklet (offset and cluster).
  static std::vector<uint8_t> hash_of(uint64_t offset, uint32_t cluster) {
    std::vector<uint8_t> h(8);
    for (int i = 0; i < 6; ++i) h[i] = static_cast<uint8_t>(offset >> (8 * i));
    h[6] = static_cast<uint8_t>(cluster);
    h[7] = 0xA5;
    return h;
  }

  static std::string add(bp_blob* b, uint64_t offset, uint32_t cluster, uint32_t length, uint8_t flags = 0) {
    std::vector<uint8_t> h = hash_of(offset, cluster);
    return take_error(bp_blob_add_blocklet(b, offset, cluster, 0, h.data(), 8, length, length, flags, nullptr));
  }

  std::vector<uint8_t> tag(uint8_t fill) const { return std::vector<uint8_t>(tag_width, fill); }

  // Makes a "Partial" BLOB whole under t.
  static void give_tag(bp_blob* b, const std::vector<uint8_t>& t) {
    bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_tag(b, t.data());
  }

  // A second object over the stored BLOB whose header carries tag t (the
  // sub-tree is walked whole, so the index key is not relied on), with a
  // reference on t as the BLOB tree would take it. NULL when there is none.
  bp_blob* open_stored(const std::vector<uint8_t>& t) {
    bp_blob_bplus_tree_iterator* it = nullptr;
    EXPECT_EQ(take_error(bp_blob_bplus_tree_iterator_create(tree, BP_BLOB_BPLUS_TREE_ITERATE_FIRST,
                                                            BP_BLOB_BPLUS_TREE_ASCENDING, nullptr, log.log(), &it)),
              "");
    if (it == nullptr) return nullptr;
    bp_blob_store* store = nullptr;
    bp_blob_header* header = nullptr;
    while (store == nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
      bp_blob_store* candidate = nullptr;
      EXPECT_EQ(take_error(bp_blob_bplus_tree_iterator_open_blob(it, log.log(), &candidate)), "");
      if (candidate == nullptr) break;
      header = bp_blob_store_get_header(candidate);
      if (std::memcmp(bp_blob_header_get_tag(header), t.data(), t.size()) == 0) {
        store = candidate;
      } else {
        bp_blob_header_destroy(header);
        header = nullptr;
        bp_blob_store_close(candidate);
        EXPECT_EQ(take_error(bp_blob_bplus_tree_iterator_next(it, log.log())), "");
      }
    }
    bp_blob_bplus_tree_iterator_destroy(it);
    if (store == nullptr) return nullptr;
    bp_blob_record* record = nullptr;
    EXPECT_EQ(take_error(bp_blob_space_take_reference(space, t.data(), &record)), "");
    return bp_blob_create_from_store(settings, statistics, space, record, BP_BLOB_UNLOCKED, tree, header, store);
  }

  // Offsets and clusters of every blocklet in position order.
  static std::vector<std::pair<uint64_t, uint32_t>> entries(bp_blob* b) {
    bp_blob_blocklet_list* list = nullptr;
    std::vector<std::pair<uint64_t, uint32_t>> out;
    std::string error = take_error(bp_blob_get_all_blocklets(b, nullptr, &list));
    EXPECT_EQ(error, "");
    if (list == nullptr) return out;
    bp_blob_blocklet* e = bp_blob_blocklet_create_for_list(list);
    for (uint64_t i = 0; i < bp_blob_blocklet_list_get_count(list); ++i) {
      bp_blob_blocklet_list_get_entry(list, i, e);
      out.emplace_back(bp_blob_blocklet_get_offset(e), bp_blob_blocklet_get_cluster(e));
    }
    bp_blob_blocklet_destroy(e);
    bp_blob_blocklet_list_destroy(list);
    return out;
  }

  TempDir dir;
  LogCapture log;
  bp_settings_t* settings = nullptr;
  bp_statistics_t* statistics = nullptr;
  bp_blob_space* space = nullptr;
  bp_blob_bplus_tree* tree = nullptr;
  uint64_t tag_width = 0;
};
