/*
 * Tests three ways of storing a bitmap: run lengths (RLC), a sparse gap code (Varnel) and the
 * plain bytes. Fixed codes pin the formats, round trips and damaged codes exercise the decoders,
 * and bit operations on a coded rope are compared with compressing an equally changed plain bitmap
 * from scratch. Bit 0 is the highest bit of byte 0 throughout. The random generators have fixed
 * seeds, so a failure repeats.
 */
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/cf_null.h"
#include "lib_brisvane_c/cf_rlc.h"
#include "lib_brisvane_c/cf_varnel.h"
#include "lib_brisvane_c/rope.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class BitmapCoders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bv_test_core_init(); }
};

// Compresses into a buffer of twice the bitmap plus 16 bytes, 18 for a one-byte bitmap, then cuts
// it to the length reported.
Bytes rlc_code(const Bytes& bitmap)
{
    Bytes out(bitmap.size() * 2 + 16);
    uint64_t n = 0;
    EXPECT_TRUE(cf_rlc_bitmap_compress(bitmap.data(), bitmap.size(), out.data(), out.size(), &n));
    out.resize(n);
    return out;
}

rope* rope_of(const Bytes& b) { return rope_create_from_bytes(b.data(), b.size()); }

Bytes bytes_of(const rope* r)
{
    auto p = reinterpret_cast<const uint8_t*>(rope_data_const(r));
    return Bytes(p, p + rope_length(r));
}

// Sets each bit with a chance of about one in every; a larger value gives a sparser bitmap.
Bytes sparse_bitmap(size_t bytes, int every, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(bytes, 0);
    for (size_t bit = 0; bit < bytes * 8; ++bit)
        if (rng() % every == 0)
            b[bit / 8] |= uint8_t(0x80u >> (bit % 8));
    return b;
}

TEST_F(BitmapCoders, RlcGoldenCodes)
{
    struct Case {
        Bytes bitmap;
        Bytes code;
    };
    // A code lists the runs of zero bits, with a one bit implied between two runs: 0x10 is 3
    // zeros, a one, 4 zeros. Longer runs follow a prefix in big-endian order: 4096 zero bytes are
    // 32768 = 0x8000 bits after 0xFE, and 8193 bytes are 65544 = 0x00010008 bits after 0xFF.
    const Case cases[] = {
        {{0x80}, {0x00, 0x07}},
        {{0x01}, {0x07, 0x00}},
        {{0x00}, {0x08}},
        {{0x10}, {0x03, 0x04}},
        {Bytes(4096, 0), {0xFE, 0x80, 0x00}},
        {Bytes(8192 + 1, 0), {0xFF, 0x00, 0x01, 0x00, 0x08}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rlc_code(c.bitmap), c.code);
        // The 0xCC fill shows that the decoder writes the zero bytes too.
        Bytes back(c.bitmap.size(), 0xCC);
        EXPECT_TRUE(cf_rlc_bitmap_decompress(c.code.data(), c.code.size(), back.data(), back.size()));
        EXPECT_EQ(back, c.bitmap);
    }
    // The last byte of the capacity is never used.
    uint8_t out[2];
    // Starts at a value other than zero, so the check below proves that a failed call resets it.
    uint64_t n = 9;
    uint8_t b80 = 0x80;
    EXPECT_FALSE(cf_rlc_bitmap_compress(&b80, 1, out, 2, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(cf_rlc_bitmap_compress(&b80, 0, out, 2, &n));
}

TEST_F(BitmapCoders, RlcRejectsBadCodes)
{
    // A run must use its shortest form, and the runs plus the implied ones must add up to whole
    // bytes: {0x00, 0x0E} is 0 + 1 + 14 = 15 bits.
    const Bytes bad[] = {
        {},                       // empty
        {0xFE, 0x00, 0x10},       // 16 in the long form
        {0xFF, 0x00, 0x00, 0x01, 0x00}, // 256 in the four-byte form
        {0xFE, 0x01},             // truncated
        {0x07},                   // seven bits: not whole bytes
        {0x00, 0x0E},             // 15 bits
    };
    for (const auto& code : bad) {
        uint8_t out[8];
        EXPECT_FALSE(cf_rlc_bitmap_decompress(code.data(), code.size(), out, sizeof out)) << code.size();
    }
    uint8_t one[1];
    Bytes two_bytes = {0x00, 0x0E}; // 16 bits
    EXPECT_FALSE(cf_rlc_bitmap_decompress(two_bytes.data(), two_bytes.size(), one, 1));
}

TEST_F(BitmapCoders, RlcBitOperationsOnTheCode)
{
    rope* code = rope_of({0x08}); // the code of 0x00
    // Setting bit 3 splits the run of 8 into 3 and 4 around the new one bit. The result is the
    // bit's former value, so the second call returns 1 and changes nothing.
    EXPECT_EQ(cf_rlc_bitmap_set_bit(code, 3), 0);
    EXPECT_EQ(bytes_of(code), (Bytes{0x03, 0x04}));
    EXPECT_EQ(cf_rlc_bitmap_set_bit(code, 3), 1);
    EXPECT_TRUE(cf_rlc_bitmap_get_bit(code, 3));
    EXPECT_FALSE(cf_rlc_bitmap_get_bit(code, 4));
    EXPECT_BV_ASSERT((void)cf_rlc_bitmap_get_bit(code, 8), "Error accessing bit.");
    rope_destroy(code);

    // Random set-bit sequences agree with compressing the plain bitmap.
    std::mt19937 rng(3);
    // 2400 zero bits start as one run in the 0xFE form; the random bits break it into ever shorter
    // runs, so the edits also cross between the long and the one-byte form.
    Bytes plain(300, 0);
    code = rope_of(rlc_code(plain));
    for (int i = 0; i < 200; ++i) {
        uint64_t bit = rng() % (plain.size() * 8);
        bool was = plain[bit / 8] & (0x80u >> (bit % 8));
        plain[bit / 8] |= uint8_t(0x80u >> (bit % 8));
        EXPECT_EQ(cf_rlc_bitmap_set_bit(code, bit), was ? 1 : 0);
        ASSERT_EQ(bytes_of(code), rlc_code(plain)) << i;
    }
    rope_destroy(code);
}

TEST_F(BitmapCoders, VarnelGoldenCode)
{
    Bytes bitmap = {0, 0, 0, 0x01}; // only bit 31
    EXPECT_EQ(cf_varnel_parameter(1, 32), 4);
    Bytes out(40);
    uint64_t n = 0;
    ASSERT_TRUE(cf_varnel_bitmap_compress(bitmap.data(), bitmap.size(), out.data(), out.size(), &n));
    out.resize(n);
    // Four big-endian words lead: 134 coded bits, 32 bitmap bits, 1 set bit, parameter 4. The gap
    // 31 is 1 x 16 + 15, coded as 01 for the quotient and 1111 for the low four bits. That makes
    // 128 + 6 = 134 bits, and two zero bits pad the last byte to 0x7C.
    Bytes expected = {0, 0, 0, 134, 0, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0, 4, 0x7C};
    EXPECT_EQ(out, expected);
    // A code longer than its bitmap is refused by the reader's sanity checks.
    uint8_t back[4];
    EXPECT_FALSE(cf_varnel_bitmap_decompress(out.data(), out.size(), back, 4));
    // Too small a capacity, too dense a bitmap, nothing to code.
    EXPECT_FALSE(cf_varnel_bitmap_compress(bitmap.data(), bitmap.size(), out.data(), 15, &n));
    Bytes dense(64, 0xFF);
    Bytes big(200);
    EXPECT_FALSE(cf_varnel_bitmap_compress(dense.data(), dense.size(), big.data(), big.size(), &n));
    EXPECT_FALSE(cf_varnel_bitmap_compress(dense.data(), 0, big.data(), big.size(), &n));
}

TEST_F(BitmapCoders, VarnelRoundTripsAndRejects)
{
    // Of 32768 bits, roughly 655, 66 and 7 are set, which gives gaps of very different sizes.
    for (int every : {50, 500, 5000}) {
        Bytes bitmap = sparse_bitmap(4096, every, uint32_t(every));
        Bytes code(4096);
        uint64_t n = 0;
        ASSERT_TRUE(cf_varnel_bitmap_compress(bitmap.data(), bitmap.size(), code.data(), code.size(), &n));
        code.resize(n);
        Bytes back(4096, 0xAB);
        ASSERT_TRUE(cf_varnel_bitmap_decompress(code.data(), code.size(), back.data(), back.size()));
        EXPECT_EQ(back, bitmap);
        // The decoder writes N / 8 bytes: a smaller capacity is refused.
        Bytes small(4095);
        EXPECT_FALSE(cf_varnel_bitmap_decompress(code.data(), code.size(), small.data(), small.size()));
        // A code whose first field disagrees with its length.
        Bytes wrong = code;
        // Flipping this bit moves the coded length by 64 bits, so it no longer fits the number of
        // bytes.
        wrong[3] ^= 0x40;
        EXPECT_FALSE(cf_varnel_bitmap_decompress(wrong.data(), wrong.size(), back.data(), back.size()));
        Bytes cut(code.begin(), code.end() - 1);
        EXPECT_FALSE(cf_varnel_bitmap_decompress(cut.data(), cut.size(), back.data(), back.size()));
    }
    // One byte less than the 16-byte header.
    uint8_t fifteen[15] = {};
    uint8_t out[8];
    EXPECT_FALSE(cf_varnel_bitmap_decompress(fifteen, 15, out, 8));
    // A damaged header whose bitmap length is not whole bytes: bit 200 of a
    // 201-bit bitmap needs 26 bytes, not 25.
    // Coded length 160: the header, then gap 200 with k = 31 (a one bit and
    // 31 low bits of 0b11001000, least significant first).
    Bytes odd = {0, 0, 0, 160, 0, 0, 0, 201, 0, 0, 0, 1, 0, 0, 0, 31, 0, 0, 0, 0};
    // The leading one ends an empty quotient; the rest are the low bits of 200, and the higher
    // ones stay zero. The ninth bit lands in byte 17.
    Bytes bits = {1, 0, 0, 0, 1, 0, 0, 1, 1};
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            odd[16 + i / 8] |= uint8_t(0x80u >> (i % 8));
    std::vector<uint8_t> exact(25);
    EXPECT_FALSE(cf_varnel_bitmap_decompress(odd.data(), odd.size(), exact.data(), exact.size()));
    std::vector<uint8_t> enough(26);
    EXPECT_TRUE(cf_varnel_bitmap_decompress(odd.data(), odd.size(), enough.data(), enough.size()));
    EXPECT_EQ(enough[25], 0x80);
}

TEST_F(BitmapCoders, VarnelBitOperationsOnTheCode)
{
    Bytes plain = sparse_bitmap(2048, 2000, 11);
    Bytes code(2048);
    uint64_t n = 0;
    ASSERT_TRUE(cf_varnel_bitmap_compress(plain.data(), plain.size(), code.data(), code.size(), &n));
    code.resize(n);
    rope* r = rope_of(code);
    std::mt19937 rng(4);
    for (int i = 0; i < 60; ++i) {
        uint64_t bit = rng() % (plain.size() * 8);
        bool was = plain[bit / 8] & (0x80u >> (bit % 8));
        EXPECT_EQ(cf_varnel_bitmap_get_bit(r, bit), was);
        plain[bit / 8] |= uint8_t(0x80u >> (bit % 8));
        // The snapshot proves that setting a bit which is already set leaves the rope untouched.
        Bytes before = bytes_of(r);
        EXPECT_EQ(cf_varnel_bitmap_set_bit(r, bit), was ? 1 : 0);
        if (was) {
            EXPECT_EQ(bytes_of(r), before);
        }
        Bytes expected(4096);
        uint64_t en = 0;
        ASSERT_TRUE(cf_varnel_bitmap_compress(plain.data(), plain.size(), expected.data(), expected.size(), &en));
        expected.resize(en);
        // A newly set bit splits a gap and raises the count in the header, yet the edited rope
        // must equal a fresh compression byte for byte.
        ASSERT_EQ(bytes_of(r), expected) << i;
    }
    EXPECT_BV_ASSERT((void)cf_varnel_bitmap_get_bit(r, plain.size() * 8), "Bit is not in stream.");
    rope_destroy(r);
}

TEST_F(BitmapCoders, PlainBitmap)
{
    rope* r = rope_of(Bytes(2, 0));
    // Bit 9 is the second bit of byte 1, mask 0x40. The call returns the former value, false and
    // then true.
    EXPECT_FALSE(cf_null_bitmap_test_and_set_bit(r, 9));
    EXPECT_TRUE(cf_null_bitmap_test_and_set_bit(r, 9));
    EXPECT_EQ(bytes_of(r), (Bytes{0x00, 0x40}));
    // Bit 0 was clear and the result is 1, whereas the set calls of the RLC and Varnel codes
    // return 0 for a clear bit.
    EXPECT_EQ(cf_null_bitmap_set_bit(r, 0), 1);
    EXPECT_TRUE(cf_null_bitmap_get_bit(r, 0));
    EXPECT_EQ(cf_null_bitmap_clear_bit(r, 0), 1);
    EXPECT_FALSE(cf_null_bitmap_get_bit(r, 0));
    EXPECT_BV_ASSERT((void)cf_null_bitmap_get_bit(r, 16), "Bit out of range.");
    rope_destroy(r);
    uint8_t src[3] = {1, 2, 3}, dst[3];
    uint64_t n = 0;
    // A capacity equal to the source length is enough here, unlike for RLC, which leaves its last
    // byte unused.
    EXPECT_TRUE(cf_null_bitmap_compress(src, 3, dst, 3, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_FALSE(cf_null_bitmap_compress(src, 3, dst, 2, &n));
    EXPECT_STREQ(cf_null_name(), "Null");
    EXPECT_STREQ(cf_none_description(), "No compression algorithm");
    EXPECT_STREQ(cf_varnel_description(), "Sparse Bitmap Varnel");
}

} // namespace
