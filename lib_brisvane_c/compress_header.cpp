/*
 * Converts between the header record and its 32-byte form, and verifies header and body checksums.
 * On the writing side a record is initialised, given its lengths and CRCs by the set step, and
 * then serialised; on the reading side the read step initialises the record itself, recognises the
 * bytes, parses them and optionally verifies them. The version selects the CRC for header and
 * bodies alike. Two magic words guard the record: most functions check them, and finishing
 * overwrites them so that later use asserts.
 */
#include "lib_brisvane_c/compress_header.h"

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_crc.h"

#include <cstring>

namespace {

constexpr uint32_t kMagic1 = 0xAD76E7A6u;
constexpr uint32_t kMagic2 = 0xBD564C4Fu;
// The dead values are the bitwise complements of the live ones, so a finished record can never
// pass the magic check.
constexpr uint32_t kDeadMagic1 = 0x52891859u;
constexpr uint32_t kDeadMagic2 = 0x42A9B3B0u;
// Stands for an algorithm not yet known: a record holds it until parsing succeeds, and peeking
// returns it for unrecognised bytes.
constexpr uint32_t kUnknownAlgorithm = 11;

// The single place where a version is mapped to a checksum. Version 0, held by a record that is
// only initialised, ends in the failure branch, so a version must be set or read first.
uint32_t version_crc(uint32_t version, const void* bytes, uint64_t length)
{
    switch (version) {
    case 2:
        return sf_crc32_buffer(bytes, length);
    case 3:
        return sf_crc32c_buffer(bytes, length);
    default:
        BV_FAIL("Switch defaulted.");
        return 0;
    }
}

} // namespace

// The null test comes first because the others dereference h. A finished record fails on the first
// magic, so the message seen is "Mag1.".
void bv_compress_header_check(const bv_compress_header* h)
{
    BV_ASSERT(h != nullptr, "NULL.");
    BV_ASSERT(h->magic1 == kMagic1, "Mag1.");
    BV_ASSERT(h->magic2 == kMagic2, "Mag2.");
}

// Version 0 is allowed here for records about to be read. Clearing the record also clears both
// CRC-present flags, so after a failed read it claims no checksum.
void bv_compress_header_init(bv_compress_header* h, uint32_t version, uint32_t algorithm, uint32_t parameter)
{
    BV_ASSERT(bv_compress_header_version_valid(version, true), "Invalid version passed.");
    std::memset(h, 0, sizeof *h);
    h->magic1 = kMagic1;
    h->magic2 = kMagic2;
    h->version = version;
    h->algorithm = algorithm;
    h->parameter = parameter;
}

// Algorithm and parameter stay as the init step left them; the version is replaced. A buffer is
// read only if its CRC is asked for, and an absent CRC is stored as 0.
void bv_compress_header_set(bv_compress_header* h, uint32_t version, bool compressed, bool with_uncompressed_crc,
                            bool with_compressed_crc, const void* uncompressed, uint32_t uncompressed_length,
                            const void* compressed_bytes, uint32_t compressed_length)
{
    bv_compress_header_check(h);
    BV_ASSERT(bv_compress_header_version_valid(version, false), "Invalid version passed.");
    h->version = version;
    h->compressed = compressed;
    h->uncompressed_length = uncompressed_length;
    h->compressed_length = compressed_length;
    h->uncompressed_crc_present = with_uncompressed_crc;
    h->uncompressed_crc = with_uncompressed_crc ? version_crc(version, uncompressed, uncompressed_length) : 0;
    h->compressed_crc_present = with_compressed_crc;
    h->compressed_crc = with_compressed_crc ? version_crc(version, compressed_bytes, compressed_length) : 0;
}

void bv_compress_header_write(bv_compress_header* h, uint8_t out[BV_COMPRESS_HEADER_SIZE])
{
    bv_compress_header_check(h);
    // Catches a record that was initialised with version 0 and never given a real one.
    if (h->version != 2 && h->version != 3)
        BV_FAIL("Switch defaulted.");
    bv_compress_header_v2plus_write(h, out);
}

error_stack* bv_compress_header_read(bv_compress_header* h, const void* bytes, uint64_t length, bool check)
{
    // Comes before any failure return, so callers can finish the record whether or not the read
    // succeeded.
    bv_compress_header_init(h, 0, kUnknownAlgorithm, 1);
    if (!bv_compress_header_v2plus_is_header(bytes, length))
        return errstack_create(4, "Header is corrupt or of an unrecognized version.");
    uint32_t stored_crc = 0;
    bv_compress_header_v2plus_read(h, bytes, length, &stored_crc);
    if (!check)
        return nullptr;
    // The CRC is checked before the lengths, so damage to a length field is reported as a CRC
    // failure. The fields stay filled in even when an error is returned.
    if (version_crc(h->version, bytes, 28) != stored_crc)
        return errstack_create(1, "Header CRC check failed.");
    // The sum is made in 64 bits: a compressed length of 0xFFFFFFFF plus 32 would wrap to 31 in 32
    // bits and pass. Extra bytes after the body are accepted, but a body longer than its
    // uncompressed data is not.
    if (length < uint64_t(BV_COMPRESS_HEADER_SIZE) + h->compressed_length ||
        h->compressed_length > h->uncompressed_length)
        return errstack_create(1, "Header data corrupt.");
    return nullptr;
}

error_stack* bv_compress_header_check_compressed_crc(const bv_compress_header* h, const void* body,
                                                     uint64_t length, bool* present)
{
    bv_compress_header_check(h);
    *present = h->compressed_crc_present;
    // An absent CRC counts as success, which is why the caller is also told whether one was
    // present.
    if (!h->compressed_crc_present)
        return nullptr;
    // Covers exactly the length passed in, not the record's own compressed length, so the caller
    // must leave out trailing bytes.
    if (version_crc(h->version, body, length) != h->compressed_crc)
        return errstack_create(1, "Compressed body CRC check failed.");
    return nullptr;
}

// Takes the decoded data, so it can run only after decompression. An absent CRC passes here too,
// but without telling the caller.
error_stack* bv_compress_header_check_uncompressed_crc(const bv_compress_header* h, const void* bytes,
                                                       uint64_t length)
{
    bv_compress_header_check(h);
    if (!h->uncompressed_crc_present)
        return nullptr;
    if (version_crc(h->version, bytes, length) != h->uncompressed_crc)
        return errstack_create(1, "Uncompressed body CRC check failed.");
    return nullptr;
}

// Checks before poisoning, so finishing the same record twice asserts.
void bv_compress_header_finish(bv_compress_header* h)
{
    bv_compress_header_check(h);
    h->magic1 = kDeadMagic1;
    h->magic2 = kDeadMagic2;
}

uint32_t bv_compress_header_version(const bv_compress_header* h)
{
    bv_compress_header_check(h);
    return h->version;
}

uint32_t bv_compress_header_algorithm(const bv_compress_header* h)
{
    bv_compress_header_check(h);
    return h->algorithm;
}

uint32_t bv_compress_header_parameter(const bv_compress_header* h)
{
    bv_compress_header_check(h);
    return h->parameter;
}

// For a parsed record this means that the algorithm byte was not 0.
bool bv_compress_header_is_compressed(const bv_compress_header* h)
{
    bv_compress_header_check(h);
    return h->compressed;
}

uint32_t bv_compress_header_compressed_length(const bv_compress_header* h)
{
    bv_compress_header_check(h);
    return h->compressed_length;
}

uint32_t bv_compress_header_uncompressed_length(const bv_compress_header* h)
{
    bv_compress_header_check(h);
    return h->uncompressed_length;
}

bool bv_compress_header_version_valid(uint32_t version, bool zero_allowed)
{
    return version == 2 || version == 3 || (zero_allowed && version == 0);
}

// Both versions have the same size; the argument is there to be validated, and 0 or 1 fails.
uint32_t bv_compress_header_size(uint32_t version)
{
    if (version != 2 && version != 3)
        BV_FAIL("Switch defaulted.");
    return BV_COMPRESS_HEADER_SIZE;
}

uint32_t bv_compress_header_body_crc(const bv_compress_header* h, const void* bytes, uint64_t length)
{
    bv_compress_header_check(h);
    return version_crc(h->version, bytes, length);
}

// Reads a single byte after recognition and verifies no CRC, so the answer is only as good as the
// bytes.
uint32_t bv_compress_header_peek_algorithm(const void* bytes, uint64_t length)
{
    if (!bv_compress_header_v2plus_is_header(bytes, length))
        return kUnknownAlgorithm;
    return bv_compress_header_v2plus_algorithm(bytes, length);
}

error_stack* bv_compress_header_get_lengths(const void* bytes, uint64_t length, uint64_t* uncompressed_length,
                                            uint64_t* block_length)
{
    *uncompressed_length = 0;
    *block_length = 0;
    bv_compress_header h;
    // Unchecked, so the lengths are the header's claim and may exceed the bytes at hand. A
    // compressed length of 100 is reported as a block length of 132.
    error_stack* es = bv_compress_header_read(&h, bytes, length, false);
    if (!es) {
        *uncompressed_length = h.uncompressed_length;
        *block_length = uint64_t(BV_COMPRESS_HEADER_SIZE) + h.compressed_length;
    }
    bv_compress_header_finish(&h);
    return es;
}

// Builds a temporary record just for the checks. Body CRCs are not compared here.
error_stack* bv_compress_header_verify(const void* bytes, uint64_t length)
{
    bv_compress_header h;
    error_stack* es = bv_compress_header_read(&h, bytes, length, true);
    bv_compress_header_finish(&h);
    return es;
}

bool bv_compress_header_v2plus_is_header(const void* bytes, uint64_t length)
{
    auto p = static_cast<const uint8_t*>(bytes);
    // The length test comes first so that short input is never indexed. It is strict: a bare
    // 32-byte header with no body is not recognised.
    return length > BV_COMPRESS_HEADER_SIZE && p[0] == 0xFE && (p[4] == 2 || p[4] == 3);
}

uint32_t bv_compress_header_v2plus_size() { return BV_COMPRESS_HEADER_SIZE; }

// Asserts only on the length, and accepts exactly 32 bytes; recognising the header is up to the
// caller.
uint32_t bv_compress_header_v2plus_algorithm(const void* bytes, uint64_t length)
{
    BV_ASSERT(length >= BV_COMPRESS_HEADER_SIZE, "Block is too small.");
    return static_cast<const uint8_t*>(bytes)[1];
}

// Fills every field, magics included, so nothing from an earlier use of the record survives. The
// stored header CRC is handed back rather than compared, which is left to the caller.
void bv_compress_header_v2plus_read(bv_compress_header* h, const void* bytes, uint64_t length,
                                    uint32_t* stored_header_crc)
{
    auto p = static_cast<const uint8_t*>(bytes);
    BV_ASSERT(length >= BV_COMPRESS_HEADER_SIZE, "Compressed block is too small.");
    BV_ASSERT(p[0] == 0xFE && (p[4] == 2 || p[4] == 3), "Not a V2 compressed block.");
    h->magic1 = kMagic1;
    h->magic2 = kMagic2;
    h->algorithm = p[1];
    h->parameter = p[2];
    // The byte form has no compressed flag of its own; algorithm 0 means stored.
    h->compressed = p[1] != 0;
    h->uncompressed_crc_present = (p[3] & 0x01) != 0;
    h->compressed_crc_present = (p[3] & 0x02) != 0;
    h->version = p[4];
    h->compressed_length = en_get_be4(p + 5);
    h->compressed_crc = en_get_be4(p + 9);
    h->uncompressed_length = en_get_be4(p + 13);
    h->uncompressed_crc = en_get_be4(p + 17);
    *stored_header_crc = en_get_be4(p + 28);
}

// Does not check the magics itself; bv_compress_header_write does that before calling.
void bv_compress_header_v2plus_write(const bv_compress_header* h, uint8_t out[BV_COMPRESS_HEADER_SIZE])
{
    // Gives bytes 21..27 their required zeros, and leaves algorithm and parameter 0 for a stored
    // block whatever the record says.
    std::memset(out, 0, BV_COMPRESS_HEADER_SIZE);
    out[0] = 0xFE;
    if (h->compressed) {
        out[1] = uint8_t(h->algorithm);
        out[2] = uint8_t(h->parameter);
    }
    out[3] = uint8_t((h->uncompressed_crc_present ? 0x01 : 0) | (h->compressed_crc_present ? 0x02 : 0));
    out[4] = uint8_t(h->version);
    en_put_be4(out + 5, h->compressed_length);
    en_put_be4(out + 9, h->compressed_crc_present ? h->compressed_crc : 0);
    en_put_be4(out + 13, h->uncompressed_length);
    en_put_be4(out + 17, h->uncompressed_crc_present ? h->uncompressed_crc : 0);
    // Has to be last, since it covers bytes 0..27 as finally written.
    en_put_be4(out + 28, version_crc(h->version, out, 28));
}

// Same result as bv_compress_header_body_crc, but without checking the record's magics.
uint32_t bv_compress_header_v2plus_crc(const bv_compress_header* h, const void* bytes, uint64_t length)
{
    return version_crc(h->version, bytes, length);
}
