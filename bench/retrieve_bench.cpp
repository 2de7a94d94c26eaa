// Reads of a stored BLOB through the local retrieve stream, beside the LZJB
// decoder alone over the same blocklets: MB/s of BLOB data per core of
// process CPU time (the retrieve queue's workers do the cluster reads). A pool of default settings with LZJB compression
// on files under $BENCH_DIR holds one BLOB of 32 MiB of compressible 16 KiB
// blocklets; its clusters are in the cluster cache after the first pass.
// The LZJB line reports the data's compression ratio. A second pool holds
// the same amount of random (incompressible) data under sha256 blocklet
// hashes, as the stand-in server's pool stores the mount's files: its
// reads are the server's engine cost of the mount's reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/bench_support.h"
#include "bench/lzjb_bench_support.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream.h"
#include "tests/fakes/cluster_engine_fakes.h"

namespace {

constexpr uint32_t kBlockletLength = 16384;
constexpr uint32_t kBlocklets = 2048;  // 32 MiB

void Check(error_stack* e, const char* what) {
  if (e != nullptr) std::fprintf(stderr, "%s:\n", what);
  vvbench::must(e);
}

struct Pool {
  vvbench::Scratch scratch;
  std::unique_ptr<vvtest::FileEngineParts> parts = std::make_unique<vvtest::FileEngineParts>();
  bp_revireraz* pool = nullptr;
  bp_transaction* reading = nullptr;
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint8_t> tag;
  bv_log* log = nullptr;

  bool incompressible = false;

  explicit Pool(bool random_sha256) : incompressible(random_sha256) {
    vvtest::ClusterTestInit();
    log = log_create(nullptr, "retrieve-bench", nullptr);
    if (!bp_library_is_initialised()) Check(bp_library_initialise(), "library");
    bp_revireraz_allow_local(true);
    const std::string root = scratch / "pool/";
    bp_settings_t* settings = bp_settings_create();
    bp_settings_set_int(settings, 5, BV_COMPRESS_LZJB);  // CompressionFunction
    if (incompressible) bp_settings_set_int(settings, 6, 11);  // HashFunction: sha256
    Check(bp_revireraz_create_pool(root.c_str(), settings, log), "create");
    bp_settings_destroy(settings);
    pool = bp_revireraz_create(root.c_str());
    bp_revireraz_set_cluster_engine_parts(pool, parts.get());
    Check(bp_revireraz_open(pool, 0, 0, log), "open");
    Store();
    Check(bp_transaction_create(pool, log, &reading), "transaction");
    Settle();
  }

  // Waits (10 s at most) until the pool's threads have finished what the
  // store left them: the benchmarks count the whole process's CPU time.
  static void Settle() {
    auto cpu = [] {
      timespec t{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    for (int i = 0; i < 100; ++i) {
      const double before = cpu();
      usleep(100000);
      if (cpu() - before < 0.005) return;
    }
  }

  void Store() {
    const uint64_t width = bp_revireraz_get_hash_width(pool);
    bv_signature* hash = signature_create(bp_settings_get_hash_function(bp_revireraz_get_settings(pool)));
    bp_transaction* t = nullptr;
    Check(bp_transaction_create(pool, log, &t), "transaction");
    Check(bp_transaction_begin_operation(t, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false), "begin");
    bp_cluster_view* view = bp_transaction_get_cluster_view(t);
    bp_blob* blob = nullptr;
    Check(bp_blob_tree_create_blob(bp_revireraz_get_blob_tree(pool), log, width, false, &blob), "blob");
    std::mt19937 rng(7);
    // Compressible like a log file: 64-byte lines drawn from 8 distinct
    // ones.
    std::vector<std::vector<uint8_t>> lines(8, std::vector<uint8_t>(64));
    for (auto& line : lines)
      for (uint8_t& c : line) c = static_cast<uint8_t>(' ' + rng() % 64);
    for (uint32_t i = 0; i < kBlocklets; ++i) {
      std::vector<uint8_t> bytes;
      while (incompressible && bytes.size() < kBlockletLength) bytes.push_back(static_cast<uint8_t>(rng()));
      while (bytes.size() < kBlockletLength) {
        const auto& line = lines[rng() % lines.size()];
        bytes.insert(bytes.end(), line.begin(), line.end());
      }
      bytes.resize(kBlockletLength);
      bytes[0] = static_cast<uint8_t>(i);
      bytes[1] = static_cast<uint8_t>(i >> 8);
      std::vector<uint8_t> digest(64);
      signature_buffer(hash, bytes.data(), bytes.size(), digest.data());
      uint32_t number = 0;
      for (int attempt = 0;; ++attempt) {
        bp_cluster* c = nullptr;
        bool duplicate = false;
        Check(bp_cluster_view_check_out_for_store(view, log, digest.data(), false, &c, &duplicate), "check out");
        const bool added = bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_OWN_COMPRESSION, bytes.data(),
                                                   kBlockletLength, kBlockletLength, digest.data(), 0, 1, nullptr);
        number = bp_cluster_get_number(c);
        if (added) {
          Check(bp_cluster_view_check_in(view, c, false), "check in");
          break;
        }
        Check(bp_cluster_view_check_in_filled(view, log, c), "check in filled");
        if (attempt > 2) std::abort();
      }
      Check(bp_blob_add_blocklet(blob, static_cast<uint64_t>(i) * kBlockletLength, number, 0, digest.data(), width,
                                 kBlockletLength, kBlockletLength, 0, log),
            "add");
      data.push_back(std::move(bytes));
    }
    bp_transaction_end_operation(t);
    Check(bp_transaction_destroy(t, log), "transaction end");
    signature_destroy(hash);
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_PARTIAL, false);
    tag.assign(bp_revireraz_get_tag_width(pool), 0x5A);
    bp_blob_set_tag(blob, tag.data());
    Check(bp_blob_tree_store_blob(bp_revireraz_get_blob_tree(pool), nullptr, false, blob, BP_BLOB_LOCK_WRITE, log),
          "store");
    bp_blob_destroy(blob);
  }
  uint64_t Bytes() const { return static_cast<uint64_t>(kBlocklets) * kBlockletLength; }
};

Pool& Shared() {
  static Pool* pool = new Pool(false);  // lives to the end of the process
  return *pool;
}

Pool& SharedRandom() {
  static Pool* pool = new Pool(true);  // lives to the end of the process
  return *pool;
}

bp_retrieve_stream* Open(uint32_t mode, Pool& p = Shared()) {
  bp_retrieve_stream* s = nullptr;
  Check(bp_retrieve_stream_create(p.reading, p.log, p.tag.data(), p.tag.size(), mode, nullptr, &s), "open stream");
  return s;
}

// Sequential reads of the whole BLOB in reads of range(0) bytes.
void Sequential(benchmark::State& state, uint32_t mode, Pool& p = Shared()) {
  const auto size = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> out(size);
  for (auto _ : state) {
    bp_retrieve_stream* s = Open(mode, p);
    uint64_t total = 0, got = 0;
    do {
      Check(bp_retrieve_stream_read(s, p.log, out.data(), size, &got), "read");
      total += got;
    } while (got > 0);
    if (total != p.Bytes()) state.SkipWithError("short read");
    Check(bp_retrieve_stream_destroy(s), "destroy");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

void BM_SequentialReadDirect(benchmark::State& state) { Sequential(state, BP_RETRIEVE_STREAM_DIRECT); }
void BM_SequentialReadAhead(benchmark::State& state) { Sequential(state, BP_RETRIEVE_STREAM_READ_AHEAD); }
// The random sha256 pool: stored plain, each blocklet copied and hashed.
void BM_SequentialReadRandomSha256(benchmark::State& state) {
  Sequential(state, BP_RETRIEVE_STREAM_DIRECT, SharedRandom());
}

// Reads of range(0) bytes at random offsets, as many bytes as the BLOB.
void BM_RandomRead(benchmark::State& state) {
  Pool& p = Shared();
  const auto size = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> out(size);
  std::mt19937_64 rng(3);
  bp_retrieve_stream* s = Open(BP_RETRIEVE_STREAM_DIRECT);
  for (auto _ : state) {
    for (uint64_t done = 0; done < p.Bytes(); done += size) {
      uint64_t got = 0;
      Check(bp_retrieve_stream_read_at(s, p.log, out.data(), size, rng() % (p.Bytes() - size), &got), "read");
      benchmark::DoNotOptimize(out.data());
    }
  }
  Check(bp_retrieve_stream_destroy(s), "destroy");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

// The stored blocklets compressed with LZJB, one body each.
std::vector<std::vector<uint8_t>> Compressed(const Pool& p) { return vvbench::lzjb_bodies(p.data); }

// The baseline: the LZJB decoder alone over the same blocklets.
void BM_RawLzjbDecompress(benchmark::State& state) {
  Pool& p = Shared();
  const std::vector<std::vector<uint8_t>> bodies = Compressed(p);
  uint64_t compressed = 0;
  for (const auto& body : bodies) compressed += body.size();
  state.counters["ratio"] = static_cast<double>(p.Bytes()) / static_cast<double>(compressed);
  std::vector<uint8_t> plain(kBlockletLength);
  vvbench::run_lzjb_decompress(state, bodies, plain);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

// The floor of any checked read: the decoder and the pool's blocklet hash
// over each blocklet, nothing around them.
void BM_RawLzjbDecompressAndHash(benchmark::State& state) {
  Pool& p = Shared();
  const std::vector<std::vector<uint8_t>> bodies = Compressed(p);
  bv_signature* hash = signature_create(bp_settings_get_hash_function(bp_revireraz_get_settings(p.pool)));
  std::vector<uint8_t> plain(kBlockletLength);
  uint8_t digest[64];
  for (auto _ : state) {
    for (const auto& body : bodies) {
      if (lzjb_decompress(body.data(), body.size(), plain.data(), plain.size()) != plain.size())
        state.SkipWithError("decompress failed");
      signature_buffer(hash, plain.data(), plain.size(), digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  signature_destroy(hash);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

// Blocklets hashed as reads check them: `batch` (at most 32) side by side
// through the batch hash. Each blocklet is written at next(), then add()ed.
class BatchHash {
 public:
  static constexpr size_t kMaxBatch = 32;
  BatchHash(uint32_t function, size_t batch)
      : function_(function), batch_(std::min(batch, kMaxBatch)), plain_(batch_, std::vector<uint8_t>(kBlockletLength)) {}
  uint8_t* next() { return plain_[waiting_].data(); }
  void add() {
    entries_[waiting_] = {plain_[waiting_].data(), kBlockletLength, digests_[waiting_]};
    if (++waiting_ == batch_) flush();
  }
  void flush() {
    signature_many(function_, entries_, waiting_);
    waiting_ = 0;
    benchmark::DoNotOptimize(digests_);
  }

 private:
  uint32_t function_;
  size_t batch_;
  std::vector<std::vector<uint8_t>> plain_;
  uint8_t digests_[kMaxBatch][64];
  signature_batch_entry entries_[kMaxBatch];
  size_t waiting_ = 0;
};

// The same floor with the hash checked as reads check it: a batch of
// range(0) decoded blocklets hashed side by side.
void BM_RawLzjbDecompressAndBatchHash(benchmark::State& state) {
  Pool& p = Shared();
  const std::vector<std::vector<uint8_t>> bodies = Compressed(p);
  BatchHash hash(bp_settings_get_hash_function(bp_revireraz_get_settings(p.pool)), static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& body : bodies) {
      if (lzjb_decompress(body.data(), body.size(), hash.next(), kBlockletLength) != kBlockletLength)
        state.SkipWithError("decompress failed");
      hash.add();
    }
    hash.flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

// The floor of the random sha256 pool's checked reads: each blocklet
// copied out and hashed, nothing around it.
void BM_RawCopyAndSha256(benchmark::State& state) {
  Pool& p = SharedRandom();
  bv_signature* hash = signature_create(bp_settings_get_hash_function(bp_revireraz_get_settings(p.pool)));
  std::vector<uint8_t> plain(kBlockletLength);
  uint8_t digest[64];
  for (auto _ : state) {
    for (const auto& bytes : p.data) {
      std::memcpy(plain.data(), bytes.data(), kBlockletLength);
      signature_buffer(hash, plain.data(), plain.size(), digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  signature_destroy(hash);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

// The same with the blocklets hashed as reads check them: thirty-two at
// a time through the batch hash.
void BM_RawCopyAndBatchSha256(benchmark::State& state) {
  Pool& p = SharedRandom();
  BatchHash hash(bp_settings_get_hash_function(bp_revireraz_get_settings(p.pool)), 32);
  for (auto _ : state) {
    for (const auto& bytes : p.data) {
      std::memcpy(hash.next(), bytes.data(), kBlockletLength);
      hash.add();
    }
    hash.flush();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.Bytes()));
}

// CPU time is the whole process's (the retrieve queue's workers included),
// so bytes_per_second is per core.
BENCHMARK(BM_RawLzjbDecompress)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLzjbDecompressAndHash)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLzjbDecompressAndBatchHash)->Arg(8)->Arg(16)->Arg(32)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopyAndSha256)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCopyAndBatchSha256)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadDirect)->Arg(1 << 20)->Arg(64 << 10)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadRandomSha256)->Arg(1 << 20)->Arg(128 << 10)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadAhead)->Arg(64 << 10)->Arg(4 << 10)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomRead)->Arg(64 << 10)->Arg(4 << 10)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
