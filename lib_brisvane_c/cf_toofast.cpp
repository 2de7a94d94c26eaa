/*
 * Compresses a block by guessing each byte from the two before it and storing just the wrong
 * guesses. A state is laid over the output or body buffer, flag bits in front and literals
 * directly behind, and an encoder or the decoder then walks the block once. Both sides must keep
 * the table in step, byte for byte, so a change to the context or table rule has to be made in the
 * scalar core, the vector loop and the decoder alike. The encoder is chosen from the processor
 * features on first use and cached.
 */
#include "lib_brisvane_c/cf_toofast.h"

#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/low/low_log.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

namespace {

// Keeping seven bits of the older byte holds the result below 32768, the table size: context
// 0x4142 followed by 0x43 gives 0x4243.
inline uint16_t next_context(uint16_t context, uint8_t b) { return uint16_t(((context & 0x7F) << 8) | b); }

// Stores the flag bits of a group of up to 16 bytes that starts on a flag
// byte boundary (every group but the last holds 16 bytes, so all do).
inline void put_flags(uint8_t* flags, uint64_t bit, uint32_t bits, uint32_t count)
{
    uint8_t* p = flags + bit / 8;
    p[0] = uint8_t(bits);
    // The literals start right behind the flag area, so a tail of eight bytes or fewer must not
    // write a second flag byte; in a 5-byte block it would land on the first literal.
    if (count > 8)
        p[1] = uint8_t(bits >> 8);
}

// The scalar core shared by every encoder: one lookup and one store per byte.
// Answers the flag bits of the bytes coded (bit j for byte j), or false.
inline bool code_bytes(bv_toofast_state* s, const uint8_t* in, uint32_t count, uint32_t* flag_bits)
{
    uint32_t bits = 0;
    uint16_t ctx = s->context;
    uint8_t* lit = s->literal_pointer;
    for (uint32_t j = 0; j < count; ++j) {
        // Each byte is stored at lit before it is known to be needed, and lit moves on only after
        // a miss. That avoids a branch, but there must be room even for a byte that turns out to
        // be predicted.
        if (lit >= s->end) {
            s->literal_pointer = lit;
            s->context = ctx;
            return false;
        }
        uint8_t b = in[j];
        uint32_t miss = s->table[ctx] != b;
        s->table[ctx] = b;
        *lit = b;
        lit += miss;
        bits |= miss << j;
        ctx = next_context(ctx, b);
    }
    s->literal_pointer = lit;
    s->context = ctx;
    *flag_bits = bits;
    return true;
}

bool encode_common(bv_toofast_state* s, const uint8_t* in, uint64_t length)
{
    if (length > s->expected)
        length = s->expected;
    // Flag positions count from 0 on each call and flag_pointer is not advanced, so a block has to
    // be passed in one call.
    uint64_t bit = 0;
    while (length) {
        uint32_t count = length > 16 ? 16 : uint32_t(length);
        uint32_t bits = 0;
        if (!code_bytes(s, in, count, &bits))
            return false;
        put_flags(s->flag_pointer, bit, bits, count);
        bit += count;
        in += count;
        length -= count;
        s->expected -= count;
    }
    return true;
}

// Null until the first compression. Only the function pointer is published through it, so relaxed
// ordering is enough, and a race merely repeats the choice.
std::atomic<bv_toofast_encoder> g_encoder{nullptr};

} // namespace

void bv_toofast_state_init(bv_toofast_state* s, void* area, uint64_t area_length, uint64_t n)
{
    s->context = 0;
    s->free_bits = 64;
    s->start = static_cast<uint8_t*>(area);
    s->flag_pointer = s->start;
    // With a small area this can lie beyond end; the encoders and the decoder compare the two
    // before they touch the flag area.
    s->literal_pointer = s->start + (n + 7) / 8;
    s->expected = n;
    s->end = s->start + area_length;
    std::memset(s->table, 0, sizeof s->table);
}

uint64_t bv_toofast_output_length(const bv_toofast_state* s) { return uint64_t(s->literal_pointer - s->start); }

bool bv_toofast_encode_generic(bv_toofast_state* s, const void* input, uint64_t length)
{
    uint64_t n = length > s->expected ? s->expected : length;
    if (n == 0)
        return true;
    if (s->literal_pointer > s->end)
        return false; // not even the flag area fits
    std::memset(s->flag_pointer, 0, (n + 7) / 8);
    return encode_common(s, static_cast<const uint8_t*>(input), n);
}

// The vector encoders compute the sixteen contexts of a group at once; the
// table walk itself is serial because a byte may update the entry the next
// byte reads.
__attribute__((target("ssse3"))) static bool encode_vector(bv_toofast_state* s, const uint8_t* in, uint64_t n)
{
    if (n == 0)
        return true;
    if (s->literal_pointer > s->end)
        return false;
    std::memset(s->flag_pointer, 0, (n + 7) / 8);
    uint64_t bit = 0;
    uint8_t prev2 = 0, prev1 = 0;
    alignas(16) uint16_t contexts[16];
    while (n) {
        uint32_t count = n > 16 ? 16 : uint32_t(n);
        if (count == 16) {
            // contexts[j] = ((in[j-2] & 0x7F) << 8) | in[j-1], from the bytes
            // of this group shifted by one and two places.
            __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            // Puts prev2 in byte 14 and prev1 in byte 15, so the alignments by 15 and 14 pull them
            // in as the predecessors of the group's first bytes.
            __m128i carry = _mm_insert_epi16(_mm_setzero_si128(), (prev1 << 8) | prev2, 7);
            __m128i p1 = _mm_alignr_epi8(cur, carry, 15);
            __m128i p2 = _mm_and_si128(_mm_alignr_epi8(cur, carry, 14), _mm_set1_epi8(0x7F));
            // Interleaving puts the nearer byte in the low half of each word and the masked older
            // byte in the high half; after bytes 41 42 the context is 0x4142.
            _mm_store_si128(reinterpret_cast<__m128i*>(contexts), _mm_unpacklo_epi8(p1, p2));
            _mm_store_si128(reinterpret_cast<__m128i*>(contexts + 8), _mm_unpackhi_epi8(p1, p2));
            uint8_t* lit = s->literal_pointer;
            uint32_t bits = 0;
            for (uint32_t j = 0; j < 16; ++j) {
                if (lit >= s->end) {
                    s->literal_pointer = lit;
                    return false;
                }
                uint8_t b = in[j];
                uint16_t ctx = contexts[j];
                uint32_t miss = s->table[ctx] != b;
                s->table[ctx] = b;
                *lit = b;
                lit += miss;
                bits |= miss << j;
            }
            s->literal_pointer = lit;
            s->context = next_context(next_context(0, in[14]), in[15]);
            put_flags(s->flag_pointer, bit, bits, 16);
        } else {
            // The scalar core reads its context from the state, so it is rebuilt here from the two
            // carried bytes, both 0 when the block is shorter than 16 bytes.
            s->context = next_context(next_context(0, prev2), prev1);
            uint32_t bits = 0;
            if (!code_bytes(s, in, count, &bits))
                return false;
            put_flags(s->flag_pointer, bit, bits, count);
        }
        prev2 = count >= 2 ? in[count - 2] : prev1;
        prev1 = in[count - 1];
        bit += count;
        in += count;
        n -= count;
        s->expected -= count;
    }
    return true;
}

bool bv_toofast_encode_ssse3(bv_toofast_state* s, const void* input, uint64_t length)
{
    uint64_t n = length > s->expected ? s->expected : length;
    return encode_vector(s, static_cast<const uint8_t*>(input), n);
}

bool bv_toofast_encode_sse41(bv_toofast_state* s, const void* input, uint64_t length)
{
    uint64_t n = length > s->expected ? s->expected : length;
    return encode_vector(s, static_cast<const uint8_t*>(input), n);
}

bool bv_toofast_encode_sse41_popcnt(bv_toofast_state* s, const void* input, uint64_t length)
{
    uint64_t n = length > s->expected ? s->expected : length;
    return encode_vector(s, static_cast<const uint8_t*>(input), n);
}

bv_toofast_encoder bv_toofast_choose_encoder(uint64_t features)
{
    // Each mask needs all of its bits, and the fullest is tested first because a word that
    // satisfies 0xB8 also satisfies the smaller masks.
    if ((features & 0xB8) == 0xB8)
        return bv_toofast_encode_sse41_popcnt;
    if ((features & 0x38) == 0x38)
        return bv_toofast_encode_sse41;
    if ((features & 0x18) == 0x18)
        return bv_toofast_encode_ssse3;
    return bv_toofast_encode_generic;
}

bool bv_toofast_decode(bv_toofast_state* s, void* destination)
{
    auto out = static_cast<uint8_t*>(destination);
    const uint8_t* flags = s->flag_pointer;
    const uint8_t* lit = s->literal_pointer;
    const uint8_t* end = s->end;
    uint8_t* table = s->table;
    uint64_t n = s->expected;
    if (n && lit > end)
        return false; // the body cannot even hold its flag area
    uint16_t ctx = s->context;
    uint64_t i = 0;
    // One flag byte per step: eight bytes, or the tail.
    while (i < n) {
        uint8_t f = *flags++;
        uint32_t k = n - i >= 8 ? 8 : uint32_t(n - i);
        // No bounds check or table write is needed here: no literal is read, and a correct guess
        // means the entry already holds the byte.
        if (f == 0 && k == 8) {
            // Eight predictions from the table chain, no literals.
            for (int j = 0; j < 8; ++j) {
                uint8_t b = table[ctx];
                out[i++] = b;
                ctx = next_context(ctx, b);
            }
            continue;
        }
        // Literals this flag byte needs must lie inside the body.
        uint32_t needed = uint32_t(__builtin_popcount(k == 8 ? f : (f & ((1u << k) - 1))));
        if (uint64_t(end - lit) < needed)
            return false;
        for (uint32_t j = 0; j < k; ++j) {
            uint8_t b;
            if ((f >> j) & 1) {
                b = *lit++;
                table[ctx] = b;
            } else {
                b = table[ctx];
            }
            out[i++] = b;
            ctx = next_context(ctx, b);
        }
    }
    s->context = ctx;
    s->literal_pointer = const_cast<uint8_t*>(lit);
    s->expected = 0;
    return true;
}

bool cf_toofast_compress(const void* source, uint64_t n, void* destination, uint64_t capacity,
                         uint64_t* out_length)
{
    *out_length = 0;
    bv_toofast_encoder encoder = g_encoder.load(std::memory_order_relaxed);
    if (!encoder) {
        encoder = bv_toofast_choose_encoder(bv_cpu_features());
        g_encoder.store(encoder, std::memory_order_relaxed);
    }
    bv_toofast_state state;
    bv_toofast_state_init(&state, destination, capacity, n);
    if (!encoder(&state, source, n))
        return false;
    uint64_t length = bv_toofast_output_length(&state);
    BV_ASSERT(length <= capacity, "Overflowed output buffer.");
    *out_length = length;
    return true;
}

bool cf_toofast_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity,
                           uint64_t* produced)
{
    *produced = 0;
    bv_toofast_state state;
    // capacity serves as the exact decoded length, because the body does not record it. The cast
    // only suits the shared state type; decoding does not write to the body.
    bv_toofast_state_init(&state, const_cast<void*>(body), m, capacity);
    if (!bv_toofast_decode(&state, destination))
        return false;
    *produced = capacity;
    return true;
}

// Worst case, every byte stored: 100 bytes need 13 flag bytes and 100 literals, 113 in all.
uint64_t cf_toofast_bound(uint64_t n) { return n + (n + 7) / 8; }

const char* cf_toofast_name() { return "Toofast"; }
const char* cf_toofast_description() { return "Toofast"; }
