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

#include "bench/bench_support.h"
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

using vvbench::library_init;
using vvbench::must;
using vvbench::Scratch;

uint64_t splitmix(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Key i: 32 bytes, distinct. Random order: 24 mixed bytes in front;
// ascending: i big-endian in front.
void make_key(uint64_t i, uint8_t* key, bool ascending = false) {
  uint64_t state = i;
  for (uint32_t at = 0; at < kKey; at += 8) {
    uint64_t v = splitmix(&state);
    std::memcpy(key + at, &v, 8);
  }
  if (ascending) {
    for (int b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(i >> (56 - 8 * b));
  } else {
    std::memcpy(key + kKey - 8, &i, 8);
  }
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

// 1,000,000 inserts (argument 0: random key order, 1: ascending) into a
// deferred tree whose caches hold the whole tree, flushed at the end; then
// lookups of random loaded keys, every node cached.
void BM_BulkDeferredInsertThenCachedLookup(benchmark::State& state) {
  library_init();
  bool ascending = state.range(0) != 0;
  for (auto _ : state) {
    Scratch dir;
    bv_log* log = log_create(nullptr, nullptr, nullptr);
    bv_bplustree* tree = make_tree(dir / "bulk", log, 131072, 4096);
    bv_bplustree_set_flush_mode(tree, BV_BPLUSTREE_FLUSH_DEFERRED);
    uint8_t key[kKey];
    uint8_t data[kData] = {};
    block_t kb = {key, kKey};
    block_t db = {data, kData};
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    for (uint64_t i = 0; i < kBulk; ++i) {
      make_key(i, key, ascending);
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
      make_key(pick() % kBulk, key, ascending);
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
    state.counters["journal_peak_MiB"] = static_cast<double>(info.max_journal_cache_memory) / (1 << 20);
  }
}
BENCHMARK(BM_BulkDeferredInsertThenCachedLookup)->Arg(0)->Arg(1)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
