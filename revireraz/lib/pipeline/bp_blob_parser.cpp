/*
 * Cuts the buffers of a BLOB into blocklets and, when a filter is set, lifts meta-data regions out
 * of the stream into records of their own. A parse locates the regions, packs them into blocks,
 * closes up the remaining bytes in a staging buffer and feeds those to the cutter. The caller then
 * fetches blocklets, meta-data first, until none is left; until then another parse is refused.
 * Bytes reported as not consumed must be passed again in front of the next ones. Cut marks and
 * header matches may be prepared beforehand on a crew; they save scanning and are dropped after
 * one parse.
 */
#include "revireraz/lib/pipeline/bp_blob_parser.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/blocklet_parser.h"
#include "lib_brisvane_c/blocklets.h"
#include "lib_brisvane_c/bv_crew.h"
#include "lib_brisvane_c/bv_scanner.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_filter.h"
#include "revireraz/lib/pipeline/bp_filter_registrar.h"
#include "revireraz/lib/pipeline/bp_meta_data.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_pattern_blocklet_matcher.h"

namespace {

constexpr uint64_t kHashBlockCount = 64;
// Starting capacity of the location array, in entries.
constexpr uint64_t kLocationStep = 512;
// Buffers from this size on have their cut candidates marked by the crew
// before they are cut; smaller ones are not worth waking it.
constexpr uint64_t kMarkMinimum = 256 * 1024;
// Marking goes in pieces of about this size, taken by whichever thread is
// free: helpers that wake late still find work.
constexpr uint64_t kMarkPiece = 512 * 1024;
// Gives the cutter and empty blocklets a non-null pointer when there are no bytes.
const uint8_t kNoBytes[1] = {0};
// Room for header matches found ahead: one per this many bytes of a piece
// (and a few); denser matches are searched as the parse goes.
constexpr uint64_t kHeaderMatchSpacing = 256;
constexpr uint64_t kHeaderMatchSlack = 64;

void free_block(uint8_t* block) { mem_free(block); }

}  // namespace

// Built with placement new in mem_alloc memory, so bp_blob_parser_destroy has to run the
// destructor itself before freeing. Members noted as borrowed must outlive their use here.
struct bp_blob_parser {
  uint32_t magic1 = BP_BLOB_PARSER_MAGIC1;
  bv_log* log = nullptr;
  uint64_t max_length = 0;         // L
  uint64_t min_filter_length = 0;  // 0: no forced boundaries
  uint64_t hash_width = 0;
  uint32_t hash_function = 0;
  blocklet_parser* parser = nullptr;  // borrowed
  bv_blocklets_object* cutter = nullptr;
  // Marks the cut candidates of large buffers (borrowed; none: the cutter
  // scans as it cuts).
  bv_crew* crew = nullptr;
  uint64_t* marks = nullptr;
  // Capacity of marks in 64-bit words; it does not shrink between parses.
  uint64_t marks_words = 0;
  // Marks given for the next parse (bp_blob_parser_use_marks; borrowed).
  const uint64_t* given_marks = nullptr;
  const uint8_t* given_data = nullptr;
  uint64_t given_length = 0;
  // Header matches given for the next parse (bp_blob_parser_use_headers;
  // borrowed).
  const bp_header_matches* given_headers = nullptr;
  const uint8_t* given_headers_data = nullptr;
  uint64_t given_headers_length = 0;
  const bp_pattern_blocklet_matcher* matcher = nullptr;
  bool check_data = false;
  // Index, within the cutter's current result, of the next blocklet to hand out.
  uint64_t next_index = 0;
  // Stream position just after the last byte passed in. Carried bytes lie before it.
  uint64_t stream_offset = 0;
  // Unlike stream_offset it does not go back on a seek.
  uint64_t highest_offset = 0;
  bool filtering = false;
  bp_master_filter* master = nullptr;
  // Holds the bytes left once the regions are taken out. Data blocklets point into it, so it must
  // stay untouched until the next parse.
  uint8_t* staging = nullptr;
  uint64_t staging_size = 0;
  // Meta-data blocklets of this parse and their blocks (owned).
  std::vector<bp_parsed_blocklet> pending;
  // The memory that pending blocklets point into; both are released together by drop_pending.
  std::vector<uint8_t*> blocks;
  size_t pending_next = 0;
  // Filter locations (bp_filter_location), kept across parses with
  // offsets relative to the current buffer; cursor: first one not yet
  // added into an unfiltered length.
  bv_array* locations = nullptr;
  uint64_t cursor = 0;
  bv_array* boundaries = nullptr;  // uint64_t filtered positions
  bv_signature* meta_signature = nullptr;
  // This parse.
  const uint8_t* data = nullptr;  // what the cutter cuts
  uint64_t data_length = 0;
  uint64_t cut_end = 0;           // E: buffer bytes before it are cut now
  // Counts filtered bytes, while unfiltered_position counts the same progress in buffer bytes with
  // the removed regions included. The two part as soon as a record has been made.
  uint64_t consumed_offset = 0;   // in data
  uint64_t unfiltered_position = 0;
  uint64_t total = 0;
  bool final = false;
  // True from a successful parse until bp_blob_parser_next returns false; calls that would disturb
  // a running parse test it.
  bool parsing = false;
  bool cutter_done = false;  // the last data blocklet was taken or held back
  bool meta_only_done = false;
  uint64_t handed_out_count = 0;
  uint64_t handed_out_data = 0;   // data blocklets handed out
  uint64_t handed_out_meta = 0;   // meta-data blocklets handed out
  uint64_t handed_out_bytes = 0;
  // Buffer bytes accounted for by blocklets handed out. The next parse shifts the kept locations
  // by this amount.
  uint64_t consumed = 0;
  // One past the stream offset of the last region recorded. A region that starts below it has been
  // recorded before.
  uint64_t meta_mark = 0;
  // Type of the first record made; later parses and seeks leave it as it is.
  uint32_t filter_type_found = BP_FILTER_TYPE_NONE;
  uint32_t magic2 = BP_BLOB_PARSER_MAGIC2;
};

// Can be used again for buffer after buffer: the arrays grow as needed and are kept.
struct bp_header_matches {
  const bv_scanner* scanner = nullptr;  // what searched (the detecting one)
  uint64_t length = 0;                  // of the buffer searched
  bool complete = false;                // every match found is in `found`
  // Each piece's matches at index * room, counts[index] of them (room + 1:
  // more than room); after the job the pieces' matches in order from 0.
  bv_scanner_match* found = nullptr;
  uint64_t found_capacity = 0;
  uint64_t* counts = nullptr;
  uint64_t counts_capacity = 0;
  uint64_t room = 0;
  uint64_t count = 0;
};

namespace {

// The pointer leads into the array, so loops that insert or remove fetch it anew on each pass.
bp_filter_location* location_at(bp_blob_parser* p, uint64_t i) {
  return static_cast<bp_filter_location*>(bv_array_element(p->locations, i));
}

uint64_t location_count(const bp_blob_parser* p) { return array_get_length(p->locations); }

void drop_pending(bp_blob_parser* p) {
  for (uint8_t* b : p->blocks) free_block(b);
  p->blocks.clear();
  p->pending.clear();
  p->pending_next = 0;
}

void warn_bad(bp_blob_parser* p, const bp_filter_location& l, const char* reason) {
  BP_LOG(p->log, LOG_DEBUG, "The %s filter returned bad metadata. No data loss occurred. %s",
         bp_filter_type_name(l.filter_type), reason);
}

// Step 2: locations kept from the last parse move to this buffer's
// coordinates; what the last parse consumed is gone with its bytes.
void shift_kept(bp_blob_parser* p, uint64_t previous_consumed) {
  // Partial entries only told the last parse where to stop, so those at the end go before the rest
  // is shifted.
  while (location_count(p) > 0 && location_at(p, location_count(p) - 1)->kind == BP_FILTER_LOCATION_PARTIAL)
    bv_array_remove(p->locations, location_count(p) - 1);
  const auto shift = static_cast<int64_t>(previous_consumed);
  int64_t last_negative = -1;
  for (uint64_t i = 0; i < location_count(p); ++i) {
    bp_filter_location* l = location_at(p, i);
    // With 300 bytes consumed, a location at 500 moves to 200 and one at 100 to -200. The second
    // began in bytes that are gone and is removed below.
    l->offset -= shift;
    if (l->offset < 0) last_negative = static_cast<int64_t>(i);
  }
  if (last_negative >= 0) bv_array_remove_range(p->locations, 0, static_cast<uint64_t>(last_negative) + 1);
}

// Step 4: drop what cannot be right, with a warning each.
void validate(bp_blob_parser* p) {
  // Points to a copy, since removing entries can move the array. Only accepted entries become the
  // previous one, so a bad entry does not condemn its successors.
  const bp_filter_location* previous = nullptr;
  bp_filter_location kept_previous{};
  for (uint64_t i = 0; i < location_count(p);) {
    const bp_filter_location l = *location_at(p, i);
    const char* reason = nullptr;
    // An offset equal to the total is allowed: it lies at the end of the buffer, not outside it.
    if (l.offset > static_cast<int64_t>(p->total))
      reason = "Metadata offset is out of bounds.";
    else if (l.kind == BP_FILTER_LOCATION_META_DATA && l.length == 0)
      reason = "Zero length metadata block found.";
    else if (l.offset < 0)
      reason = "Metadata offset is negative.";
    else if (previous != nullptr && l.offset < previous->offset)
      reason = "Metadata is out of order.";
    else if (previous != nullptr && static_cast<uint64_t>(l.offset) < previous->offset + previous->length)
      reason = "Metadata overlaps.";
    else if (l.kind > BP_FILTER_LOCATION_PARTIAL)
      reason = "Unknown metadata kind.";
    if (reason != nullptr) {
      warn_bad(p, l, reason);
      // i stays put, because the next entry has moved into this place.
      bv_array_remove(p->locations, i);
      continue;
    }
    kept_previous = l;
    previous = &kept_previous;
    ++i;
  }
}

// Step 5: every serialised record must fit one blocklet.
void split_regions(bp_blob_parser* p) {
  // The most region bytes that fit one blocklet beside the record header.
  const uint64_t piece = p->max_length - BP_BLOB_PARSER_RECORD_HEADER;
  for (uint64_t i = 0; i < location_count(p); ++i) {
    bp_filter_location l = *location_at(p, i);
    if (l.kind != BP_FILTER_LOCATION_META_DATA || l.length <= piece) continue;
    location_at(p, i)->length = piece;
    l.offset += static_cast<int64_t>(piece);
    l.length -= piece;
    // The rest goes in right behind and is looked at on the next pass, so a region of 2 * piece +
    // 5 bytes ends up as piece, piece and 5.
    bv_array_insert(p->locations, i + 1, &l);
  }
}

// Step 6: where the data to cut now ends.
uint64_t choose_end(bp_blob_parser* p) {
  const uint64_t piece = p->max_length - BP_BLOB_PARSER_RECORD_HEADER;
  if (p->final) {
    // No more bytes will come, so a region that runs past the end cannot be completed. It is
    // dropped and its bytes are cut as ordinary data.
    while (location_count(p) > 0) {
      const bp_filter_location* l = location_at(p, location_count(p) - 1);
      if (static_cast<uint64_t>(l->offset) + l->length <= p->total) break;
      bv_array_remove(p->locations, location_count(p) - 1);
    }
    return p->total;
  }
  for (uint64_t i = 0; i < location_count(p); ++i) {
    const bp_filter_location* l = location_at(p, i);
    const auto offset = static_cast<uint64_t>(l->offset);
    // An unfinished region is waited for only while its bytes so far would still fit one record; a
    // longer one does not stop the cut.
    if (l->kind == BP_FILTER_LOCATION_PARTIAL && p->total - offset <= piece) return offset;
    // With 1000 bytes and a region of 200 at 900, cutting stops at 900 and the region is left for
    // the next parse.
    if (l->kind == BP_FILTER_LOCATION_META_DATA && offset + l->length > p->total) return offset;
  }
  return p->total;
}

// Needs cut_end, so it is meaningful only after choose_end. Making records, closing up the data,
// moving boundaries and extending spans all use this one test, so they agree on which bytes were
// taken out.
bool made_into_record(const bp_blob_parser* p, const bp_filter_location& l) {
  return l.kind == BP_FILTER_LOCATION_META_DATA && static_cast<uint64_t>(l.offset) + l.length <= p->cut_end;
}

void close_block(bp_blob_parser* p, uint8_t* block, uint64_t used, uint64_t input) {
  bp_parsed_blocklet b{};
  signature_reset(p->meta_signature);
  signature_update(p->meta_signature, block, used);
  // The unfiltered length is 0: the region's bytes are accounted for by the data blocklet before
  // it, or by next_meta_only, and would otherwise be counted twice.
  bp_parsed_blocklet_set(&b, block, used, 0, input, 0, BP_PARSED_BLOCKLET_META_DATA, 0, 0,
                         signature_result(p->meta_signature), p->hash_width);
  p->pending.push_back(b);
}

// Steps 7 and 9: records of the regions before E, packed into blocks of
// the maximum blocklet length. Returns how many were made.
uint64_t make_records(bp_blob_parser* p, const uint8_t* buffer, uint64_t buffer_start) {
  uint64_t made = 0;
  uint8_t* block = nullptr;
  uint64_t used = 0;
  uint64_t input = 0;
  uint64_t last = 0;
  for (uint64_t i = 0; i < location_count(p); ++i) {
    const bp_filter_location l = *location_at(p, i);
    if (!made_into_record(p, l)) continue;
    const uint64_t stream_offset = buffer_start + static_cast<uint64_t>(l.offset);
    // Carried bytes can hold a region that an earlier parse already recorded. It is recorded
    // again, but marked as a repeat and left out of the input length.
    const bool repeat = stream_offset < p->meta_mark;
    bp_meta_data md;
    bp_meta_data_initialise(&md, static_cast<uint8_t>(l.filter_type), l.format_version, repeat, stream_offset,
                            buffer + l.offset, l.length);
    const uint64_t size = l.length + BP_BLOB_PARSER_RECORD_HEADER;
    // split_regions has limited each region, so a record that does not fit the rest of this block
    // does fit an empty one.
    if (block != nullptr && used + size > p->max_length) {
      close_block(p, block, used, input);
      block = nullptr;
    }
    if (block == nullptr) {
      block = static_cast<uint8_t*>(mem_alloc(p->max_length));
      p->blocks.push_back(block);
      used = 0;
      input = 0;
    }
    bp_meta_data_serialise(&md, block + used, size);
    bp_meta_data_finalise(&md);
    used += size;
    if (!repeat) input += l.length;
    if (p->filter_type_found == BP_FILTER_TYPE_NONE) p->filter_type_found = l.filter_type;
    last = stream_offset;
    ++made;
  }
  if (block != nullptr) close_block(p, block, used, input);
  // Raised once per parse: records made again from carried bytes come
  // first and must not lower the mark for the new ones after them.
  if (made > 0) p->meta_mark = std::max(p->meta_mark, last + 1);
  return made;
}

// Shared by the threads of one job. Each piece writes its own words of marks, its own stretch of
// matches and its own count, so no lock is needed.
struct mark_job {
  const blocklet_parser* parser;
  const uint8_t* data;
  uint64_t length;
  uint64_t chunk;  // a multiple of 64
  uint64_t* marks;  // none: not marked
  bp_header_matches* headers;  // none: not searched
};

void mark_piece(void* argument, uint64_t index) {
  const auto* j = static_cast<const mark_job*>(argument);
  // chunk is rounded up, so the last pieces may start beyond the buffer; clipping leaves them
  // empty.
  const uint64_t begin = std::min(index * j->chunk, j->length);
  const uint64_t end = std::min(begin + j->chunk, j->length);
  if (j->headers != nullptr) {
    bp_header_matches* h = j->headers;
    // The search gets the whole buffer besides the piece's own bounds, so a match can be counted
    // where it starts even if it runs on into the next piece.
    h->counts[index] = begin < end ? bv_scanner_find_starts(h->scanner, j->data, j->length, begin, end,
                                                            h->found + index * h->room, h->room)
                                   : 0;
  }
  if (begin >= end || j->marks == nullptr) return;  // its last word belongs to the piece before
  const uint64_t first_word = begin / 64;
  const uint64_t end_word = (end + 63) / 64;
  // The words may hold marks of an earlier buffer or fresh memory, so they are cleared before
  // marking.
  std::memset(j->marks + first_word, 0, (end_word - first_word) * sizeof(uint64_t));
  bv_blocklet_parser_mark_candidates(j->parser, j->data, std::max<uint64_t>(begin, 16), end, j->marks);
}

// Hands a buffer to the cutter, its scans answered from marks: given ones
// (bp_blob_parser_use_marks), or, with a crew, ones made on it now. Marks
// that do not cover what a scan tests are not used, so the cuts are the
// same. The cutter cuts on this thread (no background parser), so the marks
// can go right after.
void feed(bp_blob_parser* p, const uint8_t* data, uint64_t length, bv_array* boundaries, uint64_t distance) {
  const bool mark = p->crew != nullptr && length >= kMarkMinimum && bv_blocklet_parser_can_mark(p->parser);
  if (mark) {
    const uint64_t words = bp_blob_parser_mark_words(length);
    // The old marks are not needed, so the array is replaced and not resized. When that fails,
    // given marks are used if there are any, or none.
    if (p->marks_words < words) {
      if (p->marks != nullptr) mem_free(p->marks);
      p->marks = static_cast<uint64_t*>(mem_try_alloc(words * sizeof(uint64_t)));
      p->marks_words = p->marks != nullptr ? words : 0;
    }
  }
  bool marked = false;
  if (mark && p->marks != nullptr) {
    bv_blocklet_parser_prepare(p->parser);
    bp_blob_parser_mark(p->crew, p->parser, data, length, p->marks);
    bv_blocklet_parser_use_candidates(p->parser, data, length, p->marks);
    marked = true;
  } else if (p->given_marks != nullptr) {
    bv_blocklet_parser_use_candidates(p->parser, p->given_data, p->given_length, p->given_marks);
    marked = true;
  }
  // Forgotten even when the crew's marks were used instead, because they belong to this buffer.
  p->given_marks = nullptr;
  blocklets_feed(p->cutter, length > 0 ? data : kNoBytes, length, boundaries, distance);
  // Withdrawn at once: the next buffer may lie at the same address with other bytes in it.
  if (marked) bv_blocklet_parser_use_candidates(p->parser, nullptr, 0, nullptr);
}

// Runs the steps in a fixed order. Old locations are shifted before new ones are appended, bad
// ones go before long ones are split, and the end is chosen before records are made, since that
// decides which regions become records.
error_stack* parse_filtered(bp_blob_parser* p, const uint8_t* buffer, uint64_t carried, uint64_t added,
                            uint64_t previous_consumed) {
  // Stream offset of the buffer's first byte: at stream offset 1000 with 200 bytes carried it is
  // 800.
  const uint64_t buffer_start = p->stream_offset - carried;
  bv_array_clear(p->boundaries);
  p->cursor = 0;
  shift_kept(p, previous_consumed);
  const uint64_t first_new = location_count(p);
  // Header matches found ahead serve only the bytes they were found in.
  const bp_header_matches* h = p->given_headers;
  const bool ahead = h != nullptr && h->complete && p->given_headers_data == buffer + carried &&
                     p->given_headers_length == added && h->length == added && h->scanner == bp_filter_scanner_all();
  if (added > 0)
    (void)bp_master_filter_find_next_ahead(p->master, buffer + carried, added, ahead ? h->found : nullptr,
                                           ahead ? h->count : 0, p->locations);
  // The filters saw only the added bytes, so their offsets are moved up by the carried ones in
  // front.
  for (uint64_t i = first_new; i < location_count(p); ++i) location_at(p, i)->offset += static_cast<int64_t>(carried);
  validate(p);
  split_regions(p);
  p->cut_end = choose_end(p);
  const uint64_t records = make_records(p, buffer, buffer_start);
  // Nothing was taken out, so the cutter can read the caller's buffer directly without a copy.
  if (records == 0) {
    p->data = buffer;
    p->data_length = p->cut_end;
  } else {
    // The filtered bytes cannot outnumber the bytes of the buffer, so total is room enough.
    if (p->staging_size < p->total) {
      // Grown without waiting for memory: a store can fail, not stall.
      void* grown = p->staging;
      const bool ok = grown != nullptr ? mem_try_realloc(&grown, p->total)
                                       : (grown = mem_try_alloc(p->total)) != nullptr;
      if (!ok) {
        drop_pending(p);
        error_stack* es = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Internal reference #352048DF.");
        errstack_add(es, "Unable to allocate %lu bytes for filtered data.", static_cast<unsigned long>(p->total));
        return es;
      }
      p->staging = static_cast<uint8_t*>(grown);
      p->staging_size = p->total;
    }
    uint64_t from = 0;
    uint64_t filtered = 0;
    // Copies what lies between the regions. With 1000 bytes and a region of 100 at 300, it moves
    // 300 bytes here and the remaining 600 after the loop, 900 in all.
    for (uint64_t i = 0; i < location_count(p); ++i) {
      const bp_filter_location l = *location_at(p, i);
      if (!made_into_record(p, l)) continue;
      const auto offset = static_cast<uint64_t>(l.offset);
      std::memcpy(p->staging + filtered, buffer + from, offset - from);
      filtered += offset - from;
      from = offset + l.length;
    }
    std::memcpy(p->staging + filtered, buffer + from, p->cut_end - from);
    filtered += p->cut_end - from;
    p->data = p->staging;
    p->data_length = filtered;
  }
  if (p->min_filter_length != 0) {
    uint64_t removed = 0;
    for (uint64_t i = 0; i < location_count(p); ++i) {
      const bp_filter_location l = *location_at(p, i);
      if (made_into_record(p, l)) {
        removed += l.length;
        continue;
      }
      if (l.kind != BP_FILTER_LOCATION_BOUNDARY) continue;
      // Boundaries are given in buffer positions, the cutter counts filtered ones: behind a
      // removed region of 100 bytes, 500 becomes 400.
      const uint64_t position = static_cast<uint64_t>(l.offset) - removed;
      // The data starts and ends at these places anyway, so a forced boundary there adds nothing.
      if (position == 0 || position >= p->data_length) continue;
      const uint64_t n = array_get_length(p->boundaries);
      // Boundaries at the two ends of a removed region fall on the same filtered position; one
      // entry is enough.
      if (n > 0 && *static_cast<uint64_t*>(bv_array_element(p->boundaries, n - 1)) == position) continue;
      bv_array_append(p->boundaries, &position);
    }
  }
  const bool forced = array_get_length(p->boundaries) > 0;
  feed(p, p->data, p->data_length, forced ? p->boundaries : nullptr, forced ? p->min_filter_length : 1);
  return nullptr;
}

// The regions that a data blocklet ending at span_end stands for as well:
// the records made in this parse that start no later than its (growing)
// end. Returns the new span end and the cursor after them.
uint64_t extend_span(bp_blob_parser* p, uint64_t span_end, uint64_t* cursor) {
  // A blocklet ending at 300 with regions at 300 + 100 and 400 + 50 grows to 400, which reaches
  // the second region, and then to 450.
  uint64_t c = *cursor;
  while (c < location_count(p)) {
    const bp_filter_location l = *location_at(p, c);
    if (static_cast<uint64_t>(l.offset) > span_end) break;
    if (l.kind == BP_FILTER_LOCATION_META_DATA) {
      // This region was left for a later parse, so its bytes must not be claimed now.
      if (!made_into_record(p, l)) break;
      span_end += l.length;
    }
    // Boundaries and partial entries are stepped over without adding length.
    ++c;
  }
  *cursor = c;
  return span_end;
}

// Longest unfiltered span that may still be held back: with a maximum length of 100 it is 181.
uint64_t hand_out_limit(const bp_blob_parser* p) {
  return p->max_length < 20 ? p->max_length : 2 * p->max_length - 19;
}

bool next_data(bp_blob_parser* p, bp_parsed_blocklet* out) {
  // Once the cutter has run out or a blocklet was held back, the flag keeps later calls from
  // trying again.
  if (p->cutter_done || !blocklets_wait_parsed(p->cutter, p->next_index)) {
    p->cutter_done = true;
    return false;
  }
  uint64_t length = 0;
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH];
  blocklets_get(p->cutter, p->next_index, &length, hash);
  uint64_t span_end = p->unfiltered_position + length;
  // Worked on as a copy, because a blocklet that is held back must leave the parser's cursor where
  // it was.
  uint64_t cursor = p->cursor;
  if (p->filtering) span_end = extend_span(p, span_end, &cursor);
  const uint64_t unfiltered = span_end - p->unfiltered_position;
  if (unfiltered == 0) BV_FAIL("Attempted to create zero unfiltered length blocklet.");
  // The last blocklet may have ended only because the buffer did, and more bytes could move its
  // cut. It goes out if another follows, if this is the final parse, or if it is too long to
  // carry.
  const bool hand_out =
      blocklets_wait_parsed(p->cutter, p->next_index + 1) || p->final || unfiltered > hand_out_limit(p);
  if (!hand_out) {
    // Held back: its bytes come again, with the next write's, as carried.
    p->cutter_done = true;
    return false;
  }
  // Points into the caller's buffer or into staging, so that memory must outlive the use of the
  // blocklet.
  const uint8_t* data = p->data + p->consumed_offset;
  uint32_t flags = p->filtering ? 0 : BP_PARSED_BLOCKLET_SKIPPED_FILTER;
  uint32_t pattern = 0;
  if (p->matcher != nullptr &&
      bp_pattern_blocklet_matcher_match(p->matcher, hash, p->hash_width, data, length, p->check_data, &pattern))
    flags |= BP_PARSED_BLOCKLET_PATTERN;
  else
    pattern = 0;
  bp_parsed_blocklet_set(out, data, length, 0, length, unfiltered, flags, 0, pattern, hash, p->hash_width);
  // The data position moves by the filtered length, the buffer position by the whole span
  // including its regions.
  p->consumed_offset += length;
  p->unfiltered_position = span_end;
  p->cursor = cursor;
  ++p->next_index;
  p->consumed += unfiltered;
  p->handed_out_bytes += length;
  ++p->handed_out_count;
  ++p->handed_out_data;
  return true;
}

// A parse of nothing but meta-data still has to account for its bytes:
// one empty pattern blocklet stands for the regions at the cursor.
bool next_meta_only(bp_blob_parser* p, bp_parsed_blocklet* out) {
  // Applies when records went out and no data blocklet did, and at most once per parse. It also
  // covers a parse whose only data blocklet was held back.
  if (!p->filtering || p->meta_only_done || p->handed_out_meta == 0 || p->handed_out_data != 0) return false;
  p->meta_only_done = true;
  uint64_t c = p->cursor;
  uint64_t end = p->unfiltered_position;
  while (c < location_count(p)) {
    const bp_filter_location l = *location_at(p, c);
    if (static_cast<uint64_t>(l.offset) > end) break;
    if (l.kind == BP_FILTER_LOCATION_META_DATA) {
      // Only regions that follow each other without a break count; data in between still has to
      // come back as carried bytes.
      if (!made_into_record(p, l) || static_cast<uint64_t>(l.offset) != end) break;
      end += l.length;
    }
    ++c;
  }
  const uint64_t amount = end - p->unfiltered_position;
  // Held back data stands before the first region, so there is nothing to account for yet.
  if (amount == 0) return false;
  uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH];
  // Reset and read without an update in between, which gives the hash of no bytes, matching the
  // blocklet's length of 0.
  signature_reset(p->meta_signature);
  std::memcpy(hash, signature_result(p->meta_signature), p->hash_width);
  bp_parsed_blocklet_set(out, p->data != nullptr ? p->data : kNoBytes, 0, 0, 0, amount, BP_PARSED_BLOCKLET_PATTERN,
                         0, 0, hash, p->hash_width);
  p->cursor = c;
  p->unfiltered_position = end;
  p->consumed += amount;
  ++p->handed_out_count;
  return true;
}

}  // namespace

void bp_blob_parser_check(const bp_blob_parser* p) {
  if (p == nullptr) BV_FAIL("NULL.");
  if (p->magic1 != BP_BLOB_PARSER_MAGIC1) BV_FAIL("Mag1.");
  if (p->magic2 != BP_BLOB_PARSER_MAGIC2) BV_FAIL("Mag2.");
}

error_stack* bp_blob_parser_create(const bp_settings_t* settings, blocklet_parser* parser,
                                   const bp_pattern_blocklet_matcher* matcher, bool check_data, bv_log* log,
                                   uint32_t filter_type, const char* options, bp_blob_parser** out) {
  // The caller's pointer has to start out null, so a parser already stored there cannot be
  // overwritten.
  if (out == nullptr || *out != nullptr) BV_FAIL("BLOB parser out argument must be empty.");
  bv_blocklet_parser_check(parser);
  auto* p = new (mem_alloc(sizeof(bp_blob_parser))) bp_blob_parser();
  p->log = log;
  p->parser = parser;
  p->max_length = static_cast<uint64_t>(bp_settings_get_int(settings, 4));
  p->min_filter_length = static_cast<uint64_t>(bp_settings_get_int(settings, 89));
  p->hash_function = bp_settings_get_hash_function(settings);
  p->hash_width = signature_output_size(p->hash_function);
  p->matcher = matcher;
  p->check_data = check_data;
  // Under a maximum length of 20 the filter is switched off without an error.
  // bp_blob_parser_get_carry_sizes changes its formula at the same limit.
  p->filtering = filter_type != BP_FILTER_TYPE_NONE && p->max_length >= 20;
  error_stack* es = blocklets_parse(log, parser, p->hash_function, BLOCKLETS_FPFH, kHashBlockCount, 0, &p->cutter);
  if (es != nullptr) {
    errstack_set_code(es, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
    // Destroying copes with a half-built parser, since members that are still null are skipped.
    bp_blob_parser_destroy(p);
    return es;
  }
  // These members stay null without a filter, so code that uses them has to run under
  // p->filtering.
  if (p->filtering) {
    p->master = bp_master_filter_create(settings, filter_type, options, log);
    p->locations = bv_array_create_with_capacity(sizeof(bp_filter_location), kLocationStep);
    p->boundaries = bv_array_create(sizeof(uint64_t));
    p->meta_signature = signature_create(p->hash_function);
  }
  *out = p;
  return nullptr;
}

// The new cutter is made before the old one is destroyed, so after an error the parser goes on
// with the one it had.
error_stack* bp_blob_parser_set_hash_threads(bp_blob_parser* p, uint32_t count) {
  bp_blob_parser_check(p);
  if (p->parsing) BV_FAIL("Not all previous parsed blocklets returned.");
  bv_blocklets_object* cutter = nullptr;
  error_stack* es = blocklets_parse(p->log, p->parser, p->hash_function, count > 0 ? BLOCKLETS_FPBH : BLOCKLETS_FPFH,
                                    kHashBlockCount, count, &cutter);
  if (es != nullptr) {
    errstack_set_code(es, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
    return es;
  }
  blocklets_destroy(p->cutter);
  p->cutter = cutter;
  return nullptr;
}

void bp_blob_parser_mark(bv_crew* crew, const blocklet_parser* parser, const uint8_t* data, uint64_t length,
                         uint64_t* bits) {
  bp_blob_parser_look_ahead(crew, parser, data, length, bits, nullptr);
}

// Returns null when there is no memory; bp_blob_parser_look_ahead and bp_header_matches_destroy
// both accept that null.
bp_header_matches* bp_header_matches_create() {
  void* m = mem_try_alloc(sizeof(bp_header_matches));
  return m != nullptr ? new (m) bp_header_matches() : nullptr;
}

void bp_header_matches_destroy(bp_header_matches* h) {
  if (h == nullptr) return;
  if (h->found != nullptr) mem_free(h->found);
  if (h->counts != nullptr) mem_free(h->counts);
  h->~bp_header_matches();
  mem_free(h);
}

// An incomplete search yields a null list and a count of 0, so part of a result cannot be taken
// for the whole.
bool bp_header_matches_found(const bp_header_matches* h, const bv_scanner_match** found, uint64_t* count) {
  *found = h->complete ? h->found : nullptr;
  *count = h->complete ? h->count : 0;
  return h->complete;
}

bool bp_blob_parser_filters(const bp_blob_parser* p) {
  bp_blob_parser_check(p);
  return p->filtering;
}

namespace {

// Room for `pieces` pieces of `chunk` bytes; false when there is no memory.
bool make_room(bp_header_matches* h, uint64_t pieces, uint64_t chunk) {
  // A piece of 512 KiB gets 524288 / 256 + 64 = 2112 matches.
  h->room = chunk / kHeaderMatchSpacing + kHeaderMatchSlack;
  const uint64_t need = pieces * h->room;
  if (h->found_capacity < need) {
    if (h->found != nullptr) mem_free(h->found);
    h->found = static_cast<bv_scanner_match*>(mem_try_alloc(need * sizeof(bv_scanner_match)));
    // A failed allocation sets the capacity to 0, so the next call tries again and does not trust
    // a null array.
    h->found_capacity = h->found != nullptr ? need : 0;
  }
  if (h->counts_capacity < pieces) {
    if (h->counts != nullptr) mem_free(h->counts);
    h->counts = static_cast<uint64_t*>(mem_try_alloc(pieces * sizeof(uint64_t)));
    h->counts_capacity = h->counts != nullptr ? pieces : 0;
  }
  return h->found != nullptr && h->counts != nullptr;
}

// The pieces' matches moved together, in order.
void gather_matches(bp_header_matches* h, uint64_t pieces) {
  h->count = 0;
  for (uint64_t i = 0; i < pieces; ++i) {
    // Returning here leaves complete false, and the matches gathered so far are not used.
    if (h->counts[i] > h->room) return;  // more than there was room for
    // Source and target can overlap, hence memmove. The target does not lie behind the source,
    // because each piece before filled at most its room: with 3 matches in piece 0, those of piece
    // 1 move from 2112 to 3.
    std::memmove(h->found + h->count, h->found + i * h->room, h->counts[i] * sizeof(bv_scanner_match));
    h->count += h->counts[i];
  }
  h->complete = true;
}

}  // namespace

void bp_blob_parser_look_ahead(bv_crew* crew, const blocklet_parser* parser, const uint8_t* data, uint64_t length,
                               uint64_t* bits, bp_header_matches* headers) {
  if (headers != nullptr) {
    // Cleared first, so each early return below leaves the matches marked as unusable.
    headers->complete = false;
    headers->length = length;
    headers->scanner = bp_filter_scanner_all();
  }
  if (length == 0) return;
  const uint64_t width = crew != nullptr ? bv_crew_width(crew) : 1;
  // At least one piece for each member of the crew: 3 MiB on a width of 4 gives 6 pieces.
  const uint64_t pieces = std::max<uint64_t>(width, length / kMarkPiece);
  // Rounds up to a multiple of 64, so no two pieces share a word of marks, and always above length
  // / pieces, so together they cover the buffer. 3 MiB in 6 pieces gives 524352.
  const uint64_t chunk = (length / pieces + 64) & ~uint64_t{63};
  // Without a scanner or memory the header search is given up, but marking still goes ahead.
  if (headers != nullptr && (headers->scanner == nullptr || !make_room(headers, pieces, chunk))) headers = nullptr;
  if (bits == nullptr && headers == nullptr) return;
  mark_job job{parser, data, length, chunk, bits, headers};
  if (crew != nullptr) {
    // job lives in this stack frame and the counts are read right afterwards, so the pieces have
    // to be finished when this call returns.
    bv_crew_run(crew, pieces, mark_piece, &job);
  } else {
    for (uint64_t i = 0; i < pieces; ++i) mark_piece(&job, i);
  }
  if (headers != nullptr) gather_matches(headers, pieces);
}

// Only the pointers are kept, so matches and data must last until the next parse. They are used
// there only if they were made from exactly the added bytes, at the same address and of the same
// length.
void bp_blob_parser_use_headers(bp_blob_parser* p, const uint8_t* data, uint64_t length,
                                const bp_header_matches* headers) {
  bp_blob_parser_check(p);
  if (p->parsing) BV_FAIL("Not all previous parsed blocklets returned.");
  p->given_headers = headers;
  p->given_headers_data = data;
  p->given_headers_length = length;
}

void bp_blob_parser_use_marks(bp_blob_parser* p, const uint8_t* data, uint64_t length, const uint64_t* bits) {
  bp_blob_parser_check(p);
  if (p->parsing) BV_FAIL("Not all previous parsed blocklets returned.");
  // Marks are only a shortcut, so a parser that cannot work with them ignores them and scans
  // instead.
  if (!bv_blocklet_parser_can_mark(p->parser)) return;
  p->given_marks = bits;
  p->given_data = data;
  p->given_length = length;
}

// A null crew turns marking off. With one, buffers under kMarkMinimum are still cut without it.
void bp_blob_parser_use_crew(bp_blob_parser* p, bv_crew* crew) {
  bp_blob_parser_check(p);
  if (p->parsing) BV_FAIL("Not all previous parsed blocklets returned.");
  p->crew = crew;
}

void bp_blob_parser_destroy(bp_blob_parser* p) {
  bp_blob_parser_check(p);
  if (p->cutter != nullptr) blocklets_destroy(p->cutter);
  if (p->marks != nullptr) mem_free(p->marks);
  drop_pending(p);
  if (p->master != nullptr) bp_master_filter_destroy(p->master);
  if (p->locations != nullptr) bv_array_destroy(p->locations);
  if (p->boundaries != nullptr) bv_array_destroy(p->boundaries);
  if (p->meta_signature != nullptr) signature_destroy(p->meta_signature);
  if (p->staging != nullptr) mem_free(p->staging);
  p->magic1 = BP_BLOB_PARSER_DEAD1;
  p->magic2 = BP_BLOB_PARSER_DEAD2;
  p->~bp_blob_parser();
  mem_free(p);
}

// The buffer starts with the carried bytes, those the last parse left unconsumed, followed by the
// added ones. On success the caller must fetch blocklets until false before parsing again.
error_stack* bp_blob_parser_parse(bp_blob_parser* p, const uint8_t* buffer, uint64_t carried, uint64_t added,
                                  bool final) {
  bp_blob_parser_check(p);
  if (p->parsing) BV_FAIL("Not all previous parsed blocklets returned.");
  // Saved before the reset below, because kept locations are still relative to the previous
  // buffer.
  const uint64_t previous_consumed = p->consumed;
  // Frees the blocks of the last parse, so meta-data blocklets handed out then are no longer
  // valid.
  drop_pending(p);
  blocklets_reset(p->cutter);
  p->total = carried + added;
  p->final = final;
  p->next_index = 0;
  p->consumed_offset = 0;
  p->unfiltered_position = 0;
  p->consumed = 0;
  p->handed_out_count = 0;
  p->handed_out_data = 0;
  p->handed_out_meta = 0;
  p->handed_out_bytes = 0;
  p->cutter_done = false;
  p->meta_only_done = false;
  p->cut_end = p->total;
  if (p->total > 0 && buffer == nullptr) BV_FAIL("NULL buffer.");
  if (p->filtering) {
    error_stack* es = parse_filtered(p, buffer, carried, added, previous_consumed);
    p->given_headers = nullptr;  // found for this parse's buffer only
    if (es != nullptr) {
      // After an error nothing is consumed, stream_offset has not moved and parsing stays false,
      // so no blocklets can be fetched.
      p->consumed = 0;
      p->given_marks = nullptr;  // made for this parse's buffer only
      return es;
    }
  } else {
    p->given_headers = nullptr;
    p->data = buffer;
    p->data_length = p->total;
    feed(p, buffer, p->total, nullptr, 1);
  }
  // Carried bytes were counted when they first came in, so only the added ones move the offset.
  p->stream_offset += added;
  p->highest_offset = std::max(p->highest_offset, p->stream_offset);
  p->parsing = true;
  return nullptr;
}

// Records go out before data. The false that ends the parse also clears parsing, which lets the
// next parse begin.
bool bp_blob_parser_next(bp_blob_parser* p, bp_parsed_blocklet* out) {
  bp_blob_parser_check(p);
  if (p->parsing) {
    if (p->pending_next < p->pending.size()) {
      *out = p->pending[p->pending_next++];
      ++p->handed_out_count;
      ++p->handed_out_meta;
      return true;
    }
    // The order matters: next_meta_only relies on next_data having had its turn, as it looks at
    // whether any data was handed out.
    if (next_data(p, out) || next_meta_only(p, out)) return true;
  }
  std::memset(out, 0, sizeof *out);
  p->parsing = false;
  return false;
}

// Tells how many bytes at the front of the buffer are done with. It grows with each data blocklet
// fetched, so it is final only after bp_blob_parser_next has returned false.
uint64_t bp_blob_parser_get_parsed_length(bp_blob_parser* p) {
  bp_blob_parser_check(p);
  blocklets_wait_done(p->cutter);
  if (p->consumed > p->total) BV_FAIL("Parsed too much data.");
  return p->consumed;
}

void bp_blob_parser_set_offset(bp_blob_parser* p, uint64_t offset) {
  bp_blob_parser_check(p);
  // Not a seek, so filter state and kept locations survive, as carrying on with the stream
  // requires.
  if (offset == p->stream_offset) return;
  p->stream_offset = offset;
  if (!p->filtering) return;
  // A seek: what the filters knew of the stream no longer holds.
  bp_master_filter_reset(p->master);
  bv_array_clear(p->locations);
  p->consumed = 0;
  // Regions from here on count as new, even when the seek goes back over ones already recorded.
  p->meta_mark = offset;
}

uint64_t bp_blob_parser_get_offset(const bp_blob_parser* p) {
  bp_blob_parser_check(p);
  return p->stream_offset;
}

uint64_t bp_blob_parser_get_highest_offset(bp_blob_parser* p) {
  bp_blob_parser_check(p);
  blocklets_wait_done(p->cutter);
  return p->highest_offset;
}

uint32_t bp_blob_parser_get_filter_type(const bp_blob_parser* p) {
  bp_blob_parser_check(p);
  return p->filter_type_found;
}

void bp_blob_parser_wait(bp_blob_parser* p) {
  bp_blob_parser_check(p);
  blocklets_wait_done(p->cutter);
}

void bp_blob_parser_get_carry_sizes(const bp_settings_t* settings, uint64_t* first, uint64_t* second) {
  const auto l = static_cast<uint64_t>(bp_settings_get_int(settings, 4));
  // A maximum length of 100 gives 262 and 162; one of 10 gives 10 and 0.
  if (l >= 20) {
    *first = 3 * l - 38;
    *second = 2 * l - 38;
  } else {
    *first = l;
    *second = 0;
  }
}
