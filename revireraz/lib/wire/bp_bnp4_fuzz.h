// Fuzz targets of the BNP4 readers (tests only): arbitrary bytes arrive on
// the reader's channel of a transaction from a loopback peer, and the
// reader is run over them until it fails or the channel ends. Every input
// must end in an orderly way: no assertion, no read past what arrived, no
// allocation beyond what the input can justify. Used by one libFuzzer
// driver per reader (clang) and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

enum bp_bnp4_fuzz_reader : uint32_t {
  BNP4_FUZZ_CLIENT_MESSAGE,
  BNP4_FUZZ_SERVER_CONFIGURATION,
  BNP4_FUZZ_MENU_REQUEST,
  BNP4_FUZZ_MENU_REPLY,
  BNP4_FUZZ_BLOCKLET_REQUEST,
  BNP4_FUZZ_BLOCKLET_REPLY,
  BNP4_FUZZ_STITCH_REQUEST,
  BNP4_FUZZ_STITCH_REPLY,
  BNP4_FUZZ_TAG_REQUEST,
  BNP4_FUZZ_TAG_REPLY,
  BNP4_FUZZ_PULL_REQUEST,
  BNP4_FUZZ_PULL_REPLY,
  BNP4_FUZZ_ANSWER,
  BNP4_FUZZ_READER_COUNT,
};

inline constexpr size_t kBnp4FuzzMaxInput = 1 << 16;

// Library set-up (once).
void bp_bnp4_fuzz_init();
// The reader's name, for test output.
const char* bp_bnp4_fuzz_reader_name(uint32_t reader);
// Runs the reader over data; returns how many messages it read cleanly.
int bp_bnp4_fuzz_run(uint32_t reader, const uint8_t* data, size_t size);
