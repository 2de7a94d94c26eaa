// Disk heap data lists: store, read, append, overwrite, delete, chain
// delete, array store and start checks.
//
// Write order of a store: blocks are taken from the free list (and the list
// written), the later spans are written, then the first span with the data
// list header and digest, then the heap header. A data list is therefore
// whole on disk before anything names it. An overwrite rewrites the first
// span last, so until it lands the old digest covers new bytes (122).
#include <cstring>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_disk_heap_i.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/syswrap.h"

namespace dh {

namespace {

// The heap's counters go through this so that a count lower than expected stops at 0 instead of
// wrapping: 5 minus 7 gives 0, not a number near 2^64.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The code is chosen by the caller: a bad address when the caller supplied the address, damaged
// data when the address came from the disk.
error_stack* no_header(int32_t code, const char* reference) {
  error_stack* e = error(code, "Internal reference #%s.", reference);
  errstack_add(e, "No data_list information found in first block_span");
  return e;
}

// Used by overwrite when the new bytes would leave the last block of a span without data;
// reaches_last_block makes that decision.
error_stack* too_little(const char* reference) {
  error_stack* e = error(BV_DISK_HEAP_BAD_ADDRESS, "Internal reference #%s.", reference);
  errstack_add(e, "Too little data during overwrite");
  return e;
}

// Used by the reader when a span claims more bytes than its list still has to deliver, which would
// otherwise run past the length in the list header.
error_stack* too_much(const char* reference) {
  error_stack* e = error(BV_DISK_HEAP_DATA_DAMAGED, "Internal reference #%s.", reference);
  errstack_add(e, "Too much data retrieved for data-list");
  return e;
}

// Blocks for one span: from the stash while it has any, else allocated.
error_stack* obtain(bv_disk_heap* heap, bv_log* log, bv_disk_heap_stash* stash, uint64_t wanted, uint64_t* address,
                    uint32_t* granted) {
  // The count is narrowed to 32 bits for the stash and the allocator, so a larger request has to
  // stop here rather than be cut short.
  BV_ASSERT(wanted <= UINT32_MAX, "Data list too large for one span.");
  *address = 0;
  *granted = 0;
  // The grant may be smaller than the request when free space is fragmented. Callers therefore
  // size each span by what was granted and loop for the rest.
  if (stash != nullptr)
    bv_disk_heap_stash_take(stash, heap->block_size, static_cast<uint32_t>(wanted), address, granted);
  if (*granted == 0) {
    error_stack* e = bv_disk_heap_allocate(heap, true, log, static_cast<uint32_t>(wanted), false, address, granted);
    if (e != nullptr) return e;
  }
  BV_ASSERT(*granted > 0 && *granted <= wanted, "All blocks should be pre-allocated.");
  return nullptr;
}

// Bytes the next span carries: all that are left, or as many as its blocks hold. With 1 KiB blocks
// a one-block first span holds 1024 - 80 = 944 bytes, so 2500 bytes left give 944 here and 1556
// for later spans.
uint32_t take(const bv_disk_heap* heap, uint64_t left, uint32_t blocks, bool head) {
  uint64_t cap = span_capacity(heap, blocks, head);
  return static_cast<uint32_t>(left < cap ? left : cap);
}

// Whether a span of `blocks` blocks holding `bytes` gives every block a
// record that carries data (the shape a reader of stored lists expects).
bool reaches_last_block(const bv_disk_heap* heap, uint32_t blocks, uint64_t bytes, bool head) {
  // The bytes must exceed what one block fewer would hold. With 1 KiB blocks, 600 bytes in a
  // two-block first span fail, since 600 is not above 944. A one-block span passes even when it is
  // empty.
  return blocks <= 1 || bytes > span_capacity(heap, blocks - 1, head);
}

bool readable(const bv_disk_heap* heap) {
  return heap->file != nullptr && (heap->state == kStateReadable || heap->state == kStateWritable);
}

// Links the previous later span to `next` and writes it.
error_stack* link_previous(bv_disk_heap* heap, bv_log* log, SpanOut* first, SpanOut* previous, bool* have_previous,
                           uint64_t next) {
  // With no later span yet, the link belongs to the first span. That one stays in memory until the
  // end, so setting the field is enough.
  if (!*have_previous) {
    first->next = next;
    return nullptr;
  }
  previous->next = next;
  return bv_disk_heap_write_span(heap, log, *previous, kDataSpan);
}

}  // namespace

// Stores one list as a first span plus as many later spans as fragmentation forces. A span can be
// written only once the address of its successor is known, so each later span is held in
// `previous` for one round. The address is set as soon as the first blocks are obtained and stays
// set if a later step fails; callers must go by the returned error.
error_stack* bv_disk_heap_store_data_list(bv_disk_heap* heap, bv_log* log, bv_disk_heap_stash* stash,
                                          const uint8_t* bytes, uint64_t length, bool initial, uint64_t linked,
                                          uint64_t* address) {
  const uint64_t bs = heap->block_size;
  // A linked address beyond the end of the file cannot name a list; 0 means no link.
  BV_ASSERT(linked <= heap->file_size.load(std::memory_order_relaxed), "Bad linked address.");
  *address = 0;
  uint64_t first_address = 0;
  uint32_t granted = 0;
  error_stack* e = obtain(heap, log, stash, bv_disk_heap_blocks_needed(heap, true, length), &first_address, &granted);
  if (e != nullptr) return e;
  *address = first_address;

  SpanOut first;
  first.address = first_address;
  first.kind = 1;
  first.block_count = granted;
  first.payload = bytes;
  first.data_bytes = take(heap, length, granted, true);
  BV_ASSERT(reaches_last_block(heap, granted, first.data_bytes, true), "First span space allocation error.");
  uint64_t blocks = granted;
  uint64_t spans = 1;
  // Slack is everything in the granted blocks that is not user data, headers included: 100 bytes
  // in one 1 KiB block count as 924.
  uint64_t slack = granted * bs - first.data_bytes;
  uint64_t done = first.data_bytes;

  SpanOut previous;
  bool have_previous = false;
  while (e == nullptr && done < length) {
    uint64_t at = 0;
    e = obtain(heap, log, stash, bv_disk_heap_blocks_needed(heap, false, length - done), &at, &granted);
    if (e != nullptr) break;
    SpanOut span;
    span.address = at;
    // Spans are numbered from 1 within their list, so the first later span gets 2.
    // bv_disk_heap_verify_start relies on 1 marking the first.
    span.kind = static_cast<uint32_t>(spans + 1);
    span.block_count = granted;
    span.payload = bytes + done;
    span.data_bytes = take(heap, length - done, granted, false);
    BV_ASSERT(reaches_last_block(heap, granted, span.data_bytes, false), "Non-first span space allocation error.");
    // Writes the span of the round before, now that its successor has an address. The current one
    // becomes `previous` and waits in turn.
    e = link_previous(heap, log, &first, &previous, &have_previous, at);
    previous = span;
    have_previous = true;
    ++spans;
    blocks += granted;
    slack += granted * bs - span.data_bytes;
    done += span.data_bytes;
  }
  // The last later span has no successor, so the loop never wrote it; it goes out here with an end
  // link of 0.
  if (e == nullptr && have_previous) {
    previous.next = 0;
    e = bv_disk_heap_write_span(heap, log, previous, kDataSpan);
  }
  // The list header can only be filled in now, because the span count depends on how the free
  // space was split. The digest covers the user bytes alone, which lets append change the link
  // later without computing it again.
  if (e == nullptr) {
    bv_disk_heap_data_list_header header;
    header.address = first_address;
    header.block_size = heap->block_size;
    header.span_count = static_cast<uint32_t>(spans);
    header.data_length = static_cast<uint32_t>(length);
    header.linked = linked;
    header.initial = initial;
    sf_md5_buffer(bytes, length, header.md5);
    first.header = &header;
    e = bv_disk_heap_write_span(heap, log, first, kDataSpan);
  }
  // Counters change only after the first span is written, so a failed store is not counted as a
  // list.
  if (e == nullptr) {
    if (initial) {
      ++heap->initial_lists;
    } else {
      ++heap->subsequent_lists;
    }
    // Set only while it is 0, so it keeps naming the same list until that one is deleted; the next
    // list stored after that takes its place.
    if (heap->first_data_list == 0) heap->first_data_list = first_address;
    heap->data_bytes += length;
    heap->slack_bytes += slack;
    e = bv_disk_heap_write_header(heap, log);
  }
  bv_disk_heap_stats_record_data_list(heap->stats, blocks, spans);
  return e;
}

// Reads the first span's head, checks the list header, then gathers the payload of every span into
// one buffer and verifies its digest. On success the caller gets the buffer; on error the buffer
// is freed and the outputs stay null and 0. `linked`, `spans` and `event` are optional.
error_stack* bv_disk_heap_read_data_list(bv_disk_heap* heap, bv_log* log, uint64_t address, bool from_caller,
                                         uint8_t** bytes, uint64_t* length, uint64_t* linked,
                                         std::vector<SpanRecord>* spans, bv_quarantine_event* event) {
  *bytes = nullptr;
  *length = 0;
  if (linked != nullptr) *linked = 0;
  if (!readable(heap)) return error(BV_DISK_HEAP_READ_FAILED, "Disk heap file is not open.");
  bv_disk_heap_span span;
  error_stack* e = read_span_head(heap, &span, log, address, from_caller, kDataSpan, event);
  if (e != nullptr) return e;
  if (!span.has_header) return no_header(from_caller ? BV_DISK_HEAP_BAD_ADDRESS : BV_DISK_HEAP_DATA_DAMAGED, "15E80E66");
  const bv_disk_heap_data_list_header header = span.header;
  // The length and span count come from the disk: bound them by what the
  // file can hold before allocating for them.
  const uint64_t blocks = whole_blocks(heap);
  // A single span over every block of the file is the roomiest layout, so a length above its
  // capacity cannot be real.
  if (header.span_count == 0 || header.span_count > blocks ||
      header.data_length > span_capacity(heap, blocks, true)) {
    return error(BV_DISK_HEAP_DATA_DAMAGED, "Invalid data_list header at %lu.", static_cast<unsigned long>(address));
  }
  // Also keeps `L - out.used` in the loop below from wrapping, as that subtraction is unsigned.
  if (span.data_bytes > header.data_length) return too_much("813342A0");
  const uint64_t L = header.data_length;
  PayloadBuffer out;
  // The buffer is at least as large as the first span's raw blocks, even for a short list: 100
  // bytes in one 1 KiB block get a buffer of 1024.
  const uint64_t first_raw = uint64_t(span.block_count) * heap->block_size;
  out.capacity = L > first_raw ? L : first_raw;
  out.data = static_cast<uint8_t*>(mem_try_alloc(out.capacity));
  if (out.data == nullptr) {
    return error(BV_DISK_HEAP_NO_MEMORY, "Out of memory reading data list at %lu.", static_cast<unsigned long>(address));
  }
  auto record = [&](const bv_disk_heap_span& s) {
    if (spans != nullptr) spans->push_back({s.address, s.block_count, s.data_bytes, s.has_header, s.header.initial});
  };
  e = read_span_rest(heap, &span, log, kDataSpan, event, &out);
  if (e == nullptr) record(span);
  uint64_t next = span.next;
  uint32_t count = 1;
  while (e == nullptr && next != 0) {
    // The header's span count bounds the walk, so links that form a circle end in an error. With a
    // count of 3, a link to a fourth span is refused before it is read.
    if (count >= header.span_count) {
      e = error(BV_DISK_HEAP_DATA_DAMAGED, "Data list at %lu has more than %u block spans.",
                static_cast<unsigned long>(address), header.span_count);
      break;
    }
    e = read_span_head(heap, &span, log, next, false, kDataSpan, event);
    if (e != nullptr) break;
    // Only the first span of a list carries a list header; one found here means the link leads
    // into another list.
    if (span.has_header) {
      e = error(BV_DISK_HEAP_DATA_DAMAGED, "Unexpected data list header found in subsequent block span.");
    } else if (span.data_bytes > L - out.used) {
      e = too_much("7F74B0E8");
    } else {
      e = read_span_rest(heap, &span, log, kDataSpan, event, &out);
    }
    if (e != nullptr) break;
    record(span);
    next = span.next;
    ++count;
  }
  // A chain that ends early passes the checks in the loop, so the total is compared as well before
  // the digest is worked out over L bytes.
  if (e == nullptr && out.used != L) {
    e = error(BV_DISK_HEAP_DATA_DAMAGED, "Data list at %lu holds %lu of its %lu bytes.",
              static_cast<unsigned long>(address), static_cast<unsigned long>(out.used), static_cast<unsigned long>(L));
  }
  if (e == nullptr && !sys_md5_verify(out.data, L, header.md5)) {
    e = error(BV_DISK_HEAP_DATA_DAMAGED, "Disk heap discovered user data with an incorrect checksum.");
  }
  if (e != nullptr) {
    mem_free(out.data);
    return e;
  }
  if (linked != nullptr) *linked = header.linked;
  *bytes = out.data;
  *length = L;
  return nullptr;
}

namespace {

// Walks the spans of one list, freeing each and writing the heap header after it, so the counters
// on disk follow span by span. `linked` returns the list's link, which is not followed here.
// Without expect_header the walk may begin at a later span, as overwrite needs for a surplus tail.
error_stack* delete_spans_linked(bv_disk_heap* heap, bv_log* log, uint64_t address, bool from_caller,
                                 bool expect_header, uint64_t* linked) {
  const uint64_t bs = heap->block_size;
  if (linked != nullptr) *linked = 0;
  // Until a list header is read, the only bound on the walk is the number of blocks in the file; a
  // longer chain must contain a circle.
  uint64_t limit = whole_blocks(heap);
  uint64_t visited = 0;
  bool first = true;
  bv_disk_heap_span span;
  while (address != 0) {
    if (++visited > limit) {
      return error(BV_DISK_HEAP_DATA_DAMAGED, "Data list has more than %lu block spans.",
                   static_cast<unsigned long>(limit));
    }
    error_stack* e = bv_disk_heap_read_span(heap, &span, log, address, first && from_caller, kDataSpan, nullptr);
    if (e != nullptr) return e;
    const bool head = first && span.has_header;
    if (first && expect_header) {
      if (!span.has_header) {
        return no_header(from_caller ? BV_DISK_HEAP_BAD_ADDRESS : BV_DISK_HEAP_DATA_DAMAGED, "15E80E66");
      }
      if (linked != nullptr) *linked = span.header.linked;
      // From here the list's own count is the bound. With a count of 3, the walk stops with an
      // error on reaching a fourth span, after three have been freed.
      limit = span.header.span_count;
    }
    if (head) {
      // Zeroed before its blocks are free: a repair never finds the data
      // list again, and a free list never lists blocks it still names.
      std::vector<uint8_t> zeros(bs, 0);
      e = bv_disk_heap_write_at(heap, log, address, kDataSpan, zeros.data(), bs);
      if (e != nullptr) return e;
    }
    e = bv_disk_heap_free_span(heap, log, address, span.block_count);
    if (e != nullptr) return e;
    heap->allocated_blocks = saturating_sub(heap->allocated_blocks, span.block_count);
    heap->slack_bytes = saturating_sub(heap->slack_bytes, uint64_t(span.block_count) * bs - span.data_bytes);
    heap->data_bytes = saturating_sub(heap->data_bytes, span.data_bytes);
    // List counts change only when the span with the list header goes, so freeing a tail leaves
    // them alone.
    if (head) {
      if (span.header.initial) {
        heap->initial_lists = saturating_sub(heap->initial_lists, 1);
      } else {
        heap->subsequent_lists = saturating_sub(heap->subsequent_lists, 1);
      }
      if (heap->first_data_list == address) heap->first_data_list = 0;
    }
    e = bv_disk_heap_write_header(heap, log);
    if (e != nullptr) return e;
    // The link comes from the copy in memory, which still holds it although the head block on disk
    // has been zeroed.
    address = span.next;
    first = false;
  }
  return nullptr;
}

}  // namespace

error_stack* bv_disk_heap_delete_spans(bv_disk_heap* heap, bv_log* log, uint64_t address, bool from_caller,
                                       bool expect_header) {
  return delete_spans_linked(heap, log, address, from_caller, expect_header, nullptr);
}

}  // namespace dh

using namespace dh;

namespace {

// The list header keeps the length in 32 bits. Public entry points check this first, so that the
// narrowing casts further on lose nothing.
void check_length(uint64_t length) {
  BV_ASSERT(length <= UINT32_MAX, "Data block length must be %u or less.", UINT32_MAX);
}

// One old span of an overwrite, as planned before anything is written.
struct Reuse {
  uint64_t address;
  uint32_t blocks;
  uint32_t new_bytes;
  uint32_t old_bytes;
};

}  // namespace

error_stack* bv_disk_heap_store(bv_disk_heap* heap, bv_log* log, const void* bytes, uint64_t length, uint64_t linked,
                                uint64_t* address) {
  require_writable(heap, "Not writable for store.");
  check_length(length);
  error_stack* e = bv_disk_heap_store_data_list(heap, log, nullptr, static_cast<const uint8_t*>(bytes), length, true,
                                                linked, address);
  // The inner store may have set an address before it failed; clearing it keeps callers from using
  // a list that was not completed.
  if (e != nullptr) *address = 0;
  return e;
}

// On entry `address` names the list to extend; on success it names the new one. The new list is
// stored first and the link to it written last, so the old list never points at something
// incomplete. On error `address` is left as it was.
error_stack* bv_disk_heap_append(bv_disk_heap* heap, bv_log* log, uint64_t* address, const void* bytes,
                                 uint64_t length) {
  require_writable(heap, "Not writable for incremental store.");
  check_length(length);
  bv_disk_heap_span span;
  error_stack* e = bv_disk_heap_read_span(heap, &span, log, *address, true, kDataSpan, nullptr);
  if (e != nullptr) return recode(e, BV_DISK_HEAP_BAD_ADDRESS);
  if (!span.has_header) return no_header(BV_DISK_HEAP_BAD_ADDRESS, "1EFB3080");
  // A list has room for one link, and replacing it would cut off the lists behind it. To extend a
  // chain, pass the address returned by the previous append.
  if (span.header.linked != 0) return error(BV_DISK_HEAP_BAD_ADDRESS, "Datalist already has linked data_list.");
  uint64_t added = 0;
  e = bv_disk_heap_store_data_list(heap, log, nullptr, static_cast<const uint8_t*>(bytes), length, false, 0, &added);
  if (e != nullptr) return e;
  // Only the link changes: rewrite the first block as read with it.
  en_put_be8(span.raw.data() + kSpanHeader + 16, added);
  // Only the first block is written back, and only its used part if the span is shorter than a
  // block. Later blocks of the span do not change.
  uint64_t used = span_used_length(heap, true, span.block_count, span.data_bytes);
  e = bv_disk_heap_write_at(heap, log, span.address, kDataSpan, span.raw.data(),
                            used < heap->block_size ? used : heap->block_size);
  if (e == nullptr) *address = added;
  return e;
}

// Replaces a list's bytes while keeping its address. Old spans are reused in order, then blocks
// are added if the new bytes need more, or the surplus tail is freed if they need fewer.
error_stack* bv_disk_heap_overwrite(bv_disk_heap* heap, bv_log* log, uint64_t address, const void* bytes,
                                    uint64_t length, bool keep_link) {
  require_writable(heap, "Not writable for overwrite.");
  check_length(length);
  const uint64_t bs = heap->block_size;
  const auto* data = static_cast<const uint8_t*>(bytes);
  bv_disk_heap_span span;
  error_stack* e = bv_disk_heap_read_span(heap, &span, log, address, true, kDataSpan, nullptr);
  if (e != nullptr) return e;
  if (!span.has_header) return no_header(BV_DISK_HEAP_BAD_ADDRESS, "B9C54D10");
  const bv_disk_heap_data_list_header old = span.header;

  // Plan the reuse of the old spans first: a refused overwrite must leave
  // the old bytes as they were.
  SpanOut first;
  first.address = address;
  first.kind = 1;
  first.block_count = span.block_count;
  first.payload = data;
  first.data_bytes = take(heap, length, span.block_count, true);
  if (!reaches_last_block(heap, span.block_count, first.data_bytes, true)) return too_little("886BABF5");
  uint64_t old_bytes = span.data_bytes;
  // Kept signed, because reuse can go either way: fewer bytes in the same blocks raise the slack,
  // more bytes lower it.
  int64_t slack = int64_t(span.data_bytes) - int64_t(first.data_bytes);
  uint64_t done = first.data_bytes;
  std::vector<Reuse> reuse;
  uint64_t old_next = span.next;
  // Stops once the new bytes are placed. `old_next` then names the first old span not needed, or 0
  // if all are reused.
  while (done < length && old_next != 0) {
    // The first span and those already planned make up the count. With a count of 3, two planned
    // spans are the limit, so a further link is damage.
    if (reuse.size() + 1 >= old.span_count) {
      return error(BV_DISK_HEAP_DATA_DAMAGED, "Data list at %lu has more than %u block spans.",
                   static_cast<unsigned long>(address), old.span_count);
    }
    bv_disk_heap_span later;
    e = bv_disk_heap_read_span(heap, &later, log, old_next, false, kDataSpan, nullptr);
    if (e != nullptr) return e;
    if (later.has_header) {
      return error(BV_DISK_HEAP_DATA_DAMAGED, "Unexpected data list header found in subsequent block span.");
    }
    uint32_t n = take(heap, length - done, later.block_count, false);
    if (!reaches_last_block(heap, later.block_count, n, false)) return too_little("A899B982");
    reuse.push_back({later.address, later.block_count, n, later.data_bytes});
    old_bytes += later.data_bytes;
    slack += int64_t(later.data_bytes) - int64_t(n);
    done += n;
    old_next = later.next;
  }

  SpanOut previous;
  bool have_previous = false;
  uint64_t spans = 1;
  done = first.data_bytes;
  // The planned spans are written here without further checks, with the same one-round delay as in
  // a store, so that links to newly obtained spans can still be filled in.
  for (const Reuse& r : reuse) {
    SpanOut s;
    s.address = r.address;
    s.kind = static_cast<uint32_t>(spans + 1);
    s.block_count = r.blocks;
    s.payload = data + done;
    s.data_bytes = r.new_bytes;
    e = link_previous(heap, log, &first, &previous, &have_previous, r.address);
    if (e != nullptr) return e;
    previous = s;
    have_previous = true;
    ++spans;
    done += r.new_bytes;
  }
  while (done < length) {
    uint64_t at = 0;
    uint32_t granted = 0;
    e = obtain(heap, log, nullptr, bv_disk_heap_blocks_needed(heap, false, length - done), &at, &granted);
    if (e != nullptr) return e;
    SpanOut s;
    s.address = at;
    s.kind = static_cast<uint32_t>(spans + 1);
    s.block_count = granted;
    s.payload = data + done;
    s.data_bytes = take(heap, length - done, granted, false);
    if (!reaches_last_block(heap, granted, s.data_bytes, false)) return too_little("FB0A8C01");
    e = link_previous(heap, log, &first, &previous, &have_previous, at);
    if (e != nullptr) return e;
    previous = s;
    have_previous = true;
    ++spans;
    slack += int64_t(granted * bs) - int64_t(s.data_bytes);
    done += s.data_bytes;
  }
  // No list header is expected, since this starts at a later span. The call subtracts the tail's
  // bytes and slack itself, which is why `old_bytes` covers reused spans only.
  if (old_next != 0) {
    e = bv_disk_heap_delete_spans(heap, log, old_next, false, false);
    if (e != nullptr) return e;
  }
  if (have_previous) {
    previous.next = 0;
    e = bv_disk_heap_write_span(heap, log, previous, kDataSpan);
    if (e != nullptr) return e;
  } else {
    first.next = 0;
  }
  bv_disk_heap_data_list_header header;
  header.address = address;
  header.block_size = heap->block_size;
  header.span_count = static_cast<uint32_t>(spans);
  header.data_length = static_cast<uint32_t>(length);
  header.linked = keep_link ? old.linked : 0;
  // Carried over from the old header, so the counts of initial and subsequent lists stay right
  // without being touched.
  header.initial = old.initial;
  sf_md5_buffer(data, length, header.md5);
  first.header = &header;
  e = bv_disk_heap_write_span(heap, log, first, kDataSpan);
  if (e != nullptr) return e;
  // Example with 1 KiB blocks: 2500 bytes in spans of 944, 988 and 568 become 600. Freeing the
  // tail took off 1556, and this adds 600 and takes off 944. Together that is 1900 fewer, the same
  // as 2500 - 600.
  heap->data_bytes = saturating_sub(heap->data_bytes + length, old_bytes);
  heap->slack_bytes = slack >= 0 ? heap->slack_bytes + uint64_t(slack) : saturating_sub(heap->slack_bytes, uint64_t(-slack));
  return nullptr;
}

error_stack* bv_disk_heap_overwrite_first(bv_disk_heap* heap, bv_log* log, const void* bytes, uint64_t length) {
  require_writable(heap, "Not writable for overwrite first data list.");
  if (heap->first_data_list == 0) return error(BV_DISK_HEAP_BAD_ADDRESS, "First block not set in disk_heap.");
  // The link is dropped here: keep_link is false, so the rewritten list ends with a link of 0.
  return bv_disk_heap_overwrite(heap, log, heap->first_data_list, bytes, length, false);
}

error_stack* bv_disk_heap_read(bv_disk_heap* heap, bv_log* log, uint64_t address, uint8_t** bytes, uint64_t* length) {
  bv_disk_heap_check(heap);
  return bv_disk_heap_read_data_list(heap, log, address, true, bytes, length, nullptr, nullptr, nullptr);
}

error_stack* bv_disk_heap_read_linked(bv_disk_heap* heap, bv_log* log, uint64_t address, uint8_t** bytes,
                                      uint64_t* length, uint64_t* linked, bv_quarantine_event* event) {
  bv_disk_heap_check(heap);
  return bv_disk_heap_read_data_list(heap, log, address, true, bytes, length, linked, nullptr, event);
}

error_stack* bv_disk_heap_read_first(bv_disk_heap* heap, bv_log* log, uint8_t** bytes, uint64_t* length) {
  bv_disk_heap_check(heap);
  *bytes = nullptr;
  *length = 0;
  // The outputs are cleared before this return, so the caller sees null and 0 when no first list
  // is set.
  if (heap->first_data_list == 0) return error(BV_DISK_HEAP_BAD_ADDRESS, "First block not set in disk_heap.");
  return bv_disk_heap_read_data_list(heap, log, heap->first_data_list, true, bytes, length, nullptr, nullptr, nullptr);
}

error_stack* bv_disk_heap_delete(bv_disk_heap* heap, bv_log* log, uint64_t address) {
  require_writable(heap, "Not writable for delete.");
  // The address must name a list's first span. Only that list is deleted; lists it links to
  // remain.
  return bv_disk_heap_delete_spans(heap, log, address, true, true);
}

// Deletes an initial list and then each list reached through its links. The head is read and
// checked before anything is freed, so a chain cannot be deleted from the middle.
// `initial_deleted` can be true even when an error is returned, if the failure came after the
// first list had gone.
error_stack* bv_disk_heap_delete_chain(bv_disk_heap* heap, bv_log* log, uint64_t address, bool* initial_deleted) {
  require_writable(heap, "Not writable for incremental delete.");
  *initial_deleted = false;
  bv_disk_heap_span span;
  error_stack* e = bv_disk_heap_read_span(heap, &span, log, address, true, kDataSpan, nullptr);
  if (e != nullptr) return e;
  if (!span.has_header || !span.header.initial) {
    e = error(BV_DISK_HEAP_BAD_ADDRESS, "Internal reference #%s.", span.has_header ? "94800BC9" : "9EE948D5");
    errstack_add(e, "Invalid incremental delete disk_address");
    return e;
  }
  // Comparing this count tells whether the initial list was removed, whatever a later step
  // returned.
  const uint64_t initial_before = heap->initial_lists;
  uint64_t limit = whole_blocks(heap);
  for (uint64_t n = 0; e == nullptr && address != 0; ++n) {
    // Every list takes at least one block, so a chain with more lists than the file has blocks
    // must run in a circle.
    if (n >= limit) return error(BV_DISK_HEAP_DATA_DAMAGED, "Data list chain longer than the heap.");
    uint64_t linked = 0;
    e = delete_spans_linked(heap, log, address, true, true, &linked);
    if (heap->initial_lists < initial_before) *initial_deleted = true;
    address = linked;
  }
  return e;
}

// Stores the strings as one chain: the first is the initial list and each links to the next. All
// blocks are allocated up front into a stash, which the stores then draw from.
error_stack* bv_disk_heap_store_array(bv_disk_heap* heap, bv_log* log, const block_t* strings, size_t count,
                                      uint64_t* addresses, size_t address_count) {
  require_writable(heap, "Not writable for store array.");
  BV_ASSERT(strings != nullptr && addresses != nullptr, "No data blocks supplied.");
  BV_ASSERT(count != 0, "No data blocks in array.");
  BV_ASSERT(address_count == count, "Length of p_addresses must exactly match length of p_data_blocks.");
  for (size_t i = 0; i < count; ++i) check_length(strings[i].length);
  const uint64_t bs = heap->block_size;

  // The plan hands granted runs to the byte strings in the order they are
  // stored (the last one first), as the stores will take them.
  struct Entry {
    uint64_t remaining;
    uint64_t assigned;
  };
  std::vector<Entry> plan;
  for (size_t i = count; i-- > 0;) plan.push_back({strings[i].length, 0});
  auto needed = [&](const Entry& entry) {
    // An entry with nothing assigned yet still needs room for the list header; after that its
    // remaining bytes are sized as a later span.
    return bv_disk_heap_blocks_needed(heap, entry.assigned == 0, entry.remaining);
  };
  size_t current = 0;
  auto total = [&]() {
    uint64_t t = 0;
    for (size_t i = current; i < plan.size(); ++i) t += needed(plan[i]);
    return t;
  };
  bv_disk_heap_stash stash;
  error_stack* e = nullptr;
  // The total is worked out again after each grant rather than reduced by it, because a split
  // costs another span header. With 1 KiB blocks, 1000 bytes need two blocks; after a grant of
  // one, 1000 - 944 = 56 bytes remain and need one more.
  for (uint64_t T = total(); T > 0;) {
    uint64_t at = 0;
    uint32_t granted = 0;
    e = bv_disk_heap_allocate(heap, true, log, T > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(T), false, &at,
                              &granted);
    if (e != nullptr) {
      return errstack_chain(e, bv_disk_heap_stash_release(&stash, heap, log));
    }
    BV_ASSERT(granted != 0 && at >= kHeaderSize, "Empty disk heap allocation");
    uint64_t left = granted;
    while (left > 0 && current < plan.size()) {
      Entry& entry = plan[current];
      uint64_t want = needed(entry);
      // The entry fits in what is left of this run, so the next one shares the run's remaining
      // blocks.
      if (want <= left) {
        left -= want;
        ++current;
        continue;
      }
      // The run ends inside this entry. Its first block loses 80 bytes if it starts the list, or
      // 36 if it starts a later span; each further block loses only the record overhead.
      uint64_t holds = entry.assigned == 0 ? bs - 80 : bs - 36;
      holds += (left - 1) * (bs - kRecordOverhead);
      entry.remaining = holds < entry.remaining ? entry.remaining - holds : 0;
      entry.assigned += left;
      left = 0;
    }
    stash.runs.push_back({at, granted});
    T = total();
  }

  uint64_t reported = 0;
  uint64_t linked = 0;
  // The last string is stored first, since each list header must hold the address of the list
  // after it. The last gets a link of 0, and index 0, stored at the end, is the only initial one.
  for (size_t i = count; e == nullptr && i-- > 0;) {
    uint64_t at = 0;
    e = bv_disk_heap_store_data_list(heap, log, &stash, static_cast<const uint8_t*>(strings[i].address),
                                     strings[i].length, i == 0, linked, &at);
    if (at != 0) {
      addresses[i] = at;
      reported = at;
    }
    linked = at;
  }
  if (e == nullptr) {
    bv_disk_heap_stats_add(heap->stats, BV_DH_ARRAY_STORES, 1);
    if (count > 1) bv_disk_heap_stats_add(heap->stats, BV_DH_ARRAY_SECOND_DISTANCE, addresses[1] - addresses[0]);
  } else if (reported != 0) {
    error_stack* undone = bv_disk_heap_delete_spans(heap, log, reported, false, true);
    if (undone != nullptr) {
      if (log != nullptr) {
        log_print_with_errstack(log, LOG_ERROR, undone, __FILE__, __func__, __LINE__,
                                "Unable to roll-back failed disk heap array write at address %lu.",
                                static_cast<unsigned long>(reported));
      }
      // The failure of the undo is logged and dropped; the caller receives the error that stopped
      // the store.
      errstack_destroy(undone);
    }
  }
  // Returns blocks the stores did not draw, and joins any error from that to the result.
  return errstack_chain(e, bv_disk_heap_stash_release(&stash, heap, log));
}

// A quick look at the headers alone. The payload and its digest are not read, so damage there
// shows only when the list is read.
error_stack* bv_disk_heap_verify_start(bv_disk_heap* heap, bv_log* log, uint64_t address) {
  bv_disk_heap_check(heap);
  BV_ASSERT(heap->state == kStateReadable || heap->state == kStateWritable, "Not readable for verify is start.");
  uint8_t head[kSpanHeader + kListHeader];
  uint64_t got = 0;
  error_stack* e = bv_disk_heap_read_at(heap, log, address, sizeof head, true, kDataSpan, head, &got, nullptr);
  if (e != nullptr) return e;
  if (got < sizeof head) return error(BV_DISK_HEAP_DAMAGED, "Disk heap unexpected short read.");
  if (en_get_be4(head) != kSpanMagic || en_get_be4(head + 24) != kSpanEndMagic || en_get_be8(head + 4) == address) {
    return error(BV_DISK_HEAP_BAD_ADDRESS, "Invalid block_span header at %lu.", static_cast<unsigned long>(address));
  }
  // Later spans are numbered from 2, so any other value means the address lies inside a list
  // rather than at its start.
  if (en_get_be4(head + 12) != 1) return error(BV_DISK_HEAP_BAD_ADDRESS, "Not first block span.");
  const uint8_t* h = head + kSpanHeader;
  uint32_t magic = en_get_be4(h), end = en_get_be4(h + 40);
  // Both markers must belong to the same kind of list; an initial start with a subsequent end is
  // refused.
  bool pair = (magic == kInitialMagic && end == kInitialEndMagic) ||
              (magic == kSubsequentMagic && end == kSubsequentEndMagic);
  if (!pair || en_get_be8(h + 16) == address) {
    return error(BV_DISK_HEAP_DATA_DAMAGED, "Invalid data_list header at %lu.", static_cast<unsigned long>(address));
  }
  return nullptr;
}
