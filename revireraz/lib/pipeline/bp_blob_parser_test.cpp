// The BLOB parser over scripted filter locations: blocklets held back and
// carried between writes, meta-data regions taken out into records packed
// in meta-data blocklets, long regions split, a stream of nothing but
// meta-data, bad locations dropped with a warning, pattern blocklets, and
// streams that come back byte for byte from what was handed out. Cut
// points are those of the parser function alone and hashes are OpenSSL's.
#include "revireraz/lib/pipeline/bp_blob_parser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/bv_crew.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_meta_data.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_pattern_blocklet_matcher.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A data filter that reports scripted regions of the stream, given by
// stream offset, the way the real driver does: clipped to each buffer, the
// rest at offset 0 of the next. Raw locations, when set, are reported
// as they stand for the next buffer only.
struct Script {
  struct Region {
    uint64_t offset, length;
    uint32_t kind = BP_FILTER_LOCATION_META_DATA;
  };
  std::vector<Region> regions;
  std::vector<bp_filter_location> raw;
  uint64_t position = 0;
  int resets = 0;
};
Script g_script;
int g_filter_object;

int scripted_find_next(void*, const void*, uint64_t length, bv_array* locations) {
  Script& s = g_script;
  if (!s.raw.empty()) {
    for (auto l : s.raw) bv_array_append(locations, &l);
    s.raw.clear();
  } else {
    for (const auto& r : s.regions) {
      const uint64_t start = std::max(r.offset, s.position);
      const uint64_t end = std::min(r.offset + r.length, s.position + length);
      if (r.kind == BP_FILTER_LOCATION_BOUNDARY) {
        if (r.offset >= s.position && r.offset < s.position + length) {
          bp_filter_location l{r.kind, 10, static_cast<int64_t>(r.offset - s.position), 0, 1};
          bv_array_append(locations, &l);
        }
        continue;
      }
      if (start >= end) continue;
      bp_filter_location l{r.kind, 10, static_cast<int64_t>(start - s.position), end - start, 1};
      bv_array_append(locations, &l);
    }
  }
  s.position += length;
  return BP_FILTER_SCANNED;
}

const bp_data_filter_ops kScriptedOps = {
    [] { return static_cast<error_stack*>(nullptr); },
    [] {},
    [](const char*, uint32_t, int32_t, uint64_t, const void*, uint64_t, void*) -> void* { return &g_filter_object; },
    [](void*, uint64_t) {},
    scripted_find_next,
    [](void*) { ++g_script.resets; },
    [](void*) {},
    nullptr,
};

Bytes md5(const uint8_t* data, size_t n) {
  Bytes out(16);
  unsigned int len = 0;
  EVP_Digest(data, n, out.data(), &len, EVP_md5(), nullptr);
  return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// What the blocklet parser alone cuts from data.
std::vector<uint64_t> reference_cuts(blocklet_parser* parser, const Bytes& data) {
  std::vector<uint64_t> cuts;
  uint64_t at = 0;
  while (at < data.size()) {
    const uint64_t n = bv_blocklet_parser_parse(parser, data.data() + at, data.size() - at);
    cuts.push_back(n);
    at += n;
  }
  return cuts;
}

struct Handed {
  Bytes data;
  uint64_t length, input_length, unfiltered_length;
  uint32_t flags, pattern;
  Bytes hash;
};

class BlobParser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bv_test_core_init();
    bp_master_filter_set_data_filter(&kScriptedOps);
    ASSERT_EQ(bp_master_filter_initialise(), nullptr);
  }
  static void TearDownTestSuite() {
    bp_master_filter_finalise();
    bp_master_filter_set_data_filter(nullptr);
  }

  void SetUp() override {
    g_script = Script{};
    settings_ = bp_settings_create();
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, [](void* user, int level, const char*, const char*, const char*, const char*, unsigned,
                              const char* message) {
      static_cast<BlobParser*>(user)->messages_.emplace_back(std::to_string(level) + " " + message);
    }, this);
  }
  void TearDown() override {
    if (parser_ != nullptr) bp_blob_parser_destroy(parser_);
    if (cutter_ != nullptr) bv_blocklet_parser_destroy(cutter_);
    if (matcher_ != nullptr) bp_pattern_blocklet_matcher_destroy(matcher_);
    bp_settings_destroy(settings_);
    log_destroy(log_);
  }

  void make(uint32_t filter_type, uint64_t min, uint64_t mean, uint64_t max, uint64_t min_filter = 0,
            int32_t key = BLOCKLET_PARSER_KEY_FLEX5) {
    bp_settings_set_int(settings_, 2, static_cast<int64_t>(min));
    bp_settings_set_int(settings_, 3, static_cast<int64_t>(mean));
    bp_settings_set_int(settings_, 4, static_cast<int64_t>(max));
    bp_settings_set_int(settings_, 89, static_cast<int64_t>(min_filter));
    cutter_ = bv_blocklet_parser_create(bv_blocklet_parser_find(key));
    if (key != BLOCKLET_PARSER_KEY_FIXED) {
      bv_blocklet_parser_set_min_length(cutter_, min);
      bv_blocklet_parser_set_max_length(cutter_, max);
    }
    bv_blocklet_parser_set_length(cutter_, mean);
    ASSERT_EQ(bp_blob_parser_create(settings_, cutter_, matcher_, true, log_, filter_type, nullptr, &parser_), nullptr);
  }

  std::vector<Handed> parse(const uint8_t* buffer, uint64_t carried, uint64_t added, bool final) {
    EXPECT_EQ(bp_blob_parser_parse(parser_, buffer, carried, added, final), nullptr);
    std::vector<Handed> out;
    bp_parsed_blocklet b;
    while (bp_blob_parser_next(parser_, &b)) {
      EXPECT_EQ(bp_parsed_blocklet_check(&b), nullptr);
      out.push_back({Bytes(b.data, b.data + b.length), b.length, b.input_length, b.unfiltered_length, b.flags,
                     b.pattern, Bytes(b.hash.bytes, b.hash.bytes + b.hash.width)});
    }
    return out;
  }

  // Stores a whole stream in writes of the given sizes, as a store does:
  // carried bytes first, consumed bytes dropped after each parse.
  // With `premark`, each write's new bytes come with their cut candidates
  // marked beforehand, as a store hands them over.
  std::vector<Handed> store(const Bytes& stream, const std::vector<size_t>& writes, bool premark = false) {
    Bytes buffer;
    std::vector<uint64_t> marks;
    std::vector<Handed> all;
    size_t at = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      const size_t n = std::min(writes[i], stream.size() - at);
      const uint64_t carried = buffer.size();
      buffer.insert(buffer.end(), stream.begin() + long(at), stream.begin() + long(at + n));
      at += n;
      if (premark) {
        bv_blocklet_parser_prepare(cutter_);
        marks.assign(bp_blob_parser_mark_words(n), 0);
        bp_blob_parser_mark(nullptr, cutter_, buffer.data() + carried, n, marks.data());
        bp_blob_parser_use_marks(parser_, buffer.data() + carried, n, marks.data());
      }
      auto got = parse(buffer.data(), carried, n, i + 1 == writes.size());
      all.insert(all.end(), got.begin(), got.end());
      const uint64_t consumed = bp_blob_parser_get_parsed_length(parser_);
      EXPECT_LE(consumed, buffer.size());
      buffer.erase(buffer.begin(), buffer.begin() + long(consumed));
    }
    EXPECT_TRUE(buffer.empty());
    return all;
  }

  bp_settings_t* settings_ = nullptr;
  bv_log* log_ = nullptr;
  blocklet_parser* cutter_ = nullptr;
  bp_pattern_blocklet_matcher* matcher_ = nullptr;
  bp_blob_parser* parser_ = nullptr;
  std::vector<std::string> messages_;
};

// Records of every meta-data blocklet, in order.
std::vector<bp_meta_data> records_of(const std::vector<Handed>& handed) {
  std::vector<bp_meta_data> out;
  for (const auto& h : handed) {
    if ((h.flags & BP_PARSED_BLOCKLET_META_DATA) == 0) continue;
    EXPECT_TRUE(bp_meta_data_is_blocklet(h.data.data(), h.data.size()));
    uint64_t at = 0;
    while (at < h.data.size()) {
      bp_meta_data md;
      EXPECT_TRUE(bp_meta_data_deserialise(&md, h.data.data() + at, h.data.size() - at));
      out.push_back(md);
      at += BP_META_DATA_HEADER + md.length;
    }
  }
  return out;
}

// The stream put back together the way a retrieve does: records at their
// offsets, the data blocklets' bytes in the gaps.
Bytes reassemble(const std::vector<Handed>& handed, uint64_t length) {
  std::vector<bool> taken(length, false);
  Bytes out(length, 0);
  for (const auto& h : handed) {
    if ((h.flags & BP_PARSED_BLOCKLET_META_DATA) == 0) continue;
    uint64_t at = 0;
    while (at < h.data.size()) {
      bp_meta_data md;
      EXPECT_TRUE(bp_meta_data_deserialise(&md, h.data.data() + at, h.data.size() - at));
      EXPECT_LE(md.offset + md.length, length);
      if (md.offset + md.length <= length) {
        std::memcpy(out.data() + md.offset, md.data, md.length);
        for (uint64_t i = 0; i < md.length; ++i) taken[md.offset + i] = true;
      }
      at += BP_META_DATA_HEADER + md.length;
    }
  }
  uint64_t pos = 0;
  for (const auto& h : handed) {
    if ((h.flags & (BP_PARSED_BLOCKLET_META_DATA | BP_PARSED_BLOCKLET_PATTERN)) != 0 && h.length == 0) continue;
    if ((h.flags & BP_PARSED_BLOCKLET_META_DATA) != 0) continue;
    for (uint8_t c : h.data) {
      while (pos < length && taken[pos]) ++pos;
      if (pos < length) out[pos++] = c;
    }
  }
  return out;
}

uint64_t unfiltered_sum(const std::vector<Handed>& handed) {
  uint64_t sum = 0;
  for (const auto& h : handed) sum += h.unfiltered_length;
  return sum;
}

TEST_F(BlobParser, WithoutFilteringTheLastBlockletWaitsForMoreUnlessFinal) {
  make(BP_FILTER_TYPE_NONE, 8192, 16384, 32768);
  const Bytes data = random_bytes(100 * 1024, 1);
  const auto cuts = reference_cuts(cutter_, data);
  ASSERT_GT(cuts.size(), 2u);

  auto held = parse(data.data(), 0, data.size(), false);
  ASSERT_EQ(held.size(), cuts.size() - 1);
  uint64_t sum = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].length, cuts[i]);
    EXPECT_EQ(held[i].unfiltered_length, cuts[i]);
    EXPECT_EQ(held[i].input_length, cuts[i]);
    EXPECT_EQ(held[i].flags, BP_PARSED_BLOCKLET_SKIPPED_FILTER);
    EXPECT_EQ(held[i].hash, md5(data.data() + sum, cuts[i]));
    sum += cuts[i];
  }
  EXPECT_EQ(bp_blob_parser_get_parsed_length(parser_), sum);
  EXPECT_EQ(bp_blob_parser_get_offset(parser_), data.size());

  // The held-back bytes come again as carried bytes, with no new ones.
  auto rest = parse(data.data() + sum, data.size() - sum, 0, true);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].length, cuts.back());
  EXPECT_EQ(bp_blob_parser_get_parsed_length(parser_), data.size() - sum);
  EXPECT_EQ(bp_blob_parser_get_offset(parser_), data.size());
}

TEST_F(BlobParser, FinalParseHandsOutEverything) {
  make(BP_FILTER_TYPE_NONE, 8192, 16384, 32768);
  const Bytes data = random_bytes(100 * 1024, 1);
  const auto cuts = reference_cuts(cutter_, data);
  auto all = parse(data.data(), 0, data.size(), true);
  ASSERT_EQ(all.size(), cuts.size());
  EXPECT_EQ(bp_blob_parser_get_parsed_length(parser_), data.size());
  // A second parse before the first has been taken is a caller's bug.
  ASSERT_EQ(bp_blob_parser_parse(parser_, data.data(), 0, 10, false), nullptr);
  EXPECT_BV_ASSERT((void)bp_blob_parser_parse(parser_, data.data(), 0, 10, false),
                   "Not all previous parsed blocklets returned.");
  bp_parsed_blocklet b;
  while (bp_blob_parser_next(parser_, &b)) {
  }
}

TEST_F(BlobParser, EmptyStreamFinalGivesNothing) {
  make(BP_FILTER_TYPE_NONE, 8192, 16384, 32768);
  EXPECT_TRUE(parse(nullptr, 0, 0, true).empty());
  EXPECT_EQ(bp_blob_parser_get_parsed_length(parser_), 0u);
}

TEST_F(BlobParser, MetaDataInsideTheFirstBlockletIsTakenOut) {
  make(BP_FILTER_TYPE_AUTO, 8192, 16384, 32768);
  const Bytes data = random_bytes(100 * 1024, 2);
  g_script.regions = {{1000, 100}};
  auto all = parse(data.data(), 0, data.size(), true);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].flags, BP_PARSED_BLOCKLET_META_DATA);
  EXPECT_EQ(all[0].input_length, 100u);
  EXPECT_EQ(all[0].unfiltered_length, 0u);
  EXPECT_EQ(all[0].length, 119u);
  EXPECT_EQ(all[0].hash, md5(all[0].data.data(), all[0].data.size()));
  // Record: magic, filter type 10, version 1, not a repeat, offset 1000, 100 bytes.
  const Bytes header = {0xE9, 0x1A, 0x39, 0x91, 10, 1, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0};
  EXPECT_EQ(Bytes(all[0].data.begin(), all[0].data.begin() + 19), header);
  EXPECT_EQ(Bytes(all[0].data.begin() + 19, all[0].data.end()), Bytes(data.begin() + 1000, data.begin() + 1100));

  Bytes filtered(data.begin(), data.begin() + 1000);
  filtered.insert(filtered.end(), data.begin() + 1100, data.end());
  const auto cuts = reference_cuts(cutter_, filtered);
  ASSERT_EQ(all.size(), cuts.size() + 1);
  EXPECT_EQ(all[1].flags, 0u);
  EXPECT_EQ(all[1].length, cuts[0]);
  EXPECT_EQ(all[1].unfiltered_length, cuts[0] + 100);
  EXPECT_EQ(all[1].hash, md5(filtered.data(), cuts[0]));
  EXPECT_EQ(bp_blob_parser_get_filter_type(parser_), 10u);
  EXPECT_EQ(reassemble(all, data.size()), data);
  EXPECT_EQ(unfiltered_sum(all), data.size());
}

TEST_F(BlobParser, LongRegionsAreSplitIntoRecordsThatFitOneBlocklet) {
  make(BP_FILTER_TYPE_AUTO, 8192, 16384, 32768);
  const Bytes data = random_bytes(200000, 3);
  g_script.regions = {{5000, 70000}};
  auto all = parse(data.data(), 0, data.size(), true);
  const auto records = records_of(all);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].length, 32749u);
  EXPECT_EQ(records[1].length, 32749u);
  EXPECT_EQ(records[2].length, 4502u);
  EXPECT_EQ(records[0].offset, 5000u);
  EXPECT_EQ(records[1].offset, 5000u + 32749);
  EXPECT_EQ(records[2].offset, 5000u + 2 * 32749);
  int meta_blocklets = 0;
  for (const auto& h : all)
    if (h.flags & BP_PARSED_BLOCKLET_META_DATA) {
      ++meta_blocklets;
      EXPECT_LE(h.length, 32768u);
    }
  EXPECT_EQ(meta_blocklets, 3);
  EXPECT_EQ(reassemble(all, data.size()), data);
  EXPECT_EQ(unfiltered_sum(all), data.size());
}

TEST_F(BlobParser, StreamOfOnlyMetaDataEndsWithAnEmptyPatternBlocklet) {
  make(BP_FILTER_TYPE_AUTO, 8192, 16384, 32768);
  const Bytes data = random_bytes(300, 4);
  g_script.regions = {{0, 300}};
  auto all = parse(data.data(), 0, data.size(), true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].flags, BP_PARSED_BLOCKLET_META_DATA);
  EXPECT_EQ(all[0].input_length, 300u);
  EXPECT_EQ(all[1].flags, BP_PARSED_BLOCKLET_PATTERN);
  EXPECT_EQ(all[1].length, 0u);
  EXPECT_EQ(all[1].pattern, 0u);
  EXPECT_EQ(all[1].unfiltered_length, 300u);
  EXPECT_EQ(all[1].hash, md5(nullptr, 0));
  EXPECT_EQ(bp_blob_parser_get_parsed_length(parser_), 300u);
}

TEST_F(BlobParser, BadLocationsAreDroppedWithAWarning) {
  struct Case {
    bp_filter_location location;
    const char* warning;
  };
  const Case cases[] = {
      {{BP_FILTER_LOCATION_META_DATA, 10, -5, 20, 1}, "Metadata offset is negative."},
      {{BP_FILTER_LOCATION_META_DATA, 10, 1 << 20, 20, 1}, "Metadata offset is out of bounds."},
      {{BP_FILTER_LOCATION_META_DATA, 10, 100, 0, 1}, "Zero length metadata block found."},
      {{BP_FILTER_LOCATION_OTHER, 10, 300, 10, 1}, "Unknown metadata kind."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    messages_.clear();
    make(BP_FILTER_TYPE_AUTO, 8192, 16384, 32768);
    const Bytes data = random_bytes(50000, 5);
    // A good region first, so the order checks have something to compare.
    g_script.raw = {{BP_FILTER_LOCATION_META_DATA, 10, 50, 10, 1}, c.location};
    auto all = parse(data.data(), 0, data.size(), true);
    EXPECT_EQ(records_of(all).size(), 1u);
    EXPECT_EQ(reassemble(all, data.size()), data);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], std::string("3 The unknown filter returned bad metadata. No data loss occurred. ") +
                                c.warning);
    bp_blob_parser_destroy(parser_);
    parser_ = nullptr;
    bv_blocklet_parser_destroy(cutter_);
    cutter_ = nullptr;
  }
  make(BP_FILTER_TYPE_AUTO, 8192, 16384, 32768);
  messages_.clear();
  const Bytes data = random_bytes(50000, 6);
  g_script.raw = {{BP_FILTER_LOCATION_META_DATA, 10, 400, 10, 1},
                  {BP_FILTER_LOCATION_META_DATA, 10, 300, 10, 1},
                  {BP_FILTER_LOCATION_META_DATA, 10, 405, 10, 1}};
  auto all = parse(data.data(), 0, data.size(), true);
  EXPECT_EQ(records_of(all).size(), 1u);
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_NE(messages_[0].find("Metadata is out of order."), std::string::npos);
  EXPECT_NE(messages_[1].find("Metadata overlaps."), std::string::npos);
}

// Many writes, regions everywhere (some across write boundaries, some in
// bytes that are carried and cut again), boundaries forced: the stream
// comes back whole, every byte is accounted for once, and records seen
// again in carried bytes are marked as repeats and not counted as input.
TEST_F(BlobParser, WritesWithRegionsAndBoundariesComeBackWhole) {
  make(BP_FILTER_TYPE_AUTO, 1024, 2048, 4096, 512);
  const Bytes data = random_bytes(300000, 7);
  std::mt19937 rng(8);
  uint64_t at = 100;
  while (at < data.size() - 2000) {
    if (rng() % 3 == 0)
      g_script.regions.push_back({at, 0, BP_FILTER_LOCATION_BOUNDARY});
    else
      g_script.regions.push_back({at, std::min<uint64_t>(1 + rng() % 9000, data.size() - at)});
    at += g_script.regions.back().length + 1 + rng() % 7000;
  }
  std::vector<size_t> writes;
  for (int i = 0; i < 60; ++i) writes.push_back(1 + rng() % 9000);
  writes.push_back(data.size());
  auto all = store(data, writes);
  EXPECT_EQ(reassemble(all, data.size()), data);
  EXPECT_EQ(unfiltered_sum(all), data.size());
  uint64_t regions = 0, input = 0;
  for (const auto& r : g_script.regions) regions += r.length;
  for (const auto& h : all)
    if (h.flags & BP_PARSED_BLOCKLET_META_DATA) input += h.input_length;
  EXPECT_EQ(input, regions);
  for (const auto& h : all) {
    if (h.flags & BP_PARSED_BLOCKLET_META_DATA) continue;
    EXPECT_LE(h.length, 4096u);
  }
}

// Hashing on the parser's threads hands out what hashing on the caller's
// thread does: the parser function's cuts, OpenSSL's hashes, and with
// filter regions the stream back whole.
// Hash threads, helpers that mark cut candidates before a large buffer is
// cut, and candidates marked before a write is handed over, hand out the
// blocklets of the plain parse: the parser function's
// cuts over the whole stream (carried bytes are cut again with the next
// write), and with filter regions (forced boundaries, staged data) the cuts
// of the same stream parsed without threads.
TEST_F(BlobParser, HashAndMarkThreadsHandOutTheSameBlocklets) {
  const struct {
    uint32_t threads;
    uint32_t markers;
    bool regions;
    bool premark;  // marks made before each write is handed over
  } cases[] = {{0, 0, true, false}, {1, 0, false, false}, {3, 0, false, false}, {2, 0, true, false},
               {0, 2, false, false}, {2, 2, false, false}, {2, 1, true, false}, {0, 3, true, false},
               {0, 0, false, true}, {2, 0, true, true}};
  std::vector<uint64_t> plain_regions;  // the first case's cuts
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " hash threads, " << c.markers << " markers, regions "
                                    << c.regions << ", premarked " << c.premark);
    TearDown();
    parser_ = nullptr;
    cutter_ = nullptr;
    SetUp();
    const Bytes data = random_bytes(1500000, 21);
    if (c.regions) {
      make(BP_FILTER_TYPE_AUTO, 1024, 2048, 4096, 512);
      for (uint64_t at = 5000; at < 1400000; at += 40000) g_script.regions.push_back({at, 3000});
    } else {
      make(BP_FILTER_TYPE_NONE, 1024, 2048, 4096);
    }
    ASSERT_EQ(bp_blob_parser_set_hash_threads(parser_, c.threads), nullptr);
    std::unique_ptr<bv_crew, void (*)(bv_crew*)> crew(c.markers > 0 ? bv_crew_create(c.markers, "blob_test") : nullptr,
                                                     bv_crew_destroy);
    if (c.markers > 0) {
      ASSERT_NE(crew, nullptr);
    }
    bp_blob_parser_use_crew(parser_, crew.get());
    // Writes below and above the size the markers start at.
    const auto all = store(data, {100000, 333333, 1, 266666, 800000}, c.premark);
    for (const auto& h : all) {
      if (h.length > 0) {
        EXPECT_EQ(h.hash, md5(h.data.data(), h.data.size()));
      }
    }
    EXPECT_EQ(reassemble(all, data.size()), data);
    bp_blob_parser_use_crew(parser_, nullptr);  // the crew goes before the parser
    std::vector<uint64_t> lengths;
    for (const auto& h : all) lengths.push_back(h.length);
    if (c.regions) {
      if (plain_regions.empty()) plain_regions = lengths;
      EXPECT_EQ(lengths, plain_regions);
    } else {
      EXPECT_EQ(lengths, reference_cuts(cutter_, data));
    }
  }
}

TEST_F(BlobParser, PartialHeaderNearTheEndIsHeldBack) {
  make(BP_FILTER_TYPE_AUTO, 1024, 2048, 4096);
  const Bytes data = random_bytes(20000, 9);
  // A header begins 200 bytes before the end of the first write.
  g_script.raw = {{BP_FILTER_LOCATION_PARTIAL, 10, 9800, 200, 1}};
  auto first = parse(data.data(), 0, 10000, false);
  uint64_t cut = 0;
  for (const auto& h : first) cut += h.length;
  EXPECT_LE(cut, 9800u);
  EXPECT_EQ(bp_blob_parser_get_parsed_length(parser_), cut);
}

TEST_F(BlobParser, SeekRestartsTheFilter) {
  make(BP_FILTER_TYPE_AUTO, 1024, 2048, 4096);
  const Bytes data = random_bytes(5000, 10);
  (void)parse(data.data(), 0, data.size(), true);
  bp_blob_parser_set_offset(parser_, 5000);
  EXPECT_EQ(g_script.resets, 0);
  bp_blob_parser_set_offset(parser_, 9000);
  EXPECT_EQ(g_script.resets, 1);
  EXPECT_EQ(bp_blob_parser_get_offset(parser_), 9000u);
  (void)parse(data.data(), 0, 100, true);
  EXPECT_EQ(bp_blob_parser_get_highest_offset(parser_), 9100u);
}

TEST_F(BlobParser, RepeatedBytesBecomePatternBlocklets) {
  matcher_ = bp_pattern_blocklet_matcher_create(4096, 9);
  make(BP_FILTER_TYPE_NONE, 4096, 4096, 4096, 0, BLOCKLET_PARSER_KEY_FIXED);
  Bytes data(8192, 0x5A);
  data[5000] = 1;
  auto all = parse(data.data(), 0, data.size(), true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].flags, BP_PARSED_BLOCKLET_SKIPPED_FILTER | BP_PARSED_BLOCKLET_PATTERN);
  EXPECT_EQ(all[0].pattern, 0x5A5A5A5Au);
  EXPECT_EQ(all[1].flags, BP_PARSED_BLOCKLET_SKIPPED_FILTER);
  EXPECT_EQ(all[1].pattern, 0u);
}

TEST(BlobParserSizes, CarrySizes) {
  bv_test_core_init();
  bp_settings_t* s = bp_settings_create();
  const struct {
    int64_t l;
    uint64_t first, second;
  } cases[] = {{32768, 98266, 65498}, {20, 22, 2}, {19, 19, 0}};
  for (const auto& c : cases) {
    bp_settings_set_int(s, 4, c.l);
    uint64_t first = 0, second = 0;
    bp_blob_parser_get_carry_sizes(s, &first, &second);
    EXPECT_EQ(first, c.first) << c.l;
    EXPECT_EQ(second, c.second) << c.l;
  }
  bp_settings_destroy(s);
}

}  // namespace
