// TSM streams: a chain of frames (48-byte "ZMNP" headers), each carrying
// segments (32-byte "SEFR" headers, or "RFES" with little-endian fields),
// which carry verbs (small metadata records, most marked 0xC5 0xA5 in bytes
// 2 and 3) between runs of file data. Frame and segment headers fall where
// the framing says, even inside a verb; a verb read across one skips it and
// counts it as part of its metadata.
//
// The scan parses the header kind it expects next (frame at the start),
// then works out where the nearest next header lies: the next frame, the
// next segment or the next verb, which it searches for by its marker between
// here and the next frame or segment. Offsets kept here count from the
// caller's base and follow its shifts. A header that fails its checks logs a
// warning and starts over expecting a frame; an implausible distance to the
// next header ends filtering of the stream.
#include "lib_brisvane_c/bv_scanner.h"
#include "libfilter/bfst_filter_i.h"

namespace {

using namespace bfst;

constexpr uint64_t kFrameHeader = 48;
constexpr uint64_t kSegmentHeader = 32;
constexpr uint32_t kMaxFrame = 262144;
constexpr uint32_t kMaxSegment = 0x3FFD0;
constexpr int64_t kMaxDistance = 0x3FFD0;
const uint8_t kFrameMagic[8] = {'Z', 'M', 'N', 'P', 0, 0, 0, 5};
const uint8_t kSegmentBig[8] = {'S', 'E', 'F', 'R', 0, 2, 0, 0x20};
const uint8_t kSegmentLittle[8] = {'R', 'F', 'E', 'S', 2, 0, 0x20, 0};
const uint8_t kVerbMarker[2] = {0xC5, 0xA5};
const uint8_t kVerbTrailer[9] = {0, 0, 9, 0, 0, 0, 0, 0, 4};

enum Kind : uint8_t { kFrame = 1, kSegment = 2, kVerb = 3 };

struct Frame {
  bool active;
  int64_t next;  // expected start of the next frame
  uint32_t sequence;
  uint32_t length;
  uint32_t largest;
  uint32_t failures, successes;
};

struct Segment {
  bool active;
  int64_t next;
  uint32_t identifier;
  uint32_t sequence;
  uint32_t length;
  uint32_t header_length;
  uint32_t failures, successes;
};

struct Verb {
  bool pending;
  int64_t offset;  // of the next verb
  uint64_t length;
  uint8_t kind;    // of the last verb: 1, 3 or 4
  int64_t search_limit;
  bv_scanner* marker;
  uint32_t failures, successes;
};

struct Context {
  Frame frame;
  Segment segment;
  Verb verb;
  uint8_t expect;
  uint64_t last_header_length;
  int64_t last_offset;
  uint64_t shifted;
  uint64_t shifts;
};

enum class Parse { kOk, kMoreData, kFailed };

// ---- Headers ----

Parse parse_frame(Context* c, const uint8_t* p, uint64_t available) {
  if (available < kFrameHeader) return Parse::kMoreData;
  if (std::memcmp(p, kFrameMagic, 8) != 0) return Parse::kFailed;
  const uint32_t length = be32(p + 16), sequence = be32(p + 12);
  if (length > kMaxFrame) return Parse::kFailed;
  if (c->frame.active && (sequence < c->frame.sequence || sequence - c->frame.sequence > 2)) return Parse::kFailed;
  c->frame.sequence = sequence;
  c->frame.length = length;
  if (length > c->frame.largest) c->frame.largest = length;
  return Parse::kOk;
}

uint32_t field(const uint8_t* p, bool big) { return big ? be32(p) : le32(p); }

// The segment header; *header_length gets its metadata length.
Parse parse_segment(Context* c, const uint8_t* p, uint64_t available, uint64_t* header_length) {
  if (available < kSegmentHeader) return Parse::kMoreData;
  bool big;
  if (std::memcmp(p, kSegmentBig, 8) == 0)
    big = true;
  else if (std::memcmp(p, kSegmentLittle, 8) == 0)
    big = false;
  else
    return Parse::kFailed;
  const uint32_t length = field(p + 12, big), sequence = field(p + 8, big), identifier = field(p + 20, big);
  if (length > kMaxSegment) return Parse::kFailed;
  if (c->segment.successes > 0 && sequence >= 2 &&
      (identifier != c->segment.identifier || sequence < c->segment.sequence ||
       sequence - c->segment.sequence > 2))
    return Parse::kFailed;
  uint64_t h = kSegmentHeader;
  if (length == 0) {
    // An empty segment fills the rest of the frame with metadata.
    const uint64_t used = uint64_t{c->segment.length} + kSegmentHeader;
    if (c->frame.largest < used) return Parse::kFailed;
    h = c->frame.largest - used;
  }
  c->segment.identifier = identifier;
  c->segment.sequence = sequence;
  c->segment.length = length;
  c->segment.header_length = static_cast<uint32_t>(h);
  *header_length = h;
  return Parse::kOk;
}

// ---- Verbs, read across the headers that framing puts inside them ----

// The verb's logical bytes, laid over the data with the frame and segment
// headers due inside them left out.
struct VerbReader {
  const uint8_t* d;
  uint64_t n;
  uint64_t start;          // the verb's first byte in d
  uint64_t insert_at;      // where an inserted header starts in d (or ~0)
  uint64_t insert_length;  // 32, 80 or 0

  // Physical position of logical byte i; false when beyond the data.
  bool at(uint64_t i, uint64_t* physical) const {
    uint64_t p = start + i;
    if (insert_length != 0 && p >= insert_at) p += insert_length;
    *physical = p;
    return p < n;
  }
  bool read(uint64_t i, uint8_t* out, uint64_t count) const {
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t p;
      if (!at(i + k, &p)) return false;
      out[k] = d[p];
    }
    return true;
  }
};

// A reader for the verb at d[v] that skips the next segment header (and the
// frame header before it, when one is due at the same place) if they fall
// inside the verb.
VerbReader reader_for(const Context* c, const uint8_t* d, uint64_t n, int64_t a, uint64_t v) {
  VerbReader reader{d, n, v, ~uint64_t{0}, 0};
  if (c->segment.active && c->segment.next > a + static_cast<int64_t>(v)) {
    reader.insert_at = static_cast<uint64_t>(c->segment.next - a);
    reader.insert_length = kSegmentHeader;
    if (c->frame.active && c->frame.next == c->segment.next) reader.insert_length = kFrameHeader + kSegmentHeader;
  }
  return reader;
}

// Whether a kind-1 verb at d[v] carries its trailer (true too when the
// trailer lies beyond the data: the scan of the verb decides then).
bool verb_plausible(const Context* c, const uint8_t* d, uint64_t n, int64_t a, uint64_t v) {
  const VerbReader reader = reader_for(c, d, n, a, v);
  uint8_t head[4], trailer[9];
  if (!reader.read(0, head, 4)) return true;
  if (!reader.read(be16(head) + 2, trailer, 9)) return true;
  return std::memcmp(trailer, kVerbTrailer, 9) == 0;
}

// Parses the verb at d[v]; *length gets its metadata length, inserted
// headers included (and parsed: they must check out).
Parse parse_verb(Context* c, const uint8_t* d, uint64_t n, uint64_t v, int64_t a, uint64_t* length) {
  if (n <= v || n - v <= 8) return Parse::kMoreData;
  const VerbReader reader = reader_for(c, d, n, a, v);
  uint8_t head[9];
  if (!reader.read(0, head, 9)) return Parse::kMoreData;
  uint8_t kind;
  if (c->verb.kind == 4)
    kind = 1;
  else if (head[2] == kVerbMarker[0] && head[3] == kVerbMarker[1])
    kind = 1;
  else if (head[0] == 2 || head[0] == 32)
    kind = 4;
  else if (head[0] == 14)
    kind = 3;
  else
    return Parse::kFailed;
  uint64_t logical;
  if (kind == 1) {
    if (head[2] != kVerbMarker[0] || head[3] != kVerbMarker[1]) return Parse::kFailed;
    logical = uint64_t{be16(head)} + 11;
    uint8_t trailer[9];
    if (!reader.read(be16(head) + 2, trailer, 9)) return Parse::kMoreData;
    if (std::memcmp(trailer, kVerbTrailer, 9) != 0) return Parse::kFailed;
  } else if (kind == 3) {
    logical = uint64_t{be32(head + 5)} + 9;
  } else {
    logical = 9;
  }
  uint64_t total = logical;
  if (reader.insert_length != 0 && reader.insert_at < v + logical) {
    // The verb spans the next headers: they must be there and check out.
    if (n < reader.insert_at + reader.insert_length) return Parse::kMoreData;
    const uint8_t* h = d + reader.insert_at;
    uint64_t ignored = 0;
    if (reader.insert_length > kSegmentHeader) {
      if (parse_frame(c, h, kFrameHeader) != Parse::kOk) return Parse::kFailed;
      c->frame.next = a + static_cast<int64_t>(reader.insert_at + kFrameHeader) + c->frame.largest;
      h += kFrameHeader;
    }
    if (parse_segment(c, h, kSegmentHeader, &ignored) != Parse::kOk) return Parse::kFailed;
    c->segment.next = a + static_cast<int64_t>(reader.insert_at + reader.insert_length) + c->segment.length;
    total += reader.insert_length;
  }
  c->verb.kind = kind;
  c->verb.length = total;
  *length = total;
  return Parse::kOk;
}

// Looks for the next verb marker between `from` and the next frame or
// segment header (or the data's end); records the verb two bytes before it.
void find_verb(Context* c, const uint8_t* d, uint64_t n, int64_t a, uint64_t from) {
  c->verb.pending = false;
  int64_t limit = a + static_cast<int64_t>(n);
  if (c->segment.active && c->segment.next < limit) limit = c->segment.next;
  if (c->frame.active && c->frame.next < limit) limit = c->frame.next;
  const int64_t from_at = a + static_cast<int64_t>(from);
  if (limit <= from_at + 2) {
    c->verb.search_limit = limit;
    return;
  }
  // The marker sits two bytes into its verb, which may reach past the limit.
  const uint64_t to = static_cast<uint64_t>(limit - a) + 2 < n ? static_cast<uint64_t>(limit - a) + 2 : n;
  bv_scanner_match m{};
  for (uint64_t at = from + 2; at < to && bv_scanner_find_one(c->verb.marker, d, to, at, &m); at = m.position + 1) {
    const uint64_t v = m.position - 2;
    if (a + static_cast<int64_t>(v) >= limit) break;
    if (verb_plausible(c, d, n, a, v)) {
      c->verb.pending = true;
      c->verb.offset = a + static_cast<int64_t>(v);
      c->verb.kind = 1;
      return;
    }
  }
  c->verb.search_limit = limit;
}

void start_over(Context* c) {
  bv_scanner* marker = c->verb.marker;
  c->frame = Frame{};
  c->segment = Segment{};
  c->verb = Verb{};
  c->verb.marker = marker;
  c->expect = kFrame;
}

uint32_t failed(Context* c, bv_log* log, bfst_filter_result* r) {
  warn(log, "Suspected TSM header failed confirmation. No data was lost. Dedupe performance may be impacted.");
  const uint32_t failures = c->frame.failures + 1;
  start_over(c);
  c->frame.failures = failures;
  status(r, BFST_FILTER_NO_MATCH);
  return 0;
}

uint32_t create(bv_log*, const void*, void*, void** context) {
  if (context == nullptr) return BFST_FILTER_ERROR;
  auto* c = static_cast<Context*>(context_alloc(sizeof(Context)));
  if (c == nullptr) return BFST_FILTER_ERROR;
  const block_t needle{const_cast<uint8_t*>(kVerbMarker), 2};
  c->verb.marker = bv_scanner_create_auto(&needle, 1);
  c->expect = kFrame;
  *context = c;
  return 0;
}

uint32_t scan(void* context, bv_log* log, bfst_filter_result* r, void*, int64_t a, const uint8_t* d, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr || r == nullptr || d == nullptr) return BFST_FILTER_ERROR;
  c->last_offset = a;
  uint64_t length = 0;
  Parse result;
  switch (c->expect) {
    case kSegment:
      result = parse_segment(c, d, n, &length);
      if (result == Parse::kOk) {
        c->segment.active = true;
        ++c->segment.successes;
        c->segment.next = a + static_cast<int64_t>(kSegmentHeader + c->segment.length);
        if (c->segment.length == 0) c->segment.next = a + static_cast<int64_t>(length);
      }
      break;
    case kVerb:
      result = parse_verb(c, d, n, 0, a, &length);
      if (result == Parse::kOk) ++c->verb.successes;
      break;
    default:
      result = parse_frame(c, d, n);
      if (result == Parse::kOk) {
        length = kFrameHeader;
        c->frame.active = true;
        ++c->frame.successes;
        c->frame.next = a + static_cast<int64_t>(kFrameHeader) + c->frame.largest;
        c->segment.next = a + static_cast<int64_t>(kFrameHeader);  // a segment header follows
        c->segment.active = true;
      }
      break;
  }
  if (result == Parse::kMoreData) {
    status(r, BFST_FILTER_MORE_DATA);
    return 0;
  }
  if (result == Parse::kFailed) return failed(c, log, r);
  c->last_header_length = length;
  const int64_t end = a + static_cast<int64_t>(length);
  // The nearest next header: frame, segment or a verb found in between.
  if (c->frame.active && c->segment.active && !c->verb.pending) find_verb(c, d, n, a, length);
  int64_t next = INT64_MAX;
  uint8_t kind = kFrame;
  if (c->frame.active && c->frame.next >= end && c->frame.next < next) next = c->frame.next, kind = kFrame;
  if (c->segment.active && c->segment.next >= end && c->segment.next < next) next = c->segment.next, kind = kSegment;
  if (c->verb.pending && c->verb.offset >= end && c->verb.offset < next) next = c->verb.offset, kind = kVerb;
  if (next == INT64_MAX || next - end > kMaxDistance) {
    warn(log, "Filter encountered unexpected TSM header length. No data loss occurred. Dedupe performance may be "
              "impacted.");
    return BFST_FILTER_ERROR;
  }
  if (kind == kVerb) c->verb.pending = false;
  c->expect = kind;
  header(r, length, next);
  return 0;
}

uint32_t shift(void* context, bv_log*, void*, uint64_t n) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr) return BFST_FILTER_ERROR;
  const auto by = static_cast<int64_t>(n);
  c->frame.next -= by;
  c->segment.next -= by;
  c->verb.offset -= by;
  c->verb.search_limit = 0;
  c->shifted += n;
  ++c->shifts;
  return 0;
}

uint32_t destroy(void* context, bv_log*, void*) {
  auto* c = static_cast<Context*>(context);
  if (c == nullptr) return 0;
  bv_scanner_destroy(c->verb.marker);
  context_free(c);
  return 0;
}

}  // namespace

void bfst_filter_tsm_descriptor(bfst_filter_descriptor* d) {
  static const bfst_filter_operations ops = {create, scan, next_marker_none, shift, marker_at_with_context<0>, destroy};
  fill(d, "tsm", 13, "v5.3", 2, kFrameMagic, 8, 65535, ops);
}
