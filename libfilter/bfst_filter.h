// The backup-format filter library: plug-ins that recognise the headers
// backup applications wrap around file data (tape records, archive headers,
// stream descriptors) so that the store pipeline can cut the file data into
// blocklets apart from them. Same files in two backups then give the same
// blocklets although the headers around them differ.
//
// Each filter is described by a descriptor: a name and number, the marker
// bytes the caller searches for to find candidate headers, how many bytes
// the filter needs in one piece to judge a header (the window) and six
// operations. The caller searches the markers of all enabled filters, asks
// the filter where a header would start (marker offset), and scans there;
// a recognised header reports its metadata length, where scanning resumes,
// and optionally a forced blocklet boundary and an extra region (padding or
// more metadata). The caller keeps following the stream from header to
// header while the filter answers HEADER or SKIP.
//
// Offsets count from the caller's current base (the start of its buffer)
// and may be negative for a header begun in the previous buffer; when the
// caller moves its base forward it calls shift so that offsets kept in a
// context stay comparable.
//
// Nothing here stops the process: bad headers answer NO_MATCH (some filters
// also log a warning at level 3), short data MORE_DATA, and missing
// arguments or exhausted memory BFST_FILTER_ERROR. A filter reads only the
// bytes it is given.
//
// Thread rule: a context belongs to one stream and is used by one thread at
// a time; filters without a context are reentrant.
#pragma once

#include <cstdint>

struct bv_log;

// Scan statuses, marker types and the error answer of an operation.
inline constexpr uint32_t BFST_FILTER_HEADER = 0x0BF68050u;     // a header at the offset
inline constexpr uint32_t BFST_FILTER_MORE_DATA = 0x096D8889u;  // more bytes needed to decide
inline constexpr uint32_t BFST_FILTER_NO_MATCH = 0x092F4D50u;   // not this format here
inline constexpr uint32_t BFST_FILTER_SKIP = 0x03B910A9u;       // this format, no metadata here
inline constexpr uint32_t BFST_FILTER_ERROR = 0x03E4CAB2u;      // missing argument, no memory, not offered
inline constexpr uint32_t BFST_FILTER_MARK_METADATA = 0x0AEC17CEu;
inline constexpr uint32_t BFST_FILTER_MARK_PADDING = 0x0C9F3E94u;

// What a scan reports. Offsets count from the caller's base.
struct bfst_filter_result {
  uint32_t status;          // a scan status above
  uint32_t header_length;   // metadata bytes from the scanned offset
  int64_t next_offset;      // where scanning resumes
  uint8_t boundary;         // force a blocklet boundary at boundary_offset
  int64_t boundary_offset;
  uint32_t marker_type;     // kind of the extra region; untouched when none
  int64_t marker_offset;
  uint64_t marker_length;
};

// An extra marker (no filter reports one this way).
struct bfst_filter_marker {
  uint32_t type;
  int64_t offset;
  uint64_t length;
};

// The six operations, in descriptor order. caller_data is the caller's own
// pointer, handed through. Those that answer a code answer 0 on success.
struct bfst_filter_operations {
  // A context for one stream into *context (none for filters without one).
  uint32_t (*create)(bv_log* log, const void* reserved, void* caller_data, void** context);
  // Judges the length bytes at data, which lie at `offset` from the base,
  // and fills result. ERROR (result untouched) without context, result or
  // data; a scan answering ERROR ends filtering of the stream.
  uint32_t (*scan)(void* context, bv_log* log, bfst_filter_result* result, void* caller_data, int64_t offset,
                   const uint8_t* data, uint64_t length);
  uint32_t (*next_marker)(void* context, bv_log* log, void* caller_data, uint64_t length, void* reserved,
                          bfst_filter_marker* marker);
  // The caller moved its base forward by n bytes.
  uint32_t (*shift)(void* context, bv_log* log, void* caller_data, uint64_t n);
  // How many bytes before the marker at marker_position (within data) the
  // header starts; -1 when it cannot tell.
  int64_t (*marker_offset)(void* context, bv_log* log, void* caller_data, uint64_t marker_position,
                           const uint8_t* data, uint64_t length);
  uint32_t (*destroy)(void* context, bv_log* log, void* caller_data);
};

inline constexpr uint32_t BFST_FILTER_TEXT_SIZE = 256;

// One filter, filled by its descriptor function and copied by the caller.
struct bfst_filter_descriptor {
  char name[BFST_FILTER_TEXT_SIZE];
  uint8_t id;  // 10..26; the caller's bit in its set of enabled filters
  char version[BFST_FILTER_TEXT_SIZE];
  uint8_t region_class;  // copied into every region built from this filter
  uint8_t marker[BFST_FILTER_TEXT_SIZE];
  uint16_t marker_length;
  uint32_t window;  // bytes needed in one piece to judge a header
  bfst_filter_operations operations;
};

// Fills one descriptor per filter, in the fixed order (tar first, luminex
// last), and calls callback with each; answers the last callback's result.
// The descriptor is reused between calls: the callback copies what it keeps.
uint32_t bfst_filter_register_all(uint32_t (*callback)(const bfst_filter_descriptor* descriptor));

// The library's own start-up and identification; nothing in the store
// pipeline calls them. init and fini end the process (status 2 or 4) when
// the foundation library cannot be started or finished.
bool bfst_filter_library_init();
bool bfst_filter_library_fini();
const char* bfst_filter_library_version();
const char* bfst_filter_library_banner();

// The descriptor functions, one per filter.
void bfst_filter_tar_descriptor(bfst_filter_descriptor* d);
void bfst_filter_commvault_descriptor(bfst_filter_descriptor* d);
void bfst_filter_networker_descriptor(bfst_filter_descriptor* d);
void bfst_filter_tsm_descriptor(bfst_filter_descriptor* d);
void bfst_filter_hpdp_descriptor(bfst_filter_descriptor* d);
// rman with block size 2048 << k, k = 0..4 (rman2K .. rman32K).
void bfst_filter_rman_descriptor(bfst_filter_descriptor* d, uint32_t k);
void bfst_filter_cpio_descriptor(bfst_filter_descriptor* d);
void bfst_filter_netappdump_descriptor(bfst_filter_descriptor* d);
void bfst_filter_mtf_descriptor(bfst_filter_descriptor* d);
void bfst_filter_luminex_descriptor(bfst_filter_descriptor* d);
