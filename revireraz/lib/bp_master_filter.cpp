/*
 * Passes a stream's data on to a pluggable data filter, reached through one process-wide table of
 * functions. The table is set first, then the module is initialised, and from then until finalise
 * the table cannot be exchanged. A master filter copies its settings at creation and makes its
 * data filter only when the first data arrives; later searches, resets and the final destroy go to
 * that same object. Without a table a search ends with 0 once its arguments have been checked.
 */
#include "revireraz/lib/bp_master_filter.h"

#include <cstdint>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_settings.h"

namespace {

constexpr uint64_t kSettingDisabledFilters = 90;
constexpr uint64_t kSettingFilterScanWindow = 143;
constexpr uint64_t kSettingFilterSkipLength = 144;

const bp_data_filter_ops* g_ops = nullptr;
// Set by a successful initialise even when no table is installed, so the choice of table is locked
// then too.
bool g_initialised = false;

}  // namespace

void bp_master_filter_set_data_filter(const bp_data_filter_ops* ops) {
  if (g_initialised) BV_FAIL("bp_master_filter_set_data_filter: data filter module is running.");
  g_ops = ops;
}

error_stack* bp_master_filter_initialise() {
  error_stack* error = g_ops != nullptr ? g_ops->module_initialise() : nullptr;
  // After a module error this stays false, so finalise does not end a module that failed to start,
  // and another table may be set.
  g_initialised = error == nullptr;
  return error;
}

void bp_master_filter_finalise() {
  if (g_initialised && g_ops != nullptr) g_ops->module_finalise();
  g_initialised = false;
}

bp_master_filter* bp_master_filter_create(const bp_settings_t* settings, uint32_t filter_type, const char* name,
                                          void* context) {
  // Read as 64 bits and then narrowed: -5 becomes -1, 4096 stays, and 2^32 becomes INT32_MAX.
  int64_t window = bp_settings_get_int(settings, kSettingFilterScanWindow);
  auto* filter = static_cast<bp_master_filter*>(mem_alloc(sizeof(bp_master_filter)));
  filter->magic1 = BP_MASTER_FILTER_MAGIC1;
  // The data filter takes a 32-bit window: larger values must not wrap
  // into small ones (0 would switch scanning off).
  filter->scan_window = window < 0 ? -1 : window > INT32_MAX ? INT32_MAX : static_cast<int32_t>(window);
  filter->skip_length = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingFilterSkipLength));
  filter->context = context;
  filter->filter_type = filter_type;
  filter->data_filter = nullptr;
  filter->name = name != nullptr ? rope_create_from_text(name) : nullptr;
  filter->disabled_mask = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingDisabledFilters));
  filter->magic2 = BP_MASTER_FILTER_MAGIC2;
  return filter;
}

void bp_master_filter_check(const bp_master_filter* filter) {
  if (filter == nullptr) BV_FAIL("bp_master_filter_check: Master filter is NULL.");
  if (filter->magic1 != BP_MASTER_FILTER_MAGIC1) BV_FAIL("bp_master_filter_check: Master filter MAG1.");
  if (filter->magic2 != BP_MASTER_FILTER_MAGIC2) BV_FAIL("bp_master_filter_check: Master filter MAG2.");
}

int bp_master_filter_find_next(bp_master_filter* filter, const void* data, uint64_t length, bv_array* locations) {
  return bp_master_filter_find_next_ahead(filter, data, length, nullptr, 0, locations);
}

int bp_master_filter_find_next_ahead(bp_master_filter* filter, const void* data, uint64_t length,
                                     const bv_scanner_match* ahead, uint64_t count, bv_array* locations) {
  // The checks come before the test for a table, so misuse stops the process even when there is
  // nothing to search with.
  bp_master_filter_check(filter);
  if (length >= (uint64_t{1} << 63)) BV_FAIL("bp_master_filter_find_next: length too large.");
  if (locations == nullptr) BV_FAIL("NULL locations array.");
  // With no data filter module there is nothing registered to look for.
  if (g_ops == nullptr) return 0;
  if (filter->data_filter == nullptr) {
    filter->data_filter =
        g_ops->create(filter->name != nullptr ? rope_data_const(filter->name) : nullptr, filter->filter_type,
                      filter->scan_window, filter->skip_length, data, length, filter->context);
    if (filter->data_filter == nullptr) BV_FAIL("bp_master_filter_find_next: data filter not created.");
    // The mask is set once, before the new filter's first search, from the value copied at
    // creation; later changes to the settings do not reach it.
    g_ops->set_disabled_mask(filter->data_filter, filter->disabled_mask);
  }
  if (ahead != nullptr && g_ops->find_next_ahead != nullptr)
    return g_ops->find_next_ahead(filter->data_filter, data, length, ahead, count, locations);
  return g_ops->find_next(filter->data_filter, data, length, locations);
}

void bp_master_filter_reset(bp_master_filter* filter) {
  bp_master_filter_check(filter);
  if (filter->data_filter != nullptr) g_ops->reset(filter->data_filter);
}

void bp_master_filter_destroy(bp_master_filter* filter) {
  if (filter == nullptr) return;
  bp_master_filter_check(filter);
  // Goes through the table installed now, so that must still be the one that created this data
  // filter.
  if (filter->data_filter != nullptr) g_ops->destroy(filter->data_filter);
  if (filter->name != nullptr) rope_destroy(filter->name);
  // Overwrites the magic words before the free, so a check through a stale pointer fails while
  // these words remain in memory.
  filter->magic1 = BP_MASTER_FILTER_DEAD_MAGIC1;
  filter->magic2 = BP_MASTER_FILTER_DEAD_MAGIC2;
  mem_free(filter);
}
