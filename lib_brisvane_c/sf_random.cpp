// Random signature (function 12): every retrieve draws 16 fresh bytes from a
// shared MT19937 generator under the "sf_random" mutex, so equal data gets
// unequal signatures (tests use it to make every blocklet unique). It is not
// a source of secrets.
#include "lib_brisvane_c/sf_random.h"

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature_i.h"

#include <x86intrin.h>

#include <atomic>
#include <mutex>

namespace {

bv_mutex* g_lock = nullptr;
std::atomic<bv_random*> g_rng{nullptr};
std::mutex g_setup; // serialises start-up and shut-down only

struct RandomState {
    uint8_t unused;
};

void r_init(void*) {}
void r_block(void*, const uint8_t*, uint64_t) {}

void r_retrieve(void*, uint8_t* out)
{
    if (!g_rng.load(std::memory_order_acquire))
        sf_random_init(); // a library user that skipped start-up still gets values
    bv_mutex_lock(g_lock);
    bv_random_fill_words(g_rng.load(std::memory_order_relaxed), out, 16);
    bv_mutex_unlock(g_lock);
}

const char* r_answer(uint64_t test)
{
    signature_answer_index(test); // unknown test numbers still assert
    return "NOTHING";
}

} // namespace

void sf_random_init()
{
    std::lock_guard<std::mutex> guard(g_setup);
    if (g_rng.load(std::memory_order_relaxed))
        return;
    g_lock = bv_mutex_create("sf_random", false, 0);
    g_rng.store(bv_random_create(__rdtsc()), std::memory_order_release);
}

void sf_random_finalise()
{
    std::lock_guard<std::mutex> guard(g_setup);
    if (bv_random* rng = g_rng.exchange(nullptr)) {
        bv_random_destroy(rng);
    }
    if (g_lock) {
        bv_mutex_destroy_free(g_lock);
        g_lock = nullptr;
    }
}

const signature_implementation sf_random_implementation = {
    SIGNATURE_IMPL_MAGIC1, 16, sizeof(RandomState), "random", "random: Random signature.",
    r_init, nullptr, r_block, r_retrieve, r_answer, nullptr, nullptr, SIGNATURE_IMPL_MAGIC2,
};
