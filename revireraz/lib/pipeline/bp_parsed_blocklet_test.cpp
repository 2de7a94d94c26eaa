// Parsed blocklets and the pattern matcher.
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_pattern_blocklet_matcher.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ParsedTest : public ::testing::Test {
 protected:
  // gtest runs this once before the suite's first test, so the tests share one initialisation.
  static void SetUpTestSuite() { bv_test_core_init(); }
};

// An MD5 digest is 16 bytes, which fixes the buffer size. It is computed directly with OpenSSL,
// not through the signature object that the tests exercise.
Bytes md5_of(const uint8_t* d, size_t n) {
  Bytes out(16);
  unsigned int w = 0;
  EVP_Digest(d, n, out.data(), &w, EVP_md5(), nullptr);
  return out;
}

// The standard fixes the output of mt19937 for a given seed, so each run sees the same bytes; the
// cast keeps the low eight bits of each draw.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// The consistency rules, in order: the first that holds is reported.
TEST_F(ParsedTest, ConsistencyRules) {
  // One byte is enough even for cases with a length of 4096, because init stores the pointer and
  // the check does not read through it.
  const uint8_t data[1] = {0};
  enum : uint32_t {
    C = BP_PARSED_BLOCKLET_COMPRESSED,
    M = BP_PARSED_BLOCKLET_META_DATA,
    I = BP_PARSED_BLOCKLET_INCOMPRESSIBLE,
    S = BP_PARSED_BLOCKLET_SKIPPED_FILTER,
    P = BP_PARSED_BLOCKLET_PATTERN,
    H = BP_PARSED_BLOCKLET_HOLE,
  };
  struct Case {
    uint64_t length, compressed, input, unfiltered;
    uint32_t flags, pattern;
    int32_t code;  // 0: valid
    const char* text;
  } cases[] = {
      {300, 0, 500, 0, M, 0, 0, nullptr},  // meta-data: input length is the stream's
      {300, 0, 500, 1, M, 0, 8, "Unfiltered length is incorrect."},
      {0, 0, 0, 0, P, 0, 0, nullptr},  // the parser's meta-data-only blocklet
      {4096, 0, 4096, 4096, P | H, 0, 0, nullptr},
      {100, 0, 100, 100, C, 0, 8, "Compressed length should not be zero for compressed blocklets."},
      {100, 101, 100, 100, C, 0, 8, "Compressed length is bigger than blocklet length."},
      {100, 50, 100, 100, C | I, 0, 8, "Compressed blocklet is flagged as incompressible."},
      {100, 50, 100, 100, C | P, 0, -1, "Pattern blocklets are not compressed."},
      {100, 50, 100, 100, 0, 0, 8, "Compressed length should be zero for uncompressed blocklets."},
      {100, 0, 0, 0, M | S, 0, 8, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA."},
      {100, 0, 0, 0, M | P, 0, 8, "Meta-data blocklets can't be pattern blocklets."},
      {100, 0, 99, 100, 0, 0, 8, "Input length field is incorrect."},
      {100, 0, 100, 150, S, 0, 8, "Unfiltered blocklet shouldn't contain filtered data."},
      {100, 0, 100, 150, 0, 0, 0, nullptr},  // removed meta-data inside its span
      {100, 0, 100, 100, 0, 0x41414141, 8, "Non pattern blocklet has pattern."},
  };
  const uint8_t hash[16] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "valid");
    bp_parsed_blocklet b;
    error_stack* es = bp_parsed_blocklet_init(&b, data, c.length, c.compressed, c.input, c.unfiltered, c.flags, 0,
                                              c.pattern, hash, 16);
    if (c.code == 0) {
      EXPECT_EQ(es, nullptr);
      continue;
    }
    // Has to be an ASSERT, since the lines below read from the stack.
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(errstack_code(es), c.code);
    EXPECT_STREQ(errstack_line(es, 0), c.text);
    EXPECT_STREQ(errstack_line(es, 1), "Parsed blocklet structure is invalid.");
    errstack_destroy(es);
  }
}

// A hash width from a peer above 32 is an error, not a write past the
// record.
TEST_F(ParsedTest, WideHashIsRefused) {
  bp_parsed_blocklet b;
  // A nonzero fill makes stray writes visible, including writes of zero.
  std::memset(&b, 0x33, sizeof b);
  const bp_parsed_blocklet before = b;
  // Longer than the width passed below, so even a copy of 33 bytes would stay inside the vector.
  const Bytes hash(64, 7);
  // 33 is the first width over the limit, and the other fields agree with each other, so the width
  // alone can cause the error.
  error_stack* es = bp_parsed_blocklet_init(&b, hash.data(), 10, 0, 10, 10, 0, 0, 0, hash.data(), 33);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 8);
  errstack_destroy(es);
  EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
  // The width is valid this time and the input length is 9 against a length of 10, so the stop
  // comes from the consistency check by way of set.
  EXPECT_BV_ASSERT(bp_parsed_blocklet_set(&b, hash.data(), 10, 0, 9, 10, 0, 0, 0, hash.data(), 16),
                   "Input length field is incorrect.");
}

// Gives compress its two ropes: work has exactly the required minimum of length + 4, and out
// leaves 60 bytes beyond that for the header. A blocklet compressed into out must not be used once
// this object is gone.
struct Buffers {
  explicit Buffers(uint64_t length) : work(rope_create(length + 4)), out(rope_create(length + 64)) {}
  ~Buffers() {
    rope_destroy(work);
    rope_destroy(out);
  }
  rope* work;
  rope* out;
};

TEST_F(ParsedTest, CompressVerifyAndCompare) {
  Bytes text(4096);
  // The literal has 22 characters before its terminator, so the index repeats the phrase without
  // ever picking up the null byte.
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("compressible blocklet "[i % 22]);
  Bytes hash = md5_of(text.data(), text.size());
  bp_parsed_blocklet b;
  ASSERT_EQ(bp_parsed_blocklet_init(&b, text.data(), 4096, 0, 4096, 4096, 0, 0, 0, hash.data(), 16), nullptr);
  // Declared at test scope because b.data points into buffers.out after compression and is read
  // until the compressed checks are done.
  Buffers buffers(4096);
  ASSERT_EQ(bp_parsed_blocklet_compress(&b, 2, 2, buffers.work, buffers.out), nullptr);  // gzip
  ASSERT_TRUE(b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
  // The flag and the compressed length must change together, or the record would now contradict
  // itself.
  EXPECT_EQ(bp_parsed_blocklet_check(&b), nullptr);
  // The block decompresses to a 4-byte little-endian length and the data.
  Bytes plain(4100);
  uint64_t got = 0;
  ASSERT_EQ(bv_decompress(b.data, b.compressed_length, plain.data(), plain.size(), &got), nullptr);
  ASSERT_EQ(got, 4100u);
  // 4096 is 0x1000, so the second byte is 0x10 and the others are zero.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), (Bytes{0x00, 0x10, 0x00, 0x00}));
  EXPECT_TRUE(std::equal(text.begin(), text.end(), plain.begin() + 4));

  bv_signature* sig = signature_create(SIG_MD5);
  // Without data_check only the block is checked; with it the data is also decompressed and
  // hashed. The signature object is shared by the later calls too, which relies on verify
  // resetting it.
  for (bool data_check : {false, true}) {
    bool match = false;
    ASSERT_EQ(bp_parsed_blocklet_verify_hash(nullptr, &b, sig, data_check, &match), nullptr);
    EXPECT_TRUE(match);
  }
  bool equal = false;
  ASSERT_EQ(bp_parsed_blocklet_compare_data(&b, text.data(), &equal), nullptr);
  EXPECT_TRUE(equal);
  // A changed byte after compression: the check still passes the block,
  // the data check and the comparison do not.
  bp_parsed_blocklet* bad = bp_parsed_blocklet_corrupt_compressed(&b, true);
  // Starts as true so that the false expected below must have been written by the call; equal is
  // likewise still true from the comparison above.
  bool match = true;
  ASSERT_EQ(bp_parsed_blocklet_verify_hash(nullptr, bad, sig, true, &match), nullptr);
  EXPECT_FALSE(match);
  ASSERT_EQ(bp_parsed_blocklet_compare_data(bad, text.data(), &equal), nullptr);
  EXPECT_FALSE(equal);
  bp_parsed_blocklet_free_copy(bad);
  // A damaged body fails the block check.
  bad = bp_parsed_blocklet_corrupt_compressed(&b, false);
  // With data_check off, the block check alone has to find the damage, and it reports an error
  // stack instead of a false match.
  error_stack* es = bp_parsed_blocklet_verify_hash(nullptr, bad, sig, false, &match);
  // An EXPECT lets the test go on to free the copy and the signature even when this fails.
  EXPECT_NE(es, nullptr);
  if (es != nullptr) errstack_destroy(es);
  bp_parsed_blocklet_free_copy(bad);

  // Plain data: a changed byte is no match.
  bp_parsed_blocklet p;
  ASSERT_EQ(bp_parsed_blocklet_init(&p, text.data(), 4096, 0, 4096, 4096, 0, 0, 0, hash.data(), 16), nullptr);
  // Plain data is hashed even with data_check false, because the flag matters only for compressed
  // blocklets.
  ASSERT_EQ(bp_parsed_blocklet_verify_hash(nullptr, &p, sig, false, &match), nullptr);
  EXPECT_TRUE(match);
  // The first byte goes from 'c' to 'd' while the copy keeps the old hash, so the two no longer
  // agree.
  bad = bp_parsed_blocklet_corrupt_data(&p);
  ASSERT_EQ(bp_parsed_blocklet_verify_hash(nullptr, bad, sig, false, &match), nullptr);
  EXPECT_FALSE(match);
  bp_parsed_blocklet_free_copy(bad);
  signature_destroy(sig);
}

// Random bytes grow when compressed; a blocklet no longer than the header
// never becomes compressed.
TEST_F(ParsedTest, IncompressibleBlocklets) {
  for (uint64_t n : {4096u, 32u, 10u}) {
    // Only the long case is random. The short ones are zeros, so it is their size and not their
    // content that keeps them uncompressed.
    Bytes d = n == 4096 ? random_bytes(n, 1) : Bytes(n, 0);
    // Init looks only at the hash's width and compress does not read the hash, so it need not
    // belong to the data.
    Bytes hash(16);
    bp_parsed_blocklet b;
    ASSERT_EQ(bp_parsed_blocklet_init(&b, d.data(), n, 0, n, n, 0, 0, 0, hash.data(), 16), nullptr);
    Buffers buffers(n);
    ASSERT_EQ(bp_parsed_blocklet_compress(&b, 2, 2, buffers.work, buffers.out), nullptr);
    // Comparing the whole flags word also proves that COMPRESSED was not set.
    EXPECT_EQ(b.flags, BP_PARSED_BLOCKLET_INCOMPRESSIBLE) << n;
    EXPECT_EQ(b.data, d.data());
  }
  Bytes d(100, 0), hash(16);
  bp_parsed_blocklet b;
  ASSERT_EQ(bp_parsed_blocklet_init(&b, d.data(), 100, 0, 100, 100, 0, 0, 0, hash.data(), 16), nullptr);
  // 100 bytes of data need 104 in the working rope. That rope is checked before the output rope,
  // so its message is the one expected.
  rope* small = rope_create(50);
  rope* out = rope_create(200);
  EXPECT_BV_ASSERT((void)bp_parsed_blocklet_compress(&b, 2, 2, small, out), "Insufficient working buffer.");
  rope_destroy(small);
  rope_destroy(out);
}

TEST_F(ParsedTest, EntryFlagsAndHashWord) {
  EXPECT_EQ(bp_parsed_blocklet_entry_flags(BP_PARSED_BLOCKLET_META_DATA), BP_BLOB_BLOCKLET_META_DATA);
  EXPECT_EQ(bp_parsed_blocklet_entry_flags(BP_PARSED_BLOCKLET_PATTERN | BP_PARSED_BLOCKLET_HOLE),
            BP_BLOB_BLOCKLET_PATTERN | BP_BLOB_BLOCKLET_HOLE);
  // Neither flag has a counterpart in a stored entry, so nothing is left.
  EXPECT_EQ(bp_parsed_blocklet_entry_flags(BP_PARSED_BLOCKLET_COLLIDED | BP_PARSED_BLOCKLET_COMPRESSED), 0);
  // The ninth byte lies outside the 8-byte word and must not affect it.
  const uint8_t hash[16] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 9};
  bp_parsed_blocklet b;
  ASSERT_EQ(bp_parsed_blocklet_init(&b, hash, 16, 0, 16, 16, 0, 0, 0, hash, 16), nullptr);
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(16, false);
  bp_blob_blocklet_list_append(list, 0, hash, 16, 5, 0, 16, 16, 0);
  bp_blob_blocklet* entry = bp_blob_blocklet_create_for_list(list);
  bp_blob_blocklet_list_get_entry(list, 0, entry);
  EXPECT_TRUE(bp_parsed_blocklet_same_hash_word(&b, entry));
  // Comparing with a literal fixes the byte order itself; the check above would also pass if both
  // sides were wrong in the same way.
  EXPECT_EQ(bp_blob_blocklet_get_hash_word(entry), 0x8070605040302010u);
  bp_blob_blocklet_destroy(entry);
  bp_blob_blocklet_list_destroy(list);
}

// ---- Pattern blocklets ----

TEST_F(ParsedTest, PatternMatcher) {
  bp_pattern_blocklet_matcher* m = bp_pattern_blocklet_matcher_create(8192, SIG_MD5);
  Bytes zeros(8192, 0), as(8192, 'A');
  // A starting value that is no expected result shows that the zero pattern is really written, not
  // left over.
  uint32_t pattern = 99;
  EXPECT_TRUE(bp_pattern_blocklet_matcher_match(m, md5_of(zeros.data(), 8192).data(), 16, zeros.data(), 8192, true,
                                                &pattern));
  EXPECT_EQ(pattern, 0u);
  EXPECT_TRUE(
      bp_pattern_blocklet_matcher_match(m, md5_of(as.data(), 8192).data(), 16, as.data(), 8192, true, &pattern));
  // 'A' is 0x41, repeated in all four bytes.
  EXPECT_EQ(pattern, 0x41414141u);
  // One byte short of the matcher's 8192: the hash is right for these bytes, yet it is no match,
  // and the pattern left from the previous call goes back to 0.
  EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, md5_of(zeros.data(), 8191).data(), 16, zeros.data(), 8191, true,
                                                 &pattern));
  EXPECT_EQ(pattern, 0u);
  // A blocklet whose hash collides with a pattern's (here: given as such)
  // and whose first byte agrees is a pattern unless every byte is checked.
  Bytes mostly(8192, 'A');
  // Far behind the first byte, so that only a check of the whole blocklet can notice it.
  mostly[5000] = 'B';
  const Bytes a_hash = md5_of(as.data(), 8192);
  EXPECT_TRUE(bp_pattern_blocklet_matcher_match(m, a_hash.data(), 16, mostly.data(), 8192, false, &pattern));
  EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, a_hash.data(), 16, mostly.data(), 8192, true, &pattern));
  // The matcher was created for MD5, whose hashes are 16 bytes, so a width of 20 is a caller's
  // mistake and stops instead of returning false.
  EXPECT_BV_ASSERT(bp_pattern_blocklet_matcher_match(m, a_hash.data(), 20, as.data(), 8192, true, &pattern),
                   "Unexpected blocklet hash length.");
  bp_pattern_blocklet_matcher_destroy(m);
}

}  // namespace
