// Internet checksum (function 5): big-endian 16-bit words summed in ones'
// complement across feeds; a byte's half of the word follows its position in
// the whole stream, so odd-length feeds combine correctly.
#include "lib_brisvane_c/signature_i.h"

namespace {

struct IpcState {
    uint8_t position; // only the lowest bit matters
    uint64_t sum;     // 16-bit ones'-complement sum
};

void ipc_init(void* state)
{
    auto s = static_cast<IpcState*>(state);
    s->position = 0;
    s->sum = 0;
}

void ipc_block(void* state, const uint8_t* data, uint64_t length)
{
    auto s = static_cast<IpcState*>(state);
    uint64_t sum = s->sum;
    uint8_t pos = s->position;
    for (uint64_t i = 0; i < length; ++i) {
        sum += (pos & 1) ? data[i] : uint64_t(data[i]) << 8;
        if (sum & 0x10000)
            sum = (sum + 1) & 0xFFFF;
        pos ^= 1;
    }
    s->sum = sum;
    s->position = pos;
}

void ipc_retrieve(void* state, uint8_t* out)
{
    uint16_t v = uint16_t(~static_cast<IpcState*>(state)->sum);
    out[0] = uint8_t(v >> 8);
    out[1] = uint8_t(v);
}

// answers:ipc
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "FFFF",
    "CEFF",
    "CECD",
    "9BCD",
    "9B99",
    "6699",
    "6663",
    "2F63",
    "2F2B",
    "F62A",
    "9EFF",
    "3B9D",
    "7164",
    "195C",
    "866A",
    "7F60",
    "AFD7",
    "03FC",
    "EBEB",
};

const char* ipc_answer(uint64_t t) { return signature_answer_from(kAnswers, t); }

} // namespace

const signature_implementation sf_ipc_implementation = {
    SIGNATURE_IMPL_MAGIC1, 2, sizeof(IpcState), "ipc", "ipc: Internet Protocol Checksum algorithm.",
    ipc_init, nullptr, ipc_block, ipc_retrieve, ipc_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
