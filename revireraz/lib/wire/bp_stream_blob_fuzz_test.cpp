// Seed corpus of the StreamBLOB server half's fuzz target: whole
// conversations (a read, a store with link compression, an abort) end in
// order, and byte-level mutations of them end with result 0 or 2 under
// the sanitizers, every stream ended.
#include "revireraz/lib/wire/bp_stream_blob_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an input record by record, each put adding channel, close flag, length and data after the
// compression byte. The length is a single byte, so one record carries at most 255 bytes.
struct Script {
  Bytes bytes;
  explicit Script(bool lzjb) { bytes.push_back(lzjb ? 1 : 0); }
  Script& put(uint8_t channel, bool close, const Bytes& data) {
    bytes.push_back(channel);
    bytes.push_back(close ? 1 : 0);
    bytes.push_back(static_cast<uint8_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  Script& put(uint8_t channel, bool close, const std::string& text) {
    return put(channel, close, Bytes(text.begin(), text.end()));
  }
};

// Most significant byte first: 100 becomes seven zero bytes and 0x64.
Bytes be64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return b;
}

std::vector<Bytes> seeds() {
  const std::string tag = bp_stream_blob_fuzz_tag();
  // Reads 100 bytes from the start, seeks to 3000 - 10 = 2990, then asks for 100 twice: the first
  // of these can get only 10 bytes and the second none, so both the short read and the read at the
  // end are covered.
  Script read(false);
  read.put(1, true, "OpenBLOB").put(13, true, "Yes").put(2, true, "ReadOnly").put(5, true, tag);
  read.put(6, false, Bytes{1}).put(7, false, be64(100));
  read.put(6, false, Bytes{3}).put(7, false, be64(kStreamBlobFuzzBlobLength - 10));
  read.put(6, false, Bytes{1}).put(7, false, be64(100));
  read.put(6, false, Bytes{1}).put(7, false, be64(100));
  read.put(6, false, Bytes{5});
  // Writes five bytes, appends 20 bytes from offset 7 of the stored BLOB, seeks back to 1, then
  // asks for the tag and the statistics before it closes.
  Script store(true);
  store.put(1, true, "CreateBLOB").put(2, true, "WriteOnly").put(3, true, "CheckData");
  store.put(9, true, Bytes{0, 0, 0, 1}).put(10, true, "No").put(11, true, "Yes").put(16, true, "No");
  store.put(4, true, Bytes{0, 0});
  store.put(6, false, Bytes{2}).put(7, false, be64(5)).put(8, false, "hello");
  store.put(6, false, Bytes{10}).put(14, false, "No").put(15, false, tag).put(18, false, be64(7));
  store.put(17, false, be64(20));
  store.put(6, false, Bytes{3}).put(7, false, be64(1));
  store.put(6, false, Bytes{11}).put(6, false, Bytes{12}).put(6, false, Bytes{5});
  // Ends with sub-command 4 after one write, so the handler has to give up a store that already
  // holds data.
  Script abort(false);
  abort.put(1, true, "CreateBLOB").put(2, true, "WriteOnly").put(3, true, "DontCheckData");
  abort.put(4, true, Bytes{0, 1});
  abort.put(6, false, Bytes{2}).put(7, false, be64(3)).put(8, false, "abc").put(6, false, Bytes{4});
  return {read.bytes, store.bytes, abort.bytes};
}

TEST(StreamBlobFuzz, SeedsEndInOrder) {
  for (const Bytes& seed : seeds()) EXPECT_EQ(bp_stream_blob_fuzz_run(seed.data(), seed.size()), 0);
}

TEST(StreamBlobFuzz, MutationsEndWithAResult) {
  // The fixed seed makes the mutations the same on every run, so a reported round can be repeated.
  std::mt19937 rng(21);
  for (const Bytes& seed : seeds()) {
    for (int round = 0; round < 60; ++round) {
      Bytes m = seed;
      const size_t at = rng() % m.size();
      switch (round % 5) {
        case 0: m[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        // An empty input would return -1, which the check below rejects, so a cut at 0 still keeps
        // the compression byte.
        case 1: m.resize(at == 0 ? 1 : at); break;
        case 2: m.insert(m.begin() + at, m.begin() + at, m.begin() + std::min(m.size(), at + 1 + rng() % 16)); break;
        case 3: m[at] = 0xff; break;
        default: m[at] = static_cast<uint8_t>(rng()); break;
      }
      const int result = bp_stream_blob_fuzz_run(m.data(), m.size());
      EXPECT_TRUE(result == 0 || result == 2) << "round " << round << " result " << result;
    }
  }
}

}  // namespace
