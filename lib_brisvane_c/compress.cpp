/*
 * Packs data into blocks made of a 32-byte header and a body, and unpacks them again. On the way
 * in, a coder writes the body behind the space kept for the header, which write_header fills last;
 * if the coder fails or saves too little, store_uncompressed lays down the plain source instead.
 * On the way out, the header and body CRC are checked before decoder_of picks a decoder, and the
 * output is checked after it. The rest answers questions about algorithm numbers, names and sets.
 * No state is kept between calls.
 */
#include "lib_brisvane_c/compress.h"

#include "lib_brisvane_c/cf_null.h"
#include "lib_brisvane_c/cf_rlc.h"
#include "lib_brisvane_c/cf_toofast.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

#include <strings.h>

#include <cstring>

namespace {

using Decoder = bool (*)(const void*, uint64_t, void*, uint64_t, uint64_t*);

// Gives cf_playback_decompress, which also takes a type number, the shared Decoder signature so
// that decoder_of can return it.
bool playback_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced)
{
    return cf_playback_decompress(BV_COMPRESS_PLAYBACK_LZJB, body, m, destination, capacity, produced);
}

// Answers null for a number with no decoder, 0 included, and bv_decompress treats that as a failed
// decode. Both GZip variants share one decoder because the level matters only when compressing.
Decoder decoder_of(uint32_t algorithm)
{
    switch (algorithm) {
    case BV_COMPRESS_RLC:
        return cf_rlc_decompress;
    case BV_COMPRESS_GZIP:
    case BV_COMPRESS_FAST_GZIP:
        return cf_gzip_decompress;
    case BV_COMPRESS_BZIP2:
        return cf_bzip2_decompress;
    case BV_COMPRESS_NULL:
        return cf_null_decompress;
    case BV_COMPRESS_LZJB:
        return cf_lzjb_decompress;
    case BV_COMPRESS_TOOFAST:
        return cf_toofast_decompress;
    case BV_COMPRESS_PLAYBACK_LZJB:
        return playback_decompress;
    default:
        return nullptr;
    }
}

// Null has no case here because bv_compress calls its coder directly, with a different rule for
// falling back to a stored block.
bool run_coder(uint32_t algorithm, const void* source, uint64_t n, void* destination, uint64_t capacity,
               uint64_t* out)
{
    switch (algorithm) {
    case BV_COMPRESS_RLC:
        return cf_rlc_compress(source, n, destination, capacity, out);
    case BV_COMPRESS_GZIP:
        return cf_gzip_compress(-1, source, n, destination, capacity, out);
    case BV_COMPRESS_FAST_GZIP:
        return cf_gzip_compress(1, source, n, destination, capacity, out);
    case BV_COMPRESS_BZIP2:
        return cf_bzip2_compress(source, n, destination, capacity, out);
    case BV_COMPRESS_LZJB:
        return cf_lzjb_compress(source, n, destination, capacity, out);
    case BV_COMPRESS_TOOFAST:
        return cf_toofast_compress(source, n, destination, capacity, out);
    case BV_COMPRESS_PLAYBACK_LZJB:
        return cf_playback_compress(BV_COMPRESS_PLAYBACK_LZJB, source, n, destination, capacity, out);
    default:
        return false;
    }
}

// Must run after the body is in place, as the header is built from both the source and the
// finished body. A stored block is recorded as algorithm 0 whatever was asked for, and a CRC of
// the uncompressed data is requested for RLC alone. The 32-bit casts rely on bv_compress having
// bounded both lengths.
void write_header(uint8_t* destination, uint32_t version, uint32_t algorithm, bool compressed, const void* source,
                  uint64_t n, const uint8_t* body, uint64_t body_length)
{
    bv_compress_header h;
    bv_compress_header_init(&h, version, compressed ? algorithm : 0, 0);
    bool uncompressed_crc = compressed && algorithm == BV_COMPRESS_RLC;
    bv_compress_header_set(&h, version, compressed, uncompressed_crc, compressed, source, uint32_t(n), body,
                           uint32_t(body_length));
    bv_compress_header_write(&h, destination);
    bv_compress_header_finish(&h);
}

// Needs room for the source plus the header: 100 bytes of data take a 132-byte destination. When
// that is missing it returns code 3 and leaves *block_length alone, which bv_compress has already
// set to 0.
error_stack* store_uncompressed(uint32_t version, const void* source, uint64_t n, uint8_t* destination,
                                uint64_t m, uint64_t* block_length)
{
    if (m < n + BV_COMPRESS_HEADER_SIZE) {
        error_stack* es = errstack_create(3, "Internal reference #DB3A5350.");
        errstack_add(es, "Destination buffer size %lu is insufficient for compressed output size %lu.",
                     (unsigned long)m, (unsigned long)(n + BV_COMPRESS_HEADER_SIZE));
        return es;
    }
    if (n)
        std::memcpy(destination + BV_COMPRESS_HEADER_SIZE, source, n);
    write_header(destination, version, 0, false, source, n, nullptr, n);
    *block_length = n + BV_COMPRESS_HEADER_SIZE;
    return nullptr;
}

// Finishes the header record however the function returns.
struct HeaderScope {
    // The braces zero magic1, which the destructor reads as a record that was never set up and
    // needs no finishing.
    bv_compress_header h{};
    ~HeaderScope()
    {
        if (h.magic1 != 0)
            bv_compress_header_finish(&h);
    }
};

// Code 2 when the stored bytes were proven intact (the decoder is at fault).
error_stack* decode_error(bool had_body_crc, const char* text)
{
    return errstack_create(had_body_crc ? 2 : 1, "%s", text);
}

} // namespace

void bv_compress_check_buffers(const void* source, uint64_t source_length, const void* destination,
                               uint64_t destination_length)
{
    BV_ASSERT(source != nullptr && destination != nullptr, "Buffer is NULL.");
    auto s = reinterpret_cast<uintptr_t>(source);
    auto d = reinterpret_cast<uintptr_t>(destination);
    // The ranges are half-open, so buffers that merely touch pass: a 50-byte source at 100 and a
    // destination at 150 do not overlap. A zero length never overlaps, though its pointer must
    // still be non-null.
    bool overlap = source_length && destination_length && s < d + destination_length && d < s + source_length;
    BV_ASSERT(!overlap, "Compress and decompress buffers overlap.");
}

error_stack* bv_compress(uint32_t algorithm, uint32_t version, const void* source, uint64_t source_length,
                         void* destination, uint64_t destination_length, uint64_t* block_length)
{
    BV_ASSERT(version == 2 || version == 3, "Invalid compress header version specified.");
    bv_compress_check_buffers(source, source_length, destination, destination_length);
    *block_length = 0;
    const uint64_t n = source_length, m = destination_length;
    auto dst = static_cast<uint8_t*>(destination);
    // Has to come before the capacity is computed below, where a smaller m minus the header size
    // would wrap around.
    if (m < BV_COMPRESS_HEADER_SIZE) {
        error_stack* es = errstack_create(3, "Internal reference #3B0F3DB3.");
        errstack_add(es, "Destination buffer is too small: %lu vs %lu.", (unsigned long)n, (unsigned long)m);
        return es;
    }
    // Lengths travel as 32-bit fields: larger sources cannot be described.
    BV_ASSERT(n <= 0xFFFFFFFFull, "Source too large for a compressed block.");
    // An empty source becomes a block of just the 32-byte header, whatever the algorithm.
    if (n == 0 || algorithm == BV_COMPRESS_NONE)
        return store_uncompressed(version, source, n, dst, m, block_length);
    if (algorithm == BV_COMPRESS_LZ || algorithm == BV_COMPRESS_PLAYBACK_LZ || algorithm >= BV_COMPRESS_UNKNOWN) {
        BV_FAIL("Unsupported compression function \"%s\".",
                bv_compress_algorithm_description(algorithm) ? bv_compress_algorithm_description(algorithm)
                                                             : "Unknown");
    }
    uint8_t* body = dst + BV_COMPRESS_HEADER_SIZE;
    uint64_t capacity = m - BV_COMPRESS_HEADER_SIZE;
    // Keeps the body length within the 32-bit header field, so the cast in write_header cannot cut
    // it.
    if (capacity > 0xFFFFFFFFull)
        capacity = 0xFFFFFFFFull;
    uint64_t c = 0;
    // Null copies the source, so its block can never be shorter than the data. It skips the size
    // test used for the other coders, which would turn every Null block into a stored one.
    if (algorithm == BV_COMPRESS_NULL) {
        if (!cf_null_compress(source, n, body, capacity, &c))
            return store_uncompressed(version, source, n, dst, m, block_length);
    } else if (!run_coder(algorithm, source, n, body, capacity, &c) || BV_COMPRESS_HEADER_SIZE + c >= n) {
        // A coded block must be shorter than the bare source, header included: for n = 1000 a body
        // of 967 makes 999 and is kept, while 968 makes 1000 and is dropped. Storing then
        // overwrites what the coder left and needs n + 32 bytes, so it can still end in code 3.
        return store_uncompressed(version, source, n, dst, m, block_length);
    }
    write_header(dst, version, algorithm, true, source, n, body, c);
    *block_length = BV_COMPRESS_HEADER_SIZE + c;
    return nullptr;
}

error_stack* bv_decompress(const void* block, uint64_t block_length, void* destination,
                           uint64_t destination_length, uint64_t* data_length)
{
    bv_compress_check_buffers(block, block_length, destination, destination_length);
    HeaderScope scope;
    bv_compress_header& h = scope.h;
    error_stack* es = bv_compress_header_read(&h, block, block_length, true);
    if (es)
        return es;
    const uint8_t* body = static_cast<const uint8_t*>(block) + BV_COMPRESS_HEADER_SIZE;
    bool had_crc = false;
    // Runs before the algorithm is looked at, so a damaged body is reported as such. The answer in
    // had_crc is kept for decode_error, which picks its code from it.
    es = bv_compress_header_check_compressed_crc(&h, body, h.compressed_length, &had_crc);
    if (es)
        return es;
    uint32_t algorithm = h.algorithm;
    if (algorithm >= BV_COMPRESS_UNKNOWN)
        return errstack_create(5, "Unknown compression algorithm (%u).", algorithm);
    if (algorithm == BV_COMPRESS_LZ || algorithm == BV_COMPRESS_PLAYBACK_LZ)
        return errstack_create(5, "Cannot decompress %s compressed blocks.",
                               bv_compress_algorithm_description(algorithm));
    if (!h.compressed) {
        if (destination_length < h.compressed_length) {
            es = errstack_create(3, "Internal reference #6741931E.");
            errstack_add(es, "Destination buffer is too small.");
            return es;
        }
        std::memcpy(destination, body, h.compressed_length);
        *data_length = h.compressed_length;
        return nullptr;
    }
    uint64_t u = h.uncompressed_length;
    if (destination_length < u) {
        es = errstack_create(3, "Internal reference #1624F11B.");
        errstack_add(es, "Destination buffer is too small.");
        return es;
    }
    // The decoder must produce exactly the promised length: a shorter result
    // would leave stale destination bytes posing as data.
    uint64_t produced = 0;
    Decoder decode = decoder_of(algorithm);
    // The decoder gets u as its capacity, not destination_length, so a larger destination is not
    // filled beyond the promised length. A block marked compressed with algorithm 0 has no decoder
    // and fails here.
    if (!decode || !decode(body, h.compressed_length, destination, u, &produced) || produced != u)
        return decode_error(had_crc, "Decompression failed.");
    es = bv_compress_header_check_uncompressed_crc(&h, destination, u);
    if (es) {
        errstack_destroy(es);
        return decode_error(had_crc, "Uncompressed body CRC check failed.");
    }
    *data_length = u;
    return nullptr;
}

namespace {

// The header of a block bv_decompress would go on to copy or decode: read,
// its algorithm one bv_decompress can decode, and the body's CRC (when the
// header carries one) right. False for any block it refuses before that.
bool read_decodable_header(const void* block, uint64_t block_length, bv_compress_header* h)
{
    // Callers get only a yes or no, so the error stack must be destroyed here. The header record
    // is left to the caller's HeaderScope.
    if (error_stack* es = bv_compress_header_read(h, block, block_length, true)) {
        errstack_destroy(es);
        return false;
    }
    // Must stay in step with the refusals in bv_decompress; otherwise
    // bv_decompress_stored_in_place could accept a stored block that bv_decompress rejects.
    if (h->algorithm >= BV_COMPRESS_UNKNOWN || h->algorithm == BV_COMPRESS_LZ ||
        h->algorithm == BV_COMPRESS_PLAYBACK_LZ)
        return false;
    bool had_crc = false;
    if (error_stack* es = bv_compress_header_check_compressed_crc(
            h, static_cast<const uint8_t*>(block) + BV_COMPRESS_HEADER_SIZE, h->compressed_length, &had_crc)) {
        errstack_destroy(es);
        return false;
    }
    return true;
}

} // namespace

bool bv_decompress_split(const void* block, uint64_t block_length, void* head, uint64_t head_length,
                         void* destination, uint64_t destination_length)
{
    bv_compress_check_buffers(block, block_length, destination, destination_length);
    bv_compress_check_buffers(block, block_length, head, head_length);
    HeaderScope scope;
    bv_compress_header& h = scope.h;
    // What bv_decompress refuses is its to answer.
    if (!read_decodable_header(block, block_length, &h) || h.uncompressed_crc_present)
        return false;
    // The block does not record a split point, so only the total can be compared: a 16-byte head
    // and a 100-byte destination need a block with exactly 116 bytes of data.
    const uint64_t u = head_length + destination_length;
    const uint8_t* body = static_cast<const uint8_t*>(block) + BV_COMPRESS_HEADER_SIZE;
    if (!h.compressed) {
        if (h.compressed_length != u)
            return false;
        std::memcpy(head, body, head_length);
        std::memcpy(destination, body + head_length, destination_length);
        return true;
    }
    // Playback LZJB is turned away as well, because its bodies may hold a recorded form that is
    // not plain LZJB.
    if (h.algorithm != BV_COMPRESS_LZJB || h.uncompressed_length != u)
        return false;
    // The capacity counts head and destination together, hence u and not destination_length. A
    // short decode gives false.
    return lzjb_decompress_split(body, h.compressed_length, head, head_length, destination, u) == u;
}

// Copies nothing: the offset counts from the start of the block, so the data is usable only as
// long as the caller keeps the block.
bool bv_decompress_stored_in_place(const void* block, uint64_t block_length, uint64_t* data_offset,
                                   uint64_t* data_length)
{
    HeaderScope scope;
    bv_compress_header& h = scope.h;
    // What bv_decompress refuses, or decodes, is its to answer.
    if (!read_decodable_header(block, block_length, &h) || h.compressed)
        return false;
    *data_offset = BV_COMPRESS_HEADER_SIZE;
    *data_length = h.compressed_length;
    return true;
}

error_stack* bv_compress_verify_block(const void* block, uint64_t block_length,
                                      uint64_t expected_uncompressed_length)
{
    bv_compress_header h;
    // Each later check runs only while es is null, so the first fault is the one reported and
    // every path reaches bv_compress_header_finish.
    error_stack* es = bv_compress_header_read(&h, block, block_length, true);
    // The sum is formed in 64 bits, so a compressed length near the 32-bit limit cannot wrap and
    // match a short block. Trailing bytes fail too, since the lengths must be equal.
    if (!es && block_length != uint64_t(BV_COMPRESS_HEADER_SIZE) + h.compressed_length)
        es = errstack_create(1, "Unexpected compressed length.");
    if (!es && h.uncompressed_length != expected_uncompressed_length)
        es = errstack_create(1, "Unexpected uncompressed length.");
    if (!es) {
        bool present = false;
        es = bv_compress_header_check_compressed_crc(
            &h, static_cast<const uint8_t*>(block) + BV_COMPRESS_HEADER_SIZE, h.compressed_length, &present);
    }
    bv_compress_header_finish(&h);
    return es;
}

error_stack* bv_compress_check_header(const void* block, uint64_t block_length)
{
    return bv_compress_header_verify(block, block_length);
}

uint32_t bv_compress_algorithm_from_name(const char* name)
{
    // The numbers must match the constants in compress.h. "LZ" and "Playback LZ" are found too, as
    // 5 and 8, so a known name does not mean that bv_compress accepts the number.
    static const struct {
        const char* name;
        uint32_t number;
    } kNames[] = {
        {"None", 0}, {"Null", 6}, {"RLC", 1},          {"GZip", 2},           {"BZip2", 3},  {"FastGZip", 4},
        {"LZ", 5},   {"LZJB", 7}, {"Playback LZ", 8}, {"Playback LZJB", 10}, {"Toofast", 9},
    };
    if (!name)
        return BV_COMPRESS_UNKNOWN;
    for (const auto& n : kNames)
        if (strcasecmp(n.name, name) == 0)
            return n.number;
    return BV_COMPRESS_UNKNOWN;
}

const char* bv_compress_algorithm_name(uint32_t algorithm)
{
    switch (algorithm) {
    case BV_COMPRESS_NONE:
        return cf_none_name();
    case BV_COMPRESS_RLC:
        return cf_rlc_name();
    case BV_COMPRESS_GZIP:
        return cf_gzip_name();
    case BV_COMPRESS_BZIP2:
        return cf_bzip2_name();
    case BV_COMPRESS_FAST_GZIP:
        return cf_fast_gzip_name();
    case BV_COMPRESS_NULL:
        return cf_null_name();
    case BV_COMPRESS_LZJB:
        return cf_lzjb_name();
    case BV_COMPRESS_TOOFAST:
        return cf_toofast_name();
    case BV_COMPRESS_PLAYBACK_LZJB:
        return cf_playback_name(BV_COMPRESS_PLAYBACK_LZJB);
    default:
        return nullptr;
    }
}

const char* bv_compress_algorithm_short_name(uint32_t algorithm) { return bv_compress_algorithm_name(algorithm); }

// Covers more numbers than bv_compress_algorithm_name: 5, 8 and 11 have a text here, which lets
// the error messages above name an unusable algorithm. Null starts at 12.
const char* bv_compress_algorithm_description(uint32_t algorithm)
{
    switch (algorithm) {
    case BV_COMPRESS_NONE:
        return cf_none_description();
    case BV_COMPRESS_RLC:
        return cf_rlc_description();
    case BV_COMPRESS_GZIP:
    case BV_COMPRESS_FAST_GZIP:
        return cf_gzip_description();
    case BV_COMPRESS_BZIP2:
        return cf_bzip2_description();
    case BV_COMPRESS_LZ:
        return "LZ Compression Algorithm";
    case BV_COMPRESS_NULL:
        return cf_null_description();
    case BV_COMPRESS_LZJB:
        return cf_lzjb_description();
    case BV_COMPRESS_PLAYBACK_LZ:
        return cf_playback_description(BV_COMPRESS_PLAYBACK_LZ);
    case BV_COMPRESS_TOOFAST:
        return cf_toofast_description();
    case BV_COMPRESS_PLAYBACK_LZJB:
        return cf_playback_description(BV_COMPRESS_PLAYBACK_LZJB);
    case BV_COMPRESS_UNKNOWN:
        return "Unknown";
    default:
        return nullptr;
    }
}

bool bv_compress_algorithm_is_usable(uint32_t algorithm)
{
    // None (0) counts as usable, since bv_compress takes it as a request to store the source.
    return algorithm != BV_COMPRESS_LZ && algorithm != BV_COMPRESS_PLAYBACK_LZ && algorithm != BV_COMPRESS_UNKNOWN;
}

bool bv_compress_algorithm_is_unusable(uint32_t algorithm) { return !bv_compress_algorithm_is_usable(algorithm); }

bool bv_compress_initialise() { return true; }

void bv_compress_finalise() {}

namespace {

uint64_t set_bit_of(uint32_t algorithm)
{
    // Zero must be refused before the shift, because 0 - 1 would wrap to a huge shift count. For a
    // valid number such as LZJB (7) the result is 1 << 6, or 0x40.
    BV_ASSERT(algorithm != 0, "Not a compression algorithm.");
    BV_ASSERT(algorithm <= 64, "Compress set too small for algorithm.");
    BV_ASSERT(algorithm <= 10, "Not a known compression algorithm.");
    return uint64_t(1) << (algorithm - 1);
}

} // namespace

uint64_t bv_compress_set_add(uint64_t set, uint32_t algorithm) { return set | set_bit_of(algorithm); }

uint64_t bv_compress_set_remove(uint64_t set, uint32_t algorithm) { return set & ~set_bit_of(algorithm); }

bool bv_compress_set_contains(uint64_t set, uint32_t algorithm) { return (set & set_bit_of(algorithm)) != 0; }

uint64_t bv_compress_set_minus(uint64_t a, uint64_t b) { return a & ~b; }

rope* bv_compress_set_to_text(uint64_t set)
{
    // Indexed by bit, which is one less than the algorithm number. The two null entries are the
    // unusable 5 and 8.
    static const char* const kBitNames[10] = {
        "COMPRESS_RLC",  "COMPRESS_GZIP",   "COMPRESS_BZIP2", "COMPRESS_FAST_GZIP", nullptr,
        "COMPRESS_NULL", "COMPRESS_LZ_JB",  nullptr,          "COMPRESS_TOOFAST",   "COMPRESS_PLAYBACK_LZ_JB",
    };
    rope* text = rope_create_from_text("COMPRESS_NONE");
    for (uint32_t bit = 0; bit < 64; ++bit) {
        if (!(set & (uint64_t(1) << bit)))
            continue;
        // The bound comes first, as the table has only ten entries. Unnamed bits print the bit
        // index and not the algorithm number, so algorithm 5 shows as UNKNOWN(4). A set of GZip
        // and LZJB, 0x42, reads COMPRESS_NONE,COMPRESS_GZIP,COMPRESS_LZ_JB.
        if (bit < 10 && kBitNames[bit])
            rope_append_printf(text, ",%s", kBitNames[bit]);
        else
            rope_append_printf(text, ",UNKNOWN(%u)", bit);
    }
    return text;
}
