/*
 * Feeds arbitrary bytes to the block decoders through one table of named targets. A target cuts
 * its input into a capacity and a body, gives both exactly sized heap buffers, runs the decoder
 * and aborts if a promise it can check is broken. Simple coders share one template, while the
 * split decoders are also compared with their whole counterparts. The block target goes through
 * the public front end and can repair checksums first. Targets share no state of their own, but
 * compress_fuzz_init has to run before the first of them.
 */
#include "lib_brisvane_c/compress_fuzz.h"

#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/cf_null.h"
#include "lib_brisvane_c/cf_rlc.h"
#include "lib_brisvane_c/cf_toofast.h"
#include "lib_brisvane_c/cf_varnel.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/sf_crc.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The first two input bytes choose the output capacity (0..65535); the rest
// is the body. Both live in their own exactly sized heap blocks.
struct Split {
    // An empty body still gets one byte of storage, while body_size stays 0, so decoders are told
    // the true length.
    std::unique_ptr<uint8_t[]> body;
    size_t body_size;
    size_t capacity;
};

// Inputs shorter than two bytes keep capacity 0 and become the body unchanged. For example, 01 2C
// AA gives capacity 300 and the one-byte body AA.
Split split(const uint8_t* data, size_t size)
{
    Split s{nullptr, 0, 0};
    if (size >= 2) {
        s.capacity = size_t(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
    }
    s.body.reset(new uint8_t[size ? size : 1]);
    // The regression test passes a null pointer with size 0, and memcpy must not be given null
    // even for zero bytes.
    if (size)
        std::memcpy(s.body.get(), data, size);
    s.body_size = size;
    return s;
}

using Coder = bool (*)(const void*, uint64_t, void*, uint64_t, uint64_t*);

// The coder is a template argument, so each instance is a plain function that fits the run pointer
// of the table. The produced count is judged only when the decoder reports success; a refusal is
// an acceptable outcome for any input.
template <Coder decode>
void run_coder(const uint8_t* data, size_t size)
{
    Split s = split(data, size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[s.capacity ? s.capacity : 1]);
    uint64_t produced = 0;
    if (decode(s.body.get(), s.body_size, out.get(), s.capacity, &produced) && produced > s.capacity)
        abort();
}

// The split decode beside the whole one: the same answer and the same
// bytes, the first four (or fewer) in the head.
void run_lzjb_split(const uint8_t* data, size_t size)
{
    Split s = split(data, size);
    const uint64_t head_length = s.capacity < 4 ? s.capacity : 4;
    std::unique_ptr<uint8_t[]> whole(new uint8_t[s.capacity ? s.capacity : 1]);
    std::unique_ptr<uint8_t[]> head(new uint8_t[head_length ? head_length : 1]);
    // With capacity 10 the head takes 4 bytes and rest 6; with capacity 3 the head takes all 3 and
    // rest is only a one-byte placeholder.
    std::unique_ptr<uint8_t[]> rest(new uint8_t[s.capacity > head_length ? s.capacity - head_length : 1]);
    const uint64_t a = lzjb_decompress(s.body.get(), s.body_size, whole.get(), s.capacity);
    // The last argument is the whole capacity, head included, although rest holds only what lies
    // beyond the head. bv_decompress_split in run_block is given the size of rest alone.
    const uint64_t b = lzjb_decompress_split(s.body.get(), s.body_size, head.get(), head_length, rest.get(), s.capacity);
    if (a != b)
        abort();
    // The comparison covers just the bytes produced: a result of 3 compares 3 and 0 bytes, a
    // result of 10 compares 4 and 6.
    const uint64_t in_head = a < head_length ? a : head_length;
    if (std::memcmp(head.get(), whole.get(), in_head) != 0 ||
        std::memcmp(rest.get(), whole.get() + in_head, a - in_head) != 0)
        abort();
}

// Binds the leading argument to 10 so that the function has the five-parameter shape of Coder.
bool playback(const void* b, uint64_t m, void* d, uint64_t c, uint64_t* p)
{
    return cf_playback_decompress(10, b, m, d, c, p);
}

// This decoder reports no produced length, so there is nothing to compare; only a crash or a
// sanitizer report can fail the target.
void run_rlc_bitmap(const uint8_t* data, size_t size)
{
    Split s = split(data, size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[s.capacity ? s.capacity : 1]);
    (void)cf_rlc_bitmap_decompress(s.body.get(), s.body_size, out.get(), s.capacity);
}

void run_varnel_bitmap(const uint8_t* data, size_t size)
{
    Split s = split(data, size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[s.capacity ? s.capacity : 1]);
    (void)cf_varnel_bitmap_decompress(s.body.get(), s.body_size, out.get(), s.capacity);
}

// Runs the same body with the flag off and then on, reusing one output buffer. Both results are
// dropped, since refusing the input is legitimate.
void run_mocklet_expand(const uint8_t* data, size_t size)
{
    Split s = split(data, size);
    std::unique_ptr<uint8_t[]> out(new uint8_t[s.capacity ? s.capacity : 1]);
    uint64_t n = 0;
    (void)bv_mocklet_compress(s.body.get(), s.body_size, out.get(), s.capacity, false, &n);
    (void)bv_mocklet_compress(s.body.get(), s.body_size, out.get(), s.capacity, true, &n);
}

// A whole block through the front end. Half the inputs get their header and
// body CRCs re-sealed, so that the decoders behind the checks are reached.
void run_block(const uint8_t* data, size_t size)
{
    bool reseal = size && (data[0] & 1);
    // The first byte is spent on the reseal choice, so a block input is laid out as choice, two
    // capacity bytes, then the block.
    Split s = split(data + (size ? 1 : 0), size ? size - 1 : 0);
    uint8_t* b = s.body.get();
    if (reseal && s.body_size > 32) {
        b[0] = 0xFE;
        // Forces a recognised version but lets the input pick which one, and with it the CRC kind:
        // 5 becomes 3, 4 becomes 2.
        b[4] = (b[4] & 1) ? 3 : 2;
        uint32_t clen = uint32_t(b[5]) << 24 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 8 | b[8];
        // The CRC below reads clen bytes after the header, so the length is cut to what is there.
        // A 40-byte block claiming 500 is rewritten to claim 8.
        if (clen > s.body_size - 32) {
            clen = uint32_t(s.body_size - 32);
            b[5] = uint8_t(clen >> 24), b[6] = uint8_t(clen >> 16), b[7] = uint8_t(clen >> 8), b[8] = uint8_t(clen);
        }
        auto crc = [&](const uint8_t* p, size_t n) {
            return b[4] == 2 ? sf_crc32_buffer(p, n) : sf_crc32c_buffer(p, n);
        };
        // The body CRC goes in before the header CRC is taken, because bytes 9..12 lie inside the
        // 28 bytes that the header CRC covers.
        uint32_t c = crc(b + 32, clen);
        b[9] = uint8_t(c >> 24), b[10] = uint8_t(c >> 16), b[11] = uint8_t(c >> 8), b[12] = uint8_t(c);
        uint32_t h = crc(b, 28);
        b[28] = uint8_t(h >> 24), b[29] = uint8_t(h >> 16), b[30] = uint8_t(h >> 8), b[31] = uint8_t(h);
    }
    std::unique_ptr<uint8_t[]> out(new uint8_t[s.capacity ? s.capacity : 1]);
    uint64_t n = 0;
    error_stack* es = bv_decompress(b, s.body_size, out.get(), s.capacity, &n);
    if (!es && n > s.capacity)
        abort();
    // The split decode serves no block the whole decode refuses, and what it
    // serves is the whole decode's data.
    if (s.capacity > 4 && s.body_size > 0) {
        uint8_t head[4];
        std::unique_ptr<uint8_t[]> rest(new uint8_t[s.capacity - 4]);
        // A refusal by the split decode is always accepted. Success requires that the whole decode
        // also succeeded and filled the capacity exactly, with equal bytes on both sides of the
        // cut at 4.
        if (bv_decompress_split(b, s.body_size, head, 4, rest.get(), s.capacity - 4) &&
            (es || n != s.capacity || std::memcmp(head, out.get(), 4) != 0 ||
             std::memcmp(rest.get(), out.get() + 4, s.capacity - 4) != 0))
            abort();
    }
    if (es)
        errstack_destroy(es);
    // The remaining entry points run on the same bytes without comparing answers. Each returned
    // error stack is destroyed so that failing inputs do not leak.
    es = bv_compress_verify_block(b, s.body_size, s.capacity);
    if (es)
        errstack_destroy(es);
    uint64_t u = 0, l = 0;
    es = bv_compress_header_get_lengths(b, s.body_size, &u, &l);
    if (es)
        errstack_destroy(es);
    (void)bv_compress_header_peek_algorithm(b, s.body_size);
}

} // namespace

// The names are also the keys by which seeds_for in the regression test picks an encoder, so a new
// entry needs a branch there.
const compress_fuzz_target kCompressFuzzTargets[] = {
    {"rlc", run_coder<cf_rlc_decompress>},
    {"gzip", run_coder<cf_gzip_decompress>},
    {"bzip2", run_coder<cf_bzip2_decompress>},
    {"lzjb", run_coder<cf_lzjb_decompress>},
    {"lzjb_split", run_lzjb_split},
    {"toofast", run_coder<cf_toofast_decompress>},
    {"null", run_coder<cf_null_decompress>},
    {"playback", run_coder<playback>},
    {"rlc_bitmap", run_rlc_bitmap},
    {"varnel_bitmap", run_varnel_bitmap},
    {"mocklet", run_mocklet_expand},
    {"block", run_block},
};

// Computed here because the header declares the array without a bound, so other files cannot take
// its size.
const size_t kCompressFuzzTargetCount = sizeof kCompressFuzzTargets / sizeof kCompressFuzzTargets[0];

void compress_fuzz_init() { bv_test_core_init(); }
