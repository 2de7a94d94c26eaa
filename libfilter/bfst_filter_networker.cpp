// NetWorker save streams: a stream header (with "NETWORKER" somewhere after
// its first 10 bytes, version 6 at 120, stream length L at 124, data length
// M at 156 and a record count at 160) followed by records, each a 32-byte
// prefix (type at 0, body length at 28) and a body. Type 6 records carry a
// file: their prefix is metadata, and inside the body items (a marker, a
// length and a value) interleave small metadata with the file data; types
// 0, 9 and 0xFFFFFFFF are metadata whole. After the last record the stream
// is padded.
//
// States: 0 at the start, 1 inside a type-6 record at a tracked item, 2
// after a record. Offsets kept here (record end, item position) count from
// the caller's base and follow its shifts.
#include "lib_brisvane_c/bv_scanner.h"
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kStreamHeader = 164;
constexpr uint64_t kPrefix = 32;
constexpr uint32_t kMaxLength = 0x80000;
constexpr uint64_t kLookBack = 120;

const uint8_t kItemMarkers[3][4] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 0x1C, 0}};

struct Context {
  uint32_t records_left;
  uint32_t stream_length;  // L
  uint32_t data_length;    // M
  int64_t name_offset;     // of "NETWORKER" in the stream header; -1 unknown
  bv_scanner* items;
  int32_t item_marker;     // tracked item's marker, -1 none
  uint32_t item_length;    // its rounded value length
  uint32_t item_extra;     // 4 for marker 00 00 01 00
  int64_t item_position;
  int64_t record_end;
  uint32_t padding;        // estimate
  uint8_t state;
};

void clear(Context* c) {
  bv_scanner* items = c->items;
  *c = Context{};
  c->items = items;
  c->name_offset = -1;
  c->item_marker = -1;
}

uint32_t no_match(Context* c, bfst_filter_result* r) {
  clear(c);
  status(r, BFST_FILTER_NO_MATCH);
  return 0;
}

uint32_t create(bv_log*, const void*, void*, void** context) {
  if (context == nullptr) return BFST_FILTER_ERROR;
  auto* c = static_cast<Context*>(context_alloc(sizeof(Context)));
  if (c == nullptr) return BFST_FILTER_ERROR;
  block_t needles[3];
  for (int i = 0; i < 3; ++i) needles[i] = {const_cast<uint8_t*>(kItemMarkers[i]), 4};
  c->items = bv_scanner_create_auto(needles, 3);
  clear(c);
  *context = c;
  return 0;
}

uint32_t round4(uint32_t v) { return v > 0xFFFFFFFCu ? 0xFFFFFFFCu : (v + 3) & ~3u; }

uint32_t drop(uint32_t v, uint64_t by) { return v > by ? static_cast<uint32_t>(v - by) : 0; }

// Past the last record: padding of L bytes when any is left, else just the
// record end.
void after_record(Context* c, bfst_filter_result* r, int64_t end) {
  c->state = 2;
  c->item_marker = -1;
  r->next_offset = end;
  if (c->records_left == 0 && c->stream_length != 0) {
    region(r, BFST_FILTER_MARK_PADDING, end, c->stream_length);
    r->next_offset = end + c->stream_length;
    c->stream_length = 0;
  }
}

// The first plausible item in the body of a type-6 record: d[from, to).
void track_item(Context* c, const uint8_t* d, uint64_t n, uint64_t from, uint64_t end, int64_t a) {
  c->item_marker = -1;
  const uint64_t to = end < n ? end : n;
  bv_scanner_match m{};
  for (uint64_t at = from; at + 8 <= to && bv_scanner_find_one(c->items, d, to, at, &m); at = m.position + 1) {
    if (m.position + 8 > to) break;
    const uint32_t raw = be32(d + m.position + 4);
    const uint64_t item_end = m.position + 8 + round4(raw);
    if (item_end != end) {
      if (raw < 1 || raw > kMaxLength || item_end + 16 > n ||
          std::memcmp(d + item_end, kItemMarkers[m.needle], 4) != 0)
        continue;
    }
    c->item_marker = static_cast<int32_t>(m.needle);
    c->item_length = round4(raw);
    c->item_extra = m.needle == 1 ? 4 : 0;
    c->item_position = a + static_cast<int64_t>(m.position);
    return;
  }
}

uint32_t record(Context* c, bfst_filter_result* r, int64_t a, const uint8_t* d, uint64_t n, uint64_t p) {
  if (n < p + kPrefix + 4) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  const uint32_t type = be32(d + p);
  const uint32_t body = be32(d + p + 28);
  if (body > kMaxLength) return no_match(c, r);
  const uint64_t prefix_end = p + kPrefix;
  const uint64_t end = prefix_end + body;
  if (be32(d + prefix_end) == 0x00070460u) {
    if (c->stream_length < 32768) c->stream_length = 32768;
    c->padding = drop(c->stream_length, c->data_length);
  }
  uint64_t metadata;
  bool boundary_at_end = false;
  if (type == 6)
    metadata = prefix_end;
  else if (type == 0 || type == 0xFFFFFFFFu)
    metadata = end;
  else if (type == 9)
    metadata = end, boundary_at_end = true;
  else
    return no_match(c, r);
  if (c->records_left > 0) --c->records_left;
  c->stream_length = drop(c->stream_length, end - p);
  c->data_length = drop(c->data_length, end - p);
  c->record_end = a + static_cast<int64_t>(end);
  header(r, metadata, a + static_cast<int64_t>(end));
  if (boundary_at_end) boundary(r, a + static_cast<int64_t>(end));
  if (type == 6) track_item(c, d, n, prefix_end, end, a);
  if (c->item_marker >= 0 && c->item_position < c->record_end) {
    r->next_offset = c->item_position;
    c->state = 1;
    return 0;
  }
  after_record(c, r, c->record_end);
  return 0;
}

uint32_t stream_header(Context* c, bfst_filter_result* r, int64_t a, const uint8_t* d, uint64_t n) {
  if (n < kStreamHeader) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  const int64_t at = c->name_offset;
  if (at < 0 || static_cast<uint64_t>(at) + 9 > 120 || std::memcmp(d + at, "NETWORKER", 9) != 0)
    return no_match(c, r);
  const uint32_t version = be32(d + 120), l = be32(d + 124), m = be32(d + 156);
  if (version != 6 || l > kMaxLength || m > kMaxLength || m > l) return no_match(c, r);
  c->stream_length = l;
  c->data_length = m;
  c->records_left = be32(d + 160);
  c->padding = l - m;
  return record(c, r, a, d, n, kStreamHeader);
}

// At a tracked item inside a type-6 record.
uint32_t item(Context* c, bfst_filter_result* r, int64_t a, const uint8_t* d, uint64_t n) {
  if (n < 8) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  if (std::memcmp(d, kItemMarkers[c->item_marker], 4) == 0) {
    const uint32_t l = round4(be32(d + 4));
    const int64_t next = a + 8 + static_cast<int64_t>(l);
    if (next >= c->record_end || l <= c->item_length) {
      header(r, 8 + c->item_extra, next);
      c->item_position = next;
      if (next < c->record_end) return 0;
      after_record(c, r, c->record_end);
      return 0;
    }
  }
  status(r, BFST_FILTER_SKIP);
  after_record(c, r, c->record_end);
  return 0;
}

uint32_t scan(void* context, bv_log*, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  if (c->state == 1 && c->item_marker >= 0) return item(c, r, a, d, n);
  if (c->records_left == 0) return stream_header(c, r, a, d, n);
  return record(c, r, a, d, n, 0);
}

uint32_t shift(void* context, bv_log*, void*, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr) return BFST_FILTER_ERROR;
  c->record_end -= static_cast<int64_t>(n);
  c->item_position -= static_cast<int64_t>(n);
  return 0;
}

// The stream header starts 10 bytes before the spaces that precede
// "NETWORKER", within 120 bytes of the marker.
int64_t marker_offset(void* context, bv_log*, void*, uint64_t position, const uint8_t* d, uint64_t length) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || d == nullptr || position > length) return -1;
  uint64_t spaces = 0;
  while (spaces < kLookBack && spaces < position && d[position - 1 - spaces] == ' ') ++spaces;
  if (spaces + 10 > kLookBack || spaces + 10 > position) return -1;
  c->name_offset = static_cast<int64_t>(spaces + 10);
  return c->name_offset;
}

uint32_t destroy(void* context, bv_log*, void*) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr) return 0;
  bv_scanner_destroy(c->items);
  context_free(c);
  return 0;
}

}  // namespace

void bfst_filter_networker_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create, scan, next_marker_none, shift, marker_offset, destroy};
  fill(d, "networker", 12, "V7.3", 1, "NETWORKER", 9, 512, ops);
}
