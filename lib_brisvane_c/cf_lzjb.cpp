// LZJB (algorithm 7): the fast, allocation-free coder. A 1024-entry table of
// positions keyed by a three-byte hash, a 1023-byte window, matches of 3 to
// 66 bytes, one pass. The compressor checks its capacity only when it starts
// a new group of eight items, and gives up 17 bytes early so that a whole
// group (mask byte and eight two-byte matches) always fits.
#include "lib_brisvane_c/compress_coders.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kMatchMin = 3;
constexpr uint64_t kMatchMax = 66;
constexpr uint64_t kOffsetMask = 1023;
constexpr uint64_t kGroupReserve = 17;
// Whole groups are decoded without per-item bounds checks while the body
// holds a group (mask byte and eight matches) plus the 8 bytes a literal run
// reads at once, and the destination holds eight longest matches plus the
// 15 bytes a wide copy may write past them.
constexpr uint64_t kFastBody = 1 + 8 * 2 + 8;
constexpr uint64_t kFastRoom = 8 * kMatchMax + 16;

// Copies a match of len bytes from d bytes back, writing up to 15 bytes past
// its end (the caller leaves that room). Wide copies are exact as long as
// each reads only bytes already written: 16 at a time from 16 back or more,
// 8 at a time from 8 back; a shorter distance repeats its pattern, so after
// the first 8 bytes it copies from the nearest multiple of d that is >= 8.
inline void copy_match(uint8_t* to, uint64_t d, uint64_t len)
{
    const uint8_t* from = to - d;
    if (d >= 16) {
        std::memcpy(to, from, 16);
        for (uint64_t i = 16; i < len; i += 16)
            std::memcpy(to + i, from + i, 16);
    } else if (d >= 8) {
        std::memcpy(to, from, 8);
        for (uint64_t i = 8; i < len; i += 8)
            std::memcpy(to + i, from + i, 8);
    } else {
        static constexpr uint8_t kStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        for (unsigned i = 0; i < 8; ++i)
            to[i] = from[i];
        uint64_t step = kStep[d];
        for (uint64_t i = 8; i < len; i += 8)
            std::memcpy(to + i, to + i - step, 8);
    }
}


// Decodes whole groups while the body holds a group and the room takes its
// longest output. A group is taken as runs of literals, each ended by a
// match or by a sentinel bit above the eight mask bits. A run (0 to 8
// literals) is copied as 8 bytes whatever its length, and a match from 8
// bytes back or more of up to 16 bytes as two 8-byte copies (the second may
// read what the first wrote): few branches that depend on the data.
// Positions count from dst; the head_length bytes before them are in head
// (none when 0), and a match reaching back into them is copied a byte at a
// time. False when a match reaches before the first byte or has no
// distance: the data ends at out.
[[gnu::always_inline]] inline bool wide_groups(const uint8_t* src, uint64_t m, uint64_t& in, uint8_t* dst,
                                               uint64_t room, uint64_t& out, const uint8_t* head,
                                               uint64_t head_length)
{
    while (m - in >= kFastBody && room - out >= kFastRoom) {
        unsigned bits = src[in++] | 0x100u;
        for (;;) {
            unsigned literals = unsigned(std::countr_zero(bits));
            std::memcpy(dst + out, src + in, 8);
            in += literals;
            out += literals;
            bits >>= literals + 1;
            if (bits == 0)
                break;
            uint64_t len = (src[in] >> 2) + kMatchMin;
            uint64_t d = (uint64_t(src[in] & 3) << 8) | src[in + 1];
            in += 2;
            if ((d < 8) | (d > out) | (len > 16)) {
                if (d == 0 || d > out + head_length)
                    return false;
                if (d > out) {
                    for (uint64_t k = 0; k < len; ++k) {
                        const uint64_t from = out + head_length + k - d;
                        dst[out + k] = from < head_length ? head[from] : dst[from - head_length];
                    }
                } else {
                    copy_match(dst + out, d, len);
                }
            } else {
                std::memcpy(dst + out, dst + out - d, 8);
                std::memcpy(dst + out + 8, dst + out - d + 8, 8);
            }
            out += len;
        }
    }
    return true;
}


// Output position p of a split decode: the head below its length, the
// destination from there on.
struct SplitOutput {
    uint8_t* head;
    uint64_t head_length;
    uint8_t* rest;
    uint8_t& operator[](uint64_t p) const { return p < head_length ? head[p] : rest[p - head_length]; }
};

// Decodes one item at a time, every read and write checked, until the room
// or the body ends or a damaged item ends the data (false), or, where
// wide(out) says so at a group's end, the wide path may go on (true).
template <class Output, class Wide>
bool each_item(const uint8_t* src, uint64_t m, uint64_t& in, const Output& o, uint64_t capacity, uint64_t& out,
               unsigned& mask, unsigned& map, Wide wide)
{
    while (out < capacity && in < m) {
        if (mask == 0x80 && wide(out))
            return true;
        mask <<= 1;
        if (mask == 0x100) {
            mask = 1;
            map = src[in++];
            if (in >= m)
                break;
        }
        if (map & mask) {
            if (m - in < 2)
                break; // a match cut short: the block is damaged
            uint64_t len = (src[in] >> 2) + kMatchMin;
            uint64_t d = (uint64_t(src[in] & 3) << 8) | src[in + 1];
            in += 2;
            if (d == 0 || d > out)
                break; // reaches before the output (or is no distance at all)
            for (; len && out < capacity; --len, ++out)
                o[out] = o[out - d];
        } else {
            o[out++] = src[in++];
        }
    }
    return false;
}

} // namespace

uint64_t lzjb_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, bool* gave_up)
{
    auto src = static_cast<const uint8_t*>(source);
    auto dst = static_cast<uint8_t*>(destination);
    uint16_t table[1024] = {};
    uint64_t out = 0;
    uint64_t map_at = 0;
    unsigned mask = 0x80;
    *gave_up = false;
    uint64_t i = 0;
    while (i < n) {
        mask <<= 1;
        if (mask == 0x100) {
            if (capacity < kGroupReserve || out >= capacity - kGroupReserve) {
                *gave_up = true;
                return n;
            }
            mask = 1;
            map_at = out;
            dst[out++] = 0;
        }
        if (n < kMatchMax || i > n - kMatchMax) {
            dst[out++] = src[i++];
            continue;
        }
        int h = ((int(src[i]) + 13) ^ (int(src[i + 1]) - 13) ^ int(src[i + 2])) & 1023;
        uint64_t d = (i - table[h]) & kOffsetMask;
        table[h] = uint16_t(i);
        if (d == 0 || d > i || std::memcmp(src + i, src + i - d, 3) != 0) {
            dst[out++] = src[i++];
            continue;
        }
        const uint8_t* cpy = src + i - d;
        uint64_t len = kMatchMin;
        while (len < kMatchMax && src[i + len] == cpy[len])
            ++len;
        dst[map_at] |= uint8_t(mask);
        dst[out++] = uint8_t(((len - kMatchMin) << 2) | (d >> 8));
        dst[out++] = uint8_t(d);
        i += len;
    }
    return out;
}

uint64_t lzjb_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity)
{
    auto src = static_cast<const uint8_t*>(body);
    auto dst = static_cast<uint8_t*>(destination);
    if (m >= capacity) {
        std::memcpy(dst, src, capacity);
        return capacity;
    }
    uint64_t in = 0, out = 0;
    if (!wide_groups(src, m, in, dst, capacity, out, nullptr, 0))
        return out; // reaches before the output (or is no distance at all)
    // Near the ends: one item at a time.
    unsigned mask = 0x80, map = 0;
    each_item(src, m, in, dst, capacity, out, mask, map, [](uint64_t) { return false; });
    return out;
}

bool cf_lzjb_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, uint64_t* out_length)
{
    *out_length = 0;
    bool gave_up = false;
    uint64_t len = lzjb_compress(source, n, destination, capacity, &gave_up);
    if (gave_up || len >= capacity)
        return false;
    *out_length = len;
    return true;
}

uint64_t lzjb_decompress_split(const void* body, uint64_t m, void* head, uint64_t head_length, void* destination,
                               uint64_t capacity)
{
    auto src = static_cast<const uint8_t*>(body);
    if (head_length > capacity)
        head_length = capacity;
    const SplitOutput o{static_cast<uint8_t*>(head), head_length, static_cast<uint8_t*>(destination)};
    if (m >= capacity) {
        if (head_length != 0)
            std::memcpy(o.head, src, head_length);
        if (capacity > head_length)
            std::memcpy(o.rest, src + head_length, capacity - head_length);
        return capacity;
    }
    uint64_t in = 0, out = 0;
    unsigned mask = 0x80, map = 0;
    for (;;) {
        // One item at a time: the first group(s) until the head is written,
        // and near the ends.
        const bool fast = each_item(src, m, in, o, capacity, out, mask, map, [&](uint64_t at) {
            return at >= head_length && m - in >= kFastBody && capacity - at >= kFastRoom;
        });
        if (!fast)
            return out;
        // Whole groups, counted from the destination's start (the head is
        // written by now).
        uint64_t r = out - head_length;
        const bool more = wide_groups(src, m, in, o.rest, capacity - head_length, r,
                                      static_cast<const uint8_t*>(head), head_length);
        out = r + head_length;
        if (!more)
            return out;
        mask = 0x80;
    }
}

bool cf_lzjb_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced)
{
    *produced = lzjb_decompress(body, m, destination, capacity);
    return true;
}

const char* cf_lzjb_name() { return "LZJB"; }
const char* cf_lzjb_description() { return "LZJB"; }

uint32_t lzjb_checksum(const void* data, uint64_t length)
{
    auto p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (uint64_t i = 0; i < length; ++i)
        sum = ((sum >> 1) | (sum << 31)) + p[i];
    return sum;
}
