// SHA-0 (function 14) and SHA-1 (function 15): one implementation that
// differs only in the one-bit rotation of the message schedule, which SHA-1
// added. The length is counted in bits in two 32-bit halves.
//
// SHA-1 blocks go to OpenSSL's block routine (hand-tuned, using the SHA
// instructions where the processor has them): blocklet hashes of stores are
// on the data path. SHA-0 has no such routine and keeps the plain one.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature_i.h"

#include <openssl/sha.h>

#include <cstring>

namespace {

// The number of bytes waiting in buffer is not stored; it follows from the bit count as (bits >>
// 3) & 63. After 70 bytes the count is 560 bits, so 6 bytes wait. Count and buffer must therefore
// change together.
struct ShaState {
    uint32_t h[5];
    uint32_t bits_high;
    uint32_t bits_low;
    uint8_t buffer[64];
    bool rotate; // true for SHA-1
};

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(ShaState* s, const uint8_t* block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = en_get_be4(block + 4 * i);
    for (int i = 16; i < 80; ++i) {
        uint32_t x = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
        w[i] = s->rotate ? rol(x, 1) : x;
    }
    // The rounds work on copies because the old chaining words are still needed for the additions
    // at the end.
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            // Each bit of b picks the bit of c where it is 1 and the bit of d where it is 0.
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            // Bitwise majority: bits 1, 0, 1 give 1.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        // t needs the old a to e, so it is formed before the words move down; the moves start at e
        // so that none is overwritten before it is passed on.
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
}

// Whole blocks of SHA-1 through OpenSSL: with an empty buffer and a whole
// number of blocks SHA1_Update hands them to the block routine in one call.
void sha1_blocks(ShaState* s, const uint8_t* blocks, size_t count)
{
    // Zeroing also sets the context's count of buffered bytes to 0. Its own length counter is
    // thrown away; the one in ShaState is what the padding uses.
    SHA_CTX c;
    std::memset(&c, 0, sizeof c);
    c.h0 = s->h[0];
    c.h1 = s->h[1];
    c.h2 = s->h[2];
    c.h3 = s->h[3];
    c.h4 = s->h[4];
    SHA1_Update(&c, blocks, count * 64);
    // Only the chaining words come back. SHA1_Final is not called, since sha_retrieve does the
    // padding for both functions.
    s->h[0] = c.h0;
    s->h[1] = c.h1;
    s->h[2] = c.h2;
    s->h[3] = c.h3;
    s->h[4] = c.h4;
}

void compress_blocks(ShaState* s, const uint8_t* blocks, size_t count)
{
    if (s->rotate) {
        sha1_blocks(s, blocks, count);
        return;
    }
    for (size_t i = 0; i < count; ++i)
        compress(s, blocks + 64 * i);
}

// Both functions start from the same five words. The buffer is not cleared: with a bit count of
// zero none of its bytes count as message.
void sha_init(ShaState* s, bool rotate)
{
    s->h[0] = 0x67452301u;
    s->h[1] = 0xEFCDAB89u;
    s->h[2] = 0x98BADCFEu;
    s->h[3] = 0x10325476u;
    s->h[4] = 0xC3D2E1F0u;
    s->bits_high = 0;
    s->bits_low = 0;
    s->rotate = rotate;
}

void sha0_init(void* state) { sha_init(static_cast<ShaState*>(state), false); }
void sha1_init(void* state) { sha_init(static_cast<ShaState*>(state), true); }

// Tops up a partly filled buffer first, then compresses whole blocks straight from the caller's
// data, and keeps the remainder for the next call. With 60 bytes waiting, 10 new ones complete a
// block with 4 and leave 6 in the buffer.
void sha_block(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<ShaState*>(state);
    uint64_t bits = uint64_t(s->bits_high) << 32 | s->bits_low;
    // The first condition keeps length << 3 from losing high bits, the second catches a wrap of
    // the 64-bit total.
    BV_ASSERT(length < (uint64_t(1) << 61) && bits + (length << 3) >= bits, "Message is too large.");
    // Taken from the count before this call's bytes are added; afterwards it would give the new
    // fill, not the place to append.
    size_t used = size_t((bits >> 3) & 63);
    bits += length << 3;
    s->bits_high = uint32_t(bits >> 32);
    s->bits_low = uint32_t(bits);
    if (used) {
        size_t room = 64 - used;
        // A length equal to room does not return here: the block is full and must be compressed,
        // as the count now says the buffer is empty.
        if (length < room) {
            std::memcpy(s->buffer + used, data, length);
            return;
        }
        std::memcpy(s->buffer + used, data, room);
        compress_blocks(s, s->buffer, 1);
        data += room;
        length -= room;
    }
    if (length >= 64) {
        compress_blocks(s, data, size_t(length / 64));
        data += length & ~uint64_t(63);
        length &= 63;
    }
    // The buffer is empty at this point, so the remainder goes to its start.
    if (length)
        std::memcpy(s->buffer, data, length);
}

// Pads and finishes a copy, so the computation can take more data afterwards and be retrieved
// again.
void sha_retrieve(void* state, uint8_t* out)
{
    ShaState copy = *static_cast<ShaState*>(state);
    uint64_t bits = uint64_t(copy.bits_high) << 32 | copy.bits_low;
    static const uint8_t pad[64] = {0x80};
    size_t used = size_t((bits >> 3) & 63);
    // Pads up to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used it is 53, making
    // one block; with 56 used it is 64, making two. It is at least 1, so the 0x80 byte always
    // fits.
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    // Padding does not count towards the length; feed it without the check.
    uint8_t tail[128];
    std::memcpy(tail, copy.buffer, used);
    std::memcpy(tail + used, pad, padlen);
    sf_put_be64(tail + used + padlen, bits);
    compress_blocks(&copy, tail, (used + padlen + 8) / 64);
    for (int i = 0; i < 5; ++i)
        en_put_be4(out + 4 * i, copy.h[i]);
}

// answers:sha0
const char* const kSha0Answers[SIGNATURE_TEST_COUNT] = {
    "F96CEA198AD1DD5617AC084A3D92C6107708C0EF",
    "D78D6E346BE7B68FCC980F043B9AEFA85396BA62",
    "ADE7322C24533C72F4A96D4630D7E5583897F442",
    "4F797C608CAB4A00501447DF8EE8833F363EA7D3",
    "52B63A32B607C307FC3E742E9418AB35FE6EA2F6",
    "F7E507BE49C187214406FD2556302BA47D535780",
    "E93A909C4A17D27AB179C1BD323A4A51241E3903",
    "92D7887BEFAA94B4902B5C1CE4820ABC38AA3544",
    "31B9338C0956B451B8E801313458A3155C7B498C",
    "F0360779D2AF6615F306BB534223CF762A92E988",
    "37F297772FAE4CB1BA39B6CF9CF0381180BD62F2",
    "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880",
    "B40CE07A430CFD3C033039B9FE9AFEC95DC1BDCD",
    "C1B0F222D150EBB9AA36A40CAFDC8BCBED830B14",
    "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8",
    "79E966F7A3A990DF33E40E3D7F8F18D2CAEBADFA",
    "4AA29D14D171522ECE47BEE8957E35A41F3E9CFF",
    "2E2EF77CD677A10FA6D4C991F9513F9C40702D07",
    "3232AFFA48628A26653B5AAA44541FD90D690603",
};
// answers:sha1
const char* const kSha1Answers[SIGNATURE_TEST_COUNT] = {
    "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
    "356A192B7913B04C54574D18C28D46E6395428AB",
    "7B52009B64FD0A2A49E6D8A939753077792B0554",
    "40BD001563085FC35165329EA1FF5C5ECBDBBEEF",
    "7110EDA4D09E062AA5E4A390B0A572AC0D2C0220",
    "8CB2237D0679CA88DB6464EAC60DA96345513964",
    "7C4A8D09CA3762AF61E59520943DC26494F8941B",
    "20EABE5D64B0E216796E834F52D61FD0B70332FC",
    "7C222FB2927D828AF22F592134E8932480637C0D",
    "F7C3BC1D808E04732ADF679965CCC34CA7AE3441",
    "86F7E437FAA5A7FCE15D1DDCB9EAEAEA377667B8",
    "A9993E364706816ABA3E25717850C26C9CD0D89D",
    "32D10C7B8CF96570CA04CE37F2A19D84240D3A89",
    "C12252CEDA8BE8994D5FA0290A47231C1D16AAE3",
    "84983E441C3BD26EBAAE4AA1F95129E5E54670F1",
    "761C457BF73B14D27E9E9265C46F4B4DDA11F940",
    "50ABF5706A150990A08B2C5EA40FA0E585554732",
    "CA05F7358CFFC08FAC2E883F2F0F0FBAD5D8F8FE",
    "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F",
};

const char* sha0_answer(uint64_t t) { return signature_answer_from(kSha0Answers, t); }
const char* sha1_answer(uint64_t t) { return signature_answer_from(kSha1Answers, t); }

} // namespace

// With no copy function signature_clone copies the state bytewise, which suits ShaState as it
// holds no pointers. With no batch function signature_many hashes entry by entry.
const signature_implementation sf_sha0_implementation = {
    SIGNATURE_IMPL_MAGIC1, 20, sizeof(ShaState), "sha0",
    "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
    sha0_init, nullptr, sha_block, sha_retrieve, sha0_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};

const signature_implementation sf_sha1_implementation = {
    SIGNATURE_IMPL_MAGIC1, 20, sizeof(ShaState), "sha1",
    "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
    sha1_init, nullptr, sha_block, sha_retrieve, sha1_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
