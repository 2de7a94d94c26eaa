// BLOB tags and blocklet hashes: their forms as hand-written bytes.
#include "revireraz/lib/pipeline/bp_blob_tag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blocklet_hash.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SetUpTestSuite runs once, before the first test of the suite, so the tests share one initialised
// core and must not depend on each other's tags.
class TagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

// Two characters a byte and the terminator: the widest tag, 32 bytes, fills all 65.
std::string hex(const bp_blob_tag* t) {
  char text[65];
  bp_blob_tag_to_hex(t, text);
  return text;
}

// The buffer is exactly as long as the reported length, so the check on written also proves that
// the length function and the serialiser agree.
Bytes serialised(const bp_blob_tag* t) {
  Bytes out(bp_blob_tag_get_serialised_length(t));
  uint64_t written = 0;
  bp_blob_tag_serialise(t, out.data(), out.size(), &written);
  EXPECT_EQ(written, out.size());
  return out;
}

TEST_F(TagTest, Forms) {
  const uint8_t bytes[4] = {0x01, 0xAB, 0x00, 0xFF};
  bp_blob_tag* t = bp_blob_tag_create(bytes, 4);
  EXPECT_EQ(hex(t), "01AB00FF");
  // The form is one width byte, then the tag's bytes: a 4-byte tag takes 5.
  EXPECT_EQ(serialised(t), (Bytes{0x04, 0x01, 0xAB, 0x00, 0xFF}));
  bp_blob_tag back;
  uint64_t consumed = 0;
  // The trailing 0x99 belongs to whatever follows the record. The reader must stop where the width
  // byte says, so it consumes 5 of the 6 bytes.
  const Bytes wire = {0x04, 0x01, 0xAB, 0x00, 0xFF, 0x99};
  ASSERT_EQ(bp_blob_tag_deserialise(&back, wire.data(), wire.size(), &consumed), nullptr);
  EXPECT_EQ(consumed, 5u);
  EXPECT_TRUE(bp_blob_tag_equal(&back, t));
  // A tag on the stack is only deinitialised; those from create or copy are released with destroy.
  bp_blob_tag_deinit(&back);
  // Width 0: one byte serialised, empty text, equal only to width 0.
  bp_blob_tag* empty = bp_blob_tag_create(nullptr, 0);
  EXPECT_EQ(serialised(empty), Bytes{0x00});
  EXPECT_EQ(hex(empty), "");
  EXPECT_FALSE(bp_blob_tag_equal(empty, t));
  bp_blob_tag* also_empty = bp_blob_tag_copy(empty);
  EXPECT_TRUE(bp_blob_tag_equal(empty, also_empty));
  bp_blob_tag_destroy(also_empty);
  bp_blob_tag_destroy(empty);
  bp_blob_tag_destroy(t);
}

TEST_F(TagTest, EqualityAndOrder) {
  const uint8_t a[3] = {0x00, 0x01, 0x02};
  // Both tags start with 00 01, so only the width tells them apart.
  bp_blob_tag* two = bp_blob_tag_create(a, 2);
  bp_blob_tag* three = bp_blob_tag_create(a, 3);
  EXPECT_FALSE(bp_blob_tag_equal(two, three));
  bp_blob_tag_destroy(two);
  bp_blob_tag_destroy(three);
  // The two values straddle the sign bit: compared as signed chars, 0x80 would be -128 and sort
  // below 0x7F. The order must be that of unsigned bytes.
  const uint8_t lo[1] = {0x7F}, hi[1] = {0x80};
  EXPECT_EQ(bp_blob_tag_bytes_compare(hi, lo, 1), 1);
  EXPECT_EQ(bp_blob_tag_bytes_compare(lo, hi, 1), -1);
  EXPECT_TRUE(bp_blob_tag_bytes_equal(lo, lo, 1));
}

TEST_F(TagTest, SetToANarrowerWidthZeroesTheRest) {
  // No byte of the old value is zero, so a byte left over at 16 to 19 would show.
  Bytes twenty(20, 0xEE);
  bp_blob_tag* t = bp_blob_tag_create(twenty.data(), 20);
  Bytes sixteen(16, 0x11);
  bp_blob_tag_set(t, sixteen.data(), 16);
  const uint8_t* b = bp_blob_tag_get_bytes(t);
  for (int i = 16; i < 20; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(bp_blob_tag_get_length(t), 16u);
  EXPECT_BV_ASSERT(bp_blob_tag_set(t, nullptr, 33), "BLOB tag width larger than the maximum tag width.");
  bp_blob_tag_destroy(t);
}

// A short buffer and a width no record can hold are errors that write
// nothing.
TEST_F(TagTest, DeserialiseRefusals) {
  bp_blob_tag t;
  // The tag is deliberately not initialised: a known pattern over the whole struct lets memcmp
  // find any write, whichever field it hits.
  std::memset(&t, 0x5A, sizeof t);
  const bp_blob_tag before = t;
  uint64_t consumed = 77;
  // In the first case width 4 needs 5 bytes and gets 4; in the second even the width byte is
  // absent. The last two buffers are long enough for the widths they claim (33 needs 34 of 40
  // bytes, 255 needs 256 of 300), so it is the width itself that is refused. A null line means
  // that only the code is compared.
  struct Case {
    Bytes wire;
    int32_t code;
    const char* line;
  } cases[] = {
      {{0x04, 1, 2, 3}, -1, "Buffer length is too small."},
      {{}, -1, "Buffer length is too small."},
      {Bytes(40, 33), 8, nullptr},
      {Bytes(300, 0xFF), 8, nullptr},
  };
  for (const auto& c : cases) {
    error_stack* es = bp_blob_tag_deserialise(&t, c.wire.data(), c.wire.size(), &consumed);
    // An assertion, not an expectation: the calls below need an error stack to read.
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(errstack_code(es), c.code);
    if (c.line != nullptr) {
      EXPECT_STREQ(errstack_line(es, 0), "Internal reference #0BF1BD20.");
      EXPECT_STREQ(errstack_line(es, 1), c.line);
    }
    errstack_destroy(es);
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);
    EXPECT_EQ(consumed, 77u);
  }
}

TEST_F(TagTest, TextLengthAgainstAStore) {
  bp_settings_t* settings = bp_settings_create();
  bp_settings_set_int(settings, 7, 2);  // Sequence tags: 16 bytes
  Bytes twenty(20, 1);
  bp_blob_tag* t = bp_blob_tag_create(twenty.data(), 20);
  // 20 bytes make 40 characters of text, while the store's 16-byte tags make 32.
  error_stack* es = bp_tag_check_text_length(t, settings);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 10000);
  EXPECT_STREQ(errstack_line(es, 1), "Expecting 32 characters, got 40.");
  errstack_destroy(es);
  bp_blob_tag_set(t, twenty.data(), 16);
  EXPECT_EQ(bp_tag_check_text_length(t, settings), nullptr);
  bp_blob_tag_destroy(t);
  bp_settings_destroy(settings);
}

TEST_F(TagTest, MisuseStops) {
  EXPECT_BV_ASSERT(bp_blob_tag_check(nullptr), "Tag is NULL.");
  bp_blob_tag t;
  bp_blob_tag_init(&t, nullptr, 8);
  bp_blob_tag_deinit(&t);
  EXPECT_EQ(t.start_magic, BP_BLOB_TAG_DEAD_START);
  EXPECT_BV_ASSERT(bp_blob_tag_get_length(&t), "Incorrect starting magic number.");
  // Reviving only the start mark lets the check get as far as the end mark, which shows that
  // deinit spoils both and that the start is tested first.
  t.start_magic = BP_BLOB_TAG_MAGIC_START;
  EXPECT_BV_ASSERT(bp_blob_tag_get_length(&t), "Incorrect end magic number.");
  EXPECT_BV_ASSERT(bp_blob_tag_init(&t, nullptr, 33), "BLOB tag larger than maximum BLOB tag width.");
  bp_blob_tag_init(&t, nullptr, 4);
  // One byte short: a 4-byte tag serialises to 5 with its width byte.
  uint8_t out[4];
  uint64_t written = 0;
  EXPECT_BV_ASSERT(bp_blob_tag_serialise(&t, out, 4, &written), "Unexpected serialised length.");
}

// ---- Blocklet hashes: the same forms, their own texts ----

TEST_F(TagTest, BlockletHash) {
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  bp_blocklet_hash* h = bp_blocklet_hash_create(bytes, 16);
  Bytes out(17);
  uint64_t written = 0;
  bp_blocklet_hash_serialise(h, out.data(), out.size(), &written);
  const Bytes expected = {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(out, expected);
  // The word is the first 8 bytes in the processor's order (little-endian here).
  EXPECT_EQ(bp_blocklet_hash_get_word(h), 0x0807060504030201u);
  // init zeroes all 32 bytes, so a narrower copy leaves no stale bytes.
  bp_blocklet_hash_set(h, bytes, 4);
  for (int i = 4; i < 32; ++i) EXPECT_EQ(h->bytes[i], 0) << i;

  bp_blocklet_hash back;
  std::memset(&back, 0x5A, sizeof back);
  uint64_t consumed = 0;
  // Width 16 needs 17 bytes and only 16 are offered.
  error_stack* es = bp_blocklet_hash_deserialise(&back, out.data(), 16, &consumed);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), -1);
  EXPECT_STREQ(errstack_line(es, 0), "Internal reference #79EC6EB3.");
  EXPECT_STREQ(errstack_line(es, 1),
               "Given buffer is too small for deserialized blocklet object, need to increase buffer size.");
  errstack_destroy(es);
  // Still the fill pattern, so the refused read left the width alone.
  EXPECT_EQ(back.width, 0x5A5A5A5A5A5A5A5Au);
  // Each byte is 40, so the width reads as 40. The 60 bytes would hold such a record, which leaves
  // the width as the only reason to refuse.
  Bytes wide(60, 40);
  es = bp_blocklet_hash_deserialise(&back, wide.data(), wide.size(), &consumed);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 8);
  errstack_destroy(es);
  ASSERT_EQ(bp_blocklet_hash_deserialise(&back, out.data(), out.size(), &consumed), nullptr);
  EXPECT_EQ(consumed, 17u);
  bp_blocklet_hash* full = bp_blocklet_hash_create(bytes, 16);
  EXPECT_TRUE(bp_blocklet_hash_equal(&back, full));
  // h was cut to 4 bytes above, so it differs from the full hash although those 4 bytes match.
  EXPECT_FALSE(bp_blocklet_hash_equal(h, full));
  bp_blocklet_hash_destroy(full);
  bp_blocklet_hash_deinit(&back);
  EXPECT_BV_ASSERT(bp_blocklet_hash_width(&back), "Incorrect starting magic number.");
  EXPECT_BV_ASSERT(bp_blocklet_hash_check(nullptr), "Blocklet hash is NULL.");
  EXPECT_BV_ASSERT(bp_blocklet_hash_set(h, nullptr, 33), "Blocklet hash width larger than maximum hash width.");
  bp_blocklet_hash_destroy(h);
}

// `openssl enc` (CBC, zero IV, no padding) over data: the reference cipher.
Bytes openssl_enc(const std::string& cipher, const Bytes& key, const Bytes& data, bool decrypt) {
  // mkstemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char path[] = "/tmp/bp_tag_encXXXXXX";
  const int fd = mkstemp(path);
  // Failures yield an empty or short result; the caller's size check turns that into a test
  // failure.
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), f);
  // Closing flushes the data and closes fd too; it must happen before the command opens the file.
  fclose(f);
  std::string key_hex;
  for (uint8_t b : key) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    key_hex += two;
  }
  // Without padding the output is as long as the input, which must therefore be a multiple of the
  // 16-byte block.
  const std::string command = std::string("openssl enc ") + (decrypt ? "-d " : "") + "-" + cipher +
                              " -nopad -K " + key_hex + " -iv 00000000000000000000000000000000 -in " + path;
  Bytes out;
  if (FILE* p = popen(command.c_str(), "r")) {
    // An int, so that a 0xFF byte of cipher text is not taken for EOF.
    int c;
    while ((c = fgetc(p)) != EOF) out.push_back(static_cast<uint8_t>(c));
    pclose(p);
  }
  std::remove(path);
  return out;
}

// Bytes counting up from the given value, modulo 256: counting(16, 0x10) is 10 to 1F in hex.
Bytes counting(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// Two stages, each continuing its own chain: AES-128 then AES-256 over a
// 32-byte and a 16-byte tag, equal to the openssl command run twice; the
// decrypting pair in the other order gives the tag back.
TEST_F(TagTest, EncryptIsTwoCipherStages) {
  const Bytes key128 = counting(16, 0x10), key256 = counting(32, 0x40);
  // Width 32 is two cipher blocks, so the second depends on the first through the chain; width 16
  // is a single block.
  for (size_t width : {32u, 16u}) {
    SCOPED_TRACE(width);
    const Bytes tag = counting(width, 0xA0);
    const Bytes expected = openssl_enc("aes-256-cbc", key256, openssl_enc("aes-128-cbc", key128, tag, false), false);
    ASSERT_EQ(expected.size(), width) << "openssl command missing?";
    bv_encryption* first = bv_encryption_create(BV_CIPHER_AES128_CBC, BV_CIPHER_ENCRYPT, key128.data(), 16);
    bv_encryption* second = bv_encryption_create(BV_CIPHER_AES256_CBC, BV_CIPHER_ENCRYPT, key256.data(), 32);
    // Longer than either tag and prefilled, so that a write just past the result would be seen.
    Bytes out(40, 0xEE);
    uint64_t n = 0;
    bp_blob_tag_encrypt(tag.data(), width, first, second, out.data(), out.size(), &n);
    EXPECT_EQ(n, width);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(width)), expected);
    EXPECT_EQ(out[width], 0xEE);
    bv_encryption_destroy(first);
    bv_encryption_destroy(second);

    // The AES-256 stage was applied last and so has to be undone first. Direction is fixed when an
    // object is created, hence the new pair.
    bv_encryption* undo256 = bv_encryption_create(BV_CIPHER_AES256_CBC, BV_CIPHER_DECRYPT, key256.data(), 32);
    bv_encryption* undo128 = bv_encryption_create(BV_CIPHER_AES128_CBC, BV_CIPHER_DECRYPT, key128.data(), 16);
    Bytes back(width);
    bp_blob_tag_encrypt(expected.data(), width, undo256, undo128, back.data(), back.size(), &n);
    EXPECT_EQ(back, tag);
    bv_encryption_destroy(undo256);
    bv_encryption_destroy(undo128);
  }
}

TEST_F(TagTest, EncryptMisuseStops) {
  // 48 bytes are three whole blocks, so the tag breaks only the 32-byte limit and not the block
  // size.
  const Bytes key = counting(32, 1), tag = counting(48, 2);
  bv_encryption* enc = bv_encryption_create(BV_CIPHER_AES256_CBC, BV_CIPHER_ENCRYPT, key.data(), 32);
  // Same cipher and key as enc: the direction is the only mismatch.
  bv_encryption* dec = bv_encryption_create(BV_CIPHER_AES256_CBC, BV_CIPHER_DECRYPT, key.data(), 32);
  Bytes out(64);
  uint64_t n = 0;
  EXPECT_BV_ASSERT(bp_blob_tag_encrypt(tag.data(), 16, enc, dec, out.data(), out.size(), &n),
                   "Encrypt objects are in different crypt action.");
  // Passing enc for both stages satisfies the direction check, which leaves the width to be
  // refused.
  EXPECT_BV_ASSERT(bp_blob_tag_encrypt(tag.data(), 48, enc, enc, out.data(), out.size(), &n),
                   "BLOB tag larger than maximum BLOB tag width.");
  bv_encryption_destroy(enc);
  bv_encryption_destroy(dec);
}

}  // namespace
