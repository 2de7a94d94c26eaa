// Block files: disk stash commits beside the raw fdatasync rate of the same
// file system (a commit syncs three times: the journal, the data blocks,
// the header), and disk array buffer transfers over the worker queue with
// four member files beside one. Files go to $BENCH_DIR (default /var/tmp).
//
//   build/bench/bench/storage_bench --benchmark_filter=Commit
//   build/bench/bench/storage_bench --benchmark_filter=Buffer
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/bv_disk_array_buffer.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/usebanks.h"

namespace {

constexpr uint32_t kBlock = 4096;

using vvbench::library_init;
using vvbench::must;
using vvbench::Scratch;

// Each iteration forces one 4 KiB block of a plain file to disk and then
// commits a stash batch of one user block (a B+ tree flush of one node and
// its header), timing the two apart, so that both rates come from the same
// moments of a busy disk. A commit syncs three times (journal, data blocks,
// header): the target is commits/s >= 0.8 x syncs/s / 3, reported as ratio
// (commits/s divided by syncs/s / 3).
void BM_StashCommitBesideFdatasync(benchmark::State& state) {
  library_init();
  Scratch dir;
  int fd = open((dir / "raw").c_str(), O_RDWR | O_CREAT, 0644);
  std::vector<char> raw(kBlock, 'r');
  bv_log* log = log_create(nullptr, nullptr, nullptr);
  std::string name = dir / "stash";
  std::vector<uint8_t> user(100, 'u');
  block_t header = {user.data(), user.size()};
  uint64_t size = 0;
  must(bv_disk_stash_create(nullptr, nullptr, name.c_str(), &header, kBlock, 4, 100, nullptr, &size, log));
  bv_disk_stash* stash = nullptr;
  block_t* user_out = nullptr;
  block_t* journal_out = nullptr;
  bool existed = false, used = false;
  must(bv_disk_stash_open(nullptr, name.c_str(), false, 0, 0, "bench", nullptr, log, &stash, &user_out, &existed,
                          &used, &journal_out));
  block_destroy(user_out);
  uint64_t target = 0;
  bv_disk_stash_allocate_block(stash, &target);
  uint8_t fill = 0;
  double sync_seconds = 0;
  double commit_seconds = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (pwrite(fd, raw.data(), raw.size(), 0) != kBlock || fdatasync(fd) != 0) abort();
    auto t1 = Clock::now();
    bv_disk_stash_journal_prepare(stash, 1);
    block_t area = {};
    bv_disk_stash_journal_user_header(stash, &area);
    std::memset(area.address, fill, area.length);
    bv_disk_stash_journal_block(stash, 0, target, &area);
    std::memset(area.address, ++fill, area.length);
    must(bv_disk_stash_commit(stash, nullptr, log));
    auto t2 = Clock::now();
    sync_seconds += std::chrono::duration<double>(t1 - t0).count();
    commit_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  bv_disk_stash_destroy(stash, nullptr, log);
  log_destroy(log);
  close(fd);
  double n = static_cast<double>(state.iterations());
  double syncs = n / sync_seconds;
  double commits = n / commit_seconds;
  state.counters["syncs/s"] = syncs;
  state.counters["commits/s"] = commits;
  state.counters["ratio"] = commits / (syncs / 3);
}
BENCHMARK(BM_StashCommitBesideFdatasync)->UseRealTime()->MinTime(4.0);

// Appends of 1 MiB buffers (256 blocks) to a fresh array, then reads of
// the same ranges, over state.range(0) member files with runs of 16 blocks.
void BM_BufferWrite(benchmark::State& state) {
  library_init();
  uint32_t files = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kBlocks = 256;
  Scratch dir;
  bool changed = false;
  bv_disk_array* array = nullptr;
  must(bv_disk_array_create(&array, nullptr, (dir / "arr").c_str(), ".dat", files, 0, files == 1 ? 1 : 16, kBlock,
                            1024, false, nullptr, &changed, nullptr));
  uint64_t next = 0;
  for (auto _ : state) {
    bv_disk_array_buffer* b = bv_disk_array_buffer_create(array, next, kBlocks, 4096, 0);
    for (uint64_t n = next; n < next + kBlocks; ++n) std::memset(bv_disk_array_buffer_block(b, n), 'w', kBlock);
    must(bv_disk_array_write_buffer(array, nullptr, b));
    bv_disk_array_buffer_destroy(b);
    next += kBlocks;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlock);
  must(bv_disk_array_close(array, nullptr, nullptr));
}
BENCHMARK(BM_BufferWrite)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

void BM_BufferRead(benchmark::State& state) {
  library_init();
  uint32_t files = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kBlocks = 256;
  constexpr uint64_t kTotal = 64 * kBlocks;  // 64 MiB
  Scratch dir;
  bool changed = false;
  bv_disk_array* array = nullptr;
  must(bv_disk_array_create(&array, nullptr, (dir / "arr").c_str(), ".dat", files, 0, files == 1 ? 1 : 16, kBlock,
                            1024, false, nullptr, &changed, nullptr));
  std::vector<char> all(kTotal * kBlock, 'r');
  must(bv_disk_array_write_blocks(array, nullptr, 0, kTotal, all.data()));
  uint64_t next = 0;
  bool reuse = state.range(1) != 0;
  bv_disk_array_buffer* kept = reuse ? bv_disk_array_buffer_create_for_read(array, 0, kBlocks, 4096, 0) : nullptr;
  for (auto _ : state) {
    bv_disk_array_buffer* b = reuse ? kept : bv_disk_array_buffer_create_for_read(array, next, kBlocks, 4096, 0);
    bool flag = false;
    must(bv_disk_array_read_buffer(array, nullptr, b, &flag));
    if (!reuse) bv_disk_array_buffer_destroy(b);
    next = (next + kBlocks) % kTotal;
  }
  if (kept != nullptr) bv_disk_array_buffer_destroy(kept);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlocks * kBlock);
  must(bv_disk_array_close(array, nullptr, nullptr));
}
BENCHMARK(BM_BufferRead)->Args({1, 0})->Args({4, 0})->Args({1, 1})->Args({4, 1})->UseRealTime()->MinTime(2.0);

}  // namespace
