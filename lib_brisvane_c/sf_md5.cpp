// MD5 signature function (9) and the MD5 entry points. Whole 64-byte blocks
// of a feed go to the compression function in one call; a partial block waits
// in the context. Retrieve finishes a copy, so the computation stays open.
//
// The compression function is OpenSSL's block routine (hand-tuned assembly):
// every store hashes each blocklet, so this is on the data path.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib_brisvane_c/sf_md5.h"

#include <openssl/md5.h>

#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/low_misc.h"
#include "lib_brisvane_c/low/md5_tables_i.h"
#include "lib_brisvane_c/md5_mb.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/signature_i.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Runs `count` whole blocks through OpenSSL's compression function. With an
// empty buffer and a whole number of blocks MD5_Update hands them to the
// block routine in one call and buffers nothing.
void md5_blocks(uint32_t state[4], const uint8_t* blocks, size_t count)
{
    MD5_CTX c;
    std::memset(&c, 0, sizeof c);
    c.A = state[0];
    c.B = state[1];
    c.C = state[2];
    c.D = state[3];
    MD5_Update(&c, blocks, count * 64);
    state[0] = c.A;
    state[1] = c.B;
    state[2] = c.C;
    state[3] = c.D;
}

} // namespace

void sf_md5_init(sf_md5_ctx* ctx)
{
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->bits = 0;
}

void sf_md5_update(sf_md5_ctx* ctx, const void* data, uint64_t length)
{
    auto p = static_cast<const uint8_t*>(data);
    size_t used = size_t((ctx->bits >> 3) & 63);
    ctx->bits += length << 3;
    if (used) {
        size_t room = 64 - used;
        if (length < room) {
            std::memcpy(ctx->buffer + used, p, length);
            return;
        }
        std::memcpy(ctx->buffer + used, p, room);
        md5_blocks(ctx->state, ctx->buffer, 1);
        p += room;
        length -= room;
    }
    if (length >= 64) {
        md5_blocks(ctx->state, p, size_t(length / 64));
        p += length & ~uint64_t(63);
        length &= 63;
    }
    if (length)
        std::memcpy(ctx->buffer, p, length);
}

void sf_md5_update_u32(sf_md5_ctx* ctx, uint32_t value)
{
    uint8_t b[4];
    en_put_be4(b, value);
    sf_md5_update(ctx, b, 4);
}

void sf_md5_final(sf_md5_ctx* ctx, uint8_t digest[16])
{
    uint64_t bits = ctx->bits;
    static const uint8_t pad[64] = {0x80};
    size_t used = size_t((bits >> 3) & 63);
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    sf_md5_update(ctx, pad, padlen);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = uint8_t(bits >> (8 * i));
    sf_md5_update(ctx, len, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = uint8_t(ctx->state[i] >> (8 * j));
}

void sf_md5_buffer(const void* data, uint64_t length, uint8_t digest[16])
{
    sf_md5_ctx ctx;
    sf_md5_init(&ctx);
    sf_md5_update(&ctx, data, length);
    sf_md5_final(&ctx, digest);
}

bool sf_md5_buffer_matches(const void* data, uint64_t length, const uint8_t digest[16])
{
    uint8_t d[16];
    sf_md5_buffer(data, length, d);
    return std::memcmp(d, digest, 16) == 0;
}

void sf_md5_seal(void* block, uint64_t length)
{
    BV_ASSERT(length >= 16, "Block too small to seal.");
    auto p = static_cast<uint8_t*>(block);
    sf_md5_buffer(p, length - 16, p + length - 16);
}

bool sf_md5_check_sealed(const void* block, uint64_t length)
{
    if (length < 16)
        return false;
    auto p = static_cast<const uint8_t*>(block);
    return sf_md5_buffer_matches(p, length - 16, p + length - 16);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define SF_MD5_LANES 1

// Messages hashed side by side, one 32-bit lane each (eight with AVX2,
// sixteen or two vectors of sixteen with AVX-512). A lane takes whole
// 64-byte blocks of its message while at least two lanes are busy; its last
// partial block and the padding are finished by the scalar code from the
// lane's state, and the lane takes the next message.
typedef uint32_t md5_v8 __attribute__((vector_size(32)));
typedef uint32_t md5_v16 __attribute__((vector_size(64)));

struct Md5Lane {
    const signature_batch_entry* entry = nullptr; // none: idle
    const uint8_t* next = nullptr;                // next whole block
    uint64_t blocks = 0;                          // whole blocks left for the lanes
};

// Finishes a lane's message from its state after `done` whole blocks.
void md5_lane_finish(const Md5Lane& lane, const uint32_t state[4])
{
    sf_md5_ctx ctx;
    std::memcpy(ctx.state, state, sizeof ctx.state);
    const uint64_t done = uint64_t(lane.next - lane.entry->data);
    ctx.bits = done << 3;
    sf_md5_update(&ctx, lane.next, lane.entry->length - done);
    sf_md5_final(&ctx, lane.entry->output);
}

// Lane c of a two-vector shuffle that swaps bit k of the row with bit k of
// the word index: the low row's and the high row's source lanes.
constexpr int md5_transpose_low(int c, int lanes, int k) { return (c & k) ? lanes + c - k : c; }
constexpr int md5_transpose_high(int c, int lanes, int k) { return (c & k) ? lanes + c : c + k; }

template <typename V, int kLanes, int k, int... c>
__attribute__((always_inline)) inline void md5_transpose_pair(V* low, V* high, std::integer_sequence<int, c...>)
{
    const V a = __builtin_shufflevector(*low, *high, md5_transpose_low(c, kLanes, k)...);
    const V b = __builtin_shufflevector(*low, *high, md5_transpose_high(c, kLanes, k)...);
    *low = a;
    *high = b;
}

// One step of the word transpose: rows i and i + k swap bit k of the row
// with bit k of the word index.
template <typename V, int kLanes, int k>
__attribute__((always_inline)) inline void md5_transpose_step(V* r)
{
    for (int i = 0; i < kLanes; ++i) {
        if (i & k)
            continue;
        md5_transpose_pair<V, kLanes, k>(&r[i], &r[i + k], std::make_integer_sequence<int, kLanes>{});
    }
}

// Word j of lane l's block goes to m[j][l]: a transpose of 32-bit words done
// with two-vector shuffles (element-wise inserts cost more than the MD5
// steps).
template <typename V, int kLanes>
__attribute__((always_inline)) inline void md5_load_blocks(const uint8_t* const* blocks, V* m)
{
    for (int part = 0; part < 16 / kLanes; ++part) {
        V r[kLanes];
        for (int l = 0; l < kLanes; ++l)
            std::memcpy(&r[l], blocks[l] + part * kLanes * 4, sizeof(V));
        md5_transpose_step<V, kLanes, 1>(r);
        md5_transpose_step<V, kLanes, 2>(r);
        md5_transpose_step<V, kLanes, 4>(r);
        if constexpr (kLanes == 16)
            md5_transpose_step<V, kLanes, 8>(r);
        for (int j = 0; j < kLanes; ++j)
            m[part * kLanes + j] = r[j];
    }
}

// `steps` blocks of every lane of kGroups vectors of lanes. Each MD5 step
// waits for the one before it, so a second group of messages fills the
// cycles one group leaves idle.
template <typename V, int kLanes, int kGroups>
__attribute__((always_inline)) inline void md5_blocks_side_by_side(V* a, V* b, V* c, V* d, const uint8_t** blocks,
                                                                   const uint64_t* advance, uint64_t steps)
{
    for (uint64_t step = 0; step < steps; ++step) {
        V m[kGroups][16];
        for (int g = 0; g < kGroups; ++g)
            md5_load_blocks<V, kLanes>(blocks + g * kLanes, m[g]);
        for (int l = 0; l < kGroups * kLanes; ++l)
            blocks[l] += advance[l];
        V aa[kGroups], bb[kGroups], cc[kGroups], dd[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            aa[g] = a[g];
            bb[g] = b[g];
            cc[g] = c[g];
            dd[g] = d[g];
        }
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            int g_index;
            if (i < 16)
                g_index = i;
            else if (i < 32)
                g_index = (5 * i + 1) & 15;
            else if (i < 48)
                g_index = (3 * i + 5) & 15;
            else
                g_index = (7 * i) & 15;
            const int r = kMd5Shift[i >> 4][i & 3];
            for (int g = 0; g < kGroups; ++g) {
                V f;
                if (i < 16)
                    f = (bb[g] & cc[g]) | (~bb[g] & dd[g]);
                else if (i < 32)
                    f = (dd[g] & bb[g]) | (~dd[g] & cc[g]);
                else if (i < 48)
                    f = bb[g] ^ cc[g] ^ dd[g];
                else
                    f = cc[g] ^ (bb[g] | ~dd[g]);
                // Only f waits for bb; the other terms are summed while bb
                // is being made. The empty asm keeps the compiler from
                // folding the sum back into one chain (18 % on 16 lanes
                // with GCC).
                V t = aa[g] + (kMd5K[i] + m[g][g_index]);
#if !defined(__clang__)
                asm("" : "+v"(t));
#endif
                t += f;
                t = (t << r) | (t >> (32 - r));
                aa[g] = dd[g];
                dd[g] = cc[g];
                cc[g] = bb[g];
                bb[g] = bb[g] + t;
            }
        }
        for (int g = 0; g < kGroups; ++g) {
            a[g] += aa[g];
            b[g] += bb[g];
            c[g] += cc[g];
            d[g] += dd[g];
        }
    }
}

// The lane loop for one vector width; inlined into a function compiled for
// the instruction set of that width. kGroups vectors of lanes run side by
// side while more messages are busy than one vector holds; then the busy
// lanes move into the first vector and it runs alone.
template <typename V, int kLanes, int kGroups>
__attribute__((always_inline)) inline void md5_lanes(signature_batch_entry* entries, uint64_t count)
{
    constexpr int kAll = kLanes * kGroups;
    Md5Lane lane[kAll];
    V a[kGroups]{}, b[kGroups]{}, c[kGroups]{}, d[kGroups]{};
    uint64_t taken = 0;
    int busy = 0;
    auto set_state = [&](int l, uint32_t wa, uint32_t wb, uint32_t wc, uint32_t wd) {
        a[l / kLanes][l % kLanes] = wa;
        b[l / kLanes][l % kLanes] = wb;
        c[l / kLanes][l % kLanes] = wc;
        d[l / kLanes][l % kLanes] = wd;
    };
    auto word = [&](const V* v, int l) -> uint32_t { return v[l / kLanes][l % kLanes]; };
    // Gives lane l the next message long enough for the lanes; short ones
    // are hashed at once.
    auto fill = [&](int l) {
        lane[l] = Md5Lane{};
        while (taken < count) {
            const signature_batch_entry* e = &entries[taken++];
            if (e->length < 64) {
                sf_md5_buffer(e->data, e->length, e->output);
                continue;
            }
            lane[l] = Md5Lane{e, e->data, e->length / 64};
            set_state(l, 0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u);
            ++busy;
            return;
        }
    };
    auto finish = [&](int l) {
        const uint32_t state[4] = {word(a, l), word(b, l), word(c, l), word(d, l)};
        md5_lane_finish(lane[l], state);
    };
    for (int l = 0; l < kAll; ++l)
        fill(l);
    static const uint8_t idle_block[64] = {};
    while (busy >= 2) {
        int groups = kGroups;
        if (busy <= kLanes && kGroups > 1) {
            // One vector holds them all: move the busy lanes of the others
            // into its idle ones.
            groups = 1;
            int free_lane = 0;
            for (int l = kLanes; l < kAll; ++l) {
                if (lane[l].entry == nullptr)
                    continue;
                while (lane[free_lane].entry != nullptr)
                    ++free_lane;
                lane[free_lane] = lane[l];
                lane[l] = Md5Lane{};
                set_state(free_lane, word(a, l), word(b, l), word(c, l), word(d, l));
            }
        }
        const int used = groups * kLanes;
        uint64_t steps = UINT64_MAX;
        for (int l = 0; l < used; ++l)
            if (lane[l].entry != nullptr && lane[l].blocks < steps)
                steps = lane[l].blocks;
        // Idle lanes hash the same zero block over and over.
        const uint8_t* blocks[kAll];
        uint64_t advance[kAll];
        for (int l = 0; l < used; ++l) {
            const bool active = lane[l].entry != nullptr;
            blocks[l] = active ? lane[l].next : idle_block;
            advance[l] = active ? 64 : 0;
        }
        if (groups == kGroups)
            md5_blocks_side_by_side<V, kLanes, kGroups>(a, b, c, d, blocks, advance, steps);
        else
            md5_blocks_side_by_side<V, kLanes, 1>(a, b, c, d, blocks, advance, steps);
        for (int l = 0; l < used; ++l) {
            if (lane[l].entry == nullptr)
                continue;
            lane[l].next = blocks[l];
            lane[l].blocks -= steps;
            if (lane[l].blocks == 0) {
                finish(l);
                --busy;
                fill(l);
            }
        }
    }
    // One message left (or none): the scalar block routine is faster alone.
    for (int l = 0; l < kAll; ++l) {
        if (lane[l].entry != nullptr)
            finish(l);
    }
    while (taken < count) {
        const signature_batch_entry* e = &entries[taken++];
        sf_md5_buffer(e->data, e->length, e->output);
    }
}

__attribute__((target("avx2"))) void md5_lanes_avx2(signature_batch_entry* entries, uint64_t count)
{
    md5_lanes<md5_v8, 8, 1>(entries, count);
}

__attribute__((target("avx512f"))) void md5_lanes_avx512(signature_batch_entry* entries, uint64_t count)
{
    md5_lanes<md5_v16, 16, 1>(entries, count);
}

__attribute__((target("avx512f"))) void md5_lanes_avx512_x2(signature_batch_entry* entries, uint64_t count)
{
    md5_lanes<md5_v16, 16, 2>(entries, count);
}
#endif

} // namespace

void sf_md5_isal_many(signature_batch_entry* entries, uint64_t count)
{
    sf_md5_many_lanes(entries, count, 32);
}

void sf_md5_many_lanes(signature_batch_entry* entries, uint64_t count, int lanes)
{
    if (count == 0)
        return;
#ifdef SF_MD5_LANES
    if (lanes >= 32 && count > 16 && __builtin_cpu_supports("avx512f")) {
        md5_lanes_avx512_x2(entries, count);
        return;
    }
    if (lanes >= 16 && __builtin_cpu_supports("avx512f")) {
        md5_lanes_avx512(entries, count);
        return;
    }
    if (lanes >= 8 && __builtin_cpu_supports("avx2")) {
        md5_lanes_avx2(entries, count);
        return;
    }
#else
    (void)lanes;
#endif
    auto jobs = static_cast<MD5_HASH_CTX*>(mem_alloc(sizeof(MD5_HASH_CTX) * count));
    MD5_HASH_CTX_MGR mgr;
    md5_ctx_mgr_init(&mgr);
    uint64_t completed = 0;
    auto take = [&](MD5_HASH_CTX* job) {
        if (job && job->status == HASH_CTX_STS_COMPLETE) {
            auto entry = static_cast<signature_batch_entry*>(job->user_data);
            std::memcpy(entry->output, job->digest, 16);
            ++completed;
        }
    };
    for (uint64_t i = 0; i < count; ++i) {
        hash_ctx_init(&jobs[i]);
        jobs[i].user_data = &entries[i];
        const uint8_t* data = entries[i].data;
        uint64_t length = entries[i].length;
        // Submissions carry 32-bit lengths: stream a larger entry in pieces.
        if (length <= 0xFFFFFFFFull) {
            take(md5_ctx_mgr_submit(&mgr, &jobs[i], data, uint32_t(length), HASH_ENTIRE));
            continue;
        }
        HASH_CTX_FLAG flag = HASH_FIRST;
        while (length > 0x80000000ull) {
            take(md5_ctx_mgr_submit(&mgr, &jobs[i], data, 0x80000000u, flag));
            data += 0x80000000ull;
            length -= 0x80000000ull;
            flag = HASH_UPDATE;
        }
        take(md5_ctx_mgr_submit(&mgr, &jobs[i], data, uint32_t(length), HASH_LAST));
    }
    while (MD5_HASH_CTX* job = md5_ctx_mgr_flush(&mgr))
        take(job);
    mem_free(jobs);
    BV_ASSERT(completed == count, "Completed count (%lu), doesn't match record count (%lu)",
              (unsigned long)completed, (unsigned long)count);
}

namespace {

void hex16(const uint8_t* d, char* out)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    out[32] = 0;
}

} // namespace

void sf_md5_vector_test()
{
    static const uint64_t lengths[16] = {21, 447, 449, 448, 512, 513, 512, 513,
                                         513, 518, 512, 513, 512, 513, 513, 523};
    uint64_t total = 0;
    for (uint64_t n : lengths)
        total += n;
    auto data = static_cast<uint8_t*>(mem_alloc(total));
    bv_random* rng = bv_random_create(1182);
    bv_random_fill_bytes(rng, data, total);
    bv_random_destroy(rng);

    uint8_t serial[16][16];
    uint8_t batch[16][16];
    signature_batch_entry entries[16];
    uint64_t offset = 0;
    for (int i = 0; i < 16; ++i) {
        sf_md5_buffer(data + offset, lengths[i], serial[i]);
        entries[i] = {data + offset, lengths[i], batch[i]};
        offset += lengths[i];
    }
    for (uint64_t n = 1; n <= 16; ++n) {
        std::memset(batch, 0, sizeof batch);
        sf_md5_isal_many(entries, n);
        for (uint64_t i = 0; i < n; ++i) {
            if (std::memcmp(batch[i], serial[i], 16) != 0) {
                char a[33], b[33];
                hex16(batch[i], a);
                hex16(serial[i], b);
                BV_FAIL("Vector hash %lu (%s) does not match serial hash (%s).", (unsigned long)i, a, b);
            }
        }
    }
    mem_free(data);
}

namespace {

struct Md5State {
    sf_md5_ctx ctx;
};

void md5_init(void* state) { sf_md5_init(&static_cast<Md5State*>(state)->ctx); }

void md5_block(void* state, const uint8_t* data, uint64_t length)
{
    sf_md5_update(&static_cast<Md5State*>(state)->ctx, data, length);
}

void md5_retrieve(void* state, uint8_t* out)
{
    sf_md5_ctx copy = static_cast<Md5State*>(state)->ctx;
    sf_md5_final(&copy, out);
}

void md5_hook() { sf_md5_vector_test(); }

// answers:md5
const char* const kAnswers[SIGNATURE_TEST_COUNT] = {
    "D41D8CD98F00B204E9800998ECF8427E",
    "C4CA4238A0B923820DCC509A6F75849B",
    "C20AD4D76FE97759AA27A0C99BFF6710",
    "202CB962AC59075B964B07152D234B70",
    "81DC9BDB52D04DC20036DBD8313ED055",
    "827CCB0EEA8A706C4C34A16891F84E7B",
    "E10ADC3949BA59ABBE56E057F20F883E",
    "FCEA920F7412B5DA7BE0CF42B8C93759",
    "25D55AD283AA400AF464C76D713C07AD",
    "25F9E794323B453885F5181F1B624D0B",
    "0CC175B9C0F1B6A831C399E269772661",
    "900150983CD24FB0D6963F7D28E17F72",
    "C3FCD3D76192E4007DFB496CCA67E13B",
    "F96B697D7CB7938D525A2F31AAF161D0",
    "8215EF0796A20BCAAAE116D3876C664A",
    "D174AB98D277D9F5A5611C2C9F419D9F",
    "57EDF4A22BE3C955AC49DA2E2107B67A",
    "55EB08C5BC15E124C68A8063C75AC475",
    "7707D6AE4E027C70EEA2A935C2296F21",
};

} // namespace

// Shared with collision, partial_collision and Playback_MD5, whose answers
// are md5's (tests 0..16, 100, 101, and 200 which has no input).
const char* sf_md5_answer(uint64_t test)
{
    if (test == 200)
        return "NOTHING";
    return signature_answer_from(kAnswers, test);
}

const signature_implementation sf_md5_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(Md5State), "md5",
    "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm",
    md5_init, nullptr, md5_block, md5_retrieve, sf_md5_answer, md5_hook, sf_md5_isal_many,
    SIGNATURE_IMPL_MAGIC2,
};
