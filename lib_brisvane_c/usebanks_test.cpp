/*
 * Drives the out-of-memory policy by making chosen allocations fail and then checking the log, the
 * recorded hook runs and the query functions. The hook is observed through a replaced run_program
 * that stores its arguments, while one test starts a real program. Settings live in a process-wide
 * package, so the fixture puts them back after each test. A last test covers the object pool's
 * growth, order and assertions.
 */
#include "lib_brisvane_c/usebanks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_mem.h"
#include "lib_brisvane_c/object_pool.h"

namespace {

class UsebanksTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
  void TearDown() override {
    // Limit, functions and planned failure are global and would otherwise carry over into the next
    // test.
    usebanks_set_reclaim_function(nullptr);
    usebanks_set_oom_function(usebanks_default_oom);
    usebanks_set_memory_limit(kMemNoLimit);
    mem_test_fail_allocation(0);
  }
};

std::vector<std::vector<std::string>> g_runs;
// Copies the words, since the argument array belongs to the hook text and is released when the
// package is finalised.
int record_run(char* const argv[]) {
  std::vector<std::string> words;
  for (int i = 0; argv[i] != nullptr; ++i) words.push_back(argv[i]);
  g_runs.push_back(words);
  return 3 << 8;  // exit status 3
}

int g_reclaims = 0;
bool reclaim_yes() {
  ++g_reclaims;
  return true;
}

// Re-reads BP_OOM_HOOK the way start-up does.
void restart_with_hook(const char* hook) {
  usebanks_finalise();
  if (hook != nullptr) {
    setenv("BP_OOM_HOOK", hook, 1);
  } else {
    unsetenv("BP_OOM_HOOK");
  }
  ASSERT_TRUE(usebanks_init(0, kMemNoLimit));
  // The package keeps its own copy by now, so the variable can go and a later restart will not
  // pick it up.
  unsetenv("BP_OOM_HOOK");
}

TEST_F(UsebanksTest, HookRunsWithoutShellAtPowersOfTwo) {
  // Nothing else may hold memory across a restart of the bank.
  errstack_package_finalise();
  huge_pool_finalise();
  restart_with_hook("/usr/bin/touch /tmp/x$(id);rm");
  g_runs.clear();
  g_reclaims = 0;
  usebanks_set_reclaim_function(reclaim_yes);
  // Replaces process start for the rest of this test, so the odd-looking command is recorded and
  // not executed.
  bv::low::ScopedOverride<decltype(bv_os_mem.run_program)> spawn(bv_os_mem.run_program, record_run);
  SyslogCapture cap;
  std::vector<size_t> runs_after;
  for (int event = 1; event <= 8; ++event) {
    mem_test_fail_allocation(1);
    void* p = mem_alloc(64);  // fails once, reclaim says retry, succeeds
    mem_free(p);
    runs_after.push_back(g_runs.size());
  }
  // Runs happen at events 1, 2, 4 and 8, so the total rises only there: 1, 2, 2, 3, 3, 3, 3, 4.
  EXPECT_EQ(runs_after, (std::vector<size_t>{1, 2, 2, 3, 3, 3, 3, 4}));
  EXPECT_EQ(g_reclaims, 8);
  ASSERT_FALSE(g_runs.empty());
  // Words go to the program as they are: no shell sees "$(id);rm".
  EXPECT_EQ(g_runs[0], (std::vector<std::string>{"/usr/bin/touch", "/tmp/x$(id);rm"}));
  EXPECT_EQ(cap.count_containing("Memory handler reclaiming memory. Reason: hard. Requested: 64 bytes."), 8u);
  EXPECT_EQ(cap.count_containing("OOM detected for count 4: running \"/usr/bin/touch /tmp/x$(id);rm\"."), 1u);
  EXPECT_EQ(cap.count_containing("which exited with signal 0 and return code 3."), 4u);
  // A limit-caused reclaim never runs the command.
  usebanks_set_memory_limit(mem_bank_bytes_in_use(mem_default_bank()) + 10);
  g_runs.clear();
  // A reclaim function is a plain function pointer, so the lambda cannot capture; a static
  // variable carries its count.
  static int limited = 0;
  limited = 0;
  usebanks_set_reclaim_function([] {
    // Lifting the limit inside the reclaim call is what lets the retry succeed.
    usebanks_set_memory_limit(kMemNoLimit);
    return ++limited == 1;
  });
  void* p = mem_alloc(64);
  mem_free(p);
  EXPECT_TRUE(g_runs.empty());
  EXPECT_EQ(usebanks_last_oom_reason(), kMemStatusLimit);
  EXPECT_STREQ(usebanks_last_oom_text(), "The application ran into its self-imposed memory limit.");
  // 64 bytes asked for plus a 16-byte header.
  EXPECT_EQ(usebanks_last_failed_request(), 80u);
  restart_with_hook(nullptr);
  errstack_package_init();
  huge_pool_init();
}

TEST_F(UsebanksTest, RealHookProgramRunsWithItsArguments) {
  char dir[] = "/tmp/vvoomXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // A shell would split this name at the semicolon and run the part in $( ). Finding a file with
  // exactly this name shows that the argument arrived untouched.
  std::string marker = std::string(dir) + "/ran;$(id)";
  char* argv[] = {const_cast<char*>("touch"), marker.data(), nullptr};
  int status = bv_os_mem.run_program(argv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
  unlink(marker.c_str());
  rmdir(dir);
}

TEST_F(UsebanksTest, FinalFailureReportsAndAsserts) {
  SyslogCapture cap;
  // With no reclaim function the first failure is not retried, so control goes on to the final
  // level and its report.
  mem_test_fail_allocation(1);
  EXPECT_BV_ASSERT(mem_alloc(128),
                   "Out of memory.\nThe machine ran out of memory. The application is within its memory budget.\n"
                   "Bytes allocated (malloc)  = ");
  EXPECT_EQ(cap.count_containing("Memory handler reclaiming memory. Reason: hard. Requested: 128 bytes."), 1u);
  EXPECT_GE(cap.count_containing("stacktrace_dmp("), 1u);
  // 128 bytes plus the 16-byte header, whereas the log line above shows the bare 128.
  EXPECT_EQ(usebanks_last_failed_request(), 144u);
}

TEST_F(UsebanksTest, ReserveAndLimitSettings) {
  uint64_t before = usebanks_bytes_allocated();
  EXPECT_TRUE(usebanks_set_reserve_size(65536));
  uint64_t with_reserve = usebanks_bytes_allocated();
  // The reserve is an ordinary bank block, so it costs its size and a 16-byte header.
  EXPECT_EQ(with_reserve - before, 65536u + 16);
  EXPECT_TRUE(usebanks_set_reserve_size(65536));
  EXPECT_EQ(usebanks_bytes_allocated(), with_reserve);
  EXPECT_FALSE(usebanks_reserve_absent());
  EXPECT_BV_ASSERT(usebanks_reserve_alloc(), "Reserve block is present.");
  usebanks_reserve_free();
  EXPECT_TRUE(usebanks_reserve_absent());
  EXPECT_TRUE(usebanks_set_reserve_size(0));
  usebanks_set_memory_limit(123456789);
  EXPECT_EQ(usebanks_get_memory_limit(), 123456789u);
  // Changes the bank's limit behind the package's back, leaving the package's copy at 123456789,
  // so the getter must assert.
  mem_set_limit(5);
  EXPECT_BV_ASSERT(usebanks_get_memory_limit(), "Memory limit mismatch between usebanks and mem_thin.");
  EXPECT_BV_ASSERT(usebanks_init(0, 0), "This package is already initialised.");
}

TEST(ObjectPool, GrowsByHundredAndPopsInReverse) {
  bv_test_core_init();
  object_pool* pool = object_pool_create(1);
  // Works out as 40 bytes and 8 for each slot: 48 for one slot, 120 for ten.
  EXPECT_EQ(object_pool_size_bytes(pool), 48u);
  int objects[102];
  for (int i = 0; i < 102; ++i) object_pool_put_object(pool, &objects[i]);
  // Capacity grows in steps of 100, from 1 to 101 to 201; the 102nd object forces the second step.
  EXPECT_EQ(pool->capacity, 201u);
  EXPECT_EQ(object_pool_count(pool), 102u);
  for (int i = 101; i >= 0; --i) {
    void* out = nullptr;
    object_pool_get_object(pool, &out);
    ASSERT_EQ(out, &objects[i]);
  }
  void* out = nullptr;
  EXPECT_BV_ASSERT(object_pool_get_object(pool, &out), "object_pool_get_object: Pool is empty.");
  EXPECT_BV_ASSERT(object_pool_put_object(pool, nullptr), "object_pool_put_object: Object is NULL.");
  object_pool_put_object(pool, &objects[0]);
  EXPECT_BV_ASSERT(object_pool_destroy(pool), "object_pool_destroy: Pool is not empty.");
  // The refused destroy leaves the pool usable, so it can be emptied and destroyed properly.
  object_pool_get_object(pool, &out);
  object_pool_destroy(pool);
  object_pool* ten = object_pool_create(10);
  EXPECT_EQ(object_pool_size_bytes(ten), 120u);
  object_pool_destroy(ten);
}

}  // namespace
