// The memory facade: every allocation of the foundation and blob-store
// libraries passes through mem_alloc / mem_realloc / mem_free.
//
// Blocks carry a 16-byte header (total length, flags) so that no size is
// passed to free. One "thin" bank keeps atomic byte counters, enforces the
// process-wide byte limit and, for callers that allow it (the *_large
// entries), serves blocks of 768 KiB and more as anonymous mappings so that
// they go back to the kernel on release and grow with mremap.
//
// The reclaiming entries never return NULL: on failure they call the bank's
// emergency function (installed by the memory banks package) to reclaim and
// retry, and end in its final report and the assertion "Out of memory.".
// The try entries make one attempt and leave the reason in the bank's status.
//
// Thread rule: allocation and release are safe for concurrent use. The
// current bank and its emergency function are set once at start-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

inline constexpr uint32_t kMemStatusSuccess = 0x0BACFADD;
inline constexpr uint32_t kMemStatusMachine = 0x0C75A9CE;  // heap or kernel refused, or size overflow
inline constexpr uint32_t kMemStatusLimit = 0x09778E24;    // the byte limit would be exceeded

inline constexpr uint32_t kMemEmergencyReclaim = 278320;  // try to free memory; true = retry
inline constexpr uint32_t kMemEmergencyFinal = 311296;    // nothing more can be done

inline constexpr uint64_t kMemNoLimit = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kMemHeaderSize = 16;
inline constexpr uint64_t kMemMapThreshold = 786432;  // compared with the total length
inline constexpr uint64_t kMemMostMappedBlocks = 24000;
// A block that is not large and not zeroed, of at least this total length
// (the header included), starts on a huge-page boundary of the heap and its
// whole huge pages are advised for huge pages: one fault then brings in
// 2 MiB, where 4 KiB pages fault 512 times.
inline constexpr uint64_t kMemHugePage = uint64_t{2} << 20;
inline constexpr uint64_t kMemHugeAdviceMinimum = uint64_t{4} << 20;

struct mem_thin_bank;

// (level, bank, size, size + 16) -> whether a retry is worthwhile.
using mem_emergency_fn = bool (*)(uint32_t level, mem_thin_bank* bank, uint64_t size, uint64_t size_with_header);

struct mem_thin_bank {
  uint32_t magic1;
  const char* name;
  std::atomic<uint64_t> bytes_in_use;
  std::atomic<uint64_t> peak_bytes;
  // Last attempt's outcome; written by every allocating thread (relaxed).
  std::atomic<uint32_t> status;
  mem_emergency_fn emergency;
  std::atomic<uint64_t> mapped_blocks;
  std::atomic<uint64_t> peak_mapped_bytes;
  std::atomic<uint64_t> mapped_bytes;
  std::atomic<int> last_map_errno;
  uint64_t map_threshold;
  uint64_t most_mapped_blocks;
  std::atomic<uint64_t> most_mapped_exceeded;
  uint32_t magic2;
};

struct mem_bank_stats {
  uint64_t bytes_in_use;
  uint64_t peak_bytes;
  uint64_t process_size;
  uint64_t mapped_blocks;
  uint64_t mapped_bytes;
  uint64_t peak_mapped_bytes;
};

// Facade on the current bank. Blocks of 4 MiB and more ask the kernel for
// huge pages (madvise): a page fault costs several microseconds on a virtual
// machine, more than the copy that takes it, and a large buffer is written
// from end to end, one fault per 4 KiB. Heap blocks of that size start on a
// 2 MiB boundary; a mapped one is advised whole, so mremap still grows it.
void* mem_alloc(size_t n);
void* mem_try_alloc(size_t n);
void* mem_alloc_large(size_t n);
void* mem_try_alloc_large(size_t n);
// As mem_alloc / mem_try_alloc, the block's bytes all 0 (pages the heap takes
// fresh from the kernel are not touched; such a block may be touched
// sparsely, so it gets no huge pages).
void* mem_alloc_zeroed(size_t n);
void* mem_try_alloc_zeroed(size_t n);
// Resize *p to n bytes, updating *p. The try form returns false and leaves
// the block unchanged on failure.
void mem_realloc(void** p, size_t n);
bool mem_try_realloc(void** p, size_t n);
// Release a block of any entry above; p must not be NULL.
void mem_free(void* p);
size_t mem_block_size(const void* p);
size_t mem_allocated_size(size_t n);

// Typed conveniences over mem_realloc.
template <typename T>
inline void mem_realloc_typed(T** p, size_t n) {
  void* v = *p;
  mem_realloc(&v, n);
  *p = static_cast<T*>(v);
}

// Banks. mem_thin_init checks vm.max_map_count (at least 63,000) and
// returns false (logged at Severe) when the check fails.
bool mem_thin_init(mem_thin_bank* bank, const char* name);
void mem_thin_finalise(mem_thin_bank* bank);
void mem_bank_use(mem_thin_bank* bank);
mem_thin_bank* mem_default_bank();
mem_thin_bank* mem_secondary_bank();
void* mem_bank_alloc(mem_thin_bank* bank, size_t n);
void* mem_bank_try_alloc(mem_thin_bank* bank, size_t n);
void mem_bank_set_emergency(mem_thin_bank* bank, mem_emergency_fn fn);
void mem_set_limit(uint64_t bytes);
uint64_t mem_get_limit();
uint64_t mem_bank_bytes_in_use(const mem_thin_bank* bank);
uint64_t mem_bank_peak_bytes(const mem_thin_bank* bank);
bool mem_bank_is_empty(const mem_thin_bank* bank);
uint32_t mem_bank_last_status(const mem_thin_bank* bank);
uint64_t mem_bank_mapped_blocks(const mem_thin_bank* bank);
uint64_t mem_bank_mapped_bytes(const mem_thin_bank* bank);
uint64_t mem_bank_mapped_peak(const mem_thin_bank* bank);
void mem_bank_statistics(const mem_thin_bank* bank, mem_bank_stats* out);
const char* mem_allocator_name();
void mem_thin_check(const mem_thin_bank* bank);
// Per-bank hooks of the banks package and the object table; nothing to do
// for the thin bank.
void mem_bank_check_hook(mem_thin_bank* bank);
void mem_bank_flush_hook(mem_thin_bank* bank);

// Test hook: the n-th allocation or resize attempt from now (1 = the next)
// fails as if the machine were out of memory; 0 switches it off. Attempts
// are counted process-wide, so tests that use it run single-threaded.
void mem_test_fail_allocation(uint64_t n);
// Attempts made since the process started (to size a fail-at-each-N loop).
uint64_t mem_test_allocation_attempts();

namespace bv {

// std allocator over the facade, for containers inside the library.
template <typename T>
struct FacadeAllocator {
  using value_type = T;
  FacadeAllocator() noexcept = default;
  template <typename U>
  FacadeAllocator(const FacadeAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(mem_alloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { mem_free(p); }
  template <typename U>
  bool operator==(const FacadeAllocator<U>&) const noexcept { return true; }
};

}  // namespace bv
