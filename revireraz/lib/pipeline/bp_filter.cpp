/*
 * Follows backup streams through consecutive buffers with the registered plug-ins and turns their
 * answers into locations in the caller's array. bp_filter_scan does the main work: it reports what
 * earlier buffers carried over, then moves between find_header, which looks for a magic, and the
 * plug-in's scan, whose answer is checked before location_report uses it. Between calls the driver
 * keeps the next header's offset, the bytes of a cut header and the carried ranges, so buffers
 * must come in stream order without gaps, with bp_filter_reset before a jump. Mask helpers and a
 * table of untyped entry points complete it.
 */
#include "revireraz/lib/pipeline/bp_filter.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_scanner.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_option_lists.h"

namespace {

// Bounds the marker loop in location_report, so a plug-in that goes on offering markers for one
// header cannot hold the scan there.
constexpr uint32_t kMaxAdditional = 1024;

// What the plug-ins may share with the driver; none of them uses it.
struct Shared {
  bp_filter* owner;
};

// Something a header reported beyond the buffer it was found in: a range
// (or a boundary, length 0) kept relative to the next buffer.
struct Pending {
  uint32_t kind;
  uint32_t filter_type;
  int64_t offset;
  uint64_t length;
  uint8_t format_version;
};
using Carry = std::vector<Pending>;

}  // namespace

// Allocated as raw zeroed memory with no constructor run, so a new member must either be valid as
// all zero bytes or be set in bp_filter_create. That is why the string and the vector are held by
// pointer. The two magics enclose the other members, and bp_filter_check compares both.
struct bp_filter {
  uint32_t magic1;
  uint64_t window;
  // Bytes searched in the current window without finding a header. It stays below window whenever
  // a search starts, and goes back to 0 once a plug-in has scanned a header.
  uint64_t scanned;
  uint64_t skip_length;
  uint64_t skipped;
  bool skipping;
  int64_t directed;  // registration index, -1 for detection
  int64_t current;   // registration index of the stream, -1 none
  void* instance;
  bfst_filter_result header;
  uint8_t* partial;
  uint64_t partial_capacity;
  // Bytes of a cut header held in partial. While it is not 0, the header starts exactly this many
  // bytes before the next buffer, so next is its negative.
  uint64_t partial_kept;
  // Counters over the driver's whole life; a reset does not clear them. meta_headers also decides
  // whether a plug-in instance outlives the loss of its stream.
  uint64_t meta_headers, meta_bytes, boundaries, extra_markers, extra_bytes, processed, lost, partials,
      data_headers;
  bool in_stream;
  bv_log* log;
  std::string* options;
  Shared shared;
  uint64_t mask;
  // Distance from the header start to the magic for the header find_header last accepted. After a
  // loss the search resumes one byte past that distance.
  int64_t magic_offset;
  // The header matches of the buffer being scanned, found ahead
  // (bp_filter_scan_ahead; borrowed for that scan).
  const bv_scanner_match* ahead;
  uint64_t ahead_count;
  int64_t next;  // next header, relative to the current buffer
  Carry* carry;
  uint32_t magic2;
};

namespace {

void note(const bp_filter* f, const char* what) {
  if (f->log != nullptr)
    log_print(f->log, LOG_DEBUG, __FILE__, __func__, __LINE__, "Filter encountered %s No data loss occurred. %s",
              "unexpected meta-data.", what);
}

const bp_filter_registration* reg(int64_t index) { return bp_filter_registrar_get(static_cast<uint64_t>(index)); }

// Needs current to still name the plug-in that made the instance, so callers change current only
// after this.
void destroy_instance(bp_filter* f) {
  if (f->instance != nullptr && f->current >= 0)
    reg(f->current)->operations.destroy(f->instance, f->log, &f->shared);
  f->instance = nullptr;
}

// Leaves either a live instance with current set to index, or no instance and current at -1. Empty
// options reach the plug-in as a null pointer.
bool create_instance(bp_filter* f, int64_t index) {
  destroy_instance(f);
  f->current = index;
  void* instance = nullptr;
  const char* options = f->options->empty() ? nullptr : f->options->c_str();
  if (reg(index)->operations.create(f->log, options, &f->shared, &instance) != 0) {
    f->current = -1;
    return false;
  }
  f->instance = instance;
  return true;
}

// Ends the stream but leaves the carried ranges and the window and skip counters alone: what
// accepted headers said about coming bytes still holds. A directed driver also keeps its instance
// for the next header.
void leave_stream(bp_filter* f) {
  f->in_stream = false;
  f->partial_kept = 0;
  f->next = 0;
  f->header = bfst_filter_result{};
  if (f->directed < 0) {
    destroy_instance(f);
    f->current = -1;
  }
}

void append(bv_array* locations, uint32_t kind, uint32_t type, int64_t offset, uint64_t length, uint8_t version) {
  bp_filter_location l{kind, type, offset, length, version};
  // A meta-data range that continues the last one extends it.
  if (kind == BP_FILTER_LOCATION_META_DATA && array_get_length(locations) > 0) {
    auto* last = static_cast<bp_filter_location*>(bv_array_last(locations));
    // Only the last location is compared, so the order of appending matters. A range at 812 of
    // length 212 followed by one at 1024 of length 512 becomes a single range at 812 of length
    // 724.
    if (last->kind == kind && last->filter_type == type && last->offset + static_cast<int64_t>(last->length) == offset) {
      last->length += length;
      return;
    }
  }
  bv_array_append(locations, &l);
}

// A range [offset, offset + length) or a boundary (length 0): reported in
// this buffer as far as it reaches, the rest carried to the next buffer.
void report(bp_filter* f, std::vector<bp_filter_location>* batch, const Pending& p, uint64_t buffer_length) {
  const auto end = static_cast<int64_t>(buffer_length);
  // A boundary exactly at the buffer's end also goes this way and appears at offset 0 of the next
  // buffer.
  if (p.offset >= end) {
    f->carry->push_back({p.kind, p.filter_type, p.offset - end, p.length, p.format_version});
    return;
  }
  uint64_t here = p.length;
  // In a buffer of 4096 bytes, a range at 4000 of length 512 is reported with 96 bytes and carried
  // with the remaining 416 at offset 0. If the next buffer is shorter than that, the rest is split
  // again.
  if (p.length > static_cast<uint64_t>(end - p.offset)) {
    here = static_cast<uint64_t>(end - p.offset);
    f->carry->push_back({p.kind, p.filter_type, 0, p.length - here, p.format_version});
  }
  batch->push_back({p.kind, p.filter_type, p.offset, here, p.format_version});
}

// What the last header record says, for the header at offset a.
void location_report(bp_filter* f, int64_t a, uint64_t length, bv_array* locations) {
  // Relies on bp_filter_scan having checked the record: the status is a known one, and next_offset
  // lies past the header by at least its meta-data length, or by one byte for a data header.
  const bfst_filter_result& h = f->header;
  const uint32_t type = reg(f->current)->id;
  const uint8_t version = reg(f->current)->region_class;
  const int64_t next = h.next_offset;
  std::vector<bp_filter_location> batch;
  if (h.status == FILTER_HEADER_META_DATA) {
    report(f, &batch, {BP_FILTER_LOCATION_META_DATA, type, a, h.header_length, version}, length);
    ++f->meta_headers;
    f->meta_bytes += h.header_length;
  }
  if (h.boundary != 0) {
    // Both ends are allowed, since a boundary may fall right where the next header starts.
    if (h.boundary_offset < a || h.boundary_offset > next) {
      note(f, "Filter boundary reported outside of context.");
    } else {
      report(f, &batch, {BP_FILTER_LOCATION_BOUNDARY, type, h.boundary_offset, 0, version}, length);
      ++f->boundaries;
    }
  }
  switch (h.marker_type) {
    case 0:
    case FILTER_MARKER_NONE:
      break;
    case FILTER_MARKER_META_DATA:
    case FILTER_MARKER_EXTRA_META_DATA:
    case FILTER_MARKER_BOUNDARY: {
      const bool range = h.marker_type != FILTER_MARKER_BOUNDARY;
      const uint64_t span = range ? h.marker_length : 0;
      // The offset is compared with next first, so the subtraction cannot go negative. With a
      // header at 0 and the next at 1024, a marker at 812 may span 212 bytes but not 213.
      if (h.marker_offset < a || h.marker_offset > next || span > static_cast<uint64_t>(next - h.marker_offset)) {
        note(f, "Filter marker reported outside of context.");
      } else if (range) {
        if (span != 0) report(f, &batch, {BP_FILTER_LOCATION_META_DATA, type, h.marker_offset, span, version}, length);
        ++f->extra_markers;
        f->extra_bytes += span;
      } else {
        report(f, &batch, {BP_FILTER_LOCATION_BOUNDARY, type, h.marker_offset, 0, version}, length);
      }
      break;
    }
    case FILTER_MARKER_INVALID:
      note(f, "Invalid extra metadata marker type reported.");
      break;
    default:
      // A plug-in's unknown answer is dropped like any other that does
      // not fit; the bytes pass unfiltered.
      note(f, "Unknown extra metadata marker type reported.");
      break;
  }
  // At equal offsets the shorter entry comes first, so a boundary precedes the range that starts
  // there. The range then stays last in the array, where append can extend it with the next
  // header's meta-data.
  std::sort(batch.begin(), batch.end(), [](const bp_filter_location& x, const bp_filter_location& y) {
    return x.offset != y.offset ? x.offset < y.offset : x.length < y.length;
  });
  for (const auto& l : batch) append(locations, l.kind, l.filter_type, l.offset, l.length, l.format_version);
  // Extra markers the plug-in may offer one by one.
  for (uint32_t i = 0; i < kMaxAdditional; ++i) {
    bfst_filter_marker m{};
    if (reg(f->current)->operations.next_marker(f->instance, f->log, &f->shared, static_cast<uint64_t>(a), nullptr,
                                                &m) != 0)
      break;
    // These markers are not carried over: one that does not lie wholly between the header start
    // and the buffer's end stops the loop. A negative offset still works, as the unsigned
    // subtraction wraps: length 4096 and offset -100 leave 4196 bytes.
    if (m.offset < a || m.offset > static_cast<int64_t>(length) ||
        m.length > length - static_cast<uint64_t>(m.offset))
      break;
    const uint32_t kind = m.type == FILTER_MARKER_META_DATA || m.type == FILTER_MARKER_EXTRA_META_DATA
                              ? BP_FILTER_LOCATION_META_DATA
                              : m.type == FILTER_MARKER_BOUNDARY ? BP_FILTER_LOCATION_BOUNDARY
                                                                 : BP_FILTER_LOCATION_OTHER;
    append(locations, kind, type, m.offset, m.length, version);
  }
}

// Reports what earlier headers said about this buffer.
void report_carry(bp_filter* f, uint64_t length, bv_array* locations) {
  Carry pending;
  // The list is emptied before the loop because report pushes whatever reaches past this buffer
  // back onto f->carry, which must not change while it is being walked.
  pending.swap(*f->carry);
  std::vector<bp_filter_location> batch;
  for (const Pending& p : pending) report(f, &batch, p, length);
  for (const auto& l : batch) append(locations, l.kind, l.filter_type, l.offset, l.length, l.format_version);
}

struct Candidate {
  bool found;
  int64_t start;  // header start
};

// The first match of `scanner` at or after `at`: from the matches found
// ahead when they are this scanner's, else searched.
bool next_match(const bp_filter* f, const bv_scanner* scanner, const uint8_t* buffer, uint64_t length, uint64_t at,
                bv_scanner_match* m) {
  // The matches found ahead belong to the scanner for all plug-ins, so a directed driver, which
  // uses its own plug-in's scanner, normally searches the buffer itself.
  if (f->ahead == nullptr || scanner != bp_filter_scanner_all())
    return bv_scanner_find_one(scanner, buffer, length, at, m);
  // The binary search relies on the matches being sorted by position. With matches at 10, 40 and
  // 90, asking from 41 gives the one at 90.
  const bv_scanner_match* end = f->ahead + f->ahead_count;
  const bv_scanner_match* e =
      std::lower_bound(f->ahead, end, at, [](const bv_scanner_match& x, uint64_t p) { return x.position < p; });
  if (e == end) return false;
  *m = *e;
  return true;
}

// Looks for an acceptable header start in [pos, limit): a magic whose
// plug-in is enabled and places the header start at or before it, within
// this buffer.
Candidate find_header(bp_filter* f, const uint8_t* buffer, uint64_t length, uint64_t pos, uint64_t limit) {
  const bool detect = f->directed < 0;
  const bv_scanner* scanner = detect ? bp_filter_scanner_all() : bp_filter_scanner_of(static_cast<uint64_t>(f->directed));
  if (scanner == nullptr) return {false, 0};
  bv_scanner_match m{};
  // Each refused match moves the search on by one byte only, so a magic overlapping the refused
  // one is still tried.
  for (uint64_t at = pos; at < limit && next_match(f, scanner, buffer, length, at, &m); at = m.position + 1) {
    // The search itself runs to the buffer's end, so a match may lie past the scan window; it is
    // left for a later window.
    if (m.position >= limit) break;
    const int64_t index = detect ? static_cast<int64_t>(bp_filter_scanner_registration(m.needle)) : f->directed;
    if (detect) {
      // The mask is consulted only here, so it affects neither a directed driver nor a stream
      // already being followed.
      if (!bp_filter_mask_test(f->mask, reg(index)->id)) continue;
      // An instance kept after a lost stream is used again when the same plug-in's magic turns up;
      // for another plug-in, create_instance destroys it first.
      if (!(f->current == index && f->instance != nullptr) && !create_instance(f, index)) continue;
    } else if (f->instance == nullptr && !create_instance(f, index)) {
      if (f->log != nullptr)
        log_print(f->log, LOG_DEBUG, __FILE__, __func__, __LINE__,
                  "Failed to set persistent filter \"%s\". Switching filter mode to auto detect.", reg(index)->name);
      // The switch to detection is permanent for this driver. The call below repeats the search
      // from pos with the scanner for all plug-ins, and cannot come back here because directed is
      // now negative.
      f->directed = -1;
      return find_header(f, buffer, length, pos, limit);
    }
    const int64_t back =
        reg(index)->operations.marker_offset(f->instance, f->log, &f->shared, m.position, buffer, length);
    // With the magic at 357 and an answer of 257, the header starts at 100. An answer above 357
    // would put the start before this buffer, whose bytes are no longer at hand, so the match is
    // passed over.
    if (back < 0 || static_cast<uint64_t>(back) > m.position) {
      if (detect) {
        destroy_instance(f);
        f->current = -1;
      }
      continue;
    }
    f->magic_offset = back;
    return {true, static_cast<int64_t>(m.position) - back};
  }
  return {false, 0};
}

}  // namespace

// The driver starts out of a stream, in detection unless filter_type is registered, and with every
// filter enabled. It keeps its own copy of the options but only the pointer to the log, which must
// therefore outlive it.
bp_filter* bp_filter_create(const char* options, uint64_t options_length, uint32_t filter_type, uint64_t scan_window,
                            uint64_t skip_length, bv_log* log) {
  auto* f = static_cast<bp_filter*>(mem_alloc(sizeof(bp_filter)));
  std::memset(static_cast<void*>(f), 0, sizeof *f);
  f->window = scan_window;
  f->skip_length = skip_length;
  f->directed = -1;
  f->current = -1;
  f->log = log;
  f->options = new std::string(options != nullptr ? std::string(options, options_length) : std::string());
  f->shared.owner = f;
  f->mask = ~uint64_t{0};
  f->carry = new Carry();
  f->partial_capacity = bp_filter_largest_header();
  // With a capacity of 0 one byte is still allocated, but bp_filter_scan then keeps no partial
  // header, because its size test can never pass.
  f->partial = static_cast<uint8_t*>(mem_alloc(f->partial_capacity > 0 ? f->partial_capacity : 1));
  if (filter_type != BP_FILTER_TYPE_AUTO) {
    const int64_t index = bp_filter_registrar_index_of_type(filter_type);
    if (index >= 0) {
      f->directed = index;
    } else if (filter_type != BP_FILTER_TYPE_NONE && log != nullptr) {
      log_print(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
                "Directed filter type is not registered. Filter type is set to \"auto detect\".");
    }
  }
  f->magic1 = BP_FILTER_MAGIC1;
  f->magic2 = BP_FILTER_MAGIC2;
  return f;
}

void bp_filter_check(const bp_filter* f) {
  if (f == nullptr) BV_FAIL("Filter is NULL.");
  if (f->magic1 != BP_FILTER_MAGIC1) BV_FAIL("Filter MAG1.");
  if (f->magic2 != BP_FILTER_MAGIC2) BV_FAIL("Filter MAG2.");
}

// The plug-in instance goes first, since its destroy call is handed the log and the shared block
// inside the driver. The magics are overwritten before the memory is released, so they no longer
// match those of a live driver.
void bp_filter_destroy(bp_filter* f) {
  bp_filter_check(f);
  destroy_instance(f);
  f->magic1 = BP_FILTER_DEAD1;
  f->magic2 = BP_FILTER_DEAD2;
  delete f->options;
  delete f->carry;
  mem_free(f->partial);
  mem_free(f);
}

// Takes effect at the next header search; a stream already being followed goes on even if its
// filter's bit is now clear.
void bp_filter_set_enabled_mask(bp_filter* f, uint64_t mask) {
  bp_filter_check(f);
  f->mask = mask;
}

uint64_t bp_filter_get_enabled_mask(const bp_filter* f) {
  bp_filter_check(f);
  return f->mask;
}

// The carried ranges are dropped because their offsets count from a next buffer that will not
// follow after a seek. The window and skip counters run on.
int bp_filter_reset(bp_filter* f) {
  bp_filter_check(f);
  const bool was = f->in_stream;
  leave_stream(f);
  f->carry->clear();
  return was ? 0 : 1;
}

// The matches hold positions in this one buffer, so the pointer is cleared again before returning;
// otherwise a later plain scan would search with them.
int bp_filter_scan_ahead(bp_filter* f, const uint8_t* buffer, uint64_t length, const bv_scanner_match* ahead,
                         uint64_t count, bv_array* locations) {
  bp_filter_check(f);
  f->ahead = ahead;
  f->ahead_count = count;
  const int result = bp_filter_scan(f, buffer, length, locations);
  f->ahead = nullptr;
  f->ahead_count = 0;
  return result;
}

// Each pass of the loop skips bytes, searches for a header or handles one, and pos moves forward
// until it reaches the buffer's end. On entry pos may be negative, for a header cut by the
// previous buffer, or already past the end, when the next header lies further on.
int bp_filter_scan(bp_filter* f, const uint8_t* buffer, uint64_t length, bv_array* locations) {
  bp_filter_check(f);
  if (locations == nullptr) BV_FAIL("NULL locations array.");
  // The limit leaves room in signed 64-bit offsets: a position below 2^62 plus at most 2^62 still
  // fits.
  if (length >= (uint64_t{1} << 62)) BV_FAIL("Data buffer exceeds maximum filter buffer length.");
  // This return and the next come before report_carry, so an empty buffer loses neither the
  // carried ranges nor the place in the stream.
  if (bp_filter_registrar_count() == 0 || buffer == nullptr || length == 0) return BP_FILTER_NOTHING;
  if (f->window == 0) return BP_FILTER_WINDOW_DONE;
  report_carry(f, length, locations);
  const auto end = static_cast<int64_t>(length);
  int64_t pos = f->in_stream ? f->next : 0;
  bool window_done = false;
  while (pos < end) {
    int64_t h;
    if (!f->in_stream) {
      if (f->skipping) {
        // With skip length 5000 and 4096 bytes left here, this buffer is passed whole and the next
        // one gives up its first 904 bytes before a new window opens.
        const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(end - pos), f->skip_length - f->skipped);
        pos += static_cast<int64_t>(n);
        f->skipped += n;
        if (f->skipped >= f->skip_length) {
          f->skipping = false;
          f->skipped = 0;
          f->scanned = 0;
        }
        window_done = true;
        continue;
      }
      const uint64_t room = f->window - f->scanned;
      // With window 1000 and 300 bytes already searched, a buffer of 4096 is searched only up to
      // 700. Capping room at 2^62 keeps the conversion and the sum within a signed 64-bit value.
      const auto limit = static_cast<uint64_t>(std::min<int64_t>(end, pos + static_cast<int64_t>(std::min<uint64_t>(room, uint64_t{1} << 62))));
      Candidate c = find_header(f, buffer, length, static_cast<uint64_t>(pos), limit);
      if (!c.found) {
        f->scanned += limit - static_cast<uint64_t>(pos);
        pos = static_cast<int64_t>(limit);
        if (f->scanned >= f->window) {
          f->skipping = f->skip_length > 0;
          // Without a skip length the next window opens at once and the search goes on in the same
          // buffer, though the result still says that a window ended.
          if (!f->skipping) f->scanned = 0;
          window_done = true;
        }
        continue;
      }
      h = c.start;
    } else {
      h = pos;
    }
    // The header's bytes: from this buffer, or from the partial-header
    // buffer when it began in the previous one.
    const bp_filter_registration* r = reg(f->current);
    const uint8_t* bytes;
    uint64_t available;
    if (h < 0) {
      // The plug-in must see the header's bytes without a gap, so the kept bytes have to reach
      // back exactly to its start.
      if (static_cast<uint64_t>(-h) != f->partial_kept) {
        note(f, "Inconsistent offset found.");
        leave_stream(f);
        pos = 0;
        continue;
      }
      // If 100 bytes of a header were kept, this buffer's bytes are copied in behind them, as many
      // as the capacity allows, and the plug-in sees the header in one piece.
      const uint64_t more = std::min<uint64_t>(length, f->partial_capacity - f->partial_kept);
      std::memcpy(f->partial + f->partial_kept, buffer, more);
      bytes = f->partial;
      available = f->partial_kept + more;
    } else {
      bytes = buffer + h;
      available = length - static_cast<uint64_t>(h);
    }
    // Cleared before every call, so a field the plug-in leaves unset reads as zero, which
    // location_report takes as no boundary and no marker.
    f->header = bfst_filter_result{};
    ++f->processed;
    // A refusal gives up the rest of this buffer; the search starts again with the next one.
    if (r->operations.scan(f->instance, f->log, &f->header, &f->shared, h, bytes, available) != 0) {
      leave_stream(f);
      pos = end;
      break;
    }
    f->scanned = 0;
    uint32_t state = f->header.status;
    if (state != FILTER_HEADER_META_DATA && state != FILTER_HEADER_DATA && state != FILTER_HEADER_PARTIAL &&
        state != FILTER_HEADER_NONE) {
      note(f, "Invalid header code reported");
      state = FILTER_HEADER_NONE;
    } else if (state == FILTER_HEADER_META_DATA && f->header.header_length == 0) {
      note(f, "Zero length metadata found");
      state = FILTER_HEADER_NONE;
    }
    if (state == FILTER_HEADER_PARTIAL) {
      const uint64_t from = h < 0 ? 0 : static_cast<uint64_t>(h);
      const uint64_t here = length - from;
      // A plug-in still asking for more once the bytes would fill the buffer for the largest
      // header is treated as lost. For a header at 900 in a buffer of 1000, 100 bytes are kept and
      // reported as a partial location.
      if (f->partial_kept + here < f->partial_capacity) {
        std::memcpy(f->partial + f->partial_kept, buffer + from, here);
        f->partial_kept += here;
        ++f->partials;
        append(locations, BP_FILTER_LOCATION_PARTIAL, r->id, h, static_cast<uint64_t>(end - h), r->region_class);
        f->in_stream = true;
        f->next = h;
        pos = end;
        break;
      }
      state = FILTER_HEADER_NONE;
    }
    if (state == FILTER_HEADER_META_DATA || state == FILTER_HEADER_DATA) {
      // The next header must lie past the meta-data, or at least one byte on for a data header, so
      // each accepted header moves pos forward.
      const uint64_t least = state == FILTER_HEADER_META_DATA ? f->header.header_length : 1;
      if (f->header.next_offset < h || static_cast<uint64_t>(f->header.next_offset - h) < least ||
          f->header.next_offset - h > (int64_t{1} << 62)) {
        note(f, "Meta-data is out of order.");
        state = FILTER_HEADER_NONE;
      } else {
        if (state == FILTER_HEADER_DATA) ++f->data_headers;
        f->header.status = state;
        location_report(f, h, length, locations);
        f->partial_kept = 0;
        f->in_stream = true;
        // May lie beyond this buffer, which ends the loop; next then keeps the distance that
        // remains.
        pos = f->header.next_offset;
        f->header = bfst_filter_result{};
        continue;
      }
    }
    // Lost: out of the stream, searching on after the magic.
    ++f->lost;
    const int64_t previous = pos;
    // Once any meta-data header has been accepted in the driver's life, the instance is kept for a
    // later magic of the same plug-in. Before that, a detected match counts as a false one and its
    // instance is destroyed.
    const bool counted = f->meta_headers > 0;
    f->in_stream = false;
    f->partial_kept = 0;
    f->header = bfst_filter_result{};
    if (!counted && f->directed < 0) {
      destroy_instance(f);
      f->current = -1;
    }
    // With the header at 100 and its magic 257 bytes in, the search goes on at 358, so the same
    // magic is not found again. For a header begun in the previous buffer the sum can be negative
    // and is raised to 0.
    pos = std::max<int64_t>(h + f->magic_offset + 1, 0);
    if (pos <= previous) {
      note(f, "Inconsistent offset found.");
      pos = previous + 1;
    }
  }
  if (f->in_stream) {
    // The plug-in is given the length of the buffer just finished, while the driver moves its own
    // next offset back by the same amount below.
    if (reg(f->current)->operations.shift(f->instance, f->log, &f->shared, length) != 0) {
      leave_stream(f);
      return window_done ? BP_FILTER_WINDOW_DONE : BP_FILTER_SCANNED;
    }
    // A next header at 5000 in a buffer of 4096 becomes 904 in the following one.
    f->next = (pos < end ? end : pos) - end;
    if (f->partial_kept > 0) f->next = -static_cast<int64_t>(f->partial_kept);
    return BP_FILTER_IN_STREAM;
  }
  f->next = 0;
  return window_done ? BP_FILTER_WINDOW_DONE : BP_FILTER_SCANNED;
}

// ---- Options and masks ----

error_stack* bp_filter_parse_options(const char* text, uint64_t* mask) {
  // All bits set means every filter enabled, which is what the caller gets if the parser leaves
  // the value alone. The mask is written even when an error is returned.
  int64_t value = -1;
  error_stack* es = bp_filter_options_parse(text, &value);
  *mask = static_cast<uint64_t>(value);
  return es;
}

void bp_filter_options_to_text(uint64_t mask, char* text, uint64_t capacity) {
  const std::string s = bp_filter_options_text(static_cast<int64_t>(mask));
  if (capacity == 0) return;
  // Text that does not fit is cut and still ends in a zero byte: capacity 8 keeps 7 characters.
  // With capacity 0 nothing is written.
  const size_t n = std::min<size_t>(s.size(), capacity - 1);
  std::memcpy(text, s.data(), n);
  text[n] = '\0';
}

// Taking the type modulo 64 keeps the shift defined, since shifting by 64 or more is not. Type 70
// therefore shares bit 6 with type 6.
void bp_filter_mask_set(uint64_t* mask, uint32_t type) { *mask |= uint64_t{1} << (type & 63); }
void bp_filter_mask_clear(uint64_t* mask, uint32_t type) { *mask &= ~(uint64_t{1} << (type & 63)); }
bool bp_filter_mask_test(uint64_t mask, uint32_t type) { return ((mask >> (type & 63)) & 1) != 0; }
void bp_filter_mask_set_all(uint64_t* mask) { *mask = ~uint64_t{0}; }

void bp_filter_mask_clear_real(uint64_t* mask) {
  for (uint64_t i = 0; i < bp_filter_registrar_count(); ++i)
    if (bp_filter_is_real(bp_filter_registrar_get(i)->name)) bp_filter_mask_clear(mask, bp_filter_registrar_get(i)->id);
}

// ---- The master filter's view ----

namespace {

void* ops_create(const char* name, uint32_t filter_type, int32_t scan_window, uint64_t skip_length, const void*,
                 uint64_t, void* context) {
  // A negative window becomes 4294967295 bytes, while 0 is passed on and switches scanning off.
  const uint64_t window = scan_window < 0 ? 0xFFFFFFFFu : static_cast<uint64_t>(scan_window);
  // The text received as name is handed on as the plug-ins' option text, and context serves as the
  // log.
  return bp_filter_create(name, name != nullptr ? std::strlen(name) : 0, filter_type, window, skip_length,
                          static_cast<bv_log*>(context));
}

void ops_set_mask(void* filter, uint64_t mask) { bp_filter_set_enabled_mask(static_cast<bp_filter*>(filter), mask); }

int ops_find_next(void* filter, const void* data, uint64_t length, bv_array* locations) {
  return bp_filter_scan(static_cast<bp_filter*>(filter), static_cast<const uint8_t*>(data), length, locations);
}

int ops_find_next_ahead(void* filter, const void* data, uint64_t length, const bv_scanner_match* ahead,
                        uint64_t count, bv_array* locations) {
  return bp_filter_scan_ahead(static_cast<bp_filter*>(filter), static_cast<const uint8_t*>(data), length, ahead,
                              count, locations);
}

void ops_reset(void* filter) { (void)bp_filter_reset(static_cast<bp_filter*>(filter)); }
void ops_destroy(void* filter) { bp_filter_destroy(static_cast<bp_filter*>(filter)); }

// The entries are matched by position, so they must follow the member order of bp_data_filter_ops.
// ops_reset and ops_destroy have the same signature, and the compiler would not notice them being
// swapped.
const bp_data_filter_ops kOps = {bp_filter_module_initialise, bp_filter_module_finalise, ops_create, ops_set_mask,
                                 ops_find_next, ops_reset, ops_destroy, ops_find_next_ahead};

}  // namespace

const bp_data_filter_ops* bp_filter_data_filter_ops() { return &kOps; }
