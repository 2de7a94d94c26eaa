/*
 * Checks the block header code against real blocks from bv_compress and against headers built by
 * hand. Most cases take one valid block, damage or resize it, and compare the error text and code
 * of a read. The others exercise the record's life cycle and the assertions raised on misuse. The
 * library set-up runs once for the suite, before the first test.
 */
#include "lib_brisvane_c/compress_header.h"

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class CompressHeader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bv_test_core_init(); }
};

// Reads and reduces the outcome to text and code; success is an empty string and code 0. The
// record is finished on both paths, which works because a failed read still leaves an initialised
// record.
std::string read_error(const Bytes& b, bool check, int32_t* code)
{
    bv_compress_header h;
    error_stack* es = bv_compress_header_read(&h, b.data(), b.size(), check);
    bv_compress_header_finish(&h);
    if (!es) {
        *code = 0;
        return "";
    }
    *code = errstack_code(es);
    // The text is copied into a string before the stack it came from is destroyed.
    std::string text = errstack_line(es, 0);
    errstack_destroy(es);
    return text;
}

// A run of 300 equal bytes compresses well, so the block is a truly compressed one. The buffer of
// 332 is the data plus the 32-byte header.
Bytes rlc_block(uint32_t version = 2)
{
    Bytes src(300, 'z'), out(332);
    uint64_t n = 0;
    EXPECT_EQ(bv_compress(BV_COMPRESS_RLC, version, src.data(), src.size(), out.data(), out.size(), &n), nullptr);
    out.resize(n);
    return out;
}

TEST_F(CompressHeader, ReadsTheFieldsItWrote)
{
    Bytes block = rlc_block(3);
    bv_compress_header h;
    ASSERT_EQ(bv_compress_header_read(&h, block.data(), block.size(), true), nullptr);
    EXPECT_EQ(bv_compress_header_version(&h), 3u);
    EXPECT_EQ(bv_compress_header_algorithm(&h), 1u);
    EXPECT_EQ(bv_compress_header_parameter(&h), 0u);
    EXPECT_TRUE(bv_compress_header_is_compressed(&h));
    // The stored length counts the body alone, without the 32 header bytes.
    EXPECT_EQ(bv_compress_header_compressed_length(&h), block.size() - 32);
    EXPECT_EQ(bv_compress_header_uncompressed_length(&h), 300u);
    bool present = false;
    EXPECT_EQ(bv_compress_header_check_compressed_crc(&h, block.data() + 32, block.size() - 32, &present), nullptr);
    EXPECT_TRUE(present);
    Bytes data(300, 'z');
    EXPECT_EQ(bv_compress_header_check_uncompressed_crc(&h, data.data(), data.size()), nullptr);
    // One changed byte is enough to make the uncompressed CRC differ.
    data[5] = 'y';
    error_stack* es = bv_compress_header_check_uncompressed_crc(&h, data.data(), data.size());
    EXPECT_NE(es, nullptr);
    errstack_destroy(es);
    bv_compress_header_finish(&h);
    // Finishing has replaced the magics, so even a plain accessor asserts now.
    EXPECT_BV_ASSERT((void)bv_compress_header_version(&h), "Mag1.");

    // Starting from 1 shows that both outputs are really written.
    uint64_t ulen = 1, blen = 1;
    ASSERT_EQ(bv_compress_header_get_lengths(block.data(), block.size(), &ulen, &blen), nullptr);
    EXPECT_EQ(ulen, 300u);
    EXPECT_EQ(blen, block.size());
    EXPECT_EQ(bv_compress_header_peek_algorithm(block.data(), block.size()), 1u);
    // Twenty bytes cannot hold a header, so the unknown value 11 comes back although the bytes
    // present are genuine.
    EXPECT_EQ(bv_compress_header_peek_algorithm(block.data(), 20), 11u);
}

TEST_F(CompressHeader, UnrecognisedHeaders)
{
    Bytes block = rlc_block();
    struct Case {
        size_t at;
        uint8_t value;
    };
    // A wrong magic byte, then versions just outside the accepted 2 and 3, and 0, which is valid
    // in a record but not in bytes.
    const Case cases[] = {{0, 0xFF}, {4, 1}, {4, 4}, {4, 0}};
    for (const auto& c : cases) {
        Bytes b = block;
        b[c.at] = c.value;
        int32_t code = 0;
        EXPECT_EQ(read_error(b, false, &code), "Header is corrupt or of an unrecognized version.");
        EXPECT_EQ(code, 4);
    }
    // An intact header with no body behind it is refused, because recognition needs more than 32
    // bytes.
    Bytes bare(block.begin(), block.begin() + 32);
    int32_t code = 0;
    EXPECT_EQ(read_error(bare, false, &code), "Header is corrupt or of an unrecognized version.");
    // Nonzero starting values prove that a failed call resets both lengths to 0.
    uint64_t u = 9, l = 9;
    error_stack* es = bv_compress_header_get_lengths(bare.data(), bare.size(), &u, &l);
    EXPECT_NE(es, nullptr);
    errstack_destroy(es);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(l, 0u);
}

// Any single bit flip in bytes 0..27 is caught by the header CRC (or makes
// the bytes no header at all); without checking the read succeeds.
TEST_F(CompressHeader, EveryHeaderBitIsCovered)
{
    // The block has version 2, so flipping its lowest version bit gives the valid version 3; the
    // header is then checked with the other CRC and still has to fail.
    Bytes block = rlc_block();
    for (size_t byte = 0; byte < 28; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes b = block;
            b[byte] ^= uint8_t(1u << bit);
            int32_t code = 0;
            std::string checked = read_error(b, true, &code);
            // Skips 15 of the 224 flips: all 8 in the magic byte and 7 of the 8 in the version
            // byte.
            if (code == 4)
                continue; // magic or version byte no longer valid
            EXPECT_EQ(checked, "Header CRC check failed.") << byte << '.' << bit;
            EXPECT_EQ(code, 1);
            // The unchecked read accepts even flipped length bytes, since it compares neither the
            // CRC nor the lengths.
            EXPECT_EQ(read_error(b, false, &code), "");
        }
    }
}

TEST_F(CompressHeader, LengthChecks)
{
    Bytes block = rlc_block();
    int32_t code = 0;
    // The header and its CRC are intact, so only the comparison of the block's size with 32 plus
    // the compressed length can object.
    Bytes shorter(block.begin(), block.end() - 1);
    EXPECT_EQ(read_error(shorter, true, &code), "Header data corrupt.");
    Bytes longer = block;
    // Trailing bytes are allowed: the length test asks for at least the whole block, not an exact
    // fit.
    longer.push_back(0x55);
    EXPECT_EQ(read_error(longer, true, &code), "");

    // compressed length one more than uncompressed, with a correct CRC.
    Bytes big(64, 0);
    bv_compress_header h;
    bv_compress_header_init(&h, 2, 7, 0);
    // A body of 33 for data of 32 breaks only the rule that compressed may not exceed
    // uncompressed; the final 65 bytes satisfy the size test.
    Bytes body(33, 1), data(32, 1);
    bv_compress_header_set(&h, 2, true, false, true, data.data(), 32, body.data(), 33);
    bv_compress_header_write(&h, big.data());
    bv_compress_header_finish(&h);
    // Keeps just the written header, then appends the body, giving 32 + 33 bytes.
    big.resize(32);
    big.insert(big.end(), body.begin(), body.end());
    EXPECT_EQ(read_error(big, true, &code), "Header data corrupt.");
    EXPECT_EQ(code, 1);
}

TEST_F(CompressHeader, WriterRulesAndMisuse)
{
    // An uncompressed record writes algorithm and parameter as 0.
    bv_compress_header h;
    // Algorithm 9 and parameter 5 are nonzero on purpose, so the zeros expected below can come
    // only from the record being marked uncompressed.
    bv_compress_header_init(&h, 2, 9, 5);
    Bytes data(10, 4);
    bv_compress_header_set(&h, 2, false, true, false, data.data(), 10, data.data(), 10);
    Bytes out(32);
    bv_compress_header_write(&h, out.data());
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    // Only the uncompressed CRC was asked for, so only its flag bit is set.
    EXPECT_EQ(out[3], 0x01);
    EXPECT_EQ(bv_compress_header_size(3), 32u);
    EXPECT_TRUE(bv_compress_header_version_valid(0, true));
    EXPECT_FALSE(bv_compress_header_version_valid(0, false));
    // The version is tested before any field is changed or buffer read, so the null pointers do no
    // harm and the record can still be finished.
    EXPECT_BV_ASSERT(bv_compress_header_set(&h, 4, false, false, false, nullptr, 0, nullptr, 0),
                     "Invalid version passed.");
    bv_compress_header_finish(&h);
    EXPECT_BV_ASSERT(bv_compress_header_init(&h, 1, 0, 0), "Invalid version passed.");
    EXPECT_BV_ASSERT((void)bv_compress_header_size(1), "Switch defaulted.");
    EXPECT_BV_ASSERT(bv_compress_header_check(nullptr), "NULL.");
    // Begins like a valid version 2 header but is only 8 bytes long. The byte-form layer treats
    // that as misuse and asserts rather than returning an error.
    uint8_t tiny[8] = {0xFE, 0, 0, 0, 2};
    EXPECT_BV_ASSERT((void)bv_compress_header_v2plus_algorithm(tiny, 8), "Block is too small.");
}

} // namespace
