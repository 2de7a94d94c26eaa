#include "revireraz/lib/cluster/bp_cluster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings_verify.h"
#include "revireraz/lib/bp_statistics.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;
using vvtest::Md5;
using vvtest::PutBytes;
using vvtest::PutLe;
using vvtest::Letters;
using vvtest::Periodic;

Bytes Random(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes d(length);
  for (auto& b : d) b = static_cast<uint8_t>(rng() % 255 + 1);
  return d;
}

class ClusterTest : public vvtest::ClusterFixture {
 protected:
  // A cluster of a pool that compresses with LZJB (its own states: the
  // capacity doubles with compression).
  bp_cluster* NewCompressing(uint32_t number) {
    if (compressing_ == nullptr) {
      compressing_.reset(vvtest::TinySettings());
      bp_settings_set_int(compressing_.get(), 5, 7);
      compressing_states_.reset(bp_states_create());
    }
    return Track(bp_cluster_create(number, true, compressing_.get(), compressing_states_.get()));
  }
  bool Add(bp_cluster* c, const Bytes& data, uint32_t references = 1, uint32_t flags = 0,
           bp_statistics_t* stats = nullptr) {
    Bytes hash = Md5(data);
    return bp_cluster_add_blocklet(c, stats, BP_CLUSTER_OWN_COMPRESSION, data.data(),
                                   static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                                   hash.data(), flags, references, log_.log());
  }

  struct SettingsDeleter {
    void operator()(bp_settings_t* s) const { bp_settings_destroy(s); }
  };
  struct StatesDeleter {
    void operator()(bp_states* s) const { bp_states_destroy(s); }
  };
  std::unique_ptr<bp_settings_t, SettingsDeleter> compressing_;
  std::unique_ptr<bp_states, StatesDeleter> compressing_states_;
};

TEST_F(ClusterTest, PoolSizesOfBodies) {
  // The tiny pool of these tests is a valid pool.
  EXPECT_EQ(vvtest::Take(bp_settings_validate(settings_, nullptr)).lines, std::vector<std::string>{});
  struct Case {
    int64_t body, unit;
    uint64_t max;
  };
  const Case cases[] = {{1000, 512, 512}, {300, 512, 512}, {8388608, 512, 8388608}, {1536, 1024, 1024}, {1024, 512, 1024}};
  bp_settings_t* s = bp_settings_create();
  for (const Case& c : cases) {
    bp_settings_set_int(s, 23, c.body);
    bp_settings_set_int(s, 53, c.unit);
    EXPECT_EQ(bp_cluster_body_max_size(s), c.max) << c.body << "/" << c.unit;
  }
  struct Mode {
    int64_t index_mode, cache_mode, frequency;
    bool enabled;
  };
  const Mode modes[] = {{1, 0, 1, true}, {1, 1, 1, true}, {1, 2, 1, false}, {1, 2, 2, true}, {0, 1, 4, false}};
  for (const Mode& m : modes) {
    bp_settings_set_int(s, 195, m.index_mode);
    bp_settings_set_int(s, 13, m.cache_mode);
    bp_settings_set_int(s, 105, m.frequency);
    EXPECT_EQ(bp_cluster_cache_index_enabled(s), m.enabled) << m.index_mode << m.cache_mode << m.frequency;
  }
  bp_settings_destroy(s);

  bp_cluster_body* body = nullptr;
  ASSERT_EQ(bp_cluster_body_create(nullptr, nullptr, "00000001", 1024, &body), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bp_cluster_body_get_data(body)) % 512, 0u);
  uint8_t* data = bp_cluster_body_get_data(body);
  EXPECT_EQ(bp_cluster_body_try_resize(nullptr, nullptr, "00000002", body, 1024), nullptr);
  EXPECT_EQ(bp_cluster_body_get_data(body), data);
  bp_cluster_body_destroy(body);
}

TEST_F(ClusterTest, BodyHoldsPlainElementsBackToBackThenPadding) {
  bp_cluster* c = NewCluster(1);
  Bytes d0 = Letters(64, 1), d1 = Letters(128, 2), d2 = Letters(192, 3);
  ASSERT_TRUE(Add(c, d0));
  ASSERT_TRUE(Add(c, d1));
  Bytes hp = Md5(Letters(40, 9));
  ASSERT_TRUE(bp_cluster_add_placeholder_blocklet(c, log_.log(), 40, hp.data(), true, 1));
  ASSERT_TRUE(Add(c, d2));
  Bytes expected(512, 0xFE);
  PutLe(expected, 0, 64, 4);
  PutBytes(expected, 4, d0);
  PutLe(expected, 68, 128, 4);
  PutBytes(expected, 72, d1);
  PutLe(expected, 200, 192, 4);  // the placeholder took no bytes
  PutBytes(expected, 204, d2);
  EXPECT_EQ(vvtest::BodyBytes(c), expected);
  bp_cluster_blocklet_info placeholder = bp_cluster_get_blocklet_info(c, 2);
  EXPECT_EQ(placeholder.offset, 200u);
  EXPECT_EQ(placeholder.serialised_length, 0u);
  EXPECT_EQ(placeholder.input_length, 0u);
  EXPECT_EQ(placeholder.flags, BLOCKLET_META_DATA | BLOCKLET_CORRUPT);
  EXPECT_EQ(bp_cluster_get_blocklet_info(c, 3).offset, 200u);

  // Padding a body already a whole number of units changes nothing; one
  // ending at 1000 gets 24 bytes 0xFE.
  bp_cluster_pad_body(c);
  EXPECT_EQ(bp_cluster_get_body_length(c), 512u);
  bp_cluster_pad_body(c);
  EXPECT_EQ(bp_cluster_get_body_length(c), 512u);
  bp_cluster* d = NewCluster(2);
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(Add(d, Letters(192, 10 + i)));
  ASSERT_TRUE(Add(d, Letters(16, 20)));
  ASSERT_EQ(bp_cluster_get_body_length(d), 1000u);
  bp_cluster_pad_body(d);
  Bytes padded = vvtest::BodyBytes(d);
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(Bytes(padded.begin() + 1000, padded.end()), Bytes(24, 0xFE));
}

TEST_F(ClusterTest, CompressedElementIsMarkerAndBlockOfThePlainElement) {
  bp_cluster* c = NewCompressing(3);
  Bytes data = Periodic(160, 0);
  ASSERT_TRUE(Add(c, data, 1, 0, stats_));
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 0);
  ASSERT_TRUE(info.flags & BLOCKLET_COMPRESSED);
  ASSERT_LT(info.serialised_length, 164u);
  const uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  EXPECT_EQ(Bytes(body, body + 4), Bytes(4, 0xFF));
  Bytes plain(200);
  uint64_t size = 0;
  error_stack* e = bv_decompress(body + 4, info.serialised_length - 4, plain.data(), plain.size(), &size);
  ASSERT_EQ(e, nullptr);
  Bytes element(164);
  PutLe(element, 0, 160, 4);
  PutBytes(element, 4, data);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + size), element);
  EXPECT_EQ(bp_cluster_get_body_length(c), info.serialised_length);
  int64_t stored = info.serialised_length;
  EXPECT_EQ(Stat(BP_STAT_COMPRESS_INPUT_BYTES), 164);
  EXPECT_EQ(Stat(BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES), stored);
  EXPECT_EQ(Stat(BP_STAT_COMPRESS_BLOCKLETS), 1);
  EXPECT_EQ(Stat(BP_STAT_SERIALISED_PRE_DATA_BYTES), 164);
  EXPECT_EQ(Stat(BP_STAT_SERIALISED_POST_DATA_BYTES), stored);
  EXPECT_EQ(Stat(BP_STAT_DATA_BYTES), 160);
  uint64_t uncompressed = 0, written = 0;
  bp_cluster_get_added_bytes(c, &uncompressed, &written);
  EXPECT_EQ(uncompressed, 164u);
  EXPECT_EQ(written, static_cast<uint64_t>(stored));

  // Data that would not shrink into its own length is stored plain.
  Bytes noise = Random(150, 7);
  ASSERT_TRUE(Add(c, noise, 0, 0, stats_));
  bp_cluster_blocklet_info plain_info = bp_cluster_get_blocklet_info(c, 1);
  EXPECT_EQ(plain_info.flags, BLOCKLET_INCOMPRESSIBLE);
  EXPECT_EQ(plain_info.serialised_length, 154u);
  EXPECT_EQ(body[plain_info.offset] | body[plain_info.offset + 1] << 8, 150);
  // Stored unreferenced: deleted data at once, and reclaimable.
  EXPECT_EQ(Stat(BP_STAT_DELETED_BLOCKLETS), 1);
  EXPECT_EQ(Stat(BP_STAT_DELETED_BYTES), 154);
  EXPECT_EQ(bp_cluster_get_reclaimable_count(c), 1u);
}

// Blocks are built in a buffer the storing thread reuses: a block stored
// after a longer one must hold only its own bytes, in any cluster.
TEST_F(ClusterTest, EachCompressedBlockHoldsOnlyItsOwnBytes) {
  struct Case {
    const char* name;
    uint32_t cluster;
    Bytes data;
  };
  const Case cases[] = {
      {"long block first", 11, Periodic(192, 0)},
      {"shorter block in another cluster", 12, Periodic(120, 5)},
      {"shorter block back in the first", 11, Periodic(150, 9)},
  };
  std::map<uint32_t, bp_cluster*> clusters;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bp_cluster*& c = clusters[k.cluster];
    if (c == nullptr) c = NewCompressing(k.cluster);
    ASSERT_TRUE(Add(c, k.data, 1, 0, stats_));
    uint32_t n = bp_cluster_get_blocklet_count(c) - 1;
    bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, n);
    ASSERT_TRUE(info.flags & BLOCKLET_COMPRESSED);
    EXPECT_EQ(bp_cluster_get_body_length(c), info.offset + info.serialised_length);
    const uint8_t* element = bp_cluster_body_get_data(bp_cluster_get_body(c)) + info.offset;
    EXPECT_EQ(Bytes(element, element + 4), Bytes(4, 0xFF));
    // The block's own lengths and checksum must describe exactly the bytes
    // stored: a stale tail from the longer block would fail them.
    Bytes plain(k.data.size() + 4);
    uint64_t size = 0;
    error_stack* e = bv_decompress(element + 4, info.serialised_length - 4, plain.data(), plain.size(), &size);
    ASSERT_EQ(e, nullptr);
    Bytes expected(k.data.size() + 4);
    PutLe(expected, 0, k.data.size(), 4);
    PutBytes(expected, 4, k.data);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + size), expected);
  }
  // Noise after compressed blocks goes in plain, byte for byte.
  bp_cluster* c = clusters[12];
  Bytes noise = Random(150, 3);
  ASSERT_TRUE(Add(c, noise, 1, 0, stats_));
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 1);
  EXPECT_EQ(info.flags, BLOCKLET_INCOMPRESSIBLE);
  Bytes expected(154);
  PutLe(expected, 0, 150, 4);
  PutBytes(expected, 4, noise);
  const uint8_t* element = bp_cluster_body_get_data(bp_cluster_get_body(c)) + info.offset;
  EXPECT_EQ(Bytes(element, element + 154), expected);
}

TEST_F(ClusterTest, ABodyInAKeptBufferHoldsOnlyItsOwnBytes) {
  constexpr uint64_t kBody = 2 << 20;
  bp_settings_t* settings = vvtest::TinySettings();
  bp_settings_set_int(settings, 23, kBody);
  bp_settings_set_int(settings, 5, 7);
  bp_states* states = bp_states_create();
  // An earlier body full of other bytes, let go.
  bp_cluster_body_release_spares();
  bp_cluster_body* old = nullptr;
  ASSERT_EQ(bp_cluster_body_create(nullptr, nullptr, "00000003", kBody, &old), nullptr);
  uint8_t* buffer = bp_cluster_body_get_data(old);
  std::memset(buffer, 0xAB, kBody);
  bp_cluster_body_destroy(old);

  bp_cluster* c = bp_cluster_create(1, true, settings, states);
  Bytes noise = Random(150, 7), periodic = Periodic(192, 3);
  ASSERT_TRUE(Add(c, noise));
  ASSERT_TRUE(Add(c, periodic));
  EXPECT_EQ(bp_cluster_body_get_data(bp_cluster_get_body(c)), buffer);  // the kept buffer was taken
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 1);
  ASSERT_TRUE(info.flags & BLOCKLET_COMPRESSED);
  const uint64_t end = 154 + info.serialised_length;
  ASSERT_EQ(bp_cluster_get_body_length(c), end);
  bp_cluster_pad_body(c);
  ASSERT_EQ(bp_cluster_get_body_length(c), 512u);
  ASSERT_EQ(bp_cluster_body_get_size(bp_cluster_get_body(c)), 512u);
  const uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  // The noise element plain, the marker, the block, then only padding.
  Bytes expected(512, 0xFE);
  PutLe(expected, 0, 150, 4);
  PutBytes(expected, 4, noise);
  PutLe(expected, 154, 0xFFFFFFFF, 4);
  Bytes got(body, body + 512);
  std::copy(got.begin() + 158, got.begin() + static_cast<long>(end), expected.begin() + 158);
  EXPECT_EQ(got, expected);
  Bytes plain(196);
  uint64_t size = 0;
  ASSERT_EQ(bv_decompress(body + 158, end - 158, plain.data(), plain.size(), &size), nullptr);
  Bytes element(196);
  PutLe(element, 0, 192, 4);
  PutBytes(element, 4, periodic);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(size)), element);
  bp_cluster_destroy(c);
  bp_states_destroy(states);
  bp_settings_destroy(settings);
  bp_cluster_body_release_spares();
}

// A cluster filled store after store, as the cache keeps the fill cluster:
// each store appends its blocklets, pads the body and queues a copy of it,
// which the queue lets go once written. Neither the padding nor the copy
// may take new memory each store: the padded body keeps its buffer to grow
// into again, and a copy takes the buffer the last copy left (made a few
// huge-page frames large, it fits a body one store larger). Each fresh
// buffer of megabytes costs the kernel's zeroing of every page.
TEST_F(ClusterTest, AFillingBodyAndItsWriteCopiesReuseTheirBuffersStoreAfterStore) {
  constexpr uint32_t kBlocklet = 16 << 10;
  bp_settings_t* settings = vvtest::TinySettings();
  bp_settings_set_int(settings, 2, 4096);      // MinimumBlockletLength
  bp_settings_set_int(settings, 3, kBlocklet);  // MeanBlockletLength
  bp_settings_set_int(settings, 4, kBlocklet);  // MaximumBlockletLength
  bp_settings_set_int(settings, 89, 4096);     // MinimumFilterBlockletLength
  bp_settings_set_int(settings, 23, 8 << 20);  // ClusterBodySize, the server's
  bp_states* states = bp_states_create();
  bp_cluster_body_release_spares();
  bp_cluster* c = bp_cluster_create(1, true, settings, states);
  uint32_t seed = 1;
  uint64_t attempts = 0;  // allocations of the body and its copies
  auto store = [&] {
    ASSERT_TRUE(Add(c, Random(kBlocklet, seed++)));  // grows the body to its most, then appends
    const uint64_t before = mem_test_allocation_attempts();
    bp_cluster_pad_body(c);
    bp_cluster_body* copy = nullptr;
    ASSERT_EQ(bp_cluster_body_duplicate(nullptr, nullptr, "00000007", bp_cluster_get_body(c), &copy), nullptr);
    EXPECT_EQ(bp_cluster_body_get_size(copy), bp_cluster_get_body_length(c));
    bp_cluster_body_destroy(copy);
    attempts += mem_test_allocation_attempts() - before;
  };
  // Past the size from which buffers are kept (1 MiB), and one store more
  // that leaves a copy's buffer behind.
  while (bp_cluster_get_body_length(c) < (1 << 20) + kBlocklet) store();
  constexpr int kStores = 64;  // a megabyte more: across a huge-page frame
  const uint64_t grown = mem_test_allocation_attempts();
  attempts = 0;
  for (int i = 0; i < kStores; ++i) store();
  // A copy crossing into a new frame takes a new buffer once; nothing else.
  EXPECT_LE(attempts, 2u);
  // Nor does appending move the body: it grew to its most once.
  EXPECT_LE(mem_test_allocation_attempts() - grown - attempts, 8u);
  // The body holds every blocklet where its record says.
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, bp_cluster_get_blocklet_count(c) - 1);
  const uint8_t* element = bp_cluster_body_get_data(bp_cluster_get_body(c)) + info.offset;
  Bytes last = Random(kBlocklet, seed - 1);
  EXPECT_EQ(Bytes(element + 4, element + 4 + kBlocklet), last);
  bp_cluster_destroy(c);
  bp_states_destroy(states);
  bp_settings_destroy(settings);
  bp_cluster_body_release_spares();
}

TEST_F(ClusterTest, AResizedBodyKeepsItsBytes) {
  // Shrinks by less and more than half, grows within and beyond the buffer:
  // the bytes up to the smaller size stay.
  const uint64_t steps[] = {1536 << 10, 2 << 20, 600 << 10, 2 << 20, 3 << 20, 3 << 20, 0, 4096};
  bp_cluster_body* body = nullptr;
  uint64_t valid = 2 << 20;
  ASSERT_EQ(bp_cluster_body_create(nullptr, nullptr, "00000005", valid, &body), nullptr);
  auto pattern = [](uint64_t at) { return static_cast<uint8_t>(at * 7 + at / 251); };
  for (uint64_t at = 0; at < valid; ++at) bp_cluster_body_get_data(body)[at] = pattern(at);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    bool try_resize = i % 2 == 0;
    if (try_resize)
      ASSERT_EQ(bp_cluster_body_try_resize(nullptr, nullptr, "00000006", body, steps[i]), nullptr);
    else
      bp_cluster_body_resize(body, steps[i]);
    ASSERT_EQ(bp_cluster_body_get_size(body), steps[i]);
    valid = std::min(valid, steps[i]);
    const uint8_t* data = bp_cluster_body_get_data(body);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 512, 0u);
    uint64_t wrong = 0;
    for (uint64_t at = 0; at < valid; ++at) wrong += data[at] != pattern(at);
    EXPECT_EQ(wrong, 0u);
    // The whole new size is the body's to write.
    uint8_t* writable = bp_cluster_body_get_data(body);
    for (uint64_t at = valid; at < steps[i]; ++at) writable[at] = pattern(at);
    valid = steps[i];
  }
  bp_cluster_body_destroy(body);
}

TEST_F(ClusterTest, AddingRefusesAPrefixTheClusterHolds) {
  bp_cluster* c = NewCluster(1);
  Bytes data = Letters(50, 1);
  Bytes hash = Md5(data);
  ASSERT_TRUE(Add(c, data));
  Bytes twin = hash;  // same first 8 bytes, different hash
  twin[15] ^= 0xFF;
  EXPECT_FALSE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), 50, 50, twin.data(), 0, 1, nullptr));
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 1u);
  EXPECT_EQ(bp_cluster_get_body_length(c), 54u);
  EXPECT_EQ(bp_cluster_find_blocklet(c, twin.data()), -1);
  EXPECT_EQ(bp_cluster_find_blocklet(c, hash.data()), 0);
  EXPECT_BV_ASSERT(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), 50, 50, hash.data(), BLOCKLET_COMPRESSED, 1,
                                           nullptr),
                   "Must not set compressed flag.");
  bp_cluster* incomplete = NewCluster(2, false);
  EXPECT_BV_ASSERT(Add(incomplete, data), "Cluster is incomplete.");
}

TEST_F(ClusterTest, RoomFatAndReuseRules) {
  // Tiny pool: 11 slots, 7 of them fat; 1024-byte bodies, 686 of them fat.
  struct Case {
    uint32_t length, count;
    bool reusable, full;
  };
  const Case cases[] = {
      {96, 6, true, false},   // 600 bytes
      {96, 7, false, false},  // 700 bytes: past the fat body size
      {20, 7, true, false},   // 7 slots, 168 bytes
      {20, 8, false, false},  // past the fat slot count
      {192, 5, false, true},  // 980 bytes: no room for a longest blocklet
  };
  uint32_t number = 10;
  for (const Case& k : cases) {
    bp_cluster* c = NewCluster(number++);
    for (uint32_t i = 0; i < k.count; ++i) ASSERT_TRUE(Add(c, Letters(k.length, static_cast<uint8_t>(i))));
    EXPECT_EQ(bp_cluster_is_reusable(c), k.reusable) << k.length << " x " << k.count;
    EXPECT_EQ(bp_cluster_is_full(c), k.full) << k.length << " x " << k.count;
    EXPECT_EQ(bp_cluster_get_reuse_state(c) & BP_CLUSTER_FLAG_SKIP_REUSE, k.reusable ? 0u : 1u);
  }
  // A corrupt blocklet makes any cluster unreusable.
  bp_cluster* c = NewCluster(number++);
  ASSERT_TRUE(Add(c, Letters(20, 1)));
  ASSERT_TRUE(bp_cluster_is_reusable(c));
  bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_CORRUPT, true);
  EXPECT_FALSE(bp_cluster_is_reusable(c));
  EXPECT_EQ(bp_cluster_get_reuse_state(c), BP_CLUSTER_FLAG_SKIP_REUSE | BP_CLUSTER_FLAG_CORRUPT);
  // Reclaimable space counts towards reuse while compaction is allowed.
  bp_cluster* r = NewCluster(number++);
  for (uint32_t i = 0; i < 7; ++i) ASSERT_TRUE(Add(r, Letters(96, static_cast<uint8_t>(i)), i == 0 ? 0 : 1));
  EXPECT_TRUE(bp_cluster_is_reusable(r));
  bp_states_set(states_, BP_STATES_COMPACT_DISABLED, 1);
  EXPECT_FALSE(bp_cluster_is_reusable(r));
}

// Records edited by hand and sealed again: what a damaged or hostile header
// log could hand over with sound digests. None may stop the process.
class LoadTest : public ClusterTest {
 protected:
  // A good record of a cluster with `count` blocklets of `length` bytes.
  Bytes GoodRecord(uint32_t count, uint32_t length) {
    bp_cluster* c = NewCluster(21);
    for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(Add(c, Letters(length, static_cast<uint8_t>(i)), i + 1));
    bp_cluster_pad_body(c);
    return vvtest::SerialiseRecord(c);
  }
  static size_t RecordAt(uint32_t n, uint32_t i) { return 104 + 4 * n + 16 + 23 * i; }
  static void Seal(Bytes& r) {
    uint32_t n = r[4] | r[5] << 8;
    PutBytes(r, 88, Md5(r.data(), 88));
    PutBytes(r, 104 + 4 * n, Md5(r.data() + 104, 4 * n));
    size_t main = 104 + 4 * n + 16;
    PutBytes(r, r.size() - 16, Md5(r.data() + main, r.size() - 16 - main));
  }
  vvtest::Failure Load(const Bytes& record) {
    const char* failed = nullptr;
    EXPECT_EQ(bp_cluster_header_record_check(settings_, states_, nullptr, record.data(), &failed),
              record[0] | record[1] << 8)
        << (failed ? failed : "");
    if (loaded_ == nullptr) loaded_ = NewCluster(1, false);
    return vvtest::Take(bp_cluster_load_header(loaded_, record.data()));
  }
  bp_cluster* loaded_ = nullptr;
};

TEST_F(LoadTest, UnusableHeadersAreCorruptDataNotAStop) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"prefix held twice",
       [](Bytes& r) {
         for (int i = 0; i < 16; ++i) r[RecordAt(6, 1) + 7 + i] = r[RecordAt(6, 0) + 7 + i];
       },
       "Blocklet already present in map."},
      {"compacted flag on a blocklet", [](Bytes& r) { PutLe(r, RecordAt(6, 1) + 3, BLOCKLET_COMPACTED, 4); },
       "Blocklet is improperly flagged as compacted."},
      {"compressed and skipped compression",
       [](Bytes& r) { PutLe(r, RecordAt(6, 2) + 3, BLOCKLET_COMPRESSED | BLOCKLET_SKIP_COMPRESSION, 4); },
       "Blocklet is compressed and flagged as having skipped compression."},
      {"length above the maximum",
       [](Bytes& r) {
         r[RecordAt(6, 0)] = 204;
         r[RecordAt(6, 0) + 1] = 200;
       },
       "Blocklet is bigger than maximum blocklet length."},
      {"body shorter than the blocklets", [](Bytes& r) { PutLe(r, 24, 10, 4); },
       "Body for cluster 21 is not large enough for the blocklets in the header. Expected 144 bytes, but it has 10 "
       "bytes."},
      {"placeholder not flagged corrupt", [](Bytes& r) { r[RecordAt(6, 2)] = 0; },
       "Blocklet without data is not flagged corrupt."},
      {"plain element of another length", [](Bytes& r) { r[RecordAt(6, 1)] = 30; },
       "Uncompressed blocklet length does not match its element."},
      {"elements beyond the largest body",
       [](Bytes& r) {
         for (uint32_t i = 0; i < 6; ++i) {
           r[RecordAt(6, i)] = 196;
           r[RecordAt(6, i) + 1] = 192;
           r[RecordAt(6, i) + 2] = 192;
         }
         PutLe(r, 24, 0, 4);
       },
       "Cluster is too big."},
      {"body length beyond the largest body", [](Bytes& r) { PutLe(r, 24, 2048, 4); },
       "Cluster body is larger than allowed."},
      {"compressed element shorter than its marker",
       [](Bytes& r) {
         r[RecordAt(6, 5)] = 2;
         PutLe(r, RecordAt(6, 5) + 3, BLOCKLET_COMPRESSED, 4);
       },
       "Compressed blocklet length is too small."},
  };
  Bytes good = GoodRecord(6, 20);
  for (const Case& k : cases) {
    Bytes record = good;
    k.edit(record);
    Seal(record);
    vvtest::Failure f = Load(record);
    EXPECT_EQ(f.code, 6) << k.name;
    ASSERT_FALSE(f.lines.empty()) << k.name;
    EXPECT_EQ(f.lines[0], k.line) << k.name;
    EXPECT_EQ(bp_cluster_get_blocklet_count(loaded_), 0u) << k.name;
  }
  // Cluster 0 names no cluster.
  Bytes zero = good;
  PutLe(zero, 0, 0, 4);
  Seal(zero);
  EXPECT_EQ(vvtest::Take(bp_cluster_load_header(loaded_, zero.data())).code, 6);
  // The cluster object is fit for the next record.
  EXPECT_EQ(Load(good).code, 0);
  EXPECT_EQ(bp_cluster_get_blocklet_count(loaded_), 6u);
}

TEST_F(ClusterTest, ReadsCheckEveryBlockletAndRememberCorruption) {
  bp_cluster* c = NewCluster(1);
  Bytes d0 = Letters(64, 1), d1 = Letters(100, 2);
  ASSERT_TRUE(Add(c, d0));
  ASSERT_TRUE(Add(c, d1));
  Bytes out(200);
  ASSERT_EQ(bp_cluster_read_blocklet(c, log_.log(), nullptr, 1, out.data(), out.size()), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), d1);

  uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  body[68 + 4 + 10] ^= 1;
  vvtest::Failure f = vvtest::Take(bp_cluster_read_blocklet(c, log_.log(), nullptr, 1, out.data(), out.size()));
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Internal reference #9B044AE3.",
                                               "Uncompressed blocklet in cluster 1 is corrupt.",
                                               "BLOB or blocklet data is missing or corrupt."}));
  EXPECT_EQ(log_.count("Cluster 1 contains a corrupt blocklet. Internal reference #9B044AE3."), 1u);
  EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 1, BLOCKLET_CORRUPT));
  EXPECT_TRUE(bp_cluster_take_new_corruption(c));
  // Later reads fail fast.
  f = vvtest::Take(bp_cluster_read_blocklet(c, log_.log(), nullptr, 1, out.data(), out.size()));
  EXPECT_EQ(f.lines[0], "Internal reference #0x45AC5412.");
  // A good check heals the flag.
  body[68 + 4 + 10] ^= 1;
  bp_cluster_context* context = bp_cluster_context_create(settings_);
  EXPECT_EQ(bp_cluster_header_check_hash(bp_cluster_get_header(c), nullptr, bp_cluster_context_get_hash(context), 1,
                                         body + 72, 100, false, false),
            nullptr);
  EXPECT_FALSE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 1, BLOCKLET_CORRUPT));
  EXPECT_EQ(bp_cluster_read_blocklet(c, log_.log(), context, 1, out.data(), out.size()), nullptr);
  bp_cluster_context_destroy(context);

  // With VerifyBlocklesOnRead_ a failed check stops the process.
  bp_settings_set_int(settings_, 141, 1);
  body[80] ^= 1;
  EXPECT_BV_ASSERT(vvtest::Take(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size())),
                   "Blocklet hash check has failed.");
}

// One read of many blocklets checks them together; a damaged one among them
// is reported as itself, its neighbours keep their verdicts.
TEST_F(ClusterTest, DamagedBlockletInALongReadIsTheOneReported) {
  struct Case {
    const char* name;
    bool compressing;
    uint32_t damaged;
    bool wrong_hash;  // its bytes intact but not those its hash names (else a byte of its element flipped)
  };
  // 70 blocklets: checks are batched by thirty-two, so damage in the
  // first, second and last (short) batch, and at a batch's first place. An
  // intact compressed block decodes straight to the destination; a damaged
  // one goes the long way.
  constexpr uint32_t kCount = 70;
  // Bodies with room for them all (the tiny default holds about a dozen).
  bp_settings_set_int(settings_, 23, 16384);
  NewCompressing(1);
  bp_settings_set_int(compressing_.get(), 23, 16384);
  const Case cases[] = {{"plain, middle", false, 5, false},
                        {"plain, later batch", false, 40, false},
                        {"plain, last batch", false, 66, false},
                        {"compressed, middle", true, 5, false},
                        {"compressed, first of a batch", true, 32, false},
                        {"compressed, first of the last batch", true, 64, false},
                        {"compressed, last", true, 69, false},
                        {"compressed, first, wrong hash", true, 0, true},
                        {"compressed, middle, wrong hash", true, 7, true},
                        {"compressed, first of a batch, wrong hash", true, 32, true},
                        {"compressed, last, wrong hash", true, 69, true}};
  uint32_t number = 20;
  for (const Case& k : cases) {
    bp_cluster* c = k.compressing ? NewCompressing(number++) : NewCluster(number++);
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < kCount; ++i) {
      data.push_back(k.compressing ? Periodic(80, static_cast<uint8_t>(i + 1)) : Letters(64 + i, i + 1));
      if (k.wrong_hash && i == k.damaged) {
        Bytes other = data.back();
        other[40] ^= 0x21;
        const Bytes hash = Md5(other);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_OWN_COMPRESSION, data.back().data(), 80, 80,
                                            hash.data(), 0, 1, log_.log()));
        continue;
      }
      ASSERT_TRUE(Add(c, data.back())) << k.name;
    }
    bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, k.damaged);
    ASSERT_EQ((info.flags & BLOCKLET_COMPRESSED) != 0, k.compressing) << k.name;
    uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
    if (!k.wrong_hash) body[info.offset + info.serialised_length - 3] ^= 0x21;

    std::vector<Bytes> out(kCount, Bytes(200));
    std::vector<bp_cluster_data_request> requests(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
      requests[i].destination = out[i].data();
      requests[i].destination_size = out[i].size();
      requests[i].blocklet = i;
    }
    const uint64_t lzjb = 1ULL << (BV_COMPRESS_LZJB - 1);
    vvtest::Failure f = vvtest::Take(bp_cluster_get_blocklets_data(c, log_.log(), lzjb, nullptr, requests.data(), kCount));
    EXPECT_EQ(f.code, 6) << k.name;
    if (!k.compressing) {
      EXPECT_EQ(f.lines, (std::vector<std::string>{"Internal reference #9B044AE3.",
                                                   "Uncompressed blocklet in cluster " + std::to_string(number - 1) +
                                                       " is corrupt.",
                                                   "BLOB or blocklet data is missing or corrupt."}))
          << k.name;
    }
    if (k.wrong_hash) {
      EXPECT_EQ(f.lines, (std::vector<std::string>{"Internal reference #A6934712.",
                                                   "Compressed blocklet in cluster " + std::to_string(number - 1) +
                                                       " is corrupt.",
                                                   "BLOB or blocklet data is missing or corrupt."}))
          << k.name;
    }
    for (uint32_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), i, BLOCKLET_CORRUPT), i == k.damaged)
          << k.name << " blocklet " << i;
      if (i < k.damaged) {
        EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + data[i].size()), data[i]) << k.name << " " << i;
      }
    }
    // Reading around it still works; reading it fails fast.
    requests.erase(requests.begin() + k.damaged);
    EXPECT_EQ(bp_cluster_get_blocklets_data(c, log_.log(), lzjb, nullptr, requests.data(), kCount - 1), nullptr) << k.name;
    for (uint32_t i = 0; i < kCount; ++i) {
      if (i != k.damaged) {
        EXPECT_EQ(Bytes(out[i].begin(), out[i].begin() + data[i].size()), data[i]) << k.name << " " << i;
      }
    }
    bp_cluster_data_request again = {};
    again.destination = out[k.damaged].data();
    again.destination_size = 200;
    again.blocklet = k.damaged;
    f = vvtest::Take(bp_cluster_get_blocklets_data(c, log_.log(), lzjb, nullptr, &again, 1));
    ASSERT_FALSE(f.lines.empty()) << k.name;
    EXPECT_EQ(f.lines[0], "Internal reference #0x45AC5412.") << k.name;
  }
}

TEST_F(ClusterTest, CompressedBlockletsComePlainOrAsTheirCheckedBlock) {
  bp_cluster* c = NewCompressing(5);
  Bytes data = Periodic(180, 1);
  ASSERT_TRUE(Add(c, data));
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 0);
  ASSERT_TRUE(info.flags & BLOCKLET_COMPRESSED);
  const uint64_t lzjb = 1ULL << (BV_COMPRESS_LZJB - 1);
  Bytes out(200);
  bp_cluster_data_request request;
  request.destination = out.data();
  request.destination_size = out.size();
  request.blocklet = 0;
  ASSERT_EQ(bp_cluster_get_blocklets_data(c, nullptr, lzjb, nullptr, &request, 1), nullptr);
  EXPECT_FALSE(request.compressed);
  EXPECT_EQ(request.length, 180u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 180), data);
  ASSERT_EQ(bp_cluster_get_blocklets_data(c, nullptr, 0, nullptr, &request, 1), nullptr);
  EXPECT_TRUE(request.compressed);
  EXPECT_EQ(request.length, info.serialised_length - 4);
  const uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + request.length), Bytes(body + 4, body + 4 + request.length));

  // A damaged block fails its check without being decompressed.
  bp_cluster_body_get_data(bp_cluster_get_body(c))[info.serialised_length - 2] ^= 0x5A;
  vvtest::Failure f = vvtest::Take(bp_cluster_get_blocklets_data(c, nullptr, 0, nullptr, &request, 1));
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines[f.lines.size() - 2], "Internal reference #0x88A854F4.");
  EXPECT_EQ(f.lines.back(), "BLOB or blocklet data is missing or corrupt.");
  f = vvtest::Take(bp_cluster_get_blocklets_data(c, nullptr, lzjb, nullptr, &request, 1));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Internal reference #0x45AC5412.",
                                               "Compressed blocklet in cluster 5 is corrupt.",
                                               "BLOB or blocklet data is missing or corrupt."}));
}

TEST_F(ClusterTest, BlockPromisingMoreThanAnElementIsCorruptDataNotAStop) {
  bp_cluster* c = NewCompressing(6);
  ASSERT_TRUE(Add(c, Periodic(190, 2)));
  bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, 0);
  ASSERT_TRUE(info.flags & BLOCKLET_COMPRESSED);
  // A well-formed block of 400 bytes (more than the longest element) in
  // place of the stored one.
  Bytes big(400, 'z');
  Bytes block(500);
  uint64_t block_length = 0;
  ASSERT_EQ(bv_compress(BV_COMPRESS_LZJB, 2, big.data(), big.size(), block.data(), block.size(), &block_length), nullptr);
  ASSERT_LE(block_length + 4, info.serialised_length);
  uint8_t* body = bp_cluster_body_get_data(bp_cluster_get_body(c));
  std::memcpy(body + 4, block.data(), block_length);
  Bytes out(200);
  vvtest::Failure f = vvtest::Take(bp_cluster_read_blocklet(c, nullptr, nullptr, 0, out.data(), out.size()));
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines.back(), "BLOB or blocklet data is missing or corrupt.");
  EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 0, BLOCKLET_CORRUPT));
}

}  // namespace
