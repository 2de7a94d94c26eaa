#include "lib_brisvane_c/sha256_ni.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <immintrin.h>
#include <openssl/sha.h>

#include <cstring>

#include "lib_brisvane_c/low/low_misc.h"

namespace {

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The instructions keep the state as two halves, (a, b, e, f) and
// (c, d, g, h), highest word first.
struct State {
    __m128i abef;
    __m128i cdgh;
};

SHA_TARGET State Start()
{
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kInitial)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kInitial + 4)), 0x1B);
    return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

SHA_TARGET void Finish(const State& s, uint8_t* out)
{
    const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
    const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
    const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
    // Words as big-endian bytes.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, swap));
}

// `blocks` 64-byte blocks of each of N messages, their rounds interleaved.
template <int N>
SHA_TARGET void Blocks(State* state, const uint8_t* const* data, uint64_t blocks)
{
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    for (uint64_t b = 0; b < blocks; ++b) {
        __m128i m[N][4];
        __m128i s0[N];
        __m128i s1[N];
        for (int n = 0; n < N; ++n) {
            s0[n] = state[n].abef;
            s1[n] = state[n].cdgh;
            for (int i = 0; i < 4; ++i)
                m[n][i] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[n] + 64 * b + 16 * i)), swap);
        }
        // Four rounds per group g; words 16 on are scheduled four at a time,
        // group g finishing those of group g + 1 and starting those of g + 3.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
            // Kept as a loop: unrolled, the two chains' registers spill and
            // the pair runs no faster than one message.
#pragma GCC unroll 1
            for (int n = 0; n < N; ++n) {
                const __m128i w = m[n][g & 3];
                __m128i msg = _mm_add_epi32(w, k);
                s1[n] = _mm_sha256rnds2_epu32(s1[n], s0[n], msg);
                if (g >= 3 && g <= 14) {
                    const __m128i seven = _mm_alignr_epi8(w, m[n][(g + 3) & 3], 4);
                    m[n][(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[n][(g + 1) & 3], seven), w);
                }
                msg = _mm_shuffle_epi32(msg, 0x0E);
                s0[n] = _mm_sha256rnds2_epu32(s0[n], s1[n], msg);
                if (g >= 1 && g <= 12)
                    m[n][(g + 3) & 3] = _mm_sha256msg1_epu32(m[n][(g + 3) & 3], w);
            }
        }
        for (int n = 0; n < N; ++n) {
            state[n].abef = _mm_add_epi32(state[n].abef, s0[n]);
            state[n].cdgh = _mm_add_epi32(state[n].cdgh, s1[n]);
        }
    }
}

// The padded end of a message: its last partial block, 0x80, zeros and the
// bit length, in one or two blocks. Answers the block count.
uint64_t Tail(const uint8_t* data, uint64_t length, uint8_t (&tail)[128])
{
    const uint64_t rest = length % 64;
    std::memset(tail, 0, sizeof tail);
    if (rest != 0)
        std::memcpy(tail, data + (length - rest), rest);
    tail[rest] = 0x80;
    const uint64_t blocks = rest + 9 <= 64 ? 1 : 2;
    const uint64_t bits = length * 8;
    for (int i = 0; i < 8; ++i)
        tail[64 * blocks - 1 - i] = uint8_t(bits >> (8 * i));
    return blocks;
}

// One of the two chains: a message's whole blocks, then its padded tail.
// A lane whose message ends takes the next one, so that messages of unequal
// lengths still run side by side (pairing them in order left the longer
// one's rest to run alone, a third of the work on blocklets of mixed sizes).
struct Lane {
    const signature_batch_entry* entry = nullptr;  // none: idle
    State state;
    const uint8_t* next = nullptr;
    uint64_t left = 0;  // blocks left in the current run, at least 1 while busy
    bool in_tail = false;
    uint8_t tail[128];
};

// The lane takes the next entry, if any.
SHA_TARGET void Fill(Lane& lane, signature_batch_entry* entries, uint64_t count, uint64_t& taken)
{
    lane.entry = nullptr;
    if (taken == count)
        return;
    const signature_batch_entry* e = &entries[taken++];
    lane.entry = e;
    lane.state = Start();
    lane.in_tail = e->length < 64;
    lane.next = lane.in_tail ? lane.tail : e->data;
    lane.left = lane.in_tail ? Tail(e->data, e->length, lane.tail) : e->length / 64;
}

// After `blocks` blocks of the lane's run: on to its tail, or the digest and
// the next entry.
SHA_TARGET void Advance(Lane& lane, uint64_t blocks, signature_batch_entry* entries, uint64_t count,
                        uint64_t& taken)
{
    lane.next += 64 * blocks;
    lane.left -= blocks;
    if (lane.left != 0)
        return;
    if (!lane.in_tail) {
        lane.in_tail = true;
        lane.next = lane.tail;
        lane.left = Tail(lane.entry->data, lane.entry->length, lane.tail);
        return;
    }
    Finish(lane.state, lane.entry->output);
    Fill(lane, entries, count, taken);
}

SHA_TARGET void Many(signature_batch_entry* entries, uint64_t count)
{
    Lane lanes[2];
    uint64_t taken = 0;
    Fill(lanes[0], entries, count, taken);
    Fill(lanes[1], entries, count, taken);
    while (lanes[0].entry != nullptr && lanes[1].entry != nullptr) {
        const uint64_t blocks = lanes[0].left < lanes[1].left ? lanes[0].left : lanes[1].left;
        State s[2] = {lanes[0].state, lanes[1].state};
        const uint8_t* p[2] = {lanes[0].next, lanes[1].next};
        Blocks<2>(s, p, blocks);
        for (int k = 0; k < 2; ++k) {
            lanes[k].state = s[k];
            Advance(lanes[k], blocks, entries, count, taken);
        }
    }
    // No entry left to take: the busy lane, if any, ends alone.
    for (Lane& lane : lanes) {
        while (lane.entry != nullptr) {
            const uint64_t blocks = lane.left;
            Blocks<1>(&lane.state, &lane.next, blocks);
            Advance(lane, blocks, entries, count, taken);
        }
    }
}

} // namespace

bool sha256_ni_available()
{
    const uint32_t needed = BV_CPU_SHA | BV_CPU_SSE41 | BV_CPU_SSSE3;
    static const bool available = (low_cpu_features() & needed) == needed;
    return available;
}

void sha256_ni_many(signature_batch_entry* entries, uint64_t count)
{
    Many(entries, count);
}

void sha256_many(signature_batch_entry* entries, uint64_t count)
{
    if (sha256_ni_available()) {
        sha256_ni_many(entries, count);
        return;
    }
    for (uint64_t i = 0; i < count; ++i)
        SHA256(entries[i].data, size_t(entries[i].length), entries[i].output);
}
