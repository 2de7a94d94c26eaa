// Speed of the foundation's byte-range fill and containers, each next to the
// plain C or standard-library way of doing the same work.
#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/usebanks.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

void library_init() {
  static const bool done = [] {
    usebanks_init(0, kMemNoLimit);
    return true;
  }();
  (void)done;
}

constexpr size_t kFill = 1 << 20;

// Repeated-pattern fill of 1 MiB with a pattern of range(0) bytes.
void BM_FillPattern(benchmark::State& state) {
  library_init();
  std::vector<unsigned char> buf(kFill + 16);
  const unsigned char pattern[17] = "0123456789abcdef";
  auto plen = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    block_fill_pattern(buf.data() + 3, kFill, pattern, plen);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFill));
}
BENCHMARK(BM_FillPattern)->Arg(1)->Arg(4)->Arg(16)->Arg(3)->Arg(17);

// The same fill done by copying the pattern whole, as a plain loop would.
void BM_FillPatternNaive(benchmark::State& state) {
  std::vector<unsigned char> buf(kFill + 16);
  const unsigned char pattern[17] = "0123456789abcdef";
  auto plen = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    unsigned char* p = buf.data() + 3;
    size_t at = 0;
    for (; at + plen <= kFill; at += plen) std::memcpy(p + at, pattern, plen);
    std::memcpy(p + at, pattern, kFill - at);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFill));
}
BENCHMARK(BM_FillPatternNaive)->Arg(1)->Arg(4)->Arg(16)->Arg(3)->Arg(17);

// Memset: the floor for one-byte patterns.
void BM_Memset(benchmark::State& state) {
  std::vector<unsigned char> buf(kFill + 16);
  for (auto _ : state) {
    std::memset(buf.data() + 3, 'x', kFill);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFill));
}
BENCHMARK(BM_Memset);

constexpr uint64_t kKeys = 100000;

// Insert kKeys 8-byte keys, look each up, remove each.
void BM_HashTable(benchmark::State& state) {
  library_init();
  auto kind = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    hash_table* t = hash_table_create(kind, 16, 8, 8);
    for (uint64_t k = 0; k < kKeys; ++k) hash_table_insert(t, &k, &k);
    for (uint64_t k = 0; k < kKeys; ++k) benchmark::DoNotOptimize(hash_table_lookup(t, &k));
    for (uint64_t k = 0; k < kKeys; ++k) hash_table_remove(t, &k);
    hash_table_destroy(t);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * 3));
}
BENCHMARK(BM_HashTable)->Arg(HASH_TABLE_LINEAR)->Arg(HASH_TABLE_PRIME);

void BM_StdUnorderedMap(benchmark::State& state) {
  for (auto _ : state) {
    std::unordered_map<uint64_t, uint64_t> m;
    for (uint64_t k = 0; k < kKeys; ++k) m[k] = k;
    for (uint64_t k = 0; k < kKeys; ++k) benchmark::DoNotOptimize(m.find(k));
    for (uint64_t k = 0; k < kKeys; ++k) m.erase(k);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * 3));
}
BENCHMARK(BM_StdUnorderedMap);

// Appending 16-byte pieces: every append resizes the buffer exactly.
void BM_RopeAppend(benchmark::State& state) {
  library_init();
  for (auto _ : state) {
    rope* r = rope_create(0);
    for (int i = 0; i < 10000; ++i) rope_append_bytes(r, "0123456789abcdef", 16);
    benchmark::DoNotOptimize(rope_data(r));
    rope_destroy(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10000 * 16));
}
BENCHMARK(BM_RopeAppend);

}  // namespace
