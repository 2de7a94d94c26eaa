// Bit streams: a cursor that reads and writes bits in a caller's byte
// buffer or in a rope that can grow by inserting bits.
//
// Bit p of the stream is bit 7 - (p mod 8) of byte p / 8: the most
// significant bit of each byte comes first. Multi-bit transfers exchange
// bits with a caller buffer the other way round: bit i of the transfer is
// bit (i mod 8) of buffer byte i / 8, so a little-endian integer goes least
// significant bit first.
//
// Limits: reads stop at the length, writes at the capacity. A read or write
// that would pass its limit transfers what fits (a single-bit read past the
// end gives 0), leaves the position at the limit and sets the sticky
// overrun flag, which only re-initialising clears. Writes inside the
// capacity never change the length; only bitstream_insert_bits lengthens a
// rope stream.
//
// The record belongs to the caller (no allocation, no lock); one thread
// uses a stream at a time.
#pragma once

#include <cstdint>

struct rope;

struct bitstream {
  rope* r;             // NULL for a caller buffer
  uint8_t* base;       // first byte of the area
  uint64_t capacity;   // bytes in the area
  uint64_t length;     // bits in the stream
  uint8_t* current;    // base + byte_index
  uint64_t bit_offset; // 0 to 7
  uint64_t byte_index;
  bool overrun;        // a read or write hit its limit
};

// length is in bits; more than the capacity holds is cut to it (overrun).
void bitstream_init_buffer(bitstream* s, void* buffer, uint64_t capacity, uint64_t length);
// The capacity is the rope's length.
void bitstream_init_rope(bitstream* s, rope* r, uint64_t length);
// 0 or 1, and one step on; 0 without a step at the end.
int bitstream_read_bit(bitstream* s);
// n bits into the destination, least significant bit of byte 0 first; the
// destination's bits past those read are left as they were.
void bitstream_read_bits(bitstream* s, uint64_t n, void* destination);
void bitstream_write_bit(bitstream* s, int bit);
void bitstream_write_bits(bitstream* s, uint64_t n, const void* source);
// Inserts n zero bits at the position (rope streams only; else an
// assertion); the position stays at the first of them.
void bitstream_insert_bits(bitstream* s, uint64_t n);
// 0 bits up to a 1 bit (consumed, not counted) or the end.
uint64_t bitstream_read_unary(bitstream* s);
// The 1 bits from the position to the end; the position ends at the end.
uint64_t bitstream_count_ones(bitstream* s);
bool bitstream_at_end(const bitstream* s);
uint64_t bitstream_length(const bitstream* s);
uint64_t bitstream_position(const bitstream* s);
uint64_t bitstream_remaining(const bitstream* s);
bool bitstream_overrun(const bitstream* s);
void bitstream_seek(bitstream* s, uint64_t position);
void bitstream_skip_bits(bitstream* s, uint64_t n);
// Back by n bits; not before 0 (overrun).
void bitstream_rewind_bits(bitstream* s, uint64_t n);
// Equal lengths and equal bits; both positions are kept.
bool bitstream_equal(bitstream* a, bitstream* b);
// The bits as '0' and '1' on standard output, a space before every group of
// eight, then a newline; the position is kept.
void bitstream_print(bitstream* s);
