// Strand system benchmarks: durable creates beside the fdatasync rate of
// the same file system (timed in the same iterations), opens by key, and
// whole reads of 1 MiB strands beside MD5 of the same bytes (the one cost
// every data list read carries). Files go to $BENCH_DIR (default /var/tmp).
//
//   build/bench/bench/strand_bench --benchmark_filter=Create
//   build/bench/bench/strand_bench --benchmark_filter='Open|Read|Md5'
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

using vvbench::library_init;
using vvbench::must;
using vvbench::Scratch;

// BLOB sub-tree shape: 20-byte keys, 128-byte user data (a BLOB header).
constexpr uint32_t kKey = 20;
constexpr uint32_t kUser = 128;
constexpr uint32_t kNode = 4096;
constexpr uint32_t kBlock = 4096;

// free_list_blocks 0: the heap's default (100 blocks). An allocation
// rewrites the current free list, so its size is a cost of every store.
struct System {
  explicit System(const Scratch& dir, uint32_t free_list_blocks = 0) : log(log_create(nullptr, nullptr, nullptr)) {
    std::string d = dir / "";
    uint64_t size = 0;
    must(bv_strand_system_create(d.c_str(), nullptr, nullptr, "blob", kKey, kUser, kNode, kBlock, 0, free_list_blocks,
                                 nullptr, nullptr, log, &size));
    must(bv_strand_system_open(&sys, d.c_str(), nullptr, "blob", kKey, "bench", 256, 64, kBlock, 0,
                               free_list_blocks, nullptr, nullptr, log));
  }
  ~System() {
    uint64_t size = 0;
    must(bv_strand_system_close(sys, log, &size));
    log_destroy(log);
  }
  bv_log* log;
  bv_strand_system* sys = nullptr;
};

void make_key(uint64_t n, uint8_t* key) {
  std::memset(key, 0, kKey);
  uint64_t x = n * 0x9E3779B97F4A7C15ull;
  std::memcpy(key, &x, 8);
  std::memcpy(key + 8, &n, 8);
}

// Each iteration: one raw 4 KiB write + fdatasync, then one durable create
// of a 4 KiB strand (a heap flush and one index commit: four syncs).
// Target: creates/s >= 0.8 x syncs/s / 4, reported as ratio. Argument: the
// heap's free-list blocks (0: default).
void BM_CreateAndFlushBesideFdatasync(benchmark::State& state) {
  library_init();
  Scratch dir;
  System s(dir, static_cast<uint32_t>(state.range(0)));
  int fd = open((dir / "raw").c_str(), O_RDWR | O_CREAT, 0644);
  std::vector<char> raw(4096, 'r');
  std::vector<uint8_t> data(4096, 'd');
  uint8_t key[kKey];
  uint8_t user[kUser] = {};
  block_t kb{key, kKey};
  block_t ub{user, kUser};
  block_t db{data.data(), data.size()};
  uint64_t i = 0;
  double sync_seconds = 0;
  double create_seconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    make_key(i++, key);
    auto t0 = Clock::now();
    if (pwrite(fd, raw.data(), raw.size(), 0) != 4096 || fdatasync(fd) != 0) abort();
    auto t1 = Clock::now();
    bv_strand* st = nullptr;
    must(bv_strand_create_and_flush(s.sys, &kb, &ub, &db, 1, s.log, &st));
    bv_strand_close(st);
    auto t2 = Clock::now();
    sync_seconds += std::chrono::duration<double>(t1 - t0).count();
    create_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  close(fd);
  double n = static_cast<double>(state.iterations());
  double syncs = n / sync_seconds;
  double creates = n / create_seconds;
  state.counters["syncs/s"] = syncs;
  state.counters["creates/s"] = creates;
  state.counters["ratio"] = creates / (syncs / 4);
}
BENCHMARK(BM_CreateAndFlushBesideFdatasync)->Arg(0)->Arg(4)->UseRealTime()->MinTime(4.0);

// Opens by key of random strands among 2,000 (index cached).
void BM_OpenByKey(benchmark::State& state) {
  library_init();
  Scratch dir;
  System s(dir);
  const uint64_t kStrands = 2000;
  uint8_t key[kKey];
  uint8_t user[kUser] = {};
  std::vector<uint8_t> data(100, 'd');
  block_t kb{key, kKey};
  block_t ub{user, kUser};
  block_t db{data.data(), data.size()};
  for (uint64_t n = 0; n < kStrands; ++n) {
    make_key(n, key);
    bv_strand* st = nullptr;
    must(bv_strand_create(s.sys, &kb, &ub, &db, 1, s.log, &st));
    bv_strand_close(st);
  }
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    make_key(rng() % kStrands, key);
    bv_strand* st = nullptr;
    must(bv_strand_open(s.sys, &kb, s.log, &st));
    bv_strand_close(st);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_OpenByKey);

// Whole reads of 1 MiB strands of 64 KiB data lists, by key.
void BM_ReadMiBStrand(benchmark::State& state) {
  library_init();
  Scratch dir;
  System s(dir);
  const uint64_t kStrands = 16;
  std::vector<uint8_t> list(65536);
  for (size_t i = 0; i < list.size(); ++i) list[i] = uint8_t(i * 131 >> 3);
  std::vector<block_t> lists(16, block_t{list.data(), list.size()});
  uint8_t key[kKey];
  uint8_t user[kUser] = {};
  block_t kb{key, kKey};
  block_t ub{user, kUser};
  for (uint64_t n = 0; n < kStrands; ++n) {
    make_key(n, key);
    bv_strand* st = nullptr;
    must(bv_strand_create_and_flush(s.sys, &kb, &ub, lists.data(), lists.size(), s.log, &st));
    bv_strand_close(st);
  }
  uint64_t n = 0;
  for (auto _ : state) {
    make_key(n++ % kStrands, key);
    bv_strand* st = nullptr;
    must(bv_strand_open(s.sys, &kb, s.log, &st));
    if (state.range(0) == 0) {
      std::vector<block_t*> blocks;
      must(bv_strand_read_all(st, s.log, &blocks, nullptr));
      for (block_t* b : blocks) block_destroy(b);
    } else {
      block_t* data = nullptr;
      for (uint64_t offset = 0; offset < (1u << 20);) {
        must(bv_strand_read(st, s.log, &offset, &data, nullptr));
        offset += data->length;
      }
      block_destroy(data);
    }
    bv_strand_close(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
// Argument 0: bv_strand_read_all (every list held at once); 1: list by
// list with bv_strand_read, as a streaming reader does.
BENCHMARK(BM_ReadMiBStrand)->Arg(0)->Arg(1);

void BM_Md5MiB(benchmark::State& state) {
  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 >> 3);
  uint8_t digest[16];
  for (auto _ : state) {
    sf_md5_buffer(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Md5MiB);

}  // namespace
