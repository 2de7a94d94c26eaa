/*
 * Keeps a bit set in a rope, either as plain bytes or in a coder's compressed form, with the
 * record's function field saying which. Single-bit calls hand that field and the rope to the
 * bv_bitmap_compress functions, so setting a bit does not first expand a coded record. Counting,
 * searching and dumping read through PlainView, which decodes a compressed record into a temporary
 * rope. Loading and storing bytes decode the record, change it and then try to code it again. The
 * function field and the storage must change together, because decoding picks its coder from that
 * field.
 */
#include "lib_brisvane_c/bitmap.h"

#include <cstring>

#include "lib_brisvane_c/bv_bitmap_compress.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/bitmap";
// A macro rather than a function, so that __LINE__ gives the line of the failing check.
#define BM_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xF8FC55B0;
constexpr uint32_t kMagic2 = 0x84349FFD;

// Rounds up to whole bytes: 10 bits take (10 + 7) / 8 = 2 bytes, and 0 bits take none.
uint64_t byte_size(uint64_t bits) { return (bits + 7) / 8; }

bool plain(const bitmap* b) { return b->function == BITMAP_COMPRESS_NULL; }

bool require_plain(const bitmap* b) {
  if (plain(b)) return true;
  BM_FAIL("Not supported on compressed bitmaps.");
  return false;
}

const uint8_t* bytes(const bitmap* b) { return reinterpret_cast<const uint8_t*>(rope_data_const(&b->storage)); }
uint8_t* bytes(bitmap* b) { return reinterpret_cast<uint8_t*>(rope_data(&b->storage)); }

// Bit 0 is the top bit of byte 0. Bit 9 is in byte 1 under mask 0x80 >> 1 = 0x40.
bool plain_get(const uint8_t* p, uint64_t i) { return (p[i / 8] & (0x80 >> (i % 8))) != 0; }

// Plain bytes of b: its own storage or, compressed, a decoded copy.
class PlainView {
 public:
  // For a plain bitmap the view borrows the storage pointer, so the bitmap must not be resized or
  // reloaded while the view lives. For a compressed one it owns the decoded rope.
  explicit PlainView(const bitmap* b) {
    if (plain(b)) {
      data_ = bytes(b);
      return;
    }
    copy_ = bitmap_to_rope(b);
    data_ = reinterpret_cast<const uint8_t*>(rope_data_const(copy_));
  }
  ~PlainView() {
    if (copy_) rope_destroy(copy_);
  }
  // A copied view would share copy_, and both destructors would then destroy the same rope.
  PlainView(const PlainView&) = delete;
  PlainView& operator=(const PlainView&) = delete;
  bool get(uint64_t i) const { return plain_get(data_, i); }

 private:
  const uint8_t* data_ = nullptr;
  rope* copy_ = nullptr;
};

// Decodes compressed storage into plain storage (function 3).
void make_plain(bitmap* b) {
  // The function field must still name the coder here, because bitmap_to_rope decodes by it.
  // Marking the bitmap plain first would duplicate the coded bytes as if they were bits.
  rope* r = bitmap_to_rope(b);
  rope_set_rope(&b->storage, r);
  rope_destroy(r);
  b->function = BITMAP_COMPRESS_NULL;
}

// After changing a decoded copy: code it again with its old function. Bits
// that no longer compress leave it plain rather than failing.
void recompress(bitmap* b, uint32_t function) {
  if (function != BITMAP_COMPRESS_NULL) bitmap_compress(b, function);
}

bool find_in(const bitmap* b, bool value, uint64_t first, uint64_t last, uint64_t* index) {
  PlainView v(b);
  for (uint64_t i = first; i <= last; ++i) {
    if (v.get(i) == value) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Whether bit i lies inside b; else the assertion names the attempt.
bool bit_in_range(const bitmap* b, uint64_t i, const char* verb) {
  if (i < b->bits) return true;
  BM_FAIL("Bit out of range. Attempt to %s bit %lu of %lu.\n", verb, static_cast<unsigned long>(i),
          static_cast<unsigned long>(b->bits));
  return false;
}

}  // namespace

void bitmap_check(const bitmap* b) {
  if (b == nullptr) {
    // Returns before the magic fields are read, as they cannot be reached through a null pointer.
    BM_FAIL("Bitmap is NULL.");
    return;
  }
  if (b->magic1 != kMagic1) BM_FAIL("Bitmap MAG1.");
  if (b->magic2 != kMagic2) BM_FAIL("Bitmap MAG2.");
}

void bitmap_init(bitmap* b, uint64_t bits) {
  b->magic1 = kMagic1;
  b->magic2 = kMagic2;
  b->function = BITMAP_COMPRESS_NULL;
  b->bits = bits;
  rope_init(&b->storage, byte_size(bits));
  rope_zero(&b->storage);
}

bitmap* bitmap_create(uint64_t bits) {
  auto* b = static_cast<bitmap*>(mem_alloc(sizeof(bitmap)));
  bitmap_init(b, bits);
  return b;
}

// Releases the storage but not the record, which suits a record embedded by value. The changed
// magic numbers make a later bitmap_check on the same record fail.
void bitmap_finalise(bitmap* b) {
  bitmap_check(b);
  rope_destroy_in_place(&b->storage);
  b->magic1 = 0x0703AA4F;
  b->magic2 = 0x7BCB6002;
}

void bitmap_destroy(bitmap* b) {
  bitmap_finalise(b);
  mem_free(b);
}

// The duplicate keeps the form of b, coded or plain, and is released with bitmap_destroy.
bitmap* bitmap_duplicate(const bitmap* b) {
  bitmap_check(b);
  auto* d = static_cast<bitmap*>(mem_alloc(sizeof(bitmap)));
  d->magic1 = kMagic1;
  d->magic2 = kMagic2;
  d->function = b->function;
  d->bits = b->bits;
  rope_init_from_rope(&d->storage, &b->storage);
  return d;
}

// dest must already be initialised, since it is checked and its rope is reused. It takes over the
// size and form of source, whatever it held before.
void bitmap_copy(bitmap* dest, const bitmap* source) {
  bitmap_check(dest);
  bitmap_check(source);
  rope_set_rope(&dest->storage, &source->storage);
  dest->function = source->function;
  dest->bits = source->bits;
}

bool bitmap_equal(const bitmap* a, const bitmap* b) {
  bitmap_check(a);
  bitmap_check(b);
  return rope_compare(&a->storage, &b->storage) == 0;
}

bool bitmap_compress(bitmap* b, uint32_t function) {
  bitmap_check(b);
  if (!plain(b)) {
    BM_FAIL("Bitmap is already compressed.");
    return false;
  }
  uint64_t n = rope_length(&b->storage);
  if (n == 0) return false;
  // The output buffer is as long as the plain storage, so a code that would be longer makes the
  // coder fail, and the bitmap keeps its old bytes.
  rope* out = rope_create(n);
  uint64_t length = 0;
  bool ok = compress_bitmap_compress(function, rope_data_const(&b->storage), n, rope_data(out), n, &length);
  if (ok) {
    rope_set_bytes(&b->storage, rope_data_const(out), length);
    b->function = function;
  }
  rope_destroy(out);
  return ok;
}

void bitmap_decompress(bitmap* b) {
  bitmap_check(b);
  if (plain(b)) {
    BM_FAIL("Bitmap is not compressed.");
    return;
  }
  make_plain(b);
}

bool bitmap_is_compressed(const bitmap* b) {
  bitmap_check(b);
  return !plain(b);
}

bool bitmap_test(const bitmap* b, uint64_t i) {
  bitmap_check(b);
  if (i >= b->bits) {
    BM_FAIL("Bit out of range.");
    return false;
  }
  // The coder reads the bit from the storage as it stands, so no decoded copy is made here.
  return bv_bitmap_compress_get_bit(b->function, &b->storage, i);
}

void bitmap_set(bitmap* b, uint64_t i) {
  bitmap_check(b);
  if (!bit_in_range(b, i, "set")) return;
  bv_bitmap_compress_put_bit(b->function, &b->storage, i);
}

bool bitmap_test_and_set(bitmap* b, uint64_t i) {
  bitmap_check(b);
  if (!bit_in_range(b, i, "set")) return false;
  return bv_bitmap_compress_set_bit(b->function, &b->storage, i);
}

void bitmap_clear(bitmap* b, uint64_t i) {
  bitmap_check(b);
  if (!bit_in_range(b, i, "clear")) return;
  bv_bitmap_compress_clear_bit(b->function, &b->storage, i);
}

// Goes through bitmap_set bit by bit, so it works on a compressed bitmap too and checks the range
// per bit. With n of 0 it does nothing.
void bitmap_set_range(bitmap* b, uint64_t first, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) bitmap_set(b, first + i);
}

void bitmap_clear_range(bitmap* b, uint64_t first, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) bitmap_clear(b, first + i);
}

void bitmap_clear_all(bitmap* b) {
  bitmap_check(b);
  if (require_plain(b)) rope_zero(&b->storage);
}

void bitmap_or(bitmap* a, const bitmap* b) {
  bitmap_check(a);
  bitmap_check(b);
  if (!require_plain(a) || !require_plain(b)) return;
  // Merges just the bytes both bitmaps have. A longer a keeps its remaining bytes, and a never
  // grows.
  uint64_t n = rope_length(&a->storage) < rope_length(&b->storage) ? rope_length(&a->storage)
                                                                    : rope_length(&b->storage);
  uint8_t* x = bytes(a);
  const uint8_t* y = bytes(b);
  for (uint64_t k = 0; k < n; ++k) x[k] |= y[k];
}

uint64_t bitmap_count_range(const bitmap* b, uint64_t first, uint64_t last) {
  bitmap_check(b);
  if (last < first || last >= b->bits) {
    BM_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n", static_cast<unsigned long>(first),
            static_cast<unsigned long>(last), static_cast<unsigned long>(b->bits));
    return 0;
  }
  // One view serves the whole loop, so a compressed bitmap is decoded once and not once per bit.
  PlainView v(b);
  uint64_t n = 0;
  for (uint64_t i = first; i <= last; ++i) n += v.get(i);
  return n;
}

uint64_t bitmap_count_set(const bitmap* b) {
  bitmap_check(b);
  // An empty bitmap is answered here, because bits - 1 would wrap round to the largest uint64_t.
  return b->bits ? bitmap_count_range(b, 0, b->bits - 1) : 0;
}

bool bitmap_find(const bitmap* b, bool value, uint64_t* index) {
  bitmap_check(b);
  return b->bits && find_in(b, value, 0, b->bits - 1, index);
}

bool bitmap_find_in_range(const bitmap* b, bool value, uint64_t first, uint64_t last, uint64_t* index) {
  bitmap_check(b);
  if (last < first || last >= b->bits) {
    BM_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n", static_cast<unsigned long>(first),
            static_cast<unsigned long>(last), static_cast<unsigned long>(b->bits));
    return false;
  }
  return find_in(b, value, first, last, index);
}

// Counts the current run of matching bits and restarts at 0 on a mismatch. With 20 bits of which
// 2, 5 and 6 are set, a search for 10 clear bits reaches run 10 at i = 16 and gives 16 + 1 - 10 =
// 7.
bool bitmap_find_run(const bitmap* b, bool value, uint64_t n, uint64_t* first) {
  bitmap_check(b);
  PlainView v(b);
  uint64_t run = 0;
  for (uint64_t i = 0; i < b->bits; ++i) {
    run = v.get(i) == value ? run + 1 : 0;
    if (run >= n && n > 0) {
      *first = i + 1 - n;
      return true;
    }
  }
  // A run of length 0 is found at bit 0, even in an empty bitmap.
  if (n == 0) {
    *first = 0;
    return true;
  }
  return false;
}

bool bitmap_set_extent(const bitmap* b, uint32_t* first, uint32_t* last) {
  bitmap_check(b);
  // The results are 32-bit, so the size is limited to keep the casts below from cutting an index.
  if (b->bits > 0xFFFFFFFFu) {
    BM_FAIL("Bitmap too large.");
    return false;
  }
  PlainView v(b);
  bool any = false;
  for (uint64_t i = 0; i < b->bits; ++i) {
    if (!v.get(i)) continue;
    // *first is written at the first set bit and *last at each one, so both stay untouched when no
    // bit is set.
    if (!any) *first = static_cast<uint32_t>(i);
    *last = static_cast<uint32_t>(i);
    any = true;
  }
  return any;
}

uint64_t bitmap_size(const bitmap* b) {
  bitmap_check(b);
  return b->bits;
}

uint64_t bitmap_byte_size(const bitmap* b) {
  bitmap_check(b);
  return byte_size(b->bits);
}

// Counts the storage as it stands, so the result follows the coded length, while bitmap_byte_size
// gives the plain length in either form.
uint64_t bitmap_memory_size(const bitmap* b) {
  bitmap_check(b);
  return rope_length(&b->storage) + sizeof(bitmap);
}

void bitmap_resize(bitmap* b, uint64_t bits) {
  bitmap_check(b);
  if (!require_plain(b)) return;
  uint64_t old = b->bits;
  rope_set_length(&b->storage, byte_size(bits));
  b->bits = bits;
  // A shrink can leave old bits in the last byte it keeps. Going from 20 bits to 4 keeps byte 0
  // with bits 4 to 7 as they were, so growing again has to clear from bit 4 on.
  for (uint64_t i = old; i < bits; ++i) bytes(b)[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
}

// Hands out the bitmap's own rope, not a copy, so the caller must not destroy it.
rope* bitmap_storage(bitmap* b) {
  bitmap_check(b);
  if (!plain(b)) {
    BM_FAIL("Bitmap is compressed.");
    return nullptr;
  }
  return &b->storage;
}

rope* bitmap_to_rope(const bitmap* b) {
  bitmap_check(b);
  if (plain(b)) return rope_duplicate(&b->storage);
  // The code does not carry the plain length here. It comes from the bit count, and the decoder is
  // given exactly that much room.
  rope* r = rope_create(byte_size(b->bits));
  if (!compress_block(b->function, rope_data_const(&b->storage), rope_length(&b->storage), rope_data(r),
                      rope_length(r))) {
    BM_FAIL("Error decompressing bitmap.");
  }
  return r;
}

void bitmap_load(bitmap* b, const rope* r) {
  bitmap_check(b);
  uint32_t function = b->function;
  if (!plain(b)) make_plain(b);
  uint64_t n = byte_size(b->bits);
  uint64_t take = rope_length(r) < n ? rope_length(r) : n;
  // Zeroing first is what clears the bytes past the end of a rope shorter than the bitmap.
  rope_zero(&b->storage);
  std::memcpy(bytes(b), rope_data_const(r), take);
  recompress(b, function);
}

void bitmap_store_bytes(bitmap* b, uint64_t first_bit, const rope* r) {
  bitmap_check(b);
  if (first_bit % 8 != 0) {
    BM_FAIL("First bit invalid, not multiple of 8.");
    return;
  }
  uint64_t at = first_bit / 8;
  // Testing the start first keeps the subtraction from wrapping below zero. For 800 bits, byte 100
  // is accepted as a start, but just for an empty rope.
  if (at > byte_size(b->bits) || rope_length(r) > byte_size(b->bits) - at) {
    BM_FAIL("Attempt to store past end of bitmap.");
    return;
  }
  uint32_t function = b->function;
  if (!plain(b)) make_plain(b);
  std::memcpy(bytes(b) + at, rope_data_const(r), rope_length(r));
  recompress(b, function);
}

void bitmap_dump_range(const bitmap* b, o_stream* os, const char* title, uint64_t first, uint64_t last) {
  bitmap_check(b);
  if (last < first || last >= b->bits) {
    BM_FAIL("Bit out of range. First: %lu Last: %lu Length: %lu.\n", static_cast<unsigned long>(first),
            static_cast<unsigned long>(last), static_cast<unsigned long>(b->bits));
    return;
  }
  os_printf(os, "Bitmap Dump, first=%lu last=%lu size=%lu\n", static_cast<unsigned long>(first),
            static_cast<unsigned long>(last), static_cast<unsigned long>(last - first + 1));
  if (title) os_printf(os, "%s\n", title);
  PlainView v(b);
  for (uint64_t i = first; i <= last; ++i) {
    os_printf(os, "%d", v.get(i) ? 1 : 0);
    // Lines break by absolute bit index, not by digits written. A dump of 68 to 72 therefore puts
    // two digits on its first line and three on the second.
    if (i != 0 && i % 70 == 69) os_write_text(os, "\n");
  }
  os_write_text(os, "\n");
}

void bitmap_dump(const bitmap* b, o_stream* os, const char* title) {
  bitmap_check(b);
  if (b->bits == 0) {
    os_write_text(os, "Bitmap Dump, size=0\n");
    return;
  }
  bitmap_dump_range(b, os, title, 0, b->bits - 1);
}
