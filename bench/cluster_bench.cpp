// Blocklet reads out of a cluster body, each with its hash check, beside
// the raw hash function over the same blocklet data: MB/s of blocklet data
// on one core. Plain blocklets (copy + hash), compressed blocklets returned
// plain (decompress + hash) and returned as their block (CRC check + copy).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "bench/lzjb_bench_support.h"
#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster.h"

namespace {

// Shared by the fixture, the reads and the raw baselines, so each rate counts the same 16384 plain
// bytes per blocklet.
constexpr uint32_t kBlockletLength = 16384;  // the default mean blocklet length

// One full cluster of a default pool (8 MiB bodies, MD5 hashes), with or
// without LZJB compression.
struct Fixture {
  bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  bp_cluster* cluster = nullptr;
  bp_cluster_context* context = nullptr;
  // Plain bytes of each blocklet the cluster accepted, in the order added, so an index here is
  // also the blocklet number in the cluster.
  std::vector<std::vector<uint8_t>> data;
  // Each request points into out, so out must keep its size and place once these are built.
  std::vector<bp_cluster_data_request> requests;
  std::vector<uint8_t> out;

  explicit Fixture(bool compress) {
    // A function-local static runs its initialiser once per process, however many fixtures the
    // benchmarks build.
    static const bool started = [] {
      if (!bv_library_initialise()) std::abort();
      return true;
    }();
    (void)started;
    settings = bp_settings_create();
    bp_settings_set_int(settings, 5, compress ? BV_COMPRESS_LZJB : 0);
    states = bp_states_create();
    cluster = bp_cluster_create(1, true, settings, states);
    context = bp_cluster_context_create(settings);
    // The fixed seed gives every fixture of the same kind identical bytes, so a read and its raw
    // baseline work on the same data.
    std::mt19937 rng(7);
    bv_signature* hash = signature_create(bp_settings_get_hash_function(settings));
    // The loop has no bound of its own: it ends when the cluster refuses a blocklet, which sets
    // how many there are.
    for (uint32_t i = 0;; ++i) {
      std::vector<uint8_t> bytes(kBlockletLength);
      // Compressible: words drawn from a small vocabulary; else noise.
      for (uint32_t j = 0; j < kBlockletLength; ++j)
        bytes[j] = compress ? static_cast<uint8_t>("the quick brown fox jumps over lazy dogs "[(rng() % 10) * 4 + j % 4])
                            : static_cast<uint8_t>(rng());
      uint8_t digest[64];
      signature_buffer(hash, bytes.data(), bytes.size(), digest);
      // A refused blocklet leaves the loop before it reaches data, which keeps data and the
      // cluster in step.
      if (!bp_cluster_add_blocklet(cluster, nullptr, BP_CLUSTER_OWN_COMPRESSION, bytes.data(), kBlockletLength,
                                   kBlockletLength, digest, 0, 1, nullptr))
        break;
      data.push_back(std::move(bytes));
    }
    signature_destroy(hash);
    // Each slot holds the data plus the 4 bytes that stand before it in an element, 16388 in all,
    // so blocklet 2 starts at 32776.
    out.resize(static_cast<size_t>(data.size()) * (kBlockletLength + 4));
    for (uint32_t i = 0; i < data.size(); ++i) {
      bp_cluster_data_request r;
      r.destination = out.data() + static_cast<size_t>(i) * (kBlockletLength + 4);
      r.destination_size = kBlockletLength + 4;
      r.blocklet = i;
      requests.push_back(r);
    }
  }
  // Goes in reverse order of creation, because the context and cluster were made from the settings
  // and states.
  ~Fixture() {
    bp_cluster_context_destroy(context);
    bp_cluster_destroy(cluster);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
  }
  // Counts plain bytes even when the cluster holds them compressed, which keeps the rates of all
  // the benchmarks comparable.
  uint64_t Bytes() const { return static_cast<uint64_t>(data.size()) * kBlockletLength; }
};

// One call per iteration fetches the whole cluster, into the same slots each time.
void Read(benchmark::State& state, bool compress, uint64_t compression_set) {
  Fixture f(compress);
  for (auto _ : state) {
    error_stack* e = bp_cluster_get_blocklets_data(f.cluster, nullptr, compression_set, f.context, f.requests.data(),
                                                   static_cast<uint32_t>(f.requests.size()));
    if (e != nullptr) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes()));
}

void RawHash(benchmark::State& state, bool compress) {
  Fixture f(compress);
  // Borrowed from the context, which the fixture destroys; it is not destroyed here.
  bv_signature* hash = bp_cluster_context_get_hash(f.context);
  for (auto _ : state) {
    for (const auto& bytes : f.data) {
      // One hash object serves all blocklets, so it must be cleared or the previous data would run
      // into this digest.
      signature_reset(hash);
      signature_update(hash, bytes.data(), bytes.size());
      benchmark::DoNotOptimize(signature_result(hash));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes()));
}

// The same decompression and hash with nothing around them: what a read of
// compressed blocklets returned plain cannot beat.
void BM_RawDecompressAndHash(benchmark::State& state) {
  Fixture f(true);
  bv_signature* hash = bp_cluster_context_get_hash(f.context);
  const uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(f.cluster));
  // Decompression yields the 4 leading bytes as well as the data, hence the extra room.
  std::vector<uint8_t> plain(kBlockletLength + 4);
  for (auto _ : state) {
    for (uint32_t i = 0; i < f.data.size(); ++i) {
      bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(f.cluster, i);
      const uint8_t* element = body + info.offset;
      // A blocklet without this flag is hashed straight from the body, with no copy.
      if (info.flags & BLOCKLET_COMPRESSED) {
        uint64_t size = 0;
        // The first 4 bytes of the stored element are not coder input, yet serialised_length
        // counts them: a length of 5000 leaves 4996 to decompress.
        error_stack* e =
            bv_decompress(element + 4, info.serialised_length - 4, plain.data(), plain.size(), &size);
        if (e != nullptr) state.SkipWithError("decompress failed");
        element = plain.data();
      }
      signature_reset(hash);
      // Both paths leave element at 4 bytes followed by the data, so the same offset fits either.
      signature_update(hash, element + 4, kBlockletLength);
      benchmark::DoNotOptimize(signature_result(hash));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes()));
}

// The LZJB decoder alone over the same blocklets: no header, CRC or hash.
void BM_RawLzjbDecompress(benchmark::State& state) {
  Fixture f(true);
  // Compressed before the timed loop, so only decoding is measured.
  const std::vector<std::vector<uint8_t>> bodies = vvbench::lzjb_bodies(f.data);
  std::vector<uint8_t> plain(kBlockletLength);
  vvbench::run_lzjb_decompress(state, bodies, plain);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.Bytes()));
}

void BM_RawHashPlainData(benchmark::State& state) { RawHash(state, false); }
void BM_ReadPlainBlocklets(benchmark::State& state) { Read(state, false, ~0ULL); }
void BM_RawHashCompressibleData(benchmark::State& state) { RawHash(state, true); }
void BM_ReadCompressedBlockletsPlain(benchmark::State& state) { Read(state, true, ~0ULL); }
// An empty compression set has the blocks returned as stored, while all bits set, as above, has
// them returned plain.
void BM_ReadCompressedBlockletsAsBlocks(benchmark::State& state) { Read(state, true, 0); }

// Registered so that each raw baseline is reported ahead of the reads it is compared with.
BENCHMARK(BM_RawHashPlainData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPlainBlocklets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHashCompressibleData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLzjbDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDecompressAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompressedBlockletsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCompressedBlockletsAsBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
