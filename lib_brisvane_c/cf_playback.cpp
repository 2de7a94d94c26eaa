// Playback LZJB (algorithm 10): LZJB that passes mocklets of playback tests
// through in their recorded compressed form, so a replayed workload sends as
// many bytes as the recorded one.
#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/low/low_log.h"

bool cf_playback_compress(uint32_t type, const void* source, uint64_t n, void* destination, uint64_t capacity,
                          uint64_t* out_length)
{
    BV_ASSERT(type == 10, "Unknown playback compression type specified.");
    *out_length = 0;
    if (bv_mocklet_playback_switch()) {
        // Spend the processor time the recorded run spent compressing.
        bool gave_up = false;
        (void)lzjb_compress(source, n, destination, capacity, &gave_up);
    }
    uint64_t length = 0;
    if (bv_mocklet_compress(source, n, destination, capacity, true, &length)) {
        *out_length = length;
        return true;
    }
    if (n > 12 && bv_mocklet_is_header(static_cast<const uint8_t*>(source) + 4, n - 4))
        return false;
    return cf_lzjb_compress(source, n, destination, capacity, out_length);
}

bool cf_playback_decompress(uint32_t type, const void* body, uint64_t m, void* destination, uint64_t capacity,
                            uint64_t* produced)
{
    BV_ASSERT(type == 10, "Unknown playback compression type specified.");
    uint64_t length = 0;
    if (bv_mocklet_compress(body, m, destination, capacity, false, &length)) {
        *produced = length;
        return true;
    }
    return cf_lzjb_decompress(body, m, destination, capacity, produced);
}

const char* cf_playback_name(uint32_t type)
{
    if (type == 8)
        return "Playback LZ";
    if (type == 10)
        return "Playback LZJB";
    BV_FAIL("Unknown playback compression type specified.");
    return nullptr;
}

const char* cf_playback_description(uint32_t type) { return cf_playback_name(type); }
