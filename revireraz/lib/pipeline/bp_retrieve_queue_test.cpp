// The retrieve queue on real worker threads, with the pool's cluster read
// faked: clusters read at once, a job ended by its first failure, job
// numbers, pattern blocklets, stopping with work not taken, and creation
// failures. Runs under ThreadSanitizer in CI.
#include "revireraz/lib/pipeline/bp_retrieve_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

using namespace std::chrono_literals;

// The pool's cluster read, faked: pattern blocklets are filled, every
// other record gets its cluster number in each byte. A test can hold reads
// of chosen clusters at a gate and make clusters fail.
class FakeSession : public bp::RetrieveSession {
 public:
  error_stack* retrieve_blocklets(bv_log*, uint32_t cluster, uint64_t value, bp_cluster_context* context,
                                  bp_retrieve_blocklet* records, uint64_t count) override {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      reads_.push_back(cluster);
      values_.insert(value);
      contexts_.insert(context);
      ++inside_;
      most_inside_ = std::max(most_inside_, inside_);
      changed_.notify_all();
      if (held_.count(cluster) != 0)
        changed_.wait_for(hold, 10s, [&] { return held_.count(cluster) == 0; });
    }
    for (uint64_t i = 0; i < count; ++i) {
      if (cluster == 0)
        bp_retrieve_blocklet_fill_pattern(records[i].destination, records[i].length, records[i].pattern);
      else
        std::fill(records[i].destination, records[i].destination + records[i].length, static_cast<uint8_t>(cluster));
    }
    std::lock_guard<std::mutex> hold(mutex_);
    --inside_;
    changed_.notify_all();
    auto failure = failures_.find(cluster);
    if (failure == failures_.end()) return nullptr;
    error_stack* e = errstack_create(6, "Cluster %u does not contain blocklet with partial hash %lx.", cluster,
                                     static_cast<unsigned long>(records[0].hash_word));
    errstack_add(e, "%s", failure->second.c_str());
    return e;
  }

  void hold(uint32_t cluster) {
    std::lock_guard<std::mutex> h(mutex_);
    held_.insert(cluster);
  }
  void release(uint32_t cluster) {
    std::lock_guard<std::mutex> h(mutex_);
    held_.erase(cluster);
    changed_.notify_all();
  }
  void fail(uint32_t cluster, const std::string& line) {
    std::lock_guard<std::mutex> h(mutex_);
    failures_[cluster] = line;
  }
  // Waits (bounded) until n reads are inside at once.
  bool wait_inside(int n) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, 10s, [&] { return inside_ >= n; });
  }
  std::vector<uint32_t> reads() {
    std::lock_guard<std::mutex> h(mutex_);
    return reads_;
  }
  int most_inside() {
    std::lock_guard<std::mutex> h(mutex_);
    return most_inside_;
  }
  std::set<uint64_t> values() {
    std::lock_guard<std::mutex> h(mutex_);
    return values_;
  }
  std::set<bp_cluster_context*> contexts() {
    std::lock_guard<std::mutex> h(mutex_);
    return contexts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint32_t> held_;
  std::map<uint32_t, std::string> failures_;
  std::vector<uint32_t> reads_;
  std::set<uint64_t> values_;
  std::set<bp_cluster_context*> contexts_;
  int inside_ = 0;
  int most_inside_ = 0;
};

// One batch: records over the given clusters, each with its own 8 bytes.
struct Batch {
  explicit Batch(const std::vector<uint32_t>& clusters) : data(clusters.size() * 8, 0xEE) {
    for (size_t i = 0; i < clusters.size(); ++i) {
      bp_retrieve_blocklet r;
      bp_retrieve_blocklet_init(&r, nullptr, data.data() + i * 8, 1000 - i, clusters[i], 0, 8, nullptr);
      records.push_back(r);
    }
  }
  // The first byte of each record's destination, in the caller's order.
  std::vector<uint8_t> firsts() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size(); i += 8) out.push_back(data[i]);
    return out;
  }
  std::vector<uint8_t> data;
  std::vector<bp_retrieve_blocklet> records;
};

class RetrieveQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();
  }
  void TearDown() override {
    if (queue_ != nullptr) bp_retrieve_queue_destroy(queue_);
    bp_settings_destroy(settings_);
  }
  void Create(int64_t threads) {
    bp_settings_set_int(settings_, 106, threads);
    ASSERT_EQ(bp_retrieve_queue_create(settings_, nullptr, &queue_), nullptr);
    EXPECT_EQ(bp_retrieve_queue_thread_count(queue_), static_cast<uint64_t>(threads));
  }
  uint64_t Add(Batch& b, uint64_t value = 77) {
    return bp_retrieve_queue_add(queue_, &session_, value, b.records.data(), b.records.size());
  }
  // The caller reads entries of its job too, with this context.
  error_stack* Run(Batch& b) {
    return bp_retrieve_queue_run(queue_, &session_, 77, b.records.data(), b.records.size(), CallerContext());
  }
  static bp_cluster_context* CallerContext() {
    static int marker;  // never read through: the fake session only collects it
    return reinterpret_cast<bp_cluster_context*>(&marker);
  }

  bp_settings_t* settings_ = nullptr;
  bp_retrieve_queue* queue_ = nullptr;
  FakeSession session_;
};

TEST_F(RetrieveQueueTest, ThreeClustersAreReadAtOnce) {
  Create(4);
  Batch batch({30, 10, 20, 10, 30, 20});
  for (uint32_t c : {10u, 20u, 30u}) session_.hold(c);
  uint64_t job = Add(batch);
  // All three entries are inside the cluster read together.
  ASSERT_TRUE(session_.wait_inside(3));
  for (uint32_t c : {10u, 20u, 30u}) session_.release(c);
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, job), nullptr);
  std::vector<uint32_t> reads = session_.reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<uint32_t>{10, 20, 30}));  // one read per cluster
  EXPECT_EQ(session_.most_inside(), 3);
  EXPECT_EQ(session_.values(), std::set<uint64_t>{77});
  EXPECT_EQ(session_.contexts().size(), 3u);  // each worker its own context
  EXPECT_EQ(session_.contexts().count(nullptr), 0u);
  // The records were sorted in place; every destination got its cluster.
  EXPECT_EQ(batch.records[0].cluster, 10u);
  EXPECT_EQ(batch.records[5].cluster, 30u);
  std::vector<uint8_t> firsts = batch.firsts();
  EXPECT_EQ(firsts, (std::vector<uint8_t>{30, 10, 20, 10, 30, 20}));
}

TEST_F(RetrieveQueueTest, TheFirstFailureEndsTheJobAndWhatWasNotTakenIsNeverRead) {
  Create(1);
  session_.fail(11, "BLOB or blocklet data is missing or corrupt.");
  Batch batch({13, 12, 11});
  uint64_t job = Add(batch);
  error_stack* e = bp_retrieve_queue_wait(queue_, job);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  std::string text = errstack_to_text(e, 3);
  EXPECT_NE(text.find("Cluster 11 does not contain blocklet"), std::string::npos) << text;
  errstack_destroy(e);
  EXPECT_EQ(session_.reads(), std::vector<uint32_t>{11});  // 12 and 13 were dropped unread
  EXPECT_EQ(batch.firsts(), (std::vector<uint8_t>{0xEE, 0xEE, 11}));

  // The queue goes on serving other jobs.
  Batch next({12});
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, Add(next)), nullptr);
  EXPECT_EQ(next.firsts(), std::vector<uint8_t>{12});
}

TEST_F(RetrieveQueueTest, OfSeveralFailedClustersTheWaiterGetsOneErrorAndTheRestAreFreed) {
  Create(3);
  for (uint32_t c : {1u, 2u, 3u}) {
    session_.fail(c, "cluster " + std::to_string(c));
    session_.hold(c);
  }
  Batch batch({1, 2, 3});
  uint64_t job = Add(batch);
  ASSERT_TRUE(session_.wait_inside(3));
  for (uint32_t c : {2u, 3u, 1u}) session_.release(c);
  error_stack* e = bp_retrieve_queue_wait(queue_, job);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  errstack_destroy(e);  // the others were destroyed by the queue (LeakSanitizer checks)
}

TEST_F(RetrieveQueueTest, JobNumbersAreNotReusedWhileCarried) {
  Create(1);
  session_.hold(5);
  Batch a({5}), b({6}), c({7});
  EXPECT_EQ(Add(a), 1u);
  EXPECT_EQ(Add(b), 2u);
  EXPECT_EQ(Add(c), 3u);
  session_.release(5);
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, 1), nullptr);
  Batch d({8});
  EXPECT_EQ(Add(d), 4u);
  for (uint64_t job : {2u, 3u, 4u}) EXPECT_EQ(bp_retrieve_queue_wait(queue_, job), nullptr);
  // A job of no records has a number and is done at once.
  Batch empty({});
  uint64_t job = Add(empty);
  EXPECT_EQ(job, 5u);
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, job), nullptr);
  EXPECT_BV_ASSERT((void)bp_retrieve_queue_wait(queue_, 0), "Invalid job number.");
}

TEST_F(RetrieveQueueTest, PatternBlockletsComeFirstAndAreFilled) {
  Create(2);
  std::vector<uint8_t> data(4 * 6, 0xEE);
  std::vector<bp_retrieve_blocklet> records(4);
  bp_retrieve_blocklet_init(&records[0], nullptr, data.data(), 5, 9, 0, 6, nullptr);
  bp_retrieve_blocklet_init(&records[1], nullptr, data.data() + 6, 0, 0, 0, 6, nullptr);
  bp_retrieve_blocklet_init(&records[2], nullptr, data.data() + 12, 0, 0, 0x44332211, 6, nullptr);
  bp_retrieve_blocklet_init(&records[3], nullptr, data.data() + 18, 3, 9, 0, 6, nullptr);
  uint64_t job = bp_retrieve_queue_add(queue_, &session_, ~0ull, records.data(), records.size());
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, job), nullptr);
  EXPECT_EQ(records[0].cluster, 0u);
  EXPECT_EQ(records[1].cluster, 0u);
  EXPECT_EQ(records[2].hash_word, 3u);  // cluster 9 by hash word
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 6), std::vector<uint8_t>(6, 9));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 6, data.begin() + 12), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 12, data.begin() + 18),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x11, 0x22}));
  EXPECT_EQ(session_.values(), std::set<uint64_t>{~0ull});
}

TEST_F(RetrieveQueueTest, StoppingFailsWhatWasNotTakenAndAnswersEveryWaiter) {
  Create(1);
  session_.hold(1);
  Batch batch({1, 2, 3});
  uint64_t job = Add(batch);
  ASSERT_TRUE(session_.wait_inside(1));
  std::atomic<bool> waited{false};
  error_stack* result = nullptr;
  std::thread waiter([&] {
    result = bp_retrieve_queue_wait(queue_, job);
    waited = true;
  });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    bp_retrieve_queue_stop(queue_);
    stopped = true;
  });
  // Stop waits for the cluster being read; the waiter waits with it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(waited.load());
  session_.release(1);
  stopper.join();
  waiter.join();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(errstack_code(result), 10017);
  errstack_destroy(result);
  EXPECT_EQ(session_.reads(), std::vector<uint32_t>{1});
  EXPECT_EQ(batch.firsts(), (std::vector<uint8_t>{1, 0xEE, 0xEE}));

  // A job added after the stop is answered too, without a read.
  Batch late({4});
  error_stack* e = bp_retrieve_queue_wait(queue_, Add(late));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10017);
  errstack_destroy(e);
  EXPECT_EQ(session_.reads(), std::vector<uint32_t>{1});
}

TEST_F(RetrieveQueueTest, ARunningCallerReadsBesideTheWorkers) {
  Create(2);
  Batch batch({30, 10, 20, 10, 30, 20});
  for (uint32_t c : {10u, 20u, 30u}) session_.hold(c);
  error_stack* result = nullptr;
  std::thread caller([&] { result = Run(batch); });
  // Two workers and the caller: all three clusters inside at once.
  ASSERT_TRUE(session_.wait_inside(3));
  for (uint32_t c : {10u, 20u, 30u}) session_.release(c);
  caller.join();
  EXPECT_EQ(result, nullptr);
  std::vector<uint32_t> reads = session_.reads();
  std::sort(reads.begin(), reads.end());
  EXPECT_EQ(reads, (std::vector<uint32_t>{10, 20, 30}));
  EXPECT_EQ(session_.contexts().size(), 3u);
  EXPECT_EQ(session_.contexts().count(CallerContext()), 1u);
  EXPECT_EQ(batch.firsts(), (std::vector<uint8_t>{30, 10, 20, 10, 30, 20}));
}

TEST_F(RetrieveQueueTest, ARunningCallerGetsTheFirstFailureAndTheRestIsDropped) {
  Create(1);
  // The one worker is held on another job, so the caller reads its own.
  session_.hold(50);
  Batch other({50});
  const uint64_t other_job = Add(other);
  ASSERT_TRUE(session_.wait_inside(1));
  session_.fail(11, "BLOB or blocklet data is missing or corrupt.");
  Batch batch({13, 12, 11});
  error_stack* e = Run(batch);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  std::string text = errstack_to_text(e, 3);
  EXPECT_NE(text.find("Cluster 11 does not contain blocklet"), std::string::npos) << text;
  errstack_destroy(e);
  EXPECT_EQ(session_.reads(), (std::vector<uint32_t>{50, 11}));  // 12 and 13 were dropped unread
  EXPECT_EQ(batch.firsts(), (std::vector<uint8_t>{0xEE, 0xEE, 11}));
  EXPECT_EQ(session_.contexts().count(CallerContext()), 1u);
  session_.release(50);
  EXPECT_EQ(bp_retrieve_queue_wait(queue_, other_job), nullptr);

  // After a stop a run is answered without a read.
  bp_retrieve_queue_stop(queue_);
  Batch late({4});
  e = Run(late);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10017);
  errstack_destroy(e);
  EXPECT_EQ(late.firsts(), std::vector<uint8_t>{0xEE});
  EXPECT_EQ(session_.reads().size(), 2u);
}

TEST_F(RetrieveQueueTest, CreationRefusesNoThreadsAndCleansUpAFailedStart) {
  bp_settings_set_int(settings_, 106, 0);
  bp_retrieve_queue* q = nullptr;
  error_stack* e = bp_retrieve_queue_create(settings_, nullptr, &q);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 9);
  errstack_destroy(e);
  EXPECT_EQ(q, nullptr);

  static std::atomic<int> calls;
  calls = 0;
  bv::low::ScopedOverride<decltype(bv_os_thread.create)> fail_third(
      bv_os_thread.create, [](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
        return ++calls == 3 ? EAGAIN : pthread_create(t, a, f, arg);
      });
  bp_settings_set_int(settings_, 106, 4);
  e = bp_retrieve_queue_create(settings_, nullptr, &q);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10009);
  errstack_destroy(e);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(calls.load(), 3);  // the two started were joined (LeakSanitizer and TSan check)
}

TEST_F(RetrieveQueueTest, ManyReadersShareTheQueue) {
  Create(4);
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Batch b({static_cast<uint32_t>(t + 1), static_cast<uint32_t>(t + 20), static_cast<uint32_t>(round + 40)});
        // Half the readers read beside the workers.
        error_stack* e = t % 2 == 0 ? bp_retrieve_queue_wait(queue_, Add(b)) : Run(b);
        if (e != nullptr) errstack_destroy(e);
        if (e == nullptr && b.firsts() == std::vector<uint8_t>{static_cast<uint8_t>(t + 1),
                                                                 static_cast<uint8_t>(t + 20),
                                                                 static_cast<uint8_t>(round + 40)})
          ++good;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(good.load(), 120);
}

}  // namespace
