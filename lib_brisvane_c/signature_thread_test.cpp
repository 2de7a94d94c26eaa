// First uses from several threads at once: the CRC choice, the Toofast
// encoder choice and the shared random generator must not race.
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/sf_crc.h"
#include "lib_brisvane_c/sf_random.h"
#include "lib_brisvane_c/signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SignatureThreads, ConcurrentFirstUses)
{
    // Both set-up calls finish on this thread before any worker exists, so the workers race only
    // on what the calls inside their loop do.
    bv_test_core_init();
    sf_random_init();
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Workers spin here until all four have been created. Without the gate an early thread
            // could finish its first calls before the next one starts, and the first uses would
            // not overlap.
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < 50; ++round) {
                if (sf_crc32_buffer("123456789", 9) != 0xCBF43926u)
                    ++failures;
                if (sf_crc32c_buffer("123456789", 9) != 0x1CF96D7Cu)
                    ++failures;
                // Round 0 takes SIG_RANDOM and round 1 SIG_CRC32C, so both kinds come up at the
                // very start of each thread.
                bv_signature* sig = signature_create(round % 2 ? SIG_CRC32C : SIG_RANDOM);
                signature_update(sig, "abc", 3);
                if (std::strlen(signature_hex(sig)) == 0)
                    ++failures;
                signature_destroy(sig);
                std::string src(1000, char('a' + round % 3));
                // The 32 spare bytes leave room for output slightly larger than the input.
                std::vector<uint8_t> block(src.size() + 32), back(src.size());
                uint64_t len = 0, n = 0;
                error_stack* es = bv_compress(BV_COMPRESS_TOOFAST, 3, src.data(), src.size(), block.data(),
                                              block.size(), &len);
                if (!es)
                    es = bv_decompress(block.data(), len, back.data(), back.size(), &n);
                // es is null only when both steps succeeded; otherwise it belongs to this round
                // and must be destroyed here.
                if (es) {
                    ++failures;
                    errstack_destroy(es);
                } else if (std::memcmp(back.data(), src.data(), src.size()) != 0) {
                    ++failures;
                }
            }
        });
    }
    go = true;
    // The workers hold references to go and failures, so they are joined before the total is read
    // and the locals go away.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
