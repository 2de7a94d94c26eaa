// The processor feature word, probed once and cached, that chooses among
// equivalent implementations (CRCs, Toofast encoders, parsers). Bits as in
// low/low_misc.h: 0x2 SSE, 0x4 SSE2, 0x8 SSE3, 0x10 SSSE3, 0x20 SSE4.1,
// 0x40 SSE4.2, 0x80 POPCNT, 0x200 AVX, 0x400 AVX2, 0x800 PCLMULQDQ,
// 0x1000 AVX-512BW (with AVX-512F and the kernel saving the registers).
#pragma once

#include <cstdint>

// Safe for concurrent use; racing first calls store the same value.
uint64_t bv_cpu_features();

// Tests only: make bv_cpu_features() answer `mask` (bits the processor
// lacks are removed, so a forced feature is never used on a machine without
// it) until the override is cleared. Choices already cached by their users
// are not redone.
void bv_cpu_features_override(uint64_t mask);
void bv_cpu_features_clear_override();
