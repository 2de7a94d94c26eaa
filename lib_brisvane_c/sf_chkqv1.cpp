// Small multiplicative checksum (function 13): v = 3v + b + 1 modulo 2^16.
#include "lib_brisvane_c/signature_i.h"

namespace {

// Keeps one 16-bit value that each input byte updates in turn, so the result depends on byte order
// but not on how the stream is cut into feeds.
struct ChkState {
    uint16_t v;
};

void chk_init(void* state) { static_cast<ChkState*>(state)->v = 0; }

void chk_block(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<ChkState*>(state);
    uint16_t v = s->v;
    // The sum is formed in int, at most 3 * 65535 + 255 + 1, and the cast then reduces it modulo
    // 2^16. From 0, byte 0x31 gives 50 (0x0032) and a following 0x32 gives 201 (0x00C9). The + 1
    // makes zero bytes count too.
    for (uint64_t i = 0; i < length; ++i)
        v = uint16_t(3 * v + data[i] + 1);
    s->v = v;
}

void chk_retrieve(void* state, uint8_t* out)
{
    uint16_t v = static_cast<ChkState*>(state)->v;
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}

// answers:chkqv1
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "0000",
    "0032",
    "00C9",
    "028F",
    "07E2",
    "17DC",
    "47CB",
    "D799",
    "8704",
    "9546",
    "0062",
    "04FF",
    "1B55",
    "6871",
    "7E74",
    "FDBB",
    "5D38",
    "0000",
    "9500",
};

const char* chk_answer(uint64_t t) { return signature_answer_from(kAnswers, t); }

} // namespace

const signature_implementation sf_chkqv1_implementation = {
    SIGNATURE_IMPL_MAGIC1, 2, sizeof(ChkState), "chkqv1",
    "chkqv1: Quick 16-bit checksum, v = 3v + byte + 1 mod 2^16.",
    chk_init, nullptr, chk_block, chk_retrieve, chk_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
