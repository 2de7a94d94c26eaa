// Seed-corpus regression for the receiver's fuzz target: well-formed
// streams laid out by hand, then deterministic mutations of each (bit
// flips, cuts, extensions, each with and without resealing). Runs under
// gcc in every CI build; the libFuzzer driver explores from the same
// entry point under clang.
#include "lib_brisvane_c/transact_fuzz.h"

#include <gtest/gtest.h>

#include <random>

#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact_send.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace {

using namespace bv::trtest;

Bytes lzjb_block(const std::string& text) {
  Bytes out(text.size() + 32);
  uint64_t length = 0;
  error_stack* es = bv_compress(BV_COMPRESS_LZJB, 2, text.data(), text.size(), out.data(), out.size(), &length);
  EXPECT_EQ(es, nullptr);
  if (es != nullptr) errstack_destroy(es);
  out.resize(length);
  return out;
}

// Parcels of an encrypted stream (12-byte prefixes).
Bytes craft16(uint32_t number, uint32_t transaction, uint16_t channel, uint16_t flags, const Bytes& data) {
  return craft(number, transaction, channel, flags, data, 16);
}

Bytes with_options(uint8_t options, const Bytes& stream) { return concat({Bytes{options}, stream}); }

std::vector<Bytes> seeds() {
  const Bytes word = hex_bytes("0000002a");
  const Bytes block = concat({hex_bytes("00000005"), bytes_of("hello")});
  std::string text;
  for (int i = 0; i < 80; ++i) text += "channel parcel ";
  std::vector<Bytes> out;
  // A plain request: command, a word, a block, a text, EOT.
  out.push_back(with_options(0, concat({craft(1, 1, 0, TR_PARCEL_EOC, bytes_of("Hello")),
                                        craft(2, 1, 3, 0, word), craft(3, 1, 4, TR_PARCEL_EOC, block),
                                        craft(4, 1, 5, TR_PARCEL_EOC, bytes_of("text")),
                                        craft(5, 1, 0, TR_PARCEL_EOT, {})})));
  // Compressed channels: a stored block, an LZJB block, an empty piece.
  out.push_back(with_options(kTransactFuzzDecompress1 | kTransactFuzzDecompress2,
                             concat({craft(1, 1, 1, TR_PARCEL_COMPRESSED, concat({stored_header(3), bytes_of("abc")})),
                                     craft(2, 1, 2, TR_PARCEL_COMPRESSED, lzjb_block(text)),
                                     craft(3, 1, 1, TR_PARCEL_COMPRESSED | TR_PARCEL_EOC, stored_header(0)),
                                     craft(4, 1, 0, TR_PARCEL_EOT, {})})));
  // Encrypted geometry (12-byte prefixes), data CRC off on one parcel.
  out.push_back(with_options(kTransactFuzzEncrypt, concat({craft16(1, 1, 3, 0, word),
                                                           craft16(2, 1, 6, TR_PARCEL_NO_DATA_CRC, bytes_of("uncovered")),
                                                           craft16(3, 1, 0, TR_PARCEL_EOT, {})})));
  // Two transactions, the second under the minimum memory limit.
  out.push_back(with_options(kTransactFuzzSmallLimit,
                             concat({craft(1, 1, 7, 0, Bytes(70000, 7)), craft(2, 1, 0, TR_PARCEL_EOT, {}),
                                     craft(3, 2, 3, TR_PARCEL_EOC, word), craft(4, 2, 0, TR_PARCEL_EOT, {})})));
  return out;
}

TEST(TransactFuzzSeeds, WellFormedAndMutatedStreams) {
  transact_fuzz_init();
  std::mt19937 rng(16);
  const int transactions[] = {1, 1, 1, 2};
  int k = 0;
  for (const Bytes& seed : seeds()) {
    // Each seed is well formed: every transaction in it ends cleanly.
    EXPECT_EQ(transact_fuzz_run(seed.data(), seed.size()), transactions[k++]);
    for (int i = 0; i < 40; ++i) {
      Bytes m = seed;
      switch (i % 4) {
        case 0: m[1 + rng() % (m.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: m.resize(1 + rng() % (m.size() - 1)); break;
        case 2: m.insert(m.end(), 1 + rng() % 64, static_cast<uint8_t>(rng())); break;
        case 3:
          // A header field rewritten: length, flags or channel.
          for (int k = 0; k < 4; ++k) m[1 + 4 + 8 + rng() % 12] = static_cast<uint8_t>(rng());
          break;
      }
      m[0] ^= (i & 1) ? kTransactFuzzReseal : 0;
      (void)transact_fuzz_run(m.data(), m.size());
    }
  }
}

}  // namespace
