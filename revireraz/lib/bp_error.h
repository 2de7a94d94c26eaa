// Engine error codes and the small helpers the engine's modules share.
//
// Codes below 10000 are general codes shared with the foundation; codes of
// 10000 and over are the engine's own and are treated as severe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/version.h"
#include "revireraz/lib/bp_settings.h"

struct error_stack;
struct bv_array;
struct bv_library_params;
struct bv_log;
struct dg_tuple_t;
struct o_stream;

enum bp_error_code : int32_t {
  BP_ERR_EXISTS = 2,
  BP_ERR_BAD_DIRECTORY = 4,
  BP_ERR_NOT_FOUND = 5,
  BP_ERR_CORRUPT = 6,
  BP_ERR_NOT_SUPPORTED = 7,
  BP_ERR_INVALID_ARGUMENT = 8,
  BP_ERR_BAD_SETTINGS = 9,
  BP_ERR_FILE_IO = 11,
  BP_ERR_SHARED_MEMORY_CHANGED = 16,
  BP_ERR_TEMPORARILY_UNAVAILABLE = 17,
  BP_ERR_INTERNAL = 10000,
  BP_ERR_POOL_CORRUPT = 10001,
  BP_ERR_CONCURRENT_ACCESS = 10002,
  BP_ERR_NO_POOL = 10003,
  BP_ERR_TOO_NEW = 10004,
  BP_ERR_TOO_OLD = 10005,
  BP_ERR_OUT_OF_RESOURCES = 10006,
  BP_ERR_POOL_IO = 10007,
  BP_ERR_OUT_OF_MEMORY = 10008,
  BP_ERR_OUT_OF_SYSTEM_RESOURCES = 10009,
  BP_ERR_STATE = 10010,
  BP_ERR_SETTINGS = 10011,
  BP_ERR_TAG_FORMAT = 10012,
  BP_ERR_DISK_LIMIT = 10013,
  BP_ERR_DISK_FULL = 10014,
  BP_ERR_FILE_FULL = 10015,
  BP_ERR_POOL_FULL = 10016,
  BP_ERR_CANCELLED = 10017,
  BP_ERR_TAG_LENGTH = 10018,
  BP_ERR_BUSY = 10019,
  BP_ERR_HARDWARE = 10020,
  BP_ERR_NETWORK = 10021,
  BP_ERR_PROTOCOL = 10022,
  BP_ERR_SERVER_FULL = 10023,
  BP_ERR_ADDRESS_REFUSED = 10024,
  BP_ERR_VIRTUAL_SERVER_DISABLED = 10025,
  BP_ERR_NETWORK_ARGUMENT = 10026,
  BP_ERR_AUTHENTICATION = 10027,
  BP_ERR_SECURITY_METHOD = 10028,
  BP_ERR_REPLICATION_NETWORK = 10029,
  BP_ERR_BNP4_PROTOCOL = 10031,
  BP_ERR_TIMEOUT = 10032,
  BP_ERR_UNKNOWN_SETTINGS = 10033,
};

// A store in progress is rolled back after such an error.
bool bp_error_requires_rollback(int32_t code);
// A broken connection (10021): drop it without the closing requests.
bool bp_error_is_invalid(int32_t code);
bool bp_error_is_revireraz_code(int32_t code);

// ---- Reporting error stacks ----
//
// A code of 10000 and over is severe: logged at level Severe and written
// with the prefix "S: "; anything else at level Error with "E: ". The
// message tally is the foundation's diagnostic tuple: written lines count in
// its errors or severe field; a null tally counts nothing. A null stack is a
// caller's bug and stops the process.

// Logs the stack's text as one message at the caller's source location.
void bp_error_log_stack(bv_log* log, error_stack* stack, const char* file = __builtin_FILE(),
                        const char* function = __builtin_FUNCTION(), unsigned line = __builtin_LINE());
// Writes the stack's display text after "S: " or "E: " (the display text
// ends the line). The stack stays the caller's.
void bp_error_write_stack(o_stream* stream, dg_tuple_t* tally, error_stack* stack);
// As bp_error_write_stack, then destroys *holder and clears it.
void bp_error_write_stack_destroy(o_stream* stream, dg_tuple_t* tally, error_stack** holder);

// ---- Ready-made stacks ----

// Code 9 (settings are invalid) with one printf line.
[[nodiscard]] error_stack* bp_error_create_bad_settings(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Adds "BLOB <tag in hexadecimal> is not in the revireraz." to the stack.
void bp_error_add_blob_not_found(error_stack* stack, const uint8_t* tag, size_t tag_length);
// Code 7: "Internal reference #SITE.", the detail, "This operation is not
// supported.".
[[nodiscard]] error_stack* bp_error_create_not_supported(const char* site, const char* detail);
// (bp_error_create_out_of_memory lives with the allocation wrappers in
// bp_wrapper.h.)

// ---- Cancellation ----

// When the current operation is to stop (termination request or the
// thread's cancel flag), the foundation's stack re-coded 10017; else NULL.
[[nodiscard]] error_stack* bp_check_cancelled();
// After a hard termination request: a stack with the caller's code,
// "Internal reference #SITE." and "Hard terminating, operation cancelled.";
// else NULL. The log is not written.
[[nodiscard]] error_stack* bp_check_hard_terminate(bv_log* log, int32_t code, const char* site);

// ---- Argument checks ----

// Code 10000 unless the tag has the settings' tag length:
// "The tag argument is not the correct length.", "Expecting N characters,
// got M." (hexadecimal characters, twice the bytes), "The tag argument
// contained an error.".
[[nodiscard]] error_stack* bp_check_tag_length(size_t tag_bytes, const bp_settings_t* settings);
// Code 8 unless size is a multiple of 512 from 512 to 262144.
[[nodiscard]] error_stack* bp_param_check_block_size(int64_t size);

// Fills the foundation's library parameter record with the library's
// identity (product "Revireraz", kind "server", version 10.2.0, release
// date 27-Nov-2019, edition "Developer"); the interface then puts its
// program name into both name fields.
void bp_param_get(bv_library_params* params);
// Stops the process when the library's own version or release date is not
// valid (a broken build).
void bp_param_check();
// "%s (%s) r%s" of version, release date and revision (no " r..." without
// a revision).
std::string bp_build_stamp();
// The version line: product name, edition and build stamp, as exchanged in
// the greeting.
std::string bp_version_line();
// The same with the product name "Revireraz" whatever the program is
// called: what peers exchange, whose readers look for the first "V"
// followed by a digit.
std::string bp_product_version_line();

// "VERSION (DATE) rREVISION" of explicit values; without " r..." unless
// both version and revision are non-zero. Values read from files may be
// anything: an invalid version or date is written as such, never trusted.
// Writes at most BP_VERSION_TEXT_SIZE bytes including the NUL; returns buffer.
inline constexpr size_t BP_VERSION_TEXT_SIZE = 100;
char* bp_format_version(uint64_t version, bv_datetime_t date, uint64_t revision, char* buffer);
// Writes the version line without a line end; with underline, then a line
// end, a row of '-' as long as the line and another line end.
void bp_print_version(o_stream* stream, bool underline);

// The running program's stamp: version 10.2.0, 27-Nov-2019, build revision.
bp_program_stamp bp_running_program_stamp();
// The build's revision text and its number (0 when not a number).
const char* bp_revision_text();
uint32_t bp_revision_number();

// -1, 0 or 1.
int bp_misc_compare_u32(uint32_t a, uint32_t b);
// Adds value to each 16-bit word of the buffer, wrapping.
void bp_misc_add_to_words(void* buffer, uint64_t bytes, uint16_t value);
// Merges two ranges when they overlap or lie within gap of each other.
bool bp_misc_merge_ranges(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2, uint64_t gap,
                          uint64_t* start, uint64_t* length);
// Sum capped at limit (also on overflow).
uint32_t bp_misc_add_capped(uint32_t count, uint32_t addition, uint32_t limit);

// ---- Progress output of the maintenance tools ----

// One line for an index cache mode: 0 disk, 1 (nothing), 2 and 3 memory,
// 4 ramdisk; another mode is a caller's bug and stops the process.
void bp_print_index_cache_mode(o_stream* stream, uint32_t mode);

struct bp_timer {
  bv_datetime_precise_t started;  // wall clock
  uint64_t started_us;            // monotonic clock
};
void bp_timer_start(bp_timer* timer);
// Writes the start and end times and the running time (monotonic). When the
// wall clock and the monotonic clock disagree by more than a second, or the
// monotonic clock went backwards, also "W: Clock skew detected." and adds 1
// to *warnings (when given).
void bp_timer_report(o_stream* stream, uint64_t* warnings, const bp_timer* timer);
// "Total memory malloced was NK." with the default memory bank's peak.
void bp_print_memory_peak(o_stream* stream);

// What a finished store counted, for the stored-BLOB log line.
struct bp_store_summary {
  uint64_t blocklets;            // B
  uint64_t new_blocklets;        // N
  uint64_t metadata_blocklets;   // MD
  uint64_t pattern_blocklets;    // P
  uint64_t hole_blocklets;       // H
  uint32_t budget_clusters;      // U
  uint64_t non_linear_segments;  // NL
  bool possibly_corrupt;         // C
};
// The stitch master's source counts.
struct bp_stitch_counts {
  uint64_t reads;    // R
  uint64_t sources;  // S
};
inline constexpr size_t BP_STORE_COUNTS_SIZE = 512;
// Appends " B%lu" and the non-zero counts (N, MD, H, P, NL, U, C, S, R) to
// text, a NUL-terminated buffer of BP_STORE_COUNTS_SIZE bytes; stops at the
// first item that does not fit whole.
void bp_format_store_counts(char* text, const bp_store_summary* summary, const bp_stitch_counts* stitch);

// ---- Threads and cluster lists ----

// Runs function(argument) on count threads (1..1000) named BASE_0,
// BASE_1, ... (base at most 10 characters) and waits for them all. Code
// 10009 when not even the first thread starts; when a later one cannot
// start, no more are started and the running ones are waited for (success).
[[nodiscard]] error_stack* bp_misc_start_threads(void (*function)(void*), void* argument, const char* base_name,
                                                 uint32_t count);

// Reads a text file of cluster numbers (one per line, 1..4294967295,
// blanks trimmed, empty lines skipped) into a new array of uint32_t that
// *out receives (destroy with bv_array_destroy). A bad line is written to
// the stream as an "S:" line, counted in the tally, and reading goes on;
// any bad line then fails with code -1 "Invalid entries in cluster list
// file.". On any failure, and when the file holds no numbers, *out is NULL.
[[nodiscard]] error_stack* bp_misc_load_cluster_list(o_stream* stream, dg_tuple_t* tally, const char* file_name,
                                                     bv_array** out);
