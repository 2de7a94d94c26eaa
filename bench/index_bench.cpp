// Index cycles: the cost of one probe in each mode that answers from
// memory (memory, compact, hybrid rejected by its bitmap) next to a hybrid
// probe that the disk must answer, and the speed of loading cycles next to
// a raw sequential read of the same data file (both with direct I/O).
//
// Run: build/bench/bench/index_bench [--benchmark_filter=Load]
// The data file lies in a directory that takes direct I/O (INDEX_BENCH_DIR,
// else /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "tests/index_block_file.h"

namespace {

constexpr uint32_t kCycles = 64;      // 32 MiB of cycles
constexpr uint32_t kEntries = 21518;  // a cycle at its split threshold
constexpr uint64_t kSeedKeys = 0x5EED;

// The data file and the keys stored in cycle 0, made once per run.
struct World {
  bp_settings_t* settings = nullptr;
  bp_statistics_t* stats = nullptr;
  std::string dir;
  std::unique_ptr<IndexBlockFile> array;
  std::vector<uint64_t> keys;

  World() {
    usebanks_init(0, kMemNoLimit);
    bv_mutex_package_init();
    bv_thread_package_init();
    errstack_package_init();
    huge_pool_init();
    file_package_initialise();
    bv_metrics_initialise();
    settings = bp_settings_create();
    stats = bp_statistics_create();
    const char* base = getenv("INDEX_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/index-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    dir = pattern;
    if (IndexBlockFile::open(dir + "/index.dat", bp_cycle_get_size(settings), true, &array) != nullptr) abort();
    std::mt19937_64 rng(kSeedKeys);
    bp_cycle* image = bp_cycle_create(settings, 0, 0, 0);
    for (uint32_t c = 0; c < kCycles; ++c) {
      bp_cycle_reset(image, settings, c, 0, 0);
      for (uint32_t i = 0; i < kEntries; ++i) {
        uint64_t key = rng();
        if (c == 0) keys.push_back(key);
        bp_cycle_add_entry(image, nullptr, 1 + i, key);
      }
      if (bp_cycle_write(array.get(), nullptr, stats, image) != nullptr) abort();
    }
    bp_cycle_destroy(image);
  }
  ~World() {
    array.reset();
    unlink((dir + "/index.dat").c_str());
    rmdir(dir.c_str());
  }
  bp_cycle_io io() { return {nullptr, settings, stats, nullptr, array.get()}; }
};

World& world() {
  static World w;
  return w;
}

error_stack* accept_any(void*, bv_log*, const void*, uint32_t, bool* matched) {
  *matched = true;
  return nullptr;
}

// Keys cycle 0 does not hold.
uint64_t absent_key(uint64_t i) { return 0xABCD000000000000ull ^ (i * 0x9E3779B97F4A7C15ull); }

void probe_loop(benchmark::State& state, uint32_t mode, bool present) {
  World& w = world();
  bp_cycle_io io = w.io();
  bp_cycle_cache* record = bp_cycle_cache_create(mode, 0, kEntries, kEntries);
  if (bp_cycle_cache_load(record, &io, nullptr) != nullptr) abort();
  auto* bucket = static_cast<bp_bucket*>(mem_aligned_alloc(512, 512));
  uint64_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    uint64_t key = present ? w.keys[i % w.keys.size()] : absent_key(i);
    ++i;
    uint32_t status = 0;
    uint32_t cluster = 0;
    bp_lookup_context context{key, 0};
    if (bp_cycle_cache_probe(record, &io, nullptr, key, accept_any, nullptr, &status, &cluster, &context, bucket) !=
        nullptr)
      abort();
    if (status == BP_PROBE_UNKNOWN) {
      bool matched = false;
      if (bp_cycle_cache_lookup_on_disk(record, &io, nullptr, nullptr, key, accept_any, nullptr, &matched, &cluster,
                                        &context, bucket) != nullptr)
        abort();
    }
    found += cluster != 0;
  }
  benchmark::DoNotOptimize(found);
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(i));
  mem_aligned_free(bucket);
  bp_cycle_cache_destroy(record);
}

void BM_ProbeMemory(benchmark::State& state) { probe_loop(state, BP_INDEX_CACHE_MEMORY, true); }
void BM_ProbeCompact(benchmark::State& state) { probe_loop(state, BP_INDEX_CACHE_COMPACT, true); }
void BM_ProbeHybridRejectedByBitmap(benchmark::State& state) { probe_loop(state, BP_INDEX_CACHE_HYBRID, false); }
void BM_ProbeHybridFromDisk(benchmark::State& state) { probe_loop(state, BP_INDEX_CACHE_HYBRID, true); }

// Loading every cycle of the file into memory mode, one after another.
void BM_LoadCycles(benchmark::State& state) {
  World& w = world();
  bp_cycle_io io = w.io();
  for (auto _ : state) {
    for (uint32_t c = 0; c < kCycles; ++c) {
      bp_cycle_cache* record = bp_cycle_cache_create(BP_INDEX_CACHE_MEMORY, c, 0, kEntries);
      if (bp_cycle_cache_load(record, &io, nullptr) != nullptr) abort();
      bp_cycle_cache_destroy(record);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCycles * bp_cycle_get_size(w.settings));
}

// The same bytes read straight from the file, block after block.
void BM_RawSequentialRead(benchmark::State& state) {
  World& w = world();
  uint64_t block = bp_cycle_get_size(w.settings);
  int fd = open((w.dir + "/index.dat").c_str(), O_RDONLY | O_DIRECT);
  if (fd < 0) abort();
  void* buffer = mem_aligned_alloc(block, 512);
  for (auto _ : state) {
    for (uint32_t c = 0; c < kCycles; ++c) {
      if (pread(fd, buffer, block, static_cast<off_t>(c * block)) != static_cast<ssize_t>(block)) abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCycles * block);
  mem_aligned_free(buffer);
  close(fd);
}

BENCHMARK(BM_ProbeMemory);
BENCHMARK(BM_ProbeCompact);
BENCHMARK(BM_ProbeHybridRejectedByBitmap);
BENCHMARK(BM_ProbeHybridFromDisk);
BENCHMARK(BM_LoadCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
