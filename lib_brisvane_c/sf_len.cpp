// Length signature (function 6): the byte count, big-endian, 8 bytes.
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature_i.h"

namespace {

// The whole state is a running total; none of the data is kept.
struct LenState {
    uint64_t count;
};

void len_init(void* state) { static_cast<LenState*>(state)->count = 0; }

// The data pointer is unnamed because only the length matters, so the result doesn't depend on how
// a stream is split into feeds.
void len_block(void* state, const uint8_t*, uint64_t length)
{
    auto s = static_cast<LenState*>(state);
    // Unsigned addition wraps, so a sum below the old count means the total went past 2^64 - 1: a
    // count of 2^64 - 1 plus 1 gives 0. The test comes before the count changes.
    BV_ASSERT(s->count + length >= s->count, "Data stream is too long.");
    s->count += length;
}

// Only reads the state, so more data can be fed afterwards.
void len_retrieve(void* state, uint8_t* out) { sf_put_be64(out, static_cast<LenState*>(state)->count); }

// answers:len
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "0000000000000000",
    "0000000000000001",
    "0000000000000002",
    "0000000000000003",
    "0000000000000004",
    "0000000000000005",
    "0000000000000006",
    "0000000000000007",
    "0000000000000008",
    "0000000000000009",
    "0000000000000001",
    "0000000000000003",
    "000000000000001A",
    "000000000000000E",
    "0000000000000038",
    "000000000000003E",
    "0000000000000050",
    "0000000000100000",
    "00000000000F4240",
};

const char* len_answer(uint64_t t) { return signature_answer_from(kAnswers, t); }

} // namespace

const signature_implementation sf_len_implementation = {
    SIGNATURE_IMPL_MAGIC1, 8, sizeof(LenState), "len", "len: Length signature (number of bytes).",
    len_init, nullptr, len_block, len_retrieve, len_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
