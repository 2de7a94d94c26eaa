// Test helper (tests only): a BLOB tree in a temporary directory with the
// pool objects it borrows, BLOBs stored to order and ways to damage a
// sub-tree while it is open.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace blob_tree_test {

// Consumes the error: the stack is destroyed here, so a caller must not touch it afterwards. A
// null error gives an empty string, which is why the tests compare with "" to mean success.
inline std::string text_of(error_stack* error) {
  if (error == nullptr) return "";
  std::string text = errstack_to_text(error, kErrstackSingleLine);
  errstack_destroy(error);
  return text;
}

// A log that work-queue threads may write to while the test reads it.
class SafeLog {
 public:
  // The callback gets this as its user pointer, so the object must stay at one address; that is
  // why copying is deleted. Registration happens in the constructor body, after mutex_ and
  // messages_ have been built, so the first message already finds both ready.
  SafeLog() : log_(log_create(nullptr, nullptr, nullptr)) {
    log_set_callback(log_, [](void* user, int level, const char*, const char*, const char*, const char*, unsigned,
                              const char* message) {
      auto* self = static_cast<SafeLog*>(user);
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->messages_.emplace_back(level, message);
    }, this);
  }
  // The log goes before the members it reports into: mutex_ and messages_ are destroyed only after
  // this body has run.
  ~SafeLog() { log_destroy(log_); }
  SafeLog(const SafeLog&) = delete;
  SafeLog& operator=(const SafeLog&) = delete;
  bv_log* log() const { return log_; }
  // Matches a substring, so an empty text matches whatever message is present. A negative level
  // accepts all levels; otherwise the level must be equal, not merely at least as high.
  bool has(const std::string& text, int level = -1) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& m : messages_)
      if (m.second.find(text) != std::string::npos && (level < 0 || m.first == level)) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    messages_.clear();
  }

 private:
  bv_log* log_;
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
};

class TreeInit : public ::testing::Environment {
 public:
  void SetUp() override {
    bv_file_test_init();
    bv_metrics_initialise();
  }
};
// An inline variable is one object across all translation units that include this header, so the
// environment is registered once. GoogleTest takes ownership of the pointer and deletes it.
inline ::testing::Environment* const kTreeInit = ::testing::AddGlobalTestEnvironment(new TreeInit);

// Owns the settings, states, statistics and queue that the tree borrows, so they must outlive it.
// The members are destroyed in reverse order after the destructor body, hence log and then root go
// last, when nothing uses the directory or the log any more.
struct Tree {
  TempDir root;
  SafeLog log;
  bp_settings_t* settings = bp_settings_create();
  bp_states* states = bp_states_create();
  bp_statistics_t* statistics = bp_statistics_create();
  bp_work_queue* queue = nullptr;
  bp_blob_tree* tree = nullptr;
  std::string dir;
  uint64_t width = 0;

  // maximum sub-trees; threads of the work queue (-1: no queue at all).
  explicit Tree(int64_t maximum = 4, int64_t threads = 2) {
    dir = root.path() + "/blobs/";
    // A window of 4 entries, so re-keys come early.
    bp_settings_set_int(settings, 54, 128);
    bp_settings_set_int(settings, 165, maximum);
    // A negative count is stored as 0 and leaves queue null, so the tree is then created without
    // one. A count of 0 still creates a queue.
    bp_settings_set_int(settings, 158, threads < 0 ? 0 : threads);
    width = bp_settings_get_blob_tag_length(settings);
    if (threads >= 0) {
      error_stack* error = bp_work_queue_create(settings, statistics, log.log(), &queue);
      // EXPECT is used because ASSERT returns from the function, which a constructor does not
      // allow.
      EXPECT_EQ(text_of(error), "");
    }
  }
  ~Tree() {
    // The tree is shut down first because it holds the queue, and the queue is terminated before
    // the statistics and settings it was created with are destroyed.
    close();
    if (queue != nullptr) {
      bp_work_queue_terminate(queue, log.log());
      bp_work_queue_destroy(queue);
    }
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
  void layout(uint32_t count) {
    ASSERT_EQ(text_of(bp_blob_tree_create_directories(dir.c_str(), count, settings, states, log.log(), statistics)),
              "");
  }
  // Returns the error text instead of failing, so a test can check a refused creation. It
  // overwrites the tree pointer, so an earlier tree has to be closed first.
  std::string create() {
    return text_of(bp_blob_tree_create(&tree, queue, false, log.log(), 0, dir.c_str(), settings, statistics, states,
                                       256));
  }
  void open() {
    ASSERT_EQ(create(), "");
    ASSERT_EQ(text_of(bp_blob_tree_open(tree)), "");
  }
  // Can be called repeatedly, and the destructor calls it again; a null tree is left alone. The
  // queue and directory stay, so open() can follow to test a reopen. EXPECT lets the shutdown go
  // ahead even when the wait for repairs fails.
  void close() {
    if (tree == nullptr) return;
    bp_blob_tree_stop_repairs(tree);
    EXPECT_TRUE(bp_blob_tree_wait_repairs(tree, 20000));
    bp_blob_tree_shutdown(tree);
    tree = nullptr;
  }
  // Eight upper-case hex digits and a trailing slash, so a file name can be appended directly: n =
  // 26 gives "0000001A/" below dir.
  std::string sub_tree_dir(uint32_t n) const {
    char name[16];
    std::snprintf(name, sizeof name, "%08X/", n);
    return dir + name;
  }
  // Suspends / resumes the work queue's steps.
  void throttle(int64_t percent) {
    bp_settings_set_int(settings, 159, percent);
    bp_work_queue_set_throttle(queue, log.log());
  }

  // The number sits in the first two bytes, high byte first, and the rest is filler: n = 258 gives
  // 01 02 A5 A5 and so on, which number_of() turns back into 258. Only the low 16 bits survive, so
  // numbers must stay below 65536 to remain distinct.
  std::vector<uint8_t> tag(uint32_t n) const {
    std::vector<uint8_t> t(width, 0xA5);
    t[0] = static_cast<uint8_t>(n >> 8);
    t[1] = static_cast<uint8_t>(n);
    return t;
  }
  static std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
      std::snprintf(two, sizeof two, "%02X", b);
      out += two;
    }
    return out;
  }
  static uint32_t number_of(const uint8_t* t) { return static_cast<uint32_t>(t[0]) << 8 | t[1]; }

  // A finished BLOB n of count blocklets of 100 bytes whose hashes carry
  // salt (another salt: another list of the same size).
  bp_blob* build(uint32_t n, uint32_t count, uint8_t salt = 0, bool* ok = nullptr) {
    bp_blob* b = nullptr;
    error_stack* error = bp_blob_tree_create_blob(tree, log.log(), 8, false, &b);
    if (ok != nullptr) *ok = error == nullptr;
    if (error != nullptr) {
      ADD_FAILURE() << text_of(error);
      return nullptr;
    }
    for (uint32_t i = 0; i < count; ++i) {
      // The hash depends on n, i and salt: n = 258, i = 3, salt = 7 gives 02 01 03 07 01 02 03 04,
      // at offset 300. Offsets and sizes ignore the salt, so two salts differ in hashes alone.
      uint8_t hash[8] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(i), salt, 1, 2, 3,
                         4};
      error = bp_blob_add_blocklet(b, i * 100ull, 10 + i, 0, hash, 8, 100, 100, 0, log.log());
      if (error != nullptr) {
        ADD_FAILURE() << text_of(error);
        break;
      }
    }
    bp_blob_set_flag(b, log.log(), BP_BLOB_FLAG_PARTIAL, false);
    std::vector<uint8_t> t = tag(n);
    bp_blob_set_tag(b, t.data());
    return b;
  }
  // Stores BLOB n; the store's error text.
  std::string store(uint32_t n, uint32_t count = 6, uint8_t salt = 0, bool compare = false,
                    const bp_blob_data_source* source = nullptr) {
    bp_blob* b = build(n, count, salt);
    if (b == nullptr) return "no BLOB";
    std::string error = text_of(bp_blob_tree_store_blob(tree, source, compare, b, BP_BLOB_LOCK_WRITE, log.log()));
    // The BLOB built here is destroyed whether or not the store succeeded; only the text leaves
    // the function.
    bp_blob_destroy(b);
    return error;
  }
  // Stores BLOB n into sub-tree k: the others are kept busy with a full
  // scan, which new BLOBs avoid.
  std::string store_in(uint32_t k, uint32_t n, uint32_t count = 6, uint8_t salt = 0) {
    std::vector<bp_blob_bplus_tree_iterator*> scans;
    const uint32_t total = bp_blob_tree_get_sub_tree_count(tree);
    for (uint32_t i = 0; i < total; ++i) {
      if (i == k) continue;
      bp_blob_bplus_tree_iterator* it = nullptr;
      error_stack* error = bp_blob_tree_open_sub_tree_scan(tree, log.log(), i, &it);
      // A sub-tree whose scan cannot be opened is passed over and its error dropped, so damaged
      // sub-trees do not stop the helper. The scans stay open until the store has returned, since
      // they are what steers the choice to k.
      if (error == nullptr) scans.push_back(it);
      errstack_discard(error);
    }
    std::string error = store(n, count, salt);
    for (auto* it : scans) bp_blob_bplus_tree_iterator_destroy(it);
    return error;
  }

  // Makes sub-tree n find itself corrupt: its index file goes and a verify
  // notices.
  void corrupt(uint32_t n) {
    // The file is moved out of the blobs directory but stays under root, so it vanishes from the
    // tree and is still removed with the temporary directory. The rename throws if the index does
    // not exist.
    std::filesystem::rename(sub_tree_dir(n) + "blob_index.dat", root.path() + "/lost_index.dat");
    errstack_discard(bp_blob_tree_verify(tree, false, log.log()));
  }

  // (tag number, sub-tree) of every BLOB the iterator returns; *error the
  // text of the error that ended the walk.
  std::vector<std::pair<uint32_t, uint32_t>> walk(bp_blob_iterator* it, std::string* error = nullptr) {
    // Takes over the iterator and destroys it on both ways out. A null BLOB without an error marks
    // the end. After an error the entries gathered so far are still returned; *error is written
    // only then, so it keeps its old value after a full walk.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (;;) {
      bp_blob* b = nullptr;
      error_stack* e = bp_blob_tree_iterator_next(it, log.log(), &b);
      if (e != nullptr) {
        std::string text = text_of(e);
        if (error != nullptr) *error = text;
        else ADD_FAILURE() << text;
        break;
      }
      if (b == nullptr) break;
      std::vector<uint8_t> t(width);
      bp_blob_get_tag(b, t.data());
      out.emplace_back(number_of(t.data()), bp_blob_get_sub_tree_number(b));
      bp_blob_destroy(b);
    }
    bp_blob_tree_iterator_destroy(it);
    return out;
  }
  std::vector<std::pair<uint32_t, uint32_t>> all() { return walk(bp_blob_tree_iterator_create(tree, nullptr, BP_BLOB_UNLOCKED)); }

  // Finds BLOB n (complete set unless partial); NULL when absent.
  bp_blob* find(uint32_t n, bool possibly_corrupt = false, std::string* error = nullptr, bool partial = false,
                bp_blob_lock_type lock = BP_BLOB_LOCK_READ, int32_t* code = nullptr) {
    std::vector<uint8_t> t = tag(n);
    bool differs = false;
    bp_blob* b = nullptr;
    error_stack* e = bp_blob_tree_find_blob(tree, t.data(), lock, possibly_corrupt,
                                            partial ? BP_BLOB_ITERATOR_PARTIAL : BP_BLOB_ITERATOR_COMPLETE_SET,
                                            log.log(), &differs, &b);
    // The code has to be read before text_of() destroys the stack. With an error pointer the
    // caller judges the text, which is empty on success; without one, an error fails the test.
    if (code != nullptr) *code = errstack_code_or_zero(e);
    std::string text = text_of(e);
    if (error != nullptr) *error = text;
    else EXPECT_EQ(text, "");
    return b;
  }
};

}  // namespace blob_tree_test
