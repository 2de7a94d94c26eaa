// Seed-corpus regression of the BNP4 readers' fuzz targets: the golden
// frames are read whole by their readers, and byte-level mutations of them
// (flips, cuts, repeats, widths and lengths set to extremes) end in an
// orderly way under the sanitizers.
#include "revireraz/lib/wire/bp_bnp4_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "revireraz/lib/wire/bnp4_test_util.h"

namespace {

using namespace bnp4test;

struct Seed {
  uint32_t reader;
  Bytes bytes;
  int messages;  // read cleanly from the seed itself
};

std::vector<Seed> seeds() {
  const Bytes answer = {'B', 'N', 'P', '4', 'S', 'e', 'r', 'v', 'e', 'r', '_', 'V', '5'};
  const Bytes data_reply = cat({hex("00 00 00 CC 00 00 10 2F  00 00  00 00 00 04 00 00 00 00"), descriptor(0x01),
                                Bytes(4096, 0x33)});
  const Bytes pull_request = cat({hex("00 00 02 59 00 00 00 19  00 00 00 01  00 05  00 00 00 06  00 00 04 00"),
                                  hex("00 00 00 00 00 00 00 40  02 AB CD")});
  return {
      {BNP4_FUZZ_CLIENT_MESSAGE, golden::client_message(), 1},
      {BNP4_FUZZ_SERVER_CONFIGURATION, golden::server_configuration(), 1},
      {BNP4_FUZZ_MENU_REQUEST, cat({golden::menu_104(), golden::menu_101()}), 2},
      {BNP4_FUZZ_MENU_REPLY, golden::menu_reply(), 1},
      {BNP4_FUZZ_BLOCKLET_REQUEST, golden::blocklet_request(), 1},
      {BNP4_FUZZ_BLOCKLET_REPLY, cat({golden::blocklet_reply_error(), data_reply}), 2},
      {BNP4_FUZZ_STITCH_REQUEST, golden::stitch_request(), 1},
      {BNP4_FUZZ_STITCH_REPLY, golden::stitch_reply(), 1},
      {BNP4_FUZZ_TAG_REQUEST, golden::tag_request(), 1},
      {BNP4_FUZZ_TAG_REPLY, golden::tag_reply(), 1},
      {BNP4_FUZZ_PULL_REQUEST, pull_request, 1},
      {BNP4_FUZZ_PULL_REPLY, golden::pull_reply(), 1},
      {BNP4_FUZZ_ANSWER, answer, 1},
  };
}

TEST(Bnp4Fuzz, SeedsAreReadWhole) {
  for (const auto& s : seeds()) {
    SCOPED_TRACE(bp_bnp4_fuzz_reader_name(s.reader));
    EXPECT_EQ(bp_bnp4_fuzz_run(s.reader, s.bytes.data(), s.bytes.size()), s.messages);
  }
}

TEST(Bnp4Fuzz, MutationsEndInOrder) {
  std::mt19937 rng(22);
  for (const auto& s : seeds()) {
    SCOPED_TRACE(bp_bnp4_fuzz_reader_name(s.reader));
    for (int round = 0; round < 40; ++round) {
      Bytes m = s.bytes;
      switch (round % 5) {
        case 0:  // flip a few bytes
          for (int k = 0; k < 3; ++k) m[rng() % m.size()] ^= uint8_t(1 + rng() % 255);
          break;
        case 1:  // cut
          m.resize(rng() % m.size());
          break;
        case 2:  // a byte to its extremes (widths, counts, lengths)
          m[rng() % m.size()] = (rng() & 1) ? 0xFF : 0x21;
          break;
        case 3:  // the body length to its extremes
          if (m.size() >= 8) m[4] = m[5] = m[6] = m[7] = (rng() & 1) ? 0xFF : 0x00;
          break;
        default:  // repeated
          m.insert(m.end(), s.bytes.begin(), s.bytes.end());
      }
      (void)bp_bnp4_fuzz_run(s.reader, m.data(), m.size());
    }
  }
}

}  // namespace
