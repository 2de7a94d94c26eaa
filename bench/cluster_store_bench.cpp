// The cluster store's hot paths beside what they stand on:
// - blocklet map finds per second on 1, 2, 4 and 8 threads (a map of one
//   million slots three quarters full, keys spread over the key space);
// - cluster body writes and reads through the body tree (8 MiB bodies,
//   direct I/O, in place) beside raw direct I/O of the same sizes, timed in
//   turn in one loop: MB/s of each and their ratio.
// Run with e.g. build/bench/bench/cluster_store_bench --benchmark_filter=Body
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_blocklet_map.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_body_tree.h"

namespace {

void Start() {
  static const bool started = [] {
    if (!bv_library_initialise()) std::abort();
    return true;
  }();
  (void)started;
}

uint64_t Mix(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr uint64_t kEntries = 750000;

bp_blocklet_map* SharedMap() {
  static bp_blocklet_map* map = [] {
    Start();
    bp_blocklet_map* m = nullptr;
    if (bp_blocklet_map_create(kEntries, nullptr, &m) != nullptr) std::abort();
    for (uint64_t i = 0; i < kEntries * 3 / 4; ++i) bp_blocklet_map_add(m, Mix(i), static_cast<uint32_t>(1 + i % 5000));
    return m;
  }();
  return map;
}

void BM_BlockletMapFind(benchmark::State& state) {
  bp_blocklet_map* map = SharedMap();
  bv_array* found = bv_array_create(4);
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    bv_array_clear(found);
    benchmark::DoNotOptimize(bp_blocklet_map_find(map, Mix(i % (kEntries * 3 / 4)), found));
    i += 13;
  }
  bv_array_destroy(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockletMapFind)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

constexpr uint64_t kBodySize = 8 * 1024 * 1024;
constexpr uint32_t kClusters = 16;

// A body tree of 16 written bodies in a scratch directory, and the raw
// files beside it.
struct Bodies {
  std::string dir;
  bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  bp_statistics_t* stats = nullptr;
  bp_cluster_body_tree* tree = nullptr;
  bp_cluster_body* body = nullptr;
  void* raw = nullptr;

  Bodies() {
    Start();
    char pattern[] = "/var/tmp/vv-bodies-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    settings = bp_settings_create();
    states = bp_states_create();
    stats = bp_statistics_create();
    if (bp_cluster_body_tree_create(&tree, nullptr, nullptr, settings, states, stats, (dir + "/clusters").c_str()))
      std::abort();
    if (bp_cluster_body_tree_prepare(tree, nullptr, kClusters) != nullptr) std::abort();
    if (bp_cluster_body_create(nullptr, nullptr, "BE0C0001", kBodySize, &body) != nullptr) std::abort();
    memset(bp_cluster_body_get_data(body), 0x5A, kBodySize);
    if (posix_memalign(&raw, 4096, kBodySize) != 0) std::abort();
    memset(raw, 0x5A, kBodySize);
    std::filesystem::create_directories(dir + "/raw");
    for (uint32_t n = 1; n <= kClusters; ++n) {
      int64_t pending = 0;
      if (bp_cluster_body_tree_write(tree, nullptr, n, body, false, &pending) != nullptr) std::abort();
      RawWrite(n);
    }
  }
  ~Bodies() {
    free(raw);
    bp_cluster_body_destroy(body);
    if (error_stack* e = bp_cluster_body_tree_destroy(tree, nullptr, false)) errstack_destroy(e);
    bp_statistics_destroy(stats);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string RawPath(uint32_t n) const { return dir + "/raw/" + std::to_string(n) + ".dat"; }
  void RawWrite(uint32_t n) {
    int fd = open(RawPath(n).c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0644);
    if (fd < 0 || pwrite(fd, raw, kBodySize, 0) != static_cast<ssize_t>(kBodySize)) std::abort();
    close(fd);
  }
  void RawRead(uint32_t n) {
    int fd = open(RawPath(n).c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0 || pread(fd, raw, kBodySize, 0) != static_cast<ssize_t>(kBodySize)) std::abort();
    close(fd);
  }
};

Bodies& SharedBodies() {
  static Bodies bodies;
  return bodies;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Each iteration writes one body through the tree and one raw, in turn, so
// that the load of a shared machine weighs on both alike; the counters are
// MB/s of each and their ratio.
void BM_BodyWriteBesideRaw(benchmark::State& state) {
  Bodies& b = SharedBodies();
  uint32_t n = 0;
  double tree = 0;
  double raw = 0;
  for (auto _ : state) {
    uint32_t cluster = 1 + n++ % kClusters;
    auto t0 = std::chrono::steady_clock::now();
    int64_t pending = 0;
    if (bp_cluster_body_tree_write(b.tree, nullptr, cluster, b.body, false, &pending) != nullptr) std::abort();
    auto t1 = std::chrono::steady_clock::now();
    b.RawWrite(cluster);
    auto t2 = std::chrono::steady_clock::now();
    tree += Seconds(t0, t1);
    raw += Seconds(t1, t2);
  }
  double mb = static_cast<double>(state.iterations()) * kBodySize / 1e6;
  state.counters["tree_MBps"] = mb / tree;
  state.counters["raw_MBps"] = mb / raw;
  state.counters["ratio"] = raw / tree;
}
BENCHMARK(BM_BodyWriteBesideRaw)->UseRealTime()->MinTime(3.0);

// The same for reads. A body read fills fresh memory (the tree sizes an
// empty body), so raw reads are timed both into a buffer used over and over
// and into a fresh buffer per read.
void BM_BodyReadBesideRaw(benchmark::State& state) {
  Bodies& b = SharedBodies();
  uint32_t n = 0;
  double tree = 0;
  double raw = 0;
  double raw_fresh = 0;
  for (auto _ : state) {
    uint32_t cluster = 1 + n++ % kClusters;
    auto t0 = std::chrono::steady_clock::now();
    bp_cluster_body* body = bp_cluster_body_create_empty();
    if (bp_cluster_body_tree_read(b.tree, nullptr, cluster, body) != nullptr) std::abort();
    benchmark::DoNotOptimize(bp_cluster_body_get_data(body));
    bp_cluster_body_destroy(body);
    auto t1 = std::chrono::steady_clock::now();
    b.RawRead(cluster);
    auto t2 = std::chrono::steady_clock::now();
    void* fresh = nullptr;
    if (posix_memalign(&fresh, 4096, kBodySize) != 0) std::abort();
    int fd = open(b.RawPath(cluster).c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0 || pread(fd, fresh, kBodySize, 0) != static_cast<ssize_t>(kBodySize)) std::abort();
    close(fd);
    benchmark::DoNotOptimize(fresh);
    free(fresh);
    auto t3 = std::chrono::steady_clock::now();
    tree += Seconds(t0, t1);
    raw += Seconds(t1, t2);
    raw_fresh += Seconds(t2, t3);
  }
  double mb = static_cast<double>(state.iterations()) * kBodySize / 1e6;
  state.counters["tree_MBps"] = mb / tree;
  state.counters["raw_MBps"] = mb / raw;
  state.counters["raw_fresh_MBps"] = mb / raw_fresh;
  state.counters["ratio"] = raw / tree;
  state.counters["ratio_fresh"] = raw_fresh / tree;
}
BENCHMARK(BM_BodyReadBesideRaw)->UseRealTime()->MinTime(3.0);

}  // namespace
