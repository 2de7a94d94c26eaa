// Cluster header log appends beside a raw sequential write of the same
// bytes, timed in turn in one loop so that the load of a shared machine
// weighs on both alike:
// - without moving: a log whose low-space threshold is never reached;
// - with low-space moving: a log of a few thousand entries kept below its
//   low-space threshold, so that every append also moves old entries.
// Each iteration appends one batch of 64 headers (the queue's batches are
// up to ClusterQueueMaxHeaderAppendBatch) over 4096 clusters. Counters:
// appends (headers) per second of the log and of raw writes, and their
// ratio raw time / log time.
// Run with e.g. build/bench/bench/header_log_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib_brisvane_c/brislib.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"
#include "revireraz/lib/cluster/bp_cluster_header_log.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

namespace {

constexpr uint32_t kClusters = 4096;
constexpr uint32_t kBatch = 64;

void Start() {
  static const bool started = [] {
    if (!bv_library_initialise()) std::abort();
    return true;
  }();
  (void)started;
}

// Cluster objects straight from the heap (the log takes them back after
// reads only; appends need none).
class HeapPool : public bp::ClusterPool {
 public:
  HeapPool(const bp_settings_t* settings, bp_states* states) : settings_(settings), states_(states) {}
  bp_cluster* get(uint32_t number, bool fresh) override {
    return bp_cluster_create(number, fresh, settings_, states_);
  }
  void put(bp_cluster* cluster) override { bp_cluster_destroy(cluster); }
  error_stack* resize(bv_log*, uint64_t) override { return nullptr; }
  uint64_t object_count() override { return 0; }
  uint64_t memory_size() override { return 0; }

 private:
  const bp_settings_t* settings_;
  bp_states* states_;
};

struct Log {
  vvbench::Scratch scratch;
  bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  bp_statistics_t* stats = nullptr;
  bp_cluster_body_tree* tree = nullptr;
  HeapPool* pool = nullptr;
  bp_cluster_header_log* log = nullptr;
  uint32_t entry = 0;
  std::vector<uint8_t*> entries;  // one made entry per cluster
  int raw = -1;
  uint64_t raw_offset = 0;
  std::vector<uint8_t> raw_bytes;
  uint64_t wrap = 0;  // bytes of the log's capacity when it wraps

  explicit Log(bool moving) {
    Start();
    settings = bp_settings_create();
    states = bp_states_create();
    stats = bp_statistics_create();
    entry = bp_cluster_header_log_get_entry_length(settings, states);
    if (moving) {
      // Capacity of about 6000 entries, of which 5000 must stay free: the
      // 4096 clusters keep every append below the low-space threshold.
      bp_settings_set_int(settings, 131, 5000LL * entry);  // low
      bp_settings_set_int(settings, 132, 16LL * entry);    // critical
      bp_settings_set_int(settings, 134, 1000LL * entry);  // minimum capacity
    }
    std::string dir = scratch / "clusters";
    std::filesystem::create_directories(dir);
    vvbench::must(bp_cluster_body_tree_create_root(stats, nullptr, dir.c_str()));
    vvbench::must(bp_cluster_body_tree_create(&tree, nullptr, nullptr, settings, states, stats, dir.c_str()));
    pool = new HeapPool(settings, states);
    vvbench::must(bp_cluster_header_log_open(tree, pool, nullptr, nullptr, settings, states, stats, dir.c_str(), &log));
    for (uint32_t n = 1; n <= kClusters; ++n) {
      bp_cluster* c = bp_cluster_create(n, false, settings, states);
      entries.push_back(bp_cluster_header_log_make_entry(log, c));
      bp_cluster_destroy(c);
    }
    // Every cluster once, so that the log holds all of them.
    for (uint32_t first = 0; first < kClusters; first += kBatch) Append(first);
    raw = open((scratch / "raw.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (raw < 0) std::abort();
    raw_bytes.assign(uint64_t{kBatch} * entry, 0x5A);
    if (moving) {
      bp_cluster_header_log_positions p;
      bp_cluster_header_log_get_positions(log, &p);
      wrap = p.capacity * entry;
    }
  }
  ~Log() {
    close(raw);
    for (uint8_t* e : entries) bp_cluster_header_log_free_entry(e);
    vvbench::must(bp_cluster_header_log_close(log, nullptr));
    vvbench::must(bp_cluster_body_tree_destroy(tree, nullptr, false));
    delete pool;
    bp_statistics_destroy(stats);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
  void Append(uint32_t first) {
    bp_cluster_header_log_record records[kBatch];
    for (uint32_t i = 0; i < kBatch; ++i) {
      uint32_t index = (first + i) % kClusters;
      records[i].cluster = index + 1;
      records[i].entry = entries[index];
    }
    vvbench::must(bp_cluster_header_log_append(log, nullptr, records, kBatch));
  }
  // The same bytes written sequentially, growing the file as the log's
  // tail grows its files (the moving log wraps, and so does this file at
  // the log's capacity).
  void RawAppend() {
    uint64_t length = raw_bytes.size();
    if (wrap != 0 && raw_offset + length > wrap) raw_offset = 0;
    if (pwrite(raw, raw_bytes.data(), length, static_cast<off_t>(raw_offset)) != static_cast<ssize_t>(length))
      std::abort();
    raw_offset += length;
  }
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Run(benchmark::State& state, bool moving) {
  Log l(moving);
  int64_t moved_before = bp_statistics_get(l.stats, BP_STAT_CLUSTER_HEADER_REWRITE_COUNT);
  uint32_t first = 0;
  double log_time = 0;
  double raw_time = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    l.Append(first);
    auto t1 = std::chrono::steady_clock::now();
    l.RawAppend();
    auto t2 = std::chrono::steady_clock::now();
    first = (first + 7 * kBatch + 13) % kClusters;
    log_time += Seconds(t0, t1);
    raw_time += Seconds(t1, t2);
  }
  double headers = static_cast<double>(state.iterations()) * kBatch;
  state.counters["log_per_s"] = headers / log_time;
  state.counters["raw_per_s"] = headers / raw_time;
  state.counters["ratio"] = raw_time / log_time;
  state.counters["moved_per_append"] =
      static_cast<double>(bp_statistics_get(l.stats, BP_STAT_CLUSTER_HEADER_REWRITE_COUNT) - moved_before) / headers;
  state.counters["entry_bytes"] = l.entry;
}

void BM_AppendWithoutMoving(benchmark::State& state) { Run(state, false); }
void BM_AppendWithLowSpaceMoving(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_AppendWithoutMoving)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_AppendWithLowSpaceMoving)->UseRealTime()->MinTime(3.0);

}  // namespace
