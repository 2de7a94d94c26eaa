// DATA_CACHE_LIMIT: one budget over the read-ahead and write-behind caches
// of every open image. A few hundred open files with full-size caches would
// otherwise take gigabytes; past the budget an open gets smaller windows,
// never a failure.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/pgnbfst.h"
#include "common/pgnbfst_i.h"
#include "lib_brisvane_c/bv_idle_trim.h"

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
// small file's) is kept too while a place is free, but gives its place to a
// warm one: its next small file then touches pages already there instead of
// mapping a window and unmapping it at close, which stops every processor
// running the daemon to flush its translations.
constexpr uint64_t kKeptMinimum = 1 << 20;
constexpr size_t kKeptCount = 3;
struct kept_window {
  uint8_t* buffer = nullptr;
  uint64_t capacity = 0;
  bool warm = false;
};
kept_window g_kept[kKeptCount] = {};  // guarded by g_mutex; [0, g_kept_count)
size_t g_kept_count = 0;

// Takes kept window i out of the list. Called with g_mutex held.
kept_window unkeep_locked(size_t i) {
  const kept_window k = g_kept[i];
  std::move(g_kept + i + 1, g_kept + g_kept_count, g_kept + i);
  g_kept[--g_kept_count] = {};
  g_in_use -= std::min(g_in_use, k.capacity);
  return k;
}

// The place of the kept window to give up first: the last cold one, else
// the last one. Called with g_mutex held while one is kept.
size_t coldest_locked() {
  for (size_t i = g_kept_count; i-- > 0;)
    if (!g_kept[i].warm) return i;
  return g_kept_count - 1;
}

// Takes kept buffers out, cold ones first, until `want` bytes of the budget
// are free or none is left; the caller frees them once g_mutex is released
// (freeing a window unmaps it). Called with g_mutex held.
void drop_kept_locked(uint64_t limit, uint64_t want, kept_window (&dropped)[kKeptCount]) {
  size_t n = 0;
  while (g_kept_count > 0 && g_in_use + want > limit) dropped[n++] = unkeep_locked(coldest_locked());
}

uint64_t page_size() {
  static const uint64_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return page;
}

uint64_t page_round(uint64_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

// Windows of 1 MiB and more are mappings of their own between two guard
// pages. From the heap, freed windows stayed with the process, spread over
// the allocator's arenas: after a few rounds of a few hundred open files
// the daemon held several times DATA_CACHE_LIMIT while idle. Unmapped, they
// go back to the kernel (the kept ones above are what stays warm), and a
// stray access past either end faults at once.
constexpr uint64_t kMappedMinimum = kKeptMinimum;

// A new window. Large ones sit on huge-page boundaries and ask for huge
// pages: each 4 KiB fault of a fresh window costs several microseconds on
// a virtual machine, more than filling the page, and a window is written
// from end to end. Not in its first 2 MiB: a small file touches a few KiB
// of its windows, and a huge page there is zeroed whole on that touch; a
// large file's fresh window pays its small faults there once.
uint8_t* fresh_window(uint64_t capacity) {
  if (capacity < kMappedMinimum) return static_cast<uint8_t*>(std::malloc(capacity));
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  const uint64_t page = page_size(), length = page_round(capacity);
  const bool huge = capacity >= 2 * kHugePage;
  const uint64_t align = huge ? kHugePage : page;
  // Room to place the window on its boundary with a guard page each side.
  const uint64_t reserved = length + align + 2 * page;
  void* r = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(r);
  const uintptr_t start = (base + page + align - 1) / align * align;
  const uintptr_t end = start + length;  // its guard page ends at end + page
  if (start - page > base) (void)munmap(r, start - page - base);
  if (base + reserved > end + page) (void)munmap(reinterpret_cast<void*>(end + page), base + reserved - end - page);
  auto* window = reinterpret_cast<uint8_t*>(start);
  if (mprotect(window, length, PROT_READ | PROT_WRITE) != 0) {
    (void)munmap(window - page, length + 2 * page);
    return nullptr;
  }
  if (huge) {  // advice only
    (void)madvise(window, kHugePage, MADV_NOHUGEPAGE);
    (void)madvise(window + kHugePage, (length / kHugePage - 1) * kHugePage, MADV_HUGEPAGE);
  }
  return window;
}

void release_window(uint8_t* buffer, uint64_t capacity) {
  if (buffer == nullptr) return;
  if (capacity < kMappedMinimum) {
    std::free(buffer);
    return;
  }
  (void)munmap(buffer - page_size(), page_round(capacity) + 2 * page_size());
}

// Whether most of the buffer's pages are in memory. Unknown counts as no.
bool faulted_in(const uint8_t* buffer, uint64_t capacity) {
  const auto p = static_cast<uintptr_t>(page_size());
  const uintptr_t first = (reinterpret_cast<uintptr_t>(buffer) + p - 1) / p * p;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + capacity) / p * p;
  if (end <= first) return false;
  std::vector<unsigned char> resident((end - first) / p);
  if (mincore(reinterpret_cast<void*>(first), end - first, resident.data()) != 0) return false;
  size_t in = 0;
  for (unsigned char r : resident) in += r & 1;
  return in >= resident.size() * 3 / 4;
}

// Whether an open file holds bytes of the budget (kept buffers aside):
// while none does, what the heap kept of the data path's buffers goes back
// to the kernel after a quiet spell. Guarded by g_mutex.
bool g_busy = false;

// Called with g_mutex held whenever the bytes in use change.
void note_use_locked() {
  uint64_t kept = 0;
  for (size_t i = 0; i < g_kept_count; ++i) kept += g_kept[i].capacity;
  const bool busy = g_in_use > kept;
  if (busy == g_busy) return;
  g_busy = busy;
  if (busy) bv_idle_trim_busy();
  else bv_idle_trim_done();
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
  kept_window dropped[kKeptCount] = {};
  uint64_t granted = 0;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    const uint64_t limit = limit_locked();
    drop_kept_locked(limit, want, dropped);
    const uint64_t left = g_in_use < limit ? limit - g_in_use : 0;
    granted = std::min(want, std::max(left, floor));
    g_in_use += granted;
    note_use_locked();
  }
  for (const kept_window& k : dropped) release_window(k.buffer, k.capacity);
  return granted;
}

void data_cache_give(uint64_t bytes) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_in_use = bytes <= g_in_use ? g_in_use - bytes : 0;
  note_use_locked();
}

uint64_t data_cache_in_use() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_in_use;
}

uint8_t* data_cache_buffer_take(uint64_t capacity) {
  if (capacity >= kKeptMinimum) {
    std::lock_guard<std::mutex> g(g_mutex);
    // A warm one first: the file may be large.
    for (bool warm : {true, false})
      for (size_t i = g_kept_count; i-- > 0;)
        if (g_kept[i].capacity == capacity && g_kept[i].warm == warm) return unkeep_locked(i).buffer;
  }
  return fresh_window(capacity);
}

void data_cache_buffer_give(uint8_t* buffer, uint64_t capacity) {
  kept_window given_up;
  if (buffer != nullptr && capacity >= kKeptMinimum) {
    const bool warm = faulted_in(buffer, capacity);
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_kept_count == kKeptCount && warm) {
      const size_t coldest = coldest_locked();
      if (!g_kept[coldest].warm) given_up = unkeep_locked(coldest);
    }
    if (g_kept_count < kKeptCount && g_in_use + capacity <= limit_locked()) {
      g_kept[g_kept_count++] = {buffer, capacity, warm};
      g_in_use += capacity;
      buffer = nullptr;
    }
  }
  release_window(given_up.buffer, given_up.capacity);
  release_window(buffer, capacity);
}

uint8_t* data_cache_buffer_resize(uint8_t* buffer, uint64_t capacity, uint64_t new_capacity) {
  if (buffer == nullptr) return data_cache_buffer_take(new_capacity);
  if (capacity < kMappedMinimum && new_capacity < kMappedMinimum)
    return static_cast<uint8_t*>(std::realloc(buffer, new_capacity));
  uint8_t* moved = fresh_window(new_capacity);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, buffer, std::min(capacity, new_capacity));
  release_window(buffer, capacity);
  return moved;
}

// Signals for the process (the unmount's SIGTERM, SIGINT) must reach the
// file system loop, never a data path worker.
std::thread pgnbfst_start_worker(std::function<void()> fn) { return bv_start_quiet_thread(std::move(fn)); }
