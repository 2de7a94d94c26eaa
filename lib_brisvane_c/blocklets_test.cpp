#include "lib_brisvane_c/blocklets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/blocklet_parser_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/signature.h"

namespace {

class Blocklets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

struct Cut {
  uint64_t length;
  std::vector<uint8_t> md5;
  bool operator==(const Cut& o) const { return length == o.length && md5 == o.md5; }
};

std::vector<uint8_t> md5_of(const uint8_t* d, uint64_t n) {
  std::vector<uint8_t> out(16);
  unsigned int width = 0;
  EVP_Digest(d, n, out.data(), &width, EVP_md5(), nullptr);
  return out;
}

// The cut with forced boundaries, from its rules: a boundary o bytes ahead
// ends the blocklet at o when o is at most the minimum (the parser is not
// asked) or when the parser's answer passes it; a boundary fewer than
// `distance` bytes after a cut is skipped. Natural cuts: the Flex5 reference
// at the parser defaults.
std::vector<Cut> reference(const std::vector<uint8_t>& d, const std::vector<uint64_t>& forced, uint64_t distance) {
  const uint64_t min = 512, max = 8192;
  std::vector<Cut> cuts;
  size_t fi = 0;
  while (fi < forced.size() && forced[fi] < distance) ++fi;
  uint64_t sum = 0;
  while (sum < d.size()) {
    uint64_t r = d.size() - sum, length;
    if (fi < forced.size() && forced[fi] - sum <= min)
      length = std::min(r, forced[fi] - sum);
    else
      length = ref_flex5(d.data() + sum, r, min, max, 1549, 1);
    if (fi < forced.size()) length = std::min(length, forced[fi] - sum);
    cuts.push_back({length, md5_of(d.data() + sum, length)});
    sum += length;
    if (fi < forced.size() && sum + distance >= forced[fi]) {
      ++fi;
      while (fi < forced.size() && forced[fi] < sum + distance) ++fi;
    }
  }
  return cuts;
}

struct Object {
  Object(uint32_t mode, uint64_t block_count, uint32_t threads, bv_log* log = nullptr, parser_function f = nullptr)
      : parser(bv_blocklet_parser_create(f != nullptr ? f : bv_blocklet_parser_find(5))) {
    error_stack* es = blocklets_parse(log, parser, SIG_MD5, mode, block_count, threads, &b);
    EXPECT_EQ(es, nullptr);
    if (es != nullptr) errstack_destroy(es);
  }
  ~Object() {
    blocklets_destroy(b);
    bv_blocklet_parser_destroy(parser);
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Feeds one block and reads every blocklet back as a consumer does.
  std::vector<Cut> run(const std::vector<uint8_t>& d, const std::vector<uint64_t>& forced = {},
                       uint64_t distance = 1) {
    bv_array* array = bv_array_create(sizeof(uint64_t));
    for (uint64_t f : forced) bv_array_append(array, &f);
    blocklets_reset(b);
    blocklets_feed(b, d.data(), d.size(), array, distance);
    std::vector<Cut> cuts;
    for (uint64_t n = 0; blocklets_wait_parsed(b, n); ++n) {
      Cut c{0, std::vector<uint8_t>(16)};
      blocklets_get(b, n, &c.length, c.md5.data());
      cuts.push_back(c);
    }
    blocklets_wait_done(b);
    EXPECT_EQ(blocklets_count(b), cuts.size());
    bv_array_destroy(array);
    return cuts;
  }

  blocklet_parser* parser;
  bv_blocklets_object* b = nullptr;
};

struct Mode {
  uint32_t mode;
  uint64_t block_count;
  uint32_t threads;
};
const Mode kModes[] = {
    {BLOCKLETS_FPFH, 64, 0}, {BLOCKLETS_FPFH, 1, 0}, {BLOCKLETS_BPFH, 64, 0},  {BLOCKLETS_FPBH, 64, 1},
    {BLOCKLETS_FPBH, 3, 2},  {BLOCKLETS_BPBH, 64, 3}, {BLOCKLETS_BPBH, 300, 2}, {7, 64, 0},
};

// Every mode cuts and hashes random blocks as the reference does, block
// after block, with and without forced boundaries.
TEST_F(Blocklets, EveryModeEqualsTheReference) {
  const std::vector<uint8_t> first = random_bytes(1u << 19, 21), second = random_bytes(100000, 22);
  const std::vector<uint64_t> forced = {100, 700, 720, 5000, 5001, 90000, 90600, 300000, 99999999};
  const auto plain1 = reference(first, {}, 1), plain2 = reference(second, {}, 1);
  const auto forced1 = reference(first, forced, 64);
  ASSERT_GT(plain1.size(), 100u);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(testing::Message() << "mode " << m.mode << ", batch " << m.block_count << ", threads " << m.threads);
    Object o(m.mode, m.block_count, m.threads);
    EXPECT_EQ(o.run(first), plain1);
    EXPECT_EQ(o.run(second), plain2);
    EXPECT_EQ(o.run(first, forced, 64), forced1);
  }
}

// Zeros never hold a Flex5 candidate: natural cuts fall at the maximum, so
// the forced ones are plain to see.
TEST_F(Blocklets, ForcedBoundaries) {
  const std::vector<uint8_t> zeros(20000, 0);
  struct Case {
    std::vector<uint64_t> forced;
    uint64_t distance;
    std::vector<uint64_t> lengths;
  } cases[] = {
      // At most the minimum ahead: exactly there; further: where the parser
      // would pass it; 5100 is within 200 of the cut at 5000.
      {{300, 5000, 5100, 9000}, 200, {300, 4700, 4000, 8192, 2808}},
      // Within 100 after the natural cut at 8192: skipped.
      {{8250}, 100, {8192, 8192, 3616}},
      // Closer than the distance to the block's start: skipped.
      {{50, 600}, 64, {600, 8192, 8192, 3016}},
      // Beyond the block: no effect.
      {{30000}, 1, {8192, 8192, 3616}},
  };
  Object o(BLOCKLETS_FPFH, 64, 0);
  for (const auto& c : cases) {
    std::vector<uint64_t> lengths;
    for (const Cut& cut : o.run(zeros, c.forced, c.distance)) lengths.push_back(cut.length);
    EXPECT_EQ(lengths, c.lengths);
  }
}

TEST_F(Blocklets, ShortBlocksAndTheEndOfABlock) {
  Object o(BLOCKLETS_FPFH, 64, 0);
  const std::vector<uint8_t> short_block = random_bytes(300, 1);
  auto cuts = o.run(short_block);
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0].length, 300u);
  EXPECT_EQ(cuts[0].md5, md5_of(short_block.data(), 300));
  EXPECT_FALSE(blocklets_wait_parsed(o.b, 1));
  EXPECT_FALSE(blocklets_wait_parsed(o.b, 1000));
}

// Blocklets beyond the array's room grow it, once per growth with a log
// line, and keep those already recorded: the array is sized for the
// parser's mean at creation (8192), the blocklets are 64 bytes long.
TEST_F(Blocklets, FullArrayGrowsAndKeepsItsBlocklets) {
  LogCapture log;
  Object o(BLOCKLETS_FPFH, 64, 0, log.log(), bv_blocklet_parser_find(0));
  bv_blocklet_parser_set_length(o.parser, 8192);
  blocklets_destroy(o.b);
  ASSERT_EQ(blocklets_parse(log.log(), o.parser, SIG_MD5, BLOCKLETS_FPFH, 64, 0, &o.b), nullptr);
  bv_blocklet_parser_set_length(o.parser, 64);
  const std::vector<uint8_t> d = random_bytes(64 * 3000, 4);
  auto cuts = o.run(d);
  ASSERT_EQ(cuts.size(), 3000u);
  for (size_t i = 0; i < cuts.size(); ++i) {
    ASSERT_EQ(cuts[i].length, 64u);
    ASSERT_EQ(cuts[i].md5, md5_of(d.data() + 64 * i, 64)) << i;
  }
  int resizes = 0;
  for (const auto& m : log.messages())
    if (m.second.find("Blocklets array resizing. Anticipated") != std::string::npos) ++resizes;
  EXPECT_EQ(resizes, 2);  // room for 1024, then 2048, then 3072
}

TEST_F(Blocklets, WholeFile) {
  const std::vector<uint8_t> d = random_bytes(2500000, 8);
  char path[] = "/tmp/blocklets_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, d.data(), d.size()), static_cast<ssize_t>(d.size()));
  close(fd);
  const auto expected = reference(d, {}, 1);
  for (const Mode& m : {kModes[0], kModes[3]}) {
    Object o(m.mode, m.block_count, m.threads);
    ASSERT_EQ(blocklets_parse_file(o.b, path), nullptr);
    ASSERT_EQ(blocklets_count(o.b), expected.size());
    for (uint64_t n = 0; n < expected.size(); ++n) {
      Cut c{0, std::vector<uint8_t>(16)};
      blocklets_get(o.b, n, &c.length, c.md5.data());
      ASSERT_EQ(c, expected[n]) << n;
    }
  }
  unlink(path);
  Object o(BLOCKLETS_FPFH, 64, 0);
  error_stack* es = blocklets_parse_file(o.b, "/nonexistent/blocklets");
  EXPECT_NE(es, nullptr);
  if (es != nullptr) errstack_destroy(es);
}

// Consumers on other threads read blocklets while the background parser
// and the hash threads work; resets between blocks wait for them.
TEST_F(Blocklets, ConsumersOnOtherThreads) {
  const std::vector<uint8_t> d = random_bytes(1u << 19, 31);
  const auto expected = reference(d, {}, 1);
  for (const Mode& m : {kModes[2], kModes[5], kModes[4]}) {
    Object o(m.mode, m.block_count, m.threads);
    for (int round = 0; round < 3; ++round) {
      blocklets_reset(o.b);
      blocklets_feed(o.b, d.data(), d.size(), nullptr, 1);
      std::vector<Cut> seen[2];
      auto consume = [&](std::vector<Cut>* out, bool hashes) {
        for (uint64_t n = 0; blocklets_wait_parsed(o.b, n); ++n) {
          Cut c{0, std::vector<uint8_t>(16)};
          blocklets_get(o.b, n, &c.length, hashes ? c.md5.data() : nullptr);
          if (!hashes) c.md5 = expected[n].md5;
          out->push_back(c);
        }
      };
      std::thread lengths_only(consume, &seen[1], false);
      consume(&seen[0], true);
      lengths_only.join();
      blocklets_wait_done(o.b);
      EXPECT_EQ(seen[0], expected);
      EXPECT_EQ(seen[1], expected);
    }
  }
}

TEST_F(Blocklets, CreationRefusals) {
  blocklet_parser* parser = bv_blocklet_parser_create(bv_blocklet_parser_find(5));
  bv_blocklets_object* b = nullptr;
  EXPECT_BV_ASSERT((void)blocklets_parse(nullptr, parser, SIG_MD5, BLOCKLETS_FPBH, 64, 0, &b),
                   "No hash threads for FPBH.");
  EXPECT_BV_ASSERT((void)blocklets_parse(nullptr, parser, SIG_MD5, BLOCKLETS_BPBH, 64, 0, &b),
                   "No hash threads for BPBH.");
  EXPECT_BV_ASSERT((void)blocklets_parse(nullptr, parser, SIG_MD5, BLOCKLETS_FPFH, 0, 0, &b), "Zero hash block count.");
  EXPECT_BV_ASSERT((void)blocklets_parse(nullptr, parser, SIG_FLE, BLOCKLETS_FPFH, 64, 0, &b), "Hash width too small.");
  bv_blocklet_parser_destroy(parser);
}

}  // namespace
