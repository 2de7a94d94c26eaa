// Stores through the stream store into a pool on disk (default settings:
// Flex5 8/16/32 KiB, MD5, HashOfHashes tags, LZJB), MB/s of stream bytes:
//   NewData        every blocklet new (cut, hash, compress, cluster write);
//   DuplicateData  the same bytes stored a second time: every blocklet a
//                  hash-only match;
// beside the baselines over the same bytes in the same run:
//   BlobParser     the BLOB parser alone (cut and MD5 of every blocklet);
//   Lzjb           the LZJB coder alone over 32 KiB pieces.
// Bytes are half noise, half repeats of earlier words, so that LZJB has work
// and every blocklet is still unique. One store at a time on the calling
// thread. MB/s per core: bytes over the storing thread's CPU time (the wall
// time, which also waits for the disk, is shown beside it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/compress_coders.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_store_stream.h"
#include "tests/fakes/cluster_engine_fakes.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

constexpr size_t kData = 64 << 20;
constexpr size_t kWrite = 1 << 20;

void Init() {
  static const bool done = [] {
    vvtest::ClusterTestInit();
    vvbench::must(bp_library_initialise());
    bp_revireraz_allow_local(true);
    return true;
  }();
  (void)done;
}

std::vector<uint8_t> Data(uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(kData);
  for (size_t i = 0; i < v.size(); i += 8) {
    uint64_t x = rng();
    // Every other word repeats one from up to 256 bytes back.
    if ((x & 1) != 0 && i >= 256) std::memcpy(&x, &v[i - 8 * (1 + (x >> 1) % 32)], 8);
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

// A default pool on disk under $BENCH_DIR.
class Pool {
 public:
  Pool() {
    Init();
    root_ = scratch_ / "pool/";
    bp_settings_t* settings = bp_settings_create();
    vvbench::must(bp_revireraz_create_pool(root_.c_str(), settings, log_.log()));
    bp_settings_destroy(settings);
    pool_ = bp_revireraz_create(root_.c_str());
    bp_revireraz_set_cluster_engine_parts(pool_, &parts_);
    vvbench::must(bp_revireraz_open(pool_, 0, 0, log_.log()));
  }
  ~Pool() {
    vvbench::must(bp_revireraz_close(pool_, true, log_.log()));
    bp_revireraz_destroy(pool_);
  }
  // One BLOB of data in writes of kWrite bytes, in its own transaction.
  void Store(const std::vector<uint8_t>& data) {
    bp_transaction* t = nullptr;
    vvbench::must(bp_transaction_create(pool_, log_.log(), &t));
    bp_stream_store* s = nullptr;
    vvbench::must(bp_store_stream_create(t, log_.log(), bp_store_options{}, bp_store_flags{}, nullptr, nullptr, &s));
    for (size_t at = 0; at < data.size(); at += kWrite)
      vvbench::must(bp_store_stream_write(s, log_.log(), data.data() + at, std::min(kWrite, data.size() - at), false));
    bp_blob_tag tag;
    vvbench::must(bp_store_stream_finish(s, log_.log(), &tag));
    vvbench::must(bp_store_stream_destroy(s, log_.log()));
    vvbench::must(bp_transaction_destroy(t, log_.log()));
  }

 private:
  vvbench::Scratch scratch_;
  vvtest::LogCapture log_;
  std::string root_;
  vvtest::FileEngineParts parts_;
  bp_revireraz* pool_ = nullptr;
};

void BM_NewData(benchmark::State& state) {
  Pool pool;
  uint32_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<uint8_t> data = Data(seed++);
    state.ResumeTiming();
    pool.Store(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

void BM_DuplicateData(benchmark::State& state) {
  Pool pool;
  const std::vector<uint8_t> data = Data(1);
  pool.Store(data);
  for (auto _ : state) pool.Store(data);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

void BM_BlobParser(benchmark::State& state) {
  Init();
  const std::vector<uint8_t> data = Data(1);
  bp_settings_t* settings = bp_settings_create();
  blocklet_parser* cutter = bp_settings_create_blocklet_parser(settings);
  for (auto _ : state) {
    bp_blob_parser* parser = nullptr;
    vvbench::must(bp_blob_parser_create(settings, cutter, nullptr, false, nullptr, 1, nullptr, &parser));
    uint64_t carried = 0;
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < data.size(); at += kWrite) {
      const bool final = at + kWrite >= data.size();
      buffer.insert(buffer.end(), data.begin() + long(at), data.begin() + long(at + kWrite));
      vvbench::must(bp_blob_parser_parse(parser, buffer.data(), carried, kWrite, final));
      bp_parsed_blocklet b;
      while (bp_blob_parser_next(parser, &b)) benchmark::DoNotOptimize(b.hash.bytes[0]);
      buffer.erase(buffer.begin(), buffer.begin() + long(bp_blob_parser_get_parsed_length(parser)));
      carried = buffer.size();
    }
    bp_blob_parser_destroy(parser);
  }
  bv_blocklet_parser_destroy(cutter);
  bp_settings_destroy(settings);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

void BM_Lzjb(benchmark::State& state) {
  Init();
  const std::vector<uint8_t> data = Data(1);
  constexpr size_t kPiece = 32768;
  std::vector<uint8_t> out(kPiece * 2);
  uint64_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (size_t at = 0; at < data.size(); at += kPiece) {
      uint64_t length = 0;
      if (!cf_lzjb_compress(data.data() + at, kPiece, out.data(), out.size(), &length)) length = kPiece;
      compressed += length;
    }
  }
  state.counters["ratio"] = static_cast<double>(compressed) / kData;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kData));
}

BENCHMARK(BM_BlobParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lzjb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewData)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DuplicateData)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
