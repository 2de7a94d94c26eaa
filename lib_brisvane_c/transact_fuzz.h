// Fuzz target of the parcel receiver (tests only): arbitrary bytes arrive
// from a loopback peer at a transaction that receives, reads and ends
// transactions until the stream fails or ends. It must return normally for
// every input, allocate within the receive limit and never assert. Used by
// the libFuzzer driver (clang) and by the seed-corpus regression test.
//
// Input: one option byte, then the peer's stream.
//   0x01 channel 1 decompresses    0x02 channel 2 decompresses
//   0x04 the stream is encrypted with a fixed AES-128 key (after resealing)
//   0x08 reseal: walk the stream as parcels and make numbers and CRCs right,
//        so that the checks behind them are reached
//   0x10 the minimum receive memory limit
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kTransactFuzzDecompress1 = 0x01;
inline constexpr uint8_t kTransactFuzzDecompress2 = 0x02;
inline constexpr uint8_t kTransactFuzzEncrypt = 0x04;
inline constexpr uint8_t kTransactFuzzReseal = 0x08;
inline constexpr uint8_t kTransactFuzzSmallLimit = 0x10;
inline constexpr size_t kTransactFuzzMaxInput = 1 << 20;

// Library set-up the target needs (once).
void transact_fuzz_init();
// Returns the number of transactions that ended cleanly.
int transact_fuzz_run(const uint8_t* data, size_t size);
