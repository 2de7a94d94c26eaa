// Private to the filters: byte readers, the shared trivial operations and
// the helpers that fill descriptors and results.
#pragma once

#include <cstdint>
#include <cstring>

#include "libfilter/bfst_filter.h"

namespace bfst {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
inline uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Eight hexadecimal digits of either case; false for anything else.
bool bfst_filter_hex8(const uint8_t* p, uint32_t* value);

// A warning at level 3 (the scan's log may be NULL).
void warn(bv_log* log, const char* text);

void fill(bfst_filter_descriptor* d, const char* name, uint8_t id, const char* version, uint8_t region_class,
          const void* marker, uint16_t marker_length, uint32_t window, const bfst_filter_operations& operations);

// The operations of filters that keep no context.
uint32_t create_none(bv_log* log, const void* reserved, void* caller_data, void** context);
uint32_t shift_none(void* context, bv_log* log, void* caller_data, uint64_t n);
uint32_t destroy_none(void* context, bv_log* log, void* caller_data);
// No filter reports extra markers through next marker.
uint32_t next_marker_none(void* context, bv_log* log, void* caller_data, uint64_t length, void* reserved,
                          bfst_filter_marker* marker);

// Zeroed context memory of the facade (NULL when memory is short) and its
// release.
void* context_alloc(uint64_t size);
void context_free(void* context);

// The operations of filters whose context is a plain record, zeroed at
// creation and keeping no offsets.
template <typename Context>
uint32_t create_plain(bv_log*, const void*, void*, void** context) {
  if (context == nullptr) return BFST_FILTER_ERROR;
  void* c = context_alloc(sizeof(Context));
  if (c == nullptr) return BFST_FILTER_ERROR;
  *context = c;
  return 0;
}
uint32_t shift_plain(void* context, bv_log* log, void* caller_data, uint64_t n);
uint32_t destroy_plain(void* context, bv_log* log, void* caller_data);

// Marker offset answers: the header starts kOffset bytes before the marker
// (-1 without data, or without a context where the filter keeps one).
template <int64_t kOffset>
int64_t marker_at(void*, bv_log*, void*, uint64_t, const uint8_t* d, uint64_t) {
  return d == nullptr ? -1 : kOffset;
}
template <int64_t kOffset>
int64_t marker_at_with_context(void* context, bv_log*, void*, uint64_t, const uint8_t* d, uint64_t) {
  return context == nullptr || d == nullptr ? -1 : kOffset;
}

inline void status(bfst_filter_result* r, uint32_t s) { r->status = s; }

inline void header(bfst_filter_result* r, uint64_t length, int64_t next) {
  r->status = BFST_FILTER_HEADER;
  r->header_length = static_cast<uint32_t>(length);
  r->next_offset = next;
}

inline void boundary(bfst_filter_result* r, int64_t at) {
  r->boundary = 1;
  r->boundary_offset = at;
}

inline void region(bfst_filter_result* r, uint32_t type, int64_t at, uint64_t length) {
  r->marker_type = type;
  r->marker_offset = at;
  r->marker_length = length;
}

}  // namespace bfst
