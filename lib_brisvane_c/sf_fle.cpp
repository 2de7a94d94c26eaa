// Fletcher checksum (function 4): s1 and s2 modulo 255, packed as
// s2 * 256 + s1 in the state word; the value is the two check bytes Y, X that
// make a stream followed by them sum to zero. Reductions are delayed to once
// per 256 bytes (sums stay far below 2^64), which equals per-byte reduction.
#include "lib_brisvane_c/signature_i.h"

namespace {

struct FleState {
    uint64_t packed; // s2 * 256 + s1, each already reduced modulo 255
};

void fle_init(void* state) { static_cast<FleState*>(state)->packed = 0; }

void fletcher_update(uint64_t& s1, uint64_t& s2, const uint8_t* data, uint64_t length)
{
    while (length) {
        uint64_t run = length < 256 ? length : 256;
        for (uint64_t i = 0; i < run; ++i) {
            s1 += data[i];
            s2 += s1;
        }
        s1 %= 255;
        s2 %= 255;
        data += run;
        length -= run;
    }
}

void fle_block(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<FleState*>(state);
    uint64_t s1 = s->packed & 0xFF, s2 = s->packed >> 8;
    fletcher_update(s1, s2, data, length);
    s->packed = s2 * 256 + s1;
}

uint16_t check_value(uint64_t s1, uint64_t s2)
{
    uint64_t x = 255 - ((s1 + s2) % 255);
    uint64_t y = 255 - ((s1 + x) % 255);
    return uint16_t(y * 256 + x);
}

void fle_retrieve(void* state, uint8_t* out)
{
    uint64_t packed = static_cast<FleState*>(state)->packed;
    uint16_t v = check_value(packed & 0xFF, packed >> 8);
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}

// answers:fle
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "FFFF",
    "319D",
    "9408",
    "2B3E",
    "F53F",
    "F50A",
    "2C9D",
    "99F8",
    "3F1B",
    "1E03",
    "613D",
    "4C8C",
    "FCD8",
    "90E4",
    "A050",
    "0CD3",
    "E1A5",
    "2DD2",
    "7364",
};

const char* fle_answer(uint64_t t) { return signature_answer_from(kAnswers, t); }

} // namespace

uint16_t sf_fletcher16(const uint8_t* data, uint64_t length)
{
    uint64_t s1 = 0, s2 = 0;
    fletcher_update(s1, s2, data, length);
    return check_value(s1, s2);
}

const signature_implementation sf_fle_implementation = {
    SIGNATURE_IMPL_MAGIC1, 2, sizeof(FleState), "fle", "fle: Fletcher checksum (16-bits)",
    fle_init, nullptr, fle_block, fle_retrieve, fle_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
