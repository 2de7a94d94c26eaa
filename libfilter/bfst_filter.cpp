/*
 * Supplies the pieces the filters share and the loop that announces each filter to a caller. A
 * descriptor function passes its constants and operation table to fill. Filters without per-stream
 * state plug in the _none operations, while those with a plain zeroed record use create_plain,
 * shift_plain and destroy_plain, whose memory comes from context_alloc and goes back through
 * context_free. Registration then sends one reused descriptor through the callback in a fixed
 * order.
 */
#include "libfilter/bfst_filter.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "libfilter/bfst_filter_i.h"

#ifndef BFST_FILTER_BUILD_ORIGIN
#define BFST_FILTER_BUILD_ORIGIN "veverezu"
#endif

namespace bfst {

void warn(bv_log* log, const char* text) {
  // The text goes through "%s" so that a percent sign in it is not read as a format. The logged
  // location is this helper's own, so the text has to say which format is meant.
  if (log != nullptr) log_print(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "%s", text);
}

void fill(bfst_filter_descriptor* d, const char* name, uint8_t id, const char* version, uint8_t region_class,
          const void* marker, uint16_t marker_length, uint32_t window, const bfst_filter_operations& operations) {
  // Clearing first supplies the NUL that strncpy leaves out when a text fills its size - 1 bytes,
  // and removes what the previous filter left in a reused descriptor.
  std::memset(d, 0, sizeof *d);
  std::strncpy(d->name, name, sizeof d->name - 1);
  d->id = id;
  std::strncpy(d->version, version, sizeof d->version - 1);
  d->region_class = region_class;
  // Copied by length because a marker may contain a NUL, as commvault's 8 bytes do; marker_length
  // must stay within BFST_FILTER_TEXT_SIZE.
  std::memcpy(d->marker, marker, marker_length);
  d->marker_length = marker_length;
  d->window = window;
  d->operations = operations;
}

uint32_t create_none(bv_log*, const void*, void*, void** context) {
  if (context != nullptr) *context = nullptr;
  return 0;
}

uint32_t shift_none(void*, bv_log*, void*, uint64_t) { return 0; }

uint32_t destroy_none(void*, bv_log*, void*) { return 0; }

uint32_t next_marker_none(void*, bv_log*, void*, uint64_t, void*, bfst_filter_marker*) { return BFST_FILTER_ERROR; }

// Such contexts keep no offsets, so a moved base changes nothing in them; only a missing context
// is an error.
uint32_t shift_plain(void* context, bv_log*, void*, uint64_t) { return context == nullptr ? BFST_FILTER_ERROR : 0; }

uint32_t destroy_plain(void* context, bv_log*, void*) {
  context_free(context);
  return 0;
}

void* context_alloc(uint64_t size) {
  void* p = mem_try_alloc(size);
  // create_plain runs no constructor, so the zero bytes written here are the context's whole
  // initial state.
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void context_free(void* context) {
  if (context != nullptr) mem_free(context);
}

}  // namespace bfst

uint32_t bfst_filter_register_all(uint32_t (*callback)(const bfst_filter_descriptor* descriptor)) {
  bfst_filter_descriptor d;
  uint32_t result = 0;
  bfst_filter_tar_descriptor(&d);
  result = callback(&d);
  bfst_filter_commvault_descriptor(&d);
  result = callback(&d);
  bfst_filter_networker_descriptor(&d);
  result = callback(&d);
  bfst_filter_tsm_descriptor(&d);
  result = callback(&d);
  bfst_filter_hpdp_descriptor(&d);
  result = callback(&d);
  // The block size is 2048 << k, from 2048 to 32768. These five take registration positions 5 to
  // 9, which makes cpio 10 and luminex 13, the indices the fuzz seeds count on.
  for (uint32_t k = 0; k < 5; ++k) {
    bfst_filter_rman_descriptor(&d, k);
    result = callback(&d);
  }
  bfst_filter_cpio_descriptor(&d);
  result = callback(&d);
  bfst_filter_netappdump_descriptor(&d);
  result = callback(&d);
  bfst_filter_mtf_descriptor(&d);
  result = callback(&d);
  bfst_filter_luminex_descriptor(&d);
  result = callback(&d);
  return result;
}

bool bfst_filter_library_init() {
  if (!bv_library_initialise()) {
    static const char text[] = "\nFailed to initialise libbrisvanec.\n\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    std::exit(2);
  }
  return true;
}

bool bfst_filter_library_fini() {
  if (!bv_library_finalise()) {
    static const char text[] = "\nFailed to finalise libbrisvanec.\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    std::exit(4);
  }
  return true;
}

const char* bfst_filter_library_version() { return "1.2.0"; }

const char* bfst_filter_library_banner() {
  // No build date: builds stay reproducible and cacheable.
  return "BFST filter DLL V1.2.0 (), compiled for " BFST_FILTER_BUILD_ORIGIN;
}
