// Revireraz statistics: a fixed, numbered set of signed 64-bit counters that
// every engine part adds to, saved in admin/statistics.dat:
//   offset 0       4     counter count n (little-endian)
//   offset 4       8n    counters 0 .. n-1, signed, little-endian
//   offset 4 + 8n  16    MD5 of everything before it
// and the operation statistics record of one store.
//
// Counters are added and read atomically without a lock; multi-counter
// additions are not atomic as a group. Misuse (bad id, null object, wrong
// magic, unknown group or bucket) stops the process; a missing, short or
// corrupt file resets the counters with a warning instead of failing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib_brisvane_c/log.h"

struct error_stack;
struct bv_array;
struct bv_io_stat;
struct rope;

enum bp_stat_id : uint32_t {
#define BP_STAT_ENTRY(first, constant, name, count, second) constant = first,
#include "revireraz/lib/bp_statistics_table.def"
#undef BP_STAT_ENTRY
  BP_STAT_END = 594,  // end marker of value lists
};

inline constexpr uint32_t BP_STAT_COUNT = 594;
inline constexpr uint32_t BP_STAT_NAME_MAX = 128;

struct bp_statistics_t;

// A new object with 594 counters at 0. Destroy with bp_statistics_destroy.
bp_statistics_t* bp_statistics_create();
void bp_statistics_destroy(bp_statistics_t* stats);
// A copy of the first 594 counters, negative values as 0; changed mark set.
bp_statistics_t* bp_statistics_copy(const bp_statistics_t* stats);
void bp_statistics_reset(bp_statistics_t* stats);
void bp_statistics_check(const bp_statistics_t* stats);
bool bp_statistics_is_changed(const bp_statistics_t* stats);
uint32_t bp_statistics_counter_count(const bp_statistics_t* stats);

int64_t bp_statistics_get(const bp_statistics_t* stats, uint32_t id);
int64_t bp_statistics_get_max(const bp_statistics_t* stats, uint32_t id, int64_t value);
// The printable name (NAME, NAME[i] or NAME[i][j]) into a 128-byte buffer;
// false when the id is not in the table.
bool bp_statistics_name(uint32_t id, char* buffer);
// The highest id whose printable name equals the text ignoring case; 594
// when none does.
uint32_t bp_statistics_id_by_name(const char* text);
uint32_t bp_statistics_max_name_length();

// Changes; log may be null. Each sets the changed mark once.
void bp_statistics_add(bp_statistics_t* stats, bv_log* log, uint32_t id, int64_t value);
void bp_statistics_subtract(bp_statistics_t* stats, bv_log* log, uint32_t id, int64_t value);
void bp_statistics_add_pair(bp_statistics_t* stats, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2);
void bp_statistics_add_triple(bp_statistics_t* stats, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                              uint32_t id3, int64_t v3);
// Four to six pairs: all ids are checked first, then added in order.
void bp_statistics_add_quad(bp_statistics_t* stats, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                            uint32_t id3, int64_t v3, uint32_t id4, int64_t v4);
void bp_statistics_add_five(bp_statistics_t* stats, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                            uint32_t id3, int64_t v3, uint32_t id4, int64_t v4, uint32_t id5, int64_t v5);
void bp_statistics_add_six(bp_statistics_t* stats, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                           uint32_t id3, int64_t v3, uint32_t id4, int64_t v4, uint32_t id5, int64_t v5, uint32_t id6,
                           int64_t v6);
struct bp_statistics_value {
  uint32_t id;
  int64_t value;
};
// Adds every element of an array of bp_statistics_value, in order (an
// array of another element size is a caller's bug).
void bp_statistics_add_array(bp_statistics_t* stats, bv_log* log, const bv_array* values);
// Adds value to id, then the counters of a foundation I/O statistics object
// as bp_statistics_add_file_stats (bp_wrapper.h) does.
void bp_statistics_add_with_file_stats(bp_statistics_t* stats, bv_log* log, uint32_t id, int64_t value,
                                       const bv_io_stat* io);
// A list ended by {BP_STAT_END, 0}.
void bp_statistics_add_list(bp_statistics_t* stats, bv_log* log, const bp_statistics_value* list);
void bp_statistics_subtract_list(bp_statistics_t* stats, bv_log* log, const bp_statistics_value* list);
void bp_statistics_set(bp_statistics_t* stats, bv_log* log, uint32_t id, int64_t value);
void bp_statistics_set_usage_group(bp_statistics_t* stats, bv_log* log, uint32_t group, int64_t value);
void bp_statistics_add_grouped(bp_statistics_t* stats, bv_log* log, uint32_t group, uint64_t bytes, int64_t amount);
void bp_statistics_move_usage_bucket(bp_statistics_t* stats, bv_log* log, uint32_t group, uint32_t count_id,
                                     uint64_t old_value, uint64_t new_value);
void bp_statistics_add_blob_size(bp_statistics_t* stats, bv_log* log, uint64_t length, uint64_t unique_clusters);
void bp_statistics_remove_blob_size(bp_statistics_t* stats, bv_log* log, uint64_t length, uint64_t unique_clusters);

// Histogram and group index computations.
uint32_t bp_statistics_size_bucket(uint64_t length);
uint32_t bp_statistics_count_bucket(uint64_t count);
uint32_t bp_statistics_stitch_time_bucket(uint64_t microseconds);
uint32_t bp_statistics_group_bucket(uint32_t group, uint64_t bytes);
uint32_t bp_statistics_density_bucket(uint64_t density);
uint32_t bp_statistics_fragmentation_bucket(uint64_t length, uint64_t density);
uint32_t bp_statistics_fragmentation_summary_bucket(uint64_t density);
void bp_statistics_count_bucket_range(uint32_t bucket, uint64_t* lower, uint64_t* upper);
void bp_statistics_stitch_time_bucket_range(uint32_t bucket, uint64_t* lower, uint64_t* upper);

// The file image: counter count, counters, MD5.
std::vector<uint8_t> bp_statistics_image(const bp_statistics_t* stats);
// The file image as a new rope (destroy with rope_destroy).
rope* bp_statistics_serialise(const bp_statistics_t* stats);
uint64_t bp_statistics_serialised_size(const bp_statistics_t* stats);
void bp_statistics_snapshot(bp_statistics_t* stats);
// Replaces the file at path with the current image (temporary file, sync,
// rename, directory sync); on failure code 10007 and the changed mark stays.
[[nodiscard]] error_stack* bp_statistics_write(bp_statistics_t* stats, bv_log* log, const char* path);
// As bp_statistics_write, but only when a change was made since the image
// the file holds was taken (loaded or written), and without forcing it to
// disk (bp_file_replace_unsynced); concurrent callers share one write that
// carries all their changes. Safe for concurrent use.
[[nodiscard]] error_stack* bp_statistics_write_changed(bp_statistics_t* stats, bv_log* log, const char* path);
[[nodiscard]] error_stack* bp_statistics_write_on_drift(bp_statistics_t* stats, bv_log* log, const char* path);
// Loads the file into a fresh object; a missing, short or corrupt file
// resets the counters with a warning.
[[nodiscard]] error_stack* bp_statistics_load(bp_statistics_t* stats, bv_log* log, const char* path);
// Applies a file image as bp_statistics_load does after reading it.
void bp_statistics_load_image(bp_statistics_t* stats, bv_log* log, const uint8_t* bytes, uint64_t length);

// The operation statistics of one store.
struct bp_statistics_operation_t {
  uint32_t magic1;
  uint32_t valid;
  uint64_t input_bytes;
  uint64_t unique_before;
  uint64_t unique_after;
  uint32_t magic2;
};
void bp_statistics_operation_init(bp_statistics_operation_t* op);
void bp_statistics_operation_check(const bp_statistics_operation_t* op);
void bp_statistics_operation_set(bp_statistics_operation_t* op, uint64_t input, uint64_t before, uint64_t after);
void bp_statistics_operation_add(bp_statistics_operation_t* op, uint64_t input, uint64_t before, uint64_t after);
void bp_statistics_operation_copy(bp_statistics_operation_t* target, const bp_statistics_operation_t* source);
void bp_statistics_operation_accumulate(bp_statistics_operation_t* target, const bp_statistics_operation_t* source);
