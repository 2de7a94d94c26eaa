/*
 * Keeps one global concurrent hash map from metric name to running count, sum, minimum and
 * maximum. Samples reach it through add_sample, which creates or updates an entry in a single map
 * operation. A dump copies the used entries while the whole map is locked, then sorts and formats
 * the copies with the lock released. Initialise must come first and finalise last; the entry
 * points in between check the registry's two magic numbers before touching the map.
 */
#include "lib_brisvane_c/bv_metrics.h"

#include <libcuckoo/cuckoohash_map.hh>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "lib_brisvane_c/cityhash.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/o_stream.h"

namespace bv {

// Routes container memory through the memory facade.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) {}
  // The map's bucket locks are cache-line aligned; plain facade blocks
  // are not, so over-aligned types take aligned blocks.
  static constexpr bool kAligned = alignof(T) > alignof(std::max_align_t);
  // The branch depends only on T, so deallocate picks the free function that matches this
  // allocation.
  T* allocate(size_t n) {
    return static_cast<T*>(kAligned ? mem_aligned_alloc(n * sizeof(T), alignof(T)) : mem_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) {
    if (kAligned)
      mem_aligned_free(p);
    else
      mem_free(p);
  }
  // Allocators hold no state, so memory from one may be released through another.
  template <typename U>
  bool operator==(const Allocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const Allocator<U>&) const { return false; }
};

namespace string {
using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;
struct Hash {
  size_t operator()(const Text& s) const { return cityhash64(s.data(), s.size()); }
};
struct IsEqual {
  bool operator()(const Text& a, const Text& b) const { return a == b; }
};
}  // namespace string

namespace metrics {

struct Metric {
  uint64_t count;
  uint64_t sum;
  uint64_t minimum;
  uint64_t maximum;
};

}  // namespace metrics
}  // namespace bv

namespace {

using bv::metrics::Metric;
using Text = bv::string::Text;
using Map = libcuckoo::cuckoohash_map<Text, Metric, bv::string::Hash, bv::string::IsEqual,
                                      bv::Allocator<std::pair<const Text, Metric>>, 4>;

constexpr uint32_t kMagic1 = 0x07F101DC;
constexpr uint32_t kMagic2 = 0xED0535E5;
// An empty metric starts at the largest minimum, so the first real sample replaces it through
// std::min.
constexpr uint64_t kEmptyMin = UINT64_MAX;
constexpr const char* kLockMetric = "metrics dump table locked";

struct Registry {
  uint32_t magic1;
  Map* map;
  uint32_t magic2;
};

Registry* g_registry = nullptr;

void add_sample(const Text& name, uint64_t x) {
  try {
    // upsert inserts the literal Metric for a new name; for an existing one it runs the lambda
    // under the map's bucket locks, so the four fields change together.
    g_registry->map->upsert(
        name,
        [x](Metric& m) {
          ++m.count;
          // Comparing with the room left avoids wrapping: with a sum of UINT64_MAX - 10 and x =
          // 20, 20 >= 10 pins the sum at UINT64_MAX. Later samples leave it there.
          m.sum = x >= UINT64_MAX - m.sum ? UINT64_MAX : m.sum + x;
          m.minimum = std::min(m.minimum, x);
          m.maximum = std::max(m.maximum, x);
        },
        Metric{1, x, x, x});
  } catch (const std::exception& e) {
    BV_FAIL("Unexpected libcuckoo exception: %s.", e.what());
  }
}

struct Row {
  Text name;
  Metric m;
};

}  // namespace

void bv_metrics_initialise() {
  BV_ASSERT(!g_registry, "Must not already have initialised metrics.");
  // If the assertion handler returns, the existing registry and its samples are kept.
  if (g_registry) return;
  auto* r = static_cast<Registry*>(mem_alloc(sizeof(Registry)));
  r->magic1 = kMagic1;
  try {
    // Four slots per bucket times 65536 reserves room for 262144 entries up front.
    r->map = new Map(Map::slot_per_bucket() * (1u << 16));
    r->map->minimum_load_factor(0.05);
  } catch (const std::exception& e) {
    mem_free(r);
    BV_FAIL("Unhandled exception: %s", e.what());
    return;
  }
  r->magic2 = kMagic2;
  // Published only once the map exists and both magics are set, so a failed construction leaves
  // the pointer null.
  g_registry = r;
}

void bv_metrics_check() {
  BV_ASSERT(g_registry, "Must have already initialised metrics.");
  // The pointer is tested again so that a returning assertion handler does not lead to a null
  // dereference.
  BV_ASSERT(g_registry && g_registry->magic1 == kMagic1, "Metrics MAG1.");
  BV_ASSERT(g_registry && g_registry->magic2 == kMagic2, "Metrics MAG2.");
}

void bv_metrics_finalise() {
  bv_metrics_check();
  Registry* r = g_registry;
  // The new values are the bitwise complements of the live magics, so the block stops passing the
  // check before its map is deleted.
  r->magic1 = 0xF80EFE23;
  r->magic2 = 0x12FACA1A;
  delete r->map;
  mem_free(r);
  g_registry = nullptr;
}

uint64_t bv_metrics_now() { return bv_clock_nanoseconds(); }

void bv_metrics_record(const char* name, uint64_t sample) {
  bv_metrics_check();
  add_sample(Text(name), sample);
}

void bv_metrics_record_elapsed(const char* name, uint64_t start) {
  bv_metrics_record(name, bv_metrics_now() - start);
}

void bv_metrics_declare(const char* name) {
  bv_metrics_check();
  try {
    // insert leaves an existing entry alone, so declaring a name late does not erase its samples.
    g_registry->map->insert(Text(name), Metric{0, 0, kEmptyMin, 0});
  } catch (const std::exception& e) {
    BV_FAIL("Unexpected libcuckoo exception: %s.", e.what());
  }
}

void bv_metrics_dump(o_stream* os, bool reset) {
  bv_metrics_check();
  std::vector<Row> rows;
  rows.reserve(g_registry->map->size());
  uint64_t locked_at;
  {
    auto table = g_registry->map->lock_table();
    locked_at = bv_metrics_now();
    for (auto& kv : table) {
      Metric& m = kv.second;
      // Skipping declared but unused names also keeps the mean's division below from dividing by
      // zero.
      if (m.count == 0) continue;
      rows.push_back(Row{kv.first, m});
      if (reset) m = Metric{0, 0, kEmptyMin, 0};
    }
  }
  // This must follow the inner block: the locked table holds the bucket locks that upsert needs.
  // The sample therefore appears in the next dump, even after a reset.
  add_sample(Text(kLockMetric), bv_metrics_now() - locked_at);

  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    // Names compare bytewise over their common length, and the shorter wins a tie, so "a" precedes
    // "ab".
    int c = std::memcmp(a.name.data(), b.name.data(), std::min(a.name.size(), b.name.size()));
    return c != 0 ? c < 0 : a.name.size() < b.name.size();
  });
  int wn = 0, wmean = 1, wmin = 1, wmax = 1, wsum = 1, wcount = 1;
  for (const Row& r : rows) {
    wn = std::max(wn, static_cast<int>(r.name.size()));
    wmean = std::max(wmean, misc_decimal_digits(r.m.sum / r.m.count));
    wmin = std::max(wmin, misc_decimal_digits(r.m.minimum));
    wmax = std::max(wmax, misc_decimal_digits(r.m.maximum));
    wsum = std::max(wsum, misc_decimal_digits(r.m.sum));
    wcount = std::max(wcount, misc_decimal_digits(r.m.count));
  }
  os_write_text(os, "Times are in nanoseconds.\n");
  for (const Row& r : rows) {
    os_printf(os, "%-*s: mean: %*lu  min: %*lu  max: %*lu  sum: %*lu  count: %*lu\n", wn, r.name.c_str(), wmean,
              static_cast<unsigned long>(r.m.sum / r.m.count), wmin, static_cast<unsigned long>(r.m.minimum), wmax,
              static_cast<unsigned long>(r.m.maximum), wsum, static_cast<unsigned long>(r.m.sum), wcount,
              static_cast<unsigned long>(r.m.count));
  }
}
