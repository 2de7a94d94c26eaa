/*
 * Serves general memory requests from the C heap or, for large blocks, from private anonymous
 * mappings. A 16-byte header in front of the caller's pointer records the charged size and the
 * kind of block, and freeing and resizing rely on it. Sizes are charged to a bank before the
 * system is asked and taken back on failure, so concurrent callers cannot jointly slip past the
 * limit. The entries without "try" let the bank's emergency function reclaim memory and then
 * retry. mem_thin_init must come first; the first bank set up becomes the current one, which most
 * entries use.
 */
#include "lib_brisvane_c/mem_thin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/low_misc.h"
#include "lib_brisvane_c/low/os_mem.h"

namespace {

constexpr uint32_t kMagic1 = 0x01A92E21;
constexpr uint32_t kMagic2 = 0x94E18443;
// Written by mem_thin_finalise, so that mem_thin_check rejects a finalised bank.
constexpr uint32_t kDeadMagic1 = 0xFE56D1DE;
constexpr uint32_t kDeadMagic2 = 0x6B1E7BBC;
// The block has a mapping of its own and must go back through munmap, not free.
constexpr uint8_t kFlagMapped = 1;
// The block came from a large entry and may be mapped, now or after a resize.
constexpr uint8_t kFlagLarge = 2;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMinMapCount = 63000;
constexpr const char* kMaxMapCountPath = "/proc/sys/vm/max_map_count";

struct BlockHeader {
  // Bytes charged to the bank: header included, and rounded up to whole pages for a mapped block.
  uint64_t total;
  uint8_t flags;
  uint8_t unused[7];
};
// header_of steps back by kMemHeaderSize, so the struct must have exactly that size.
static_assert(sizeof(BlockHeader) == kMemHeaderSize);

// One limit for all banks, but compared with the use of the single bank that is being charged.
std::atomic<uint64_t> g_limit{kMemNoLimit};
mem_thin_bank* g_current = nullptr;
std::atomic<int> g_bank_count{0};
std::atomic<int64_t> g_fail_countdown{0};
std::atomic<uint64_t> g_attempts{0};

BlockHeader* header_of(const void* p) {
  return reinterpret_cast<BlockHeader*>(static_cast<char*>(const_cast<void*>(p)) - kMemHeaderSize);
}

// Works because kPage is a power of two: 4097 becomes 8192 and 4096 stays.
uint64_t round_page(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }

void raise_peak(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t seen = peak.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
  // least as high.
  while (seen < value && !peak.compare_exchange_weak(seen, value)) {
  }
}

// The injected failure of the test hook, counted per attempt.
bool injected_failure() {
  g_attempts.fetch_add(1);
  if (g_fail_countdown.load(std::memory_order_relaxed) <= 0) return false;
  // fetch_sub returns the old value: armed with 3, the attempts see 3, 2 and 1, and the third one
  // fails.
  return g_fail_countdown.fetch_sub(1) == 1;
}

mem_thin_bank* current_bank() {
  BV_ASSERT(g_current != nullptr, "No current memory bank.");
  return g_current;
}

constexpr uint64_t kHugePage = kMemHugePage;
constexpr uint64_t kHugeAdviceMinimum = kMemHugeAdviceMinimum;

// A zeroed block comes from calloc, which leaves memory the heap takes fresh
// from the kernel unwritten.
void* thin_alloc(mem_thin_bank* bank, size_t n, bool large, bool zeroed = false) {
  uint64_t total = static_cast<uint64_t>(n) + kMemHeaderSize;
  // Adding the header can wrap around: the largest 64-bit n gives a total of 15, which is below n.
  bool overflow = total < n;
  uint64_t size = total;
  bool map = false;
  if (large && !overflow && total >= bank->map_threshold) {
    // The slot is taken before the comparison, so that two threads cannot both claim the last one.
    // Past the limit it is given back and the block comes from the heap.
    uint64_t count = bank->mapped_blocks.fetch_add(1) + 1;
    if (count > bank->most_mapped_blocks) {
      // The warning is logged for the first excess; later ones are just counted.
      if (bank->most_mapped_exceeded.fetch_add(1) + 1 == 1) {
        low_log_print(BV_LOG_WARNING, "mem_thin", "Maximum no heap allocation limit of %lu exceeded.",
                      static_cast<unsigned long>(bank->most_mapped_blocks));
      }
      bank->mapped_blocks.fetch_sub(1);
    } else {
      size = round_page(total);
      map = true;
    }
  }
  auto undo_map_count = [&] {
    if (map) bank->mapped_blocks.fetch_sub(1);
  };
  // Sits before the bytes are charged, so the mapping slot is all there is to undo.
  if (injected_failure()) {
    undo_map_count();
    bank->status.store(kMemStatusMachine, std::memory_order_relaxed);
    return nullptr;
  }
  // in_use already includes this request; a refusal takes the charge back.
  uint64_t in_use = bank->bytes_in_use.fetch_add(size) + size;
  if (in_use > g_limit.load() || overflow) {
    bank->bytes_in_use.fetch_sub(size);
    undo_map_count();
    bank->status.store(overflow ? kMemStatusMachine : kMemStatusLimit, std::memory_order_relaxed);
    return nullptr;
  }
  void* raw = nullptr;
  uint8_t flags = 0;
  if (map) {
    raw = bv_os_mem.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
      raw = nullptr;
      // A failed mapping is no failure of the request: the heap is tried next. The charge shrinks
      // from the page-rounded size to the exact one; a total of 1000016 rounded to 1003520, for
      // example, gives back 3504 bytes.
      bank->last_map_errno = errno;
      bank->bytes_in_use.fetch_sub(size - total);
      bank->mapped_blocks.fetch_sub(1);
      size = total;
      map = false;
    } else {
      raise_peak(bank->peak_mapped_bytes, bank->mapped_bytes.fetch_add(size) + size);
      raise_peak(bank->peak_bytes, in_use);
      flags = kFlagMapped;
    }
  }
  if (raw == nullptr) {
    // No entry combines large with zeroed, so a zeroed block is never mapped and ends up here.
    if (zeroed) {
      raw = bv_os_mem.calloc(1, size);
    } else if (size >= kHugeAdviceMinimum) {
      // On a huge-page boundary, so that advice covers the whole block.
      if (bv_os_mem.posix_memalign(&raw, kHugePage, size) != 0) raw = nullptr;
    } else {
      raw = bv_os_mem.malloc(size);
    }
    if (raw == nullptr) {
      bank->bytes_in_use.fetch_sub(size);
      bank->status.store(kMemStatusMachine, std::memory_order_relaxed);
      return nullptr;
    }
    // Loaded afresh because in_use may still contain the page rounding of a mapping that failed.
    raise_peak(bank->peak_bytes, bank->bytes_in_use.load());
  }
  if (!zeroed && size >= kHugeAdviceMinimum) {
    // Advice only: where the kernel has no huge pages the block works as is.
    // A mapped block is advised whole: advice on part of a mapping splits it,
    // and a block that spans several mappings cannot be grown by mremap. A
    // heap block starts on a huge page; its last partial one is not its own.
    (void)madvise(raw, map ? size : size / kHugePage * kHugePage, MADV_HUGEPAGE);
  }
  // Set even when the block came from the heap, so that thin_realloc may move it to a mapping
  // later.
  if (large) flags |= kFlagLarge;
  auto* h = static_cast<BlockHeader*>(raw);
  h->total = size;
  h->flags = flags;
  memset(h->unused, 0, sizeof h->unused);
  bank->status.store(kMemStatusSuccess, std::memory_order_relaxed);
  return static_cast<char*>(raw) + kMemHeaderSize;
}

// Returns whether another attempt is worthwhile. Without an emergency function that is false, and
// the caller gives up after its first failure.
bool emergency(mem_thin_bank* bank, uint64_t size, uint32_t level) {
  if (level != kMemEmergencyReclaim && level != kMemEmergencyFinal) {
    BV_FAIL("Illegal emergency level.");
    return false;
  }
  if (bank->emergency == nullptr) return false;
  return bank->emergency(level, bank, size, size + kMemHeaderSize);
}

// Repeats for as long as the emergency function answers true, so that function must return false
// once it has nothing left to release. The result of the final call is ignored.
void* alloc_with_reclaim(mem_thin_bank* bank, size_t n, bool large, bool zeroed = false) {
  for (;;) {
    void* p = thin_alloc(bank, n, large, zeroed);
    if (p != nullptr) return p;
    if (!emergency(bank, n, kMemEmergencyReclaim)) break;
  }
  emergency(bank, n, kMemEmergencyFinal);
  BV_FAIL("Out of memory.");
  return nullptr;
}

void release(mem_thin_bank* bank, void* p) {
  BlockHeader* h = header_of(p);
  // Read now, since the header goes away together with the block.
  uint64_t total = h->total;
  bank->bytes_in_use.fetch_sub(total);
  if ((h->flags & kFlagMapped) == 0) {
    bv_os_mem.free(h);
    return;
  }
  if (bv_os_mem.munmap(h, total) != 0) {
    // Saved first, because the calls made for the report may change errno.
    int e = errno;
    BV_FAIL("Failed to unmap memory block. System error %i %s", e, strerror(e));
  }
  bank->mapped_blocks.fetch_sub(1);
  bank->mapped_bytes.fetch_sub(total);
}

// Resizes within the heap or within a mapping, or moves the block between the two when its size
// crosses the threshold. On false, *pp and the old block are unchanged, which lets mem_realloc
// simply try again.
bool thin_realloc(mem_thin_bank* bank, void** pp, size_t n) {
  BlockHeader* h = header_of(*pp);
  uint64_t total = static_cast<uint64_t>(n) + kMemHeaderSize;
  bool overflow = total < n;
  uint64_t len = h->total;
  bool large = (h->flags & kFlagLarge) != 0;
  bool mapped = (h->flags & kFlagMapped) != 0;
  // thin_alloc maps large blocks only, so this combination means a damaged header.
  if (mapped && !large) {
    BV_FAIL("Flag incompatibility.");
    return false;
  }
  bool move;
  if (mapped) {
    move = total < bank->map_threshold;
    // Mapped blocks are kept in whole pages. Growth inside the last page therefore yields the same
    // total and returns below without a system call.
    if (!move) total = round_page(total);
  } else if (large && total >= bank->map_threshold) {
    move = true;
    total = round_page(total);
  } else {
    move = false;
  }
  if (!overflow && len == total) {
    bank->status.store(kMemStatusSuccess, std::memory_order_relaxed);
    return true;
  }
  if (move) {
    void* fresh = thin_alloc(bank, n, large);
    if (fresh == nullptr) return false;
    // Copies the smaller payload: from 100 to 40 bytes it copies 40. Both blocks are charged until
    // release, so the limit must have room for the two together.
    memcpy(fresh, *pp, n < len - kMemHeaderSize ? n : len - kMemHeaderSize);
    release(bank, *pp);
    *pp = fresh;
    return true;
  }
  if (injected_failure()) {
    bank->status.store(kMemStatusMachine, std::memory_order_relaxed);
    return false;
  }
  // The new size is charged in full while the old one still counts: going from a total of 1000 to
  // 3000 briefly shows 4000. The old length comes off at the end, and a failure takes back just
  // the new charge.
  uint64_t in_use = bank->bytes_in_use.fetch_add(total) + total;
  if (in_use > g_limit.load() || overflow) {
    bank->bytes_in_use.fetch_sub(total);
    bank->status.store(kMemStatusLimit, std::memory_order_relaxed);
    return false;
  }
  void* raw;
  if (mapped) {
    // The kernel may move the mapping, so after success h must not be used again.
    raw = bv_os_mem.mremap(h, len, total, MREMAP_MAYMOVE);
    if (raw == MAP_FAILED) raw = nullptr;
  } else {
    raw = bv_os_mem.realloc(h, total);
  }
  if (raw == nullptr) {
    bank->bytes_in_use.fetch_sub(total);
    bank->status.store(kMemStatusMachine, std::memory_order_relaxed);
    return false;
  }
  raise_peak(bank->peak_bytes, in_use);
  if (mapped) {
    if (total > len) {
      raise_peak(bank->peak_mapped_bytes, bank->mapped_bytes.fetch_add(total - len) + (total - len));
    } else {
      bank->mapped_bytes.fetch_sub(len - total);
    }
  }
  auto* nh = static_cast<BlockHeader*>(raw);
  // Rebuilt from the values read before the resize, since the kind of block does not change here.
  nh->flags = static_cast<uint8_t>((mapped ? kFlagMapped : 0) | (large ? kFlagLarge : 0));
  nh->total = total;
  bank->bytes_in_use.fetch_sub(len);
  bank->status.store(kMemStatusSuccess, std::memory_order_relaxed);
  *pp = static_cast<char*>(raw) + kMemHeaderSize;
  return true;
}

}  // namespace

void mem_thin_check(const mem_thin_bank* bank) {
  BV_ASSERT(bank != nullptr, "Memory bank is NULL.");
  BV_ASSERT(bank->magic1 == kMagic1, "Memory bank magic1.");
  BV_ASSERT(bank->magic2 == kMagic2, "Memory bank magic2.");
}

// Refuses a bank when the kernel allows fewer than kMinMapCount mappings per process, since mapped
// blocks use them up. Each false return comes before the first write to bank, so a refused bank is
// left untouched.
bool mem_thin_init(mem_thin_bank* bank, const char* name) {
  char text[64];
  int stage = 0;
  long n = bv_os_mem.read_setting(kMaxMapCountPath, text, sizeof text, &stage);
  if (n < 0) {
    int e = errno;
    // stage tells how far the read got: 0 is opening and 1 is reading. A later stage still leaves
    // the text usable, so setup continues.
    if (stage == 0) {
      low_log_print(BV_LOG_SEVERE, "mem_thin", "Unable to open %s, errno=%d", kMaxMapCountPath, e);
      return false;
    }
    if (stage == 1) {
      low_log_print(BV_LOG_SEVERE, "mem_thin", "Unable to extract vm.max_map_count, errno=%d.", e);
      return false;
    }
    // The value was read; a failing close is only reported.
    low_log_print(BV_LOG_SEVERE, "mem_thin", "Unable to close %s, errno=%d.", kMaxMapCountPath, e);
  }
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  // No digit was converted. A newline after the number does no harm, as strtoul stops there.
  if (end == text) {
    low_log_print(BV_LOG_SEVERE, "mem_thin", "Unable to extract vm.max_map_count, errno=%d.", errno);
    return false;
  }
  if (value < kMinMapCount) {
    low_log_print(BV_LOG_SEVERE, "mem_thin", "vm.max_map_count of %lu is below the minimum expected  value of %u",
                  value, static_cast<unsigned>(kMinMapCount));
    return false;
  }
  bank->magic1 = kMagic1;
  bank->name = name;
  bank->bytes_in_use = 0;
  bank->peak_bytes = 0;
  bank->status.store(kMemStatusSuccess, std::memory_order_relaxed);
  bank->emergency = nullptr;
  bank->mapped_blocks = 0;
  bank->peak_mapped_bytes = 0;
  bank->mapped_bytes = 0;
  bank->last_map_errno = 0;
  bank->map_threshold = kMemMapThreshold;
  bank->most_mapped_blocks = kMemMostMappedBlocks;
  bank->most_mapped_exceeded = 0;
  bank->magic2 = kMagic2;
  // The first bank resets the limit and becomes current, so a limit set earlier is lost. Further
  // banks have to be selected with mem_bank_use.
  if (g_bank_count.fetch_add(1) == 0) {
    g_limit = kMemNoLimit;
    g_current = bank;
  }
  return true;
}

void mem_thin_finalise(mem_thin_bank* bank) {
  mem_thin_check(bank);
  int before = g_bank_count.load();
  if (before <= 0) {
    BV_FAIL("All root banks are already finalised.");
    return;
  }
  g_bank_count.fetch_sub(1);
  bank->magic1 = kDeadMagic1;
  bank->magic2 = kDeadMagic2;
  // Once the current bank is gone, entries that need one fail until mem_bank_use names another.
  if (g_current == bank) g_current = nullptr;
}

// g_current is a plain pointer, so callers must not switch banks while other threads allocate or
// free.
void mem_bank_use(mem_thin_bank* bank) {
  mem_thin_check(bank);
  g_current = bank;
}
mem_thin_bank* mem_default_bank() { return g_current; }
// There is no separate second bank here; both getters return the current one.
mem_thin_bank* mem_secondary_bank() { return g_current; }

void* mem_alloc(size_t n) { return alloc_with_reclaim(current_bank(), n, false); }
void* mem_try_alloc(size_t n) { return thin_alloc(current_bank(), n, false); }
void* mem_alloc_large(size_t n) { return alloc_with_reclaim(current_bank(), n, true); }
void* mem_try_alloc_large(size_t n) { return thin_alloc(current_bank(), n, true); }
void* mem_alloc_zeroed(size_t n) { return alloc_with_reclaim(current_bank(), n, false, true); }
void* mem_try_alloc_zeroed(size_t n) { return thin_alloc(current_bank(), n, false, true); }
void* mem_bank_alloc(mem_thin_bank* bank, size_t n) { return alloc_with_reclaim(bank, n, false); }
void* mem_bank_try_alloc(mem_thin_bank* bank, size_t n) { return thin_alloc(bank, n, false); }

// Same retry scheme as alloc_with_reclaim. If it fails for good, *p still holds the old block.
void mem_realloc(void** p, size_t n) {
  mem_thin_bank* bank = current_bank();
  for (;;) {
    if (thin_realloc(bank, p, n)) return;
    if (!emergency(bank, n + kMemHeaderSize, kMemEmergencyReclaim)) break;
  }
  emergency(bank, n + kMemHeaderSize, kMemEmergencyFinal);
  BV_FAIL("Out of memory.");
}

bool mem_try_realloc(void** p, size_t n) { return thin_realloc(current_bank(), p, n); }

// NULL is rejected, unlike with free. The size is taken off the current bank, so the bank that was
// charged must be current again when its block is freed.
void mem_free(void* p) {
  BV_ASSERT(p != nullptr, "Freeing a NULL pointer.");
  release(current_bank(), p);
}

// Can exceed the request: 1000000 bytes in a mapped block occupy 1003520 with the header and
// report 1003504.
size_t mem_block_size(const void* p) { return header_of(p)->total - kMemHeaderSize; }
size_t mem_allocated_size(size_t n) { return n; }

// Takes one function per bank; once set, it stays until the bank is initialised again.
void mem_bank_set_emergency(mem_thin_bank* bank, mem_emergency_fn fn) {
  mem_thin_check(bank);
  if (bank->emergency != nullptr) {
    BV_FAIL("Emergency function stack not supported!");
    return;
  }
  bank->emergency = fn;
}

// Existing blocks are not affected by a lower limit; new charges are refused until enough has been
// freed.
void mem_set_limit(uint64_t bytes) { g_limit = bytes; }
uint64_t mem_get_limit() { return g_limit.load(); }
uint64_t mem_bank_bytes_in_use(const mem_thin_bank* bank) { return bank->bytes_in_use.load(); }
uint64_t mem_bank_peak_bytes(const mem_thin_bank* bank) { return bank->peak_bytes.load(); }
bool mem_bank_is_empty(const mem_thin_bank* bank) { return bank->bytes_in_use.load() == 0; }
uint32_t mem_bank_last_status(const mem_thin_bank* bank) { return bank->status.load(std::memory_order_relaxed); }
uint64_t mem_bank_mapped_blocks(const mem_thin_bank* bank) { return bank->mapped_blocks.load(); }
uint64_t mem_bank_mapped_bytes(const mem_thin_bank* bank) { return bank->mapped_bytes.load(); }
uint64_t mem_bank_mapped_peak(const mem_thin_bank* bank) { return bank->peak_mapped_bytes.load(); }

// The counters are loaded one after another, so under concurrent use they need not belong to the
// same moment.
void mem_bank_statistics(const mem_thin_bank* bank, mem_bank_stats* out) {
  out->bytes_in_use = bank->bytes_in_use.load();
  out->peak_bytes = bank->peak_bytes.load();
  out->process_size = low_process_size();
  out->mapped_blocks = bank->mapped_blocks.load();
  out->mapped_bytes = bank->mapped_bytes.load();
  out->peak_mapped_bytes = bank->peak_mapped_bytes.load();
}

const char* mem_allocator_name() { return "thin"; }
void mem_bank_check_hook(mem_thin_bank*) {}
void mem_bank_flush_hook(mem_thin_bank*) {}

// 1 fails the next attempt, 0 disarms the hook.
void mem_test_fail_allocation(uint64_t n) { g_fail_countdown = static_cast<int64_t>(n); }
// Counts attempts, not successes, and includes the in-place resizes that reach the hook.
uint64_t mem_test_allocation_attempts() { return g_attempts.load(); }
