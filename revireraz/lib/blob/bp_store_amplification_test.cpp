// What a burst of small stores costs the pool, by its own counters: the
// bytes it writes and reads of its files, against the bytes of the BLOBs
// stored. A pool on real files with 8 MiB cluster
// bodies and the index held in memory, as the stand-in server makes its
// pool; each BLOB is 16 KiB of bytes no other shares, in four blocklets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/blob/bp_store_test_util.h"

namespace {

using pooltest::Joined;
using storetest::Bytes;

constexpr uint32_t kBlobBytes = 16 << 10;
constexpr uint32_t kPieces = 4;

std::vector<Bytes> Pieces(uint32_t blob) {
  std::vector<Bytes> pieces;
  uint64_t x = 0x9E3779B97F4A7C15ULL * (blob + 1);
  for (uint32_t p = 0; p < kPieces; ++p) {
    Bytes b(kBlobBytes / kPieces);
    for (uint8_t& byte : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<uint8_t>(x);
    }
    pieces.push_back(std::move(b));
  }
  return pieces;
}

struct Counters {
  int64_t written = 0, read = 0;
};

class StoreAmplification : public storetest::StoreFixture {
 protected:
  void SetUp() override {
    storetest::StoreFixture::SetUp();
    pooltest::SettingsPtr settings(bp_settings_create());
    bp_settings_set_int(settings.get(), 13, 2);          // IndexCacheMode: memory
    bp_settings_set_int(settings.get(), 79, 4 << 20);    // IndexMinSize
    bp_settings_set_int(settings.get(), 91, 128);        // ClusterAllocateBatchCount
    bp_settings_set_int(settings.get(), 52, 0);          // DirectIO
    ASSERT_EQ(Joined(Create(settings.get())), "");
    // The engine's own cluster parts, as a server opens its pool.
    pool_ = NewPool();
    ASSERT_EQ(Joined(Open(pool_)), "");
  }
  Bytes TagOf(uint32_t blob) const {
    Bytes tag(bp_revireraz_get_tag_width(pool_), 0xA5);
    for (size_t k = 0; k < 4 && k < tag.size(); ++k) tag[k] = static_cast<uint8_t>(blob >> (8 * k));
    return tag;
  }
  Counters Now() const {
    bp_statistics_t* s = bp_revireraz_get_statistics(pool_);
    return {bp_statistics_get(s, BP_STAT_WRITE_BYTES), bp_statistics_get(s, BP_STAT_READ_BYTES)};
  }
  // Stores BLOBs [first, first + count), each in a transaction of its own
  // (a file per data session, as the daemon stores them).
  void StoreEach(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) ASSERT_EQ(Store(TagOf(i), Pieces(i), log_.log()), "") << i;
  }
  void ReadBack(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; ++i) EXPECT_EQ(Read(TagOf(i)), storetest::Join(Pieces(i))) << i;
  }
};

// Stores of a session each: every one appends to the same partly filled
// cluster, and a later store must cost what an early one did. A store that
// wrote the cluster's whole body again (and read it back first) cost more
// with every store: the second half of such a burst wrote about two and a
// half times what the first did, and the burst read the pool's files
// nearly as much as it wrote.
TEST_F(StoreAmplification, AStoreOfItsOwnSessionCostsTheSameLaterInABurst) {
  constexpr uint32_t kHalf = 60;
  const Counters start = Now();
  StoreEach(0, kHalf);
  const Counters middle = Now();
  StoreEach(kHalf, kHalf);
  const Counters end = Now();
  const int64_t first = middle.written - start.written, second = end.written - middle.written;
  EXPECT_LE(second * 10, first * 12) << "first half wrote " << first << ", second " << second;
  const int64_t stored = int64_t{2 * kHalf} * kBlobBytes;
  EXPECT_LE(end.read - start.read, stored / 10);
  ReadBack(0, 2 * kHalf);
}

}  // namespace
