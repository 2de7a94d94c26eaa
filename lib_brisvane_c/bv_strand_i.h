// Strand system internals shared by its source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_strand.h"

struct bv_bplustree;
struct bv_disk_heap;

struct bv_strand_system {
  uint32_t magic1;
  bv_bplustree* index = nullptr;      // current index; NULL while it failed to open
  bv_bplustree* old_index = nullptr;  // during a repair: the index before it
  std::string lock_name;
  mutex_shared* lock = nullptr;
  bv_disk_heap* heap = nullptr;
  uint32_t block_size = 0;
  uint32_t growth_blocks = 0;
  uint32_t free_list_blocks = 0;
  uint32_t key_width = 0;
  uint32_t leaf_cache_size = 0;
  uint32_t internal_cache_size = 0;
  std::atomic<int32_t> open_strands{0};
  std::atomic<uint32_t> generation{0};
  bool repairing = false;  // under the exclusive lock
  std::string directory;
  std::string name;
  std::string description;
  bv_io_stat* index_io = nullptr;
  bv_io_stat* data_io = nullptr;
  uint32_t magic2;
};

namespace bvs {

inline constexpr uint32_t kSystemMagic1 = 0xd52ee7e8u;
inline constexpr uint32_t kSystemMagic2 = 0xc5f2c0cfu;

struct Mapping {
  uint64_t offset;
  uint64_t address;
};

void check_system(const bv_strand_system* system);

// The system lock, held for a scope.
class Locked {
 public:
  Locked(bv_strand_system* system, int mode) : lock_(system->lock), mode_(mode) { mutex_shared_lock(lock_, mode_); }
  ~Locked() { release(); }
  void release() {
    if (lock_ != nullptr) mutex_shared_unlock(lock_, mode_);
    lock_ = nullptr;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  mutex_shared* lock_;
  int mode_;
};

// 351 or 203 with the site text, else NULL. Caller holds the lock.
error_stack* bv_strand_system_check_open(bv_strand_system* system, bool need_data, const char* site);

// 351 when the heap is only readable (a damaged header, a repair running):
// the heap refuses writes by assertion, so changes are turned away here.
error_stack* check_writable(bv_strand_system* system, const char* site);

// Caller holds the lock (exclusive for store).
error_stack* bv_strand_system_store_data(bv_strand_system* system, bv_log* log, const block_t* data, uint64_t link,
                                         uint64_t* address);
error_stack* bv_strand_system_read_data_list(bv_strand_system* system, bv_log* log, uint64_t address, int32_t code_161,
                                             block_t** data, uint64_t* link, bv_quarantine_event* event);

// A new strand object (caller holds the lock); raises the open count.
bv_strand* make_strand(bv_strand_system* system, bv_bplustree* index, uint32_t generation, uint64_t address,
                       const block_t* key, uint32_t serial, const block_t* user_data);

void log_line(bv_log* log, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_error(bv_log* log, int level, error_stack* error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The key as upper-case hexadecimal.
std::string hex_key(const block_t* key);

}  // namespace bvs
