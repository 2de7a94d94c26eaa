/*
 * Implements byte-range primitives on plain address and length pairs, and block_t functions
 * layered over them. Descriptor management and the checked copies test the address and length
 * invariant, while the whole-block operations hand the two fields straight to the primitives.
 * Descriptors and owned contents come from mem_alloc and go back through mem_free, and the caller
 * must choose the release that matches how the block was made. Empty ranges are legal and may have
 * a NULL address, so lengths are tested before the platform's memory routines are given such an
 * address.
 */
#include "lib_brisvane_c/block.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/block";
// A macro rather than a function, so that __LINE__ is the line of the failed check.
#define BLOCK_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

using u8 = uint8_t;

const u8* bytes(const void* p) { return static_cast<const u8*>(p); }
u8* bytes(void* p) { return static_cast<u8*>(p); }

// Folds the ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
u8 fold_lower(u8 c) { return (c >= 'A' && c <= 'Z') ? static_cast<u8>(c - 'A' + 'a') : c; }

// The first differing byte decides, compared as unsigned after folding. If the shorter range is a
// prefix of the longer, it sorts first: "ab" against "abc" gives -1, while "b" against "abc" gives
// 1.
template <typename Fold>
int compare_folded(const void* a, uint64_t a_len, const void* b, uint64_t b_len, Fold fold) {
  uint64_t n = a_len < b_len ? a_len : b_len;
  for (uint64_t i = 0; i < n; ++i) {
    u8 x = fold(bytes(a)[i]);
    u8 y = fold(bytes(b)[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a_len == b_len) return 0;
  return a_len < b_len ? -1 : 1;
}

void* alloc_zeroed(uint64_t n) {
  void* p = mem_alloc(n);
  std::memset(p, 0, n);
  return p;
}

}  // namespace

// Records the range without copying it, so the bytes must stay valid for as long as the descriptor
// is used.
void block_init(block_t* b, void* address, uint64_t length) {
  if (b == nullptr) {
    BLOCK_FAIL("p_block is NULL");
    return;
  }
  if (length != 0 && address == nullptr) BLOCK_FAIL("Length is not 0, but blk_adr is NULL");
  if (length == 0 && address != nullptr) BLOCK_FAIL("blk_adr is not NULL, but length is 0");
  b->address = address;
  b->length = length;
}

block_t* block_create(uint64_t n) {
  auto* b = static_cast<block_t*>(mem_alloc(sizeof(block_t)));
  b->address = nullptr;
  b->length = 0;
  block_allocate(b, n);
  return b;
}

// Overwrites both fields without looking at them; bytes the descriptor already owns must be freed
// before this call.
void block_allocate(block_t* b, uint64_t n) {
  b->address = n ? alloc_zeroed(n) : nullptr;
  b->length = n;
}

block_t* block_create_from(void* address, uint64_t length) {
  auto* b = static_cast<block_t*>(mem_alloc(sizeof(block_t)));
  block_init(b, address, length);
  return b;
}

block_t* block_create_copy(const void* address, uint64_t length) {
  if (address == nullptr && length != 0) BLOCK_FAIL("Block length is != 0, but address is NULL.");
  if (address != nullptr && length == 0) BLOCK_FAIL("Block address is != NULL, but length is 0.");
  auto* b = static_cast<block_t*>(mem_alloc(sizeof(block_t)));
  // These values remain when the length is 0, so copying an empty block gives a valid empty
  // descriptor with no content allocation.
  b->address = nullptr;
  b->length = 0;
  if (length) {
    b->address = mem_alloc(length);
    std::memcpy(b->address, address, length);
    b->length = length;
  }
  return b;
}

block_t* block_duplicate(const block_t* b) {
  block_check(b);
  return block_create_copy(b->address, b->length);
}

void block_check(const block_t* b) {
  if (b == nullptr) {
    BLOCK_FAIL("Passed NULL block object.");
    // The tests below dereference the descriptor, so a NULL one must not reach them.
    return;
  }
  if (b->address != nullptr && b->length == 0) BLOCK_FAIL("Block address is != NULL, but length is 0.");
  if (b->address == nullptr && b->length != 0) BLOCK_FAIL("Block length is != 0, but address is NULL.");
}

void* block_address(const block_t* b) {
  block_check(b);
  return b->address;
}

uint64_t block_length(const block_t* b) {
  block_check(b);
  return b->length;
}

bool block_is_empty(const block_t* b) {
  block_check(b);
  return b->length == 0;
}

void block_free(block_t* b) {
  block_check(b);
  if (b->address == nullptr) return;
  mem_free(b->address);
  // Clearing both fields restores the invariant and makes a second call return early instead of
  // freeing the same address twice.
  b->address = nullptr;
  b->length = 0;
}

void block_destroy(block_t* b) {
  block_check(b);
  // The contents go first, since their address is held in the descriptor.
  if (b->address) block_free(b);
  mem_free(b);
}

// The bytes stay allocated. If the block owned them, the caller needs another copy of the address
// to free them later.
void block_destroy_descriptor(block_t* b) {
  block_check(b);
  mem_free(b);
}

bool block_is_end(const block_t* b, const void* p) {
  block_check(b);
  // The end is one past the last byte, so a pointer to the last byte itself gives false.
  return bytes(p) == bytes(b->address) + b->length;
}

bool block_contains_range(const block_t* b, const void* p, uint64_t length) {
  block_check(b);
  if (p == nullptr) {
    BLOCK_FAIL("Pointer to check is NULL");
    return false;
  }
  // These two tests come first so that neither subtraction below can wrap, and no p + length is
  // formed that could overflow. In a 10-byte block, 3 bytes at offset 8 fail because 8 > 7; a
  // range of length 0 at offset 10 is accepted.
  if (b->length == 0 || bytes(p) < bytes(b->address)) return false;
  if (length > b->length) return false;
  auto off = static_cast<uint64_t>(bytes(p) - bytes(b->address));
  return off <= b->length - length;
}

void block_copy(block_t* dest, const block_t* source, uint64_t count) {
  block_check(dest);
  block_check(source);
  // A count of 0 means as much as both blocks hold: lengths 8 and 5 copy 5 bytes. An explicit
  // count must fit both.
  if (count == 0) count = dest->length < source->length ? dest->length : source->length;
  if (count > dest->length) {
    BLOCK_FAIL("Destination length too short");
    return;
  }
  if (count > source->length) {
    BLOCK_FAIL("Source length too short");
    return;
  }
  if (count) std::memmove(dest->address, source->address, count);
}

void block_copy_from_bytes(block_t* dest, const void* address, uint64_t count) {
  block_check(dest);
  if (address == nullptr) {
    BLOCK_FAIL("Source is NULL");
    return;
  }
  // Here 0 means the whole destination, so the source must have that many readable bytes; its own
  // size is not known.
  if (count == 0) count = dest->length;
  if (count > dest->length) {
    BLOCK_FAIL("Destination length too short");
    return;
  }
  if (count) std::memmove(dest->address, address, count);
}

// Unlike block_copy, this takes no count and cuts to the shorter length without failing; neither
// descriptor is checked.
void block_copy_prefix(block_t* dest, const block_t* source) {
  uint64_t n = dest->length < source->length ? dest->length : source->length;
  if (n) std::memmove(dest->address, source->address, n);
}

// Lays the ropes' bytes end to end from the start of the block. Bytes after the last rope keep
// their old values, and the total written is not reported.
void block_gather_ropes(block_t* dest, const rope* const* ropes, uint64_t count) {
  block_check(dest);
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t n = rope_length(ropes[i]);
    // at never exceeds the block's length, so the subtraction cannot wrap. When a rope does not
    // fit, the earlier ones have already been copied.
    if (n > dest->length - at) {
      BLOCK_FAIL("Block too small");
      return;
    }
    if (n) std::memmove(bytes(dest->address) + at, rope_data_const(ropes[i]), n);
    at += n;
  }
}

bool block_equal(const block_t* a, const block_t* b) {
  // The lengths are compared first, so the byte comparison stays inside both blocks.
  return a->length == b->length && block_bytes_equal(a->address, b->address, a->length);
}
int block_compare(const block_t* a, const block_t* b) {
  return block_bytes_compare(a->address, a->length, b->address, b->length);
}
int block_compare_case(const block_t* a, const block_t* b, bool ignore_case) {
  return ignore_case ? block_bytes_compare_nocase(a->address, a->length, b->address, b->length)
                     : block_compare(a, b);
}
int block_compare_numeric(const block_t* a, const block_t* b) {
  return block_bytes_compare_numeric(a->address, a->length, b->address, b->length);
}
bool block_contains(const block_t* b, uint8_t value) {
  return block_bytes_contain(value, b->address, b->length);
}
bool block_contains_nul(const block_t* b) { return block_bytes_contain_nul(b->address, b->length); }
uint64_t block_find_last(const block_t* b, uint8_t value) {
  return block_bytes_find_last(b->address, b->length, value);
}
bool block_all_equal(const block_t* b, uint8_t value) {
  return block_bytes_all_equal(b->address, b->length, value);
}
uint64_t block_count(const block_t* b, uint8_t value) {
  return block_bytes_count(b->address, b->length, value);
}
void block_fill(block_t* b, uint8_t value) { block_fill_bytes(b->address, b->length, value); }
void block_zero(block_t* b) { block_fill_bytes(b->address, b->length, 0); }
void block_swap(block_t* a, block_t* b) {
  // Swapping needs equal lengths; block_bytes_swap also demands that the two ranges do not
  // overlap.
  if (a->length != b->length) {
    BLOCK_FAIL("Different sized blocks.");
    return;
  }
  block_bytes_swap(a->address, b->address, a->length);
}
void block_xor_into(block_t* a, const block_t* b) {
  // Only the common length is combined; if a is longer, its tail is unchanged.
  block_bytes_xor_into(a->address, b->address, a->length < b->length ? a->length : b->length);
}

// The ranges must not overlap, as memcpy requires; block_move_bytes is the one for overlapping
// ranges.
void block_copy_bytes(void* dest, const void* source, uint64_t length) {
  if (length) std::memcpy(dest, source, length);
}
void block_move_bytes(void* dest, const void* source, uint64_t length) {
  if (length) std::memmove(dest, source, length);
}
void block_fill_bytes(void* address, uint64_t length, uint8_t value) {
  if (length) std::memset(address, value, length);
}
bool block_bytes_equal(const void* a, const void* b, uint64_t length) {
  return length == 0 || std::memcmp(a, b, length) == 0;
}
int block_bytes_compare(const void* a, uint64_t a_len, const void* b, uint64_t b_len) {
  return compare_folded(a, a_len, b, b_len, [](u8 c) { return c; });
}
int block_bytes_compare_nocase(const void* a, uint64_t a_len, const void* b, uint64_t b_len) {
  return compare_folded(a, a_len, b, b_len, fold_lower);
}

int block_bytes_compare_numeric(const void* a, uint64_t a_len, const void* b, uint64_t b_len) {
  uint64_t n = a_len > b_len ? a_len : b_len;
  // Position k counts from the most significant of n aligned positions.
  for (uint64_t k = 0; k < n; ++k) {
    // Aligns both numbers at their last byte and reads 0 where the shorter one has run out. Bytes
    // 00 01 against 01 compare 0 with 0, then 1 with 1, and are equal; 01 00 against FF is decided
    // at once by 1 against 0.
    uint64_t from_end = n - k;  // 1 = last byte
    u8 x = from_end <= a_len ? bytes(a)[a_len - from_end] : 0;
    u8 y = from_end <= b_len ? bytes(b)[b_len - from_end] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool block_bytes_contain(uint8_t value, const void* address, uint64_t length) {
  return length && std::memchr(address, value, length) != nullptr;
}
bool block_bytes_contain_nul(const void* address, uint64_t length) {
  return block_bytes_contain(0, address, length);
}
// An empty range gives true, as no byte differs.
bool block_bytes_all_equal(const void* address, uint64_t length, uint8_t value) {
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes(address)[i] != value) return false;
  }
  return true;
}
uint64_t block_bytes_count(const void* address, uint64_t length, uint8_t value) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < length; ++i) n += bytes(address)[i] == value;
  return n;
}
// A missing value gives the length, which is never a valid index; for an empty range that is 0.
uint64_t block_bytes_find(const void* address, uint64_t length, uint8_t value) {
  if (length == 0) return 0;
  const void* p = std::memchr(address, value, length);
  return p ? static_cast<uint64_t>(bytes(p) - bytes(address)) : length;
}
// Looks only at bytes before position and returns position if none matches. In 5 7 5 9, searching
// for 5 from position 4 gives 2, and from position 2 gives 0.
uint64_t block_bytes_find_last(const void* address, uint64_t position, uint8_t value) {
  for (uint64_t i = position; i > 0; --i) {
    if (bytes(address)[i - 1] == value) return i - 1;
  }
  return position;
}
// Finds the last byte that is not value, or -1 if there is none. The result plus one is the length
// without trailing copies of value: 'a' and two spaces, searched for a space from position 3,
// gives 0, so length 1.
int64_t block_bytes_find_last_other(const void* address, uint64_t position, uint8_t value) {
  for (uint64_t i = position; i > 0; --i) {
    if (bytes(address)[i - 1] != value) return static_cast<int64_t>(i - 1);
  }
  return -1;
}
// The output may be the same range as either input, because each byte is read before that index is
// written.
void block_bytes_xor(void* output, const void* a, const void* b, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) bytes(output)[i] = bytes(a)[i] ^ bytes(b)[i];
}
void block_bytes_xor_into(void* target, const void* source, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) bytes(target)[i] ^= bytes(source)[i];
}

void block_bytes_swap(void* a, void* b, uint64_t length) {
  u8* x = bytes(a);
  u8* y = bytes(b);
  // Two ranges of equal length are disjoint when their starts are at least that length apart: 4
  // bytes starting 4 apart only touch, 5 bytes would overlap. Identical addresses are refused too,
  // unless the length is 0.
  uint64_t gap = x < y ? static_cast<uint64_t>(y - x) : static_cast<uint64_t>(x - y);
  if (length != 0 && gap < length) {
    BLOCK_FAIL("Overlapping argument blocks.");
    return;
  }
  for (uint64_t i = 0; i < length; ++i) {
    u8 t = x[i];
    x[i] = y[i];
    y[i] = t;
  }
}

// Afterwards the bytes from middle on come first, followed by those that were before it. ABCDE
// with middle at C: AB and DE are swapped to give DECAB, then D and C to give CEDAB, then E and D
// to give CDEAB.
void block_bytes_rotate(void* first, void* middle, void* last) {
  u8* f = bytes(first);
  u8* m = bytes(middle);
  u8* l = bytes(last);
  if (f > m || m > l) {
    BLOCK_FAIL("Args out of order.");
    return;
  }
  // Block swaps in place: the shorter side is swapped into its final place
  // and the rest of the range is rotated again.
  for (;;) {
    // middle never moves; each pass takes the shorter, non-empty side off one end, so the loop
    // finishes. The ranges swapped are always disjoint, as block_bytes_swap requires.
    auto left = static_cast<uint64_t>(m - f);
    auto right = static_cast<uint64_t>(l - m);
    if (left == 0 || right == 0) return;
    if (left == right) {
      block_bytes_swap(f, m, left);
      return;
    }
    if (left < right) {
      block_bytes_swap(f, l - left, left);
      l -= left;
    } else {
      block_bytes_swap(f, m, right);
      f += right;
    }
  }
}

void block_fill_pattern(void* address, uint64_t length, const void* pattern, uint64_t pattern_length) {
  if (pattern_length == 0) {
    BLOCK_FAIL("Sequence length must be greater than zero.");
    return;
  }
  u8* p = bytes(address);
  const u8* pat = bytes(pattern);
  bool pow2 = (pattern_length & (pattern_length - 1)) == 0;
  // A power of two up to 16 divides 16, so one 16-byte vector can be repeated without losing
  // phase. At least 63 bytes guarantee room for a head of up to 32 and a non-empty rest.
  if (length >= 63 && pow2 && pattern_length <= 16) {
    auto mis = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) % 16);
    // Makes w aligned to 16 and the head 17 to 32 bytes long. With mis = 5 the head is 27 bytes,
    // and the vector is taken from offsets 11 to 26, all written by then.
    uint64_t head = 32 - mis;
    for (uint64_t i = 0; i < head; ++i) p[i] = pat[i % pattern_length];
    // The 16 bytes from the first aligned address hold the pattern in phase
    // for every later aligned address, as the pattern length divides 16.
    alignas(16) u8 vec[16];
    std::memcpy(vec, p + (mis ? 16 - mis : 0), 16);
    u8* w = p + head;
    uint64_t left = length - head;
    // The strict comparisons always leave 1 to 16 bytes for the final copy, which therefore never
    // reads past vec: 64 left means three single steps and a last copy of 16.
    while (left > 64) {
      for (int k = 0; k < 4; ++k) std::memcpy(__builtin_assume_aligned(w + 16 * k, 16), vec, 16);
      w += 64;
      left -= 64;
    }
    while (left > 16) {
      std::memcpy(__builtin_assume_aligned(w, 16), vec, 16);
      w += 16;
      left -= 16;
    }
    std::memcpy(w, vec, left);
    return;
  }
  uint64_t at = 0;
  // Whole copies first, then the start of the pattern for the rest: 8 bytes of a 3-byte pattern
  // are written as 3, 3 and 2. The pattern must not overlap the target.
  while (length - at >= pattern_length) {
    std::memcpy(p + at, pat, pattern_length);
    at += pattern_length;
  }
  if (at < length) std::memcpy(p + at, pat, length - at);
}

bool block_bytes_is_pattern(const void* address, uint64_t length, const void* pattern,
                            uint64_t pattern_length) {
  if (pattern_length == 0) {
    BLOCK_FAIL("Sequence length must be greater than zero.");
    return false;
  }
  for (uint64_t at = 0; at < length; at += pattern_length) {
    // The last piece may be a partial pattern and is compared only as far as the range goes. An
    // empty range returns true without a comparison.
    uint64_t n = length - at < pattern_length ? length - at : pattern_length;
    if (std::memcmp(bytes(address) + at, pattern, n) != 0) return false;
  }
  return true;
}
