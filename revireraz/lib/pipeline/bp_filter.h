// The data filter driver: runs the backup-format filter plug-ins over the
// byte stream of a BLOB being stored and reports, buffer by buffer, where
// the backup format's meta-data lies and where blocklet boundaries are to be
// forced, so that the BLOB parser can cut the meta-data out and store it
// apart (meta-data records) and cut the file data at its own ends.
//
// States of a driver:
//   out of a stream  searching for any enabled plug-in's magic, at most
//                    `scan window` bytes, then passing `skip length` bytes
//                    unsearched, then a new window;
//   in a stream      a plug-in recognised a header and the driver follows
//                    its stream from header to header across buffers,
//                    carrying a header cut by a buffer's end in its own
//                    partial-header buffer.
// A plug-in's refusal, any answer that does not fit (a next offset before
// its header's end, a boundary or region outside the header's context, an
// unknown code) and a reset (a seek) leave the stream: the answer is logged
// at level 3 ("No data loss occurred.") and the bytes pass unfiltered.
// Nothing a plug-in answers -- nothing in the data -- stops the process.
//
// Locations (appended to the caller's array, element bp_filter_location)
// are relative to the scanned buffer. A meta-data range that runs past the
// buffer's end is reported up to it and its rest at offset 0 of the next
// buffer; boundaries and extra regions beyond the buffer likewise. Offsets
// are negative only for a header that began in the bytes of a kind-2
// (partial header) location at the end of the previous buffer, which the
// caller must keep until the next buffer's locations are known.
//
// Thread rule: a driver belongs to one BLOB parser's thread.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_filter_registrar.h"

struct bp_filter;
struct bv_array;
struct bv_log;
struct error_stack;
struct bp_data_filter_ops;
struct bv_scanner_match;

// Plug-in codes (the same numbers as the plug-in library's).
inline constexpr uint32_t FILTER_HEADER_NONE = BFST_FILTER_NO_MATCH;
inline constexpr uint32_t FILTER_HEADER_META_DATA = BFST_FILTER_HEADER;
inline constexpr uint32_t FILTER_HEADER_DATA = BFST_FILTER_SKIP;
inline constexpr uint32_t FILTER_HEADER_PARTIAL = BFST_FILTER_MORE_DATA;
inline constexpr uint32_t FILTER_FAILED = BFST_FILTER_ERROR;
inline constexpr uint32_t FILTER_MARKER_NONE = 0x0C6F0C38u;
inline constexpr uint32_t FILTER_MARKER_META_DATA = BFST_FILTER_MARK_METADATA;
inline constexpr uint32_t FILTER_MARKER_EXTRA_META_DATA = BFST_FILTER_MARK_PADDING;
inline constexpr uint32_t FILTER_MARKER_BOUNDARY = 0x0B5604B6u;
inline constexpr uint32_t FILTER_MARKER_INVALID = 0x0267E4D3u;

inline constexpr uint32_t BP_FILTER_MAGIC1 = 0xC977C1AEu;
inline constexpr uint32_t BP_FILTER_MAGIC2 = 0x9CFBCB28u;
inline constexpr uint32_t BP_FILTER_DEAD1 = 0x36883E51u;
inline constexpr uint32_t BP_FILTER_DEAD2 = 0x630434D7u;

// Location kinds.
inline constexpr uint32_t BP_FILTER_LOCATION_BOUNDARY = 0;
inline constexpr uint32_t BP_FILTER_LOCATION_META_DATA = 1;
inline constexpr uint32_t BP_FILTER_LOCATION_PARTIAL = 2;
inline constexpr uint32_t BP_FILTER_LOCATION_OTHER = 3;  // dropped by the parser

struct bp_filter_location {
  uint32_t kind;
  uint32_t filter_type;
  int64_t offset;  // in the scanned buffer
  uint64_t length;
  uint8_t format_version;
};

// Scan results.
inline constexpr int BP_FILTER_NOTHING = 0;      // no registrations or no data
inline constexpr int BP_FILTER_SCANNED = 1;
inline constexpr int BP_FILTER_IN_STREAM = 2;    // the buffer ended inside a stream
inline constexpr int BP_FILTER_WINDOW_DONE = 3;  // scanning off, or the window is used up

// A driver for one stream. options (may be NULL) is handed to each
// plug-in's create; filter_type 3 detects any enabled plug-in, a plug-in's
// own type directs the driver to that plug-in (an unregistered one falls
// back to detection with a log line). scan_window 0 switches scanning off.
// log (may be NULL) gets the level-3 lines. Destroy with bp_filter_destroy.
[[nodiscard]] bp_filter* bp_filter_create(const char* options, uint64_t options_length, uint32_t filter_type,
                                          uint64_t scan_window, uint64_t skip_length, bv_log* log);
void bp_filter_destroy(bp_filter* f);
void bp_filter_check(const bp_filter* f);
// Bit (type & 63) set: that filter enabled. All ones at creation.
void bp_filter_set_enabled_mask(bp_filter* f, uint64_t mask);
uint64_t bp_filter_get_enabled_mask(const bp_filter* f);
// Scans the next buffer of the stream and appends its locations.
int bp_filter_scan(bp_filter* f, const uint8_t* buffer, uint64_t length, bv_array* locations);
// As bp_filter_scan, its header searches of the detecting kind answered
// from ahead[0, count): the matches a walk of bp_filter_scanner_all() over
// buffer[0, length) finds (bv_scanner_find_starts from 0), in order
// (ahead NULL: searched as usual). The locations are the same as without
// them.
int bp_filter_scan_ahead(bp_filter* f, const uint8_t* buffer, uint64_t length, const bv_scanner_match* ahead,
                         uint64_t count, bv_array* locations);
// Leaves the stream (the caller seeks). 1 when it was not in one.
int bp_filter_reset(bp_filter* f);

// ---- The DisabledFilters option text ----

// "None" (any case): mask all ones; "All": every registered real filter
// disabled; else comma-separated registered real filter names (any case,
// blanks around names allowed) disable theirs. Errors code -1.
[[nodiscard]] error_stack* bp_filter_parse_options(const char* text, uint64_t* mask);
// The disabled registered real filters joined by ", "; "All" when every one
// is (or none is registered), "None" when none is.
void bp_filter_options_to_text(uint64_t mask, char* text, uint64_t capacity);

void bp_filter_mask_set(uint64_t* mask, uint32_t type);
void bp_filter_mask_clear(uint64_t* mask, uint32_t type);
bool bp_filter_mask_test(uint64_t mask, uint32_t type);
void bp_filter_mask_set_all(uint64_t* mask);
// Clears the bits of every registered real filter.
void bp_filter_mask_clear_real(uint64_t* mask);

// The table through which the master filter runs this driver.
const bp_data_filter_ops* bp_filter_data_filter_ops();
