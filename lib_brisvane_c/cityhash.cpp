// CityHash v1.1 (64-bit variant), written from the published algorithm
// description by G. Pike and J. Alakuijala. Words are read little-endian
// whatever the host order, as the algorithm defines them.
#include "lib_brisvane_c/cityhash.h"

#include <cstring>
#include <utility>

namespace {

// All four are odd, so multiplying by one of them modulo 2^64 loses no information. Changing any
// of them changes the hash values.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// Builds the word byte by byte, so the address may be unaligned; starting at p[7] leaves p[0] in
// the lowest byte.
inline uint64_t fetch64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline uint32_t fetch32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t rotate(uint64_t v, int shift)
{
    // A shift of 0 is handled apart because shifting a 64-bit value by 64 is undefined.
    return shift == 0 ? v : (v >> shift) | (v << (64 - shift));
}

inline uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

inline uint64_t hash_len16(uint64_t u, uint64_t v, uint64_t mul)
{
    // Multiplication carries changes only towards higher bits; the shifts by 47 bring the top 17
    // bits back down before the next multiplication.
    uint64_t a = (u ^ v) * mul;
    a ^= (a >> 47);
    uint64_t b = (v ^ a) * mul;
    b ^= (b >> 47);
    return b * mul;
}

inline uint64_t hash_len16(uint64_t u, uint64_t v) { return hash_len16(u, v, kMul); }

uint64_t hash_len0to16(const unsigned char* s, size_t len)
{
    // The first and last eight bytes overlap below 16, so lengths 8 to 16 need no loop: at 12 they
    // are bytes 0-7 and 4-11.
    if (len >= 8) {
        uint64_t mul = k2 + len * 2;
        uint64_t a = fetch64(s) + k2;
        uint64_t b = fetch64(s + len - 8);
        uint64_t c = rotate(b, 37) * mul + a;
        uint64_t d = (rotate(a, 25) + b) * mul;
        return hash_len16(c, d, mul);
    }
    if (len >= 4) {
        uint64_t mul = k2 + len * 2;
        uint64_t a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        // With one byte all three reads hit s[0]; with three they hit s[0], s[1] and s[2]. Adding
        // the length to z helps tell such inputs apart.
        uint32_t y = uint32_t(s[0]) + (uint32_t(s[len >> 1]) << 8);
        uint32_t z = uint32_t(len) + (uint32_t(s[len - 1]) << 2);
        return shift_mix(y * k2 ^ z * k0) * k2;
    }
    return k2;
}

uint64_t hash_len17to32(const unsigned char* s, size_t len)
{
    // The length enters through the multiplier, which stays odd because k2 is odd and twice the
    // length is even.
    uint64_t mul = k2 + len * 2;
    uint64_t a = fetch64(s) * k1;
    uint64_t b = fetch64(s + 8);
    uint64_t c = fetch64(s + len - 8) * mul;
    uint64_t d = fetch64(s + len - 16) * k2;
    return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

std::pair<uint64_t, uint64_t> weak_hash32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                          uint64_t b)
{
    a += w;
    b = rotate(b + a + z, 21);
    // c keeps the sum before x and y join it, so the second result carries a different mix from
    // the first.
    uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> weak_hash32(const unsigned char* s, uint64_t a, uint64_t b)
{
    return weak_hash32(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

uint64_t hash_len33to64(const unsigned char* s, size_t len)
{
    // Four words from each end cover 33 to 64 bytes; at 33 the two halves overlap in 31 bytes.
    uint64_t mul = k2 + len * 2;
    uint64_t a = fetch64(s) * k2;
    uint64_t b = fetch64(s + 8);
    uint64_t c = fetch64(s + len - 24);
    uint64_t d = fetch64(s + len - 32);
    uint64_t e = fetch64(s + 16) * k2;
    uint64_t f = fetch64(s + 24) * 9;
    uint64_t g = fetch64(s + len - 8);
    uint64_t h = fetch64(s + len - 16) * mul;
    uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    uint64_t v = ((a + g) ^ d) + f + 1;
    // Byte reversal moves the product's high bytes, which depend on the most input bits, to the
    // low end.
    uint64_t w = bswap64((u + v) * mul) + h;
    uint64_t x = rotate(e + f, 42) + c;
    uint64_t y = (bswap64((v + w) * mul) + g) * mul;
    uint64_t z = e + f + c;
    a = bswap64((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

} // namespace

uint64_t CityHash64(const char* str, size_t len)
{
    auto s = reinterpret_cast<const unsigned char*>(str);
    if (len <= 32)
        return len <= 16 ? hash_len0to16(s, len) : hash_len17to32(s, len);
    if (len <= 64)
        return hash_len33to64(s, len);

    // Beyond 64 bytes: 56 bytes of state (v, w, x, y, z) over 64-byte chunks,
    // seeded from the last 64 bytes.
    uint64_t x = fetch64(s + len - 40);
    uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
    uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
    auto v = weak_hash32(s + len - 64, len, z);
    auto w = weak_hash32(s + len - 32, y + k1, x);
    x = x * k1 + fetch64(s);

    // Leaves out the last 1 to 64 bytes, which the seeding has already read using the full length,
    // so it must follow the seeding: 65 and 128 both give one chunk, 129 gives two.
    len = (len - 1) & ~size_t(63);
    do {
        x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        // v has to be renewed before w, because it takes w.first from the previous round.
        v = weak_hash32(s, v.second * k1, x + w.first);
        w = weak_hash32(s + 32, z + w.second, y + fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        len -= 64;
    } while (len != 0);
    return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z,
                      hash_len16(v.second, w.second) + x);
}
