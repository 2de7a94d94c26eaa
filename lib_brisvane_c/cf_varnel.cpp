/*
 * Turns a sparse bitmap into gaps and codes each with a parameter chosen from the density of set
 * bits. Compression gathers all gaps first, because the parameter depends on how many there are.
 * Every reader uses one decoding walk that reports set positions in ascending order, and the
 * header has to be checked before it starts. Reading a bit walks the whole code; setting one
 * decodes, inserts and re-encodes everything, since one more set bit can change the parameter for
 * all gaps.
 */
#include "lib_brisvane_c/cf_varnel.h"

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// ln((sqrt(5) - 1) / 2)
constexpr double kLogGolden = -0.48121182505960336;
constexpr uint64_t kHeaderBits = 128;

inline bool read_bit(const uint8_t* p, uint64_t b) { return (p[b / 8] >> (7 - b % 8)) & 1; }
inline void set_bit(uint8_t* p, uint64_t b) { p[b / 8] |= uint8_t(0x80u >> (b % 8)); }

struct Header {
    uint64_t coded_bits;
    uint64_t total_bits;
    uint64_t set_bits;
    uint64_t k;
};

Header read_header(const uint8_t* p)
{
    return {en_get_be4(p), en_get_be4(p + 4), en_get_be4(p + 8), en_get_be4(p + 12)};
}

// Writes the gap codes from bit 128 into dst (capacity bytes, zeroed);
// false when a code does not fit. *end gets the coded length in bits.
bool write_gaps(const std::vector<uint64_t>& gaps, int k, uint8_t* dst, uint64_t capacity, uint64_t* end)
{
    uint64_t limit = capacity * 8;
    uint64_t pos = kHeaderBits;
    for (uint64_t g : gaps) {
        uint64_t q = g >> k;
        if (limit < pos || limit - pos < uint64_t(k) + q + 1)
            return false;
        // The q zero bits are only skipped, which is why dst has to arrive zeroed. With k = 1 a
        // gap of 5 takes two zeros, a one and the low bit 1, four bits in all.
        pos += q;
        set_bit(dst, pos++);
        for (int i = 0; i < k; ++i, ++pos)
            if ((g >> i) & 1)
                set_bit(dst, pos);
    }
    *end = pos;
    return true;
}

bool encode(const std::vector<uint64_t>& gaps, uint64_t total_bits, uint8_t* dst, uint64_t capacity,
            uint64_t* out_length)
{
    *out_length = 0;
    if (capacity < 16)
        return false;
    std::memset(dst, 0, capacity);
    int k = cf_varnel_parameter(gaps.size(), total_bits);
    if (k < 0)
        return false;
    uint64_t end = 0;
    if (!write_gaps(gaps, k, dst, capacity, &end)) {
        std::memset(dst, 0, capacity);
        return false;
    }
    en_put_be4(dst, uint32_t(end));
    en_put_be4(dst + 4, uint32_t(total_bits));
    en_put_be4(dst + 8, uint32_t(gaps.size()));
    en_put_be4(dst + 12, uint32_t(k));
    *out_length = (end + 7) / 8;
    return true;
}

// Walks the gap codes of a code of m bytes; calls on_set(bit position) for
// each set bit. False when the code runs past its coded length or N.
template <typename F>
bool walk(const uint8_t* p, const Header& h, F on_set)
{
    uint64_t pos = kHeaderBits, out = 0;
    while (pos < h.coded_bits) {
        if (!read_bit(p, pos++)) {
            // A zero bit passes 2^k clear bits. out never exceeds total_bits, so the subtraction
            // below cannot wrap.
            uint64_t skip = uint64_t(1) << h.k;
            if (skip > h.total_bits - out)
                return false;
            out += skip;
            continue;
        }
        if (h.coded_bits - pos < h.k)
            return false;
        uint64_t r = 0;
        for (uint64_t i = 0; i < h.k; ++i)
            r |= uint64_t(read_bit(p, pos++)) << i;
        // The set bit itself needs a position below total_bits, so a remainder that just reaches
        // the end is already too large.
        if (r >= h.total_bits - out)
            return false;
        out += r;
        on_set(out);
        ++out;
    }
    return true;
}

bool header_sane(const Header& h, uint64_t m)
{
    // Every set bit costs at least its one bit, so the coded length cannot be below the count; the
    // limit on k keeps the shifts in the walk defined.
    return m == (h.coded_bits + 7) / 8 && h.k <= 31 && h.coded_bits < h.total_bits && h.coded_bits >= h.set_bits &&
           h.coded_bits >= kHeaderBits;
}

// Answers absolute bit positions in ascending order, not gaps; when *ok is false the list ends
// where the walk stopped.
std::vector<uint64_t> gaps_of_code(const uint8_t* p, const Header& h, bool* ok)
{
    std::vector<uint64_t> positions;
    *ok = walk(p, h, [&](uint64_t bit) { positions.push_back(bit); });
    return positions;
}

} // namespace

int cf_varnel_parameter(uint64_t set_bits, uint64_t total_bits)
{
    BV_ASSERT(total_bits != 0, "Total bits to compress is 0!");
    // An empty bitmap counts as having one set bit, since a density of 0 would make the divisor
    // below 0.
    double p = set_bits ? double(set_bits) / double(total_bits) : 1.0 / double(total_bits);
    if (p >= 1.0)
        return -1;
    // At a density of 0.01 the ratio is about 47.9 and its log2 about 5.6, so k becomes 6. Above
    // about 0.618 the result is negative.
    double k = std::ceil(std::log2(kLogGolden / std::log1p(-p)));
    // Written as a negation so that a NaN is rejected too.
    if (!(k >= 0.0 && k <= 31.0))
        return -1;
    return int(k);
}

bool cf_varnel_bitmap_compress(const void* bitmap, uint64_t n, void* destination, uint64_t capacity,
                               uint64_t* out_length)
{
    BV_ASSERT(n <= 0x1FFFFF7Full, "Block too large.");
    *out_length = 0;
    if (n == 0)
        return false;
    auto src = static_cast<const uint8_t*>(bitmap);
    std::vector<uint64_t> gaps;
    uint64_t trailing = 0; // implied by the bitmap length
    cf_bitmap_gaps(src, n, [&](uint64_t gap) { gaps.push_back(gap); return true; }, &trailing);
    return encode(gaps, 8 * n, static_cast<uint8_t*>(destination), capacity, out_length);
}

bool cf_varnel_bitmap_decompress(const void* code, uint64_t m, void* destination, uint64_t capacity)
{
    if (m <= 15)
        return false;
    auto p = static_cast<const uint8_t*>(code);
    Header h = read_header(p);
    if (!header_sane(h, m))
        return false;
    // The decoder writes up to N bits whatever the caller's buffer holds
    // (and N need not be whole bytes in a damaged code).
    if (capacity < (h.total_bits + 7) / 8)
        return false;
    auto dst = static_cast<uint8_t*>(destination);
    std::memset(dst, 0, capacity);
    // A walk that fails midway returns false with the bits found so far already set in the
    // destination.
    return walk(p, h, [&](uint64_t bit) { set_bit(dst, bit); });
}

bool cf_varnel_bitmap_get_bit(const rope* code, uint64_t bit)
{
    uint64_t m = rope_length(code);
    auto p = reinterpret_cast<const uint8_t*>(rope_data_const(code));
    BV_ASSERT(m >= 16, "Stream too short.");
    Header h = read_header(p);
    BV_ASSERT(bit < h.total_bits, "Bit is not in stream.");
    // Bounds the coded length by the rope's size, so the walk cannot read beyond its bytes.
    BV_ASSERT(h.k <= 31 && h.coded_bits < h.total_bits && (h.coded_bits + 7) / 8 <= m, "Sanity checks.");
    bool found = false;
    walk(p, h, [&](uint64_t b) { found = found || b == bit; });
    return found;
}

int cf_varnel_bitmap_set_bit(rope* code, uint64_t bit)
{
    if (cf_varnel_bitmap_get_bit(code, bit))
        return 1;
    auto p = reinterpret_cast<const uint8_t*>(rope_data_const(code));
    Header h = read_header(p);
    bool ok = false;
    std::vector<uint64_t> positions = gaps_of_code(p, h, &ok);
    BV_ASSERT(ok, "Couldn't decompress stream.");
    auto at = positions.begin();
    while (at != positions.end() && *at < bit)
        ++at;
    positions.insert(at, bit);
    std::vector<uint64_t> gaps;
    gaps.reserve(positions.size());
    uint64_t prev = 0;
    for (uint64_t b : positions) {
        // A gap counts from the bit after the previous set bit: adding 5 to positions 2 and 9
        // gives gaps 2, 2 and 3.
        gaps.push_back(b - prev);
        prev = b + 1;
    }
    // Room for the header and every gap code at the new parameter.
    int k = cf_varnel_parameter(gaps.size(), h.total_bits);
    BV_ASSERT(k >= 0, "Couldn't compress stream.");
    uint64_t bits = kHeaderBits;
    for (uint64_t g : gaps)
        bits += (g >> k) + 1 + uint64_t(k);
    // encode derives the same k from the same inputs, so the code is sure to fit; the spare byte
    // is not part of the length it returns.
    uint64_t capacity = (bits + 7) / 8 + 1;
    auto work = static_cast<uint8_t*>(mem_alloc(capacity));
    uint64_t length = 0;
    bool encoded = encode(gaps, h.total_bits, work, capacity, &length);
    BV_ASSERT(encoded, "Couldn't compress stream.");
    rope_set_bytes(code, work, length);
    mem_free(work);
    return 0;
}

const char* cf_varnel_name() { return "Varnel"; }
const char* cf_varnel_description() { return "Sparse Bitmap Varnel"; }
