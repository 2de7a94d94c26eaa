// Seeds of the client half's fuzz target for the asynchronous range
// requests: a batch answered in order, a result collected with its data, a
// cancel; then byte-level mutations of them, every one ending without a
// crash, a hang or a leak under the sanitizers.
#include "revireraz/lib/wire/bp_stream_request_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}
void put64(Bytes* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b->push_back(static_cast<uint8_t>(v >> (56 - 8 * i)));
}

// exchange, cut, then the replies channel; data (channel 3) after the cut.
Bytes seed(uint8_t exchange, bool with_result) {
  Bytes replies;
  put32(&replies, 2);
  put64(&replies, 5);
  put64(&replies, 6);
  put32(&replies, 4);
  put32(&replies, 0);
  if (exchange != 0) {
    put32(&replies, 4);
    put32(&replies, 0);
  }
  if (with_result) {
    // token 5: a 300-byte memory buffer filled whole.
    put32(&replies, 60);
    put32(&replies, 0x7356ddcd);
    for (uint64_t v : {300ull, 0ull, 0ull, 300ull, 5ull, 300ull}) put64(&replies, v);
    put32(&replies, 4);
    put32(&replies, 0);
  }
  Bytes data(with_result ? 300 : 0, 0x41);
  Bytes input = {exchange, 0};
  input.insert(input.end(), replies.begin(), replies.end());
  input.insert(input.end(), data.begin(), data.end());
  // The cut byte places the split right after the replies.
  input[1] = static_cast<uint8_t>(replies.size() * 255 / (input.size() - 2) + 1);
  return input;
}

TEST(StreamRequestFuzz, SeedsAndTheirMutationsEndCleanly) {
  const std::vector<Bytes> seeds = {seed(0, false), seed(1, true), seed(2, false)};
  for (const Bytes& s : seeds) EXPECT_EQ(bp_stream_request_fuzz_run(s.data(), s.size()), 0);
  std::mt19937 random(99);
  for (int i = 0; i < 300; ++i) {
    Bytes input = seeds[i % seeds.size()];
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) input[2 + random() % (input.size() - 2)] = static_cast<uint8_t>(random());
    if (random() % 5 == 0) input.resize(2 + random() % (input.size() - 2));
    EXPECT_EQ(bp_stream_request_fuzz_run(input.data(), input.size()), 0) << i;
  }
  const Bytes tiny = {1};
  EXPECT_EQ(bp_stream_request_fuzz_run(tiny.data(), tiny.size()), -1);
}

}  // namespace
