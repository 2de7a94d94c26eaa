// GZip (algorithm 2, zlib default level) and FastGZip (algorithm 4, level 1):
// zlib streams made by compress2; both decode with uncompress.
#include "lib_brisvane_c/compress_coders.h"

#include <climits>
#include <zlib.h>

namespace {

// Where uLongf is 32 bits wide, a capacity of 2^32 + 5 becomes 4294967295 instead of wrapping
// round to 5; where it is 64 bits wide, the value passes unchanged.
uLongf clamp(uint64_t v) { return v > ULONG_MAX ? ULONG_MAX : uLongf(v); }

} // namespace

bool cf_gzip_compress(int level, const void* source, uint64_t n, void* destination, uint64_t capacity,
                      uint64_t* out_length)
{
    *out_length = 0;
    // Goes in as the room available and comes back from compress2 as the size of the stream.
    uLongf dest_len = clamp(capacity);
    if (compress2(static_cast<Bytef*>(destination), &dest_len, static_cast<const Bytef*>(source), clamp(n),
                  level) != Z_OK)
        return false;
    *out_length = dest_len;
    return true;
}

bool cf_gzip_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced)
{
    *produced = 0;
    uLongf dest_len = clamp(capacity);
    // Fails on a damaged or truncated stream and on output larger than dest_len; produced then
    // stays 0, though destination may already be partly written.
    if (uncompress(static_cast<Bytef*>(destination), &dest_len, static_cast<const Bytef*>(body), clamp(m)) != Z_OK)
        return false;
    *produced = dest_len;
    return true;
}

const char* cf_gzip_name() { return "GZip"; }
const char* cf_fast_gzip_name() { return "FastGZip"; }
const char* cf_gzip_description() { return zlibVersion(); }
