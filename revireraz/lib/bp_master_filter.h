// The master filter: the per-stream front of the data filter that finds
// backup-format meta-data in a BLOB's bytes. The BLOB parser makes one per
// stream whose data may hold such meta-data and asks it, for each stretch
// of incoming data, where the meta-data lies.
//
// States of one master filter: created (no data filter yet; parameters
// taken from the settings) -> first bp_master_filter_find_next creates the
// data filter -> reset on every stream position jump -> destroyed with the
// stream. A filter that never sees data never creates a data filter.
//
// The data filter itself (its registry of backup-format filters, their
// scanning and location records) is a module of its own; it plugs in here
// through bp_data_filter_ops. Until one is installed no filter is
// registered: find_next finds nothing and reports 0.
//
// Thread rule: a master filter belongs to its stream's parser thread.
// Installing the data filter and the initialise/finalise pair run on the
// library's initialising thread.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct bv_array;
struct bv_scanner_match;
struct error_stack;
struct rope;

inline constexpr uint32_t BP_MASTER_FILTER_MAGIC1 = 0xDE0AF6F7u;
inline constexpr uint32_t BP_MASTER_FILTER_MAGIC2 = 0x93B40F4Du;
inline constexpr uint32_t BP_MASTER_FILTER_DEAD_MAGIC1 = 0x21F50908u;
inline constexpr uint32_t BP_MASTER_FILTER_DEAD_MAGIC2 = 0x6C4BF0B2u;

// What the master filter needs of the data filter module. Every entry but
// find_next_ahead must be set.
struct bp_data_filter_ops {
  // The module's registry, built at library start and freed at its end.
  error_stack* (*module_initialise)();
  void (*module_finalise)();
  // A data filter for one stream, seeing its first data. name may be NULL.
  void* (*create)(const char* name, uint32_t filter_type, int32_t scan_window, uint64_t skip_length,
                  const void* data, uint64_t length, void* context);
  // Bits of the filters switched off (all ones: every filter disabled).
  void (*set_disabled_mask)(void* filter, uint64_t mask);
  // Appends the meta-data locations found in the data to the locations
  // array and returns the filter's result.
  int (*find_next)(void* filter, const void* data, uint64_t length, bv_array* locations);
  void (*reset)(void* filter);
  void (*destroy)(void* filter);
  // Optional (NULL: find_next is asked instead): find_next with the
  // matches of the module's header search over the data found ahead.
  int (*find_next_ahead)(void* filter, const void* data, uint64_t length, const bv_scanner_match* ahead,
                         uint64_t count, bv_array* locations);
};

// Installs the data filter module (NULL: none). Call before
// bp_library_initialise; the table must stay alive until after
// bp_library_finalise.
void bp_master_filter_set_data_filter(const bp_data_filter_ops* ops);

struct bp_master_filter {
  uint32_t magic1;
  int32_t scan_window;   // FilterScanWindow; -1 for any negative value
  uint64_t skip_length;  // FilterSkipLength
  void* context;         // handed to the data filter
  uint32_t filter_type;
  void* data_filter;     // none until the first data
  rope* name;            // copy of the optional name
  uint64_t disabled_mask;  // DisabledFilters
  uint32_t magic2;
};

// Initialise and finalise the data filter module's registry; once each, at
// library start and end (bp_library_initialise / bp_library_finalise).
[[nodiscard]] error_stack* bp_master_filter_initialise();
void bp_master_filter_finalise();

// A new master filter with no data filter (bp_master_filter_destroy).
// settings and context are borrowed; name (may be NULL) is copied.
bp_master_filter* bp_master_filter_create(const bp_settings_t* settings, uint32_t filter_type, const char* name,
                                          void* context);
// Stops the process on NULL or a wrong magic word.
void bp_master_filter_check(const bp_master_filter* filter);
// Creates the data filter on the first call, then returns its result for
// the data; locations are appended to the array. A length of 2^63 or more
// or a missing array stops the process.
int bp_master_filter_find_next(bp_master_filter* filter, const void* data, uint64_t length, bv_array* locations);
// As find_next, with the header matches over the data found ahead (see
// bp_filter_scan_ahead; ahead NULL: none found ahead, searched as usual).
int bp_master_filter_find_next_ahead(bp_master_filter* filter, const void* data, uint64_t length,
                                     const bv_scanner_match* ahead, uint64_t count, bv_array* locations);
// Leaves the stream: resets the data filter when there is one.
void bp_master_filter_reset(bp_master_filter* filter);
// Destroys the data filter and the name, then the record; nothing for NULL.
void bp_master_filter_destroy(bp_master_filter* filter);
