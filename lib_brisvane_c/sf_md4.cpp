// MD4 (RFC 1320), function 8.
#include "lib_brisvane_c/signature_i.h"

#include <cstring>

namespace {

// There is no separate fill count: bytes modulo 64 is the number of valid bytes in buffer.
struct Md4State {
    uint32_t h[4];
    uint64_t bytes;
    uint8_t buffer[64];
};

// n must be 1 to 31, since a 32-bit shift by 32 is undefined. The shifts used below run from 3 to
// 19.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t h[4], const uint8_t* p)
{
    uint32_t x[16];
    // Words are assembled low byte first, so the result depends neither on the host's byte order
    // nor on the alignment of p.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
               uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    // F takes the bits of y where x is 1 and those of z where it is 0; G is the bitwise majority
    // of the three.
    auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rol(a + F(b, c, d) + x[i], s1[i & 3]);
        // The registers move along one place per step, so the next step updates what was d. After
        // 16 steps each is back in its own place, which the final additions to h rely on.
        a = d, d = c, c = b, b = t;
    }
    static const int g_order[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rol(a + G(b, c, d) + x[g_order[i]] + 0x5A827999u, s2[i & 3]);
        a = d, d = c, c = b, b = t;
    }
    static const int h_order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        uint32_t t = rol(a + H(b, c, d) + x[h_order[i]] + 0x6ED9EBA1u, s3[i & 3]);
        a = d, d = c, c = b, b = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

// The buffer needs no clearing, because a byte count of 0 marks all of it as unused.
void md4_init(void* state)
{
    auto s = static_cast<Md4State*>(state);
    s->h[0] = 0x67452301u;
    s->h[1] = 0xefcdab89u;
    s->h[2] = 0x98badcfeu;
    s->h[3] = 0x10325476u;
    s->bytes = 0;
}

void md4_update(Md4State* s, const uint8_t* data, uint64_t length)
{
    // The fill level must be read before bytes grows. With 60 bytes buffered and 70 fed, 4
    // complete the buffer, 64 are hashed straight from data and 2 are left in the buffer.
    size_t used = size_t(s->bytes & 63);
    s->bytes += length;
    if (used) {
        size_t room = 64 - used;
        // When length equals room the code goes on to the transform, so a full buffer never waits
        // for the next call.
        if (length < room) {
            std::memcpy(s->buffer + used, data, length);
            return;
        }
        std::memcpy(s->buffer + used, data, room);
        transform(s->h, s->buffer);
        data += room;
        length -= room;
    }
    while (length >= 64) {
        transform(s->h, data);
        data += 64;
        length -= 64;
    }
    if (length)
        std::memcpy(s->buffer, data, length);
}

void md4_block(void* state, const uint8_t* data, uint64_t length)
{
    md4_update(static_cast<Md4State*>(state), data, length);
}

void md4_retrieve(void* state, uint8_t* out)
{
    Md4State copy = *static_cast<Md4State*>(state);
    // The length must be taken before padding, because md4_update counts the padding bytes as
    // well.
    uint64_t bits = copy.bytes << 3;
    static const uint8_t pad[64] = {0x80};
    size_t used = size_t(copy.bytes & 63);
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 3 bytes used it adds 53; with 56
    // used it adds 64 and runs into another block. The result is 1 to 64, so the 0x80 byte is
    // always fed and pad is never overrun.
    md4_update(&copy, pad, used < 56 ? 56 - used : 120 - used);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(bits >> (8 * i));
    // These 8 bytes, low byte first, complete the last block, so h is final when it is written out
    // below.
    md4_update(&copy, len, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = uint8_t(copy.h[i] >> (8 * j));
}

// answers:md4
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "31D6CFE0D16AE931B73C59D7E0C089C0",
    "8BE1EC697B14AD3A53B371436120641D",
    "114C5A33B8D4127FBE492BD6583AEB4D",
    "C58CDA49F00748A3BC0FCFA511D516CB",
    "F375F401DDC698AF533F16F8AC1E91C1",
    "23580E2A459F7EA40F9EFA148B63CAFB",
    "585028AA0F794AF812EE3BE8804EB14A",
    "BF75555CA19051F694224F2F5E0B219D",
    "012D73E0FAB8D26E0F4D65E36077511E",
    "2AE523785D0CAF4D2FB557C12016185C",
    "BDE52CB31DE33E46245E05FBDBD6FB24",
    "A448017AAF21D8525FC10AE87AA6729D",
    "D79E1C308AA5BBCDEEA8ED63DF412DA9",
    "D9130A8164549FE818874806E1C7014B",
    "4691A9EC81B1A6BD1AB8557240B245C5",
    "043F8582F241DB351CE627E153E7F0E4",
    "E33B4DDC9C38F2199C3E7B164FCC0536",
    "AE00070E22457FF67CCF3E69EEAB3E9C",
    "BBCE80CC6BB65E5C6745E30D4EECA9A4",
};

const char* md4_answer(uint64_t t) { return signature_answer_from(kAnswers, t); }

} // namespace

// The 16 is the digest size: four 32-bit words, as md4_retrieve writes them.
const signature_implementation sf_md4_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(Md4State), "md4",
    "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm",
    md4_init, nullptr, md4_block, md4_retrieve, md4_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
