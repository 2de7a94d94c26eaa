#include "lib_brisvane_c/bv_network_log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "lib_brisvane_c/bv_net_i.h"
#include "lib_brisvane_c/datetime.h"

namespace {

constexpr unsigned kSilence = 11;
constexpr size_t kFormatBuffer = 512;

// Read by every network thread, set by the server's configuration.
std::atomic<unsigned> g_level{kSilence};

}  // namespace

void bv_network_log_set_level(unsigned level) {
  if (level > kSilence) BV_FAIL("Unknown log level specified.");
  g_level.store(level, std::memory_order_relaxed);
}

unsigned bv_network_log_get_level() { return g_level.load(std::memory_order_relaxed); }

void bv_network_log_write(bv_log* target, unsigned level, const char* format, ...) {
  if (level < g_level.load(std::memory_order_relaxed)) return;
  char stamped[kFormatBuffer];
  const char* used = format;
  if (level <= 2) {
    bv_datetime_precise_t now {};
    bv_datetime_now_precise(&now);
    char time_text[32];
    bv_time_format(now.datetime, time_text);
    // The time text holds digits and colons only, so it is safe in a format.
    std::snprintf(stamped, sizeof stamped, "%s.%03u- %s", time_text, now.microseconds / 1000,
                  format);
    used = stamped;
  }
  va_list args;
  va_start(args, format);
  log_print_va(target, static_cast<int>(level), nullptr, nullptr, 0, used, args);
  va_end(args);
}
