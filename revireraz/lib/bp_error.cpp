/*
 * Classifies, builds and prints error stacks for the engine, and adds small helpers for version
 * text, timing, store counts, threads and cluster lists. Checks that can fail return a new error
 * stack, or null for success, and the caller can hand that stack to the logging and writing
 * functions. One threshold on the stack's code picks the log level, the printed prefix and the
 * tally field, so these agree. The version, date and edition constants feed both the library
 * record and the version texts. Misuse by a caller ends in BV_FAIL instead of a returned stack.
 */
#include "revireraz/lib/bp_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/low/low_log.h"

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/version.h"

#ifndef BP_BUILD_REVISION
// A build may define this beforehand. It has to be a string literal, because bp_revision_number
// walks it character by character.
#define BP_BUILD_REVISION ""
#endif

namespace {
// Shared by the library record, the program stamp and the build stamp, so a new release changes
// the version here and the date below it.
const bv_version_t kVersion = version_make(0, 10, 2, 0);
constexpr bv_datetime_t kReleaseDate = 0xC6B60000;  // 27 November 2019
constexpr const char* kEdition = "Developer";
}  // namespace

// Being severe is not enough: 10000 or 10018 gives false, while the general codes 6, 11 and 16
// give true. The range 10013 to 10017 covers the disk, file and pool limits and also cancellation,
// so a new code placed inside it would trigger a rollback too.
bool bp_error_requires_rollback(int32_t code) {
  return code == 6 || code == 11 || code == 16 || (code >= 10013 && code <= 10017);
}

bool bp_error_is_invalid(int32_t code) { return code == BP_ERR_NETWORK; }

bool bp_error_is_revireraz_code(int32_t code) { return code >= 10000; }

namespace {

bool Severe(const error_stack* stack) { return errstack_code(stack) >= 10000; }

// Shared by both public writers, which check for a null stack first because the code is read here
// at once.
void WriteStack(o_stream* stream, dg_tuple_t* tally, error_stack* stack) {
  bool severe = Severe(stack);
  // The display text ends with its own line end.
  os_printf(stream, "%s %s", severe ? "S:" : "E:", errstack_to_text(stack, kErrstackDisplay));
  // The conditional yields the field itself and not a copy, so the increment lands in the tally.
  if (tally != nullptr) ++(severe ? tally->severe : tally->errors);
}

}  // namespace

void bp_error_log_stack(bv_log* log, error_stack* stack, const char* file, const char* function, unsigned line) {
  if (stack == nullptr) BV_FAIL("bp_error_log_stack: NULL error stack passed.");
  log_print_error_stack(log, Severe(stack) ? LOG_SEVERE : LOG_ERROR, file, function, line, stack);
}

void bp_error_write_stack(o_stream* stream, dg_tuple_t* tally, error_stack* stack) {
  if (stack == nullptr) BV_FAIL("bp_error_write_stack: NULL error stack passed.");
  WriteStack(stream, tally, stack);
}

void bp_error_write_stack_destroy(o_stream* stream, dg_tuple_t* tally, error_stack** holder) {
  if (holder == nullptr || *holder == nullptr) BV_FAIL("bp_error_write_stack_destroy: NULL error stack passed.");
  WriteStack(stream, tally, *holder);
  // The text has to be written before this point. Clearing the caller's pointer afterwards keeps
  // it from being used or destroyed a second time.
  errstack_destroy(*holder);
  *holder = nullptr;
}

error_stack* bp_error_create_bad_settings(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The stack is kept in a variable so that va_end can run before the function returns.
  error_stack* e = errstack_create_va(BP_ERR_BAD_SETTINGS, format, args);
  va_end(args);
  return e;
}

void bp_error_add_blob_not_found(error_stack* stack, const uint8_t* tag, size_t tag_length) {
  // Each byte becomes two hexadecimal digits, so a 20-byte tag needs 40 characters.
  std::string hex(2 * tag_length, '\0');
  misc_bintohex(tag, tag_length, hex.data(), hex.size());
  errstack_add(stack, "BLOB %s is not in the revireraz.", hex.c_str());
}

error_stack* bp_check_cancelled() {
  error_stack* e = ms_check_termination();
  // The new code 10017 makes bp_error_requires_rollback answer true and makes the stack count as
  // severe, whatever code the foundation had given it.
  if (e != nullptr) errstack_set_code(e, BP_ERR_CANCELLED);
  return e;
}

error_stack* bp_check_hard_terminate(bv_log*, int32_t code, const char* site) {
  if (!ms_hard_termination_requested()) return nullptr;
  // The caller picks the code, so this stack is severe or calls for a rollback only if that code
  // does.
  error_stack* e = errstack_create(code, "Internal reference #%s.", site);
  errstack_add(e, "Hard terminating, operation cancelled.");
  return e;
}

error_stack* bp_check_tag_length(size_t tag_bytes, const bp_settings_t* settings) {
  uint64_t expected = bp_settings_get_blob_tag_length(settings);
  if (tag_bytes == expected) return nullptr;
  // Two lines: a stack line may not hold a line end.
  error_stack* e = errstack_create(BP_ERR_INTERNAL, "The tag argument is not the correct length.");
  // Lengths are compared in bytes but reported in hexadecimal characters: with 20 bytes expected
  // and 16 given, the text reads "Expecting 40 characters, got 32."
  errstack_add(e, "Expecting %lu characters, got %lu.", static_cast<unsigned long>(2 * expected),
               static_cast<unsigned long>(2 * tag_bytes));
  errstack_add(e, "The tag argument contained an error.");
  return e;
}

error_stack* bp_error_create_not_supported(const char* site, const char* detail) {
  error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #%s.", site);
  // The detail goes through "%s", so a percent sign in it is printed as it stands and not taken as
  // a format.
  errstack_add(e, "%s", detail);
  errstack_add(e, "This operation is not supported.");
  return e;
}

error_stack* bp_param_check_block_size(int64_t size) {
  // Both limits are allowed. 1000 lies in the range but fails, as it leaves 488 when divided by
  // 512; zero and negative sizes fail the first test.
  if (size >= 512 && size <= 262144 && size % 512 == 0) return nullptr;
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "The value %ld is not a multiple of %d between %lu and %s.", (long)size,
                         512, 512UL, "256K");
}

const char* bp_revision_text() { return BP_BUILD_REVISION; }

uint32_t bp_revision_number() {
  const char* text = bp_revision_text();
  if (*text == '\0') return 0;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // One character that is not a digit makes the whole result 0, so "12a" does not give 12.
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit arithmetic cannot overflow. "4294967296" gives 0.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(value);
}

bp_program_stamp bp_running_program_stamp() {
  bp_program_stamp stamp;
  stamp.version = kVersion;
  stamp.date = kReleaseDate;
  stamp.revision = bp_revision_number();
  return stamp;
}

// Compares instead of subtracting, since the difference of two 32-bit unsigned values wraps and
// may not fit an int.
int bp_misc_compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

void bp_misc_add_to_words(void* buffer, uint64_t bytes, uint16_t value) {
  if (value == 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  // Testing i + 1 leaves an odd last byte untouched: with 5 bytes, the words at offsets 0 and 2
  // change and byte 4 stays. Zero bytes do nothing.
  for (uint64_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t word;
    // memcpy allows a buffer that is not aligned to two bytes. The words are in the machine's own
    // byte order.
    std::memcpy(&word, p + i, 2);
    word = static_cast<uint16_t>(word + value);
    std::memcpy(p + i, &word, 2);
  }
}

bool bp_misc_merge_ranges(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2, uint64_t gap,
                          uint64_t* start, uint64_t* length) {
  uint64_t end1 = start1 + length1;
  uint64_t end2 = start2 + length2;
  // The test is symmetric, so the ranges may come in either order. With range 1 at 0 length 10,
  // range 2 at 12 length 4 and gap 2, 12 <= 12 holds and the result is start 0, length 16. With
  // gap 1 the test fails. Ranges that just touch merge even with gap 0.
  if (start2 <= end1 + gap && start1 <= end2 + gap) {
    *start = start1 < start2 ? start1 : start2;
    *length = (end1 > end2 ? end1 : end2) - *start;
    return true;
  }
  *start = start1;
  *length = length1;
  // The outputs are set here too: they hold the first range unchanged, and the second is left to
  // the caller.
  return false;
}

uint32_t bp_misc_add_capped(uint32_t count, uint32_t addition, uint32_t limit) {
  uint32_t sum = count + addition;
  // An unsigned sum smaller than one of its operands has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10,
  // which would otherwise pass as a small count.
  if (sum < count || sum >= limit) return limit;
  return sum;
}

void bp_param_get(bv_library_params* params) {
  if (params == nullptr) BV_FAIL("p_param is NULL.");
  // Must come first, so that the assignments below stay in force; fields not set here keep what
  // the initialiser gave them.
  bv_library_params_init(params);
  params->program_name = "Revireraz";
  params->second_program_name = "Revireraz";
  params->program_kind = "server";
  params->program_kind_cap = "Server";
  params->version = kVersion;
  params->build_revision = bp_revision_text();
  params->build_date = kReleaseDate;
  params->text1 = kEdition;
  params->count = 10;
  params->number = 2000;
  params->version_separator = '.';
  params->file_name = "0revireraz.vxf";
  params->bom_file_name = "0revireraz.bom";
  params->buffered_files = 0;
}

void bp_param_check() {
  if (!version_is_valid(kVersion)) BV_FAIL("Bad version number.");
  if (!bv_date_is_valid(kReleaseDate)) BV_FAIL("Bad date of release.");
}

std::string bp_build_stamp() {
  char version[64];
  char date[32];
  version_to_text_with(kVersion, '.', version);
  bv_date_format(kReleaseDate, date);
  std::string stamp = std::string(version) + " (" + date + ")";
  // Uses the text and not the number, so a revision that is not numeric still shows here although
  // bp_revision_number returns 0 for it.
  if (*bp_revision_text() != '\0') stamp += std::string(" r") + bp_revision_text();
  return stamp;
}

char* bp_format_version(uint64_t version, bv_datetime_t date, uint64_t revision, char* buffer) {
  char version_text[VERSION_TEXT_SIZE];
  char date_text[40];
  // The range is checked before narrowing. Otherwise a 64-bit value such as 0x100000000 plus a
  // valid version would lose its high bits and pass as valid.
  bool version_ok = version <= UINT32_MAX && version_is_valid(static_cast<bv_version_t>(version));
  const char* v = version_ok ? version_to_text(static_cast<bv_version_t>(version), version_text) : "<invalid version>";
  const char* d = bv_date_is_valid(date) ? bv_date_format(date, date_text) : "<invalid date>";
  // An invalid but non-zero version still gets its revision printed; a zero in either value drops
  // that part.
  if (version != 0 && revision != 0)
    std::snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s (%s) r%lu", v, d, static_cast<unsigned long>(revision));
  else
    std::snprintf(buffer, BP_VERSION_TEXT_SIZE, "%s (%s)", v, d);
  return buffer;
}

std::string bp_version_line() {
  const char* product = bv_library_program_name();
  if (product == nullptr || *product == '\0') product = "Revireraz";
  return std::string(product) + " " + kEdition + " " + bp_build_stamp();
}

std::string bp_product_version_line() {
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string line = "Revireraz ";
  line += kEdition;
  line += ' ';
  line += bp_build_stamp();
  return line;
}

void bp_print_version(o_stream* stream, bool underline) {
  std::string line = bp_version_line();
  os_write_text(stream, line.c_str());
  if (!underline) return;
  os_write_text(stream, "\n");
  // The row is as long as the line just built, so it fits whatever the program name is.
  os_write_line(stream, std::string(line.size(), '-').c_str());
}

void bp_print_index_cache_mode(o_stream* stream, uint32_t mode) {
  switch (mode) {
    case 0: os_write_line(stream, "Accessing index directly on disk."); break;
    // A valid mode that prints nothing; without this case it would reach the default and stop the
    // process.
    case 1: break;
    case 2:
    case 3: os_write_line(stream, "Loading entire index into memory."); break;
    case 4: os_write_line(stream, "Accessing index directly on ramdisk."); break;
    default: BV_FAIL("Unknown index cache mode.");
  }
}

void bp_timer_start(bp_timer* timer) {
  // Both clocks are read together, because bp_timer_report compares the time each of them
  // measured.
  bv_datetime_now_precise(&timer->started);
  timer->started_us = bv_clock_microseconds();
}

void bp_timer_report(o_stream* stream, uint64_t* warnings, const bp_timer* timer) {
  bp_timer end;
  bp_timer_start(&end);
  char started[48];
  char ended[48];
  // The difference is unsigned, so an earlier end time would wrap to a huge running time; such a
  // run is reported as 0 seconds.
  bool backwards = end.started_us < timer->started_us;
  double running = backwards ? 0.0 : static_cast<double>(end.started_us - timer->started_us) / 1e6;
  double wall = bv_datetime_precise_diff(&end.started, &timer->started);
  os_printf(stream, "\nStarted at %s.%03u\nEnded   at %s.%03u\nRunning time was %.2f seconds.\n",
            bv_datetime_format(timer->started.datetime, started), timer->started.microseconds / 1000,
            bv_datetime_format(end.started.datetime, ended), end.started.microseconds / 1000, running);
  // If the wall clock is set forward an hour during a 10-second run, wall is about 3610 and
  // running 10, so the skew of 3600 gives the warning. A difference of exactly one second does
  // not.
  double skew = wall - running;
  if (backwards || skew > 1.0 || skew < -1.0) {
    os_write_text(stream, "W: Clock skew detected.\n");
    if (warnings != nullptr) ++*warnings;
  }
}

void bp_print_memory_peak(o_stream* stream) {
  os_printf(stream, "Total memory malloced was %luK.\n",
            static_cast<unsigned long>(mem_bank_peak_bytes(mem_default_bank()) / 1024));
}

void bp_format_store_counts(char* text, const bp_store_summary* summary, const bp_stitch_counts* stitch) {
  // New items go after the text already in the buffer, which therefore must be NUL-terminated on
  // entry.
  size_t used = std::strlen(text);
  // false once an item did not fit whole; nothing after it is appended.
  auto append = [&](const char* format, unsigned long value) {
    char item[48];
    int n = std::snprintf(item, sizeof item, format, value);
    // The NUL needs a byte as well, so used + n may reach 511 at most in the 512-byte buffer.
    if (used + static_cast<size_t>(n) >= BP_STORE_COUNTS_SIZE) return false;
    // Copies the NUL along with the item, so the text is complete after each append and stays
    // valid when a later one does not fit.
    std::memcpy(text + used, item, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
    return true;
  };
  const struct {
    const char* format;
    uint64_t value;
  } items[] = {
      {" N%lu", summary->new_blocklets},       {" MD%lu", summary->metadata_blocklets},
      {" H%lu", summary->hole_blocklets},      {" P%lu", summary->pattern_blocklets},
      {" NL%lu", summary->non_linear_segments}, {" U%lu", summary->budget_clusters},
      {" C", summary->possibly_corrupt ? 1u : 0u}, {" S%lu", stitch->sources},
      {" R%lu", stitch->reads},
  };
  // The total is written even when it is zero, unlike the items below. Five blocklets, two of them
  // new, with possible corruption add " B5 N2 C"; the " C" format has no conversion, so printf
  // ignores its value.
  if (!append(" B%lu", summary->blocklets)) return;
  for (const auto& item : items)
    if (item.value != 0 && !append(item.format, item.value)) return;
}

error_stack* bp_misc_start_threads(void (*function)(void*), void* argument, const char* base_name, uint32_t count) {
  if (count < 1 || count > 1000) BV_FAIL("Thread count boundary check.");
  // With the count limit above, names stay within 14 characters: 10 for the base, the underscore
  // and an index up to 999.
  if (std::strlen(base_name) > 10) BV_FAIL("Thread name length check.");
  std::vector<bv_thread*> threads;
  // Reserving first means push_back does not allocate once threads are running, so it cannot throw
  // and leave started threads without a join.
  threads.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The threads all get the same argument, so function has to divide the work itself and guard
    // what it shares.
    bv_thread* t = bv_thread_create(function, argument, "%s_%lu", base_name, static_cast<unsigned long>(i));
    if (t == nullptr) break;
    threads.push_back(t);
  }
  if (threads.empty()) return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Cannot start any \"%s\" threads.", base_name);
  // Joining before the return lets the caller release argument afterwards, even when fewer threads
  // than requested were started.
  for (bv_thread* t : threads) bv_thread_join(t);
  return nullptr;
}

namespace {

constexpr size_t kClusterLineMax = 80;

// Lets a unique_ptr own the rope, so it is destroyed on each way out of the loader.
struct RopeDeleter {
  void operator()(rope* r) const { rope_destroy(r); }
};

// Trims blanks and line ends at both ends.
std::string Trimmed(const rope* line) {
  std::string text(rope_data_const(line), rope_length(line));
  size_t first = text.find_first_not_of(" \t\r\n");
  // Text made up only of blanks has no first character to keep, and substr would throw if given
  // npos.
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

error_stack* bp_misc_load_cluster_list(o_stream* stream, dg_tuple_t* tally, const char* file_name, bv_array** out) {
  if (file_name == nullptr) BV_FAIL("filename is NULL.");
  if (out == nullptr) BV_FAIL("pp_array is NULL.");
  *out = nullptr;
  bv_file* file = nullptr;
  // Nothing else has been allocated yet, so the open error can be returned directly.
  if (error_stack* e = file_open(&file, file_name, FILE_RDONLY | FILE_TEXT)) return e;
  bv_array* numbers = bv_array_create(sizeof(uint32_t));
  std::unique_ptr<rope, RopeDeleter> line(rope_create(0));
  error_stack* read_error = nullptr;
  bool bad_entries = false;
  for (uint32_t line_number = 1;; ++line_number) {
    rope_clear(line.get());
    read_error = file_read_line(file, line.get(), kClusterLineMax);
    // Zero length is taken as the end of the file. A blank line still holds its line end here, so
    // it does not stop the loop; it becomes empty only after trimming and is skipped below.
    if (read_error != nullptr || rope_length(line.get()) == 0) break;
    std::string text = Trimmed(line.get());
    if (text.empty()) continue;
    int64_t value = 0;
    const char* problem = nullptr;
    // Parsing into 64 bits lets 4294967296 be reported as out of range; cast straight to 32 bits
    // it would become 0.
    if (bv_string_to_i64(text.c_str(), &value) != nullptr)
      problem = "Parse error";
    else if (value < 1 || value > 4294967295LL)
      problem = "Out of range";
    if (problem != nullptr) {
      os_printf(stream, "S: Error parsing cluster number (\"%s\") at line %u: %s.\n", text.c_str(), line_number, problem);
      if (tally != nullptr) ++tally->severe;
      bad_entries = true;
      // Reading goes on so that one run reports the other bad lines as well.
      continue;
    }
    uint32_t cluster = static_cast<uint32_t>(value);
    bv_array_append(numbers, &cluster);
  }
  error_stack* close_error = file_close(file);
  error_stack* result = read_error;
  // Bad entries take precedence over a read error, whose stack is destroyed because only one can
  // be returned. The code -1 is below 10000, so this stack is written with "E:" although the
  // single lines above carry "S:".
  if (bad_entries) {
    if (read_error != nullptr) errstack_destroy(read_error);
    result = errstack_create(-1, "Invalid entries in cluster list file.");
  }
  // A close error is returned only if nothing failed earlier; otherwise it is destroyed so that it
  // does not leak.
  if (result == nullptr) result = close_error;
  else if (close_error != nullptr) errstack_destroy(close_error);
  // A file without numbers returns null, which means success, while *out stays null. Callers must
  // therefore test *out as well as the returned stack before using the array.
  if (result != nullptr || array_get_length(numbers) == 0) {
    bv_array_destroy(numbers);
    return result;
  }
  *out = numbers;
  return nullptr;
}
