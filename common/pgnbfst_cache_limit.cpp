// DATA_CACHE_LIMIT: one budget over the read-ahead and write-behind caches
// of every open image. A few hundred open files with full-size caches would
// otherwise take gigabytes; past the budget an open gets smaller windows,
// never a failure.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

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
// file starts with all of them warm. A window that was hardly touched (a
// read window of a file never read, a small file's write window) is no
// warmer than a new one and is freed instead of taking a place.
constexpr uint64_t kKeptMinimum = 1 << 20;
constexpr size_t kKeptCount = 3;
std::pair<uint8_t*, uint64_t> g_kept[kKeptCount] = {};  // guarded by g_mutex; [0, g_kept_count)
size_t g_kept_count = 0;

// Takes kept buffers out until `want` bytes of the budget are free or none
// is left; the caller frees them once g_mutex is released (freeing a window
// unmaps it). Called with g_mutex held.
void drop_kept_locked(uint64_t limit, uint64_t want, uint8_t* (&dropped)[kKeptCount]) {
  size_t n = 0;
  while (g_kept_count > 0 && g_in_use + want > limit) {
    auto& k = g_kept[--g_kept_count];
    dropped[n++] = k.first;
    g_in_use -= std::min(g_in_use, k.second);
    k = {nullptr, 0};
  }
}

// A new window, on huge pages where the kernel has them: each 4 KiB page of
// a fresh window costs a fault of several microseconds on a virtual machine,
// more than filling it does, and a window is written from end to end.
uint8_t* fresh_window(uint64_t capacity) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  if (capacity < 2 * kHugePage) return static_cast<uint8_t*>(std::malloc(capacity));
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, capacity) != 0) return nullptr;
  (void)madvise(p, capacity / kHugePage * kHugePage, MADV_HUGEPAGE);  // advice: without it the window still works
  return static_cast<uint8_t*>(p);
}

// Whether most of the buffer's pages are in memory. Unknown counts as no.
bool faulted_in(const uint8_t* buffer, uint64_t capacity) {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const auto p = static_cast<uintptr_t>(page);
  const uintptr_t first = (reinterpret_cast<uintptr_t>(buffer) + p - 1) / p * p;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + capacity) / p * p;
  if (end <= first) return false;
  std::vector<unsigned char> resident((end - first) / p);
  if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return false;
  size_t in = 0;
  for (unsigned char r : resident) in += r & 1;
  return in >= resident.size() * 3 / 4;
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
    for (size_t i = g_kept_count; i-- > 0;)
      if (g_kept[i].second == capacity) {
        uint8_t* buffer = g_kept[i].first;
        std::move(g_kept + i + 1, g_kept + g_kept_count, g_kept + i);
        g_kept[--g_kept_count] = {nullptr, 0};
        g_in_use -= std::min(g_in_use, capacity);
        return buffer;
      }
  }
  return fresh_window(capacity);
}

void data_cache_buffer_give(uint8_t* buffer, uint64_t capacity) {
  if (buffer != nullptr && capacity >= kKeptMinimum && faulted_in(buffer, capacity)) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_kept_count < kKeptCount && g_in_use + capacity <= limit_locked()) {
      g_kept[g_kept_count++] = {buffer, capacity};
      g_in_use += capacity;
      return;
    }
  }
  std::free(buffer);
}
