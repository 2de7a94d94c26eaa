/*
 * Drives the cluster queue against an in-memory store whose writes can be stopped at a gate,
 * released one at a time or made to fail, so each test chooses the moment at which the queue
 * thread is busy. Most tests follow one pattern: hold the gate, queue a write, wait until it
 * blocks there, queue more work behind it, then open the gate and compare the store's record of
 * writes. Statistics counters and the queue's pending count serve as signals for steps that happen
 * on other threads. Two tests also swap functions of the process-wide clock table, so ten seconds
 * pass without real waiting.
 */
#include "revireraz/lib/cluster/bp_cluster_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/low/os_clock.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

// Stores in memory that record every call, can hold writes back at a gate
// and fail the next writes (code 10007).
class GatedStores : public bp::ClusterQueueStores {
 public:
  // The record size is computed once from the settings and states; entries made, stored and loaded
  // here are taken to be that long.
  GatedStores(const bp_settings_t* settings, bp_states* states)
      : settings_(settings), states_(states), record_size_(bp_cluster_header_record_size(settings, states)) {}
  ~GatedStores() override = default;

  uint64_t header_entry_size() override { return record_size_; }
  // The entry comes from new[] and belongs to the caller, who gives it back through
  // free_header_entry so that new[] and delete[] stay paired.
  uint8_t* make_header_entry(bp_cluster* cluster) override {
    auto* entry = new uint8_t[record_size_];
    bp_cluster_serialise_header(cluster, entry);
    return entry;
  }
  void free_header_entry(uint8_t* entry) override { delete[] entry; }
  // A load error is reported as a test failure and then released; the cluster is returned either
  // way, because this interface has no error result.
  bp_cluster* cluster_from_entry(uint32_t number, const uint8_t* entry) override {
    bp_cluster* c = bp_cluster_create(number, false, settings_, states_);
    error_stack* e = bp_cluster_load_header(c, entry);
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) errstack_destroy(e);
    return c;
  }
  // The record is copied under the lock and decoded after it is released, so the mutex covers only
  // the map and the counter. An unknown cluster gives code 6 and leaves *out untouched.
  error_stack* read_header(bv_log*, uint32_t number, bp_cluster** out) override {
    Bytes record;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++header_reads;
      auto it = headers_.find(number);
      if (it == headers_.end()) return errstack_create(6, "No header of cluster %u.", number);
      record = it->second;
    }
    *out = cluster_from_entry(number, record.data());
    return nullptr;
  }
  // One call stands for one append, so the counts pushed here show how the queue grouped its
  // records. A later record for the same cluster replaces the earlier one.
  error_stack* append_headers(bv_log*, bp_cluster_header_log_record* records, uint32_t count) override {
    // Pass takes mutex_ itself, and the mutex is not recursive, so it has to run before the lock
    // below. A failure injected there returns before anything is recorded.
    if (error_stack* e = Pass("append")) return e;
    std::lock_guard<std::mutex> hold(mutex_);
    appends.push_back(count);
    for (uint32_t i = 0; i < count; ++i)
      headers_[records[i].cluster] = Bytes(records[i].entry, records[i].entry + record_size_);
    return nullptr;
  }
  error_stack* flush_headers(bv_log*) override {
    ++header_flushes;
    return nullptr;
  }
  error_stack* read_body(bv_log* log, uint32_t number, bp_cluster_body* body) override {
    Bytes data;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++body_reads;
      // The index operator gives an empty body for a number that was never written, so such a read
      // is not an error at this point.
      data = bodies_[number];
    }
    return bp_cluster_body_set(nullptr, log, "TEST", body, data.data(), data.size());
  }
  error_stack* body_exists(bv_log*, uint32_t number, bool* exists) override {
    std::lock_guard<std::mutex> hold(mutex_);
    *exists = bodies_.count(number) != 0;
    return nullptr;
  }
  error_stack* read_body_range(bv_log*, uint32_t number, uint64_t offset, uint64_t length, void* buffer,
                               uint64_t* read) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++body_reads;
    const Bytes& data = bodies_[number];
    auto* out = static_cast<uint8_t*>(buffer);
    // The whole buffer is filled first, so bytes beyond the stored body show up as 0xFE instead of
    // keeping what the caller had there.
    std::fill(out, out + length, 0xFE);
    // Cuts the read at the end of the body: with 512 bytes stored, offset 500 and length 16 give
    // 12 bytes, and an offset of 512 gives 0.
    uint64_t n = offset < data.size() ? std::min<uint64_t>(length, data.size() - offset) : 0;
    std::copy(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + n), out);
    *read = n;
    return nullptr;
  }
  // Consumes the change of stored length as it stores the body: the delta is added to the
  // cluster's total and then set to 0. An injected failure returns earlier and leaves the delta as
  // it was, so a retry still carries the full change.
  error_stack* write_body(bv_log*, uint32_t number, bp_cluster_body* body, bool, int64_t* delta) override {
    if (error_stack* e = Pass("write")) return e;
    std::lock_guard<std::mutex> hold(mutex_);
    uint8_t* data = bp_cluster_body_get_data(body);
    bodies_[number] = Bytes(data, data + bp_cluster_body_get_size(body));
    writes.push_back("body " + std::to_string(number));
    deltas[number] += *delta;
    *delta = 0;
    return nullptr;
  }
  error_stack* truncate_body(bv_log*, uint32_t number, uint64_t length, int64_t) override {
    if (error_stack* e = Pass("truncate")) return e;
    std::lock_guard<std::mutex> hold(mutex_);
    bodies_[number].resize(length);
    writes.push_back("truncate " + std::to_string(number));
    return nullptr;
  }
  // Only the call is recorded; the stored body keeps its bytes.
  error_stack* shrink_body(bv_log*, uint32_t number) override {
    if (error_stack* e = Pass("shrink")) return e;
    std::lock_guard<std::mutex> hold(mutex_);
    writes.push_back("shrink " + std::to_string(number));
    return nullptr;
  }
  error_stack* delete_temporary_body(bv_log*, uint32_t number) override {
    if (error_stack* e = Pass("delete")) return e;
    std::lock_guard<std::mutex> hold(mutex_);
    writes.push_back("delete " + std::to_string(number));
    return nullptr;
  }
  error_stack* sync_bodies(bv_log*) override { return nullptr; }

  // Writes wait at the gate while it is held.
  void Hold() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = true;
  }
  // Wakes all waiters, since the changed flag lets each of them through, not just one.
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
    cv_.notify_all();
  }
  // Lets one write through a held gate.
  void Step() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Pass uses up a permit only while the gate is held, so a permit given with no write waiting
    // stays for a later one.
    ++permits_;
    cv_.notify_all();
  }
  // Waits until n writes are waiting at the gate.
  void AwaitBlocked(int n) {
    // A write released by Step is still counted until its thread wakes. Tests that wait here after
    // a Step therefore also wait for something the finished write causes, such as a joined thread
    // or a lower pending count.
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [&] { return blocked_ >= n; });
  }
  // The count is used up by whichever writes pass the gate next, of any kind; reads do not go
  // through Pass and are not affected.
  void FailNext(int n) {
    std::lock_guard<std::mutex> hold(mutex_);
    fail_ = n;
  }
  // Returns a copy made under the lock, so the caller can compare it while the queue thread goes
  // on.
  Bytes StoredBody(uint32_t n) {
    std::lock_guard<std::mutex> hold(mutex_);
    return bodies_[n];
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return writes;
  }

  // These three are atomic because they are raised on queue or reader threads and loaded by the
  // test without the mutex; header_flushes is raised with no lock at all.
  std::atomic<int> header_reads{0};
  std::atomic<int> body_reads{0};
  std::atomic<int> header_flushes{0};
  // The mutex guards the writers of these containers. Tests read appends and deltas directly, but
  // only after a drain has returned; for a look at writes there is the copying accessor.
  std::vector<uint32_t> appends;
  std::vector<std::string> writes;
  std::map<uint32_t, int64_t> deltas;

 private:
  // The common entry of the store's writing calls. It announces itself in blocked_, waits for an
  // open gate or a permit, and only then decides whether to fail. The failure is thus decided at
  // release time, so FailNext may be called while a write is already waiting.
  error_stack* Pass(const char* what) {
    std::unique_lock<std::mutex> hold(mutex_);
    ++blocked_;
    cv_.notify_all();
    // The condition is tested before sleeping, so with an open gate the call goes straight
    // through.
    cv_.wait(hold, [&] { return !held_ || permits_ > 0; });
    if (held_) --permits_;
    --blocked_;
    if (fail_ > 0) {
      --fail_;
      return errstack_create(10007, "Injected %s failure.", what);
    }
    return nullptr;
  }

  const bp_settings_t* settings_;
  bp_states* states_;
  uint64_t record_size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  // Writes currently inside Pass, counted from their arrival until they are let through.
  int blocked_ = 0;
  int fail_ = 0;
  int permits_ = 0;
  std::map<uint32_t, Bytes> headers_;
  std::map<uint32_t, Bytes> bodies_;
};

// Sets up a queue over GatedStores but leaves its creation to Start, so a test can first change
// settings such as 27, the room in the queue.
class QueueTest : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    bp_settings_set_int(settings_, 28, 1);  // one queue thread
    stores_ = std::make_unique<GatedStores>(settings_, states_);
  }
  void TearDown() override {
    if (queue_ != nullptr) {
      // A test may end with the gate held. It is opened first, because otherwise the queue thread
      // could still be waiting in Pass when the queue is destroyed.
      stores_->Open();
      EXPECT_EQ(bp_cluster_queue_destroy(queue_, log_.log()), nullptr);
    }
    // The queue was given a raw pointer to the stores, so they go after it; they in turn point to
    // the fixture's settings and states, so they go before the base teardown.
    stores_.reset();
    ClusterFixture::TearDown();
  }
  void Start() {
    error_stack* e = bp_cluster_queue_create_with_stores(&queue_, log_.log(), stores_.get(), stats_, settings_);
    ASSERT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
  }
  // A cluster with `blocklets` blocklets (its padded body detached into
  // *body when asked).
  bp_cluster* Cluster(uint32_t number, int blocklets, bp_cluster_body** body = nullptr) {
    bp_cluster* c = NewCluster(number, true);
    // The seed number * 10 + i keeps the contents of different clusters and blocklets apart as
    // long as a cluster has at most ten: cluster 9 uses seeds from 90, cluster 1 from 10.
    for (int i = 0; i < blocklets; ++i) AddData(c, Letters(100, number * 10 + i), 1);
    bp_cluster_pad_body(c);
    // Detaching hands the body over to the caller, who must queue or destroy it.
    if (body != nullptr) *body = bp_cluster_detach_body(c);
    return c;
  }
  // Queues a body write of a fresh cluster; the cluster is returned.
  bp_cluster* WriteBody(uint32_t number, int blocklets, bool blocking = true, error_stack** error = nullptr) {
    bp_cluster_body* body = nullptr;
    bp_cluster* c = Cluster(number, blocklets, &body);
    error_stack* e = bp_cluster_queue_write_body(queue_, log_.log(), c, body, false, false, blocking);
    // The queue takes the body only when it accepts the write. After a refusal it is still owned
    // here and has to be destroyed.
    if (e != nullptr) bp_cluster_body_destroy(body);
    // With an error pointer the result goes to the caller, who must take it even if it is a
    // failure; without one, any error fails the test.
    if (error != nullptr) *error = e;
    else EXPECT_EQ(e, nullptr) << errstack_to_text(e, kErrstackSingleLine);
    return c;
  }
  // Polls until no write is outstanding. A failed entry that stays in the queue is not counted, so
  // this also returns after a failed write, while bp_cluster_queue_has_write still reports it.
  void AwaitIdle() {
    while (bp_cluster_queue_pending_writes(queue_) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<GatedStores> stores_;
  bp_cluster_queue* queue_ = nullptr;
};

// While cluster 9 occupies the thread, each request for cluster 1 must be folded into its one
// waiting entry. The proof is in the store afterwards: a single write of cluster 1, holding the
// truncated second body.
TEST_F(QueueTest, WritesOfABusyClusterRideOnItsPendingEntryAndReadsSeeThem) {
  Start();
  stores_->Hold();
  WriteBody(9, 1);  // keeps the only thread busy
  stores_->AwaitBlocked(1);

  // Two body writes in a row: one entry holding the second body, the sum
  // of both changes of the stored length.
  WriteBody(1, 1);  // 512 bytes, stored length +512
  bp_cluster_body* body = nullptr;
  bp_cluster* second = Cluster(1, 6, &body);  // 1024 bytes, +512 more
  // This is a new cluster object and does not know of the 512 bytes queued through the first one.
  // Setting them makes the change 1024 - 512 = +512 instead of +1024.
  bp_cluster_set_queued_body_length(second, 512);
  ASSERT_EQ(bp_cluster_queue_write_body(queue_, log_.log(), second, body, false, false, true), nullptr);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_Q_WRITE_BODY_PIGGYBACK), 1);
  uint64_t second_length = bp_cluster_get_body_length(second);
  ASSERT_EQ(second_length, 1024u);

  // Reads are answered from the pending body.
  bp_cluster_body* read = bp_cluster_body_create_empty();
  ASSERT_EQ(bp_cluster_queue_read_body(queue_, log_.log(), second, read), nullptr);
  EXPECT_EQ(bp_cluster_body_get_size(read), 1024u);
  uint8_t part[16];
  uint64_t got = 0;
  ASSERT_EQ(bp_cluster_queue_read_random(queue_, log_.log(), 1, 4, 16, part, &got), nullptr);
  EXPECT_EQ(got, 16u);
  EXPECT_TRUE(std::equal(part, part + 16, bp_cluster_body_get_data(read) + 4));
  // No store read so far, so both answers above came from the pending entry. The next read asks
  // for bytes 1020 to 1035 of a 1024-byte body.
  EXPECT_EQ(stores_->body_reads.load(), 0);
  // Past the pending body: refused.
  EXPECT_EQ(Take(bp_cluster_queue_read_random(queue_, log_.log(), 1, 1020, 16, part, &got)).code,
            BP_ERR_INVALID_ARGUMENT);

  // A truncate cuts the pending body; no truncate reaches the store.
  bp_cluster* shorter = Cluster(1, 1);
  // Again a fresh object: the queued length is now 1024 and the new one 512, so the truncate
  // contributes -512.
  bp_cluster_set_queued_body_length(shorter, 1024);
  ASSERT_EQ(bp_cluster_queue_truncate_body(queue_, log_.log(), shorter), nullptr);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_Q_TRUNCATE_BODY_PIGGYBACK), 1);

  stores_->Open();
  ASSERT_EQ(bp_cluster_queue_drain(queue_), nullptr);
  EXPECT_EQ(stores_->Writes(), (std::vector<std::string>{"body 9", "body 1"}));
  EXPECT_EQ(stores_->deltas[1], 512);  // +512, +512, then cut by 512
  // The body read before the truncate serves as the expected value: its first 512 bytes must be
  // what was stored.
  EXPECT_EQ(stores_->StoredBody(1), Bytes(bp_cluster_body_get_data(read), bp_cluster_body_get_data(read) + 512));
  bp_cluster_body_destroy(read);
}

// Once a write is at the store its entry can no longer be merged with, so later requests for the
// same cluster have to wait. The waiters gauge shows that the other thread has really reached that
// wait.
TEST_F(QueueTest, AReadOfAClusterBeingWrittenWaitsAndThenReadsTheStore) {
  Start();
  stores_->Hold();
  bp_cluster* c = WriteBody(3, 1);
  stores_->AwaitBlocked(1);  // the write is active
  std::atomic<bool> done{false};
  bp_cluster_body* read = bp_cluster_body_create_empty();
  std::thread reader([&] {
    EXPECT_EQ(bp_cluster_queue_read_body(queue_, log_.log(), c, read), nullptr);
    done = true;
  });
  while (Stat(BP_STAT_CLUSTER_QUEUE_WAITERS) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Meaningful only after the loop above: the reader is known to be waiting, not just slow to
  // start.
  EXPECT_FALSE(done.load());
  stores_->Open();
  reader.join();
  // One store read shows that the answer was fetched after the write had finished, not taken from
  // the entry.
  EXPECT_EQ(stores_->body_reads.load(), 1);
  EXPECT_EQ(bp_cluster_body_get_size(read), 512u);
  bp_cluster_body_destroy(read);

  // A shrink of a cluster with a body entry waits for it, then queues its
  // own.
  stores_->Hold();
  WriteBody(4, 1);
  stores_->AwaitBlocked(1);
  // The shrink runs on its own thread because the call does not return until the body write is
  // done, and that needs this thread to open the gate.
  std::thread shrinker([&] { EXPECT_EQ(bp_cluster_queue_shrink_allocate_body(queue_, log_.log(), 4), nullptr); });
  while (Stat(BP_STAT_CLUSTER_QUEUE_WAITERS) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stores_->Open();
  shrinker.join();
  ASSERT_EQ(bp_cluster_queue_drain(queue_), nullptr);
  EXPECT_EQ(stores_->Writes(), (std::vector<std::string>{"body 3", "body 4", "shrink 4"}));
}

// Cluster 5000 is sent alone and blocks, so the headers queued after it pile up and are grouped
// only when the gate opens.
TEST_F(QueueTest, HeaderWritesShareAppendsOfAtMostTheBatch) {
  Start();
  stores_->Hold();
  ASSERT_EQ(bp_cluster_queue_write_header(queue_, Cluster(5000, 0), true, log_.log()), nullptr);
  stores_->AwaitBlocked(1);
  for (uint32_t n = 1; n <= 1921; ++n)
    ASSERT_EQ(bp_cluster_queue_write_header(queue_, Cluster(n, 0), true, log_.log()), nullptr);
  // A header write of a cluster already pending replaces its record; a
  // read sees the newest.
  ASSERT_EQ(bp_cluster_queue_write_header(queue_, Cluster(7, 2), true, log_.log()), nullptr);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_Q_WRITE_HEADER_PIGGYBACK), 1);
  bp_cluster* seen = nullptr;
  ASSERT_EQ(bp_cluster_queue_read_header(queue_, log_.log(), 7, &seen), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(seen), 2u);
  bp_cluster_destroy(seen);
  // The count of 2 came from the pending record; the same read after the drain has to go to the
  // store.
  EXPECT_EQ(stores_->header_reads.load(), 0);

  stores_->Open();
  ASSERT_EQ(bp_cluster_queue_drain(queue_), nullptr);
  // Cluster 5000 went alone. The second write for cluster 7 added no record, so 1921 remained,
  // split into a full batch of 1920 and a last one of 1.
  EXPECT_EQ(stores_->appends, (std::vector<uint32_t>{1, 1920, 1}));
  ASSERT_EQ(bp_cluster_queue_read_header(queue_, log_.log(), 7, &seen), nullptr);
  EXPECT_EQ(bp_cluster_get_blocklet_count(seen), 2u);
  bp_cluster_destroy(seen);
  EXPECT_EQ(stores_->header_reads.load(), 1);
}

// Body 9 takes all 1024 bytes and still counts while it is being written. The 512 bytes of cluster
// 1 would make 1536, so the call must come back with an error instead of waiting.
TEST_F(QueueTest, ANonBlockingWriteIntoAFullQueueIsRefusedWithCode17) {
  bp_settings_set_int(settings_, 27, 1024);  // room for one full body
  Start();
  stores_->Hold();
  WriteBody(9, 6);
  stores_->AwaitBlocked(1);
  error_stack* e = nullptr;
  WriteBody(1, 1, false, &e);  // the body stays the caller's (freed by WriteBody)
  Failure f = Take(e);
  EXPECT_EQ(f.code, BP_ERR_TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(f.lines, std::vector<std::string>{"Entry type: body write block."});
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_QUEUE_FULL_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_QUEUE_NON_BLOCKING_BODY_NOT_QUEUED), 1);
}

// Bodies 9 and 8 take 1024 bytes each and fill the 2048. Cluster 1 then needs 1024 and cluster 2
// only 512, so a queue that let in whatever fits would show a different order.
TEST_F(QueueTest, WaitersForRoomAreLetInInArrivalOrder) {
  bp_settings_set_int(settings_, 27, 2048);
  Start();
  stores_->Hold();
  WriteBody(9, 6);
  stores_->AwaitBlocked(1);
  WriteBody(8, 6);  // the queue is full now
  std::thread first([&] { WriteBody(1, 6); });
  while (Stat(BP_STAT_CLUSTER_QUEUE_WAITERS) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started only once the first waiter is counted, which fixes the order of arrival.
  std::thread second([&] { WriteBody(2, 1); });
  while (Stat(BP_STAT_CLUSTER_QUEUE_WAITERS) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first write done frees room for the first waiter only; the
  // second, smaller one would fit beside body 8 but does not pass it.
  stores_->Step();
  // Joining proves that body 1 was accepted, which needs body 9 to be finished and its room given
  // back.
  first.join();
  stores_->AwaitBlocked(1);  // body 8 at the gate
  EXPECT_TRUE(bp_cluster_queue_has_write(queue_, 1));
  EXPECT_FALSE(bp_cluster_queue_has_write(queue_, 2));
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_QUEUE_WAITERS), 1);
  stores_->Open();
  second.join();
  ASSERT_EQ(bp_cluster_queue_drain(queue_), nullptr);
  EXPECT_EQ(stores_->Writes(), (std::vector<std::string>{"body 9", "body 8", "body 1", "body 2"}));
}

// Follows failed entries through three ways out: a retry set off by another request, a retry by
// drain, and an error handed to a caller that needs their room. An entry is kept after each
// failure, so cluster 2 is still queued when the queue is destroyed.
TEST_F(QueueTest, FailedWritesAreRetriedByMergesAndDrainsAndReportedWhenStuck) {
  bp_settings_set_int(settings_, 27, 1024);
  Start();
  // A failed write stays, with its data; a compatible request retries it
  // ("piggyback") and merges.
  stores_->FailNext(1);
  bp_cluster* c = WriteBody(1, 1);
  AwaitIdle();
  EXPECT_TRUE(bp_cluster_queue_has_write(queue_, 1));
  // With the gate held the retried write cannot finish, so the read below can only return if it is
  // answered without waiting for that write.
  stores_->Hold();
  bp_cluster_body* read = bp_cluster_body_create_empty();
  ASSERT_EQ(bp_cluster_queue_read_body(queue_, log_.log(), c, read), nullptr);
  bp_cluster_body_destroy(read);
  EXPECT_EQ(log_.count("Retrying a write entry of type \"body write\" for 1 clusters in range [1, 1] due to piggyback."),
            1u);
  stores_->Open();
  ASSERT_EQ(bp_cluster_queue_drain(queue_), nullptr);
  EXPECT_FALSE(bp_cluster_queue_has_write(queue_, 1));

  // Drain retries once; a second failure is returned and kept.
  stores_->FailNext(2);
  WriteBody(2, 1);
  AwaitIdle();
  Failure f = Take(bp_cluster_queue_drain(queue_));
  EXPECT_EQ(f.code, 10007);
  EXPECT_TRUE(bp_cluster_queue_has_write(queue_, 2));

  // Every queued write failed and a caller needs room: it gets the oldest
  // failure instead of waiting for ever.
  stores_->FailNext(1000);
  error_stack* e = nullptr;
  WriteBody(3, 6, true, &e);
  f = Take(e);
  EXPECT_EQ(f.code, 10007);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines.back(), "Cluster queue is full with all entries in error.");

  // Destroyed with the failed write: one warning per entry, an error, and
  // the gauges back at 0.
  log_.clear();
  Failure d = Take(bp_cluster_queue_destroy(queue_, log_.log()));
  // The queue is gone even though destroy returned an error; without this TearDown would destroy
  // it a second time.
  queue_ = nullptr;
  EXPECT_EQ(d.code, 10007);
  // Only cluster 2 is left: cluster 1 was written by the drain and cluster 3 was never accepted.
  EXPECT_EQ(d.lines.back(), "Cluster queue destroyed with 1 failed writes.");
  EXPECT_EQ(log_.count("should be 0"), 0u);
  for (uint32_t id : {BP_STAT_CLUSTER_QUEUE_ACTIVE_THREADS, BP_STAT_CLUSTER_QUEUE_WAITERS, BP_STAT_CLUSTER_QUEUE_BYTES})
    EXPECT_EQ(Stat(id), 0) << id;
}

// Sleeps of the foundation's clock, counted; a hook runs at each.
std::atomic<int> g_sleeps{0};
std::function<void(int)> g_on_sleep;
// Returns 0 at once, as if the full time had been slept. The hook gets the number of the sleep,
// counted from 1, and runs on the sleeping thread, so it can change the queue between two looks.
int FakeNanosleep(const struct timespec*, struct timespec*) {
  int n = ++g_sleeps;
  if (g_on_sleep) g_on_sleep(n);
  return 0;
}

TEST_F(QueueTest, ProgressIsJudgedOverTenLooksASecondApart) {
  Start();
  auto saved = bv_os_clock.nanosleep;
  // The clock table is shared by the whole process, so the saved function has to be put back at
  // the end.
  bv_os_clock.nanosleep = FakeNanosleep;
  g_sleeps = 0;
  EXPECT_FALSE(bp_cluster_queue_is_progressing(queue_));  // idle
  EXPECT_EQ(g_sleeps.load(), 0);

  stores_->Hold();
  WriteBody(1, 1);
  WriteBody(2, 1);
  stores_->AwaitBlocked(1);
  EXPECT_FALSE(bp_cluster_queue_is_progressing(queue_));  // stuck for ten seconds
  // Two writes stay outstanding throughout, so each of the ten looks is used before the answer is
  // no.
  EXPECT_EQ(g_sleeps.load(), 10);

  g_sleeps = 0;
  // At the third sleep the gate opens and both writes finish before the hook returns, so the next
  // look sees 0 instead of 2 and the answer comes after 3 sleeps. AwaitIdle sleeps through the
  // standard library, not the clock table, and so does not add to the count.
  g_on_sleep = [this](int n) {
    if (n == 3) {
      stores_->Open();
      AwaitIdle();
    }
  };
  EXPECT_TRUE(bp_cluster_queue_is_progressing(queue_));
  EXPECT_EQ(g_sleeps.load(), 3);
  // The hook holds this test's pointer and must not outlive it.
  g_on_sleep = nullptr;
  bv_os_clock.nanosleep = saved;
}

// The foundation's monotonic clock, set by hand; other clocks are real.
std::atomic<uint64_t> g_now_ms{0};
int (*g_real_gettime)(clockid_t, struct timespec*) = nullptr;
int FakeGettime(clockid_t clock, struct timespec* out) {
  if (clock != CLOCK_MONOTONIC) return g_real_gettime(clock, out);
  const uint64_t ms = g_now_ms.load();
  // Splits milliseconds into seconds and nanoseconds: 1009999 gives 1009 s and 999000000 ns.
  out->tv_sec = static_cast<time_t>(ms / 1000);
  out->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return 0;
}

// The memory reclaim's form of the question never sleeps: it is judged
// over the looks of earlier calls, with the same ten seconds.
TEST_F(QueueTest, WhetherWritesGoDownIsAnsweredWithoutWaiting) {
  Start();
  // Saved before the fake is installed, because the fake passes other clocks on through this
  // pointer.
  g_real_gettime = bv_os_clock.clock_gettime;
  auto saved_sleep = bv_os_clock.nanosleep;
  bv_os_clock.clock_gettime = FakeGettime;
  bv_os_clock.nanosleep = FakeNanosleep;
  g_sleeps = 0;
  g_now_ms = 1000000;
  auto look = [this] { return bp_cluster_queue_writes_going_down(queue_); };
  auto await_outstanding = [this](uint64_t n) {
    while (bp_cluster_queue_pending_writes(queue_) != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  EXPECT_FALSE(look()) << "idle";
  stores_->Hold();
  WriteBody(1, 1);
  WriteBody(2, 1);
  WriteBody(3, 1);
  stores_->AwaitBlocked(1);
  await_outstanding(3);
  EXPECT_TRUE(look()) << "the first look with writes starts a watch";
  // The limit is exact: at 9999 ms after the start of the watch the answer is still yes, and 1 ms
  // later it is no.
  g_now_ms += 9999;
  EXPECT_TRUE(look());
  g_now_ms += 1;
  EXPECT_FALSE(look()) << "ten seconds without a fall";

  // Lets one of the three writes finish; waiting for a count of 2 makes sure that has happened
  // before the next look.
  stores_->Step();
  stores_->AwaitBlocked(1);
  await_outstanding(2);
  // This is 15000 ms after the first watch began, yet the answer is yes, because the count went
  // from 3 to 2. The fall also starts the ten seconds anew, as the next two steps show.
  g_now_ms += 5000;
  EXPECT_TRUE(look()) << "the count fell since the last look";
  g_now_ms += 9999;
  EXPECT_TRUE(look());
  g_now_ms += 1;
  EXPECT_FALSE(look());
  g_now_ms += 60000;
  EXPECT_TRUE(look()) << "after ten quiet seconds a look starts a new watch";

  stores_->Open();
  AwaitIdle();
  EXPECT_FALSE(look()) << "nothing outstanding";
  // No look slept, neither while writes were stuck nor after they went down.
  EXPECT_EQ(g_sleeps.load(), 0);
  bv_os_clock.clock_gettime = g_real_gettime;
  bv_os_clock.nanosleep = saved_sleep;
}

}  // namespace
}  // namespace vvtest
