/*
 * Builds, recognises and converts mocklets held in caller buffers. Parsing validates the fixed
 * fields before the hash is read, and writing emits a header followed by a repeating fill. Because
 * the fill can be regenerated, the compressed form of a mocklet record keeps the header and only
 * as much fill as the recorded compressed length calls for; expansion rebuilds the rest from the
 * header's length field. The only shared state is an atomic playback flag.
 */
#include "lib_brisvane_c/bv_mocklet.h"

#include "lib_brisvane_c/low/low_log.h"

#include <atomic>
#include <cstring>

namespace {

const uint8_t kSignature[4] = {0x44, 0xD4, 0x47, 0xE5};
const uint8_t kFormMagic[4] = {0xDB, 0x18, 0x71, 0x8F};
const char kFill[] = "MOCKPOOL";

std::atomic<bool> g_playback{true};

uint32_t get_le32(const uint8_t* p)
{
    // Reading byte by byte works at unaligned addresses and on hosts of either byte order;
    // widening first keeps the shift by 24 out of the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void fill_pattern(uint8_t* p, uint64_t n)
{
    // The pattern restarts at p, not at a multiple of 8 in the whole buffer, so writing and
    // expanding give identical fill after the same header. The modulus leaves out the terminating
    // zero of kFill.
    for (uint64_t i = 0; i < n; ++i)
        p[i] = uint8_t(kFill[i % 8]);
}

void write_header(const bv_mocklet_header& h, uint8_t* out)
{
    std::memcpy(out, kSignature, 4);
    put_le32(out + 4, h.length);
    put_le32(out + 8, h.compressed_length);
    out[12] = h.flags;
    out[13] = h.hash_length;
    std::memcpy(out + 14, h.hash, h.hash_length);
}

} // namespace

uint32_t bv_mocklet_header_size(uint32_t hash_length) { return 14 + hash_length; }

bool bv_mocklet_parse_header(const void* data, uint64_t available, bv_mocklet_header* out)
{
    auto p = static_cast<const uint8_t*>(data);
    // At least 14 bytes must be present before the hash length at offset 13 can be read; a 16-byte
    // hash then needs 30. On failure out is left untouched.
    if (available <= 13 || std::memcmp(p, kSignature, 4) != 0)
        return false;
    uint8_t h = p[13];
    if (h > BV_MOCKLET_MAX_HASH || 14u + h > available)
        return false;
    out->length = get_le32(p + 4);
    out->compressed_length = get_le32(p + 8);
    out->flags = p[12];
    out->hash_length = h;
    // Clearing the whole array gives the bytes beyond a short hash a defined value.
    std::memset(out->hash, 0, sizeof out->hash);
    std::memcpy(out->hash, p + 14, h);
    return true;
}

bool bv_mocklet_is_header(const void* data, uint64_t available)
{
    bv_mocklet_header scratch;
    return bv_mocklet_parse_header(data, available, &scratch);
}

uint64_t bv_mocklet_probe(const void* data, uint64_t n, bool* matched)
{
    auto p = static_cast<const uint8_t*>(data);
    // With n = 0 nothing is compared and *matched becomes true.
    uint64_t k = n < 4 ? n : 4;
    *matched = std::memcmp(p, kSignature, k) == 0;
    if (n < 8)
        return n;
    // The length field is read whether or not the signature matched, so the result describes a
    // mocklet only when *matched is true.
    uint64_t length = get_le32(p + 4);
    return length < n ? length : n;
}

bool bv_mocklet_hash(const void* data, uint64_t n, uint8_t* destination, uint32_t width)
{
    auto p = static_cast<const uint8_t*>(data);
    // Widening the sum to 64 bits prevents a large width from wrapping, and the size test comes
    // first so that the later reads stay inside the buffer.
    if (n < uint64_t(width) + 14 || p[13] != width || std::memcmp(p, kSignature, 4) != 0 ||
        get_le32(p + 4) != n)
        return false;
    std::memcpy(destination, p + 14, width);
    return true;
}

void bv_mocklet_write(uint32_t length, uint32_t compressed_length, uint32_t hash_length, const uint8_t* hash,
                      void* destination)
{
    BV_ASSERT(hash_length <= BV_MOCKLET_MAX_HASH, "Playback hash is too long.");
    uint32_t header = bv_mocklet_header_size(hash_length);
    BV_ASSERT(length >= header, "Playback blocklet is too small.");
    BV_ASSERT(compressed_length == 0xFFFFFFFFu || compressed_length >= header,
              "Compressed playback blocklet is too small.");
    bv_mocklet_header h{};
    h.length = length;
    if (compressed_length == 0xFFFFFFFFu) {
        h.compressed_length = 0;
        h.flags = 0;
    } else {
        h.compressed_length = compressed_length;
        h.flags = 1;
    }
    h.hash_length = uint8_t(hash_length);
    std::memcpy(h.hash, hash, hash_length);
    BV_ASSERT(length >= header, "Failed to write playback header.");
    auto out = static_cast<uint8_t*>(destination);
    write_header(h, out);
    // A length of 100 with a 16-byte hash gives a 30-byte header and 70 bytes of fill.
    fill_pattern(out + header, length - header);
}

namespace {

bool compress_record(const uint8_t* src, uint64_t n, uint8_t* dst, uint64_t cap, uint64_t* out_length)
{
    if (cap < 12)
        return false;
    // The first 12 bytes are reserved for the form's head, which is filled in last because it
    // contains the final size. Each failed check breaks out to that common ending with ok still
    // false.
    uint64_t pos = 12;
    bool ok = false;
    do {
        if (n < 4)
            break;
        uint32_t L = get_le32(src);
        if (uint64_t(L) > n - 4)
            break;
        const uint8_t* body = src + 4;
        bv_mocklet_header h;
        if (bv_mocklet_parse_header(body, L, &h)) {
            // The mocklet must fill its record exactly, since expansion takes the record length
            // from the mocklet header.
            if (h.length != L)
                break;
            uint32_t r = (h.flags & 1) ? h.compressed_length : L;
            uint32_t hs = bv_mocklet_header_size(h.hash_length);
            // For a 100-byte mocklet with a 30-byte header and recorded length 40, this is 4 + 30
            // + 10 = 44, and the whole form takes 56 bytes.
            uint64_t need = 4 + uint64_t(hs) + (r > hs ? r - hs : 0);
            if (need > cap - pos)
                break;
            put_le32(dst + pos, r);
            std::memcpy(dst + pos + 4, body, hs);
            fill_pattern(dst + pos + 4 + hs, r > hs ? r - hs : 0);
            pos += need;
        } else {
            if (4 + uint64_t(L) > cap - pos)
                break;
            put_le32(dst + pos, L);
            std::memcpy(dst + pos + 4, body, L);
            pos += 4 + uint64_t(L);
        }
        // Bytes left over after the record make the call fail, although output has already been
        // written.
        ok = (4 + uint64_t(L) == n);
    } while (false);
    std::memcpy(dst, kFormMagic, 4);
    put_le32(dst + 4, uint32_t(pos));
    put_le32(dst + 8, uint32_t(n));
    *out_length = pos;
    return ok;
}

bool expand_record(const uint8_t* src, uint64_t n, uint8_t* dst, uint64_t cap, uint64_t* out_length)
{
    if (n < 12 || std::memcmp(src, kFormMagic, 4) != 0 || get_le32(src + 4) != n || get_le32(src + 8) > cap)
        return false;
    // The head alone is 12 bytes; the record length that follows needs four more.
    if (n < 16)
        return false;
    uint32_t r = get_le32(src + 12);
    if (uint64_t(r) > n - 16)
        return false;
    const uint8_t* body = src + 16;
    uint64_t pos = 0;
    bv_mocklet_header h;
    if (bv_mocklet_parse_header(body, r, &h)) {
        uint32_t hs = bv_mocklet_header_size(h.hash_length);
        if (h.length < hs || 4 + uint64_t(h.length) > cap)
            return false;
        // The original length is restored here: the 56-byte form from the example above expands to
        // 4 + 100 bytes.
        put_le32(dst, h.length);
        write_header(h, dst + 4);
        fill_pattern(dst + 4 + hs, h.length - hs);
        pos = 4 + uint64_t(h.length);
    } else {
        if (4 + uint64_t(r) > cap)
            return false;
        put_le32(dst, r);
        std::memcpy(dst + 4, body, r);
        pos = 4 + uint64_t(r);
    }
    // The form must end with its record. This test comes after the copying, so a false result can
    // leave destination modified.
    if (16 + uint64_t(r) != n)
        return false;
    *out_length = pos;
    return true;
}

} // namespace

bool bv_mocklet_compress(const void* source, uint64_t source_length, void* destination, uint64_t capacity,
                         bool compress, uint64_t* out_length)
{
    auto src = static_cast<const uint8_t*>(source);
    auto dst = static_cast<uint8_t*>(destination);
    *out_length = 0;
    return compress ? compress_record(src, source_length, dst, capacity, out_length)
                    : expand_record(src, source_length, dst, capacity, out_length);
}

const uint8_t* bv_mocklet_compressed_header_address(const void* compressed)
{
    return static_cast<const uint8_t*>(compressed) + 16;
}

// Relaxed ordering is enough because the flag publishes no other data. Once switched off it stays
// off.
bool bv_mocklet_playback_switch() { return g_playback.load(std::memory_order_relaxed); }

void bv_mocklet_playback_switch_off() { g_playback.store(false, std::memory_order_relaxed); }
