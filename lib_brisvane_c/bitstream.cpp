/*
 * Moves bits between a byte area and its callers through a cursor held in two forms, byte index
 * with bit offset and a direct byte pointer, which must change together. Multi-bit reads and
 * writes first cut their count to what fits, then loop over the single-bit functions. Insertion,
 * comparison and printing work on absolute bit positions instead. A rope stream keeps the rope's
 * data pointer and length as its own base and capacity, and insertion renews both when it extends
 * the rope.
 */
#include "lib_brisvane_c/bitstream.h"

#include <cstdio>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

uint64_t position_of(const bitstream* s) { return s->byte_index * 8 + s->bit_offset; }

// Position 19 becomes byte 2, offset 3. No limit is tested here; the functions that touch data do
// that.
void set_position(bitstream* s, uint64_t p) {
  s->byte_index = p / 8;
  s->bit_offset = p % 8;
  s->current = s->base + s->byte_index;
}

void advance(bitstream* s) {
  if (++s->bit_offset > 7) {
    s->bit_offset = 0;
    ++s->byte_index;
    ++s->current;
  }
}

int bit_at(const bitstream* s, uint64_t p) { return (s->base[p / 8] >> (7 - p % 8)) & 1; }

// Changes one bit and keeps its seven neighbours: p = 10 gives mask 0x20 in byte 1.
void put_bit_at(bitstream* s, uint64_t p, int bit) {
  uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
  if (bit) s->base[p / 8] |= mask;
  else s->base[p / 8] &= static_cast<uint8_t>(~mask);
}

uint64_t capacity_bits(const bitstream* s) { return s->capacity * 8; }

void init(bitstream* s, rope* r, void* buffer, uint64_t capacity, uint64_t length) {
  BV_ASSERT(s != nullptr, "NULL bit stream.");
  s->r = r;
  s->base = static_cast<uint8_t*>(buffer);
  s->capacity = capacity;
  s->overrun = length > capacity * 8;
  s->length = s->overrun ? capacity * 8 : length;
  set_position(s, 0);
}

}  // namespace

void bitstream_init_buffer(bitstream* s, void* buffer, uint64_t capacity, uint64_t length) {
  init(s, nullptr, buffer, capacity, length);
}

void bitstream_init_rope(bitstream* s, rope* r, uint64_t length) {
  init(s, r, rope_data(r), rope_length(r), length);
}

int bitstream_read_bit(bitstream* s) {
  if (position_of(s) >= s->length) {
    s->overrun = true;
    return 0;
  }
  int bit = (*s->current >> (7 - s->bit_offset)) & 1;
  advance(s);
  return bit;
}

void bitstream_read_bits(bitstream* s, uint64_t n, void* destination) {
  auto* out = static_cast<uint8_t*>(destination);
  uint64_t available = bitstream_remaining(s);
  // With n cut first, the 0 that a failed single read returns is never stored as if it were data.
  if (n > available) {
    s->overrun = true;
    n = available;
  }
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    if (bitstream_read_bit(s)) out[i / 8] |= mask;
    else out[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

void bitstream_write_bit(bitstream* s, int bit) {
  if (position_of(s) >= capacity_bits(s)) {
    s->overrun = true;
    return;
  }
  put_bit_at(s, position_of(s), bit);
  advance(s);
}

void bitstream_write_bits(bitstream* s, uint64_t n, const void* source) {
  const auto* in = static_cast<const uint8_t*>(source);
  uint64_t p = position_of(s);
  // A seek or skip can leave the position past the capacity, where the unsigned subtraction would
  // wrap.
  uint64_t room = p >= capacity_bits(s) ? 0 : capacity_bits(s) - p;
  if (n > room) {
    s->overrun = true;
    n = room;
  }
  for (uint64_t i = 0; i < n; ++i) bitstream_write_bit(s, (in[i / 8] >> (i % 8)) & 1);
}

void bitstream_insert_bits(bitstream* s, uint64_t n) {
  if (s->r == nullptr) BV_FAIL("bitstream_insert_bits: Insert only works for ropes.");
  uint64_t p = position_of(s);
  uint64_t old_length = s->length;
  if (p > old_length) {
    // Nothing lies between the end and the position: the bits go at the end.
    s->overrun = true;
    p = old_length;
  }
  s->length += n;
  // Rounded up to whole bytes: 13 bits still fit in 2 bytes, 17 need 3.
  uint64_t bytes = (s->length + 7) / 8;
  if (bytes > s->capacity) {
    rope_extend(s->r, bytes - s->capacity);
    // The loops below write only bits under the new length, so the unused tail of the last byte
    // gets its value here.
    rope_data(s->r)[rope_length(s->r) - 1] = 0;
    if (rope_length(s->r) != bytes) BV_FAIL("bitstream_insert_bits: Rope unexpected length.");
    s->capacity = bytes;
    s->base = reinterpret_cast<uint8_t*>(rope_data(s->r));
  }
  // Runs downwards because source and target can overlap. With 10 old bits, p = 2 and n = 3, bit 9
  // goes to 12 first and bit 2 to 5 last; upwards, bits 5 to 9 would be overwritten before they
  // moved.
  for (uint64_t q = old_length; q > p; --q) put_bit_at(s, q - 1 + n, bit_at(s, q - 1));
  for (uint64_t i = 0; i < n; ++i) put_bit_at(s, p + i, 0);
  set_position(s, p);
}

uint64_t bitstream_read_unary(bitstream* s) {
  uint64_t zeros = 0;
  // Testing for the end before each read keeps the overrun flag clear when the zeros run to the
  // end.
  while (!bitstream_at_end(s)) {
    if (bitstream_read_bit(s)) break;
    ++zeros;
  }
  return zeros;
}

uint64_t bitstream_count_ones(bitstream* s) {
  uint64_t ones = 0;
  while (!bitstream_at_end(s)) ones += static_cast<uint64_t>(bitstream_read_bit(s));
  return ones;
}

bool bitstream_at_end(const bitstream* s) { return position_of(s) >= s->length; }
uint64_t bitstream_length(const bitstream* s) { return s->length; }
uint64_t bitstream_position(const bitstream* s) { return position_of(s); }

uint64_t bitstream_remaining(const bitstream* s) {
  uint64_t p = position_of(s);
  return p >= s->length ? 0 : s->length - p;
}

bool bitstream_overrun(const bitstream* s) { return s->overrun; }

void bitstream_seek(bitstream* s, uint64_t position) { set_position(s, position); }

// No limit is applied and no flag set. From position 1, a skip of 14 makes the offset 15, which
// carries into byte 1, offset 7.
void bitstream_skip_bits(bitstream* s, uint64_t n) {
  s->bit_offset += n;
  s->byte_index += s->bit_offset / 8;
  s->bit_offset %= 8;
  s->current = s->base + s->byte_index;
}

void bitstream_rewind_bits(bitstream* s, uint64_t n) {
  uint64_t p = position_of(s);
  if (n > p) {
    s->overrun = true;
    n = p;
  }
  uint64_t bits = n % 8;
  // Borrows a byte when the offset is too small: position 10 back by 3 turns byte 1, offset 2 into
  // byte 0, offset 10, then 7. The cut above guarantees there is a byte to borrow.
  if (s->bit_offset < bits) {
    s->bit_offset += 8;
    --s->byte_index;
  }
  s->bit_offset -= bits;
  s->byte_index -= n / 8;
  s->current = s->base + s->byte_index;
}

bool bitstream_equal(bitstream* a, bitstream* b) {
  uint64_t pa = position_of(a);
  uint64_t pb = position_of(b);
  bool equal = a->length == b->length;
  // Comparing bit by bit ignores whatever the last byte holds past the length.
  for (uint64_t p = 0; equal && p < a->length; ++p) equal = bit_at(a, p) == bit_at(b, p);
  set_position(a, pa);
  set_position(b, pb);
  return equal;
}

void bitstream_print(bitstream* s) {
  for (uint64_t p = 0; p < s->length; ++p) {
    if (p % 8 == 0) std::fputc(' ', stdout);
    std::fputc(bit_at(s, p) ? '1' : '0', stdout);
  }
  std::fputc('\n', stdout);
}
