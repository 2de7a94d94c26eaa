// Parallel load of the index cycles: the thread count from the key/value
// parameter or 4 x IndexFileCount, a failed cycle, and a loaded index.
#include <cerrno>
#include <fstream>

#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_object_test_util.h"

namespace {

using namespace bp_index_test;

// Runs the parallel load under different key/value parameters and counts the loaded cycles
// afterwards. The parameters belong to the process rather than to the fixture, so they have to be
// emptied after each test.
class IndexLoadTest : public IndexObjectTest {
 protected:
  void TearDown() override {
    // Loading an empty file drops load_threads. Left in place, it would take precedence over 4 x
    // IndexFileCount in a later test of the same process.
    parameters("");
    IndexObjectTest::TearDown();
  }
  // Replaces the key/value parameters with the given file content.
  void parameters(const std::string& content) {
    std::string path = *dir_ / "parameters.ini";
    std::ofstream(path) << content;
    // load_file reports a failure by throwing, unlike the bp_index calls, which return an error
    // stack.
    try {
      bv::kvparam::load_file(path.c_str());
    } catch (bv::ErrorStack& e) {
      ADD_FAILURE() << take_error(e.release());
    }
  }
  // Reads each cycle's loaded flag under that cycle's own lock and adds 1 for each one that is
  // set.
  size_t loaded_cycles() {
    size_t n = 0;
    for (uint32_t c = 0; c < bp_index_get_cycle_count(index_); ++c) {
      bp_cycle_lock lock{};
      bp_index_lock_cycle_number(index_, c, &lock);
      n += bp_cycle_cache_is_loaded(bp_cycle_lock_get_cache(&lock));
      bp_index_unlock_cycle(index_, log(), &lock);
    }
    return n;
  }
};

TEST_F(IndexLoadTest, ThreadCountComesFromTheParameterOrFourPerIndexFile) {
  set(bp_index_setting::kCycleSize, 8192);
  set(kSettingIndexFileCount, 2);
  // With IndexFileCount 2 the fallback is 4 * 2 = 8 threads. A missing parameter falls back
  // silently, while 0 (below the minimum of 1) and "many" (no integer) fall back with a warning.
  struct Case {
    const char* parameters;
    const char* progress;
    bool warned;
  } cases[] = {
      {"", "Loading blocklet index (with 8 threads)...", false},
      {"[blocklet_index]\nload_threads = 3\n", "Loading blocklet index (with 3 threads)...", false},
      {"[blocklet_index]\nload_threads = 16\n", "Loading blocklet index (with 16 threads)...", false},
      {"[blocklet_index]\nload_threads = 0\n", "Loading blocklet index (with 8 threads)...", true},
      {"[blocklet_index]\nload_threads = many\n", "Loading blocklet index (with 8 threads)...", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    // A loaded index would return at once, so every case opens a new one. The first pass has no
    // index yet and closes nothing.
    close_index();
    parameters(c.parameters);
    open_index(6, BP_INDEX_CACHE_MEMORY);
    // The log keeps the lines of earlier cases, so both counts are taken before the load and
    // compared as differences.
    size_t warnings = logged_at(LOG_WARNING, "Failed to parse a valid index load thread count. Defaulting to 8 threads.");
    size_t reports = logged_at(LOG_NOTICE, c.progress);
    EXPECT_FALSE(bp_index_is_loaded(index_));
    ASSERT_EQ(take_error(bp_index_load_cycles(index_, log(), nullptr)), "");
    EXPECT_TRUE(bp_index_is_loaded(index_));
    // With 16 threads and 6 cycles, the threads that draw a number of 6 or more leave without
    // loading anything.
    EXPECT_EQ(loaded_cycles(), 6u);
    EXPECT_EQ(logged_at(LOG_NOTICE, c.progress), reports + 1);
    EXPECT_EQ(logged_at(LOG_WARNING, "Failed to parse a valid index load thread count. Defaulting to 8 threads."),
              warnings + (c.warned ? 1 : 0));
  }
}

TEST_F(IndexLoadTest, ALoadedIndexReturnsAtOnce) {
  open_index(2, BP_INDEX_CACHE_MEMORY);
  ASSERT_EQ(take_error(bp_index_load_cycles(index_, log(), nullptr)), "");
  size_t reports = logged("Loading blocklet index");
  // The second call returns before it creates a progress report, so no new line may appear.
  ASSERT_EQ(take_error(bp_index_load_cycles(index_, log(), nullptr)), "");
  EXPECT_EQ(logged("Loading blocklet index"), reports);
}

TEST_F(IndexLoadTest, AFailedCycleIsReturnedAndTheOthersStillLoad) {
  set(bp_index_setting::kCycleSize, 8192);
  parameters("[blocklet_index]\nload_threads = 3\n");
  open_index(8, BP_INDEX_CACHE_MEMORY);
  array()->fail_block_reads(5, EIO);
  std::string error = take_error(bp_index_load_cycles(index_, log(), nullptr));
  EXPECT_NE(error.find("Error reading block 5"), std::string::npos) << error;
  EXPECT_FALSE(bp_index_is_loaded(index_));
  // The thread that meets the failure stops, and the other two draw the remaining numbers: 8 - 1 =
  // 7.
  EXPECT_EQ(loaded_cycles(), 7u);
  EXPECT_EQ(logged_at(LOG_NOTICE, "Loading blocklet index (with 3 threads) failed"), 1u);
  array()->fail_block_reads(0, 0);
}

TEST_F(IndexLoadTest, TheHelpTextIsRegistered) {
  rope* text = rope_create(0);
  o_stream* os = os_create();
  os_att_rope(os, text);
  bv::kvparam::print_docs(os);
  os_destroy(os);
  // The string copies the rope's bytes, so the rope can be destroyed before the text is checked.
  std::string docs(rope_data_const(text), rope_length(text));
  rope_destroy(text);
  EXPECT_NE(docs.find("Blocklet Index Configuration (blocklet_index section)\n"
                      "-----------------------------------------------------\n"
                      "load_threads\n"
                      "  The number of threads to use when loading the index.\n"),
            std::string::npos)
      << docs;
}

}  // namespace
