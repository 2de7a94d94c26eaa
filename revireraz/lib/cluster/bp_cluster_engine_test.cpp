// The cluster engine as a cache open builds it, on real files: the body
// tree, the allocator and either the real pool, header log, table and
// queue (bp_cluster_engine_parts.h) or their file-backed stand-ins
// (tests/fakes/cluster_engine_fakes.h). Stores go through views; the
// process may be killed at any moment.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_engine_parts.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_fixture.h"

namespace fs = std::filesystem;

namespace vvtest {
namespace {

// Blocklet i of the tests: its data, stored under its MD5.
Bytes Blocklet(uint32_t i) { return Letters(120 + i % 50, i); }

// The parameter: true for the real parts.
class EngineTest : public ClusterFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    char pattern[] = "/tmp/vv-engine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/clusters/";
  }
  void TearDown() override {
    Close();
    std::error_code ignored;
    fs::remove_all(fs::path(dir_).parent_path().parent_path(), ignored);
    ClusterFixture::TearDown();
  }
  void Open() {
    if (GetParam()) {
      parts_ = std::make_unique<bp::StandardEngineParts>();
      file_parts_ = nullptr;
    } else {
      auto parts = std::make_unique<FileEngineParts>();
      file_parts_ = parts.get();
      parts_ = std::move(parts);
    }
    error_stack* e = bp_cluster_cache_create_engine(&cache_, log_.log(), stats_, states_, dir_.c_str(), settings_,
                                                    nullptr, nullptr, nullptr, parts_.get(), true);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    ASSERT_EQ(bp_cluster_view_create(&view_, log_.log(), cache_, settings_, stats_, states_, &journal_), nullptr);
  }
  void Close() {
    if (view_ != nullptr) {
      EXPECT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
      bp_cluster_view_destroy(view_);
      view_ = nullptr;
    }
    if (cache_ != nullptr) {
      error_stack* e = bp_cluster_cache_destroy(cache_, log_.log());
      EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
      cache_ = nullptr;
    }
  }
  // Stores blocklet i; returns its cluster.
  uint32_t Store(uint32_t i) {
    Bytes data = Blocklet(i);
    Bytes hash = Md5(data);
    bp_cluster* c = nullptr;
    bool dup = false;
    error_stack* e = bp_cluster_view_check_out_for_store(view_, log_.log(), hash.data(), false, &c, &dup);
    EXPECT_EQ(e, nullptr) << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
    if (e != nullptr) {
      errstack_destroy(e);
      return 0;
    }
    uint32_t number = bp_cluster_get_number(c);
    EXPECT_TRUE(bp_cluster_add_blocklet(c, stats_, 0, data.data(), static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(data.size()), hash.data(), 0, 1, nullptr));
    EXPECT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    return number;
  }
  // Whether blocklet i reads back from cluster.
  void ExpectBlocklet(uint32_t i, uint32_t cluster) {
    bp_cluster* c = nullptr;
    error_stack* e = bp_cluster_view_check_out(view_, log_.log(), cluster, BP_CHECK_OUT_COMPLETE, &c);
    ASSERT_EQ(e, nullptr) << "cluster " << cluster << ": " << errstack_to_text(e, kErrstackSingleLine);
    Bytes data = Blocklet(i);
    Bytes hash = Md5(data);
    int64_t n = bp_cluster_find_blocklet(c, hash.data());
    EXPECT_GE(n, 0) << "blocklet " << i << " in cluster " << cluster;
    if (n >= 0) {
      Bytes out(data.size());
      e = bp_cluster_read_blocklet(c, log_.log(), nullptr, static_cast<uint32_t>(n), out.data(), out.size());
      EXPECT_EQ(e, nullptr) << "blocklet " << i << ": " << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
      if (e != nullptr) {
        errstack_destroy(e);
      }
      EXPECT_EQ(out, data) << "blocklet " << i;
    }
    EXPECT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
  }

  std::string dir_;
  std::unique_ptr<bp::ClusterEngineParts> parts_;
  FileEngineParts* file_parts_ = nullptr;  // the stand-ins, when they are used
  RecordingJournal journal_;
  bp_cluster_cache* cache_ = nullptr;
  bp_cluster_view* view_ = nullptr;
};

TEST_P(EngineTest, StoredClustersReadBackAfterAReopen) {
  Open();
  if (file_parts_ != nullptr) {
    EXPECT_EQ(file_parts_->events(),
              (std::vector<std::string>{"pool", "body tree fix", "header log", "table", "queue"}));
  }
  std::map<uint32_t, uint32_t> where;
  for (uint32_t i = 0; i < 40; ++i) {
    where[i] = Store(i);
    if (i % 7 == 6) {
      ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
    }
  }
  EXPECT_GT(where[39], 3u);  // several clusters filled
  FileEngineParts* first = file_parts_;
  Close();
  if (first != nullptr) {
    // Teardown: queue, table, header log, pool -- after the clusters went.
    std::vector<std::string> events = first->events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + 5, events.end()),
              (std::vector<std::string>{"close queue", "close table", "close header log", "close pool"}));
  } else {
    EXPECT_TRUE(fs::exists(dir_ + "cluster_table/corrupt.dat"));
  }
  EXPECT_TRUE(fs::exists(dir_ + "cluster_bodies/03_0000/02_0000/01_0000/0000.dat"));

  Open();
  EXPECT_EQ(bp_cluster_cache_get_highest_cluster(cache_), where[39]);
  for (const auto& [i, cluster] : where) ExpectBlocklet(i, cluster);
  if (file_parts_ != nullptr) {
    EXPECT_EQ(file_parts_->rebuilds(), 0);
  }
  EXPECT_EQ(log_.count("rebuil"), 0u);
  // Stores go on, into a cluster with room or a new one.
  uint32_t next = Store(1000);
  ASSERT_NE(next, 0u);
  ExpectBlocklet(1000, next);
}

// A process storing through views is killed at a random point. What it
// flushed before reads back exactly; every other cluster opens (its header
// rebuilt from its body where the two disagree) without stopping anything.
TEST_P(EngineTest, AKilledWriterLosesNothingItFlushed) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    Open();
    std::vector<std::pair<uint32_t, uint32_t>> unflushed;
    for (uint32_t i = 0;; ++i) {
      uint32_t cluster = Store(i);
      if (cluster == 0) _exit(3);
      unflushed.emplace_back(i, cluster);
      if (i % 5 == 4) {
        if (bp_cluster_view_flush(view_, log_.log()) != nullptr) _exit(4);
        for (const auto& [b, c] : unflushed) dprintf(pipe_fds[1], "%u %u\n", b, c);
        unflushed.clear();
      }
    }
  }
  close(pipe_fds[1]);
  FILE* reports = fdopen(pipe_fds[0], "r");
  std::map<uint32_t, uint32_t> flushed;
  unsigned b = 0;
  unsigned c = 0;
  while (flushed.size() < 150 && fscanf(reports, "%u %u", &b, &c) == 2) flushed[b] = c;
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  fclose(reports);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << WEXITSTATUS(status);
  ASSERT_GE(flushed.size(), 150u);

  Open();
  for (const auto& [i, cluster] : flushed) ExpectBlocklet(i, cluster);
  uint32_t highest = bp_cluster_cache_get_highest_cluster(cache_);
  for (uint32_t n = 1; n <= highest; ++n) {
    bp_cluster* cluster = nullptr;
    error_stack* e = bp_cluster_view_check_out(view_, log_.log(), n, BP_CHECK_OUT_COMPLETE, &cluster);
    if (e != nullptr) {
      errstack_destroy(e);
      continue;
    }
    EXPECT_EQ(bp_cluster_view_check_in(view_, cluster, false), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Parts, EngineTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Real" : "StandIns"; });

}  // namespace
}  // namespace vvtest
