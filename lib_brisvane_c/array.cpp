/*
 * Keeps elements as raw bytes in one contiguous block, so an element is found by multiplying its
 * index by the element size, and a reallocation may move them all. Appends, inserts and removals
 * go through grow_to, which doubles or halves the block. bv_array_resize and the calls built on it
 * set an exact size instead, and bv_array_try_append does its own doubling. Code that shifts
 * elements grows the block before the shift and shrinks it after, so the bytes being moved lie
 * inside the block.
 */
#include "lib_brisvane_c/array.h"

#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/array";
#define ARRAY_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

// Marks of a live record, stamped by make. The dead pair below holds their bitwise complements and
// is written by bv_array_destroy.
constexpr uint32_t kMagic1 = 0xB3B8435F;
constexpr uint32_t kMagic2 = 0xB753085A;
constexpr uint32_t kDead1 = 0x4C47BCA0;
constexpr uint32_t kDead2 = 0x48ACF7A5;

}  // namespace

// The record is allocated apart from its block, so the caller's bv_array pointer stays the same
// when data moves. Between calls step is at least 1 and capacity is at least the larger of count
// and step. A capacity of 0 would keep the doubling loop in grow_to running forever.
struct bv_array {
  uint32_t magic1;
  unsigned char* data;
  uint64_t element_size;
  uint64_t count;
  uint64_t capacity;
  uint64_t step;
  uint32_t magic2;
};

namespace {

unsigned char* at(const bv_array* a, uint64_t i) { return a->data + i * a->element_size; }

// Clears the half-open range [from, to). When the count falls, to is below from, and the test
// keeps the unsigned difference from wrapping to a huge length.
void zero(bv_array* a, uint64_t from, uint64_t to) {
  if (to > from) std::memset(at(a, from), 0, (to - from) * a->element_size);
}

uint64_t bytes_for(const bv_array* a, uint64_t n) {
  // Dividing the limit by n finds a product that would wrap before it is formed.
  if (n != 0 && a->element_size > UINT64_MAX / n) {
    ARRAY_FAIL("Requested array size is too large.");
    return 0;
  }
  return n * a->element_size;
}

// Sets the count and applies the growth rule.
void grow_to(bv_array* a, uint64_t new_count) {
  uint64_t old = a->count;
  uint64_t target = new_count > a->step ? new_count : a->step;
  if (target > a->capacity) {
    uint64_t cap = a->capacity;
    while (cap < target) {
      // One more doubling from here would wrap around 64 bits.
      if (cap > UINT64_MAX / 2) {
        ARRAY_FAIL("Requested array size is too large.");
        return;
      }
      cap *= 2;
    }
    void* p = a->data;
    mem_realloc(&p, bytes_for(a, cap));
    a->data = static_cast<unsigned char*>(p);
    a->capacity = cap;
  } else if (target > 1 && target < a->capacity / 2) {
    // Capacity 8 with target 3 halves once to 4 and stops, since 3 < 2 fails. A target of 4 would
    // not shrink it at all, so a count moving between 4 and 5 causes no reallocation.
    uint64_t cap = a->capacity;
    while (target < cap / 2) cap /= 2;
    void* p = a->data;
    // Shrinking is optional: if it fails, the larger block stays in use.
    if (mem_try_realloc(&p, cap * a->element_size)) {
      a->data = static_cast<unsigned char*>(p);
      a->capacity = cap;
    }
  }
  a->count = new_count;
  // Does nothing when the count fell; bv_array_remove_range has already cleared the tail.
  zero(a, old, new_count);
}

bv_array* make(uint64_t element_size, uint64_t count, uint64_t capacity, uint64_t step, bool try_only) {
  auto* a = static_cast<bv_array*>(try_only ? mem_try_alloc(sizeof(bv_array)) : mem_alloc(sizeof(bv_array)));
  if (a == nullptr) return nullptr;
  a->magic1 = kMagic1;
  a->magic2 = kMagic2;
  a->element_size = element_size;
  a->count = count;
  a->capacity = capacity;
  a->step = step;
  uint64_t n = bytes_for(a, capacity);
  // Zeroed by the allocator: a large table's pages are not written until used.
  a->data = static_cast<unsigned char*>(try_only ? mem_try_alloc_zeroed(n) : mem_alloc_zeroed(n));
  // The record is freed too, so a failed creation leaves nothing allocated.
  if (a->data == nullptr) {
    mem_free(a);
    return nullptr;
  }
  return a;
}

}  // namespace

bv_array* bv_array_create(uint64_t element_size) { return bv_array_create_zeroed(element_size, 0); }

bv_array* bv_array_create_zeroed(uint64_t element_size, uint64_t n) {
  return make(element_size, n, n ? n : 1, 1, false);
}

bv_array* bv_array_try_create_zeroed(uint64_t element_size, uint64_t n) {
  return make(element_size, n, n ? n : 1, 1, true);
}

bv_array* bv_array_create_with_capacity(uint64_t element_size, uint64_t n) {
  if (n == 0) {
    ARRAY_FAIL("Minimum array length check.");
    n = 1;
  }
  return make(element_size, 0, n, n, false);
}

bv_array* bv_array_create_like(const bv_array* a) { return bv_array_create(a->element_size); }

bv_array* bv_array_copy(const bv_array* a) {
  bv_array* c = make(a->element_size, a->count, a->capacity, a->step, false);
  // Copies the whole block, not just count elements, to match the capacity and step given to make.
  // Elements that are pointers end up shared by both arrays.
  std::memcpy(c->data, a->data, a->capacity * a->element_size);
  return c;
}

void bv_array_assign(bv_array* dest, const bv_array* source) {
  if (dest == source) {
    ARRAY_FAIL("Source and destination must be different.");
    return;
  }
  dest->element_size = source->element_size;
  dest->count = source->count;
  dest->capacity = source->capacity;
  dest->step = source->step;
  void* p = dest->data;
  mem_realloc(&p, source->capacity * source->element_size);
  dest->data = static_cast<unsigned char*>(p);
  std::memcpy(dest->data, source->data, source->capacity * source->element_size);
}

// Compares raw bytes, so padding inside elements counts. Capacity and step play no part.
bool bv_array_equal(const bv_array* a, const bv_array* b) {
  return a->element_size == b->element_size && a->count == b->count &&
         std::memcmp(a->data, b->data, a->count * a->element_size) == 0;
}

void bv_array_destroy(bv_array* a) {
  // The block goes first, because the record holds the pointer to it.
  mem_free(a->data);
  a->magic1 = kDead1;
  a->magic2 = kDead2;
  a->element_size = a->count = a->capacity = a->step = 0;
  mem_free(a);
}

void* bv_array_element(const bv_array* a, uint64_t i) {
  if (i >= a->count) {
    ARRAY_FAIL("Out of bounds (%lu >= %lu).", static_cast<unsigned long>(i),
               static_cast<unsigned long>(a->count));
    return nullptr;
  }
  return at(a, i);
}

void* bv_array_first(const bv_array* a) {
  if (a->count == 0) {
    ARRAY_FAIL("Array is empty.");
    return nullptr;
  }
  return at(a, 0);
}

void* bv_array_last(const bv_array* a) {
  if (a->count == 0) {
    ARRAY_FAIL("Array is empty.");
    return nullptr;
  }
  return at(a, a->count - 1);
}

void bv_array_put(bv_array* a, uint64_t i, const void* data) {
  if (data == nullptr) {
    ARRAY_FAIL("Data pointer is NULL.");
    return;
  }
  if (i >= a->count) {
    ARRAY_FAIL("Out of bounds.");
    return;
  }
  // data may point into this same array, so the two ranges can overlap.
  std::memmove(at(a, i), data, a->element_size);
}

uint64_t array_get_length(const bv_array* a) { return a->count; }
void* bv_array_data(const bv_array* a) { return a->data; }
uint64_t bv_array_element_size(const bv_array* a) { return a->element_size; }
uint64_t bv_array_capacity(const bv_array* a) { return a->capacity; }
uint64_t bv_array_memory_size(const bv_array* a) { return a->element_size * a->capacity + sizeof(bv_array); }

// grow_to zero-fills the new slot, which is what NULL data leaves in place. It may also move the
// block before the copy, so data must not point into this array.
void* bv_array_append(bv_array* a, const void* data) {
  grow_to(a, a->count + 1);
  unsigned char* e = at(a, a->count - 1);
  if (data) std::memcpy(e, data, a->element_size);
  return e;
}

void bv_array_append_elements(bv_array* a, const void* data, uint64_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (uint64_t i = 0; i < n; ++i) bv_array_append(a, p + i * a->element_size);
}

bool bv_array_try_append(bv_array* a, const void* data) {
  if (a->count == a->capacity) {
    // Checks that twice the current byte size still fits in 64 bits; an element size of 0 is taken
    // as 1 to avoid dividing by zero.
    if (a->capacity > UINT64_MAX / 2 / (a->element_size ? a->element_size : 1)) return false;
    void* p = a->data;
    if (!mem_try_realloc(&p, 2 * a->capacity * a->element_size)) return false;
    a->data = static_cast<unsigned char*>(p);
    a->capacity *= 2;
  }
  a->count++;
  // Unlike bv_array_append, this needs data to be non-NULL.
  std::memcpy(at(a, a->count - 1), data, a->element_size);
  return true;
}

void bv_array_insert(bv_array* a, uint64_t i, const void* data) {
  if (i > a->count) {
    ARRAY_FAIL("Out of bounds.");
    return;
  }
  uint64_t old = a->count;
  grow_to(a, old + 1);
  // Inserting at index 1 of {10, 20, 30} moves 3 - 1 = 2 elements up one place. With i equal to
  // the count nothing moves, and the insert is an append.
  std::memmove(at(a, i + 1), at(a, i), (old - i) * a->element_size);
  if (data) {
    std::memcpy(at(a, i), data, a->element_size);
  } else {
    // After the shift, slot i still holds the bytes of the element that moved away.
    std::memset(at(a, i), 0, a->element_size);
  }
}

void bv_array_insert_range(bv_array* a, uint64_t i, uint64_t n) {
  // An index past the old count would leave a gap: refused like any other
  // out-of-range index.
  if (i > a->count || i >= a->count + n) {
    // Inserting nothing at the very end also lands here, since i >= count + 0 holds.
    ARRAY_FAIL("Out of bounds.");
    return;
  }
  uint64_t old = a->count;
  grow_to(a, old + n);
  std::memmove(at(a, i + n), at(a, i), (old - i) * a->element_size);
  zero(a, i, i + n);
}

void bv_array_remove(bv_array* a, uint64_t i) { bv_array_remove_range(a, i, 1); }

void bv_array_remove_range(bv_array* a, uint64_t i, uint64_t n) {
  if (n == 0) return;
  // Comparing n with count - i avoids the wrap that i + n could suffer.
  if (i > a->count || n > a->count - i) {
    ARRAY_FAIL("Out of bounds.");
    return;
  }
  std::memmove(at(a, i), at(a, i + n), (a->count - i - n) * a->element_size);
  // Must come before grow_to, which may cut the block so that this tail is no longer inside it.
  zero(a, a->count - n, a->count);
  grow_to(a, a->count - n);
}

void bv_array_resize(bv_array* a, uint64_t n) {
  uint64_t old = a->count;
  uint64_t cap = n > a->step ? n : a->step;
  if (cap != a->capacity) {
    void* p = a->data;
    if (cap > a->capacity) {
      mem_realloc(&p, bytes_for(a, cap));
      a->data = static_cast<unsigned char*>(p);
      a->capacity = cap;
    } else if (mem_try_realloc(&p, cap * a->element_size)) {
      // If the smaller reallocation fails, the old block stays and the count below still changes.
      a->data = static_cast<unsigned char*>(p);
      a->capacity = cap;
    }
  }
  a->count = n;
  zero(a, old, n);
}

void bv_array_clear(bv_array* a) { bv_array_resize(a, 0); }

bv_array* bv_array_slice(const bv_array* a, uint64_t i, uint64_t n) {
  // A start equal to the count is refused even for n = 0. Testing i first keeps count - i from
  // wrapping.
  if (i >= a->count || n > a->count - i) {
    ARRAY_FAIL("Out of bounds");
    return nullptr;
  }
  bv_array* s = bv_array_create_zeroed(a->element_size, n);
  if (n) std::memcpy(s->data, at(a, i), n * a->element_size);
  return s;
}

void bv_array_append_array(const bv_array* source, bv_array* dest) {
  if (source == dest) {
    ARRAY_FAIL("Attempt to add an array to itself.");
    return;
  }
  if (source->element_size != dest->element_size) {
    ARRAY_FAIL("Arrays have different element sizes");
    return;
  }
  uint64_t old = dest->count;
  uint64_t n = old + source->count;
  if (n > dest->capacity) {
    // Fits exactly: 4 elements plus 2 give capacity 6, not 8, so a series of such calls can
    // reallocate each time.
    bv_array_resize(dest, n);
  } else {
    // No zero-fill is needed, because the copy below writes every slot gained.
    dest->count = n;
  }
  if (source->count) std::memcpy(at(dest, old), source->data, source->count * source->element_size);
}

uint64_t bv_array_allocation_step(const bv_array* a) { return a->step; }

void bv_array_set_allocation_step(bv_array* a, uint64_t n) {
  if (n == 0) n = 1;
  if (n == a->step) return;
  a->step = n;
  // Applies the step at once: an empty array of capacity 16 given step 1 ends at capacity 1.
  bv_array_resize(a, a->count);
}

void bv_array_sort(bv_array* a, bv_array_compare_fn compare) {
  if (a->count > 1) std::qsort(a->data, a->count, a->element_size, compare);
}

// Scans from the front and stops at the first match, so the array need not be sorted. index is
// left untouched when nothing matches.
bool bv_array_find(const bv_array* a, const void* key, bv_array_compare_fn compare, uint64_t* index) {
  for (uint64_t i = 0; i < a->count; ++i) {
    if (compare(key, at(a, i)) == 0) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

bool bv_array_contains(const bv_array* a, const void* key, bv_array_compare_fn compare) {
  return bv_array_find(a, key, compare, nullptr);
}

void bv_array_shuffle(bv_array* a, bv_random* random) {
  if (a->count < 2) return;
  unsigned char* tmp = static_cast<unsigned char*>(mem_alloc(a->element_size));
  for (uint64_t i = 0; i < a->count; ++i) {
    // Taking off 1 turns a result counted from 1 into an index counted from 0.
    uint64_t j = bv_random_range(random, static_cast<uint32_t>(a->count)) - 1;
    std::memcpy(tmp, at(a, i), a->element_size);
    // j may equal i, and memcpy does not allow overlapping ranges.
    std::memmove(at(a, i), at(a, j), a->element_size);
    std::memcpy(at(a, j), tmp, a->element_size);
  }
  mem_free(tmp);
}

void bv_array_shuffle_seeded(bv_array* a) {
  bv_random random;
  // The fixed seed gives arrays of equal length the same reordering on each call.
  bv_random_init(&random, 101);
  bv_array_shuffle(a, &random);
  bv_random_finalise(&random);
  std::memset(&random, 0, sizeof random);
}

void bv_array_check(const bv_array*, uint32_t) {}
