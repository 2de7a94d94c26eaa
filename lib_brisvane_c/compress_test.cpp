/*
 * Exercises a block compressor and its decoders, using real blocks, blocks built by hand, and
 * damaged copies of both. Blocks carry a 32-byte header before the body. v2_header and forge build
 * that header with zlib's crc32, so expected checksums do not come from the library under test.
 * The compress helper yields real blocks, sample yields repeatable input, and expect_error checks
 * a returned error stack and then destroys it. The last tests cover name lookups, algorithm sets
 * held as bit masks, and the assertions raised on misuse.
 */
#include "lib_brisvane_c/compress.h"

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bzlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Compress : public ::testing::Test {
protected:
    // gtest runs this once before the suite's first test, not before each one.
    static void SetUpTestSuite() { bv_test_core_init(); }
};

// Error stack checker: code and the text of its last line.
void expect_error(error_stack* es, int32_t code, const std::string& text)
{
    // A null stack ends only this helper, not the calling test, and keeps null away from the
    // errstack calls below.
    ASSERT_NE(es, nullptr) << "expected: " << text;
    EXPECT_EQ(errstack_code(es), code);
    // The text must be read before the stack is destroyed. The stack is gone on return, so callers
    // hand over the result of a call directly and keep no pointer to it.
    std::string all = errstack_to_text(es, 1);
    EXPECT_NE(all.find(text), std::string::npos) << all;
    if (es)
        errstack_destroy(es);
}

// SIZE_MAX as n means everything from from to the end. from must not exceed b.size(), or the
// subtraction wraps.
uint32_t zcrc(const Bytes& b, size_t from = 0, size_t n = SIZE_MAX)
{
    if (n == SIZE_MAX)
        n = b.size() - from;
    return uint32_t(crc32(0, b.data() + from, uInt(n)));
}

// Big-endian store: put32(h, 13, 100) writes 00 00 00 64 to bytes 13 to 16. The vector must
// already reach at + 3, since operator[] neither checks nor grows.
void put32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// A version-2 header written by hand from the documented layout.
Bytes v2_header(uint8_t algorithm, uint8_t flags, uint32_t clen, uint32_t ccrc, uint32_t ulen, uint32_t ucrc)
{
    // Bytes 2 and 21 to 27 are not assigned below and stay zero, but the header CRC covers them
    // too.
    Bytes h(32, 0);
    h[0] = 0xFE;
    h[1] = algorithm;
    // In the blocks expected below, 0x02 goes with a filled body CRC at 9 and 0x01 with a filled
    // CRC of the uncompressed data at 17.
    h[3] = flags;
    h[4] = 2;
    put32(h, 5, clen);
    put32(h, 9, ccrc);
    put32(h, 13, ulen);
    put32(h, 17, ucrc);
    // Must come last: it covers bytes 0 to 27, so a later change to any of them makes the header
    // CRC stale. The head_flip tests rely on that.
    put32(h, 28, zcrc(h, 0, 28));
    return h;
}

// A block of the given algorithm and flags around body as it stands, its
// body CRC right.
Bytes forge(uint8_t algorithm, uint8_t flags, const Bytes& body, uint32_t ulen)
{
    // ulen is taken on trust, so a test can promise more bytes than the body decodes to. The
    // uncompressed CRC stays 0, which suits flags without 0x01.
    Bytes b = v2_header(algorithm, flags, uint32_t(body.size()), zcrc(body), ulen, 0);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes compress(uint32_t algorithm, const Bytes& src, uint32_t version = 2)
{
    // Room for the header plus a body as long as the source, the largest result these tests
    // expect, because data that does not shrink is stored as it is.
    Bytes out(src.size() + 32);
    uint64_t len = 0;
    static const uint8_t none = 0; // an empty source still needs an address
    error_stack* es = bv_compress(algorithm, version, src.empty() ? &none : src.data(), src.size(), out.data(),
                                  out.size(), &len);
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which does not
    // compile in a function returning Bytes.
    EXPECT_EQ(es, nullptr);
    if (es)
        errstack_destroy(es);
    // Trims to the reported length: 100 zero bytes under RLC start with a 132-byte buffer and end
    // with 35.
    out.resize(len);
    return out;
}

Bytes sample(size_t n, int kind)
{
    // The seed depends only on n and kind, so equal arguments give equal bytes and tests can name
    // their input by those two numbers.
    std::mt19937 rng(uint32_t(n * 31 + kind));
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
        case 0: b[i] = uint8_t(rng()); break;                       // incompressible
        // The phrase is 20 characters with its trailing space, so the modulus repeats it without
        // ever reaching the terminating zero.
        case 1: b[i] = uint8_t("the quick brown fox "[i % 20]); break; // text
        case 2: b[i] = (rng() % 16 == 0) ? uint8_t(rng()) : 0; break;   // sparse
        // Runs of 100 equal bytes. The value wraps after 255, so byte 25600 is 0 again, still
        // different from the run before it.
        default: b[i] = uint8_t(i / 100); break;                     // long runs
        }
    }
    return b;
}

TEST_F(Compress, GoldenRlcBlock)
{
    // One run covers the whole source, so the body is three bytes: 0xFF, the repeated byte 0x00,
    // and the count 0x64, which is 100. RLC fills both CRC fields, hence flags 0x03.
    Bytes zeros(100, 0);
    Bytes block = compress(BV_COMPRESS_RLC, zeros);
    Bytes body = {0xFF, 0x00, 0x64};
    Bytes expected = v2_header(1, 0x03, 3, zcrc(body), 100, zcrc(zeros));
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(block, expected);
    // Filled with 0xAA so that the zeros compared below can only have come from the decoder.
    Bytes back(100, 0xAA);
    uint64_t n = 0;
    ASSERT_EQ(bv_decompress(block.data(), block.size(), back.data(), back.size(), &n), nullptr);
    EXPECT_EQ(n, 100u);
    EXPECT_EQ(back, zeros);
}

TEST_F(Compress, GoldenStoredAndNullBlocks)
{
    Bytes ramp(40);
    for (int i = 0; i < 40; ++i)
        ramp[i] = uint8_t(i);
    // A stored block has flags 0, both CRC fields 0, and the same length, 40, in both length
    // fields.
    Bytes stored = v2_header(0, 0, 40, 0, 40, 0);
    stored.insert(stored.end(), ramp.begin(), ramp.end());
    // Forty distinct bytes do not shrink under gzip, so the block falls back to algorithm 0 and
    // equals the one made with BV_COMPRESS_NONE, header included.
    EXPECT_EQ(compress(BV_COMPRESS_GZIP, ramp), stored);
    EXPECT_EQ(compress(BV_COMPRESS_NONE, ramp), stored);
    // 32 header bytes and a three-byte run, as in the RLC block above.
    EXPECT_EQ(compress(BV_COMPRESS_RLC, Bytes(40, 0)).size(), 35u);

    // NULL also copies the source unchanged, yet it keeps its own number 6 and records a body CRC,
    // so it differs from a stored block.
    Bytes null_block = v2_header(6, 0x02, 40, zcrc(ramp), 40, 0);
    null_block.insert(null_block.end(), ramp.begin(), ramp.end());
    EXPECT_EQ(compress(BV_COMPRESS_NULL, ramp), null_block);

    // Empty source: a bare header, which no reader takes for a block.
    Bytes empty = compress(BV_COMPRESS_LZJB, Bytes());
    EXPECT_EQ(empty, v2_header(0, 0, 0, 0, 0, 0));
    Bytes out(8);
    // A nonzero start shows that a failed decompression leaves the length alone. bv_compress
    // differs: SizingErrors expects it to reset the length to 0.
    uint64_t n = 7;
    expect_error(bv_decompress(empty.data(), empty.size(), out.data(), out.size(), &n), 4,
                 "Header is corrupt or of an unrecognized version.");
    EXPECT_EQ(n, 7u);
}

TEST_F(Compress, VersionsDifferOnlyInTheirCrcs)
{
    Bytes v2 = compress(BV_COMPRESS_RLC, Bytes(300, 7), 2);
    Bytes v3 = compress(BV_COMPRESS_RLC, Bytes(300, 7), 3);
    ASSERT_EQ(v2.size(), v3.size());
    for (size_t i = 0; i < v2.size(); ++i) {
        // The offsets follow v2_header: the body CRC starts at 9, the uncompressed CRC at 17 and
        // the header CRC at 28. Byte 4 holds the header version.
        bool crc_field = (i >= 9 && i < 13) || (i >= 17 && i < 21) || i >= 28;
        if (i == 4) {
            EXPECT_EQ(v3[i], 3);
        } else if (!crc_field) {
            EXPECT_EQ(v2[i], v3[i]) << i;
        }
    }
    // Version 3 CRCs are complemented CRC-32C values.
    Bytes body(v3.begin() + 32, v3.end());
    // The field is reassembled big-endian. The casts come before the shifts because a byte of 0x80
    // or more, promoted to int, would reach the sign bit when shifted by 24.
    EXPECT_EQ(uint32_t(v3[9]) << 24 | uint32_t(v3[10]) << 16 | uint32_t(v3[11]) << 8 | v3[12],
              sf_crc32c_buffer(body.data(), body.size()));
}

// Every usable algorithm and both versions round-trip assorted data.
TEST_F(Compress, RoundTripsEveryAlgorithm)
{
    // 5 and 8 are left out because they are not usable, as AlgorithmNames checks. The loops make 9
    // * 2 * 7 * 4 = 504 round trips.
    const uint32_t algorithms[] = {0, 1, 2, 3, 4, 6, 7, 9, 10};
    for (uint32_t a : algorithms) {
        for (uint32_t version : {2u, 3u}) {
            for (size_t n : {size_t(1), size_t(2), size_t(33), size_t(64), size_t(67), size_t(1000), size_t(70000)}) {
                for (int kind = 0; kind < 4; ++kind) {
                    Bytes src = sample(n, kind);
                    Bytes block = compress(a, src, version);
                    // Whatever the algorithm, a block may outgrow its source by the header alone.
                    // For one byte that allows 33.
                    ASSERT_LE(block.size(), n + 32);
                    Bytes back(n);
                    uint64_t got = 0;
                    error_stack* es = bv_decompress(block.data(), block.size(), back.data(), back.size(), &got);
                    // The streamed message is evaluated only when the assertion fails, so
                    // errstack_to_text is not called with a null es.
                    ASSERT_EQ(es, nullptr) << a << '/' << n << '/' << kind << ": " << errstack_to_text(es, 1);
                    ASSERT_EQ(got, n);
                    ASSERT_EQ(back, src) << a << '/' << n << '/' << kind;
                    EXPECT_EQ(bv_compress_verify_block(block.data(), block.size(), n), nullptr);
                }
            }
        }
    }
}

TEST_F(Compress, SizingErrors)
{
    // Random bytes do not shrink, which fixes the output size at 32 + 100 = 132 for the limits
    // tried below.
    Bytes src = sample(100, 0);
    Bytes out(200);
    uint64_t len = 9;
    // 31 bytes cannot even hold the header, and the message compares source and destination sizes.
    expect_error(bv_compress(BV_COMPRESS_GZIP, 2, src.data(), 100, out.data(), 31, &len), 3,
                 "Destination buffer is too small: 100 vs 31.");
    // The 9 set above is gone: a failed compression reports length 0.
    EXPECT_EQ(len, 0u);
    // One byte short of 132. This error names the size the output needs, unlike the one for 31
    // bytes.
    expect_error(bv_compress(BV_COMPRESS_GZIP, 2, src.data(), 100, out.data(), 131, &len), 3,
                 "Destination buffer size 131 is insufficient for compressed output size 132.");
    Bytes block = compress(BV_COMPRESS_RLC, Bytes(1000, 1));
    uint64_t n = 5;
    // The header promises 1000 bytes and 999 are offered. The 5 in n must survive the refusal.
    expect_error(bv_decompress(block.data(), block.size(), out.data(), 999, &n), 3,
                 "Destination buffer is too small.");
    EXPECT_EQ(n, 5u);
    // The same limit for a stored body, which is copied rather than decoded: 99 offered, 100
    // needed.
    Bytes stored = compress(BV_COMPRESS_NONE, src);
    expect_error(bv_decompress(stored.data(), stored.size(), out.data(), 99, &n), 3,
                 "Destination buffer is too small.");
}

TEST_F(Compress, CorruptBlocksGiveTheirErrors)
{
    Bytes src = sample(3000, 1);
    Bytes block = compress(BV_COMPRESS_GZIP, src);
    // Had gzip fallen back to a stored block, the cases below would damage and relabel plain text
    // instead of a compressed body.
    ASSERT_EQ(block[1], 2);
    Bytes out(3000);
    uint64_t n = 0;

    Bytes body_flip = block;
    // Offset 40 lies in the body, which starts at 32, so the header still passes and only the body
    // CRC can object.
    body_flip[40] ^= 0x10;
    expect_error(bv_decompress(body_flip.data(), body_flip.size(), out.data(), out.size(), &n), 1,
                 "Compressed body CRC check failed.");

    Bytes head_flip = block;
    // Byte 15 belongs to the uncompressed length at 13 to 16. The CRC at 28 is not recomputed, so
    // the change shows there.
    head_flip[15] ^= 1;
    expect_error(bv_decompress(head_flip.data(), head_flip.size(), out.data(), out.size(), &n), 1,
                 "Header CRC check failed.");

    // The header is untouched and its CRC holds, but it declares one body byte more than the block
    // now has.
    Bytes truncated(block.begin(), block.end() - 1);
    expect_error(bv_decompress(truncated.data(), truncated.size(), out.data(), out.size(), &n), 1,
                 "Header data corrupt.");

    // Algorithm numbers that cannot be decoded, with correct CRCs.
    for (uint8_t a : {uint8_t(5), uint8_t(8), uint8_t(11), uint8_t(200)}) {
        // The body is genuine and its CRC right, leaving the algorithm number as the only reason
        // to refuse. 5 and 8 are known but cannot be decoded, while 11 and 200 are not known at
        // all, so the messages differ.
        Bytes body(block.begin() + 32, block.end());
        Bytes forged = v2_header(a, 0x02, uint32_t(body.size()), zcrc(body), 3000, 0);
        forged.insert(forged.end(), body.begin(), body.end());
        expect_error(bv_decompress(forged.data(), forged.size(), out.data(), out.size(), &n), 5,
                     a == 5 || a == 8 ? "compressed blocks." : "Unknown compression algorithm");
    }

    // A body the decoder rejects although its CRC matched: code 2.
    Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes forged = v2_header(2, 0x02, uint32_t(junk.size()), zcrc(junk), 100, 0);
    forged.insert(forged.end(), junk.begin(), junk.end());
    expect_error(bv_decompress(forged.data(), forged.size(), out.data(), out.size(), &n), 2,
                 "Decompression failed.");
    // Same without a body CRC: code 1.
    forged = v2_header(2, 0x00, uint32_t(junk.size()), 0, 100, 0);
    forged.insert(forged.end(), junk.begin(), junk.end());
    expect_error(bv_decompress(forged.data(), forged.size(), out.data(), out.size(), &n), 1,
                 "Decompression failed.");

    // RLC's uncompressed CRC catches a wrong result.
    Bytes rle = {0xFF, 'x', 50};
    // The body decodes cleanly to 50 bytes of x, the promised length, but the header holds the CRC
    // of 50 bytes of y. Every earlier check passes, so only the one enabled by flag 0x01 can fail.
    forged = v2_header(1, 0x03, 3, zcrc(rle), 50, zcrc(Bytes(50, 'y')));
    forged.insert(forged.end(), rle.begin(), rle.end());
    expect_error(bv_decompress(forged.data(), forged.size(), out.data(), out.size(), &n), 2,
                 "Uncompressed body CRC check failed.");
}

// A decoder that produces fewer bytes than the header promises is a failed
// decompression: the destination's stale bytes must never pass for data.
TEST_F(Compress, ShortDecodesAreFailures)
{
    Bytes data(100, 'q');
    // 200 bytes exceed every length promised below, so no case can fail for lack of room. 0xEE
    // stands in for stale content.
    Bytes out(200, 0xEE);
    uint64_t n = 0;
    // Hides the file's forge within this test and fixes the flags at 0x02. With a matching body
    // CRC, a failed decode gives code 2, as the junk block in the previous test does.
    auto forge = [&](uint8_t algorithm, const Bytes& body, uint32_t ulen) {
        Bytes b = v2_header(algorithm, 0x02, uint32_t(body.size()), zcrc(body), ulen, 0);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // zlib stream of 100 bytes under a header promising 150.
    Bytes z(200);
    // compress2 reads zl as the capacity and overwrites it with the stream length, which the
    // resize then needs.
    uLongf zl = z.size();
    ASSERT_EQ(compress2(z.data(), &zl, data.data(), data.size(), 6), Z_OK);
    z.resize(zl);
    Bytes b = forge(2, z, 150);
    expect_error(bv_decompress(b.data(), b.size(), out.data(), out.size(), &n), 2, "Decompression failed.");
    // bzip2 likewise: a size mismatch is a failure, not an assertion.
    Bytes bz(400);
    // bzl works the same way, capacity in and length out. The closing arguments are block size 9,
    // no verbosity and the default work factor.
    unsigned bzl = unsigned(bz.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(bz.data()), &bzl,
                                       reinterpret_cast<char*>(data.data()), 100, 9, 0, 0),
              BZ_OK);
    bz.resize(bzl);
    b = forge(3, bz, 150);
    expect_error(bv_decompress(b.data(), b.size(), out.data(), out.size(), &n), 2, "Decompression failed.");
    // LZJB: ten literals under a header promising 100 bytes.
    Bytes lz = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j'};
    // Each 0x00 is a control byte marking up to eight items as literals. The first covers a to h,
    // the second i and j, so the input ends after 10 of the 100 bytes.
    b = forge(7, lz, 100);
    expect_error(bv_decompress(b.data(), b.size(), out.data(), out.size(), &n), 2, "Decompression failed.");
    // RLC: a run shorter than promised.
    b = forge(1, Bytes{0xFF, 'r', 10}, 20);
    // The run gives 10 bytes where the header promises 20.
    expect_error(bv_decompress(b.data(), b.size(), out.data(), out.size(), &n), 2, "Decompression failed.");
}

// The split decode serves intact LZJB and stored blocks of exactly the asked
// length, head and rest apart; every other block is left to bv_decompress.
TEST_F(Compress, SplitDecodeTakesOnlyBlocksItCanServeWhole)
{
    const Bytes text = sample(3000, 1);
    const Bytes noise = sample(3000, 0);
    Bytes lzjb = compress(BV_COMPRESS_LZJB, text);
    // These two assertions pin which path each block takes: text shrinks and stays LZJB, while
    // noise does not and is stored although LZJB was asked for.
    ASSERT_EQ(lzjb[1], 7);
    Bytes stored = compress(BV_COMPRESS_LZJB, noise);
    ASSERT_EQ(stored[1], 0);
    Bytes lzjb3 = compress(BV_COMPRESS_LZJB, text, 3);
    Bytes gzip = compress(BV_COMPRESS_GZIP, text);
    Bytes rlc = compress(BV_COMPRESS_RLC, sample(3000, 3));
    Bytes body_flip = lzjb;
    body_flip[40] ^= 0x10;
    Bytes head_flip = lzjb;
    head_flip[15] ^= 1;
    // Ten literals under a header promising 3000 bytes, with and without a
    // body CRC.
    const Bytes ten = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j'};
    // data points at the expected plain bytes, either text or noise above, and is null where
    // served is false.
    struct Case {
        const char* name;
        Bytes block;
        uint64_t length; // head and rest together
        bool served;
        const Bytes* data;
    };
    // false does not mean the block is bad. bv_decompress takes the intact gzip and RLC blocks,
    // while the blocks with failing CRCs or short decodes are refused here too. The length has to
    // match the header exactly, so 2999 and 3001 are both turned down for 3000.
    const Case cases[] = {
        {"LZJB", lzjb, 3000, true, &text},
        {"LZJB, header version 3", lzjb3, 3000, true, &text},
        {"stored", stored, 3000, true, &noise},
        {"LZJB asked for fewer bytes", lzjb, 2999, false, nullptr},
        {"LZJB asked for more bytes", lzjb, 3001, false, nullptr},
        {"stored asked for fewer bytes", stored, 2999, false, nullptr},
        {"gzip", gzip, 3000, false, nullptr},
        {"RLC (its data CRC)", rlc, 3000, false, nullptr},
        {"body CRC fails", body_flip, 3000, false, nullptr},
        {"header CRC fails", head_flip, 3000, false, nullptr},
        {"short decode with body CRC", forge(7, 0x02, ten, 3000), 3000, false, nullptr},
        {"short decode without body CRC", forge(7, 0x00, ten, 3000), 3000, false, nullptr},
        {"an algorithm that cannot be decoded", forge(8, 0x00, noise, 3000), 3000, false, nullptr},
    };
    for (const Case& c : cases) {
        // Two head sizes move the split point. With 3000 bytes the rest is 2999 or 2996 long.
        for (uint64_t head_length : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << c.name << " head=" << head_length);
            Bytes head(head_length), rest(c.length - head_length);
            EXPECT_EQ(bv_decompress_split(c.block.data(), c.block.size(), head.data(), head_length, rest.data(),
                                          rest.size()),
                      c.served);
            // After a refusal the contents of head and rest are not examined, so nothing is
            // promised about them.
            if (!c.served)
                continue;
            EXPECT_TRUE(std::equal(head.begin(), head.end(), c.data->begin()));
            // The rest has to continue where the head stopped, without a gap or an overlap.
            EXPECT_TRUE(std::equal(rest.begin(), rest.end(), c.data->begin() + long(head_length)));
        }
    }
}

// A stored block's data is used where it lies exactly when bv_decompress
// takes the block and copies those same bytes out.
TEST_F(Compress, StoredBlocksAreReadInPlace)
{
    const Bytes noise = sample(3000, 0);
    const Bytes text = sample(3000, 1);
    const Bytes stored = compress(BV_COMPRESS_LZJB, noise);
    ASSERT_EQ(stored[1], 0);
    // compress writes stored blocks without a CRC, so one that carries a data CRC has to be
    // forged.
    const Bytes with_crc = forge(0, 0x02, noise, 3000);
    Bytes crc_fails = with_crc;
    // Byte 100 is data. The flip is noticed because this block has flag 0x02; the plain stored
    // block has no data CRC to compare.
    crc_fails[100] ^= 1;
    Bytes header_fails = stored;
    header_fails[15] ^= 1;
    // The header still declares 3000 body bytes, but only 2999 follow it.
    const Bytes short_block(stored.begin(), stored.end() - 1);
    struct Case {
        const char* name;
        Bytes block;
        bool in_place;
    };
    const Case cases[] = {
        {"stored", stored, true},
        {"stored with a data CRC", with_crc, true},
        {"data CRC fails", crc_fails, false},
        {"header CRC fails", header_fails, false},
        {"one byte short", short_block, false},
        {"LZJB", compress(BV_COMPRESS_LZJB, text), false},
        {"an algorithm that cannot be decoded", forge(8, 0x00, noise, 3000), false},
        {"empty", compress(BV_COMPRESS_LZJB, Bytes()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t at = 0, length = 0;
        EXPECT_EQ(bv_decompress_stored_in_place(c.block.data(), c.block.size(), &at, &length), c.in_place);
        if (!c.in_place)
            continue;
        // at is an offset from the start of the block, so the data begins right after the 32-byte
        // header.
        EXPECT_EQ(at, 32u);
        EXPECT_EQ(length, 3000u);
        EXPECT_TRUE(std::equal(noise.begin(), noise.end(), c.block.begin() + long(at)));
        Bytes out(3000);
        uint64_t n = 0;
        // The ordinary decoder is the reference: it must accept the same block and copy out the
        // same bytes.
        ASSERT_EQ(bv_decompress(c.block.data(), c.block.size(), out.data(), out.size(), &n), nullptr);
        EXPECT_EQ(out, noise);
    }
}

TEST_F(Compress, VerifyBlock)
{
    Bytes block = compress(BV_COMPRESS_RLC, Bytes(500, 3));
    EXPECT_EQ(bv_compress_verify_block(block.data(), block.size(), 500), nullptr);
    // The expected length must match exactly. One byte less than the header's 500 is refused.
    expect_error(bv_compress_verify_block(block.data(), block.size(), 499), 1, "Unexpected uncompressed length.");
    Bytes longer = block;
    // One trailing byte is enough to fail, so the size passed in has to be the block's own, not
    // that of a larger buffer.
    longer.push_back(0);
    expect_error(bv_compress_verify_block(longer.data(), longer.size(), 500), 1, "Unexpected compressed length.");
    Bytes flipped = block;
    // The last byte belongs to the body, so the header checks still pass and the body CRC is what
    // fails.
    flipped.back() ^= 1;
    expect_error(bv_compress_verify_block(flipped.data(), flipped.size(), 500), 1,
                 "Compressed body CRC check failed.");
    EXPECT_EQ(bv_compress_check_header(block.data(), block.size()), nullptr);
}

TEST_F(Compress, AlgorithmNames)
{
    struct Case {
        const char* name;
        uint32_t number;
    };
    // Lookup ignores case but compares the whole string: the trailing space in "LZJB " makes it
    // unknown. Unknown, empty and null names give 11. LZ and Playback LZ still resolve to 5 and 8,
    // although neither is usable.
    const Case cases[] = {{"gzip", 2},   {"None", 0},    {"NULL", 6},          {"rlc", 1},
                          {"BZip2", 3},  {"fastgzip", 4}, {"LZ", 5},            {"lzjb", 7},
                          {"LZJB ", 11}, {"Toofast", 9},  {"playback lzjb", 10}, {"Playback LZ", 8},
                          {"", 11}};
    for (const auto& c : cases)
        EXPECT_EQ(bv_compress_algorithm_from_name(c.name), c.number) << c.name;
    EXPECT_EQ(bv_compress_algorithm_from_name(nullptr), 11u);
    // Indexed by algorithm number. A null entry marks a number without a short name, which must
    // also be unusable: 5, 8 and 11.
    const char* const shorts[] = {"None", "RLC",     "GZip",    "BZip2",         "FastGZip", nullptr,
                                  "Null", "LZJB",    nullptr,   "Toofast",       "Playback LZJB", nullptr};
    for (uint32_t a = 0; a < 12; ++a) {
        const char* s = bv_compress_algorithm_short_name(a);
        if (shorts[a]) {
            EXPECT_STREQ(s, shorts[a]) << a;
        } else {
            EXPECT_EQ(s, nullptr) << a;
        }
        EXPECT_EQ(bv_compress_algorithm_is_usable(a), shorts[a] != nullptr) << a;
        EXPECT_EQ(bv_compress_algorithm_is_unusable(a), shorts[a] == nullptr) << a;
    }
    // For gzip and bzip2 the description is the version string of the linked library, so it is
    // compared with the library's own answer rather than a literal.
    EXPECT_STREQ(bv_compress_algorithm_description(2), zlibVersion());
    EXPECT_STREQ(bv_compress_algorithm_description(3), BZ2_bzlibVersion());
    EXPECT_STREQ(bv_compress_algorithm_description(5), "LZ Compression Algorithm");
    EXPECT_STREQ(bv_compress_algorithm_description(11), "Unknown");
    // 11 still has the description "Unknown"; 12 lies past the end and gives null.
    EXPECT_EQ(bv_compress_algorithm_description(12), nullptr);
    EXPECT_TRUE(bv_compress_initialise());
    bv_compress_finalise();
}

TEST_F(Compress, Sets)
{
    uint64_t set = 0;
    set = bv_compress_set_add(set, 1);
    set = bv_compress_set_add(set, 7);
    // Algorithm n occupies bit n - 1: 1 gives 0x01 and 7 gives 0x40, together 0x41.
    EXPECT_EQ(set, 0x41u);
    EXPECT_TRUE(bv_compress_set_contains(set, 7));
    EXPECT_FALSE(bv_compress_set_contains(set, 2));
    // The set functions return a new value and leave their argument alone, so set is still 0x41
    // for the comparison below.
    EXPECT_EQ(bv_compress_set_remove(set, 1), 0x40u);
    // Algorithms 1, 2 and 7 make 0x43. Taking away 2, which is 0x02, leaves 0x41.
    uint64_t a = bv_compress_set_add(bv_compress_set_add(bv_compress_set_add(0, 1), 2), 7);
    EXPECT_EQ(bv_compress_set_minus(a, bv_compress_set_add(0, 2)), set);
    struct Case {
        uint64_t set;
        const char* text;
    };
    // COMPRESS_NONE leads every text although it has no bit. UNKNOWN shows the bit index, not the
    // algorithm number: 0x10 is bit 4, algorithm 5, and prints UNKNOWN(4).
    const Case texts[] = {
        {0, "COMPRESS_NONE"},
        {0x41, "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_LZ_JB"},
        {0x10, "COMPRESS_NONE,UNKNOWN(4)"},
        {0x3FF, "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,UNKNOWN(4),"
                "COMPRESS_NULL,COMPRESS_LZ_JB,UNKNOWN(7),COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB"},
        {uint64_t(1) << 63, "COMPRESS_NONE,UNKNOWN(63)"},
    };
    for (const auto& c : texts) {
        // The caller owns the returned rope and destroys it once the text has been compared.
        rope* r = bv_compress_set_to_text(c.set);
        EXPECT_STREQ(rope_data_const(r), c.text);
        rope_destroy(r);
    }
    // 0 has no bit in the mask, and 65 would need bit 64 of a 64-bit set.
    EXPECT_BV_ASSERT((void)bv_compress_set_add(0, 0), "Not a compression algorithm.");
    EXPECT_BV_ASSERT((void)bv_compress_set_add(0, 65), "Compress set too small for algorithm.");
    EXPECT_BV_ASSERT((void)bv_compress_set_contains(0, 11), "Not a known compression algorithm.");
}

TEST_F(Compress, MisuseAsserts)
{
    Bytes src(10), dst(100);
    uint64_t n = 0;
    // Misuse by the caller trips an assertion instead of returning an error stack. Header version
    // 4 is refused, while 2 and 3 are the ones used above.
    EXPECT_BV_ASSERT((void)bv_compress(1, 4, src.data(), 10, dst.data(), 100, &n),
                     "Invalid compress header version specified.");
    EXPECT_BV_ASSERT((void)bv_compress(1, 2, nullptr, 10, dst.data(), 100, &n), "Buffer is NULL.");
    // The source starts 10 bytes into the 100-byte destination, so writing the output could
    // overwrite input not yet read.
    EXPECT_BV_ASSERT((void)bv_compress(1, 2, dst.data() + 10, 10, dst.data(), 100, &n),
                     "Compress and decompress buffers overlap.");
    EXPECT_BV_ASSERT((void)bv_compress(5, 2, src.data(), 10, dst.data(), 100, &n),
                     "Unsupported compression function \"LZ Compression Algorithm\".");
}

} // namespace
