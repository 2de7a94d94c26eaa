// B+ tree: eager inserts (one journalled commit each) beside the raw
// fdatasync rate of the same file system, timed in the same iterations; a
// deferred bulk load of 1,000,000 elements (32-byte keys, 104-byte user
// data, random order) and cached lookups in the loaded tree. Files go to
// $BENCH_DIR (default /var/tmp).
//
//   build/bench/bench/bplustree_bench --benchmark_filter=Eager
//   build/bench/bench/bplustree_bench --benchmark_filter=Bulk
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/usebanks.h"

namespace {

constexpr uint32_t kNode = 4096;
constexpr uint32_t kKey = 32;
constexpr uint32_t kData = 104;
constexpr uint64_t kBulk = 1000000;

void library_init() {
  static const bool done = [] {
    usebanks_init(0, kMemNoLimit);
    bv_mutex_package_init();
    bv_thread_package_init();
    errstack_package_init();
    file_package_initialise();
    return true;
  }();
  (void)done;
}

class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/vvbench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void must(error_stack* error) {
  if (error != nullptr) {
    std::fprintf(stderr, "%s\n", errstack_to_text(error, kErrstackSingleLine));
    abort();
  }
}

// Key i of a fixed random sequence: 32 bytes, distinct.
void make_key(uint64_t i, uint8_t* key) {
  std::mt19937_64 mix(i * 0x9e3779b97f4a7c15ull + 1);
  for (uint32_t at = 0; at < kKey; at += 8) {
    uint64_t v = mix();
    std::memcpy(key + at, &v, 8);
  }
  std::memcpy(key + kKey - 8, &i, 8);
}

bv_bplustree* make_tree(const std::string& name, bv_log* log, uint32_t leaves, uint32_t internals) {
  uint64_t size = 0;
  must(bv_bplustree_create(nullptr, nullptr, name.c_str(), kNode, kKey, kData, nullptr, log, &size));
  bv_bplustree* tree = nullptr;
  must(bv_bplustree_open(nullptr, nullptr, name.c_str(), kKey, leaves, internals, "bench", log, &tree));
  return tree;
}

// Each iteration: one raw 4 KiB write + fdatasync, then one eager insert
// (one commit: three syncs). Target: inserts/s >= 0.8 x syncs/s / 3,
// reported as ratio = inserts/s / (syncs/s / 3).
void BM_EagerInsertBesideFdatasync(benchmark::State& state) {
  library_init();
  Scratch dir;
  int fd = open((dir / "raw").c_str(), O_RDWR | O_CREAT, 0644);
  std::vector<char> raw(kNode, 'r');
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  bv_bplustree* tree = make_tree(dir / "tree", log, 64, 64);
  uint8_t key[kKey];
  uint8_t data[kData] = {};
  block_t kb = {key, kKey};
  block_t db = {data, kData};
  uint64_t i = 0;
  double sync_seconds = 0;
  double insert_seconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    make_key(i++, key);
    auto t0 = Clock::now();
    if (pwrite(fd, raw.data(), raw.size(), 0) != kNode || fdatasync(fd) != 0) abort();
    auto t1 = Clock::now();
    uint32_t serial = 0;
    must(bv_bplustree_insert(tree, &kb, &db, i, log, &serial));
    auto t2 = Clock::now();
    sync_seconds += std::chrono::duration<double>(t1 - t0).count();
    insert_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  must(bv_bplustree_close(tree, log, nullptr));
  log_destroy(log);
  close(fd);
  double n = static_cast<double>(state.iterations());
  double syncs = n / sync_seconds;
  double inserts = n / insert_seconds;
  state.counters["syncs/s"] = syncs;
  state.counters["inserts/s"] = inserts;
  state.counters["ratio"] = inserts / (syncs / 3);
}
BENCHMARK(BM_EagerInsertBesideFdatasync)->UseRealTime()->MinTime(4.0);

// 1,000,000 inserts in random key order into a deferred tree whose caches
// hold the whole tree, closed (flushed) at the end; then lookups of random
// loaded keys, every node cached.
void BM_BulkDeferredInsertThenCachedLookup(benchmark::State& state) {
  library_init();
  for (auto _ : state) {
    Scratch dir;
    bv_log* log = log_create(nullptr, nullptr, nullptr);
    bv_bplustree* tree = make_tree(dir / "bulk", log, 65536, 4096);
    bv_bplustree_set_flush_mode(tree, BV_BPLUSTREE_FLUSH_DEFERRED);
    uint8_t key[kKey];
    uint8_t data[kData] = {};
    block_t kb = {key, kKey};
    block_t db = {data, kData};
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < kBulk; ++i) {
      make_key(i, key);
      std::memcpy(data, &i, 8);
      uint32_t serial = 0;
      must(bv_bplustree_insert(tree, &kb, &db, i, log, &serial));
    }
    bv_bplustree_set_flush_mode(tree, BV_BPLUSTREE_FLUSH_EAGER);
    must(bv_bplustree_flush(tree, log, nullptr));
    auto t1 = Clock::now();
    std::mt19937_64 pick(7);
    constexpr uint64_t kLookups = 1000000;
    uint64_t hits = 0;
    for (uint64_t j = 0; j < kLookups; ++j) {
      make_key(pick() % kBulk, key);
      uint64_t value = 0;
      bool found = false;
      must(bv_bplustree_lookup_value(tree, &kb, log, &value, &found));
      hits += found;
    }
    auto t2 = Clock::now();
    if (hits != kLookups) abort();
    bv_bplustree_info info = {};
    bv_bplustree_get_info(tree, &info);
    must(bv_bplustree_close(tree, log, nullptr));
    log_destroy(log);
    double load = std::chrono::duration<double>(t1 - t0).count();
    double lookup = std::chrono::duration<double>(t2 - t1).count();
    state.counters["inserts/s"] = static_cast<double>(kBulk) / load;
    state.counters["lookups/s"] = static_cast<double>(kLookups) / lookup;
    state.counters["depth"] = info.depth;
    state.counters["leaf_misses"] = static_cast<double>(info.leaf_cache_misses);
  }
}
BENCHMARK(BM_BulkDeferredInsertThenCachedLookup)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
