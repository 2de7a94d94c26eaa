// BNP4 stores over loopback, client and target in one process with the
// engine stand-in behind the target: MB/s of new data (every blocklet
// travels, compressed where it pays) and of duplicate data (every blocklet
// matched by its hash), and the bytes the client put on the wire per byte
// stored. Next to them, the client's cut and hash alone (the BLOB parser
// over the same data, no network), the ceiling of a store on one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_crew.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_parser.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "tests/bnp4_loopback_support.h"

namespace {

constexpr size_t kData = 64 << 20;

void library_init() {
  static const bool done = [] {
    usebanks_init(0, kMemNoLimit);
    bv_mutex_package_init();
    bv_thread_package_init();
    errstack_package_init();
    huge_pool_init();
    return true;
  }();
  (void)done;
}

// Random bytes in every other 32 KiB; in between, words drawn from a
// small vocabulary, which the coder shrinks (as text and records would).
std::vector<uint8_t> make_data(uint32_t seed) {
  std::mt19937_64 rng(seed);
  uint64_t words[16];
  for (auto& w : words) w = rng();
  std::vector<uint8_t> v(kData);
  for (size_t i = 0; i < v.size(); i += 8) {
    const uint64_t x = ((i >> 15) & 1) ? rng() : words[rng() % 16];
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

struct Bench {
  std::unique_ptr<vvtest::FakeBnp4Pool> pool;
  std::unique_ptr<vvtest::Bnp4LoopbackServer> server;
  Bench() {
    library_init();
    pool = std::make_unique<vvtest::FakeBnp4Pool>(vvtest::Bnp4PoolSettings());
    server = std::make_unique<vvtest::Bnp4LoopbackServer>(pool.get());
  }
};

void report(benchmark::State& state, uint64_t stored, uint64_t wire) {
  state.SetBytesProcessed(static_cast<int64_t>(stored));
  state.counters["wire_per_byte"] = stored > 0 ? double(wire) / double(stored) : 0;
}

// Each iteration stores data the pool has never seen.
void BM_Bnp4StoreNew(benchmark::State& state) {
  Bench b;
  uint32_t seed = 1;
  uint64_t stored = 0, wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<uint8_t> data = make_data(seed++);
    state.ResumeTiming();
    const auto r = vvtest::Bnp4Store(b.server->port(), b.pool->settings(), data, 1, 1 << 20);
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    stored += data.size();
    wire += r.bytes_sent;
  }
  report(state, stored, wire);
}
BENCHMARK(BM_Bnp4StoreNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// Each iteration stores the same data again: every blocklet is matched.
void BM_Bnp4StoreDuplicate(benchmark::State& state) {
  Bench b;
  const std::vector<uint8_t> data = make_data(1);
  const auto first = vvtest::Bnp4Store(b.server->port(), b.pool->settings(), data, 1, 1 << 20);
  if (!first.error.empty()) state.SkipWithError(first.error.c_str());
  uint64_t stored = 0, wire = 0;
  for (auto _ : state) {
    const auto r = vvtest::Bnp4Store(b.server->port(), b.pool->settings(), data, 1, 1 << 20);
    if (!r.error.empty()) state.SkipWithError(r.error.c_str());
    stored += data.size();
    wire += r.bytes_sent;
  }
  report(state, stored, wire);
}
BENCHMARK(BM_Bnp4StoreDuplicate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The client's cut and MD5 of the same data through the BLOB parser, with
// the hashing on the cutting thread (0) or on that many threads beside it,
// and the cut candidates marked by a crew of that many helpers (0: none)
// before each 16 MiB write is cut.
void BM_Bnp4CutAndHashOnly(benchmark::State& state) {
  library_init();
  bp_settings_t* settings = vvtest::Bnp4PoolSettings();
  const std::vector<uint8_t> data = make_data(1);
  blocklet_parser* cutter = bv_blocklet_parser_create(bv_blocklet_parser_find(BLOCKLET_PARSER_KEY_FLEX5));
  bv_blocklet_parser_set_min_length(cutter, 8192);
  bv_blocklet_parser_set_length(cutter, 16384);
  bv_blocklet_parser_set_max_length(cutter, 32768);
  const auto helpers = static_cast<uint32_t>(state.range(1));
  bv_crew* crew = helpers > 0 ? bv_crew_create(helpers, "bench_crew") : nullptr;
  constexpr uint64_t kWrite = 16 << 20;
  for (auto _ : state) {
    bp_blob_parser* parser = nullptr;
    if (error_stack* es = bp_blob_parser_create(settings, cutter, nullptr, false, nullptr, 1, nullptr, &parser))
      errstack_destroy(es);
    if (error_stack* es = bp_blob_parser_set_hash_threads(parser, static_cast<uint32_t>(state.range(0))))
      errstack_destroy(es);
    bp_blob_parser_use_crew(parser, crew);
    uint64_t n = 0;
    for (uint64_t at = 0; at < data.size(); at += kWrite) {
      // Each write cut whole (as final): no carried bytes to copy.
      if (error_stack* es = bp_blob_parser_parse(parser, data.data() + at, 0, kWrite, true)) errstack_destroy(es);
      bp_parsed_blocklet b;
      while (bp_blob_parser_next(parser, &b)) ++n;
    }
    benchmark::DoNotOptimize(n);
    bp_blob_parser_destroy(parser);
  }
  bv_crew_destroy(crew);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  bv_blocklet_parser_destroy(cutter);
  bp_settings_destroy(settings);
}
BENCHMARK(BM_Bnp4CutAndHashOnly)->Args({0, 0})->Args({2, 0})->Args({2, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
