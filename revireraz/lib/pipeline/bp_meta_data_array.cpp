/*
 * Keeps records in one array and their bytes packed without gaps in one buffer, so a record's
 * place in the buffer is its data pointer minus the base. Whatever moves the buffer or its bytes
 * must therefore correct the pointers, as resize and trim do. On the store side, remove copies the
 * stretches between regions to an output; on the retrieve side, deserialise fills the array and
 * insert undoes the removal, using find_overlap to pick the records. Searches and cuts rely on
 * ascending offsets, which append itself does not check.
 */
#include "revireraz/lib/pipeline/bp_meta_data_array.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

struct bp_meta_data_array {
  uint32_t magic1;
  uint8_t* buffer;  // every record's data, in record order
  uint64_t capacity;
  // Bytes filled from the buffer's start; the next record's data goes here.
  uint64_t used;
  bv_array* records;
  uint32_t magic2;
};

namespace {

constexpr uint64_t kInitialBytes = 10240;
constexpr uint64_t kShrinkAbove = 1048576;

bp_meta_data* record(const bp_meta_data_array* a, uint64_t n) {
  return static_cast<bp_meta_data*>(bv_array_element(a->records, n));
}

uint64_t count(const bp_meta_data_array* a) { return array_get_length(a->records); }

// Moves the buffer to `capacity` bytes; records follow their bytes.
void resize(bp_meta_data_array* a, uint64_t capacity) {
  uint8_t* before = a->buffer;
  mem_realloc(reinterpret_cast<void**>(&a->buffer), capacity);
  a->capacity = capacity;
  // If the block stayed put, the pointers are still right. Otherwise each record keeps its
  // distance from the base: data 70 bytes in stays 70 bytes in.
  if (a->buffer == before) return;
  for (uint64_t i = 0; i < count(a); ++i) {
    bp_meta_data* r = record(a, i);
    r->data = a->buffer + (r->data - before);
  }
}

error_stack* corrupt(const char* detail) {
  error_stack* es = errstack_create(6, "%s", detail);
  errstack_add(es, "BLOB or blocklet data is missing or corrupt.");
  return es;
}

}  // namespace

bp_meta_data_array* bp_meta_data_array_create() {
  auto* a = static_cast<bp_meta_data_array*>(mem_alloc(sizeof(bp_meta_data_array)));
  a->buffer = static_cast<uint8_t*>(mem_alloc_large(kInitialBytes));
  a->capacity = kInitialBytes;
  a->used = 0;
  a->records = bv_array_create(sizeof(bp_meta_data));
  a->magic1 = BP_META_DATA_ARRAY_MAGIC1;
  a->magic2 = BP_META_DATA_ARRAY_MAGIC2;
  return a;
}

void bp_meta_data_array_check(const bp_meta_data_array* a) {
  if (a == nullptr) BV_FAIL("Meta data array is NULL.");
  if (a->magic1 != BP_META_DATA_ARRAY_MAGIC1) BV_FAIL("Meta data array mag1.");
  if (a->magic2 != BP_META_DATA_ARRAY_MAGIC2) BV_FAIL("Meta data array mag2.");
  if (a->used > a->capacity) BV_FAIL("Buffer length too small.");
}

void bp_meta_data_array_destroy(bp_meta_data_array* a) {
  bp_meta_data_array_check(a);
  a->magic1 = BP_META_DATA_ARRAY_DEAD1;
  a->magic2 = BP_META_DATA_ARRAY_DEAD2;
  mem_free(a->buffer);
  bv_array_destroy(a->records);
  mem_free(a);
}

// Both figures are totals, not additions: append asks for count + 1 and used + length. The buffer
// grows to exactly the bytes asked for and never shrinks here.
void bp_meta_data_array_reserve(bp_meta_data_array* a, uint64_t records, uint64_t bytes) {
  bp_meta_data_array_check(a);
  if (records > bv_array_capacity(a->records)) bv_array_set_allocation_step(a->records, records);
  if (a->capacity < bytes) resize(a, bytes);
  if (a->capacity < bytes) BV_FAIL("Buffer too small.");
}

void bp_meta_data_array_append(bp_meta_data_array* a, const bp_meta_data* md) {
  bp_meta_data_array_check(a);
  // This may move the buffer, so the target address is worked out only afterwards.
  bp_meta_data_array_reserve(a, count(a) + 1, a->used + md->length);
  bp_meta_data copy = *md;
  if (md->length != 0) std::memmove(a->buffer + a->used, md->data, md->length);
  copy.data = a->buffer + a->used;
  a->used += md->length;
  bv_array_append(a->records, &copy);
}

const bp_meta_data* bp_meta_data_array_get(const bp_meta_data_array* a, uint64_t n) {
  bp_meta_data_array_check(a);
  return record(a, n);
}

uint64_t bp_meta_data_array_count(const bp_meta_data_array* a) {
  bp_meta_data_array_check(a);
  return count(a);
}

void bp_meta_data_array_clear(bp_meta_data_array* a) {
  bp_meta_data_array_check(a);
  bv_array_clear(a->records);
  a->used = 0;
}

// Stops at the first record ending after x. With records 100+30, 200+40 and 300+50 and x = 240,
// the first two go, 70 bytes are removed and the third's data moves to the buffer's start.
void bp_meta_data_array_trim(bp_meta_data_array* a, uint64_t x) {
  bp_meta_data_array_check(a);
  uint64_t drop = 0;
  while (drop < count(a) && record(a, drop)->offset + record(a, drop)->length <= x) ++drop;
  if (drop == 0) return;
  // Must be read before the records are removed, as their indexes shift. When all go, the end of
  // the used bytes stands in, so removed equals used.
  const uint8_t* kept = drop < count(a) ? record(a, drop)->data : a->buffer + a->used;
  const uint64_t removed = static_cast<uint64_t>(kept - a->buffer);
  bv_array_remove_range(a->records, 0, drop);
  std::memmove(a->buffer, kept, a->used - removed);
  a->used -= removed;
  for (uint64_t i = 0; i < count(a); ++i) {
    bp_meta_data* r = record(a, i);
    if (r->data < kept) BV_FAIL("Pointer error.");
    r->data -= removed;
  }
  // Comes after the pointers are corrected, because resize measures them from the base. A large
  // buffer shrinks to its used bytes, but not below 1048576.
  if (a->capacity > kShrinkAbove) resize(a, a->used > kShrinkAbove ? a->used : kShrinkAbove);
}

error_stack* bp_meta_data_array_deserialise(bp_meta_data_array* a, const uint8_t* blocklet, uint64_t length) {
  bp_meta_data_array_check(a);
  // The records' bytes come from the blocklet, never from the array's own
  // buffer, so reserving first keeps them valid.
  bp_meta_data_array_reserve(a, count(a), a->used + length);
  uint64_t at = 0;
  bool first = true;
  uint64_t previous = 0;
  while (at < length) {
    bp_meta_data md;
    if (!bp_meta_data_deserialise(&md, blocklet + at, length - at)) {
      error_stack* es = errstack_create(6, "Internal reference #6E2A0D91.");
      errstack_add(es, "Failed to deserialise metadata blocklet.");
      return es;
    }
    // Only a first record, or one whose offset does not rise, can collide with records already
    // held. If 100, 200 and 300 are held and 100 comes again, keep falls from 3 to 0 and all are
    // replaced; 200 and 300 then append without a search.
    if (first || md.offset <= previous) {
      uint64_t keep = count(a);
      while (keep > 0 && record(a, keep - 1)->offset >= md.offset) --keep;
      if (keep < count(a)) {
        // Read before the resize, while the first dropped record still exists; its data marks
        // where the kept bytes end.
        a->used = static_cast<uint64_t>(record(a, keep)->data - a->buffer);
        bv_array_resize(a->records, keep);
      }
    }
    bp_meta_data_array_append(a, &md);
    previous = md.offset;
    first = false;
    at += BP_META_DATA_HEADER + md.length;
  }
  return nullptr;
}

void bp_meta_data_array_find_overlap(const bp_meta_data_array* a, uint64_t start, uint64_t o, uint64_t n,
                                     uint64_t* first, uint64_t* count_out, uint64_t* bytes) {
  bp_meta_data_array_check(a);
  *first = 0;
  *count_out = 0;
  *bytes = 0;
  const uint64_t end = o + n;
  uint64_t i = start;
  while (i < count(a) && record(a, i)->offset + record(a, i)->length <= o) ++i;
  const uint64_t from = i;
  uint64_t c = 0, sum = 0;
  // Relies on ascending offsets to stop early. An empty record inside the range is counted but
  // adds no bytes.
  for (; i < count(a) && record(a, i)->offset < end; ++i) {
    const bp_meta_data* r = record(a, i);
    const uint64_t r_end = r->offset + r->length;
    const uint64_t lo = r->offset > o ? r->offset : o;
    const uint64_t hi = r_end < end ? r_end : end;
    ++c;
    if (hi > lo) sum += hi - lo;
  }
  if (c == 0) return;
  *first = from;
  *count_out = c;
  *bytes = sum;
}

// Looks at every record, so order does not matter; bytes shared by two records count twice.
uint64_t bp_meta_data_array_overlap_length(const bp_meta_data_array* a, uint64_t o, uint64_t n) {
  bp_meta_data_array_check(a);
  uint64_t sum = 0;
  const uint64_t end = o + n;
  for (uint64_t i = 0; i < count(a); ++i) {
    const bp_meta_data* r = record(a, i);
    const uint64_t lo = r->offset > o ? r->offset : o;
    const uint64_t r_end = r->offset + r->length;
    const uint64_t hi = r_end < end ? r_end : end;
    if (hi > lo) sum += hi - lo;
  }
  return sum;
}

void bp_meta_data_array_remove(const bp_meta_data_array* a, const uint8_t* input, uint64_t input_offset,
                               uint64_t input_length, uint8_t* output, uint64_t output_capacity,
                               uint64_t* output_length) {
  bp_meta_data_array_check(a);
  if (output_capacity < input_length) BV_FAIL("Filter buffer too small.");
  uint64_t in = 0, out = 0;
  for (uint64_t i = 0; i < count(a); ++i) {
    const bp_meta_data* r = record(a, i);
    // Catches records out of order, overlapping or before the input, and so keeps start from
    // falling below in.
    if (r->offset < input_offset + in) BV_FAIL("Unexpected meta-data offset.");
    const uint64_t start = r->offset - input_offset;
    // Compares by subtraction, as start + length could wrap.
    if (start > input_length || r->length > input_length - start) BV_FAIL("Miscalculation.");
    std::memcpy(output + out, input + in, start - in);
    out += start - in;
    in = start + r->length;
  }
  // The bytes after the last region. Regions 5000+10, 5100+1, 5500+200 and 5990+10 in 1000 bytes
  // at 5000 give gaps of 0, 90, 399 and 290 and a tail of 0: 779 bytes.
  std::memcpy(output + out, input + in, input_length - in);
  out += input_length - in;
  if (out > input_length) BV_FAIL("Filtering increased length!");
  *output_length = out;
}

// An error can come after some bytes have moved, so the buffer's content is not usable then.
error_stack* bp_meta_data_array_insert(const bp_meta_data_array* a, uint64_t start, uint8_t* buffer, uint64_t o,
                                       uint64_t n) {
  bp_meta_data_array_check(a);
  if (o + n < o) return corrupt("Meta-data range wraps around.");
  uint64_t first = 0, c = 0, remaining = 0;
  bp_meta_data_array_find_overlap(a, start, o, n, &first, &c, &remaining);
  if (c == 0) return nullptr;
  // Rebuild from the back: the bytes after each region move right by the
  // regions still missing before them, then the region's bytes go in.
  uint64_t valid_end = n;
  // remaining counts region bytes not yet placed, valid_end where the finished part begins. For
  // range [5050, 5600) with 5000+100, 5300+50 and 5580+100, remaining starts at 120. The last
  // region puts 20 bytes at 530; the middle one moves 230 bytes from 200 to 300 and fills 250; the
  // first moves 200 bytes from 0 to 50 and fills 0.
  for (uint64_t k = first + c; k-- > first;) {
    const bp_meta_data* r = record(a, k);
    const uint64_t r_end = r->offset + r->length;
    if (r_end < r->offset) return corrupt("Meta-data record wraps around.");
    const uint64_t skip = r->offset < o ? o - r->offset : 0;
    const uint64_t place = r->offset + skip - o;  // where its first byte inside the range goes
    const uint64_t hi = r_end < o + n ? r_end : o + n;
    const uint64_t inside = hi > r->offset + skip ? hi - (r->offset + skip) : 0;
    if (inside > remaining) return corrupt("Insert length.");
    // A region reaching the range's end has nothing after it to move.
    if (r_end < o + n) {
      const uint64_t tail = r_end - o;
      if (tail > valid_end) return corrupt("End before start.");
      // Without this the move would read from before the buffer's start.
      if (tail < remaining) return corrupt("Insert length.");
      if (valid_end > n) return corrupt("Overwrite [1].");
      std::memmove(buffer + tail, buffer + tail - remaining, valid_end - tail);
    }
    if (place + inside > n) return corrupt("Overwrite [2].");
    std::memcpy(buffer + place, r->data + skip, inside);
    remaining -= inside;
    valid_end = place;
  }
  return nullptr;
}
