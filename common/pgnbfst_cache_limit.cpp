// DATA_CACHE_LIMIT: one budget over the read-ahead and write-behind caches
// of every open image. A few hundred open files with full-size caches would
// otherwise take gigabytes; past the budget an open gets smaller windows,
// never a failure.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "common/pgnbfst.h"

namespace {

std::mutex g_mutex;
uint64_t g_limit = 0;  // guarded by g_mutex; 0 until first read or set
bool g_limit_set = false;
uint64_t g_in_use = 0;

// Window buffers of closed files, kept for the next ones: each fresh page of
// a 16 MiB window costs a page fault on first touch, dear on a VM, and large
// files tend to follow each other. Only a few, only window-sized: as many
// as one open file with a write-behind worker holds (its window, the
// worker's second buffer and the read-ahead window), so that the next large
// file starts with all of them warm.
constexpr uint64_t kKeptMinimum = 1 << 20;
constexpr size_t kKeptCount = 3;
std::pair<uint8_t*, uint64_t> g_kept[kKeptCount] = {};  // guarded by g_mutex

// Takes kept buffers out until `want` bytes of the budget are free or none
// is left; the caller frees them once g_mutex is released (freeing a window
// unmaps it). Called with g_mutex held.
void drop_kept_locked(uint64_t limit, uint64_t want, uint8_t* (&dropped)[kKeptCount]) {
  size_t n = 0;
  for (auto& k : g_kept) {
    if (g_in_use + want <= limit) return;
    if (k.first == nullptr) continue;
    dropped[n++] = k.first;
    g_in_use -= std::min(g_in_use, k.second);
    k = {nullptr, 0};
  }
}

uint64_t limit_locked() {
  if (!g_limit_set) {
    g_limit = data_cache_default_limit();
    g_limit_set = true;
  }
  return g_limit;
}

}  // namespace

uint64_t data_cache_default_limit() {
  constexpr uint64_t kGiB = 1ull << 30;
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kGiB;
  return std::min(kGiB, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) / 8);
}

void data_cache_set_limit(uint64_t bytes) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_limit = bytes;
  g_limit_set = true;
}

uint64_t data_cache_limit() {
  std::lock_guard<std::mutex> g(g_mutex);
  return limit_locked();
}

uint64_t data_cache_take(uint64_t want, uint64_t floor) {
  uint8_t* dropped[kKeptCount] = {};
  uint64_t granted = 0;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    const uint64_t limit = limit_locked();
    drop_kept_locked(limit, want, dropped);
    const uint64_t left = g_in_use < limit ? limit - g_in_use : 0;
    granted = std::min(want, std::max(left, floor));
    g_in_use += granted;
  }
  for (uint8_t* buffer : dropped) std::free(buffer);
  return granted;
}

void data_cache_give(uint64_t bytes) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_in_use = bytes <= g_in_use ? g_in_use - bytes : 0;
}

uint64_t data_cache_in_use() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_in_use;
}

uint8_t* data_cache_buffer_take(uint64_t capacity) {
  if (capacity >= kKeptMinimum) {
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto& k : g_kept)
      if (k.first != nullptr && k.second == capacity) {
        g_in_use -= std::min(g_in_use, capacity);
        return std::exchange(k.first, nullptr);
      }
  }
  return static_cast<uint8_t*>(std::malloc(capacity));
}

void data_cache_buffer_give(uint8_t* buffer, uint64_t capacity) {
  if (buffer != nullptr && capacity >= kKeptMinimum) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_in_use + capacity <= limit_locked())
      for (auto& k : g_kept)
        if (k.first == nullptr) {
          k = {buffer, capacity};
          g_in_use += capacity;
          return;
        }
  }
  std::free(buffer);
}
