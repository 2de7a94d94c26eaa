// Throughput of the signature functions and the block coders, each next to
// the raw library it stands on (OpenSSL, zlib, libbz2) over the same data.
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_coders.h"
#include "lib_brisvane_c/cf_toofast.h"
#include "lib_brisvane_c/cityhash.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/sf_crc.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/sf_random.h"
#include "lib_brisvane_c/signature.h"
#include "lib_brisvane_c/usebanks.h"
#include "lib_brisvane_c/bv_mutex.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <bzlib.h>

#include <random>
#include <vector>

namespace {

// Times hash functions, checksums and block coders with Google Benchmark, mostly over one 64 KiB
// buffer that data() builds on first use and then shares. Cases that pick a signature function or
// coder by number call library_init() first; the raw library references do not need it. Output
// buffers and handles are made ahead of the timed loop. After the loop the iteration count is
// multiplied by the input bytes, so rates compare directly whatever the size of the output.
constexpr size_t kBlock = 64 * 1024;

void library_init()
{
    // The framework may call a benchmark function several times while it settles on an iteration
    // count, so the setup hangs on a function-local static and runs once per process.
    static const bool done = [] {
        usebanks_init(0, kMemNoLimit);
        bv_mutex_package_init();
        errstack_package_init();
        sf_random_init();
        return true;
    }();
    (void)done;
}

// Mixed data: text-like runs with noise, compressible about 2:1.
const std::vector<uint8_t>& data()
{
    static const std::vector<uint8_t> d = [] {
        // The fixed seed gives the same bytes in each run, which keeps rates and compression
        // ratios comparable between runs.
        std::mt19937 rng(42);
        std::vector<uint8_t> v(kBlock);
        // About one byte in four is random. The others follow the 20-character text by position,
        // so i = 20 starts again at 'b' and the index never reaches the terminating zero.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = (rng() % 4 == 0) ? uint8_t(rng()) : uint8_t("blocklet processing "[i % 20]);
        return v;
    }();
    return d;
}

void BM_Signature(benchmark::State& state)
{
    library_init();
    uint32_t function = uint32_t(state.range(0));
    // One signature object serves the whole loop, which keeps its creation out of the
    // per-iteration cost.
    bv_signature* sig = signature_create(function);
    uint8_t out[32];
    for (auto _ : state) {
        signature_buffer(sig, data().data(), data().size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(signature_nickname_of(function));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    signature_destroy(sig);
}
// DenseRange includes both ends, so this runs 24 function numbers.
BENCHMARK(BM_Signature)->DenseRange(0, 23);

void BM_Md5Batch(benchmark::State& state)
{
    library_init();
    // 16 entries give 4096 bytes each and 32 give 2048. The count must divide kBlock evenly for
    // the byte total below to hold: 24 entries would hash only 24 * 2730 = 65520 bytes.
    const size_t entries = size_t(state.range(0)), each = kBlock / entries;
    std::vector<uint8_t> out(16 * entries);
    std::vector<signature_batch_entry> batch;
    for (size_t i = 0; i < entries; ++i)
        batch.push_back({data().data() + i * each, each, out.data() + 16 * i});
    for (auto _ : state)
        signature_many(SIG_MD5, batch.data(), batch.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_Md5Batch)->Arg(16)->Arg(32);

// Batches as reads check and stores hash them: 32 blocklets of unequal,
// content-defined lengths (2 to 30 KiB here); MD5, then SHA-256.
void BM_BatchOfMixedLengths(benchmark::State& state)
{
    library_init();
    const uint32_t function = state.range(0) == 0 ? SIG_MD5 : SIG_SHA256;
    std::vector<uint64_t> lengths;
    std::mt19937 random(1182);
    uint64_t total = 0;
    for (int i = 0; i < 32; ++i) {
        // The remainder is at most 28671, so lengths run from 2048 to 30719 bytes.
        lengths.push_back(2048 + random() % (28 * 1024));
        total += lengths.back();
    }
    // The lengths can add up to far more than kBlock, so this case fills a buffer of its own
    // instead of using data().
    std::vector<uint8_t> bytes(total);
    for (auto& b : bytes)
        b = uint8_t(random());
    // Slots are 32 bytes apart to fit SHA-256; an MD5 digest takes 16 bytes.
    std::vector<uint8_t> out(32 * lengths.size());
    std::vector<signature_batch_entry> batch;
    // The blocklets lie end to end: at is the sum of the lengths before entry i, and the last one
    // ends exactly at total.
    uint64_t at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        batch.push_back({bytes.data() + at, lengths[i], out.data() + 32 * i});
        at += lengths[i];
    }
    for (auto _ : state)
        signature_many(function, batch.data(), batch.size());
    state.SetLabel(function == SIG_MD5 ? "MD5" : "SHA256");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
}
BENCHMARK(BM_BatchOfMixedLengths)->Arg(0)->Arg(1);

void BM_Reference_OpenSSL(benchmark::State& state)
{
    const char* names[] = {"MD5", "SHA1", "SHA256"};
    // Fetched once, so the loop does not pay for an algorithm lookup per digest. The fetched
    // object is owned here and released by EVP_MD_free.
    EVP_MD* md = EVP_MD_fetch(nullptr, names[state.range(0)], nullptr);
    uint8_t out[64];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_Digest(data().data(), data().size(), out, &n, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    EVP_MD_free(md);
}
BENCHMARK(BM_Reference_OpenSSL)->DenseRange(0, 2);

void BM_Reference_zlib_crc32_adler32(benchmark::State& state)
{
    for (auto _ : state) {
        // 1 and 0 are the standard starting values of Adler-32 and CRC-32.
        uLong v = state.range(0) ? adler32(1, data().data(), uInt(kBlock)) : crc32(0, data().data(), uInt(kBlock));
        benchmark::DoNotOptimize(v);
    }
    state.SetLabel(state.range(0) ? "adler32" : "crc32");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_Reference_zlib_crc32_adler32)->DenseRange(0, 1);

void BM_CityHash64(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CityHash64(reinterpret_cast<const char*>(data().data()), kBlock));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_CityHash64);

void BM_CoderCompress(benchmark::State& state)
{
    library_init();
    uint32_t algorithm = uint32_t(state.range(0));
    std::vector<uint8_t> out(kBlock + 32);
    uint64_t len = 0;
    for (auto _ : state) {
        // A non-null result is an error stack that the caller owns and must destroy; null means
        // success.
        error_stack* es = bv_compress(algorithm, 2, data().data(), kBlock, out.data(), out.size(), &len);
        if (es)
            errstack_destroy(es);
    }
    state.SetLabel(bv_compress_algorithm_name(algorithm));
    // Output size over input size, so smaller is better: 32768 bytes out of 65536 gives 0.5.
    state.counters["ratio"] = double(len) / double(kBlock);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_CoderCompress)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(7)->Arg(9);

void BM_CoderDecompress(benchmark::State& state)
{
    library_init();
    uint32_t algorithm = uint32_t(state.range(0));
    std::vector<uint8_t> block(kBlock + 32), out(kBlock);
    uint64_t len = 0, n = 0;
    // The block is compressed once, ahead of the loop. Decompression is then given only the block
    // and its length, not the algorithm number.
    if (error_stack* es = bv_compress(algorithm, 2, data().data(), kBlock, block.data(), block.size(), &len))
        errstack_destroy(es);
    for (auto _ : state) {
        error_stack* es = bv_decompress(block.data(), len, out.data(), out.size(), &n);
        if (es)
            errstack_destroy(es);
    }
    state.SetLabel(bv_compress_algorithm_name(algorithm));
    // Counts the restored bytes, not the compressed length, so the rate stands beside that of
    // BM_CoderCompress.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_CoderDecompress)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(6)->Arg(7)->Arg(9);

void BM_Reference_zlib(benchmark::State& state)
{
    int level = int(state.range(0));
    std::vector<uint8_t> out(compressBound(kBlock));
    for (auto _ : state) {
        // compress2 takes the capacity in len and overwrites it with the compressed size, so it is
        // set again for each iteration.
        uLongf len = out.size();
        compress2(out.data(), &len, data().data(), kBlock, level);
        benchmark::DoNotOptimize(len);
    }
    state.SetLabel(level == 1 ? "zlib level 1" : "zlib level 6");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_Reference_zlib)->Arg(6)->Arg(1);

void BM_Reference_bzip2(benchmark::State& state)
{
    std::vector<char> out(kBlock * 2);
    for (auto _ : state) {
        unsigned len = unsigned(out.size());
        // The bzip2 interface takes a non-const source although it only reads it, hence the cast.
        // 9 selects 900k blocks, so the whole input fits in one; the zeros mean no messages and
        // the default work factor.
        BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(data().data())),
                                 unsigned(kBlock), 9, 0, 0);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_Reference_bzip2);

void BM_ToofastEncoders(benchmark::State& state)
{
    // The benchmark argument indexes this array, so its order and length must match the DenseRange
    // below: 0 is the generic encoder, 3 the SSE4.1 one with popcnt.
    const bv_toofast_encoder encoders[] = {bv_toofast_encode_generic, bv_toofast_encode_ssse3,
                                           bv_toofast_encode_sse41, bv_toofast_encode_sse41_popcnt};
    std::vector<uint8_t> out(cf_toofast_bound(kBlock));
    for (auto _ : state) {
        bv_toofast_state st;
        // The state is set up anew in each iteration, so each encode starts with the full output
        // buffer; this small cost is part of the measured time.
        bv_toofast_state_init(&st, out.data(), out.size(), kBlock);
        benchmark::DoNotOptimize(encoders[state.range(0)](&st, data().data(), kBlock));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_ToofastEncoders)->DenseRange(0, 3);

} // namespace
