/*
 * Two independent coders sit side by side: one replaces byte runs with three-byte records, the
 * other writes a bitmap as a chain of variable-length gap numbers. Both compressors report a
 * length only when the whole code fits, though a failed call may leave partial output in the
 * destination. Reading one bit walks the chain from its start; setting one splits a single number
 * and replaces the rope's content with the re-joined code.
 */
#include "lib_brisvane_c/cf_rlc.h"

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

#include <cstring>

// ---- Block coder ----

bool cf_rlc_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, uint64_t* out_length)
{
    *out_length = 0;
    if (n == 0)
        return false;
    auto src = static_cast<const uint8_t*>(source);
    auto dst = static_cast<uint8_t*>(destination);
    uint64_t out = 0;
    uint64_t i = 0;
    while (i < n) {
        uint8_t v = src[i];
        uint64_t run = 1;
        // Stops at 255 because the length has to fit one byte; 300 equal bytes become two records,
        // of 255 and 45.
        while (i + run < n && src[i + run] == v && run < 255)
            ++run;
        // 0xFF announces a record, so even a lone 0xFF must be escaped, as FF FF 01. Other runs of
        // one or two bytes are shorter written plainly.
        if (run <= 2 && v != 0xFF) {
            if (out + run > capacity)
                return false;
            for (uint64_t k = 0; k < run; ++k)
                dst[out++] = v;
        } else {
            if (out + 3 > capacity)
                return false;
            dst[out++] = 0xFF;
            dst[out++] = v;
            dst[out++] = uint8_t(run);
        }
        i += run;
    }
    *out_length = out;
    return true;
}

bool cf_rlc_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced)
{
    auto src = static_cast<const uint8_t*>(body);
    auto dst = static_cast<uint8_t*>(destination);
    uint64_t out = 0;
    *produced = 0;
    for (uint64_t i = 0; i < m;) {
        if (src[i] != 0xFF) {
            if (out >= capacity)
                return false;
            dst[out++] = src[i++];
            continue;
        }
        if (m - i < 3)
            return false;
        uint8_t v = src[i + 1];
        uint8_t run = src[i + 2];
        // out never exceeds capacity, so the subtraction cannot wrap. A run length of 0 passes and
        // writes nothing.
        if (run > capacity - out)
            return false;
        std::memset(dst + out, v, run);
        out += run;
        i += 3;
    }
    *produced = out;
    return true;
}

const char* cf_rlc_name() { return "RLC"; }
const char* cf_rlc_description() { return "RLC"; }

// ---- Bitmap coder ----

namespace {

uint32_t number_size(uint64_t v) { return v <= 253 ? 1 : v <= 65535 ? 3 : 5; }

void put_number(uint8_t* p, uint64_t v)
{
    if (v <= 253) {
        p[0] = uint8_t(v);
    } else if (v <= 65535) {
        p[0] = 0xFE;
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v);
    } else {
        p[0] = 0xFF;
        en_put_be4(p + 1, uint32_t(v));
    }
}

// Reads one number at *pos; false for a truncated or non-shortest form.
bool get_number(const uint8_t* p, uint64_t m, uint64_t* pos, uint64_t* value)
{
    uint64_t i = *pos;
    if (i >= m)
        return false;
    uint8_t b = p[i];
    if (b < 0xFE) {
        *value = b;
        *pos = i + 1;
        return true;
    }
    if (b == 0xFE) {
        if (m - i < 3)
            return false;
        uint64_t v = uint64_t(p[i + 1]) << 8 | p[i + 2];
        if (v < 254)
            return false;
        *value = v;
        *pos = i + 3;
        return true;
    }
    if (m - i < 5)
        return false;
    uint64_t v = en_get_be4(p + i + 1);
    if (v < 65535)
        return false;
    *value = v;
    *pos = i + 5;
    return true;
}

} // namespace

bool cf_rlc_bitmap_compress(const void* bitmap, uint64_t n, void* destination, uint64_t capacity,
                            uint64_t* out_length)
{
    // The limit keeps 8 * n within 32 bits, so the widest number form can hold the longest
    // possible gap.
    BV_ASSERT(n <= 0x1FFFFFFFull, "Block too large.");
    *out_length = 0;
    if (n == 0)
        return false;
    auto src = static_cast<const uint8_t*>(bitmap);
    auto dst = static_cast<uint8_t*>(destination);
    uint64_t out = 0;
    auto emit = [&](uint64_t v) {
        uint32_t size = number_size(v);
        if (out + size >= capacity) // the last byte of the capacity is never used
            return false;
        put_number(dst + out, v);
        out += size;
        return true;
    };
    uint64_t zeros = 0;
    // The trailing count is written even when it is 0, because the decoder takes the last number
    // as the one without a set bit. The byte 0x81 gives gaps 0 and 6, then 0: code 00 06 00.
    if (!cf_bitmap_gaps(src, n, emit, &zeros) || !emit(zeros))
        return false;
    *out_length = out;
    return true;
}

bool cf_rlc_bitmap_decompress(const void* code, uint64_t m, void* destination, uint64_t capacity)
{
    auto p = static_cast<const uint8_t*>(code);
    if (m == 0)
        return false;
    uint64_t pos = 0, count = 0, sum = 0, v = 0;
    while (pos < m) {
        if (!get_number(p, m, &pos, &v))
            return false;
        sum += v;
        ++count;
    }
    // Each number but the last stands for its clear bits plus one set bit; 00 06 00 gives 6 + 3 -
    // 1 = 8 bits.
    uint64_t bits = sum + count - 1;
    if (bits % 8 != 0 || bits / 8 > capacity)
        return false;
    auto dst = static_cast<uint8_t*>(destination);
    std::memset(dst, 0, capacity);
    uint64_t at = 0;
    pos = 0;
    // The first pass has already parsed every number, so the result is ignored here; the loop
    // stops before the trailing number.
    for (uint64_t k = 0; k + 1 < count; ++k) {
        (void)get_number(p, m, &pos, &v);
        at += v;
        dst[at / 8] |= uint8_t(0x80u >> (at % 8));
        ++at;
    }
    return true;
}

namespace {

// Finds the number that covers bit n: its byte offset, size, value and the
// offset o of the bit inside its gap (o == value means the set bit after it).
struct Cover {
    uint64_t pos;
    uint32_t size;
    uint64_t value;
    uint64_t offset;
    bool last; // the trailing number (no set bit follows it)
};

// Passes over whole numbers, each worth v + 1 bits, until the remaining offset falls inside one.
// In 00 06 00, bit 7 has 6 left at the second number and equals it, so it is set; bit 3 has 2 left
// and is clear.
Cover find_cover(const uint8_t* p, uint64_t m, uint64_t n)
{
    uint64_t pos = 0, o = n;
    for (;;) {
        uint64_t start = pos, v = 0;
        if (!get_number(p, m, &pos, &v))
            BV_FAIL("Error accessing bit.");
        bool last = pos >= m;
        if (o < v || (o == v && !last))
            return {start, uint32_t(pos - start), v, o, last};
        if (last)
            BV_FAIL("Error accessing bit.");
        o -= v + 1;
    }
}

} // namespace

bool cf_rlc_bitmap_get_bit(const rope* code, uint64_t bit)
{
    auto p = reinterpret_cast<const uint8_t*>(rope_data_const(code));
    Cover c = find_cover(p, rope_length(code), bit);
    return c.offset == c.value;
}

int cf_rlc_bitmap_set_bit(rope* code, uint64_t bit)
{
    auto p = reinterpret_cast<const uint8_t*>(rope_data_const(code));
    uint64_t m = rope_length(code);
    Cover c = find_cover(p, m, bit);
    if (c.offset == c.value)
        return 1;
    // The clear bit becomes a set bit between two shorter gaps: value 6 at offset 2 splits into 2
    // and 3, and 2 + 1 + 3 keeps the total length. The trailing number splits the same way.
    uint64_t before = c.offset, after = c.value - c.offset - 1;
    uint8_t repl[10];
    uint32_t a = number_size(before), b = number_size(after);
    put_number(repl, before);
    put_number(repl + a, after);
    // Rebuild: prefix, two numbers, suffix.
    uint64_t new_len = m - c.size + a + b;
    // The pieces come from the rope's own bytes, so the new code is assembled in a separate buffer
    // before the rope is overwritten.
    auto buf = static_cast<uint8_t*>(mem_alloc(new_len));
    std::memcpy(buf, p, c.pos);
    std::memcpy(buf + c.pos, repl, a + b);
    std::memcpy(buf + c.pos + a + b, p + c.pos + c.size, m - c.pos - c.size);
    rope_set_bytes(code, buf, new_len);
    mem_free(buf);
    return 0;
}
