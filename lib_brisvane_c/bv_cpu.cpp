/*
 * Serves the processor feature word from an atomic cache filled on first use, narrowed by an
 * optional override mask. All ones marks either word as unset, so overriding with all ones equals
 * having no override.
 */
#include "lib_brisvane_c/bv_cpu.h"

#include "lib_brisvane_c/low/low_misc.h"

#include <atomic>

namespace {

constexpr uint64_t kUnprobed = ~uint64_t(0);

std::atomic<uint64_t> g_features{kUnprobed};
std::atomic<uint64_t> g_override{kUnprobed};

uint64_t probed()
{
    // Relaxed order suffices: the word publishes no other data.
    uint64_t f = g_features.load(std::memory_order_relaxed);
    if (f == kUnprobed) {
        f = low_cpu_features();
        g_features.store(f, std::memory_order_relaxed);
    }
    return f;
}

} // namespace

uint64_t bv_cpu_features()
{
    uint64_t o = g_override.load(std::memory_order_relaxed);
    uint64_t f = probed();
    return o == kUnprobed ? f : (f & o);
}

void bv_cpu_features_override(uint64_t mask) { g_override.store(mask, std::memory_order_relaxed); }

void bv_cpu_features_clear_override() { g_override.store(kUnprobed, std::memory_order_relaxed); }
