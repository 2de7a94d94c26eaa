// Disk heap: store and read rates of 4 KiB, 64 KiB and 1 MiB data lists
// beside the MD5 rate of the same bytes (the one cost a store and a read
// cannot avoid), the bytes written per byte stored (a store rewrites the
// current free list and the header), and repair rates on one and four
// threads. Files go to $BENCH_DIR (default /var/tmp).
//
//   build/bench/bench/heap_bench --benchmark_filter='Store|Read|Md5'
//   build/bench/bench/heap_bench --benchmark_filter=Repair
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_repair.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/usebanks.h"
#include "bench/bench_support.h"

namespace {

using vvbench::library_init;
using vvbench::must;
using vvbench::Scratch;

// Measures a disk heap through its whole life: files are created, filled, read back and repaired
// in scratch directories, with MD5 over equal sizes as the yardstick. Store, read and repair build
// their heaps through one helper and take their data from one fixed generator, so runs see the
// same bytes. Setup and cleanup stay outside the timed regions, and a failed heap call goes to
// must rather than being counted as a result.
std::vector<uint8_t> bytes_of(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 12345;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = uint8_t(x >> 16);
  }
  return b;
}

// Makes the file first, then a heap object on it, and opens that; the same 4096, 0, 0 go to both
// calls. The caller closes and destroys the heap. io may be null when no byte counts are wanted.
bv_disk_heap* new_heap(const std::string& path, bv_io_stat* io) {
  uint64_t size = 0;
  must(bv_disk_heap_create_file(path.c_str(), io, 4096, 0, 0, nullptr, &size));
  bv_disk_heap* heap = bv_disk_heap_new(path.c_str(), "bench", io, 4096, 0, 0);
  must(bv_disk_heap_open(heap, nullptr));
  return heap;
}

void BM_Md5(benchmark::State& state) {
  std::vector<uint8_t> data = bytes_of(size_t(state.range(0)));
  uint8_t digest[16];
  for (auto _ : state) {
    sf_md5_buffer(data.data(), data.size(), digest);
    // Keeps the compiler from dropping the digest, which nothing else reads.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Stores in batches of 32; the deletes between batches are not timed, nor
// are their writes counted.
void BM_HeapStore(benchmark::State& state) {
  library_init();
  Scratch dir;
  bv_io_stat* io = iostat_create();
  bv_disk_heap* heap = new_heap(dir / "heap", io);
  std::vector<uint8_t> data = bytes_of(size_t(state.range(0)));
  std::vector<uint64_t> stored;
  uint64_t written = 0;
  for (auto _ : state) {
    uint64_t before = io->written_bytes.load();
    uint64_t at = 0;
    must(bv_disk_heap_store(heap, nullptr, data.data(), data.size(), 0, &at));
    // The difference around this one store, so other writes to the counter stay out. If stores of
    // 4096 bytes wrote 12288 each, the final figure would be 3.0.
    written += io->written_bytes.load() - before;
    stored.push_back(at);
    // Emptying the heap at 32 lists bounds the live data, at 1 MiB each to 32 MiB, however many
    // iterations run. A last partial batch goes with the file at the end.
    if (stored.size() == 32) {
      state.PauseTiming();
      for (uint64_t a : stored) must(bv_disk_heap_delete(heap, nullptr, a));
      stored.clear();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["written_per_stored"] = double(written) / double(state.iterations() * uint64_t(state.range(0)));
  must(bv_disk_heap_close_and_delete(heap, nullptr));
  bv_disk_heap_destroy(heap, nullptr);
  // Destroyed after the heap, which was given this pointer.
  iostat_destroy(io);
}

void BM_HeapRead(benchmark::State& state) {
  library_init();
  Scratch dir;
  bv_disk_heap* heap = new_heap(dir / "heap", nullptr);
  std::vector<uint8_t> data = bytes_of(size_t(state.range(0)));
  std::vector<uint64_t> stored;
  for (int i = 0; i < 16; ++i) {
    uint64_t at = 0;
    must(bv_disk_heap_store(heap, nullptr, data.data(), data.size(), 0, &at));
    stored.push_back(at);
  }
  size_t next = 0;
  for (auto _ : state) {
    uint8_t* bytes = nullptr;
    uint64_t length = 0;
    // Goes round the 16 stored lists in turn. The read hands back a buffer that the caller must
    // free, so the timing includes that free.
    must(bv_disk_heap_read(heap, nullptr, stored[next++ % stored.size()], &bytes, &length));
    mem_free(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  must(bv_disk_heap_close_and_delete(heap, nullptr));
  bv_disk_heap_destroy(heap, nullptr);
}

// A heap of about 64 MiB of data lists between 1 KiB and 64 KiB, its
// header zeroed before every repair.
void BM_Repair(benchmark::State& state) {
  library_init();
  Scratch dir;
  const std::string path = dir / "heap";
  bv_disk_heap* heap = new_heap(path, nullptr);
  std::vector<uint8_t> data = bytes_of(64 * 1024);
  uint64_t total = 0;
  for (uint32_t i = 0; total < 64ull << 20; ++i) {
    // Spreads the sizes without a random source: i = 0 gives 1024, i = 1 gives 8943. The largest
    // possible is 1024 + 64511 = 65535, which still fits the 64 KiB of data.
    uint64_t n = 1024 + (uint64_t(i) * 7919) % (63 * 1024);
    uint64_t at = 0;
    must(bv_disk_heap_store(heap, nullptr, data.data(), n, 0, &at));
    total += n;
  }
  must(bv_disk_heap_close(heap, nullptr));
  bv_disk_heap_destroy(heap, nullptr);
  // Taken after the close, and used as the bytes handled by one repair.
  const uint64_t size = std::filesystem::file_size(path);
  const int threads = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      // "r+b" overwrites in place; a "w" mode would truncate the file and leave nothing to repair.
      FILE* f = fopen(path.c_str(), "r+b");
      std::vector<uint8_t> zeros(124, 0);
      fwrite(zeros.data(), 1, zeros.size(), f);
      fclose(f);
    }
    bv_disk_heap* h = bv_disk_heap_new(path.c_str(), "bench", nullptr, 4096, 0, 0);
    // The result is dropped because the header has just been zeroed; the repair works on this heap
    // object whatever the open reported.
    errstack_discard(bv_disk_heap_open(h, nullptr));
    state.ResumeTiming();
    bv_disk_heap_repair* r = bv_disk_heap_repair_create(h, nullptr, nullptr, nullptr, nullptr);
    must(bv_disk_heap_repair_start(r, false, nullptr));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([r] {
        bool too_many = false;
        // The workers share one repair, each asking for scan steps until the call returns true.
        // When too_many is set, the thread yields before it tries again.
        while (!bv_disk_heap_repair_scan(r, 256, nullptr, &too_many)) {
          if (too_many) std::this_thread::yield();
        }
      });
    }
    // Every scanner must be done before the finish, and before the repair they all point to is
    // destroyed.
    for (auto& w : workers) w.join();
    must(bv_disk_heap_repair_finish(r, nullptr));
    bv_disk_heap_repair_destroy(r);
    state.PauseTiming();
    must(bv_disk_heap_close(h, nullptr));
    bv_disk_heap_destroy(h, nullptr);
    // Restarts the clock so that the next iteration begins, as the first does, with a running
    // timer to pause.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_Md5)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_HeapStore)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_HeapRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);
// The argument is the number of scanning threads. Wall time is what shows their gain, since the
// main thread mostly waits in join.
BENCHMARK(BM_Repair)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
