// Private to the blocklet parsers: the parser functions of the registry
// table, the Flex5 state and its boundary scans, shared by the parser files
// and their tests.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/blocklet_parser.h"

uint64_t pf_fixed(uint32_t operation, void* state, const uint8_t* data, uint64_t number);
uint64_t pf_flex5_ck(uint32_t operation, void* state, const uint8_t* data, uint64_t number);
uint64_t pf_flex5_01(uint32_t operation, void* state, const uint8_t* data, uint64_t number);
uint64_t pf_flex5_02(uint32_t operation, void* state, const uint8_t* data, uint64_t number);
uint64_t pf_flex5_03(uint32_t operation, void* state, const uint8_t* data, uint64_t number);
uint64_t pf_md5(uint32_t operation, void* state, const uint8_t* data, uint64_t number);
uint64_t pf_playback(uint32_t operation, void* state, const uint8_t* data, uint64_t number);

// The length operations every content-defined parser answers alike, over
// its minimum, mean and maximum: true (and *answer) when `operation` is one
// of the three getters or setters.
bool pf_length_operation(uint32_t operation, uint64_t* min, uint64_t* mean, uint64_t* max, uint64_t number,
                         uint64_t* answer);

// Whether the processor can run the vector scan (SSE2).
bool pf_flex5_vector_available();

// State of every Flex5 implementation (and of the playback parser).
struct alignas(64) flex5_state {
  uint64_t min;
  uint64_t mean;
  uint64_t max;
  uint64_t p1;       // stage-1 divisor
  uint8_t* table;    // 65,536 entries, 1 where hash mod p1 == 1; owned
  alignas(16) uint16_t vector[3][8];  // lane-test rows A, B, C
  uint64_t d2;       // stage-2 divisor; below 2 the second stage is off
  uint8_t prepared;
  // Candidates marked ahead of time (bv_blocklet_parser_use_candidates):
  // bit q of `marks` is set when position mark_base + q is a candidate; a
  // scan inside [mark_base + 16, mark_end) answers from them. Borrowed.
  const uint64_t* marks;
  const uint8_t* mark_base;
  const uint8_t* mark_end;
};

// What a set of lengths derives to, or why it cannot be used.
struct flex5_derived {
  const char* refusal;  // none when usable; else the stop text
  uint64_t divisor;     // D
  uint64_t d2;
  uint64_t p1;
};
flex5_derived pf_flex5_derive(uint64_t min, uint64_t mean, uint64_t max);

// Lane-test rows for stage-1 divisor p1 (odd, 3..4095): rows A, B, C.
void pf_flex5_vector_rows(uint64_t p1, uint16_t rows[3][8]);
// The lane test for one 16-bit hash.
inline bool pf_flex5_lane_test(uint16_t h, const uint16_t rows[3][8]) {
  // In unsigned arithmetic: the promoted int product overflows.
  auto t = static_cast<int16_t>(static_cast<uint16_t>(uint32_t{h} * rows[0][0] + rows[1][0]));
  return t > static_cast<int16_t>(rows[2][0]);
}

// Boundary scans over positions p .. p + m - 1 (m >= 1; the 16 bytes before
// p must be readable): the first k whose position is a candidate, else m.
// The state must be prepared.
uint64_t pf_flex5_scan_bytes(const flex5_state* s, const uint8_t* p, uint64_t m);
uint64_t pf_flex5_scan_words(const flex5_state* s, const uint8_t* p, uint64_t m);
uint64_t bv_flex5_scan_fast(const flex5_state* s, const uint8_t* p, uint64_t m);
uint64_t pf_flex5_scan_check(const flex5_state* s, const uint8_t* p, uint64_t m);
// Sets bit (q - base) of `bits` for every candidate q in [p, p + m), with the
// lane test of the vector scan; other bits are left alone. Same readability
// and preparation rule as the scans.
void pf_flex5_mark(const flex5_state* s, const uint8_t* base, const uint8_t* p, uint64_t m, uint64_t* bits);
// The first set bit at or after `from` and before `to`, else `to`.
uint64_t pf_flex5_first_mark(const uint64_t* bits, uint64_t from, uint64_t to);
