// Blocklet index and matcher: locking the cycle of a hash, looking the key
// up and unlocking again (memory mode; hybrid mode with keys its bitmap
// rejects), and matching duplicates in clusters of the cluster cache, by
// the cluster at hand or through the cache index.
//
// Run: build/bench/bench/blocklet_index_bench [--benchmark_filter=Match]
// The index files lie in a directory that takes direct I/O (INDEX_BENCH_DIR,
// else /var/tmp).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_tree.h"
#include "tests/fakes/cache_match_view.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/index_block_file.h"

namespace {

constexpr uint32_t kCycles = 4;
constexpr uint32_t kEntriesPerCycle = 20000;
constexpr uint32_t kClusters = 64;

void check(error_stack* error) {
  if (error == nullptr) return;
  fprintf(stderr, "%s\n", errstack_to_text(error, kErrstackSingleLine));
  abort();
}

std::vector<uint8_t> hash_of(uint64_t key) {
  std::vector<uint8_t> h(32, 0x5A);
  for (int i = 0; i < 8; ++i) h[i] = static_cast<uint8_t>(key >> (8 * i));
  return h;
}

// An index of kCycles cycles in one mode over a file, filled with
// kEntriesPerCycle entries a cycle; `stored` are their keys.
struct IndexWorld {
  bp_settings_t* settings = nullptr;
  bp_statistics_t* stats = nullptr;
  bp_states* states = nullptr;
  std::string dir;
  std::unique_ptr<IndexBlockFile> array;
  bp_index* index = nullptr;
  std::vector<uint64_t> stored;
  std::vector<uint64_t> absent;

  explicit IndexWorld(uint32_t mode) {
    vvtest::ClusterTestInit();
    settings = bp_settings_create();
    stats = bp_statistics_create();
    states = bp_states_create();
    const char* base = getenv("INDEX_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/var/tmp") + "/blocklet-index-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    dir = pattern + "/";
    check(IndexBlockFile::open(dir + "index.dat", bp_cycle_get_size(settings), true, &array));
    bp_index_tree* tree = bp_index_tree_create(stats, settings, dir.c_str());
    bp_index_tree_build(tree, kCycles);
    std::mt19937_64 rng(0x1DE);
    bp_cycle* image = bp_cycle_create(settings, 0, 0, 0);
    for (uint32_t c = 0; c < kCycles; ++c) {
      bp_index_tree_init_cycle(tree, image, c);
      uint32_t bits = bp_index_tree_get_cycle_mask_bits(tree, c);
      uint64_t mask = bp_index_tree_get_cycle_mask(tree, c);
      for (uint32_t i = 0; i < kEntriesPerCycle; ++i) {
        uint64_t key = mask | (rng() >> bits);
        stored.push_back(key);
        bp_cycle_add_entry(image, nullptr, 1 + i % 1000, key);
        absent.push_back(mask | (rng() >> bits));
      }
      bp_index_tree_set_cycle_entries(tree, nullptr, c, kEntriesPerCycle);
      check(bp_cycle_write(array.get(), nullptr, stats, image));
    }
    bp_cycle_destroy(image);
    check(bp_index_tree_save(tree, nullptr, false));
    bp_index_tree_destroy(tree);
    check(bp_index_create(&index, stats, states, dir.c_str(), settings, mode));
    check(bp_index_load_array(index, nullptr, array.get(), kCycles, mode));
    check(bp_index_load_cycles(index, nullptr, nullptr));
  }
  ~IndexWorld() {
    check(bp_index_close(index, nullptr));
    array.reset();
    std::filesystem::remove_all(dir);
    bp_states_destroy(states);
    bp_statistics_destroy(stats);
    bp_settings_destroy(settings);
  }
};

error_stack* accept_any(void*, bv_log*, const void*, uint32_t, bool* matched) {
  *matched = true;
  return nullptr;
}

void lock_find_unlock(benchmark::State& state, uint32_t mode, bool present) {
  static std::unique_ptr<IndexWorld> worlds[5];
  if (worlds[mode] == nullptr) worlds[mode] = std::make_unique<IndexWorld>(mode);
  IndexWorld& w = *worlds[mode];
  const std::vector<uint64_t>& keys = present ? w.stored : w.absent;
  std::vector<std::vector<uint8_t>> hashes;
  for (size_t i = 0; i < 4096; ++i) hashes.push_back(hash_of(keys[(i * 7919) % keys.size()]));
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& h = hashes[i++ & 4095];
    bp_cycle_lock lock{};
    check(bp_index_lock_cycle(w.index, nullptr, h.data(), &lock));
    uint32_t status = 0;
    uint32_t cluster = 0;
    check(bp_index_find_in_memory(w.index, nullptr, &lock, h.data(), accept_any, nullptr, &status, &cluster));
    found += status == BP_PROBE_FOUND;
    bp_index_unlock_cycle(w.index, nullptr, &lock);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LockFindUnlockMemory(benchmark::State& state) { lock_find_unlock(state, BP_INDEX_CACHE_MEMORY, true); }
void BM_LockFindUnlockHybridRejected(benchmark::State& state) {
  lock_find_unlock(state, BP_INDEX_CACHE_HYBRID, false);
}
BENCHMARK(BM_LockFindUnlockMemory);
BENCHMARK(BM_LockFindUnlockHybridRejected);

// ---- The matcher on duplicates in cached clusters ----

std::vector<uint8_t> sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> digest(32);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// kClusters clusters of the tiny pool (sha256), all in the cluster cache
// and its index; an index over a file beside them.
struct MatchWorld {
  IndexWorld* index_world = nullptr;
  std::unique_ptr<vvtest::FakeClusterStore> store;
  bp_cluster_cache* cache = nullptr;
  std::vector<std::vector<uint8_t>> hashes;  // hashes[c * per + b]: blocklet b of cluster c + 1
  std::vector<uint64_t> lengths;
  uint32_t per_cluster = 0;

  MatchWorld() {
    index_world = new IndexWorld(BP_INDEX_CACHE_MEMORY);
    bp_settings_t* s = index_world->settings;
    const int64_t tiny[][2] = {{2, 64},     {3, 128},  {4, 192}, {5, 0},   {6, 11},  {23, 1024},
                               {32, 1024}, {53, 512}, {89, 128}, {135, 512}, {195, 1}, {13, 1}};
    for (const auto& p : tiny) bp_settings_set_int(s, p[0], p[1]);
    store = std::make_unique<vvtest::FakeClusterStore>(s, index_world->states);
    for (uint32_t c = 1; c <= kClusters; ++c) {
      bp_cluster* cluster = bp_cluster_create(c, true, s, index_world->states);
      for (uint32_t b = 0;; ++b) {
        std::vector<uint8_t> data(96);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + (i * 7 + c * 31 + b * 13) % 26);
        // Every blocklet distinct, so that no other cluster holds its hash.
        data[0] = static_cast<uint8_t>('a' + c % 26);
        data[1] = static_cast<uint8_t>('a' + c / 26 % 26);
        data[2] = static_cast<uint8_t>('a' + b % 26);
        data[3] = static_cast<uint8_t>('a' + b / 26 % 26);
        std::vector<uint8_t> hash = sha256(data);
        if (!bp_cluster_add_blocklet(cluster, nullptr, 0, data.data(), 96, 96, hash.data(), 0, 1, nullptr)) break;
        hashes.push_back(hash);
        lengths.push_back(96);
        if (c == 1) per_cluster = b + 1;
      }
      bp_cluster_pad_body(cluster);
      store->queue.PutRecord(c, vvtest::SerialiseRecord(cluster));
      store->queue.PutBody(c, vvtest::BodyBytes(cluster));
      bp_cluster_destroy(cluster);
    }
    store->header_log.valid = kClusters;
    store->header_log.highest = kClusters;
    check(bp_cluster_cache_create(&cache, nullptr, index_world->stats, index_world->states, s, store->ports(), true));
    for (uint32_t c = 1; c <= kClusters; ++c) {
      bp_cluster* cluster = nullptr;
      check(bp_cluster_cache_check_out(cache, nullptr, nullptr, c, 0, &cluster));
      check(bp_cluster_cache_check_in(cache, cluster, 0));
    }
  }
};

MatchWorld* match_world() {
  static MatchWorld* world = new MatchWorld;
  return world;
}

// Consecutive duplicates of one stored stream: mostly the cluster at hand;
// with every_other, each blocklet from another cluster (the cache index).
void matches(benchmark::State& state, bool across_clusters) {
  MatchWorld* w = match_world();
  bp_blocklet_matcher_env env{w->index_world->index, w->index_world->stats, w->index_world->settings, 32};
  vvtest::CacheMatchView view(w->cache, w->index_world->settings, w->index_world->stats, w->index_world->states);
  bv_array* candidates = bv_array_create(4);
  bp_cluster* held = nullptr;
  // Each thread matches the blocklets of its own clusters: a thread keeps
  // the last cluster checked out between iterations (as a store does), and
  // the threads' final waits must not need each other's clusters.
  auto threads = static_cast<uint32_t>(state.threads());
  auto me = static_cast<uint32_t>(state.thread_index());
  uint32_t mine = kClusters / threads;
  size_t n = static_cast<size_t>(mine) * w->per_cluster;
  size_t i = 0;
  uint64_t matched_count = 0;
  for (auto _ : state) {
    size_t j = across_clusters ? (i % mine) * w->per_cluster + (i / mine) % w->per_cluster : i % n;
    size_t cluster = me + threads * (j / w->per_cluster);
    size_t k = cluster * w->per_cluster + j % w->per_cluster;
    ++i;
    int32_t blocklet = -1;
    bool matched = false;
    check(bp_blocklet_matcher_find_match(&env, &view, nullptr, nullptr, candidates, w->hashes[k].data(),
                                         w->lengths[k], BP_MATCH_CURRENT_CLUSTER | BP_MATCH_CLUSTER_CACHE, false,
                                         &held, &blocklet, &matched, nullptr, nullptr));
    matched_count += matched;
  }
  if (held != nullptr) check(view.check_in(held));
  bv_array_destroy(candidates);
  if (matched_count != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a duplicate did not match");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);  // as if 16 KiB blocklets
}

void BM_MatchDuplicatesAtHand(benchmark::State& state) { matches(state, false); }
void BM_MatchDuplicatesAcrossCachedClusters(benchmark::State& state) { matches(state, true); }
BENCHMARK(BM_MatchDuplicatesAtHand)->Threads(1)->Threads(2);
BENCHMARK(BM_MatchDuplicatesAcrossCachedClusters)->Threads(1)->Threads(2);

}  // namespace
