// Connection slots taken and given back by many connection threads at once
// (also run under ThreadSanitizer).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/linemac.h"
#include "revireraz/lib/admin/bp_config.h"

namespace {

// Each member allows 4 connections, 8 together, but their parent allows only 6. The test starts
// four threads per member, each holding at most one slot, so it is the limit of top that the
// threads compete for.
constexpr const char* kFile =
    "=====(BeginRevirerazServerConfigV1)=====\n"
    "-----(BeginMasterServer)-----\n"
    "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /tmp/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\n"
    "-----(EndMasterServer)-----\n"
    "-----(BeginDefaultSettings)-----\n"
    "Enabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\nCompression *\nBPRootDir /pool/\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\nSecurity SHA-AES:x\n"
    "-----(EndDefaultSettings)-----\n"
    "-----(BeginVirtualServer)-----\nID top\nDesc Top\nMaxClients 6\n-----(EndVirtualServer)-----\n"
    "-----(BeginVirtualServer)-----\nID left\nDesc L\nMemberOf top\nMaxClients 4\n-----(EndVirtualServer)-----\n"
    "-----(BeginVirtualServer)-----\nID right\nDesc R\nMemberOf top\nMaxClients 4\n-----(EndVirtualServer)-----\n"
    "=====(EndRevirerazServerConfigV1)=====\n";

TEST(ConfigSlotsThreads, LimitsHoldUnderContention) {
  bv_test_core_init();
  char pattern[] = "/tmp/bp_config_thread_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/config.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << kFile;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  linemac* macros = lm_create();
  bp_config_t* config = nullptr;
  error_stack* es = bp_config_load(path.c_str(), macros, &config);
  ASSERT_EQ(es, nullptr) << errstack_to_text(es, 2);
  bp_vserver_t* top = bp_config_find_vserver(config, "top");
  bp_vserver_t* members[2] = {bp_config_find_vserver(config, "left"), bp_config_find_vserver(config, "right")};

  std::atomic<int> held_top{0}, over{0}, granted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      bp_vserver_t* mine = members[t % 2];
      for (int i = 0; i < 300; ++i) {
        error_stack* e = bp_config_vserver_acquire(config, mine, nullptr);
        if (e != nullptr) {
          EXPECT_EQ(errstack_code(e), 10019);
          errstack_destroy(e);
          refused.fetch_add(1);
          // A refused thread holds no slot, so it must skip the release as well.
          continue;
        }
        granted.fetch_add(1);
        // fetch_add returns the value before the addition, so a seventh holder sees 6 + 1 > 6 and
        // is counted. Adding after the acquire and subtracting before the release keeps held_top
        // from exceeding the slots really taken, so a correct limit raises no false alarm.
        if (held_top.fetch_add(1) + 1 > 6) over.fetch_add(1);
        std::this_thread::yield();
        held_top.fetch_sub(1);
        bp_config_vserver_release(config, mine);
        // The counts are taken while other threads acquire and release, so this reading is part of
        // the contention too. Each element is cleared before the array holding it is destroyed.
        bv_array* counts = bp_config_connection_counts(config);
        for (uint64_t k = 0; k < array_get_length(counts); ++k)
          bp_vserver_count_clear(static_cast<bp_vserver_count_t*>(bv_array_element(counts, k)));
        bv_array_destroy(counts);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(granted.load() + refused.load(), 8 * 300);
  // Without this, a run in which every acquire was refused would pass.
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(top->connection_count, 0u);
  EXPECT_LE(top->high_watermark, 6u);
  for (bp_vserver_t* m : members) {
    EXPECT_EQ(m->connection_count, 0u);
    EXPECT_LE(m->high_watermark, 4u);
  }
  bp_config_destroy(config);
  lm_destroy(macros);
  std::string rm = std::string("rm -rf ") + pattern;
  ASSERT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
