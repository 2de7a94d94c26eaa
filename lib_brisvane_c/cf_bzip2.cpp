// BZip2 (algorithm 3): libbz2 one-shot buffers, 900 000-byte blocks.
#include "lib_brisvane_c/compress_coders.h"

#include "lib_brisvane_c/low/low_log.h"

#include <bzlib.h>
#include <climits>

namespace {

// libbz2 takes lengths as unsigned int. A plain cast would wrap a capacity of 2^32 + 10 to 10, so
// larger values are held at UINT_MAX.
unsigned int clamp(uint64_t v) { return v > UINT_MAX ? UINT_MAX : unsigned(v); }

} // namespace

bool cf_bzip2_compress(const void* source, uint64_t n, void* destination, uint64_t capacity,
                       uint64_t* out_length)
{
    *out_length = 0;
    // A source length can't be clamped like a capacity, since that would drop data, so it is
    // refused.
    if (n > UINT_MAX)
        return false;
    // Holds the room on entry and the length written on return.
    unsigned int dest_len = clamp(capacity);
    int rc = BZ2_bzBuffToBuffCompress(static_cast<char*>(destination), &dest_len,
                                      const_cast<char*>(static_cast<const char*>(source)), unsigned(n), 9, 0, 0);
    // Output that does not fit ends here as well, with *out_length still 0.
    if (rc != BZ_OK)
        return false;
    BV_ASSERT(dest_len <= capacity, "Compressed data overflowed buffer.");
    *out_length = dest_len;
    return true;
}

bool cf_bzip2_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced)
{
    *produced = 0;
    if (m > UINT_MAX)
        return false;
    unsigned int dest_len = clamp(capacity);
    int rc = BZ2_bzBuffToBuffDecompress(static_cast<char*>(destination), &dest_len,
                                        const_cast<char*>(static_cast<const char*>(body)), unsigned(m), 0, 0);
    if (rc != BZ_OK)
        return false;
    // A stream that decodes to another length than the header promised is
    // damaged input: a failed decompression, never an assertion.
    *produced = dest_len;
    // A stream of 10000 bytes decoded into room for 10010 returns false, though *produced says
    // 10000.
    return dest_len == capacity;
}

const char* cf_bzip2_name() { return "BZip2"; }
const char* cf_bzip2_description() { return BZ2_bzlibVersion(); }
