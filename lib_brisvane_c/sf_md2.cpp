// MD2 (RFC 1319), function 7. OpenSSL 3 does not offer MD2 in its default
// provider, so it is implemented here from the RFC.
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature_i.h"

#include <cstring>

namespace {

// The permutation of 0..255 built from the digits of pi, as published in
// RFC 1319 (section 3.2).
const uint8_t kPiSubst[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243,
    192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,
    103, 66,  111, 24,  138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142,
    187, 47,  238, 122, 169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179,
    72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198, 79,  184, 56,  210, 150, 164, 125, 182,
    118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101,
    230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,  44,  83,  13,  110,
    133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193, 171, 250,
    36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Padding strings: for i from 0 to 16, i bytes of value i.
struct PaddingTable {
    // Indexed by pad length, then byte. Row 3 is 3, 3, 3 and then zeros; row 16 is full, which is
    // why 16 columns are enough.
    uint8_t bytes[17][16];
    constexpr PaddingTable() : bytes{}
    {
        for (int i = 0; i <= 16; ++i)
            for (int j = 0; j < i; ++j)
                bytes[i][j] = uint8_t(i);
    }
};
constexpr PaddingTable kPadding;

// The first 16 bytes of x carry the running digest from block to block; the other 32 are rebuilt
// by every transform. Between calls used is 0 to 15 and counts the valid bytes at the start of
// buffer.
struct Md2State {
    uint8_t x[48];
    uint8_t checksum[16];
    uint8_t buffer[16];
    uint32_t used;
};

void transform(Md2State* s, const uint8_t* block)
{
    // Lays out x as the digest so far, the block, and the XOR of the two. The digest part must
    // still be unmixed here, so this comes before the rounds.
    for (int j = 0; j < 16; ++j) {
        s->x[16 + j] = block[j];
        s->x[32 + j] = uint8_t(s->x[16 + j] ^ s->x[j]);
    }
    uint8_t t = 0;
    // Each byte is XORed with a table entry picked by the byte just produced. t is not reset
    // between rounds, so the end of one round feeds the start of the next; adding j wraps modulo
    // 256.
    for (int j = 0; j < 18; ++j) {
        for (int k = 0; k < 48; ++k)
            t = s->x[k] ^= kPiSubst[t];
        t = uint8_t(t + j);
    }
    // The checksum chains in the same way, starting from its own last byte of the previous block.
    // It reads the block and not x, so the mixing above does not affect it.
    uint8_t l = s->checksum[15];
    for (int j = 0; j < 16; ++j)
        l = s->checksum[j] ^= kPiSubst[block[j] ^ l];
}

// All zeros is the complete starting state: zero digest, zero checksum and an empty buffer.
void md2_init(void* state) { std::memset(state, 0, sizeof(Md2State)); }

void md2_update(Md2State* s, const uint8_t* data, uint64_t length)
{
    while (length) {
        uint32_t take = 16 - s->used;
        // The comparison is done in 64 bits before narrowing, so a length above 32 bits is not
        // truncated. With used 10 and length 20, the first pass takes 6 bytes and the second takes
        // 14.
        if (take > length)
            take = uint32_t(length);
        std::memcpy(s->buffer + s->used, data, take);
        s->used += take;
        data += take;
        length -= take;
        // A full buffer is consumed at once, so used never stays at 16. Otherwise take would be 0
        // and the loop would not end.
        if (s->used == 16) {
            transform(s, s->buffer);
            s->used = 0;
        }
    }
}

void md2_block(void* state, const uint8_t* data, uint64_t length)
{
    md2_update(static_cast<Md2State*>(state), data, length);
}

void md2_retrieve(void* state, uint8_t* out)
{
    // Padding and checksum go into a copy, so the caller's state can still take more data.
    Md2State copy = *static_cast<Md2State*>(state);
    // pad is 1 to 16, never 0: with 13 bytes buffered it is 3, and with an empty buffer a whole
    // block of 16s is added. Either way the buffer ends up empty.
    uint32_t pad = 16 - copy.used;
    md2_update(&copy, kPadding.bytes[pad], pad);
    // The checksum now covers the message and its padding. It is fed as one last full block, from
    // a local array because that transform changes copy.checksum too.
    uint8_t checksum[16];
    std::memcpy(checksum, copy.checksum, 16);
    md2_update(&copy, checksum, 16);
    std::memcpy(out, copy.x, 16);
}

void md2_hook()
{
    // Checks the table byte by byte, including the zeros after each row's padding.
    for (int i = 0; i <= 16; ++i)
        for (int j = 0; j < 16; ++j)
            BV_ASSERT(kPadding.bytes[i][j] == (j < i ? i : 0), "Padding string array is bogus.");
    signature_table_checksum(kPiSubst, 1, 256, 56100, "pi_perm has been corrupted.");
}

// answers:md2
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "8350E5A3E24C153DF2275C9F80692773",
    "C92C0BABDC764D8674BCEA14A55D867D",
    "D818FDDA9B607DE69729F9E602ED56EF",
    "EF1FEDF5D32EAD6B7AAF687DE4ED1B71",
    "45337AB528AB456381FD0FE311633A6B",
    "2FE3CB9E21922819E79A2781AF74E36D",
    "D4541250B586296FCCE5DEA4463AE17F",
    "A9F6DDD4144344EDFDD5A50EFB814119",
    "DB5D888A0480461F4FB978746D1BAF34",
    "12BD4EFDD922B5C8C7B773F26EF4E35F",
    "32EC01EC4A6DAC72C0AB96FB34C0B5D1",
    "DA853B0D3F88D99B30283A69E6DED6BB",
    "4E8DDFF3650292AB5A4108C3AA47940B",
    "AB4F496BFB2A530B219FF33031FE06B0",
    "0DFF6B398AD5A62AC8D97566B80C3A7F",
    "DA33DEF2A42DF13975352846C30338CD",
    "D5976F79D83D3A0DC9806C3C66F3EFD8",
    "20D00D104D761C8B1226AC6C767715BB",
    "8C0A09FF1216ECAF95C8130953C62EFD",
};

const char* md2_answer(uint64_t t) { return signature_answer_from(kAnswers, t); }

} // namespace

const signature_implementation sf_md2_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(Md2State), "md2",
    "md2: RSA Data Security, Inc. MD2 Message Digest Algorithm",
    md2_init, nullptr, md2_block, md2_retrieve, md2_answer, md2_hook, nullptr, SIGNATURE_IMPL_MAGIC2,
};
