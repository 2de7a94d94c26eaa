// The blocklet extractor on real threads: the worker count following its
// parameter while jobs run, jobs of one and of many records, the first
// failure of a job, jobs handed back to their callers when the workers go,
// start failures, and real blocklets taken out of a cluster body through
// the cluster cache's port. Runs under ThreadSanitizer in CI.
#include "revireraz/lib/pipeline/bp_blocklet_extractor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_fixture.h"

namespace {

using namespace std::chrono_literals;
using vvtest::Bytes;

const uint64_t kHardware = std::thread::hardware_concurrency();

// Replaces the process's parameters with the given text (an empty text
// leaves the extractor's parameter unset).
void SetParameters(const std::string& text) {
  std::string path = testing::TempDir() + "extractor_params_" + std::to_string(getpid()) + ".ini";
  {
    std::ofstream f(path);
    f << text;
  }
  error_stack* e = bv_kvparam_load_file(path.c_str());
  ASSERT_EQ(e, nullptr);
  unlink(path.c_str());
}

void SetThreads(uint64_t n) { SetParameters("[blocklet_extractor]\nthread_count = " + std::to_string(n) + "\n"); }

// A copy that writes the record's blocklet number into every destination
// byte and notes which context did it. Records with blocklet number in
// fail_ are refused; those in gate_ wait until opened.
class FakeCopy : public bp::BlockletCopy {
 public:
  error_stack* copy(bp_cluster_context* context, bp_cluster_data_request* records, uint64_t count) const override {
    for (uint64_t i = 0; i < count; ++i) {
      bp_cluster_data_request& r = records[i];
      {
        std::unique_lock<std::mutex> hold(mutex_);
        ++attempts_;
        contexts_.insert(context);
        if (gate_.count(r.blocklet) != 0) {
          ++waiting_;
          changed_.notify_all();
          changed_.wait_for(hold, 20s, [&] { return gate_.count(r.blocklet) == 0; });
          --waiting_;
        }
        if (fail_.count(r.blocklet) != 0)
          return errstack_create(6, "Blocklet %u is corrupt.", static_cast<unsigned>(r.blocklet));
      }
      std::fill(r.destination, r.destination + r.destination_size, static_cast<uint8_t>(r.blocklet));
      r.length = static_cast<uint32_t>(r.destination_size);
    }
    return nullptr;
  }
  void Gate(uint32_t blocklet) {
    std::lock_guard<std::mutex> hold(mutex_);
    gate_.insert(blocklet);
  }
  void Open(uint32_t blocklet) {
    std::lock_guard<std::mutex> hold(mutex_);
    gate_.erase(blocklet);
    changed_.notify_all();
  }
  void Fail(uint32_t blocklet) {
    std::lock_guard<std::mutex> hold(mutex_);
    fail_.insert(blocklet);
  }
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 20s, [&] { return waiting_ >= n; });
  }
  std::set<bp_cluster_context*> contexts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return contexts_;
  }
  int attempts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return attempts_;
  }
  void ClearContexts() {
    std::lock_guard<std::mutex> hold(mutex_);
    contexts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::set<bp_cluster_context*> contexts_;
  mutable int attempts_ = 0;
  mutable int waiting_ = 0;
  std::set<uint32_t> gate_;
  std::set<uint32_t> fail_;
};

// Records 0 .. n-1 with 8-byte destinations.
struct Records {
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;
  explicit Records(uint64_t n) : requests(n), data(n * 8) {
    for (uint64_t i = 0; i < n; ++i) {
      requests[i].destination = data.data() + i * 8;
      requests[i].destination_size = 8;
      requests[i].blocklet = static_cast<uint32_t>(i);
    }
  }
  // The records in [first, first + count) hold their numbers; the others
  // are untouched.
  bool Copied(uint64_t first, uint64_t count) const {
    for (uint64_t i = 0; i < requests.size(); ++i) {
      bool in = i >= first && i < first + count;
      for (int b = 0; b < 8; ++b)
        if (data[i * 8 + b] != (in ? static_cast<uint8_t>(i) : 0)) return false;
    }
    return true;
  }
  std::vector<bp_cluster_data_request> requests;
  Bytes data;
};

class BlockletExtractorTest : public vvtest::ClusterFixture {
 protected:
  void SetUp() override {
    vvtest::ClusterFixture::SetUp();
    SetParameters("");
  }
  void TearDown() override {
    if (extractor_ != nullptr) bp_blocklet_extractor_destroy(extractor_);
    SetParameters("");
    vvtest::ClusterFixture::TearDown();
  }
  void Create() { ASSERT_EQ(bp_blocklet_extractor_create(log_.log(), settings_, &extractor_), nullptr); }
  error_stack* GetData(Records& r, uint64_t first, uint64_t count, bp_cluster_context* context = nullptr) {
    return bp_blocklet_extractor_get_data(extractor_, log_.log(), copy_, context, r.requests.data(),
                                          r.requests.size(), first, count);
  }
  uint64_t Threads() { return bp_blocklet_extractor_thread_count(extractor_); }

  vvtest::LogCapture log_;
  FakeCopy copy_;
  bp_blocklet_extractor* extractor_ = nullptr;
};

TEST_F(BlockletExtractorTest, WorkerCountFollowsTheParameter) {
  // Unset: as many workers as hardware threads, nothing logged.
  Create();
  EXPECT_EQ(Threads(), kHardware);
  EXPECT_EQ(log_.count("thread count"), 0u);

  SetThreads(0);
  EXPECT_EQ(Threads(), 0u);
  EXPECT_EQ(log_.count("Blocklet extractor thread count changed from " + std::to_string(kHardware) + " to 0."), 1u);
  // No workers: the caller copies, with its own context.
  bp_cluster_context* mine = reinterpret_cast<bp_cluster_context*>(0x1234);
  Records r(10);
  ASSERT_EQ(GetData(r, 2, 5, mine), nullptr);
  EXPECT_TRUE(r.Copied(2, 5));
  EXPECT_EQ(copy_.contexts(), std::set<bp_cluster_context*>{mine});

  SetThreads(4);
  EXPECT_EQ(Threads(), 4u);
  EXPECT_EQ(log_.messages(5).back(), "Blocklet extractor thread count changed from 0 to 4.");
  SetThreads(2);
  EXPECT_EQ(Threads(), 2u);
  EXPECT_EQ(log_.messages(5).back(), "Blocklet extractor thread count changed from 4 to 2.");

  // Unreadable: logged at warning level, hardware threads used.
  log_.clear();
  SetParameters("[blocklet_extractor]\nthread_count = many\n");
  EXPECT_EQ(Threads(), kHardware);
  EXPECT_EQ(log_.count("Unable to determine new blocklet extractor thread count."), 1u);
  EXPECT_EQ(log_.messages(6).size(), 1u);
  SetParameters("[blocklet_extractor]\nthread_count = -1\n");
  EXPECT_EQ(Threads(), kHardware);
  EXPECT_EQ(log_.count("Unable to determine new blocklet extractor thread count."), 2u);
}

TEST_F(BlockletExtractorTest, JobsOfOneAndOfManyRecords) {
  SetThreads(4);
  Create();
  bp_cluster_context* mine = reinterpret_cast<bp_cluster_context*>(0x1234);
  // One hand-out: a caller with a context copies it itself; without one,
  // a worker does. Workers just started look at the list once before they
  // first wait: they are given time to reach the wait, so that only the
  // workers a job wakes can take part.
  std::this_thread::sleep_for(200ms);
  Records one(3);
  ASSERT_EQ(GetData(one, 1, 1, mine), nullptr);
  EXPECT_TRUE(one.Copied(1, 1));
  EXPECT_EQ(copy_.contexts(), std::set<bp_cluster_context*>{mine});
  // Two hand-outs are not worth a worker's wake-up: the caller copies both.
  copy_.ClearContexts();
  Records two(70);
  ASSERT_EQ(GetData(two, 4, 64, mine), nullptr);
  EXPECT_TRUE(two.Copied(4, 64));
  EXPECT_EQ(copy_.contexts(), std::set<bp_cluster_context*>{mine});
  copy_.ClearContexts();
  Records other(3);
  ASSERT_EQ(GetData(other, 0, 3), nullptr);
  EXPECT_TRUE(other.Copied(0, 3));
  ASSERT_EQ(copy_.contexts().size(), 1u);
  EXPECT_EQ(copy_.contexts().count(nullptr), 0u);  // a worker did it

  // A long job is spread: four copiers hold one gated record each until
  // all four are inside at once; with a context the caller and three
  // workers, so the caller must be among them. Copiers take up to
  // thirty-two records at a time, so the gated ones are thirty-two apart.
  for (bp_cluster_context* caller : {static_cast<bp_cluster_context*>(nullptr), mine}) {
    SCOPED_TRACE(caller == nullptr ? "caller without a context" : "caller with a context");
    SetThreads(caller == nullptr ? 4 : 3);
    copy_.ClearContexts();
    Records many(1000);
    for (uint32_t b = 0; b < 4; ++b) copy_.Gate(32 * b);
    std::thread opener([&] {
      EXPECT_TRUE(copy_.WaitForWaiting(4));
      for (uint32_t b = 0; b < 4; ++b) copy_.Open(32 * b);
    });
    ASSERT_EQ(GetData(many, 0, 1000, caller), nullptr);
    opener.join();
    EXPECT_TRUE(many.Copied(0, 1000));
    EXPECT_GE(copy_.contexts().size(), 4u);
    EXPECT_EQ(copy_.contexts().count(mine), caller == mine ? 1u : 0u);
    EXPECT_EQ(copy_.contexts().count(nullptr), 0u);
  }

  // The caller's own failure ends the job as a worker's does.
  copy_.Fail(3);
  Records failing(8);
  error_stack* e = GetData(failing, 0, 8, mine);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(errstack_line(e, 0)), "Blocklet 3 is corrupt.");
  errstack_destroy(e);
  EXPECT_TRUE(failing.Copied(0, 3));

  // An empty job returns at once; one past the array is a caller's bug.
  Records none(2);
  EXPECT_EQ(GetData(none, 2, 0), nullptr);
  EXPECT_BV_ASSERT(GetData(none, 1, 2), "Expect at least 1 + 2 copy blocklets, have 2.");
}

TEST_F(BlockletExtractorTest, FirstFailureEndsTheJob) {
  SetThreads(4);
  Create();
  copy_.Fail(10);
  copy_.Fail(11);
  Records r(1000);
  error_stack* e = GetData(r, 0, 1000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  std::string line = errstack_line(e, 0);
  EXPECT_TRUE(line == "Blocklet 10 is corrupt." || line == "Blocklet 11 is corrupt.") << line;
  errstack_destroy(e);

  // One worker: after the failure no record is handed out.
  SetThreads(1);
  int before = copy_.attempts();
  Records one(1000);
  e = GetData(one, 0, 1000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(errstack_line(e, 0)), "Blocklet 10 is corrupt.");
  errstack_destroy(e);
  EXPECT_EQ(copy_.attempts() - before, 11);
  EXPECT_TRUE(one.Copied(0, 10));

  // With no workers the caller's copy fails the same way.
  SetThreads(0);
  Records s(20);
  e = GetData(s, 0, 20);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(errstack_line(e, 0)), "Blocklet 10 is corrupt.");
  errstack_destroy(e);
}

TEST_F(BlockletExtractorTest, LoweringToZeroHandsQueuedJobsBackToTheirCallers) {
  SetThreads(1);
  Create();
  // The one worker is held on record 0 of job A; job B queues behind it.
  copy_.Gate(0);
  Records a(50), b(50);
  std::atomic<bool> b_done{false};
  std::thread first([&] { EXPECT_EQ(GetData(a, 0, 50), nullptr); });
  ASSERT_TRUE(copy_.WaitForWaiting(1));
  std::thread second([&] {
    EXPECT_EQ(GetData(b, 1, 49), nullptr);
    b_done = true;
  });
  // Lowering waits for the held worker, but B is failed back at once and
  // its caller copies it itself.
  std::thread lower([&] { SetThreads(0); });
  for (int i = 0; i < 2000 && !b_done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(b_done);
  copy_.Open(0);
  lower.join();
  first.join();
  second.join();
  EXPECT_TRUE(a.Copied(0, 50));
  EXPECT_TRUE(b.Copied(1, 49));
  EXPECT_EQ(Threads(), 0u);

  // Back up with jobs running: nothing lost.
  SetThreads(3);
  std::vector<std::thread> callers;
  std::vector<std::unique_ptr<Records>> rs;
  for (int t = 0; t < 6; ++t) rs.push_back(std::make_unique<Records>(64));
  for (int t = 0; t < 6; ++t) callers.emplace_back([&, t] { EXPECT_EQ(GetData(*rs[t], 0, 64), nullptr); });
  SetThreads(0);
  SetThreads(2);
  for (auto& c : callers) c.join();
  for (auto& x : rs) EXPECT_TRUE(x->Copied(0, 64));
}

TEST_F(BlockletExtractorTest, AWorkerThatCannotStartIsLoggedAndTheOthersKept) {
  SetThreads(0);
  Create();
  static std::atomic<int> calls;
  calls = 0;
  {
    bv::low::ScopedOverride<decltype(bv_os_thread.create)> fail_third(
        bv_os_thread.create, [](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
          return ++calls == 3 ? EAGAIN : pthread_create(t, a, f, arg);
        });
    SetThreads(4);
  }
  EXPECT_EQ(Threads(), 2u);
  std::vector<std::string> errors = log_.messages(7);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Failed to increase blocklet extractor thread count from 0 to 4."), std::string::npos);
  EXPECT_EQ(log_.messages(5).back(), "Blocklet extractor thread count changed from 0 to 2.");
  Records r(100);
  ASSERT_EQ(GetData(r, 0, 100), nullptr);
  EXPECT_TRUE(r.Copied(0, 100));
}

void AppendTo(void* context, const void* bytes, uint64_t length) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), length);
}

TEST_F(BlockletExtractorTest, HelpText) {
  std::string text;
  o_stream* os = os_create();
  os_att(os, &text, AppendTo, nullptr);
  bp_blocklet_extractor_print_help(os);
  os_destroy(os);
  EXPECT_EQ(text,
            "Blocklet Extractor Configuration (blocklet_extractor section)\n"
            "-------------------------------------------------------------\n"
            "thread_count\n"
            "  The number of threads to use when extracting blocklet data from cluster\n"
            "  body data after disk read I/O has taken place. By default, this is the\n"
            "  number of concurrently executing CPU threads supported on this system.\n"
            "  Pass zero to disable threads.\n");
  // 61 dashes under the title.
  EXPECT_EQ(text.find('\n', 62) - 62, 61u);

  // Registered with the parameters' documentation.
  std::string docs;
  os = os_create();
  os_att(os, &docs, AppendTo, nullptr);
  bv_kvparam_print_docs(os);
  os_destroy(os);
  EXPECT_NE(docs.find("Blocklet Extractor Configuration (blocklet_extractor section)"), std::string::npos);
}

// Real blocklets out of a real cluster body, through the port the cluster
// cache calls, with the workers on and off.
TEST_F(BlockletExtractorTest, PortCopiesCheckedBlockletsOutOfABody) {
  bp_cluster* c = NewCluster(7);
  std::vector<Bytes> blocklets;
  for (uint8_t s = 1; s <= 5; ++s) {
    Bytes d = vvtest::Periodic(100 + s * 10, s);
    AddData(c, d, 1);
    blocklets.push_back(d);
  }
  const uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  uint64_t body_length = bp_cluster_get_used_end(c);

  for (uint64_t threads : {0u, 3u}) {
    SCOPED_TRACE(threads);
    SetThreads(threads);
    if (extractor_ == nullptr) Create();
    std::vector<Bytes> out(5, Bytes(200));
    std::vector<bp_cluster_data_request> requests(5);
    for (uint32_t i = 0; i < 5; ++i) {
      requests[i].destination = out[i].data();
      requests[i].destination_size = out[i].size();
      requests[i].blocklet = 4 - i;  // any order
    }
    bp::BlockletExtractor* port = bp_blocklet_extractor_port(extractor_);
    ASSERT_EQ(port->extract(log_.log(), c, body, 0, body_length, requests.data(), 5, nullptr), nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_EQ(requests[i].length, blocklets[4 - i].size());
      EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + requests[i].length), blocklets[4 - i]);
    }
  }

  // A damaged blocklet is the job's error: corrupt data, code 6.
  Bytes damaged(body, body + body_length);
  damaged[4 + 3] ^= 0x40;  // inside the first blocklet's bytes
  std::vector<Bytes> out(5, Bytes(200));
  std::vector<bp_cluster_data_request> requests(5);
  for (uint32_t i = 0; i < 5; ++i) {
    requests[i].destination = out[i].data();
    requests[i].destination_size = out[i].size();
    requests[i].blocklet = i;
  }
  error_stack* e = bp_blocklet_extractor_port(extractor_)->extract(log_.log(), c, damaged.data(), 0, body_length,
                                                                  requests.data(), 5, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  EXPECT_EQ(std::string(errstack_line(e, errstack_line_count(e) - 1)), "BLOB or blocklet data is missing or corrupt.");
  errstack_destroy(e);
}

}  // namespace
