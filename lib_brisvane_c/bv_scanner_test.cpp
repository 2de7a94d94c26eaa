/*
 * Runs scanner kinds 1 to 4 through the bv_scanner calls and compares their answers with
 * hand-written lists or with a brute-force search over the same strings. A test builds a Needles
 * set, passes its blocks to a create call, searches, and destroys the scanner. Results of find_all
 * become ordered (position, needle) pairs, so an equality check covers order as well as content.
 * The random tests use fixed seeds, and the long-haystack test also overrides the CPU features to
 * lead the key search through its vector and scalar paths.
 */
#include "lib_brisvane_c/bv_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace {

using Matches = std::vector<std::pair<uint64_t, uint64_t>>;

// Keeps the needle strings alive next to the block_t views that point into them. A copy's blocks
// would still point into the strings of the object it was copied from, so pass it by reference.
struct Needles {
  explicit Needles(std::vector<std::string> t) : texts(std::move(t)) {
    // The views are taken only once the strings sit in texts, their final place; adding to texts
    // later could move short strings and leave the addresses stale.
    for (auto& s : texts) blocks.push_back(block_t{s.empty() ? nullptr : s.data(), s.size()});
  }
  std::vector<std::string> texts;
  std::vector<block_t> blocks;
};

// Copies the pairs out before the array is destroyed, as the element pointers refer to its
// storage. The order of the array is kept.
Matches all(const bv_scanner* s, const std::string& hay, uint64_t offset = 0) {
  bv_array* a = bv_scanner_find_all(s, hay.data(), hay.size(), offset);
  Matches m;
  for (uint64_t i = 0; i < array_get_length(a); ++i) {
    auto* e = static_cast<bv_scanner_match*>(bv_array_element(a, i));
    m.emplace_back(e->position, e->needle);
  }
  bv_array_destroy(a);
  return m;
}

TEST(ScannerTest, ChoosesAKindForTheNeedles) {
  bv_test_core_init();
  struct Case {
    std::vector<std::string> needles;
    uint32_t kind;
  } cases[] = {
      {{"x"}, BV_SCANNER_LINEAR},
      {{"xy"}, BV_SCANNER_HORSPOOL},
      {{"ab", "c"}, BV_SCANNER_AHOCORASICK},
      {{"ab", "cd"}, BV_SCANNER_KEYSEARCH},
  };
  // Expected choices: one needle of one byte gives linear, one of two bytes Horspool, two with a
  // one-byte needle among them Aho-Corasick, and two of two bytes key search.
  for (const auto& c : cases) {
    Needles n(c.needles);
    bv_scanner* s = bv_scanner_create_auto(n.blocks.data(), n.blocks.size());
    EXPECT_EQ(bv_scanner_kind(s), c.kind);
    bv_scanner_destroy(s);
  }
  Needles n({"ab"});
  EXPECT_BV_ASSERT(bv_scanner_create(5, n.blocks.data(), 1), "Unknown scanner type for creation.");
  EXPECT_BV_ASSERT(bv_scanner_create(0, n.blocks.data(), 0), "bv_scanner_create: No needles specified.");
}

TEST(ScannerTest, FindOneHereLastAndAllOnEveryKind) {
  bv_test_core_init();
  for (uint32_t kind = 1; kind <= 4; ++kind) {
    // The needle that comes later in the haystack has the lower index, so the first search shows
    // that the earlier position wins over the lower index.
    Needles n({"cd", "ab"});
    bv_scanner* s = bv_scanner_create(kind, n.blocks.data(), 2);
    std::string hay = "xxabcd";
    bv_scanner_match m{};
    ASSERT_TRUE(bv_scanner_find_one(s, hay.data(), hay.size(), 0, &m)) << kind;
    EXPECT_EQ(m.position, 2u);
    EXPECT_EQ(m.needle, 1u);
    // Start 3 lies inside "ab" at 2, so that match no longer counts and "cd" at 4 is next.
    ASSERT_TRUE(bv_scanner_find_one(s, hay.data(), hay.size(), 3, &m));
    EXPECT_EQ(m.position, 4u);
    EXPECT_EQ(m.needle, 0u);
    // A start equal to the length is allowed and finds nothing; a start beyond the length, as in 3
    // against 2 below, asserts.
    EXPECT_FALSE(bv_scanner_find_one(s, hay.data(), hay.size(), 6, &m));
    EXPECT_FALSE(bv_scanner_find_here(s, hay.data(), hay.size(), 1, &m));  // "ab" would end past 1 + 2
    EXPECT_TRUE(bv_scanner_find_here(s, hay.data(), hay.size(), 2, &m));
    // The search goes down from 3: "bc" there is no needle, "ab" at 2 is. "cd" at 4 lies above the
    // start and is not seen.
    ASSERT_TRUE(bv_scanner_find_last(s, hay.data(), hay.size(), 3, &m));
    EXPECT_EQ(m.position, 2u);
    EXPECT_EQ(all(s, hay), (Matches{{2, 1}, {4, 0}}));
    EXPECT_BV_ASSERT(bv_scanner_find_one(s, hay.data(), 2, 3, &m), "bv_scanner_find_one: not enough bytes to search.");
    bv_scanner_destroy(s);
  }
  for (uint32_t kind : {BV_SCANNER_LINEAR, BV_SCANNER_HORSPOOL}) {
    Needles n({"b", "ab"});
    bv_scanner* s = bv_scanner_create(kind, n.blocks.data(), 2);
    // bv_scanner_horspool_find_all goes needle by needle and would list positions 1, 3, 0, 2; the
    // scanner's list is expected by position for both kinds.
    EXPECT_EQ(all(s, "abab"), (Matches{{0, 1}, {1, 0}, {2, 1}, {3, 0}})) << kind;
    bv_scanner_match m{};
    ASSERT_TRUE(bv_scanner_find_last(s, "abab", 4, 3, &m));
    EXPECT_EQ(m.position, 3u);
    bv_scanner_destroy(s);
  }
}

TEST(ScannerTest, KindsAgreeWithABruteForceSearch) {
  bv_test_core_init();
  std::mt19937 rng(7);
  auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> t;
    size_t count = 1 + rng() % 4;
    for (size_t i = 0; i < count; ++i) t.push_back(text(1 + rng() % 4));
    Needles n(t);
    std::string hay = text(rng() % 40);
    Matches want;
    // Looping over positions outside and needles inside gives the order that all() must return.
    // compare() cuts the piece at the end of the haystack, so a needle running over it differs in
    // length and is not counted. Equal needles each get their own entry.
    for (size_t p = 0; p < hay.size(); ++p)
      for (size_t i = 0; i < t.size(); ++i)
        if (hay.compare(p, t[i].size(), t[i]) == 0 && p + t[i].size() <= hay.size()) want.emplace_back(p, i);
    for (uint32_t kind = 1; kind <= 4; ++kind) {
      bv_scanner* s = bv_scanner_create(kind, n.blocks.data(), n.blocks.size());
      EXPECT_EQ(all(s, hay), want) << "kind " << kind << " hay " << hay;
      bv_scanner_match m{};
      bool found = hay.empty() ? false : bv_scanner_find_one(s, hay.data(), hay.size(), 0, &m);
      EXPECT_EQ(found, !want.empty()) << kind;
      // A failed EXPECT does not end the test, so this guard keeps front() off an empty list.
      if (found && !want.empty()) {
        EXPECT_EQ(m.position, want.front().first) << kind << " " << hay;
        EXPECT_EQ(m.needle, want.front().second) << kind << " " << hay;
      }
      // For an empty haystack, size() - 1 would wrap round to the largest value.
      if (!hay.empty()) {
        uint64_t from = hay.size() - 1;
        bool last = bv_scanner_find_last(s, hay.data(), hay.size(), from, &m);
        EXPECT_EQ(last, !want.empty()) << kind;
        if (last && !want.empty()) {
          // Only the position is compared: want.back() holds the highest needle index there, while
          // find_last gives the lowest. With two needles "b" and haystack "ab" these are 1 and 0.
          uint64_t top = want.back().first;
          EXPECT_EQ(m.position, top) << kind << " " << hay;
        }
      }
      bv_scanner_destroy(s);
    }
  }
}

// The walk searched piece by piece: each match is found by the piece it
// starts in, also when it runs on into the next one; a full output stops.
TEST(ScannerTest, FindStartsPieceByPieceGivesTheWalk) {
  bv_test_core_init();
  Needles n({"abc", "b", "cd"});
  const std::string hay = "xabcdab";
  // Hand-written walk: "abc" at 1 (the lowest needle there), "b" at 2,
  // "cd" at 3, "b" at 6; "ab" at 5 is no needle.
  const Matches walk = {{1, 0}, {2, 1}, {3, 2}, {6, 1}};
  const struct {
    const char* what;
    std::vector<uint64_t> cuts;  // piece borders inside the haystack
  } cases[] = {
      {"whole", {}},
      {"a match runs over the border", {2}},
      {"a border at every byte", {1, 2, 3, 4, 5, 6}},
      {"a border right after a match start", {4}},
  };
  for (uint32_t kind = 1; kind <= 4; ++kind) {
    bv_scanner* s = bv_scanner_create(kind, n.blocks.data(), n.blocks.size());
    for (const auto& c : cases) {
      // Neighbouring borders form half-open pieces: the cut 2 gives 0 to 2 and 2 to 7, and "abc"
      // at 1 belongs to the first although it ends at 4.
      std::vector<uint64_t> borders = {0};
      borders.insert(borders.end(), c.cuts.begin(), c.cuts.end());
      borders.push_back(hay.size());
      Matches got;
      for (size_t i = 0; i + 1 < borders.size(); ++i) {
        bv_scanner_match out[8];
        // The full haystack length is passed along with the piece, which lets a match run past the
        // piece's end.
        const uint64_t k = bv_scanner_find_starts(s, hay.data(), hay.size(), borders[i], borders[i + 1], out, 8);
        for (uint64_t j = 0; j < k; ++j) got.emplace_back(out[j].position, out[j].needle);
      }
      EXPECT_EQ(got, walk) << c.what << ", kind " << kind;
    }
    bv_scanner_match out[3];
    // Four matches meet three slots and the expected return is 4, so a caller must compare the
    // result with the capacity before reading that many entries.
    EXPECT_EQ(bv_scanner_find_starts(s, hay.data(), hay.size(), 0, hay.size(), out, 3), 4u) << kind;
    // The end is exclusive: "cd" at 3 counts, "b" at 6 does not.
    EXPECT_EQ(bv_scanner_find_starts(s, hay.data(), hay.size(), 3, 6, out, 3), 1u) << kind;
    EXPECT_EQ(bv_scanner_find_starts(s, hay.data(), hay.size(), 7, 7, out, 3), 0u) << kind;
    bv_scanner_destroy(s);
  }
  // Random needles and haystacks cut at random borders: the lowest needle
  // at each matching position, as the brute force finds them.
  std::mt19937 rng(11);
  auto text = [&](size_t len) {
    std::string t;
    for (size_t i = 0; i < len; ++i) t.push_back(static_cast<char>('a' + rng() % 3));
    return t;
  };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> t;
    const size_t count = 1 + rng() % 4;
    for (size_t i = 0; i < count; ++i) t.push_back(text(1 + rng() % 4));
    Needles r(t);
    const std::string h = text(rng() % 60);
    Matches want;
    for (size_t p = 0; p < h.size(); ++p)
      for (size_t i = 0; i < t.size(); ++i)
        if (p + t[i].size() <= h.size() && h.compare(p, t[i].size(), t[i]) == 0) {
          want.emplace_back(p, i);
          // One entry per position is enough here, since find_starts reports a single needle where
          // find_all lists them all.
          break;
        }
    std::vector<uint64_t> borders = {0};
    // Pieces are 1 to 9 bytes long, the last one cut at the end. An empty haystack leaves the
    // single border 0 and thus no piece.
    for (size_t at = 0; at < h.size();) borders.push_back(at = std::min(h.size(), at + 1 + rng() % 9));
    if (borders.back() != h.size()) borders.push_back(h.size());
    for (uint32_t kind = 1; kind <= 4; ++kind) {
      bv_scanner* s = bv_scanner_create(kind, r.blocks.data(), r.blocks.size());
      Matches got;
      for (size_t i = 0; i + 1 < borders.size(); ++i) {
        // A piece has at most 9 positions with one match each, so 64 slots cannot overflow.
        std::vector<bv_scanner_match> out(64);
        const uint64_t k = bv_scanner_find_starts(s, h.data(), h.size(), borders[i], borders[i + 1], out.data(), 64);
        for (uint64_t j = 0; j < k; ++j) got.emplace_back(out[j].position, out[j].needle);
      }
      EXPECT_EQ(got, want) << "kind " << kind << " hay " << h;
      bv_scanner_destroy(s);
    }
  }
}

// Haystacks long enough for the key search's vector passes (64 or 32
// positions a step): every kind finds the brute force's first match from
// any offset and all matches, needles of two to six letters over three
// letters (dense matches, heads shared by several needles), with the widest
// vector unit, with AVX2 only and without. Also a needle set with a
// one-letter needle, one with more heads than the pass takes, and ones with
// more first letters than the widest pass has buckets (heads of different
// first letters share a bucket, whose nibbles also meet at letters that
// start no needle).
TEST(ScannerTest, LongHaystacksAgreeWithABruteForceSearch) {
  bv_test_core_init();
  std::mt19937 rng(17);
  auto text = [&](size_t len, int letters) {
    std::string t;
    for (size_t i = 0; i < len; ++i) t.push_back(static_cast<char>('a' + rng() % letters));
    return t;
  };
  struct Set {
    std::vector<std::string> needles;
    int letters;  // of the haystack
  };
  std::vector<Set> sets;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> t;
    const size_t count = 1 + rng() % 6;
    for (size_t i = 0; i < count; ++i) t.push_back(text(2 + rng() % 5, 3));
    sets.push_back({t, 3});
  }
  // The needle "c" brings the key search's shortest length down to 1, which leaves its heads
  // empty, so this set takes the shift loop whatever the features are.
  sets.push_back({{"ab", "c", "abc"}, 3});
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(text(3, 8));
  sets.push_back({many, 8});
  for (int round = 0; round < 6; ++round) {
    // Twelve first letters, one or two needles each (24 heads at most).
    std::vector<std::string> t;
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j <= round % 2; ++j) t.push_back(static_cast<char>('a' + i) + text(1 + rng() % 3, 12));
    // Needles use the letters a to l; a haystack of 13 or 14 letters can also hold m and n, which
    // occur in no needle.
    sets.push_back({t, 12 + round % 3});
  }
  // keysearch_scan tests the bits 0x1000 and 0x400: the first value has both, 0x404 only the
  // second, and 0 neither, which leaves the shift loop alone.
  for (uint64_t features : {~uint64_t{0}, uint64_t{0x404}, uint64_t{0}}) {
    bv_cpu_features_override(features);
    for (const auto& [t, letters] : sets) {
      Needles n(t);
      // head_pass<32> needs more than 32 bytes left, so 33 is the shortest length that gives it a
      // step from offset 0. Without a match in 200 bytes, the 64-position pass stops at 192 and
      // the shift loop takes the last 8.
      const std::string hay = text(33 + rng() % 300, letters);
      Matches want;
      for (size_t p = 0; p < hay.size(); ++p)
        for (size_t i = 0; i < t.size(); ++i)
          if (p + t[i].size() <= hay.size() && hay.compare(p, t[i].size(), t[i]) == 0) want.emplace_back(p, i);
      for (uint32_t kind = 1; kind <= 4; ++kind) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << ", features " << features << ", hay " << hay);
        bv_scanner* s = bv_scanner_create(kind, n.blocks.data(), n.blocks.size());
        EXPECT_EQ(all(s, hay), want);
        for (uint64_t from = 0; from < hay.size(); from += 1 + rng() % 7) {
          // want is sorted by position and then needle, so its first entry at or after the offset
          // is also the lowest needle there, as find_one must answer.
          auto first = std::find_if(want.begin(), want.end(), [&](const auto& w) { return w.first >= from; });
          bv_scanner_match m{};
          const bool found = bv_scanner_find_one(s, hay.data(), hay.size(), from, &m);
          // This must be an ASSERT: going on after a false hit would dereference want.end() below.
          ASSERT_EQ(found, first != want.end()) << from;
          if (found) {
            EXPECT_EQ(std::make_pair(m.position, m.needle), *first) << from;
          }
        }
        bv_scanner_destroy(s);
      }
    }
  }
  bv_cpu_features_clear_override();
}

// 65 is the smallest count refused: Trie::walk marks its hits in an array of 64 entries indexed by
// needle.
TEST(ScannerTest, TrieKindsRefuseMoreThan64Needles) {
  bv_test_core_init();
  std::vector<std::string> t;
  for (int i = 0; i < 65; ++i) t.push_back("n" + std::to_string(i));
  Needles n(t);
  EXPECT_BV_ASSERT(bv_scanner_create(BV_SCANNER_AHOCORASICK, n.blocks.data(), 65), "Maximum support needle count exceed.");
}

}  // namespace
