// Speed of cutting a stream into blocklets, per core: each Flex5 scan at the
// parser defaults (512/2048/8192) and at the server defaults
// (8192/16384/32768, the daemon's cut), next to memcpy and the CRC-32 of the
// same data; candidates marked ahead (every position) with the wide and the
// narrow vector unit; cut and MD5 next to plain MD5; and the data filter driver's
// scan of a tar stream and of data without headers.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/blocklets.h"
#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/sf_crc.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/pipeline/bp_filter.h"

namespace {

constexpr size_t kData = 8 << 20;

void library_init() {
  static const bool done = [] {
    usebanks_init(0, kMemNoLimit);
    bv_mutex_package_init();
    errstack_package_init();
    (void)bp_filter_module_initialise();
    return true;
  }();
  (void)done;
}

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::mt19937_64 rng(7);
    std::vector<uint8_t> v(kData);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(&v[i], &x, 8);
    }
    return v;
  }();
  return d;
}

struct Lengths {
  uint64_t min, mean, max;
};
constexpr Lengths kLengths[] = {{512, 2048, 8192}, {8192, 16384, 32768}};
const char* const kVariants[] = {"Flex5-01", "Flex5-02", "Flex5-03", "Flex5-CK"};

// Cuts the whole buffer with one Flex5 variant: range(0) variant, range(1)
// lengths.
void BM_Flex5Cut(benchmark::State& state) {
  library_init();
  parser_function f = bv_blocklet_parser_find_by_name(kVariants[state.range(0)]);
  if (!bv_blocklet_parser_available(f)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  const Lengths& l = kLengths[state.range(1)];
  blocklet_parser* p = bv_blocklet_parser_create(f);
  bv_blocklet_parser_set_min_length(p, l.min);
  bv_blocklet_parser_set_max_length(p, l.max);
  bv_blocklet_parser_set_length(p, l.mean);
  uint64_t blocklets = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < kData;) {
      at += bv_blocklet_parser_parse(p, data().data() + at, kData - at);
      ++blocklets;
    }
  }
  state.SetLabel(std::string(kVariants[state.range(0)]) + " " + std::to_string(l.min) + "/" +
                 std::to_string(l.mean) + "/" + std::to_string(l.max));
  state.counters["mean_blocklet"] = double(kData) * double(state.iterations()) / double(blocklets);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
  bv_blocklet_parser_destroy(p);
}
BENCHMARK(BM_Flex5Cut)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

// Marks every cut candidate of the buffer on one thread: range(0) 0 as
// probed (AVX-512BW or AVX2 where present), 1 SSE2 only, 2 AVX2 at most.
void BM_Flex5Mark(benchmark::State& state) {
  library_init();
  blocklet_parser* p = bv_blocklet_parser_create(bv_blocklet_parser_find_by_name("Flex5-03"));
  bv_blocklet_parser_set_min_length(p, 8192);
  bv_blocklet_parser_set_max_length(p, 32768);
  bv_blocklet_parser_set_length(p, 16384);
  bv_blocklet_parser_prepare(p);
  if (state.range(0) == 1) bv_cpu_features_override(0x4);
  if (state.range(0) == 2) bv_cpu_features_override(0x404);
  std::vector<uint64_t> bits((kData + 63) / 64);
  for (auto _ : state) {
    std::fill(bits.begin(), bits.end(), 0);
    bv_blocklet_parser_mark_candidates(p, data().data(), 16, kData, bits.data());
    benchmark::DoNotOptimize(bits.data());
  }
  bv_cpu_features_clear_override();
  state.SetLabel(state.range(0) == 0 ? "probed" : state.range(0) == 1 ? "SSE2 only" : "AVX2 at most");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
  bv_blocklet_parser_destroy(p);
}
BENCHMARK(BM_Flex5Mark)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> out(kData);
  for (auto _ : state) {
    std::memcpy(out.data(), data().data(), kData);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& state) {
  library_init();
  for (auto _ : state) benchmark::DoNotOptimize(sf_crc32_buffer(data().data(), kData));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

// Cut with key 5 at the server defaults and MD5 every blocklet, the way a
// store does (blocklets object, inline hashing in batches of 64).
void BM_CutAndMd5(benchmark::State& state) {
  library_init();
  blocklet_parser* p = bv_blocklet_parser_create(bv_blocklet_parser_find(5));
  bv_blocklet_parser_set_min_length(p, 8192);
  bv_blocklet_parser_set_max_length(p, 32768);
  bv_blocklet_parser_set_length(p, 16384);
  bv_blocklets_object* b = nullptr;
  if (error_stack* es = blocklets_parse(nullptr, p, SIG_MD5, BLOCKLETS_FPFH, 64, 0, &b)) {
    errstack_destroy(es);
    state.SkipWithError("blocklets object");
    return;
  }
  for (auto _ : state) {
    blocklets_reset(b);
    blocklets_feed(b, data().data(), kData, nullptr, 1);
    blocklets_wait_done(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
  blocklets_destroy(b);
  bv_blocklet_parser_destroy(p);
}
BENCHMARK(BM_CutAndMd5)->Unit(benchmark::kMillisecond);

// MD5 of the same data in blocklet-sized pieces, without cutting.
void BM_PlainMd5(benchmark::State& state) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  uint8_t out[16];
  unsigned int n = 0;
  for (auto _ : state)
    for (size_t at = 0; at < kData; at += 16384) EVP_Digest(data().data() + at, 16384, out, &n, md, nullptr);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
  EVP_MD_free(md);
}
BENCHMARK(BM_PlainMd5)->Unit(benchmark::kMillisecond);

// A tar stream of 64 KiB files (every 64 KiB a header to follow), and data
// without headers searched throughout (the window as large as the data),
// scanned in buffers of 1 MiB.
std::vector<uint8_t> tar_stream() {
  std::vector<uint8_t> s;
  for (int file = 0; s.size() < kData; ++file) {
    std::vector<uint8_t> h(512, 0);
    std::string name = "file" + std::to_string(file);
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[124], "00000200000", 11);
    std::memcpy(&h[257], "ustar", 5);
    h[156] = '0';
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    char field[8];
    snprintf(field, sizeof field, "%06o", sum);
    std::memcpy(&h[148], field, 7);
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), data().begin(), data().begin() + 65536);
  }
  s.resize(kData);
  return s;
}

// range(1) 1: AVX2 at most.
void BM_FilterScan(benchmark::State& state) {
  library_init();
  if (state.range(1) == 1) bv_cpu_features_override(0x404);
  static const std::vector<uint8_t> tar = tar_stream();
  const std::vector<uint8_t>& in = state.range(0) ? tar : data();
  bv_array* locations = bv_array_create(sizeof(bp_filter_location));
  for (auto _ : state) {
    bp_filter* f =
        bp_filter_create(nullptr, 0, BP_FILTER_TYPE_AUTO, state.range(0) ? 1048576 : kData, 20971520, nullptr);
    for (size_t at = 0; at < kData; at += 1 << 20) {
      bv_array_clear(locations);
      bp_filter_scan(f, in.data() + at, 1 << 20, locations);
    }
    bp_filter_destroy(f);
  }
  bv_cpu_features_clear_override();
  state.SetLabel(std::string(state.range(0) ? "tar stream" : "no headers") + (state.range(1) ? ", AVX2 at most" : ""));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kData));
  bv_array_destroy(locations);
}
BENCHMARK(BM_FilterScan)->ArgsProduct({{1, 0}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
