/*
 * Allocates huge-page memory as System V shared-memory segments and records their addresses and
 * sizes in a table guarded by one mutex. When a segment can't be had, because of the limit, a
 * system error or a full table, the chosen fallback decides between returning null, asserting and
 * using an ordinary aligned block. Ordinary blocks are not in the table, and that is how release
 * and length queries tell the two kinds apart. Initialisation must come before any allocation, and
 * finalisation reports segments still recorded.
 */
#include "lib_brisvane_c/mem_huge_page.h"

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_mem.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

enum class Fallback { kNone, kAssert, kNormal, kTryNormal };

using SegmentTable = std::unordered_map<const void*, uint64_t, std::hash<const void*>, std::equal_to<const void*>,
                                        bv::FacadeAllocator<std::pair<const void* const, uint64_t>>>;

struct State {
  bv_mutex mutex;
  // Maps a segment's address to the size asked for, not the rounded size.
  SegmentTable table;
  uint64_t limit = kMemNoLimit;
  // Keeps the limit message to one until the limit is set again.
  bool warned = false;
  // Huge segments only, rounded up to whole pages; this is the figure held against the limit.
  uint64_t allocated = 0;
  // Sizes as asked for, with ordinary fallback blocks included.
  uint64_t requested = 0;
};
State* g_state = nullptr;

State* state() {
  BV_ASSERT(g_state != nullptr, "Not initialised.");
  return g_state;
}

// Called with the mutex held; returns with it held.
void* alloc_core(State* s, size_t n, Fallback fallback, bool keep) {
  uint64_t r = mem_huge_page_round_up(n);
  void* address = nullptr;
  if (s->limit != kMemNoLimit && s->allocated + r > s->limit) {
    if (!s->warned) {
      s->warned = true;
      low_log_print(BV_LOG_DEBUG, low_log_library_identity(),
                    "Huge page memory limit reached. Perhaps more huge pages are needed? Current allocation: %luB, "
                    "requested allocation: %luB.",
                    static_cast<unsigned long>(s->allocated), static_cast<unsigned long>(r));
    }
  } else {
    // Copied under the mutex because the log messages below run without it.
    uint64_t allocated = s->allocated;
    // The system calls run unlocked, so other threads can use the table meanwhile. Anything read
    // from the state before this point may have changed after relocking.
    bv_mutex_unlock(&s->mutex);
    int id = bv_os_mem.shmget(IPC_PRIVATE, r, SHM_HUGETLB | IPC_CREAT | 0600);
    if (id < 0) {
      low_log_print(BV_LOG_WARNING, low_log_library_identity(),
                    "Error allocating huge pages. Current allocation: %luB, requested allocation: %luB, error: %s",
                    static_cast<unsigned long>(allocated), static_cast<unsigned long>(r), strerror(errno));
    } else {
      // If attaching fails, the removal below still runs and frees the segment at once, since
      // nothing is attached to it.
      void* at = bv_os_mem.shmat(id, nullptr, 0);
      if (at == reinterpret_cast<void*>(-1)) {
        low_log_print(BV_LOG_WARNING, low_log_library_identity(),
                      "Error attaching huge pages. Current allocation: %luB, requested allocation: %luB, error: %s",
                      static_cast<unsigned long>(allocated), static_cast<unsigned long>(r), strerror(errno));
      } else {
        address = at;
      }
      // Marked for removal at once: it vanishes when detached or when the
      // process dies.
      if (bv_os_mem.shmctl(id, IPC_RMID, nullptr) != 0) {
        low_log_print(BV_LOG_WARNING, low_log_library_identity(),
                      "Error removing huge pages. Current allocation: %luB, requested allocation: %luB, error: %s",
                      static_cast<unsigned long>(allocated), static_cast<unsigned long>(r), strerror(errno));
      }
    }
    bv_mutex_lock(&s->mutex);
    if (address != nullptr) {
      if (s->table.count(address) != 0) BV_FAIL("Already remembered!");
      // With keep set, the new entry must fit without a rehash, which would allocate memory for
      // the table. If it doesn't fit, the segment is given up.
      bool room = !keep || static_cast<double>(s->table.size() + 1) <=
                               s->table.max_load_factor() * static_cast<double>(s->table.bucket_count());
      if (room) {
        s->table.emplace(address, n);
        s->allocated += r;
        s->requested += n;
        return address;
      }
      // The segment is already marked for removal, so detaching it also destroys it.
      bv_os_mem.shmdt(address);
      address = nullptr;
    }
  }
  void* block = nullptr;
  switch (fallback) {
    case Fallback::kNone: return nullptr;
    case Fallback::kAssert: return nullptr;  // the caller asserts once the mutex is released
    case Fallback::kNormal: block = mem_aligned_alloc(n, 4096); break;
    case Fallback::kTryNormal: block = mem_aligned_try_alloc(n, 4096); break;
  }
  // Only requested grows here: an ordinary block uses no huge pages and doesn't count towards the
  // limit.
  if (block != nullptr) s->requested += n;
  return block;
}

void* alloc_entry(size_t n, Fallback fallback, bool keep) {
  State* s = state();
  if (n == 0) {
    BV_FAIL("Can't allocate 0 bytes.");
    return nullptr;
  }
  bv_mutex_lock(&s->mutex);
  void* p = alloc_core(s, n, fallback, keep);
  bv_mutex_unlock(&s->mutex);
  if (p == nullptr && fallback == Fallback::kAssert) {
    BV_FAIL("Can't allocate huge page memory of size %lu.", static_cast<unsigned long>(n));
  }
  return p;
}

// Call with the mutex held. The remainder test rejects most ordinary blocks cheaply, but a
// 4096-aligned block can also fall on a huge-page boundary, so the lookup decides.
bool is_segment(State* s, const void* p) {
  return reinterpret_cast<uintptr_t>(p) % kHugePageSize == 0 && s->table.count(p) != 0;
}

}  // namespace

void mem_huge_page_init() {
  BV_ASSERT(g_state == nullptr, "Huge page package already initialised.");
  auto* s = static_cast<State*>(mem_alloc(sizeof(State)));
  // Constructed in place in facade memory, so finalisation has to call the destructor itself
  // before freeing.
  new (s) State();
  // Room for at least 128 entries without a rehash, which the keep form relies on.
  s->table.reserve(128);
  s->mutex.magic1 = 0;
  bv_mutex_initialise(&s->mutex, "mem_huge_page", kBvMutexRankNone);
  g_state = s;
}

void mem_huge_page_finalise() {
  State* s = state();
  mb_hp_leak_dump();
  bv_mutex_finalise(&s->mutex);
  s->~State();
  mem_free(s);
  g_state = nullptr;
}

bool mem_huge_page_is_initialised() { return g_state != nullptr; }

error_stack* mem_huge_page_set_limit(uint64_t bytes) {
  State* s = state();
  bv::MutexLock lock(&s->mutex);
  // A limit equal to the current allocation is accepted; it blocks further segments until some are
  // freed.
  if (bytes < s->allocated) return errstack_create(kErrUnspecified, "Huge page memory limit too low.");
  s->limit = bytes;
  s->warned = false;
  return nullptr;
}

// One byte gives one page, exactly one page stays one, and one byte more gives two.
uint64_t mem_huge_page_round_up(uint64_t n) { return (n + kHugePageSize - 1) / kHugePageSize * kHugePageSize; }

void* mem_huge_page_alloc(size_t n) { return alloc_entry(n, Fallback::kAssert, false); }
void* mem_huge_page_alloc_or_normal(size_t n) { return alloc_entry(n, Fallback::kNormal, false); }
void* mem_huge_page_try_alloc(size_t n) { return alloc_entry(n, Fallback::kNone, false); }
void* mem_huge_page_try_alloc_keep(size_t n) { return alloc_entry(n, Fallback::kNone, true); }
void* mem_huge_page_try_alloc_or_normal(size_t n) { return alloc_entry(n, Fallback::kTryNormal, false); }

bool mem_huge_page_try_realloc(void** p, size_t n) {
  // The new segment is obtained first, so failure leaves *p and its contents intact. Both blocks
  // exist during the copy, so the limit must have room for the new one on top of the old. The old
  // block may be of either kind, but the new one is always huge.
  void* fresh = mem_huge_page_try_alloc(n);
  if (fresh == nullptr) return false;
  size_t old = mem_huge_page_length(*p);
  memcpy(fresh, *p, old < n ? old : n);
  mem_huge_page_free(*p);
  *p = fresh;
  return true;
}

void mem_huge_page_realloc(void** p, size_t n) {
  if (!mem_huge_page_try_realloc(p, n)) BV_FAIL("Can't re-allocate memory.");
}

void mem_huge_page_free(void* p) {
  State* s = state();
  bv_mutex_lock(&s->mutex);
  if (!is_segment(s, p)) {
    // Read the length before the block is freed, as it is stored in the block's header.
    s->requested -= mem_aligned_length(p);
    bv_mutex_unlock(&s->mutex);
    mem_aligned_free(p);
    return;
  }
  uint64_t length = s->table.at(p);
  s->requested -= length;
  // Detaching and erasing happen under one hold of the mutex. Once detached, the address can be
  // given to another thread's segment, and alloc_core would then find it still recorded.
  if (bv_os_mem.shmdt(p) != 0) {
    int e = errno;
    if (e == EINVAL) {
      BV_FAIL("Freeing normal allocation as huge allocation (errno=%d).", e);
    } else {
      low_log_print(BV_LOG_WARNING, low_log_library_identity(), "Error unmapping huge pages: %s", strerror(e));
    }
  }
  if (s->table.erase(p) == 0) BV_FAIL("Not remembered!");
  // Rounds the stored size again, to take off exactly what alloc_core added.
  s->allocated -= mem_huge_page_round_up(length);
  bv_mutex_unlock(&s->mutex);
}

size_t mem_huge_page_length(const void* p) {
  State* s = state();
  bv::MutexLock lock(&s->mutex);
  if (is_segment(s, p)) return s->table.at(p);
  return mem_aligned_length(p);
}

bool mem_huge_page_is_huge(const void* p) {
  State* s = state();
  bv::MutexLock lock(&s->mutex);
  return is_segment(s, p);
}

uint64_t mem_huge_page_allocated() {
  State* s = state();
  bv::MutexLock lock(&s->mutex);
  return s->allocated;
}

uint64_t mem_huge_page_requested() {
  State* s = state();
  bv::MutexLock lock(&s->mutex);
  return s->requested;
}

// Walks the table without the mutex, so no other thread may allocate or free meanwhile. Segments
// are only reported, not detached.
bool mb_hp_leak_dump() {
  State* s = state();
  bool found = false;
  for (const auto& [address, length] : s->table) {
    found = true;
    low_log_print(BV_LOG_WARNING, low_log_error_identity(),
                  "A HUGE PAGE LEAK HAS OCCURRED\n=============================\nmb_hp_leak_dump: %p length %lu\n",
                  address, static_cast<unsigned long>(length));
  }
  return found;
}
