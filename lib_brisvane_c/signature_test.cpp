/*
 * Checks the signature functions at two levels: through the streaming interface, where a
 * computation is created, fed, read and destroyed, and through the MD5, SHA-256 and CRC entry
 * points beneath it. Results are compared with fixed hex texts, with digests from OpenSSL, or with
 * a second path through the library that must agree. Most value tests go through hex_of, while the
 * batch tests build entries that point into buffers the test owns and must keep unchanged until
 * the call returns. The CRC choice and the processor feature override are shared by the whole
 * process, so the tests that force them set them back before they end.
 */
#include "lib_brisvane_c/signature.h"

#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/md5_mb.h"
#include "lib_brisvane_c/objtable.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_crc.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/sf_random.h"
#include "lib_brisvane_c/sha256_ni.h"
#include "lib_brisvane_c/signature_i.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixture of the tests that compute signatures. Tests written with plain TEST further down do not
// get its set-up and must prepare what they need themselves.
class Signature : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, not before each test, so
    // whatever a test changes in process-wide state stays changed for those after it.
    static void SetUpTestSuite()
    {
        bv_test_core_init();
        sf_random_init();
    }
};

// Runs one whole computation, from creation to destruction, and returns its hex value. The length
// is passed on explicitly, so data may contain zero bytes, as raw digests can.
std::string hex_of(uint32_t function, const std::string& data)
{
    bv_signature* sig = signature_create(function);
    signature_update(sig, data.data(), data.size());
    // The text lies in the computation's own buffer, so it has to be copied into a string before
    // signature_destroy frees it.
    std::string text = signature_hex(sig);
    signature_destroy(sig);
    return text;
}

TEST_F(Signature, WidthsOfEveryFunction)
{
    // Indexed by function number, so the order must follow the SIG_ constants. A function added
    // without a width here gets 0, which fails the test because real widths run from 1 to 32.
    const uint64_t widths[SIGNATURE_FUNCTION_COUNT] = {4, 4, 4,  16, 2,  2,  8,  16, 16, 16, 16, 16,
                                                       16, 2, 20, 20, 16, 32, 16, 32, 1,  2,  4,  32};
    for (uint32_t f = 0; f < SIGNATURE_FUNCTION_COUNT; ++f)
        EXPECT_EQ(signature_output_size(f), widths[f]) << f;
}

// Every function but "random" passes its own full self-test: the record
// checks, the hook, tests 0-16, 100, 101 and the batch test.
TEST_F(Signature, FullSelfTestOfEveryDeterministicFunction)
{
    for (uint32_t f = 0; f < SIGNATURE_FUNCTION_COUNT; ++f) {
        // Its value changes from one read to the next, so no stored answer can match it.
        if (f == SIG_RANDOM)
            continue;
        SCOPED_TRACE(signature_nickname_of(f));
        signature_self_test(f, true);
    }
}

// Published vectors of the standard algorithms (RFC 1319/1320/1321,
// FIPS 180, CRC catalogue check values, zlib's Adler-32) and of our own
// functions as their definitions give them.
TEST_F(Signature, PublishedAndDefinedValues)
{
    struct Case {
        uint32_t function;
        // Turned into a std::string when passed to hex_of, which stops at the first zero byte;
        // inputs containing zero bytes cannot be listed this way.
        const char* input;
        const char* hex;
    };
    // Some rows can be checked by hand. For "abc" the sums give 97 + 98 + 99 = 294 = 0x126, of
    // which SUM1 keeps the low byte 26. IPC adds the 16-bit words 0x6162 and 0x6300 to 0xC462 and
    // inverts that to 3B9D. The CRC32C rows hold the complement of the usual published value:
    // 1CF96D7C is the inverse of E3069283, and the empty input gives FFFFFFFF instead of 0.
    const Case cases[] = {
        {SIG_MD5, "", "D41D8CD98F00B204E9800998ECF8427E"},
        {SIG_MD5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {SIG_MD5, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {SIG_MD4, "abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {SIG_MD4, "message digest", "D9130A8164549FE818874806E1C7014B"},
        {SIG_MD2, "", "8350E5A3E24C153DF2275C9F80692773"},
        {SIG_MD2, "abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
        {SIG_SHA0, "abc", "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
        {SIG_SHA0, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8"},
        {SIG_SHA1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {SIG_SHA256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {SIG_CRC32, "123456789", "CBF43926"},
        {SIG_CRC32, "", "00000000"},
        {SIG_CRC32, "abc", "352441C2"},
        {SIG_CRC32C, "", "FFFFFFFF"},
        {SIG_CRC32C, "123456789", "1CF96D7C"},
        {SIG_CRC32C, "abc", "C9B4C048"},
        {SIG_ADLER, "Wikipedia", "11E60398"},
        {SIG_FLE, "", "FFFF"},
        {SIG_FLE, "abc", "4C8C"},
        {SIG_IPC, "", "FFFF"},
        {SIG_IPC, "abc", "3B9D"},
        {SIG_IPC, "ab", "9E9D"},
        {SIG_CHKQV1, "", "0000"},
        {SIG_CHKQV1, "abc", "04FF"},
        {SIG_CHKQV1, "123456789", "9546"},
        {SIG_SUM1, "abc", "26"},
        {SIG_SUM2, "abc", "0126"},
        {SIG_SUM4, "abc", "00000126"},
        {SIG_SUM1, "", "00"},
        {SIG_COLLISION, "abc", "90010000000000000000000000000000"},
        {SIG_PARTIAL_COLLISION, "", "E9E9E9E9E9E9E9E9E9800998ECF8427E"},
        // Snefru: the empty message still hashes one zero input block.
        {SIG_SNEFRU44, "", "C22A5255C0310CA2FB86286C70FB4434"},
        {SIG_SNEFRU88, "", "A4DF4C0A4AF3DAD3B7E9F4200144F74D6F44F875AB32715F5664119D676F8D19"},
        // With a partial last block the value is the classic 8-pass Snefru.
        {SIG_SNEFRU84, "abc", "553D0648928299A0F22A275A02C83B10"},
        {SIG_SNEFRU88, "abc", "7D033205647A2AF3DC8339F6CB25643C33EBC622D32979C4B612B02C4903031B"},
        {SIG_SNEFRU84, "message digest", "96D6F2F4112C4BAF29F653F1594E2D5D"},
        {SIG_SNEFRU88, "message digest", "C5D4CE38DAA043BDD59ED15DB577500C071B917C1A46CD7B4D30B44A44C86DF8"},
    };
    // The nickname and input are added to the failure message because one loop covers all rows and
    // the line number alone would not tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(hex_of(c.function, c.input), c.hex) << signature_nickname_of(c.function) << " \"" << c.input << '"';
}

TEST_F(Signature, LongInputsAgainstReferences)
{
    const std::string million(1000000, 'a');
    // LEN gives the byte count itself as 64 bits: 1000000 is 0xF4240.
    EXPECT_EQ(hex_of(SIG_LEN, million), "00000000000F4240");
    // The letter a is 97, so the sum is 97 * 1000000 = 97000000 = 0x05C81A40, which still fits in
    // 32 bits.
    EXPECT_EQ(hex_of(SIG_SUM4, million), "05C81A40");
    EXPECT_EQ(hex_of(SIG_SHA0, million), "3232AFFA48628A26653B5AAA44541FD90D690603");
    EXPECT_EQ(hex_of(SIG_SHA1, million), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
    EXPECT_EQ(hex_of(SIG_MD5, million), "7707D6AE4E027C70EEA2A935C2296F21");
    const std::string a100(100, 'a');
    EXPECT_EQ(hex_of(SIG_SNEFRU84, a100), "554146AAF961F3BE04931D42C9B98D81");
    EXPECT_EQ(hex_of(SIG_SNEFRU88, a100),
              "DBCC78BF3BA6D46676482062C22B91DC5078F1B2804534F093B8D1C6D3965FC9");
    // Shows the one-byte sum wrapping: 256 * 255 = 65280 = 0xFF00, whose low byte is 0.
    std::string ff(256, '\xFF');
    EXPECT_EQ(hex_of(SIG_SUM1, ff), "00");
}

// Feeding in pieces equals feeding at once; reading does not end the
// computation.
TEST_F(Signature, StreamingAndReadWithoutEnding)
{
    for (uint32_t f = 0; f < SIGNATURE_FUNCTION_COUNT; ++f) {
        if (f == SIG_RANDOM)
            continue;
        SCOPED_TRACE(signature_nickname_of(f));
        std::string whole = hex_of(f, "abc");
        // One computation is used for both feeding patterns: first byte by byte, then, after a
        // reset, in two pieces with a read in between.
        bv_signature* sig = signature_create(f);
        for (char ch : std::string("abc"))
            signature_update_byte(sig, uint8_t(ch));
        EXPECT_EQ(signature_hex(sig), whole);
        signature_reset(sig);
        // The read that follows falls in the middle of the message and must not close it. This
        // matters most for sha256, whose own retrieve is the one allowed to end its state, so the
        // streaming layer has to keep the computation usable.
        signature_update(sig, "a", 1);
        (void)signature_hex(sig);
        signature_update(sig, "bc", 2);
        EXPECT_EQ(signature_hex(sig), whole);
        // Counts the bytes fed since the reset; the reads in between add nothing.
        EXPECT_EQ(signature_byte_count(sig), 3u);
        // Taken from a computation that has already been fed and read. Both are then reset and fed
        // again in turn, so work on one must not disturb the other.
        bv_signature* clone = signature_clone(sig);
        signature_reset(sig);
        signature_update(sig, "abc", 3);
        signature_reset(clone);
        signature_update(clone, "abc", 3);
        // Both pointers can be used in one comparison because each text lies in its own
        // computation's buffer. Two reads of the same computation would return the same buffer and
        // always compare equal.
        EXPECT_STREQ(signature_hex(clone), signature_hex(sig));
        signature_destroy(clone);
        signature_destroy(sig);
    }
}

// The digests that hash blocklets, fed across block edges in uneven pieces
// (whole runs of blocks, a partial block waiting, reads in between).
// Expected values from Python's hashlib over the same bytes.
TEST_F(Signature, DigestsFedAcrossBlockEdges)
{
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 7 + 3) & 255);
    const struct {
        uint32_t function;
        const char* hex;
    } cases[] = {
        {SIG_MD5, "10046F077F2082AC19676B8079F1CB1A"},
        {SIG_SHA1, "4231A8A50A10FA9758DB8EC71FDEF855B751048A"},
        {SIG_SHA256, "1E9BC38CBF860B9EC31918B065F9B52476C549A782E0E7990BED8CE3868D2371"},
    };
    // The sizes add up to 1000 and are chosen against the 64-byte block. 1 leaves a byte waiting
    // and 63 completes that block exactly; 64 is a whole block; 65 again leaves one byte. 200
    // fills up the waiting block and leaves 9 bytes, 7 raises that to 16 without completing a
    // block, 128 passes two blocks while 16 keep waiting, and 472 ends with 40 left for the
    // padding step.
    const size_t pieces[] = {1, 63, 64, 65, 200, 7, 128, 472};
    for (const auto& c : cases) {
        SCOPED_TRACE(signature_nickname_of(c.function));
        EXPECT_EQ(hex_of(c.function, data), c.hex);
        bv_signature* sig = signature_create(c.function);
        size_t at = 0;
        for (size_t n : pieces) {
            signature_update(sig, data.data() + at, n);
            at += n;
            (void)signature_hex(sig);
        }
        // Guards the piece table: if the sizes are edited and no longer total 1000, the final
        // comparison would be about a different message.
        ASSERT_EQ(at, data.size());
        EXPECT_STREQ(signature_hex(sig), c.hex);
        signature_destroy(sig);
    }
}

TEST_F(Signature, ResultForms)
{
    bv_signature* sig = signature_create(SIG_CRC32);
    signature_update(sig, "123456789", 9);
    EXPECT_EQ(signature_result_u32(sig), 0xCBF43926u);
    // The nine bytes fed so far are dropped with the old function, so the count starts at 0 and
    // the input has to be fed again.
    signature_change_function(sig, SIG_CRC32C);
    EXPECT_EQ(signature_function_number(sig), SIG_CRC32C);
    EXPECT_EQ(signature_byte_count(sig), 0u);
    signature_update(sig, "123456789", 9);
    EXPECT_EQ(signature_result_u32(sig), 0x1CF96D7Cu);
    // Points into the computation's own buffer and is valid only until the next call on it, so the
    // bytes are examined before the hex text is asked for.
    const uint8_t* r = signature_result(sig);
    EXPECT_EQ(r[0], 0x1C);
    EXPECT_EQ(r[3], 0x7C);
    // Two digits for each of the 4 value bytes plus the closing zero.
    char text[9];
    signature_hex_into(sig, text);
    EXPECT_STREQ(text, "1CF96D7C");
    // Continues the same message after several reads. The number goes in as the bytes 1, 2, 3, 4,
    // so the result must equal that of the 13-byte array below.
    signature_update_u32(sig, 0x01020304);
    bv_signature* same = signature_create(SIG_CRC32C);
    const uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 1, 2, 3, 4};
    uint8_t out[4];
    signature_buffer(same, bytes, sizeof bytes, out);
    EXPECT_EQ(signature_result_u32(sig), uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | out[2] << 8 | out[3]);
    signature_destroy(same);
    signature_destroy(sig);
}

TEST_F(Signature, RehashTextIsTheSignatureOfTheSignature)
{
    rope* in = rope_create_from_text("abc");
    rope* out = signature_rehash_text(SIG_MD5, in);
    uint8_t first[16];
    sf_md5_buffer("abc", 3, first);
    // The second pass hashes the 16 raw digest bytes, not their 32-digit hex text; only the final
    // result is turned into text.
    EXPECT_EQ(std::string(rope_data_const(out)), hex_of(SIG_MD5, std::string(reinterpret_cast<char*>(first), 16)));
    rope_destroy(out);
    rope_destroy(in);
}

TEST_F(Signature, ManyEqualsSingleComputations)
{
    std::vector<std::string> data;
    // Lengths run 0, 37, 74 up to 666 at entry 18, then wrap to 3 at entry 19, which mixes empty,
    // short and multi-block messages in one batch.
    for (int i = 0; i < 40; ++i)
        data.push_back(std::string(size_t(i * 37 % 700), char('A' + i % 26)));
    for (uint32_t f : {SIG_MD5, SIG_SHA1, SIG_SHA256, SIG_CRC32, SIG_PLAYBACK_MD5, SIG_SNEFRU48}) {
        uint64_t w = signature_output_size(f);
        // Sized in full beforehand, because the entries keep pointers into it and a later growth
        // would move the storage.
        std::vector<uint8_t> outputs(w * data.size());
        std::vector<signature_batch_entry> entries;
        for (size_t i = 0; i < data.size(); ++i)
            entries.push_back({reinterpret_cast<const uint8_t*>(data[i].data()), data[i].size(), &outputs[i * w]});
        signature_many(f, entries.data(), entries.size());
        for (size_t i = 0; i < data.size(); ++i) {
            bv_signature* sig = signature_create(f);
            // 32 bytes is the largest width of any function; only the first w bytes are compared.
            uint8_t single[32];
            signature_buffer(sig, data[i].data(), data[i].size(), single);
            EXPECT_EQ(std::memcmp(single, &outputs[i * w], w), 0) << signature_nickname_of(f) << " entry " << i;
            signature_destroy(sig);
        }
    }
    // With count 0 the entry pointer must not be read, so null is accepted.
    signature_many(SIG_MD5, nullptr, 0);
}

// Batches whose messages end at different times: lanes are refilled, short
// messages skip them, the last one is finished alone; through every lane
// width the CPU has, and two vectors side by side whose busy lanes move into
// one as the batch drains. Digests from OpenSSL.
TEST_F(Signature, BatchMd5OfMessagesOfMixedLengths)
{
    // The last batch has 42 messages, 39 of them at least one 64-byte block long. That is more
    // than 32 lanes hold at once, so lanes have to be refilled even at the greatest width. The
    // batch of eight equal lengths is the opposite case, where all messages end together.
    const std::vector<std::vector<uint64_t>> batches = {
        {64},
        {0, 1, 63},
        {64, 65, 127, 128, 129},
        {100000, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
        {16384, 32768, 8192, 20000, 9000, 31000, 12345, 30000, 8200, 24000, 70000, 5, 8191, 65536},
        {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
        {63, 62, 61, 640, 60, 59, 58, 57, 56, 55},
        {8192, 16384, 64, 130, 32768, 9000, 128, 20000, 0, 12000, 8191, 16385, 300, 31000, 64, 1000, 8200, 24000,
         65, 4096, 70000, 192},
        {16384, 8192, 20000, 64, 9000, 31000, 12345, 30000, 8200, 24000, 70000, 5, 8191, 65536, 1000, 640,
         16384, 8192, 20000, 0, 9000, 31000, 12345, 30000, 8200, 24000, 70000, 128, 8191, 65536, 1000, 640,
         4096, 100000, 63, 7000, 300, 16385, 2000, 50000, 129, 12000},
    };
    std::vector<uint8_t> data(200000);
    // The product is formed first and then shifted, so bits 13 to 20 of it become the byte. For i
    // = 1 that is 0x9E3779B1 >> 13 = 0x4F1BB, giving 0xBB. The pattern is the same on every run,
    // so a failure can be repeated.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 2654435761u >> 13);
    for (int lanes : {32, 16, 8, 1}) {
        for (const auto& lengths : batches) {
            std::vector<uint8_t> outputs(16 * lengths.size());
            std::vector<signature_batch_entry> entries;
            uint64_t at = 0;
            for (size_t i = 0; i < lengths.size(); ++i) {
                entries.push_back({data.data() + at, lengths[i], &outputs[16 * i]});
                // Steps the start back by 3 modulo 1000: 0, 997, 994 and so on, which varies the
                // alignment. Starts stay below 1000, so even the 100000-byte message ends well
                // inside the 200000 bytes. Messages overlap, which does no harm as they are only
                // read.
                at = (at + 997) % 1000;
            }
            sf_md5_many_lanes(entries.data(), entries.size(), lanes);
            for (size_t i = 0; i < lengths.size(); ++i) {
                uint8_t expected[16];
                unsigned n = 0;
                EVP_Digest(entries[i].data, entries[i].length, expected, &n, EVP_md5(), nullptr);
                EXPECT_EQ(std::memcmp(expected, entries[i].output, 16), 0)
                    << "length " << lengths[i] << " of batch " << lengths.size() << ", " << lanes << " lanes";
            }
        }
    }
}

// Two lanes side by side: lengths around the padding's edges (55, 56, 63,
// 64, 119, 120), neighbours of unequal block counts and tail lengths, an odd
// count, a long message beside many short ones that come and go in the other
// lane, unaligned data. Digests from OpenSSL's EVP; the two FIPS 180-2
// examples by hand.
TEST_F(Signature, BatchSha256OfMessagesOfMixedLengths)
{
    // Padding needs one marker byte and an 8-byte length. 55 + 9 = 64 still fits one block, while
    // 56 needs a second; 119 and 120 are the same edge one block later.
    const std::vector<std::vector<uint64_t>> batches = {
        {0},
        {0, 1},
        {55, 56},
        {63, 64, 65},
        {119, 120, 127, 128},
        {16384, 16384},
        {16384, 55},
        {56, 16384},
        {100000, 1, 8191, 8192, 8193, 12345, 30000},
        {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096},
        {100000, 0, 64, 55, 120, 8191, 1, 119, 16384, 56, 63, 65, 4096, 127, 2000, 30000, 9, 128, 12345, 70000},
        {5000, 5000, 100, 100, 64, 64, 0, 0, 8192, 56},
    };
    std::vector<uint8_t> data(200000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 2654435761u >> 13);
    std::vector<void (*)(signature_batch_entry*, uint64_t)> ways = {sha256_many};
    // The second way needs processor instructions that may not exist here, so it joins the loop
    // only when the check allows it; sha256_many is tested on every machine.
    if (sha256_ni_available())
        ways.push_back(sha256_ni_many);
    for (auto way : ways) {
        for (const auto& lengths : batches) {
            std::vector<uint8_t> outputs(32 * lengths.size());
            std::vector<signature_batch_entry> entries;
            // Starting at 3 makes the very first message unaligned, so batches of a single entry
            // cover that case too.
            uint64_t at = 3;
            for (size_t i = 0; i < lengths.size(); ++i) {
                entries.push_back({data.data() + at, lengths[i], &outputs[32 * i]});
                at = (at + 997) % 1000;
            }
            way(entries.data(), entries.size());
            for (size_t i = 0; i < lengths.size(); ++i) {
                uint8_t expected[32];
                unsigned n = 0;
                EVP_Digest(entries[i].data, entries[i].length, expected, &n, EVP_sha256(), nullptr);
                EXPECT_EQ(std::memcmp(expected, entries[i].output, 32), 0)
                    << "length " << lengths[i] << " of batch " << lengths.size();
            }
        }
        const std::string abc = "abc";
        const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
        uint8_t out[2][32];
        signature_batch_entry pair[2] = {{reinterpret_cast<const uint8_t*>(abc.data()), abc.size(), out[0]},
                                         {reinterpret_cast<const uint8_t*>(two.data()), two.size(), out[1]}};
        // The 3-byte message pads to one block and the 56-byte one to two, so the pair ends at
        // different times.
        way(pair, 2);
        // Writes the high half of each byte first, so 0xBA becomes "BA".
        auto hex = [](const uint8_t* bytes) {
            std::string text;
            for (int i = 0; i < 32; ++i)
                text += "0123456789ABCDEF"[bytes[i] >> 4], text += "0123456789ABCDEF"[bytes[i] & 15];
            return text;
        };
        EXPECT_EQ(hex(out[0]), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
        EXPECT_EQ(hex(out[1]), "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    }
}

TEST_F(Signature, BatchMd5ManagerContract)
{
    sf_md5_vector_test();
    MD5_HASH_CTX_MGR mgr;
    md5_ctx_mgr_init(&mgr);
    MD5_HASH_CTX job;
    hash_ctx_init(&job);
    // Streamed in three submissions equals the one-call digest.
    EXPECT_EQ(md5_ctx_mgr_submit(&mgr, &job, "ab", 2, HASH_FIRST)->error, HASH_CTX_ERROR_NONE);
    EXPECT_EQ(md5_ctx_mgr_submit(&mgr, &job, "c", 1, HASH_UPDATE)->status, HASH_CTX_STS_PROCESSING);
    // Closes the message without adding data; the digest must cover exactly the "ab" and "c"
    // submitted before.
    MD5_HASH_CTX* done = md5_ctx_mgr_submit(&mgr, &job, "", 0, HASH_LAST);
    ASSERT_EQ(done->status, HASH_CTX_STS_COMPLETE);
    uint8_t serial[16];
    sf_md5_buffer("abc", 3, serial);
    EXPECT_EQ(std::memcmp(done->digest, serial, 16), 0);
    // A completed job takes no more data until a new message is begun. The digest was compared
    // above, before this refused call.
    EXPECT_EQ(md5_ctx_mgr_submit(&mgr, &job, "x", 1, HASH_UPDATE)->error, HASH_CTX_ERROR_ALREADY_COMPLETED);
    // The job is still a completed one, yet the answer concerns the flags, so the flags are judged
    // first.
    EXPECT_EQ(md5_ctx_mgr_submit(&mgr, &job, "x", 1, HASH_CTX_FLAG(7))->error, HASH_CTX_ERROR_INVALID_FLAGS);
    // Null means no job is left in progress; the two refused submissions must not have left one
    // behind.
    EXPECT_EQ(md5_ctx_mgr_flush(&mgr), nullptr);
}

TEST_F(Signature, Md5SealAndHelpers)
{
    uint8_t block[64 + 16];
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = uint8_t(i * 7);
    sf_md5_seal(block, sizeof block);
    EXPECT_TRUE(sf_md5_check_sealed(block, sizeof block));
    // The first and last byte of the 64-byte part and of the 16-byte part: a single changed bit in
    // either must be noticed.
    for (size_t i : {size_t(0), size_t(63), size_t(64), size_t(79)}) {
        block[i] ^= 1;
        EXPECT_FALSE(sf_md5_check_sealed(block, sizeof block)) << i;
        // Undoes the flip so that the next position is tried on an intact block and one change is
        // tested at a time.
        block[i] ^= 1;
    }
    // Too short to hold even a 16-byte digest, so the answer must be false.
    EXPECT_FALSE(sf_md5_check_sealed(block, 15));
    uint8_t digest[16];
    sf_md5_buffer("message digest", 14, digest);
    EXPECT_TRUE(sf_md5_buffer_matches("message digest", 14, digest));
    EXPECT_FALSE(sf_md5_buffer_matches("message digesT", 14, digest));
    sf_md5_ctx ctx;
    sf_md5_init(&ctx);
    sf_md5_update_u32(&ctx, 0x61626364); // "abcd"
    uint8_t a[16], b[16];
    sf_md5_final(&ctx, a);
    sf_md5_buffer("abcd", 4, b);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
}

// CRC values do not depend on which implementation the processor allows.
TEST_F(Signature, CrcImplementationsAgree)
{
    sf_crc_choose_once(); // the forced choices below must not be undone by it
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 131 + 7);
    // Eight neighbouring starts cover each alignment to an 8-byte word, and lengths 0 to 40 cover
    // the empty input, tails without a whole word and several words with a tail.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len <= 40; ++len) {
            const uint8_t* p = data.data() + offset;
            uint32_t table32 = crc32_update(0, p, len);
            // Function 2 reports the complement of what crc32c_update returns, so the reference is
            // inverted before comparing.
            uint32_t table32c = ~crc32c_update(0, p, len);
            // 0 forces the choice made without any processor feature, all ones the choice made
            // with every feature bit set.
            for (uint64_t features : {uint64_t(0), ~uint64_t(0)}) {
                sf_crc32_choose(features);
                sf_crc32c_choose(features);
                EXPECT_EQ(sf_crc32_buffer(p, len), table32) << offset << '/' << len;
                EXPECT_EQ(sf_crc32c_buffer(p, len), table32c) << offset << '/' << len;
            }
        }
    }
    // Restores the processor's own choice. sf_crc_choose_once has already run and will not choose
    // again, so otherwise the last forced choice would stay for the rest of the process.
    sf_crc32_choose(bv_cpu_features());
    sf_crc32c_choose(bv_cpu_features());
    // Null data gives 0 whatever the starting value and length, so the CRC built up so far is
    // lost, not passed through.
    EXPECT_EQ(crc32_update(0x12345678, nullptr, 10), 0u);
    EXPECT_EQ(crc32c_update(0x12345678, nullptr, 10), 0u);
    // Continuation: two calls equal one.
    EXPECT_EQ(crc32_update(crc32_update(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

// The checksum adds 16-bit words, so an odd feed leaves half a word that the next feed must
// complete. "a" then "b" has to form 0x6162, inverted 9E9D; padding each piece on its own would
// add 0x6100 and 0x6200 and give 3CFF.
TEST_F(Signature, InternetChecksumAcrossOddFeeds)
{
    bv_signature* sig = signature_create(SIG_IPC);
    signature_update(sig, "a", 1);
    signature_update(sig, "b", 1);
    EXPECT_STREQ(signature_hex(sig), "9E9D");
    signature_reset(sig);
    signature_update(sig, "abc", 3);
    // Here c and d come from different feeds but share a word: 0x6162 + 0x6364 + 0x6500 = 0x129C6,
    // the carry folds back to 0x29C7, and the inverse is D638.
    signature_update(sig, "de", 2);
    std::string split = signature_hex(sig);
    EXPECT_EQ(split, hex_of(SIG_IPC, "abcde"));
    signature_destroy(sig);
}

TEST_F(Signature, RandomValuesAreFresh)
{
    bv_signature* sig = signature_create(SIG_RANDOM);
    // Kept as a string because the next read overwrites the computation's text buffer; comparing
    // the two returned pointers would compare one text with itself.
    std::string a = signature_hex(sig);
    std::string b = signature_hex(sig);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 32u);
    signature_destroy(sig);
}

TEST_F(Signature, PlaybackMd5AnswersTheCarriedHash)
{
    uint8_t hash[16];
    for (int i = 0; i < 16; ++i)
        hash[i] = uint8_t(0xA0 + i);
    std::vector<uint8_t> mock(100);
    bv_mocklet_write(100, 0xFFFFFFFFu, 16, hash, mock.data());
    bv_signature* sig = signature_create(SIG_PLAYBACK_MD5);
    signature_update(sig, mock.data(), mock.size());
    // The value is the hash written into the mocklet, not the MD5 of its 100 bytes.
    EXPECT_EQ(std::memcmp(signature_result(sig), hash, 16), 0);
    // One byte of the signature changed: an ordinary MD5.
    mock[1] ^= 1;
    uint8_t md5[16];
    sf_md5_buffer(mock.data(), mock.size(), md5);
    signature_reset(sig);
    signature_update(sig, mock.data(), mock.size());
    EXPECT_EQ(std::memcmp(signature_result(sig), md5, 16), 0);
    // Makes the mocklet recognisable again for the batch below.
    mock[1] ^= 1;
    // The batch path replaces outputs of mocklets only.
    uint8_t out[2][16];
    // A mocklet beside ordinary data: the first output must be the carried hash, the second the
    // plain MD5 of "abc".
    signature_batch_entry entries[2] = {{mock.data(), mock.size(), out[0]},
                                        {reinterpret_cast<const uint8_t*>("abc"), 3, out[1]}};
    signature_many(SIG_PLAYBACK_MD5, entries, 2);
    EXPECT_EQ(std::memcmp(out[0], hash, 16), 0);
    sf_md5_buffer("abc", 3, md5);
    EXPECT_EQ(std::memcmp(out[1], md5, 16), 0);
    signature_destroy(sig);
}

TEST_F(Signature, CollisionHashesCollideOnTheirPrefix)
{
    // Four hex digits are the first two bytes of the MD5 of "abc"; the other 14 bytes are zero.
    // Inputs whose MD5 values share those two bytes therefore get the same value.
    EXPECT_EQ(hex_of(SIG_COLLISION, "abc").substr(0, 4), "9001");
    EXPECT_EQ(hex_of(SIG_COLLISION, "abc").substr(4), std::string(28, '0'));
    EXPECT_EQ(signature_function_from_nickname("Playback_MD5"), int32_t(SIG_PLAYBACK_MD5));
    EXPECT_EQ(signature_function_from_nickname("SHA256"), int32_t(SIG_SHA256));
    // Function numbers are never negative, so -1 cannot be mistaken for one; this is also why the
    // result is signed.
    EXPECT_EQ(signature_function_from_nickname("sha512"), -1);
}

TEST_F(Signature, MisuseAsserts)
{
    EXPECT_BV_ASSERT((void)signature_create(24), "Invalid signature function 24.");
    EXPECT_BV_ASSERT((void)signature_output_size(24), "Invalid signature function 24.");
    EXPECT_BV_ASSERT((void)signature_nickname_of(24), "Invalid signature function 24.");
    EXPECT_BV_ASSERT((void)signature_implementation_of(24), "No implementation for signature function 24.");
    EXPECT_BV_ASSERT(signature_self_test(24, false), "Invalid signature function 24.");
    bv_signature* sig = signature_create(SIG_MD5);
    // 17 is the first number in the gap between tests 16 and 100, and 102 in the next check is the
    // first one past the end.
    EXPECT_BV_ASSERT(signature_standard_test(sig, 17), "Bad test number 17.");
    EXPECT_BV_ASSERT((void)sf_md5_implementation.answer(102), "Unknown standard test 102.");
    EXPECT_BV_ASSERT(signature_sanity_check(SIG_MD5, "abc", "00"), "A sanity check of a signature function failed.");
    // The same input with the right value in lower case must pass quietly, which shows that the
    // comparison ignores case.
    signature_sanity_check(SIG_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72");
    // The stored answers cannot match random values, so this reaches the failure report of the
    // standard tests.
    EXPECT_BV_ASSERT(signature_self_test(SIG_RANDOM, false), "A standard test of a signature function failed.");
    const uint8_t table[3] = {1, 2, 3};
    EXPECT_BV_ASSERT(signature_table_checksum(table, 3, 1, 0, "t"), "Bad unit size.");
    // The caller's message must appear in the report, since it is what tells which table is
    // damaged.
    EXPECT_BV_ASSERT(signature_table_checksum(table, 1, 3, 1, "tbl broken"), "tbl broken");
    signature_destroy(sig);
}

} // namespace

namespace {

TEST(SignatureKinds, ComputationRecordIsRegistered)
{
    // Called here because this test runs without the Signature fixture and must not depend on
    // another test having registered the kinds.
    signature_register_kinds();
    EXPECT_STREQ(ot_name(2943), "bv_signature");
}

// The override acts as a mask on the real feature word: 0 hides everything, and all ones changes
// nothing. If it replaced the word instead, the second check would see all 64 bits set.
TEST(CpuFeatures, OverrideOnlyRemovesFeatures)
{
    // Has to be read before any override is in place, as it is the reference for both later
    // comparisons.
    uint64_t real = bv_cpu_features();
    bv_cpu_features_override(0);
    EXPECT_EQ(bv_cpu_features(), 0u);
    bv_cpu_features_override(~uint64_t(0));
    EXPECT_EQ(bv_cpu_features(), real);
    bv_cpu_features_clear_override();
    EXPECT_EQ(bv_cpu_features(), real);
}

} // namespace
