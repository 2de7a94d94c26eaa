// Seed-corpus regression for the decoder fuzz targets: valid bodies of every
// coder, then deterministic mutations of each (bit flips, truncations,
// extensions, capacity changes). Runs under gcc in every CI build.
#include "lib_brisvane_c/compress_fuzz.h"

#include "lib_brisvane_c/bv_mocklet.h"
#include "lib_brisvane_c/cf_rlc.h"
#include "lib_brisvane_c/cf_toofast.h"
#include "lib_brisvane_c/cf_varnel.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/errstack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Sized once and copied into: growing a two-byte vector by an insert makes
// GCC 12 at -O2 report a false -Warray-bounds.
Bytes with_capacity(size_t capacity, const Bytes& body)
{
    // Builds the layout that split in the target code undoes: capacity 300 is stored as 01 2C,
    // high byte first. Capacities above 65535 would lose their upper bits.
    Bytes in(2 + body.size());
    in[0] = uint8_t(capacity >> 8);
    in[1] = uint8_t(capacity);
    std::copy(body.begin(), body.end(), in.begin() + 2);
    return in;
}

// About a third of the bytes are random and the others follow a ten-letter cycle, so the data has
// both repeats and noise. The same n and seed give the same bytes on each run.
Bytes sample(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (rng() % 3 == 0) ? uint8_t(rng()) : uint8_t("seedcorpus"[i % 10]);
    return b;
}

// Valid encodings of a few inputs, keyed by target name.
std::vector<Bytes> seeds_for(const std::string& name)
{
    std::vector<Bytes> seeds;
    // n is a copy of the list element, so the branches below may change it to the decoded size of
    // what they really encoded.
    for (size_t n : {size_t(1), size_t(40), size_t(300), size_t(2000)}) {
        Bytes src = sample(n, uint32_t(n));
        // Leaves room for encodings that grow: a 1-byte sample gets 66 bytes, a 2000-byte one
        // 4064.
        Bytes out(n * 2 + 64);
        uint64_t len = 0;
        bool ok = false;
        if (name == "rlc")
            ok = cf_rlc_compress(src.data(), n, out.data(), out.size(), &len);
        else if (name == "gzip")
            ok = cf_gzip_compress(-1, src.data(), n, out.data(), out.size(), &len);
        else if (name == "bzip2")
            ok = cf_bzip2_compress(src.data(), n, out.data(), out.size(), &len);
        else if (name == "lzjb" || name == "lzjb_split" || name == "playback")
            ok = cf_lzjb_compress(src.data(), n, out.data(), out.size(), &len);
        else if (name == "toofast")
            ok = cf_toofast_compress(src.data(), n, out.data(), out.size(), &len);
        else if (name == "null")
            ok = cf_null_compress(src.data(), n, out.data(), out.size(), &len);
        else if (name == "rlc_bitmap")
            ok = cf_rlc_bitmap_compress(src.data(), n, out.data(), out.size(), &len);
        else if (name == "varnel_bitmap") {
            // Uses a mostly zero bitmap in place of the sample, eight times as long, with two bits
            // set. For n = 40 that is 320 bytes, with bits in bytes 40 and 120.
            Bytes sparse(n * 8, 0);
            sparse[n] = 0x20;
            sparse[n * 3] = 0x01;
            ok = cf_varnel_bitmap_compress(sparse.data(), sparse.size(), out.data(), out.size(), &len);
            // The capacity stored in the seed must be the bitmap's size, not the sample's, or the
            // decoder would lack room for the full output.
            n = sparse.size();
        } else if (name == "mocklet") {
            // The record is a four-byte prefix, whose first byte is set to the length 200,
            // followed by the 200 bytes that bv_mocklet_write fills. The sample is not used here.
            Bytes record(4 + 200);
            record[0] = 200;
            uint8_t hash[16] = {1, 2, 3};
            bv_mocklet_write(200, 50, 16, hash, record.data() + 4);
            ok = bv_mocklet_compress(record.data(), record.size(), out.data(), out.size(), true, &len);
            n = record.size();
        } else if (name == "block") {
            // One block per listed algorithm. The version follows the algorithm's parity, so 1 is
            // written as version 3 and 6 as version 2, and both CRC kinds appear among the seeds.
            for (uint32_t a : {1u, 2u, 3u, 6u, 7u, 9u, 10u}) {
                // The 32 extra bytes are for the block header in front of the body.
                Bytes block(n + 32);
                uint64_t bl = 0;
                error_stack* es = bv_compress(a, 2 + (a & 1), src.data(), n, block.data(), block.size(), &bl);
                if (es)
                    errstack_destroy(es);
                block.resize(bl);
                Bytes in = with_capacity(n, block);
                // Goes in front of the two capacity bytes, where run_block takes its choice byte.
                in.insert(in.begin(), uint8_t(a)); // odd: re-seal CRCs after mutation
                seeds.push_back(in);
            }
            // The block seeds are already stored, so the shared step below, which would add out,
            // is skipped.
            continue;
        }
        // A name without a branch leaves ok false for each size, so the list comes back empty and
        // the test's assertion on it fails.
        if (ok) {
            out.resize(len);
            seeds.push_back(with_capacity(n, out));
        }
    }
    return seeds;
}

// Passes when every run returns: the targets abort on a broken promise, so there is no result to
// compare. Each seed runs unchanged first, then in 150 mutated forms, 25 of each kind.
TEST(CompressFuzzRegression, NoInputCrashesAnyDecoder)
{
    compress_fuzz_init();
    // A fixed seed makes a failing run repeatable. The generator is shared by all targets, so
    // adding a target or a draw changes the inputs of everything after it.
    std::mt19937 rng(20261212);
    for (size_t t = 0; t < kCompressFuzzTargetCount; ++t) {
        const compress_fuzz_target& target = kCompressFuzzTargets[t];
        SCOPED_TRACE(target.name);
        std::vector<Bytes> seeds = seeds_for(target.name);
        ASSERT_FALSE(seeds.empty());
        // The empty input with a null pointer is a case of its own, which the targets must accept
        // without touching data.
        target.run(nullptr, 0);
        for (const Bytes& seed : seeds) {
            target.run(seed.data(), seed.size());
            for (int round = 0; round < 150; ++round) {
                // Each round starts from the untouched seed, so mutations do not pile up. Seeds
                // hold at least their two capacity bytes, so the remainders by m.size() below
                // never divide by zero.
                Bytes m = seed;
                switch (round % 6) {
                case 0: // flip a bit
                    m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
                    break;
                case 1: // truncate
                    // The new length runs from 0 to one less than the old, so the input always
                    // gets shorter.
                    m.resize(rng() % m.size());
                    break;
                case 2: // extend with junk
                    // Counts down to and including 0, which adds between 1 and 40 bytes.
                    for (int k = rng() % 40; k >= 0; --k)
                        m.push_back(uint8_t(rng()));
                    break;
                case 3: // change the capacity
                    if (m.size() >= 2) {
                        m[0] = uint8_t(rng());
                        m[1] = uint8_t(rng());
                    }
                    break;
                case 4: // overwrite a run with one value
                    if (m.size() > 4) {
                        size_t at = rng() % m.size();
                        // The run is 0 to 15 bytes, cut at the end of the input so that memset
                        // stays inside the vector.
                        size_t len = std::min<size_t>(m.size() - at, rng() % 16);
                        std::memset(m.data() + at, int(rng() % 2 ? 0xFF : 0x00), len);
                    }
                    break;
                default: // several random bytes
                    for (int k = 0; k < 4 && !m.empty(); ++k)
                        m[rng() % m.size()] = uint8_t(rng());
                    break;
                }
                target.run(m.data(), m.size());
            }
        }
        // Plain random inputs of assorted sizes.
        for (int i = 0; i < 200; ++i) {
            // Lengths run from 0 to 299, so inputs too short to hold a capacity occur as well.
            Bytes r(rng() % 300);
            for (auto& b : r)
                b = uint8_t(rng());
            target.run(r.data(), r.size());
        }
    }
}

} // namespace
