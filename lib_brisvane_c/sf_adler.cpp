// Adler-32 (function 0), computed by zlib, initial value 1, value big-endian.
#include "lib_brisvane_c/signature_i.h"

#include <zlib.h>

namespace {

// Plugs zlib's running Adler-32 into the signature table: the state is simply zlib's own checksum
// value, so feeds of any size continue one another, and reading the result leaves the state
// unchanged.
struct AdlerState {
    uLong value;
};

void adler_init(void* state) { static_cast<AdlerState*>(state)->value = adler32(0L, Z_NULL, 0); }

void adler_block(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<AdlerState*>(state);
    while (length) {
        // zlib takes the length as a uInt, commonly 32 bits, so a plain cast of a larger feed
        // would drop its high bits. Feeds go through in pieces of at most 1 GiB; 5 GiB takes five
        // rounds.
        uInt piece = length > 0x40000000u ? 0x40000000u : uInt(length);
        s->value = adler32(s->value, data, piece);
        data += piece;
        length -= piece;
    }
}

void adler_retrieve(void* state, uint8_t* out) { en_put_be4(out, uint32_t(static_cast<AdlerState*>(state)->value)); }

// answers:adler
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "00000001",
    "00320032",
    "00960064",
    "012D0097",
    "01F800CB",
    "02F80100",
    "042E0136",
    "059B016D",
    "074001A5",
    "091E01DE",
    "00620062",
    "024D0127",
    "90860B20",
    "29750586",
    "807416F9",
    "8ADB150C",
    "97B61069",
    "486F7789",
    "15D870F9",
};

const char* adler_answer(uint64_t test) { return signature_answer_from(kAnswers, test); }

} // namespace

const signature_implementation sf_adler_implementation = {
    SIGNATURE_IMPL_MAGIC1, 4, sizeof(AdlerState), "adler", "adler: Adler checksum (32-bits)",
    adler_init, nullptr, adler_block, adler_retrieve, adler_answer, nullptr, nullptr,
    SIGNATURE_IMPL_MAGIC2,
};
