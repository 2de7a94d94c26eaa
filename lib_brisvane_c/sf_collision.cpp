// Collision-prone test hashes built on MD5, for forcing hash collisions in
// deduplication tests: collision (3) keeps only the first two digest bytes;
// partial_collision (10) keeps bytes 8..15 and copies byte 8 over bytes 0..7.
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/signature_i.h"

#include <cstring>

namespace {

// Two signature records share this MD5 state and the same init and block functions, so they differ
// only in retrieve and in their expected answers. Each retrieve finishes an ordinary MD5 and then
// overwrites part of the 16-byte digest. Input is hashed in full; the collisions come solely from
// the digest bits thrown away at the end.
struct CollisionState {
    sf_md5_ctx ctx;
};

void c_init(void* state) { sf_md5_init(&static_cast<CollisionState*>(state)->ctx); }

void c_block(void* state, const uint8_t* data, uint64_t length)
{
    sf_md5_update(&static_cast<CollisionState*>(state)->ctx, data, length);
}

void collision_retrieve(void* state, uint8_t* out)
{
    // Finishing works on a copy, so the running context stays as the feeds left it and more data
    // can still be added after a value was read.
    sf_md5_ctx copy = static_cast<CollisionState*>(state)->ctx;
    sf_md5_final(&copy, out);
    // Leaves 16 significant bits, so at most 65536 distinct values exist. The MD5 of empty input,
    // D41D8CD9..., becomes D41D followed by zeros.
    std::memset(out + 2, 0, 14);
}

void partial_retrieve(void* state, uint8_t* out)
{
    sf_md5_ctx copy = static_cast<CollisionState*>(state)->ctx;
    sf_md5_final(&copy, out);
    // The fill covers bytes 0 to 7 only, so its source, byte 8, survives. Empty input ends in
    // E9800998ECF8427E and therefore starts with eight E9 bytes. The first half adds no
    // information: 64 digest bits remain.
    std::memset(out, out[8], 8);
}

// answers:collision
const char* const kCollisionAnswers[SIGNATURE_TEST_COUNT] = {
    "D41D0000000000000000000000000000",
    "C4CA0000000000000000000000000000",
    "C20A0000000000000000000000000000",
    "202C0000000000000000000000000000",
    "81DC0000000000000000000000000000",
    "827C0000000000000000000000000000",
    "E10A0000000000000000000000000000",
    "FCEA0000000000000000000000000000",
    "25D50000000000000000000000000000",
    "25F90000000000000000000000000000",
    "0CC10000000000000000000000000000",
    "90010000000000000000000000000000",
    "C3FC0000000000000000000000000000",
    "F96B0000000000000000000000000000",
    "82150000000000000000000000000000",
    "D1740000000000000000000000000000",
    "57ED0000000000000000000000000000",
    "55EB0000000000000000000000000000",
    "77070000000000000000000000000000",
};
// answers:partial_collision
const char* const kPartialAnswers[SIGNATURE_TEST_COUNT] = {
    "E9E9E9E9E9E9E9E9E9800998ECF8427E",
    "0D0D0D0D0D0D0D0D0DCC509A6F75849B",
    "AAAAAAAAAAAAAAAAAA27A0C99BFF6710",
    "9696969696969696964B07152D234B70",
    "00000000000000000036DBD8313ED055",
    "4C4C4C4C4C4C4C4C4C34A16891F84E7B",
    "BEBEBEBEBEBEBEBEBE56E057F20F883E",
    "7B7B7B7B7B7B7B7B7BE0CF42B8C93759",
    "F4F4F4F4F4F4F4F4F464C76D713C07AD",
    "858585858585858585F5181F1B624D0B",
    "313131313131313131C399E269772661",
    "D6D6D6D6D6D6D6D6D6963F7D28E17F72",
    "7D7D7D7D7D7D7D7D7DFB496CCA67E13B",
    "5252525252525252525A2F31AAF161D0",
    "AAAAAAAAAAAAAAAAAAE116D3876C664A",
    "A5A5A5A5A5A5A5A5A5611C2C9F419D9F",
    "ACACACACACACACACAC49DA2E2107B67A",
    "C6C6C6C6C6C6C6C6C68A8063C75AC475",
    "EEEEEEEEEEEEEEEEEEA2A935C2296F21",
};

// Test 200 is accepted and has no input.
const char* collision_answer(uint64_t t)
{
    // Test 200 is picked out before the shared lookup, so it needs no entry in the answer table.
    // The text returned for it is not a digest.
    return t == 200 ? "NOTHING" : signature_answer_from(kCollisionAnswers, t);
}
const char* partial_answer(uint64_t t)
{
    return t == 200 ? "NOTHING" : signature_answer_from(kPartialAnswers, t);
}

} // namespace

// The size stays 16 although only two bytes vary; the zero filling is part of the value.
const signature_implementation sf_collision_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(CollisionState), "collision", "collision: Collision Prone Test Hash.",
    c_init, nullptr, c_block, collision_retrieve, collision_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};

const signature_implementation sf_partial_collision_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(CollisionState), "partial_collision",
    "partial_collision: Partial Hash Collision Prone Test.",
    c_init, nullptr, c_block, partial_retrieve, partial_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
