// Test helper (tests only): one sub-tree in a temporary directory with the
// objects it borrows, and BLOBs made to order.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace blobtree_test {

// The file package and the metrics registry, once per test program.
class FileInit : public testing::Environment {
 public:
  // GoogleTest calls this before the first test, so every test finds both facilities ready and no
  // test has to start them itself.
  void SetUp() override {
    bv_file_test_init();
    bv_metrics_initialise();
  }
};
// An inline variable is one object however many test files include this header, so the environment
// is registered once. Registration happens during static initialisation, ahead of RUN_ALL_TESTS,
// and GoogleTest then owns and deletes the object.
inline testing::Environment* const kFileInit = testing::AddGlobalTestEnvironment(new FileInit);

// Only reads the error; the caller still has to discard or destroy it. Null, the success value,
// gives an empty text.
inline std::string text_of(error_stack* error) {
  if (error == nullptr) return "";
  return errstack_to_text(error, kErrstackSingleLine);
}

// Records calls of the callback that make() hands to the tree. The function is static to fit a
// plain function pointer and gets its Handler back through object. The members are atomic so that
// a test can read them while another thread is calling.
struct Handler {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> last{0};
  static void call(void* object, uint32_t sub_tree, bv_log*) {
    auto* h = static_cast<Handler*>(object);
    h->calls++;
    h->last = sub_tree;
  }
};

// Tags of the default settings' width whose first byte is n.
inline std::vector<uint8_t> tag_of(const bp_settings_t* settings, uint32_t n) {
  // The number goes into the first two bytes, high byte first, so numbers up to 65535 give
  // distinct tags that sort bytewise in numeric order: 1000 is 0x03E8 and gives 03 E8, then A5 to
  // the end. blobs() reads the same two bytes back.
  std::vector<uint8_t> tag(bp_settings_get_blob_tag_length(settings), 0xA5);
  tag[0] = static_cast<uint8_t>(n >> 8);
  tag[1] = static_cast<uint8_t>(n);
  return tag;
}

// count blocklets of hash width 8, starting at blocklet first (its offset
// first*100, hash bytes first+i).
inline bp_blob_blocklet_list* list_of(uint64_t first, uint64_t count) {
  // An entry depends only on its number i, which lets records_of rebuild the expected contents
  // from a position alone. With first 2 and count 3 the offsets are 200, 300 and 400, and entry 2
  // has the hash bytes 2 to 9. The caller destroys the list.
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
  for (uint64_t i = first; i < first + count; ++i) {
    uint8_t hash[8];
    for (int k = 0; k < 8; ++k) hash[k] = static_cast<uint8_t>(i + k);
    bp_blob_blocklet_list_append(list, i * 100, hash, 8, static_cast<uint32_t>(i + 1), 0, 100, 0, 0);
  }
  return list;
}

// Owns what the tree borrows. The constructor makes no tree; a test calls open_ok() or open()
// before using it. The root directory is declared first and is therefore destroyed last, after the
// destructor body has closed the tree.
struct SubTree {
  TempDir root;
  LogCapture log;
  bp_settings_t* settings = bp_settings_create();
  bp_states* states = bp_states_create();
  bp_statistics_t* statistics = bp_statistics_create();
  bp_blob_space* space = nullptr;
  std::atomic<bool> integrity{false};
  Handler handler;
  uint32_t number;
  std::string dir;
  bp_blob_bplus_tree* tree = nullptr;

  explicit SubTree(uint32_t n = 0x1234, int64_t blob_tag = -1) : number(n) {
    // Has to come before the tag length is read on the next line, so that the space is created
    // from the final settings. A negative blob_tag leaves the setting alone.
    if (blob_tag >= 0) bp_settings_set_int(settings, 7, blob_tag);
    space = bp_blob_space_create(64, bp_settings_get_blob_tag_length(settings));
    dir = bp_blob_sub_tree_directory(root.path() + "/", n);
  }
  ~SubTree() {
    // The tree was given pointers to the space, statistics, states and settings, so it goes before
    // them.
    close();
    bp_blob_space_destroy(space);
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
  void make() {
    error_stack* error = bp_blob_bplus_tree_create(log.log(), number, dir.c_str(), settings, states, statistics, space,
                                                   &integrity, Handler::call, &handler, &tree);
    ASSERT_EQ(error, nullptr) << text_of(error);
  }
  // Makes the record and opens it; the open's error.
  error_stack* open() {
    // A record that exists is used again; only close() makes the next open() start with a new one.
    if (tree == nullptr) make();
    return bp_blob_bplus_tree_open(tree, log.log());
  }
  void open_ok() {
    error_stack* error = open();
    ASSERT_EQ(error, nullptr) << text_of(error);
  }
  void close() {
    // Clearing the pointer makes a repeated close() harmless, which the destructor relies on when
    // a test has already closed the tree.
    if (tree != nullptr) bp_blob_bplus_tree_destroy(tree, log.log());
    tree = nullptr;
  }
  void reopen() {
    // Dropping the record forces the new one to take its contents from the directory, while
    // settings, states, statistics and space stay the same objects.
    close();
    open_ok();
  }

  // The blocklets get the offsets 0, 100, 200 and so on, the same as in list_of. The caller
  // destroys the header.
  bp_blob_header* header(uint32_t n, uint64_t blocklets = 0) {
    bp_blob_header* h = bp_blob_header_create(settings);
    std::vector<uint8_t> tag = tag_of(settings, n);
    bp_blob_header_set_tag(h, tag.data());
    for (uint64_t i = 0; i < blocklets; ++i) bp_blob_header_add_blocklet(h, i * 100, 0, 100, 100);
    return h;
  }
  // A BLOB n with the given records (blocklet counts); the first goes in
  // with the header.
  void insert(uint32_t n, const std::vector<uint64_t>& records) {
    // The header is built for all records at once, although only the first list is stored with it.
    // For {2, 3} it counts 5 blocklets, the first list holds entries 0 and 1, and the loop below
    // writes entries 2 to 4 at position 2.
    uint64_t total = 0;
    for (uint64_t r : records) total += r;
    bp_blob_header* h = header(n, total);
    bp_blob_blocklet_list* first = records.empty() ? nullptr : list_of(0, records[0]);
    bp_blob_store* store = nullptr;
    error_stack* error = bp_blob_bplus_tree_insert_blob(tree, h, first, log.log(), &store);
    ASSERT_EQ(error, nullptr) << text_of(error);
    uint64_t at = records.empty() ? 0 : records[0];
    for (size_t k = 1; k < records.size(); ++k) {
      bp_blob_blocklet_list* list = list_of(at, records[k]);
      error = bp_blob_store_write_blocklets(store, at, list, log.log());
      EXPECT_EQ(error, nullptr) << text_of(error);
      errstack_discard(error);
      bp_blob_blocklet_list_destroy(list);
      at += records[k];
    }
    bp_blob_store_close(store);
    if (first != nullptr) bp_blob_blocklet_list_destroy(first);
    bp_blob_header_destroy(h);
  }
  // Opens BLOB n through an iterator over its key (NULL when absent).
  bp_blob_store* find(uint32_t n) {
    std::vector<uint8_t> tag = tag_of(settings, n);
    bp_blob_bplus_tree_iterator* it = nullptr;
    error_stack* error = bp_blob_bplus_tree_iterator_create(tree, BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY,
                                                            BP_BLOB_BPLUS_TREE_ASCENDING, tag.data(), log.log(), &it);
    EXPECT_EQ(error, nullptr) << text_of(error);
    errstack_discard(error);
    // A failed creation has been reported above and leaves nothing to read or destroy.
    if (it == nullptr) return nullptr;
    bp_blob_store* store = nullptr;
    if (!bp_blob_bplus_tree_iterator_at_end(it)) {
      error = bp_blob_bplus_tree_iterator_open_blob(it, log.log(), &store);
      EXPECT_EQ(error, nullptr) << text_of(error);
      errstack_discard(error);
    }
    // Only the store outlives this method, and the caller has to close it.
    bp_blob_bplus_tree_iterator_destroy(it);
    return store;
  }
  // Every blocklet of BLOB n read record by record; the record sizes.
  std::vector<uint64_t> records_of(bp_blob_store* store, uint64_t* blocklets, bool* matches) {
    std::vector<uint64_t> sizes;
    *matches = true;
    uint64_t at = 0;
    bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(8, false);
    for (;;) {
      // A starting value that differs from the positions the tests use, so a read that leaves
      // first unset fails the comparison below.
      uint64_t first = 99;
      error_stack* error = bp_blob_store_read_blocklets(store, at, &first, log.log(), list);
      EXPECT_EQ(error, nullptr) << text_of(error);
      if (error != nullptr) {
        errstack_destroy(error);
        break;
      }
      const uint64_t n = bp_blob_blocklet_list_get_count(list);
      // An empty list marks the end of the records; at then holds the total number of blocklets
      // read.
      if (n == 0) break;
      EXPECT_EQ(first, at);
      // insert() numbers entries by position, so the record at position 2 with 3 entries must
      // equal list_of(2, 3).
      bp_blob_blocklet_list* expected = list_of(at, n);
      if (!bp_blob_blocklet_list_equal(list, expected)) *matches = false;
      bp_blob_blocklet_list_destroy(expected);
      sizes.push_back(n);
      at += n;
    }
    bp_blob_blocklet_list_destroy(list);
    *blocklets = at;
    return sizes;
  }
  // Keys' first two bytes as numbers, in index order.
  std::vector<uint32_t> blobs() {
    std::vector<uint32_t> out;
    bp_blob_bplus_tree_iterator* it = nullptr;
    error_stack* error = bp_blob_bplus_tree_iterator_create(tree, BP_BLOB_BPLUS_TREE_ITERATE_FIRST,
                                                            BP_BLOB_BPLUS_TREE_ASCENDING, nullptr, log.log(), &it);
    EXPECT_EQ(error, nullptr) << text_of(error);
    errstack_discard(error);
    while (it != nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
      const uint8_t* key = static_cast<const uint8_t*>(block_address(bp_blob_bplus_tree_iterator_get_key(it)));
      out.push_back(static_cast<uint32_t>(key[0]) << 8 | key[1]);
      error = bp_blob_bplus_tree_iterator_next(it, log.log());
      EXPECT_EQ(error, nullptr) << text_of(error);
      // The failure is already recorded; stopping here returns the keys gathered so far instead of
      // looping on a broken iterator.
      if (error != nullptr) {
        errstack_destroy(error);
        break;
      }
    }
    bp_blob_bplus_tree_iterator_destroy(it);
    return out;
  }
  // Matches a part of a message, so callers need not know its full wording.
  bool logged(const std::string& text) const {
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace blobtree_test
