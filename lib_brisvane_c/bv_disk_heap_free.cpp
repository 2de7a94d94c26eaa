// Disk heap free space: the free lists in memory and on disk, run
// insertion, allocation, growth, the first free space of a file and the
// preallocation stash of array stores.
//
// Only the current (newest) free list is held in memory; each list names
// the older one before it. Allocation writes the current list when asked,
// plain frees change only memory, so the lists on disk may miss freed
// blocks after a crash but never list a block in use. Where lists are
// started or switched, the disk is changed in an order that keeps that:
// a list is complete on disk before the header names it, and a list loses
// a run on disk before another one gains it.
#include <algorithm>
#include <cstring>

#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/syswrap.h"

namespace dh {

namespace {

uint64_t run_end(uint64_t address, uint64_t blocks, uint32_t block_size) { return address + blocks * block_size; }

bool fits32(uint64_t v) { return v <= UINT32_MAX; }

bool room(const bv_disk_heap_free_list& list) { return list.runs.size() + 1 < list.capacity; }

error_stack* overlap() { return error(BV_DISK_HEAP_DAMAGED, "Overlapping spans in disk heap free list."); }

error_stack* bad_list(const char* reference) {
  error_stack* e = error(BV_DISK_HEAP_DAMAGED, "Internal reference #%s.", reference);
  errstack_add(e, "Bad free_list deserialisation");
  return e;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint32_t capacity_for(uint32_t block_size, uint32_t own_blocks) {
  if (own_blocks == 0) return 0;
  uint64_t bytes = uint64_t(own_blocks) * (block_size - kRecordOverhead);
  if (bytes < 60) return 0;
  uint64_t capacity = (bytes - 60) / kFreeListEntry;
  return capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
}

uint32_t min_list_blocks(uint32_t block_size) {
  uint32_t i = 1;
  while (uint64_t(i) * (block_size - kRecordOverhead) < 60 + 2 * kFreeListEntry) ++i;
  return i;
}

uint64_t bv_disk_heap_blocks_needed(const bv_disk_heap* heap, bool first_span, uint64_t payload) {
  uint64_t c = first_capacity(heap, first_span);
  if (payload <= c) return 1;
  return (payload - c - 1) / (uint64_t(heap->block_size) - kRecordOverhead) + 2;
}

error_stack* bv_disk_heap_free_list_insert(bv_disk_heap_free_list* list, uint32_t bs, uint64_t a_new, uint32_t k_new,
                                           bool* inserted) {
  *inserted = false;
  std::vector<Run>& runs = list->runs;
  const uint64_t end_new = run_end(a_new, k_new, bs);
  if (runs.empty()) {
    if (list->capacity > 1) {
      runs.push_back({a_new, k_new});
      *inserted = true;
    }
    return nullptr;
  }
  if (a_new > run_end(runs.back().address, runs.back().blocks, bs)) {
    if (room(*list)) {
      runs.push_back({a_new, k_new});
      *inserted = true;
    }
    return nullptr;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& r = runs[i];
    const uint64_t end_r = run_end(r.address, r.blocks, bs);
    if (end_new == r.address) {
      if (fits32(uint64_t(r.blocks) + k_new)) {
        r = {a_new, r.blocks + k_new};
        *inserted = true;
      } else if (room(*list)) {
        runs.insert(runs.begin() + static_cast<ptrdiff_t>(i), Run{a_new, k_new});
        *inserted = true;
      }
      return nullptr;
    }
    if (a_new == end_r) {
      const bool has_next = i + 1 < runs.size();
      if (has_next && runs[i + 1].address < end_new) return overlap();
      if (fits32(uint64_t(r.blocks) + k_new)) {
        r.blocks += k_new;
        if (has_next && runs[i + 1].address == end_new && fits32(uint64_t(r.blocks) + runs[i + 1].blocks)) {
          r.blocks += runs[i + 1].blocks;
          runs.erase(runs.begin() + static_cast<ptrdiff_t>(i) + 1);
        }
        *inserted = true;
      } else if (room(*list)) {
        runs.insert(runs.begin() + static_cast<ptrdiff_t>(i) + 1, Run{a_new, k_new});
        *inserted = true;
      }
      return nullptr;
    }
    if (a_new < end_r && (a_new >= r.address || end_new > r.address)) return overlap();
    if (end_new < r.address) {
      if (room(*list)) {
        runs.insert(runs.begin() + static_cast<ptrdiff_t>(i), Run{a_new, k_new});
        *inserted = true;
      }
      return nullptr;
    }
  }
  return nullptr;
}

size_t bv_disk_heap_free_list_pick(const bv_disk_heap_free_list& list, uint32_t wanted, bool allow_largest) {
  if (list.runs.empty()) BV_FAIL("Free list length %s.", "zero");
  if (list.runs.size() > list.capacity) BV_FAIL("Free list length %s.", "too big");
  for (size_t i = 0; i < list.runs.size(); ++i) {
    if (list.runs[i].blocks == wanted) return i;
  }
  if (!allow_largest) return 0;
  size_t best = 0;
  for (size_t i = 1; i < list.runs.size(); ++i) {
    if (list.runs[i].blocks > list.runs[best].blocks) best = i;
  }
  return best;
}

error_stack* bv_disk_heap_read_free_list(bv_disk_heap* heap, std::unique_ptr<bv_disk_heap_free_list>* out, bv_log* log,
                                         uint64_t address) {
  out->reset();
  const uint32_t bs = heap->block_size;
  bv_disk_heap_span span;
  error_stack* e = bv_disk_heap_read_span(heap, &span, log, address, false, kFreeListSpan, nullptr);
  if (e != nullptr) {
    int32_t code = errstack_code(e);
    return code == BV_DISK_HEAP_DATA_DAMAGED || code == BV_DISK_HEAP_BAD_ADDRESS ? recode(e, BV_DISK_HEAP_DAMAGED)
                                                                                   : e;
  }
  bv_disk_heap_stats_add(heap->stats, BV_DH_FREE_LIST_READS, 1);
  if (span.kind != kFreeListKind) {
    return error(BV_DISK_HEAP_DAMAGED, "Attempted to read non-free_list block_span as free_list.");
  }
  std::vector<uint8_t> payload(span.data_bytes);
  span_payload(heap, span, payload.data());
  if (payload.size() < kFreeListHead + kDigest) {
    return error(BV_DISK_HEAP_DAMAGED, "Invalid data size while reading free_list.");
  }
  const uint8_t* p = payload.data();
  const uint64_t n = en_get_be4(p);
  // The digest follows the entries: an entry count that runs past the
  // payload is damage, not something to hash.
  if (kFreeListHead + n * kFreeListEntry + kDigest > payload.size()) return bad_list("E6C020E9");
  const uint64_t digested = kFreeListHead + n * kFreeListEntry;
  if (!sf_md5_buffer_matches(p, digested, p + digested)) return bad_list("56476524");
  auto list = std::make_unique<bv_disk_heap_free_list>();
  list->address = address;
  list->own_blocks = en_get_be4(p + 4);
  list->next = en_get_be8(p + 8);
  list->capacity = capacity_for(bs, list->own_blocks);
  if (n > list->capacity) return bad_list("E6C020E9");
  // The list is rewritten over own_blocks blocks: a count that is not its
  // span's would write over the neighbours.
  if (list->own_blocks != span.block_count) return bad_list("E6C020E9");
  const uint64_t size = heap->file_size.load(std::memory_order_relaxed);
  const uint64_t own_end = run_end(address, span.block_count, bs);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* entry = p + kFreeListHead + i * kFreeListEntry;
    uint64_t a = en_get_be8(entry);
    uint32_t k = en_get_be4(entry + 8);
    if (!valid_block_address(heap, a)) return bad_list("1D2BF407");
    // A run must lie inside the file and off the list's own blocks, or
    // allocation would hand out space that is not free.
    if (k == 0 || k > size || uint64_t(k) * bs > size - a) return bad_list("2A7B9C73");
    if (a < own_end && run_end(a, k, bs) > address) return overlap();
    bool inserted = false;
    e = bv_disk_heap_free_list_insert(list.get(), bs, a, k, &inserted);
    if (e != nullptr) return e;
  }
  if (span.raw.size() == uint64_t(span.block_count) * bs) {
    list->on_disk = std::move(span.raw);
    list->on_disk_at = address;
  }
  bv_disk_heap_free_list& l = *list;
  *out = std::move(list);
  if (!valid_block_address(heap, l.address)) return error(BV_DISK_HEAP_DAMAGED, "Invalid free_list address.");
  if (l.next == l.address) return error(BV_DISK_HEAP_DAMAGED, "Freelist circular reference");
  for (const Run& r : l.runs) {
    if (!valid_block_address(heap, r.address)) return error(BV_DISK_HEAP_DAMAGED, "Invalid free_list next block.");
  }
  return nullptr;
}

error_stack* bv_disk_heap_write_free_list(const bv_disk_heap_free_list& list, bv_disk_heap* heap, bv_log* log) {
  const uint64_t capacity = (uint64_t(heap->block_size) - kRecordOverhead) * list.own_blocks;
  BV_ASSERT(capacity >= kSpanHeader && capacity - kSpanHeader <= UINT32_MAX, "Bad serialisation.");
  const uint64_t P = capacity - kSpanHeader;
  const uint64_t digested = kFreeListHead + uint64_t(list.runs.size()) * kFreeListEntry;
  BV_ASSERT(digested + kDigest <= P, "Bad serialisation.");
  // Both buffers are kept with the list: fresh ones of this size would cost
  // page faults on every write.
  std::vector<uint8_t>& payload = list.payload_buffer;
  payload.assign(P, 0);
  uint8_t* p = payload.data();
  en_put_be4(p, static_cast<uint32_t>(list.runs.size()));
  en_put_be4(p + 4, list.own_blocks);
  en_put_be8(p + 8, list.next);
  for (size_t i = 0; i < list.runs.size(); ++i) {
    uint8_t* entry = p + kFreeListHead + i * kFreeListEntry;
    en_put_be8(entry, list.runs[i].address);
    en_put_be4(entry + 8, list.runs[i].blocks);
  }
  sf_md5_buffer(p, digested, p + digested);
  SpanOut span;
  span.address = list.address;
  span.kind = kFreeListKind;
  span.block_count = list.own_blocks;
  span.payload = p;
  span.data_bytes = static_cast<uint32_t>(P);
  const uint64_t bs = heap->block_size;
  const uint64_t used = span_used_length(heap, false, list.own_blocks, P);
  std::vector<uint8_t>& image = list.image_buffer;
  image.assign(used, 0);
  fill_span(heap, span, image.data());
  // Only the blocks whose bytes change are written. Every other block holds
  // the same bytes in the old and the new list, so whatever a crash cuts,
  // each byte on disk is old or new, as with a whole rewrite: the digest
  // over count, links and runs then accepts the old list or the new one
  // and shows any mixture as damage.
  error_stack* e = nullptr;
  if (list.on_disk_at == list.address && list.on_disk.size() == used) {
    const uint8_t* was = list.on_disk.data();
    const uint8_t* now = image.data();
    auto same = [&](uint64_t at) { return std::memcmp(was + at, now + at, std::min(bs, used - at)) == 0; };
    uint64_t at = 0;
    while (at < used && e == nullptr) {
      if (same(at)) {
        at += bs;
        continue;
      }
      const uint64_t from = at;
      while (at < used && !same(at)) at += bs;
      e = bv_disk_heap_write_at(heap, log, list.address + from, kFreeListSpan, now + from, std::min(at, used) - from);
    }
  } else {
    e = bv_disk_heap_write_at(heap, log, list.address, kFreeListSpan, image.data(), used);
  }
  if (e != nullptr) {
    // Part of it may have reached the disk: rewrite it whole next time.
    list.on_disk.clear();
    return e;
  }
  list.on_disk.swap(image);
  list.on_disk_at = list.address;
  bv_disk_heap_stats_add(heap->stats, BV_DH_FREE_LIST_WRITES, 1);
  return nullptr;
}

namespace {

// Makes the next (older) list current when the current one has run dry.
error_stack* switch_lists(bv_disk_heap* heap, bv_log* log, uint32_t wanted) {
  std::unique_ptr<bv_disk_heap_free_list> old = std::move(heap->free_list);
  const uint64_t old_address = heap->current_free_list;
  std::unique_ptr<bv_disk_heap_free_list> fresh;
  error_stack* e = bv_disk_heap_read_free_list(heap, &fresh, log, old->next);
  if (e != nullptr) {
    heap->free_list = std::move(old);
    return e;
  }
  bool inserted = false;
  e = bv_disk_heap_free_list_insert(fresh.get(), heap->block_size, old->address, old->own_blocks, &inserted);
  if (e != nullptr) {
    heap->free_list = std::move(old);
    return e;
  }
  if (inserted) {
    heap->current_free_list = fresh->address;
    heap->free_list = std::move(fresh);
    heap->free_lists = saturating_sub(heap->free_lists, 1);
    // The header must name the new list before that list is written with
    // the old one's blocks as free: otherwise a crash leaves the header on
    // the old list, whose successor on disk lists the old list's own span.
    return bv_disk_heap_write_header(heap, log);
  }
  size_t i = bv_disk_heap_free_list_pick(*fresh, wanted, true);
  Run run = fresh->runs[i];
  fresh->runs.erase(fresh->runs.begin() + static_cast<ptrdiff_t>(i));
  e = bv_disk_heap_write_free_list(*fresh, heap, log);
  old->runs.assign(1, run);
  heap->free_list = std::move(old);
  heap->current_free_list = old_address;
  return e;
}

}  // namespace

error_stack* bv_disk_heap_allocate(bv_disk_heap* heap, bool write_after, bv_log* log, uint32_t wanted,
                                   bool allow_largest, uint64_t* address, uint32_t* granted) {
  *address = 0;
  *granted = 0;
  if (heap->free_list->runs.empty()) {
    error_stack* e = heap->free_list->next == 0 ? bv_disk_heap_grow(heap, true, log) : switch_lists(heap, log, wanted);
    if (e != nullptr) return e;
  }
  bv_disk_heap_free_list& list = *heap->free_list;
  size_t i = bv_disk_heap_free_list_pick(list, wanted, allow_largest);
  Run& run = list.runs[i];
  *address = run.address;
  *granted = run.blocks < wanted ? run.blocks : wanted;
  bv_disk_heap_stats_add(heap->stats, BV_DH_ALLOCATIONS, 1);
  bv_disk_heap_stats_add(heap->stats, BV_DH_BLOCKS_REQUESTED, wanted);
  bv_disk_heap_stats_add(heap->stats, BV_DH_BLOCKS_GRANTED, *granted);
  if (run.blocks >= wanted) bv_disk_heap_stats_add(heap->stats, BV_DH_ALLOCATIONS_IN_FULL, 1);
  if (run.blocks > wanted) {
    run.address += uint64_t(wanted) * heap->block_size;
    run.blocks -= wanted;
  } else {
    list.runs.erase(list.runs.begin() + static_cast<ptrdiff_t>(i));
  }
  error_stack* e = write_after ? bv_disk_heap_write_free_list(list, heap, log) : nullptr;
  heap->allocated_blocks += *granted;
  return e;
}

error_stack* bv_disk_heap_free_span(bv_disk_heap* heap, bv_log* log, uint64_t address, uint32_t blocks) {
  const uint32_t bs = heap->block_size;
  BV_ASSERT(blocks != 0, "Attempt to add a zero length entry.");
  BV_ASSERT(uint64_t(blocks) * bs <= UINT64_MAX - address, "Adding span with end too big.");
  bool inserted = false;
  error_stack* e = bv_disk_heap_free_list_insert(heap->free_list.get(), bs, address, blocks, &inserted);
  if (e != nullptr || inserted) return e;
  if (heap->free_list->address == 0) {
    // A list without a home (a repair in progress) cannot start a new one:
    // the blocks stay unlisted until the next repair.
    log_at(log, LOG_WARNING, "Disk heap %s could not list %u free disk blocks at address %lu.",
           heap->description.c_str(), blocks, static_cast<unsigned long>(address));
    return nullptr;
  }

  uint64_t home = 0;
  uint32_t granted = 0;
  e = bv_disk_heap_allocate(heap, true, log, heap->free_list_blocks, true, &home, &granted);
  if (e != nullptr) return e;
  BV_ASSERT(granted <= heap->free_list_blocks, "Blocks allocated mismatch.");
  if (capacity_for(bs, granted) < 2) {
    // Too fragmented to home a list that can hold a run: give the blocks
    // back and leave this run unlisted rather than stop the process.
    bool back = false;
    e = bv_disk_heap_free_list_insert(heap->free_list.get(), bs, home, granted, &back);
    if (e == nullptr && back) heap->allocated_blocks = saturating_sub(heap->allocated_blocks, granted);
    log_at(log, LOG_WARNING, "Disk heap %s could not list %u free disk blocks at address %lu.",
           heap->description.c_str(), blocks, static_cast<unsigned long>(address));
    return e;
  }
  auto fresh = std::make_unique<bv_disk_heap_free_list>();
  fresh->address = home;
  fresh->own_blocks = granted;
  fresh->capacity = capacity_for(bs, granted);
  fresh->next = heap->current_free_list;
  BV_ASSERT(bv_disk_heap_free_list_insert(fresh.get(), bs, address, blocks, &inserted) == nullptr && inserted,
            "Unexpected failure to add span to free list.");
  // The new list and the old one are on disk before the header names the
  // new list; until then the new list's blocks are merely unlisted.
  e = bv_disk_heap_write_free_list(*fresh, heap, log);
  if (e == nullptr) e = bv_disk_heap_write_free_list(*heap->free_list, heap, log);
  if (e != nullptr) return e;
  heap->current_free_list = home;
  heap->free_lists += 1;
  heap->free_list = std::move(fresh);
  return bv_disk_heap_write_header(heap, log);
}

error_stack* bv_disk_heap_grow(bv_disk_heap* heap, bool add_to_free_list, bv_log* log) {
  if (add_to_free_list) {
    BV_ASSERT(heap->free_list->runs.empty() || room(*heap->free_list), "Attempt to extend disk heap with full free list.");
  }
  const uint64_t old_size = heap->file_size.load(std::memory_order_relaxed);
  const uint64_t G = uint64_t(heap->growth_step) * heap->block_size;
  if (G == 0 || old_size + G < old_size) return error(BV_DISK_HEAP_DAMAGED, "Disk heap %s is too small.", heap->path.c_str());
  uint64_t new_length = 0;
  error_stack* e =
      sys_parallel_file_zero_range(heap->io, log, nullptr, heap->file, old_size, G, true, &new_length);
  if (e != nullptr) {
    errstack_add(e, "Internal reference #60DF7E4A.");
    return file_error(e, BV_DISK_HEAP_WRITE_FAILED);
  }
  if (new_length != old_size + G) {
    return error(BV_DISK_HEAP_WRITE_FAILED, "Incorrect file size after zeroing data.");
  }
  heap->file_size.store(old_size + G, std::memory_order_relaxed);
  if (add_to_free_list) {
    bool inserted = false;
    e = bv_disk_heap_free_list_insert(heap->free_list.get(), heap->block_size, old_size, heap->growth_step, &inserted);
    if (e != nullptr) return e;
    BV_ASSERT(inserted, "Unable to insert span in free list.");
  }
  return bv_disk_heap_write_header(heap, log);
}

error_stack* bv_disk_heap_init_free_space(bv_disk_heap* heap, bv_log* log) {
  const uint32_t bs = heap->block_size;
  const uint64_t start = heap->file_size.load(std::memory_order_relaxed);
  error_stack* e = bv_disk_heap_grow(heap, false, log);
  if (e != nullptr) return e;
  const uint64_t size = heap->file_size.load(std::memory_order_relaxed);
  BV_ASSERT(size > start, "Attempt to add no space.");
  const uint64_t B = (size - start) / bs;
  BV_ASSERT(B != 0, "Attempt to add fractional blocks.");
  if (B > UINT32_MAX) return error(BV_DISK_HEAP_DAMAGED, "New free space too big.");
  const uint32_t F = B < heap->free_list_blocks ? static_cast<uint32_t>(B) : heap->free_list_blocks;
  auto list = std::make_unique<bv_disk_heap_free_list>();
  list->address = start;
  list->own_blocks = F;
  list->capacity = capacity_for(bs, F);
  heap->free_list = std::move(list);
  if (F < B) e = bv_disk_heap_free_span(heap, log, start + uint64_t(F) * bs, static_cast<uint32_t>(B - F));
  heap->free_lists += 1;
  heap->current_free_list = start;
  if (e != nullptr) return e;
  e = bv_disk_heap_write_free_list(*heap->free_list, heap, log);
  heap->allocated_blocks += F;
  return e;
}

void bv_disk_heap_stash_take(bv_disk_heap_stash* stash, uint32_t block_size, uint32_t wanted, uint64_t* address,
                             uint32_t* granted) {
  BV_ASSERT(stash != nullptr, "Preallocation stash: NULL check");
  BV_ASSERT(stash->cursor <= stash->runs.size(), "Preallocation stash: First block check");
  *address = 0;
  *granted = 0;
  for (size_t i = stash->cursor; i < stash->runs.size(); ++i) {
    Run& run = stash->runs[i];
    if (run.blocks == 0) continue;
    stash->cursor = i;
    *address = run.address;
    *granted = run.blocks < wanted ? run.blocks : wanted;
    if (run.blocks > *granted) {
      run.address += uint64_t(*granted) * block_size;
      run.blocks -= *granted;
    } else {
      run = {0, 0};
    }
    return;
  }
}

error_stack* bv_disk_heap_stash_release(bv_disk_heap_stash* stash, bv_disk_heap* heap, bv_log* log) {
  BV_ASSERT(stash != nullptr, "Preallocation stash: NULL check");
  error_stack* e = nullptr;
  for (Run& run : stash->runs) {
    if (run.blocks == 0) continue;
    e = bv_disk_heap_free_span(heap, log, run.address, run.blocks);
    // Freed blocks are no longer allocated.
    if (e == nullptr) heap->allocated_blocks = saturating_sub(heap->allocated_blocks, run.blocks);
    run = {0, 0};
    if (e != nullptr) break;
  }
  stash->runs.clear();
  stash->cursor = 0;
  return e;
}

}  // namespace dh
