#include "lib_brisvane_c/blocklet_parser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib_brisvane_c/blocklet_parser_i.h"
#include "lib_brisvane_c/blocklet_parser_test_util.h"
#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

class BlockletParser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  void TearDown() override { bv_cpu_features_clear_override(); }
};

// Owns a parser object for one test.
struct Parser {
  explicit Parser(parser_function f) : p(bv_blocklet_parser_create(f)) {}
  Parser(const char* name, uint64_t min, uint64_t mean, uint64_t max)
      : p(bv_blocklet_parser_create(bv_blocklet_parser_find_by_name(name))) {
    bv_blocklet_parser_set_min_length(p, min);
    bv_blocklet_parser_set_max_length(p, max);
    bv_blocklet_parser_set_length(p, mean);
  }
  ~Parser() { bv_blocklet_parser_destroy(p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  // Lengths of the blocklets the parser cuts the whole buffer into.
  std::vector<uint64_t> cut_all(const std::vector<uint8_t>& d) const {
    std::vector<uint64_t> cuts;
    for (uint64_t at = 0; at < d.size();) {
      uint64_t n = bv_blocklet_parser_parse(p, d.data() + at, d.size() - at);
      cuts.push_back(n);
      at += n;
    }
    return cuts;
  }
  blocklet_parser* p;
};

// ---- References written from the formulas, independent of the parsers ----

uint64_t ref_md5(const uint8_t* d, uint64_t n, uint64_t min, uint64_t max, uint64_t divisor) {
  if (n < min + 16) return std::min(n, max);
  uint64_t end = std::min(n - 15, max);
  for (uint64_t i = min; i < end; ++i) {
    uint8_t digest[16];
    unsigned int width = 0;
    EVP_Digest(d + i, 16, digest, &width, EVP_md5(), nullptr);
    uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w = w << 8 | digest[b];
    if (w % divisor == 1) return i;
  }
  return end == n - 15 ? std::min(n, max) : max;
}

const uint8_t kSig[4] = {0x44, 0xD4, 0x47, 0xE5};

uint64_t ref_playback(const uint8_t* d, uint64_t n, uint64_t min, uint64_t max, uint32_t p1) {
  uint64_t q = ref_flex5(d, n, min, max, p1, 1);
  bool match = std::memcmp(d, kSig, std::min<uint64_t>(n, 4)) == 0;
  uint64_t len = n;
  if (n >= 8) {
    uint64_t field = d[4] | d[5] << 8 | d[6] << 16 | static_cast<uint64_t>(d[7]) << 24;
    len = std::min(n, field);
  }
  if (match && len <= max && (len >= min || len >= n)) return len;
  if (n <= min) return q;
  for (uint64_t k = min; k + 4 <= std::min(n, max); ++k)
    if (std::memcmp(d + k, kSig, 4) == 0) return k;
  return q;
}

std::vector<uint64_t> ref_cut_all(const std::vector<uint8_t>& d,
                                  const std::function<uint64_t(const uint8_t*, uint64_t)>& cut) {
  std::vector<uint64_t> cuts;
  for (uint64_t at = 0; at < d.size();) {
    cuts.push_back(cut(d.data() + at, d.size() - at));
    at += cuts.back();
  }
  return cuts;
}

// ---- Registry ----

TEST_F(BlockletParser, LookupsByKeyAndName) {
  struct Case {
    const char* name;
    const char* version;  // nullptr: nothing found
  } cases[] = {
      {"Fixed", "Fixed-01"},         {"fixed", "Fixed-01"},     {"MD5", "MD5-02"},
      {"playback_flex5", "Playback_Flex5-01"},                  {"Flex5-02", "Flex5-02"},
      {"flex5-ck", "Flex5-CK"},      {"FLEX5-01", "Flex5-01"},  {"Flex5-03", "Flex5-03"},
      {"Flex", nullptr},             {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parser_function f = bv_blocklet_parser_find_by_name(c.name);
    if (c.version == nullptr) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(f(PF_OP_VERSION_NAME, nullptr, nullptr, 0)), c.version);
  }
  EXPECT_EQ(bv_blocklet_parser_key_by_name("flex5"), 5);
  EXPECT_EQ(bv_blocklet_parser_key_by_name("Playback_Flex5"), 7);
  EXPECT_EQ(bv_blocklet_parser_key_by_name("Flex5-02"), BLOCKLET_PARSER_KEY_NONE);
  for (int32_t key : {1, 2, 3, 4, 8, -1, 9}) EXPECT_EQ(bv_blocklet_parser_find(key), nullptr) << key;
}

TEST_F(BlockletParser, KeyFiveIsTheVectorParserOnlyWithSse2) {
  if ((bv_cpu_features() & 0x4) != 0) {
    Parser p(bv_blocklet_parser_find(5));
    EXPECT_STREQ(bv_blocklet_parser_version_name(p.p), "Flex5-03");
  }
  bv_cpu_features_override(0);
  Parser p(bv_blocklet_parser_find(5));
  EXPECT_STREQ(bv_blocklet_parser_version_name(p.p), "Flex5-02");
  EXPECT_STREQ(bv_blocklet_parser_name(p.p), "Flex5");
  // The versioned name still finds the vector parser, which then refuses
  // to start.
  parser_function fast = bv_blocklet_parser_find_by_name("Flex5-03");
  ASSERT_NE(fast, nullptr);
  EXPECT_FALSE(bv_blocklet_parser_available(fast));
  flex5_state state{};
  EXPECT_BV_ASSERT(fast(PF_OP_INIT, &state, nullptr, 0), "Flex5-03: Runtime support for this parser isn't available.");
}

uint64_t not_a_parser(uint32_t, void*, const uint8_t*, uint64_t) { return 1; }

TEST_F(BlockletParser, ObjectChecks) {
  EXPECT_BV_ASSERT(bv_blocklet_parser_create(not_a_parser), "Not a blocklet parser function.");
  Parser p(bv_blocklet_parser_find(0));
  EXPECT_STREQ(bv_blocklet_parser_description(p.p), "Fixed-length parser with settable blocklet lengths");
  blocklet_parser copy = *p.p;
  EXPECT_BV_ASSERT(bv_blocklet_parser_check(nullptr), "Parser is NULL.");
  copy.magic1 = BV_BLOCKLET_PARSER_DEAD_MAGIC1;
  EXPECT_BV_ASSERT(bv_blocklet_parser_check(&copy), "Mag1.");
  copy = *p.p;
  copy.function = not_a_parser;
  EXPECT_BV_ASSERT(bv_blocklet_parser_check(&copy), "Function.");
  copy = *p.p;
  copy.magic2 = 0;
  EXPECT_BV_ASSERT(bv_blocklet_parser_length(&copy), "Mag2.");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.p) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.p->state) % 512, 0u);
}

TEST_F(BlockletParser, UnknownOperationsStop) {
  Parser flex(bv_blocklet_parser_find_by_name("Flex5-02"));
  EXPECT_BV_ASSERT(flex.p->function(1, flex.p->state, nullptr, 0), "Flex5-02: Unknown operation argument.");
  EXPECT_BV_ASSERT(flex.p->function(PF_OP_GET_MIN, nullptr, nullptr, 0),
                   "p_context can not be NULL for operation 4017");
  Parser md5(bv_blocklet_parser_find(6));
  EXPECT_BV_ASSERT(md5.p->function(1, md5.p->state, nullptr, 0), "pf_md5: Unknown operation argument.");
  Parser fixed(bv_blocklet_parser_find(0));
  EXPECT_BV_ASSERT(fixed.p->function(1, fixed.p->state, nullptr, 0), "pf_fixed: Unknown operation argument.");
  Parser playback(bv_blocklet_parser_find(7));
  EXPECT_BV_ASSERT(playback.p->function(1, playback.p->state, nullptr, 0), "Unknown operation argument.");
}

// ---- Lengths and divisors ----

TEST_F(BlockletParser, MeanDivisorsAndFlex5Stages) {
  // Expected values worked out by hand from the cut-probability formula
  // (and a separate script), not by this code.
  struct Case {
    uint64_t min, mean, max;
    uint64_t divisor, d2, p1;
  } cases[] = {
      {512, 2048, 8192, 1549, 1, 1549},      // parser defaults
      {4096, 8192, 16384, 4357, 2, 2179},    // two-stage
      {8192, 16384, 32768, 8713, 3, 2903},   // server defaults, the daemon's cut
      {64, 120, 128, 127, 1, 127},           // solution above the maximum: prime nearest the mean
      {64, 65, 128, 67, 1, 67},              // mean at the minimum: no solution, the mean
      {64, 3, 128, 3, 0, 3},                 // a divisor below 5: no second stage (d2 0)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "/" << c.mean << "/" << c.max);
    EXPECT_EQ(bv_blocklet_parser_mean_divisor(c.min, c.mean, c.max), c.divisor);
    flex5_derived d = pf_flex5_derive(c.min, c.mean, c.max);
    EXPECT_EQ(d.refusal, nullptr);
    EXPECT_EQ(d.d2, c.d2);
    EXPECT_EQ(d.p1, c.p1);
  }
  EXPECT_EQ(bv_blocklet_parser_mean_divisor(128, 2048, 8192), 1951u);  // MD5 defaults
}

// A divisor below 5 rounds the stage-2 divisor to 0; the cut is single
// stage (it used to divide by that 0).
TEST_F(BlockletParser, TinyDivisorCutsSingleStage) {
  const std::vector<uint8_t> data = random_bytes(1u << 15, 23);
  auto expected = ref_cut_all(data, [](const uint8_t* d, uint64_t n) { return ref_flex5(d, n, 64, 128, 3, 1); });
  for (const char* name : {"Flex5-01", "Flex5-02", "Flex5-03"}) {
    if (!bv_blocklet_parser_available(bv_blocklet_parser_find_by_name(name))) continue;
    Parser p(name, 64, 3, 128);
    EXPECT_EQ(p.cut_all(data), expected) << name;
  }
}

// The vector lane test equals the table test (h mod p1 == 1) for every odd
// stage-1 divisor and every hash value.
TEST_F(BlockletParser, LaneTestEqualsTableForEveryOddDivisor) {
  for (uint32_t p1 = 3; p1 <= 4095; p1 += 2) {
    uint16_t rows[3][8];
    pf_flex5_vector_rows(p1, rows);
    uint32_t wrong = 0;
    for (uint32_t h = 0; h < 65536; ++h)
      wrong += pf_flex5_lane_test(static_cast<uint16_t>(h), rows) != (h % p1 == 1);
    ASSERT_EQ(wrong, 0u) << "p1 " << p1;
  }
}

TEST_F(BlockletParser, CheckLengthsRefusesWhatAParserWouldStopOn) {
  struct Case {
    int32_t key;
    uint64_t min, mean, max;
    bool ok;
  } cases[] = {
      {5, 8192, 16384, 32768, true},   {5, 512, 2048, 8192, true},    {5, 64, 65, 128, true},
      {5, 63, 2048, 8192, false},      {5, 512, 2048, 20971521, false}, {5, 512, 2048, 20971520, true},
      {5, 8192, 8192, 8192, false},    {5, 9000, 9000, 8192, false},  {5, 64, 2, 128, false},
      {5, 64, 1u << 30, 128, false},   {5, 64, 3, 128, true},   {7, 63, 2048, 8192, false},    {7, 512, 2048, 8192, true},
      {6, 128, 2048, 8192, true},      {6, 63, 2048, 8192, false},    {6, 128, 2048, 102401, false},
      {6, 128, 191, 8192, false},      {6, 128, 8129, 8192, false},   {6, 128, 8128, 8192, true},
      {0, 0, 64, 0, true},             {0, 0, 63, 0, false},          {1, 512, 2048, 8192, false},
      {8, 512, 2048, 8192, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << ": " << c.min << "/" << c.mean << "/" << c.max);
    error_stack* es = bv_blocklet_parser_check_lengths(c.key, c.min, c.mean, c.max);
    EXPECT_EQ(es == nullptr, c.ok);
    if (es != nullptr) {
      EXPECT_EQ(errstack_code(es), 9);
      errstack_destroy(es);
    }
  }
}

TEST_F(BlockletParser, Flex5StopsOnLengthsItCannotCutWith) {
  const uint8_t data[256] = {};
  struct Case {
    uint64_t min, mean, max;
    const char* text;
  } cases[] = {
      {63, 2048, 8192, "Min."},
      {512, 2048, 20971521, "Max."},
      {8192, 8192, 8192, "MM."},
      {64, 2, 128, "Stage 1 divisor."},
  };
  for (const auto& c : cases) {
    Parser p("Flex5-01", c.min, c.mean, c.max);
    EXPECT_BV_ASSERT(bv_blocklet_parser_parse(p.p, data, sizeof data), c.text);
  }
  Parser md5("MD5", 128, 2048, 102401);
  EXPECT_BV_ASSERT(bv_blocklet_parser_parse(md5.p, data, sizeof data), "pf_md5: illegal blocklet length parameters.");
}

// ---- Fixed ----

TEST_F(BlockletParser, Fixed) {
  Parser p(bv_blocklet_parser_find(0));
  std::vector<uint8_t> d(5000);
  EXPECT_EQ(bv_blocklet_parser_parse(p.p, d.data(), 5000), 2048u);
  EXPECT_EQ(bv_blocklet_parser_parse(p.p, d.data(), 700), 700u);
  bv_blocklet_parser_set_length(p.p, 64);
  EXPECT_EQ(bv_blocklet_parser_min_length(p.p), 64u);
  EXPECT_EQ(bv_blocklet_parser_max_length(p.p), 64u);
  EXPECT_BV_ASSERT(bv_blocklet_parser_set_length(p.p, 63), "pf_fixed: Blocklet size too small.");
  EXPECT_BV_ASSERT(bv_blocklet_parser_set_min_length(p.p, 100), "pf_fixed: Cannot set minimum length.");
  EXPECT_BV_ASSERT(bv_blocklet_parser_set_max_length(p.p, 100), "pf_fixed: Cannot set maximum length.");
}

// ---- Flex5 ----

const char* const kFlex5[] = {"Flex5-CK", "Flex5-01", "Flex5-02", "Flex5-03"};

bool runnable(const char* name) { return bv_blocklet_parser_available(bv_blocklet_parser_find_by_name(name)); }

// Zeros hash to 0, never a candidate; a single 1 byte just before q makes q
// the only candidate (the ones after it hash to powers of two).
TEST_F(BlockletParser, Flex5HandBuiltCandidates) {
  for (const char* name : kFlex5) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    Parser p(name, 512, 2048, 8192);
    std::vector<uint8_t> zeros(10000, 0);
    EXPECT_EQ(bv_blocklet_parser_parse(p.p, zeros.data(), 10000), 8192u);  // none: the maximum
    EXPECT_EQ(bv_blocklet_parser_parse(p.p, zeros.data(), 3000), 3000u);   // none: the data's end
    EXPECT_EQ(bv_blocklet_parser_parse(p.p, zeros.data(), 512), 512u);     // at most the minimum
    EXPECT_EQ(bv_blocklet_parser_parse(p.p, zeros.data(), 100), 100u);
    for (uint64_t q : {512u, 513u, 519u, 520u, 527u, 1000u, 3001u, 8191u}) {
      std::vector<uint8_t> d(10000, 0);
      d[q - 1] = 1;
      EXPECT_EQ(bv_blocklet_parser_parse(p.p, d.data(), d.size()), q) << q;
    }
    // A candidate before the minimum does not cut.
    std::vector<uint8_t> early(10000, 0);
    early[400] = 1;
    EXPECT_EQ(bv_blocklet_parser_parse(p.p, early.data(), early.size()), 8192u);
  }
}

// With D above 4095 a stage-1 candidate counts only when the CRC-32 of its
// last 16 bytes is odd: the first window here has an even CRC, the second
// an odd one (both worked out with zlib).
TEST_F(BlockletParser, Flex5SecondStage) {
  std::vector<uint8_t> d(20000, 0);
  const uint8_t even[4] = {132, 139, 184, 200}, odd[4] = {128, 142, 214, 160};
  std::memcpy(&d[4996], even, 4);
  std::memcpy(&d[6996], odd, 4);
  ASSERT_EQ(crc32(0, &d[4984], 16) % 2, 0u);
  ASSERT_EQ(crc32(0, &d[6984], 16) % 2, 1u);
  for (const char* name : kFlex5) {
    if (!runnable(name)) continue;
    SCOPED_TRACE(name);
    Parser two(name, 4096, 8192, 16384);
    EXPECT_EQ(bv_blocklet_parser_parse(two.p, d.data(), d.size()), 7000u);
    // The same stage-1 divisor without the second stage takes the first.
    Parser one(name, 512, 2048, 8192);
    flex5_state* s = static_cast<flex5_state*>(one.p->state);
    (void)bv_blocklet_parser_parse(one.p, d.data(), 1000);  // prepares
    s->p1 = 2179;
    for (uint32_t x = 0; x < 65536; ++x) s->table[x] = x % 2179 == 1;
    pf_flex5_vector_rows(2179, s->vector);
    EXPECT_EQ(bv_blocklet_parser_parse(one.p, d.data(), d.size()), 5000u);
  }
}

// Random data cut whole by every implementation equals the reference, at
// the parser defaults, a two-stage set and the server defaults, also with
// the processor's features forced off.
TEST_F(BlockletParser, Flex5CutsEqualTheReference) {
  struct Lengths {
    uint64_t min, mean, max;
    uint32_t p1, d2;
  } sets[] = {{512, 2048, 8192, 1549, 1}, {4096, 8192, 16384, 2179, 2}, {8192, 16384, 32768, 2903, 3}};
  const std::vector<uint8_t> data = random_bytes(3u << 19, 17);
  for (bool forced_off : {false, true}) {
    if (forced_off) bv_cpu_features_override(0);
    for (const auto& l : sets) {
      auto expected = ref_cut_all(data, [&](const uint8_t* d, uint64_t n) {
        return ref_flex5(d, n, l.min, l.max, l.p1, l.d2);
      });
      ASSERT_GT(expected.size(), 40u);
      for (const char* name : kFlex5) {
        if (!runnable(name)) continue;
        SCOPED_TRACE(testing::Message() << name << " " << l.mean << (forced_off ? " forced off" : ""));
        Parser p(name, l.min, l.mean, l.max);
        EXPECT_EQ(p.cut_all(data), expected);
      }
      Parser by_key(bv_blocklet_parser_find(5));
      bv_blocklet_parser_set_min_length(by_key.p, l.min);
      bv_blocklet_parser_set_max_length(by_key.p, l.max);
      bv_blocklet_parser_set_length(by_key.p, l.mean);
      EXPECT_EQ(by_key.cut_all(data), expected);
    }
  }
}

// The scans on their own, from every alignment and for every count up to
// a few groups: all four answer the same.
TEST_F(BlockletParser, Flex5ScansAgreeOnEveryStartAndCount) {
  Parser p("Flex5-01", 512, 2048, 8192);
  std::vector<uint8_t> d = random_bytes(4096, 3);
  (void)bv_blocklet_parser_parse(p.p, d.data(), d.size());
  auto* s = static_cast<flex5_state*>(p.p->state);
  s->p1 = 31;  // frequent candidates
  for (uint32_t x = 0; x < 65536; ++x) s->table[x] = x % 31 == 1;
  pf_flex5_vector_rows(31, s->vector);
  for (uint64_t start = 16; start < 48; ++start)
    for (uint64_t m = 1; m < 80; ++m) {
      uint64_t want = pf_flex5_scan_bytes(s, d.data() + start, m);
      ASSERT_EQ(pf_flex5_scan_words(s, d.data() + start, m), want) << start << " " << m;
      if (pf_flex5_vector_available()) {
        ASSERT_EQ(bv_flex5_scan_fast(s, d.data() + start, m), want) << start << " " << m;
      }
    }
}

// ---- Candidates marked ahead ----

const char* const kMarking[] = {"Flex5-01", "Flex5-02", "Flex5-03"};

// The store's way: the buffer marked in `pieces` ranges on 64-position
// borders, each range marked on its own.
std::vector<uint64_t> mark_all(const Parser& p, const std::vector<uint8_t>& d, uint64_t pieces) {
  std::vector<uint64_t> bits((d.size() + 63) / 64, 0);
  bv_blocklet_parser_prepare(p.p);
  const uint64_t chunk = (d.size() / pieces + 64) & ~uint64_t{63};
  for (uint64_t i = 0; i < pieces; ++i) {
    const uint64_t begin = std::min<uint64_t>(i * chunk, d.size()), end = std::min<uint64_t>(begin + chunk, d.size());
    if (begin < end) bv_blocklet_parser_mark_candidates(p.p, d.data(), std::max<uint64_t>(begin, 16), end, bits.data());
  }
  return bits;
}

// A parser of the defaults whose stage-1 divisor is forced to p1 (frequent
// candidates for small ones).
void force_divisor(const Parser& p, uint32_t p1) {
  bv_blocklet_parser_prepare(p.p);
  auto* s = static_cast<flex5_state*>(p.p->state);
  s->p1 = p1;
  for (uint32_t x = 0; x < 65536; ++x) s->table[x] = x % p1 == 1;
  pf_flex5_vector_rows(p1, s->vector);
}

std::vector<uint8_t> run_inside(std::vector<uint8_t> d, size_t at, size_t n, uint8_t byte) {
  std::fill(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n), byte);
  return d;
}

std::vector<uint8_t> repeated_unit(size_t n, uint32_t seed) {
  const std::vector<uint8_t> unit = random_bytes(16, seed);
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = unit[i % 16];
  return d;
}

// Only the Flex5 implementations that scan plainly can cut from marks.
TEST_F(BlockletParser, WhichParsersCanMark) {
  for (const char* name : kMarking) {
    if (!runnable(name)) continue;
    Parser p(bv_blocklet_parser_find_by_name(name));
    EXPECT_TRUE(bv_blocklet_parser_can_mark(p.p)) << name;
  }
  for (const char* name : {"Flex5-CK", "Fixed", "MD5", "Playback_Flex5"}) {
    Parser p(bv_blocklet_parser_find_by_name(name));
    EXPECT_FALSE(bv_blocklet_parser_can_mark(p.p)) << name;
  }
}

// The marks are exactly the positions whose hash (written from the
// definition) leaves 1, however the buffer is split, dense or sparse, with
// with the widest (AVX-512BW), the wide (AVX2) or the narrow (SSE2) vector
// unit or none.
TEST_F(BlockletParser, MarksAreTheCandidatesOfTheDefinition) {
  const std::vector<uint8_t> random = random_bytes(100000, 41);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t p1;
  } cases[] = {
      {"random, defaults", random, 1549},
      {"random, frequent", random, 31},
      {"a run of one candidate byte", run_inside(random, 5000, 20000, 32), 31},  // 32 * 65535 = 1 (mod 31)
      {"two-byte period", repeated_unit(70000, 5), 3},
      {"zeros", std::vector<uint8_t>(70000, 0), 31},
      {"shorter than a word", random_bytes(40, 2), 3},
      {"shorter than the hash", random_bytes(10, 2), 3},
      {"one wide step", random_bytes(32, 12), 3},
      {"a byte short of two wide steps", random_bytes(16 + 31, 13), 3},
      {"one widest step", random_bytes(16 + 32, 14), 3},
      {"a byte short of two widest steps", random_bytes(16 + 63, 15), 3},
      {"two widest steps and a wide one", random_bytes(16 + 80, 16), 3},
  };
  // Feature words: as probed, AVX2 and SSE2, SSE2 only, none.
  for (uint64_t features : {~uint64_t{0}, uint64_t{0x404}, uint64_t{0x4}, uint64_t{0}}) {
    bv_cpu_features_override(features);
    const bool forced_off = features == 0;
    for (const auto& c : cases) {
      std::vector<uint64_t> want((c.data.size() + 63) / 64, 0);
      for (uint64_t q = 16; q < c.data.size(); ++q)
        if (ref_hash(c.data.data() + q) % c.p1 == 1) want[q / 64] |= uint64_t{1} << (q % 64);
      for (uint64_t pieces : {1u, 3u, 7u}) {
        SCOPED_TRACE(testing::Message() << c.what << ", " << pieces << " pieces, features " << std::hex << features
                                        << (forced_off ? ", forced off" : ""));
        Parser p("Flex5-01", 512, 2048, 8192);
        if (c.p1 != 1549) force_divisor(p, c.p1);
        EXPECT_EQ(mark_all(p, c.data, pieces), want);
      }
    }
  }
}

// Cut from marks, a buffer comes out as the reference cuts it: random data
// at three sets of lengths (one with a second stage), runs where every
// position is a candidate (minimum-length blocklets), zeros (forced cuts at
// the maximum), repeated patterns and buffers below the minimum.
TEST_F(BlockletParser, CutsFromMarksEqualTheReference) {
  struct Lengths {
    uint64_t min, mean, max;
    uint32_t p1, d2;
    bool forced;  // p1 forced onto the defaults
  };
  const Lengths defaults{512, 2048, 8192, 1549, 1, false};
  const std::vector<uint8_t> random = random_bytes(3u << 19, 17);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    Lengths l;
  } cases[] = {
      {"random", random, defaults},
      {"random, two stages", random, {4096, 8192, 16384, 2179, 2, false}},
      {"random, large", random, {8192, 16384, 32768, 2903, 3, false}},
      {"candidate run", run_inside(random_bytes(200000, 4), 30000, 100000, 32), {512, 2048, 8192, 31, 1, true}},
      {"zeros inside", run_inside(random_bytes(200000, 6), 20000, 150000, 0), defaults},
      {"repeated pattern", repeated_unit(200000, 8), defaults},
      {"below the minimum", random_bytes(300, 9), defaults},
      {"empty", {}, defaults},
  };
  for (const auto& c : cases) {
    const auto expected = ref_cut_all(c.data, [&](const uint8_t* d, uint64_t n) {
      return ref_flex5(d, n, c.l.min, c.l.max, c.l.p1, c.l.d2);
    });
    for (const char* name : kMarking) {
      if (!runnable(name)) continue;
      SCOPED_TRACE(testing::Message() << c.what << ", " << name);
      Parser p(name, c.l.min, c.l.mean, c.l.max);
      if (c.l.forced) force_divisor(p, c.l.p1);
      const std::vector<uint64_t> bits = mark_all(p, c.data, 4);
      bv_blocklet_parser_use_candidates(p.p, c.data.data(), c.data.size(), bits.data());
      EXPECT_EQ(p.cut_all(c.data), expected);
      bv_blocklet_parser_use_candidates(p.p, nullptr, 0, nullptr);
    }
  }
}

// Marks serve only the buffer and the lengths they were made for: bytes
// elsewhere are scanned, and a length setter drops them.
TEST_F(BlockletParser, MarksServeOnlyTheirBufferAndLengths) {
  const std::vector<uint8_t> data = random_bytes(100000, 23);
  const std::vector<uint8_t> copy = data;
  const auto expected =
      ref_cut_all(data, [](const uint8_t* d, uint64_t n) { return ref_flex5(d, n, 512, 8192, 1549, 1); });
  const std::vector<uint64_t> everywhere((data.size() + 63) / 64, ~uint64_t{0});
  if (!runnable("Flex5-03")) GTEST_SKIP() << "no vector parser";
  Parser p("Flex5-03", 512, 2048, 8192);
  bv_blocklet_parser_prepare(p.p);
  bv_blocklet_parser_use_candidates(p.p, data.data(), data.size(), everywhere.data());
  // Every position marked: the marked buffer is cut at the minimum (195
  // blocklets of 512 bytes and the last 160)...
  std::vector<uint64_t> at_minimum(195, 512);
  at_minimum.push_back(160);
  EXPECT_EQ(p.cut_all(data), at_minimum);
  EXPECT_EQ(p.cut_all(copy), expected);  // ...other bytes are not
  bv_blocklet_parser_set_length(p.p, 2048);
  EXPECT_EQ(p.cut_all(data), expected);
}

// The checking implementation stops on the first disagreement: here the
// table is made to differ from the lane test.
TEST_F(BlockletParser, Flex5CheckStopsOnDisagreement) {
  if (!pf_flex5_vector_available()) GTEST_SKIP() << "no vector scan to disagree with";
  Parser p("Flex5-CK", 512, 2048, 8192);
  std::vector<uint8_t> d(10000, 0);
  (void)bv_blocklet_parser_parse(p.p, d.data(), d.size());
  static_cast<flex5_state*>(p.p->state)->table[0] = 1;  // zeros become candidates for the table scans
  EXPECT_BV_ASSERT(bv_blocklet_parser_parse(p.p, d.data(), d.size()),
                   "SSE parser and non-optimised parser differ: SSE 7680, unopt 0");
}

// ---- MD5 ----

TEST_F(BlockletParser, Md5CutsEqualTheReference) {
  const std::vector<uint8_t> data = random_bytes(1u << 17, 5);
  auto expected = ref_cut_all(data, [](const uint8_t* d, uint64_t n) { return ref_md5(d, n, 128, 8192, 1951); });
  ASSERT_GT(expected.size(), 20u);
  Parser p(bv_blocklet_parser_find(6));
  EXPECT_EQ(bv_blocklet_parser_min_length(p.p), 128u);
  EXPECT_EQ(p.cut_all(data), expected);
  // Too short to hold a window after the minimum: no hashing at all.
  EXPECT_EQ(bv_blocklet_parser_parse(p.p, data.data(), 128 + 15), 143u);
}

// ---- Playback ----

TEST_F(BlockletParser, PlaybackCutsMockletsApart) {
  Parser p(bv_blocklet_parser_find(7));
  EXPECT_STREQ(bv_blocklet_parser_version_name(p.p), "Playback_Flex5-01");
  uint8_t hash[16] = {1, 2, 3};
  // A mocklet of 3000 bytes at the start is one blocklet.
  std::vector<uint8_t> d = random_bytes(12000, 9);
  bv_mocklet_write(3000, 0xFFFFFFFF, 16, hash, d.data());
  EXPECT_EQ(bv_blocklet_parser_parse(p.p, d.data(), d.size()), 3000u);
  // A mocklet signature at 1000 with none at the start ends the blocklet
  // there; one before the minimum is ignored.
  d = std::vector<uint8_t>(12000, 0);
  std::memcpy(&d[1000], kSig, 4);
  EXPECT_EQ(bv_blocklet_parser_parse(p.p, d.data(), d.size()), 1000u);
  d = std::vector<uint8_t>(12000, 0);
  std::memcpy(&d[300], kSig, 4);
  EXPECT_EQ(bv_blocklet_parser_parse(p.p, d.data(), d.size()), 8192u);

  // Random data with mocklets here and there equals the reference.
  d = random_bytes(1u << 18, 11);
  for (uint64_t at : {0u, 20000u, 23000u, 100000u, 150000u})
    bv_mocklet_write(at == 23000 ? 200 : 2500 + static_cast<uint32_t>(at % 1000), 0xFFFFFFFF, 16, hash, &d[at]);
  auto expected = ref_cut_all(d, [](const uint8_t* x, uint64_t n) { return ref_playback(x, n, 512, 8192, 1549); });
  EXPECT_EQ(p.cut_all(d), expected);
}

}  // namespace
