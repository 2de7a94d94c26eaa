// The verification's cluster pass beside reading the cluster body files: a
// pool of default settings with LZJB compression under $BENCH_DIR holds 64
// MiB of half-compressible data in the real cluster store. Each benchmark
// times, in turn in one loop, the pass over every cluster (fast: headers
// and bodies checked without decompressing; full: every blocklet
// decompressed and its hash checked) on 1 or 8 verify threads, and a plain
// read of every file under clusters/ into one buffer, once through the
// page cache and once bypassing it as the pool reads its bodies (DirectIO
// is on by default, so the pass reads the disk, not the cache). The
// counters are MB of those files per second of each and the ratios
// verify/raw and verify/raw direct. The goal for the fast pass is a ratio
// of at least 0.7.
// Run with e.g. build/bench/bench/verify_bench --benchmark_filter=Fast
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/verify/bp_verify_data.h"
#include "revireraz/lib/wire/bp_store_flags.h"
#include "revireraz/lib/wire/bp_stream_blob_ports.h"

namespace {

constexpr size_t kBlobBytes = 8 << 20;
constexpr int kBlobs = 8;

using Clock = std::chrono::steady_clock;

void Check(error_stack* e, const char* what) {
  if (e != nullptr) std::fprintf(stderr, "%s:\n", what);
  vvbench::must(e);
}

// Half of each 64-byte run repeats: LZJB halves it, as it does real files.
std::vector<uint8_t> Data(uint32_t seed) {
  std::vector<uint8_t> data(kBlobBytes);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < data.size(); ++i) {
    if ((i / 32) % 2 == 0) {
      x = x * 1103515245u + 12345u;
      data[i] = static_cast<uint8_t>(x >> 24);
    } else {
      data[i] = static_cast<uint8_t>(i / 32);
    }
  }
  return data;
}

struct Pool {
  vvbench::Scratch scratch;
  std::string root;
  bp_revireraz* pool = nullptr;
  bv_log* log = nullptr;

  Pool(int threads, bool direct_io) {
    static const bool started = bv_library_initialise();
    if (!started) std::abort();
    log = log_create(nullptr, "verify-bench", nullptr);
    if (!bp_library_is_initialised()) Check(bp_library_initialise(), "library");
    bp_revireraz_allow_local(true);
    root = scratch / "pool/";
    bp_settings_t* settings = bp_settings_create();
    bp_settings_set_int(settings, 5, BV_COMPRESS_LZJB);  // CompressionFunction
    bp_settings_set_int(settings, 71, threads);           // VerifyThreadCount
    bp_settings_set_int(settings, 52, direct_io ? 1 : 0);  // DirectIO
    Check(bp_revireraz_create_pool(root.c_str(), settings, log), "create");
    bp_settings_destroy(settings);
    pool = bp_revireraz_create(root.c_str());
    Check(bp_revireraz_open(pool, 0, 0, log), "open");
    bp_transaction* t = nullptr;
    Check(bp_transaction_create(pool, log, &t), "transaction");
    bp::StreamBlobSession* stream = nullptr;
    Check(bp_revireraz_stream_session(t, &stream), "streams");
    for (int i = 0; i < kBlobs; ++i) {
      const std::vector<uint8_t> data = Data(static_cast<uint32_t>(i + 1));
      std::unique_ptr<bp::StoreStream> store;
      Check(stream->create_store(log, bp_store_options{}, bp_store_flags{}, nullptr, &store), "store");
      Check(store->write(log, data.data(), data.size()), "write");
      std::vector<uint8_t> tag(bp_revireraz_get_tag_width(pool));
      Check(store->finish(log, tag.data(), tag.size()), "finish");
    }
    Check(bp_transaction_destroy(t, log), "commit");
    // A cold cache: the pass reads the bodies from their files.
    Check(bp_revireraz_close(pool, true, log), "close");
    Check(bp_revireraz_open(pool, 0, 0, log), "reopen");
  }
  ~Pool() {
    Check(bp_revireraz_close(pool, true, log), "close");
    bp_revireraz_destroy(pool);
    log_destroy(log);
  }
  // One pass over every cluster; seconds.
  double Pass(bool decompress) {
    bp_transaction* t = nullptr;
    Check(bp_transaction_create(pool, log, &t), "transaction");
    Check(bp_transaction_begin_operation(t, log, BP_ACCESS_SHARED_READ, BP_OPERATION_VERIFY, false), "begin");
    bp_cluster_iterator* it = nullptr;
    Check(bp_cluster_iterator_create_existing(bp_transaction_get_cluster_view(t), &it), "iterator");
    const auto start = Clock::now();
    uint64_t corrupt = 0;
    Check(bp_verify_cluster_tree_run(pool, nullptr, bp_transaction_get_cluster_view(t), it, nullptr, false, false,
                                     decompress, nullptr, &corrupt),
          "pass");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (corrupt != 0) std::abort();
    bp_cluster_iterator_destroy(it);
    bp_transaction_end_operation(t);
    Check(bp_transaction_destroy(t, log), "end");
    return seconds;
  }
  // Every file under clusters/ read whole into one buffer; its bytes and
  // the seconds. direct: bypassing the page cache, as the pool reads its
  // bodies (DirectIO, on by default); a file that refuses it (a length
  // that is no whole number of sectors) is read through the cache.
  double Raw(bool direct, uint64_t* bytes) {
    constexpr size_t kBuffer = 1 << 20;
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kBuffer)),
                                                        &std::free);
    *bytes = 0;
    const auto start = Clock::now();
    for (const auto& e : std::filesystem::recursive_directory_iterator(root + "clusters")) {
      if (!e.is_regular_file()) continue;
      int fd = open(e.path().c_str(), O_RDONLY | (direct ? O_DIRECT : 0));
      if (fd < 0 && direct) fd = open(e.path().c_str(), O_RDONLY);
      if (fd < 0) continue;
      uint64_t got = 0;
      ssize_t n = 0;
      while ((n = read(fd, buffer.get(), kBuffer)) > 0) got += static_cast<uint64_t>(n);
      if (n < 0 && direct) {
        close(fd);
        fd = open(e.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        if (lseek(fd, static_cast<off_t>(got), SEEK_SET) < 0) std::abort();
        while ((n = read(fd, buffer.get(), kBuffer)) > 0) got += static_cast<uint64_t>(n);
      }
      *bytes += got;
      close(fd);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

Pool& Shared(int threads, bool direct_io) {
  static Pool* pools[2][2] = {};
  Pool*& p = pools[threads == 1 ? 0 : 1][direct_io ? 1 : 0];
  if (p == nullptr) p = new Pool(threads, direct_io);
  return *p;
}

void Run(benchmark::State& state, bool decompress) {
  Pool& pool = Shared(static_cast<int>(state.range(0)), state.range(1) != 0);
  double verify = 0, raw = 0, direct = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    verify += pool.Pass(decompress);
    raw += pool.Raw(false, &bytes);
    direct += pool.Raw(true, &bytes);
  }
  const double mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["verify_MBps"] = mb / verify;
  state.counters["raw_MBps"] = mb / raw;
  state.counters["raw_direct_MBps"] = mb / direct;
  state.counters["ratio"] = raw / verify;
  state.counters["ratio_direct"] = direct / verify;
}

void BM_ClusterPassFast(benchmark::State& state) { Run(state, false); }
void BM_ClusterPassDecompressing(benchmark::State& state) { Run(state, true); }
// Arguments: verify threads, DirectIO of the pool (1, the default: the pass
// reads the disk; 0: it reads the page cache, as the plain read does).
BENCHMARK(BM_ClusterPassFast)
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->ArgNames({"threads", "direct"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterPassDecompressing)
    ->ArgsProduct({{1, 8}, {1, 0}})
    ->ArgNames({"threads", "direct"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
