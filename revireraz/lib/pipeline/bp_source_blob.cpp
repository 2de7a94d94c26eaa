/*
 * Copies a byte range of a stored BLOB into a BLOB being written, reusing stored blocklets where
 * it can. Creating a source opens the BLOB for reading; each segment call checks the range and the
 * source's flags, walks the blocklet listing, hands blocklets inside the range to the store by
 * reference, and reads, trims and rehashes those the range cuts. The source object carries a
 * resume point, one reused rewrite buffer and running counters from call to call. Two cursors run
 * side by side: the position counts blocklets, meta-data ones included, while the offset counts
 * BLOB bytes, which meta-data does not advance.
 */
#include "revireraz/lib/pipeline/bp_source_blob.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_meta_data.h"
#include "revireraz/lib/pipeline/bp_meta_data_array.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"

namespace {

constexpr uint64_t kSettingMaximumBlockletLength = 4;
// WriteSegment takes a listing shorter than this as the last one, so the count asked for and the
// count compared must stay the same.
constexpr uint64_t kListStep = 64;
constexpr uint64_t kAllPlain = ~0ULL;  // compression set: every blocklet comes back plain

struct ArrayDeleter {
  void operator()(bp_meta_data_array* a) const { bp_meta_data_array_destroy(a); }
};
using ArrayPtr = std::unique_ptr<bp_meta_data_array, ArrayDeleter>;

bool IsMeta(const bp_parsed_blocklet& b) { return (b.flags & BP_PARSED_BLOCKLET_META_DATA) != 0; }

}  // namespace

// State of one open source, kept across segment calls. It owns parsed and hash, which destroy
// frees; statistics belongs to the pool. The resume fields go together: resume_offset is the BLOB
// offset at which blocklet resume_blocklet starts.
struct bp_source_blob {
  uint32_t magic1 = BP_SOURCE_BLOB_MAGIC1;
  bp_retrieve_parsed* parsed = nullptr;
  // Sized once to modify_size and not resized again, so pointers into it stay good; the contents
  // last until the next rewritten blocklet.
  std::vector<uint8_t> modify;  // made on first need
  uint64_t modify_size = 0;
  bv_signature* hash = nullptr;
  bp_statistics_t* statistics = nullptr;
  // Source bytes the current segment has covered, reset for each call. A damaged blocklet that is
  // left out counts too, so this tells how far the segment has got, not how much was stored.
  uint64_t written = 0;
  bool resume_valid = false;
  // Start of the segment that set the resume point. A segment starting before it cannot use the
  // point, because its first blocklet may lie earlier.
  uint64_t resume_segment_offset = 0;
  uint64_t resume_offset = 0;
  uint64_t resume_blocklet = 0;
  uint64_t blocklets_read = 0;
  uint64_t blocklets_added = 0;
  uint32_t magic2 = BP_SOURCE_BLOB_MAGIC2;
};

namespace {

// One segment's write: the segment, where it starts in the new BLOB and the
// running offset there.
struct Segment {
  bp_source_blob* s;
  bv_log* log;
  bp::SegmentStore* store;
  bp_tag_calculator* calculator;
  // The segment is [o, o + n) in the source. The range was checked against the source's length
  // before, so the sum cannot overflow.
  uint64_t o, n;
  bool allow_corrupt;
  bool whole;          // the whole source to offset 0: everything by reference
  // Fixed for the whole segment, unlike running: record offsets are first made relative to the
  // segment's first byte and then moved by this amount.
  uint64_t start;      // store offset of the segment's first byte
  uint64_t running;    // store offset of the next blocklet
  bool* corrupt;
};

std::string TagText(bp_source_blob* s) {
  const bp_blob_tag* tag = bp_retrieve_parsed_get_tag(s->parsed);
  // Two hex digits per tag byte and one byte for the terminator, which the resize drops again: a
  // 16-byte tag gives 33 and then 32 characters.
  std::string text(2 * bp_blob_tag_get_length(tag) + 1, '\0');
  bp_blob_tag_to_hex(tag, text.data());
  text.resize(text.size() - 1);
  return text;
}

uint8_t* ModifyBuffer(bp_source_blob* s) {
  if (s->modify.empty()) s->modify.resize(s->modify_size);
  return s->modify.data();
}

// Call it once data and length have their final values: the digest covers exactly those bytes, and
// the tag calculator is later fed with it.
void Rehash(bp_source_blob* s, bp_parsed_blocklet* b) {
  std::vector<uint8_t> digest(signature_width(s->hash));
  signature_buffer(s->hash, b->data, b->length, digest.data());
  bp_blocklet_hash_init(&b->hash, digest.data(), digest.size());
}

// Reads one blocklet's plain data (listed at position) into buffer.
error_stack* ReadOne(bp_source_blob* s, bv_log* log, uint64_t position, bp_parsed_blocklet* b, uint8_t* buffer,
                     uint64_t room) {
  // The read works on a list, so the blocklet goes in as a list of one and is copied back on
  // success; after an error *b is unchanged. The count goes up first, so a failed read is counted
  // too.
  std::vector<bp_parsed_blocklet> one{*b};
  bp_retrieve_parsed_set_position(s->parsed, position);
  ++s->blocklets_read;
  if (error_stack* e = bp_retrieve_parsed_read_checked(s->parsed, buffer, room, &one, 1, nullptr, log)) return e;
  *b = one[0];
  return nullptr;
}

// The records of the run of meta-data blocklets before position into array.
error_stack* ReadMetaBefore(bp_source_blob* s, bv_log* log, uint64_t position, bp_meta_data_array* array) {
  // Nothing comes before blocklet 0, and position - 1 would wrap around.
  if (position == 0) return nullptr;
  uint64_t first = 0, count = 0;
  if (error_stack* e = bp_retrieve_parsed_get_meta_data_trailer(s->parsed, log, position - 1, &first, &count))
    return e;
  if (count == 0) return nullptr;
  // The segment walk may still have listings to fetch, and ListFrom insists on its list position,
  // so the position is put back even when this listing fails.
  const uint64_t keep = bp_retrieve_parsed_get_list_position(s->parsed);
  std::vector<bp_parsed_blocklet> meta;
  bp_retrieve_parsed_set_list_position(s->parsed, first);
  error_stack* e = bp_retrieve_parsed_list(s->parsed, count, &meta, log);
  bp_retrieve_parsed_set_list_position(s->parsed, keep);
  if (e != nullptr) return e;
  uint64_t total = 0;
  for (const bp_parsed_blocklet& m : meta) total += m.length;
  std::vector<uint8_t> data(total);
  bp_retrieve_parsed_set_position(s->parsed, first);
  s->blocklets_read += meta.size();
  if ((e = bp_retrieve_parsed_read_checked(s->parsed, data.data(), total, &meta, meta.size(), nullptr, log)))
    return e;
  for (const bp_parsed_blocklet& m : meta)
    if ((e = bp_meta_data_array_deserialise(array, m.data, m.length))) return e;
  return nullptr;
}

// Cuts a data blocklet at c (its data in b) to the segment; meta holds the
// records of its span.
void CutBlocklet(const Segment& g, bp_parsed_blocklet* b, uint64_t c, const bp_meta_data_array* meta) {
  // s is the span in the BLOB, l the bytes stored; they differ by what a filter took out. The
  // records must account for exactly that difference, or the trims below would drop the wrong
  // number of stored bytes: a span of 40 with 32 stored bytes needs records covering 8.
  if (IsMeta(*b)) BV_FAIL("Expecting a user-data blocklet.");
  uint64_t s = b->unfiltered_length;
  uint64_t l = b->length;
  if (bp_meta_data_array_overlap_length(meta, c, s) != s - l) BV_FAIL("Meta-data blocklet length mismatch.");
  const uint64_t end = g.o + g.n;
  // The tail goes first because c stays the old start: with the head already taken off s, c + s
  // would fall short of the true end. Of the d bytes beyond the end, e were filtered out and have
  // no stored bytes, so l loses d - e. With span 40, 32 stored, a record of 8 bytes at 10 and the
  // segment [3, 13), d is 27 and e is 5, leaving s 13 and l 10.
  if (c + s > end) {
    const uint64_t d = c + s - end;
    const uint64_t e = bp_meta_data_array_overlap_length(meta, end, d);
    if (d > s) BV_FAIL("Total removed length too large.");
    if (d - e > l) BV_FAIL("User data length too large.");
    s -= d;
    l -= d - e;
  }
  // The data pointer moves by stored bytes, not by span. For the same blocklet and the segment
  // [12, 22), the tail cut leaves s 22 and l 14; then d is 12 and f is 2, so the pointer moves 10
  // bytes and s 10, l 4 remain.
  if (c < g.o) {
    const uint64_t d = g.o - c;
    const uint64_t f = bp_meta_data_array_overlap_length(meta, c, d);
    if (d > s) BV_FAIL("Total removed length too large.");
    if (d - f > l) BV_FAIL("User data length too large.");
    s -= d;
    l -= d - f;
    b->data += d - f;
  }
  if (s < l) BV_FAIL("Length fields inconsistent.");
  b->length = l;
  b->input_length = l;
  b->unfiltered_length = s;
}

// A data blocklet cut by the segment: its cut bytes as a new blocklet.
error_stack* RewriteData(const Segment& g, uint64_t position, uint64_t c, bp_parsed_blocklet* b) {
  bp_source_blob* s = g.s;
  if ((b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0) BV_FAIL("This function does not deal with pattern or meta-data blocklets.");
  ArrayPtr meta(bp_meta_data_array_create());
  // A span longer than the data means a filter took bytes out, and the records of the run before
  // it tell where. Otherwise the array stays empty and CutBlocklet finds no overlap.
  if (b->unfiltered_length > b->length)
    if (error_stack* e = ReadMetaBefore(s, g.log, position, meta.get())) return e;
  uint8_t* buffer = ModifyBuffer(s);
  if ((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0) {
    const uint32_t p = b->pattern;
    // Comparing the upper three bytes with the lower three tests that all four are equal:
    // 0x2A2A2A2A gives 0x2A2A2A twice, 0x44434241 gives 0x444342 and 0x434241. With equal bytes a
    // cut at any place leaves the same pattern.
    if (((p >> 8) & 0xFFFFFF) != (p & 0xFFFFFF))
      return errstack_create(BP_ERR_NOT_SUPPORTED,
                             "Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not "
                             "supported.");
    if (b->length > s->modify_size) return errstack_create(BP_ERR_CORRUPT, "Blocklet length is too large.");
    bp_retrieve_blocklet_fill_pattern(buffer, b->length, p);
    b->data = buffer;
  } else {
    if (b->length > s->modify_size) return errstack_create(BP_ERR_CORRUPT, "Blocklet length is too large.");
    if (error_stack* e = ReadOne(s, g.log, position, b, buffer, s->modify_size)) return e;
  }
  // The cut blocklet is new data: no cluster, no pattern, only the filter
  // mark survives.
  b->flags &= BP_PARSED_BLOCKLET_SKIPPED_FILTER;
  b->pattern = 0;
  b->cluster = 0;
  b->compressed_length = 0;
  CutBlocklet(g, b, c, meta.get());
  Rehash(s, b);
  return bp_parsed_blocklet_check(b);
}

// A meta-data blocklet keeping only the records that overlap the segment,
// moved to the new BLOB's offsets. *kept: whether any record is left.
error_stack* RewriteMeta(const Segment& g, uint64_t position, bp_parsed_blocklet* b, bool* kept) {
  bp_source_blob* s = g.s;
  *kept = false;
  if (b->length > s->modify_size) return errstack_create(BP_ERR_CORRUPT, "Blocklet length is too large.");
  // The old records need a buffer of their own, as the new ones are written to the modify buffer
  // while these are still in use. The result cannot stay here, because this vector is gone on
  // return.
  std::vector<uint8_t> stored(b->length);
  if (error_stack* e = ReadOne(s, g.log, position, b, stored.data(), stored.size())) return e;
  if (!bp_meta_data_is_blocklet(stored.data(), stored.size()))
    return errstack_create(BP_ERR_CORRUPT, "Internal reference #45B48E4E.");
  ArrayPtr array(bp_meta_data_array_create());
  if (error_stack* e = bp_meta_data_array_deserialise(array.get(), stored.data(), stored.size())) return e;
  uint8_t* out = ModifyBuffer(s);
  uint64_t size = 0, input = 0;
  const uint64_t end = g.o + g.n;
  for (uint64_t i = 0; i < bp_meta_data_array_count(array.get()); ++i) {
    bp_meta_data md = *bp_meta_data_array_get(array.get(), i);
    uint64_t ro = md.offset, rl = md.length;
    const uint8_t* rd = md.data;
    // Ranges are half open: a record ending exactly at g.o or starting at end has no byte in the
    // segment.
    if (rl == 0 || ro >= end || ro + rl <= g.o) continue;
    // Both cuts work in source offsets; the move to the new BLOB comes after. A record of 8 bytes
    // at 10, with the segment [12, 22) written at 100, loses its first 2 bytes and lands at 100
    // with 6. With [3, 13) written at 50 it keeps 3 bytes and lands at 7 + 50 = 57.
    if (ro + rl > end) rl = end - ro;
    if (ro < g.o) {
      rd += g.o - ro;
      rl -= g.o - ro;
      ro = 0;
    } else {
      ro -= g.o;
    }
    ro += g.start;
    if (rl > 0xFFFFFFFFu) BV_FAIL("Length is too large.");
    bp_meta_data cut;
    bp_meta_data_initialise(&cut, md.filter_type, md.format_version, md.repeat, ro, rd, rl);
    // Checked before writing, so size stays within the buffer and modify_size - size cannot wrap.
    if (size + BP_META_DATA_HEADER + rl > s->modify_size) BV_FAIL("Length is too large.");
    bp_meta_data_serialise(&cut, out + size, s->modify_size - size);
    bp_meta_data_finalise(&cut);
    size += BP_META_DATA_HEADER + rl;
    input += rl;
  }
  // No record touches the segment: *kept stays false, and the caller stores nothing without
  // treating it as an error.
  if (size == 0) return nullptr;
  if (size > 0xFFFFFFFFu) BV_FAIL("Length is too large.");
  if (input > 0xFFFFFFFFu) BV_FAIL("Input length is too large.");
  b->data = out;
  b->length = size;
  // Region bytes alone; length counts the record headers as well.
  b->input_length = input;
  b->compressed_length = 0;
  b->cluster = 0;
  b->flags &= BP_PARSED_BLOCKLET_META_DATA;
  Rehash(s, b);
  *kept = true;
  return bp_parsed_blocklet_check(b);
}

// A damaged blocklet met (e: the error that came with it, may be NULL).
error_stack* Damaged(const Segment& g, error_stack* e) {
  bp_source_blob* s = g.s;
  // Flags the stored source the first time damage is met; later calls find the flag set and skip
  // this. The function takes over e: it is either discarded or returned with a line added, so
  // callers must not use it afterwards.
  if (!bp_retrieve_parsed_test_flag(s->parsed, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) {
    if (error_stack* f = g.store->flush(g.log)) {
      errstack_discard(e);
      return f;
    }
    if (error_stack* f = bp_retrieve_parsed_set_flag(s->parsed, g.log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true)) {
      errstack_discard(e);
      return f;
    }
    BP_LOG(g.log, BV_LOG_WARNING, "BLOB %s is corrupt.", TagText(s).c_str());
  }
  *g.corrupt = true;
  g.store->set_flag(BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  // A null return tells the caller to go on without this blocklet.
  if (g.allow_corrupt) {
    BP_LOG(g.log, BV_LOG_WARNING, "Writing corrupt BLOB %s data to new BLOB.", TagText(s).c_str());
    errstack_discard(e);
    return nullptr;
  }
  if (e == nullptr) return errstack_create(BP_ERR_CORRUPT, "Source BLOB is corrupt.");
  errstack_add(e, "Source BLOB is corrupt.");
  return e;
}

// Writes one listed blocklet (at position, BLOB offset c) into the store.
error_stack* WriteBlocklet(Segment& g, uint64_t position, uint64_t c, bp_parsed_blocklet b) {
  bp_source_blob* s = g.s;
  // b is a copy, so a rewrite leaves the listing alone and WriteSegment can still add the listed
  // span to its offset. The span is saved because cutting shortens the one in b.
  const uint64_t span = b.unfiltered_length;
  bool stored = false;
  bool by_reference = false;
  // Meta-data records hold BLOB offsets, so they can be shared when nothing shifts. A data
  // blocklet is shared when its span lies wholly inside: the segment [20, 60) takes [30, 42) by
  // reference but cuts [0, 30) and [42, 67).
  if (IsMeta(b)) {
    by_reference = g.whole;
  } else if (c >= g.o && c + span <= g.o + g.n) {
    by_reference = true;
  } else if (c + span <= g.o || c >= g.o + g.n) {
    BV_FAIL("Blocklet is not in BLOB segment.");
  }
  if (by_reference) {
    bool damaged = false;
    if (error_stack* e = g.store->store_by_cluster(g.log, &b, &damaged)) return e;
    if (damaged) {
      if (error_stack* e = Damaged(g, nullptr)) return e;
    } else {
      stored = true;
    }
  } else {
    ModifyBuffer(s);
    // The flush comes before the rewrite, which overwrites the buffer that earlier store_data
    // calls were given.
    if (error_stack* e = g.store->flush(g.log)) return e;
    bool kept = true;
    error_stack* e = IsMeta(b) ? RewriteMeta(g, position, &b, &kept) : RewriteData(g, position, c, &b);
    if (e != nullptr) {
      if (errstack_code(e) != BP_ERR_CORRUPT) return e;
      // The read flagged the source; the source goes on being used (the
      // flag is looked at next, and a later segment may be allowed).
      bp_retrieve_parsed_resume_after_corruption(s->parsed);
      if ((e = Damaged(g, e))) return e;
      kept = false;
      // Left out, it still stands for its part of the segment. The store
      // moves past it too, so that what follows keeps its place; the gap
      // it leaves keeps the new BLOB from being finished as if whole.
      if (!IsMeta(b)) {
        // Clips the span to the segment: a blocklet [0, 30) in the segment [5, 45) stands for 30 -
        // 5 = 25 bytes. They are added to written below, so the segment can still reach its full
        // length.
        b.unfiltered_length = std::min(c + span, g.o + g.n) - std::max(c, g.o);
        g.store->set_offset(g.store->offset() + b.unfiltered_length);
      }
    } else if (kept) {
      if ((e = g.store->store_data(g.log, &b))) return e;
      stored = true;
    }
  }
  // Counts each blocklet handled without a returned error, including one whose records were all
  // dropped or that was left out as damaged.
  ++s->blocklets_added;
  // running is still this blocklet's own offset here and moves on below. After a rewrite b carries
  // the new hash and span, so the calculator sees what the store was given.
  if (g.calculator != nullptr && stored)
    bp_tag_calculator_add_blocklet(g.calculator, b.hash.bytes, b.unfiltered_length, g.running);
  const uint64_t moved = IsMeta(b) ? 0 : b.unfiltered_length;
  s->written += moved;
  g.running += moved;
  return nullptr;
}

// Lists up to kListStep blocklets from position into out.
error_stack* ListFrom(bp_source_blob* s, bv_log* log, uint64_t position, std::vector<bp_parsed_blocklet>* out) {
  // The reader lists from its own list position; this catches a caller whose count has drifted
  // from it.
  if (bp_retrieve_parsed_get_list_position(s->parsed) != position) BV_FAIL("Incorrect blocklet number.");
  return bp_retrieve_parsed_list(s->parsed, kListStep, out, log);
}

error_stack* WriteSegment(Segment& g) {
  bp_source_blob* s = g.s;
  bv_log* log = g.log;
  // Find the first blocklet: the first whose span ends beyond o.
  uint64_t position = 0, offset = 0;
  // Start at the resume point if this segment begins no earlier than the one that set it. With
  // blocklets at 0, 30, 42 and 67, a segment at 36 leaves the point at blocklet 1, offset 30; a
  // segment at 45 starts there and skips one blocklet.
  if (s->resume_valid && g.o >= s->resume_segment_offset) {
    position = s->resume_blocklet;
    offset = s->resume_offset;
  }
  bp_retrieve_parsed_set_list_position(s->parsed, position);
  std::vector<bp_parsed_blocklet> listed;
  std::vector<std::pair<uint64_t, bp_parsed_blocklet>> meta;  // position, blocklet
  size_t found = 0;
  bool previous_meta = false;
  bool have = false;
  while (!have) {
    if (error_stack* e = ListFrom(s, log, position, &listed)) return e;
    // The entries' spans fall short of the header's length: stored
    // content, so corruption.
    if (listed.empty()) return errstack_create(BP_ERR_CORRUPT, "Did not store correct amount of data into BLOB.");
    for (found = 0; found < listed.size(); ++found, ++position) {
      const bp_parsed_blocklet& b = listed[found];
      if (IsMeta(b)) {
        // A new run replaces the one collected before. The run is kept while data blocklets after
        // it are skipped, since its records may reach into later ones, and the resume point is its
        // first blocklet so that a later segment meets the run again.
        if (!previous_meta) {
          meta.clear();
          s->resume_valid = true;
          s->resume_segment_offset = g.o;
          s->resume_offset = offset;
          s->resume_blocklet = position;
        }
        meta.emplace_back(position, b);
        previous_meta = true;
        continue;
      }
      // Strictly beyond: a blocklet ending exactly at g.o has no byte in the segment.
      if (offset + b.unfiltered_length > g.o) {
        have = true;
        break;
      }
      offset += b.unfiltered_length;
      previous_meta = false;
    }
  }
  if (meta.empty()) {
    s->resume_valid = true;
    s->resume_segment_offset = g.o;
    s->resume_offset = offset;
    s->resume_blocklet = position;
  }
  for (const auto& [at, b] : meta)
    if (error_stack* e = WriteBlocklet(g, at, offset, b)) return e;
  // Write the kept blocklets, then the next listings.
  bool full_listing = listed.size() == kListStep;
  // The blocklet after this listing, where the reader's list position now stands.
  uint64_t next = position + (listed.size() - found);
  size_t i = found;
  for (;;) {
    for (; i < listed.size(); ++i, ++position) {
      // The walk ends once the length is covered. A whole copy still takes the meta-data blocklets
      // that follow, which add nothing to written.
      if (s->written >= g.n && !(g.whole && IsMeta(listed[i]))) return nullptr;
      if (error_stack* e = WriteBlocklet(g, position, offset, listed[i])) return e;
      offset += IsMeta(listed[i]) ? 0 : listed[i].unfiltered_length;
    }
    if ((s->written >= g.n && !g.whole) || !full_listing) return nullptr;
    if (error_stack* e = ListFrom(s, log, next, &listed)) return e;
    full_listing = listed.size() == kListStep;
    next += listed.size();
    i = 0;
  }
}

}  // namespace

error_stack* bp_source_blob_create(bp_transaction* transaction, bp::BlobFinder* finder, const bp_blob_tag* tag,
                                   bv_log* log, bp_source_blob** out) {
  if (out == nullptr || tag == nullptr) BV_FAIL("NULL argument to source BLOB create.");
  if (*out != nullptr) BV_FAIL("NULL pointer expected in create.");
  auto s = std::make_unique<bp_source_blob>();
  if (error_stack* e = bp_retrieve_parsed_create_in_operation(transaction, finder, bp_blob_tag_get_bytes(tag),
                                                              bp_blob_tag_get_length(tag), kAllPlain, true,
                                                              &s->parsed, log))
    return e;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  // Upper limit for a blocklet that is to be rewritten; the modify buffer gets this size on first
  // use.
  s->modify_size = static_cast<uint64_t>(
      bp_settings_get_int(bp_revireraz_get_settings(pool), kSettingMaximumBlockletLength));
  s->hash = signature_create(bp_revireraz_get_signature_function(pool));
  s->statistics = bp_revireraz_get_statistics(pool);
  bp_statistics_add(s->statistics, log, BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
  *out = s.release();
  return nullptr;
}

void bp_source_blob_check(const bp_source_blob* source) {
  if (source == nullptr) BV_FAIL("Source BLOB is NULL");
  if (source->magic1 != BP_SOURCE_BLOB_MAGIC1) BV_FAIL("Source BLOB Mag1.");
  if (source->parsed == nullptr) BV_FAIL("No retrieve parsed object.");
  if (source->magic2 != BP_SOURCE_BLOB_MAGIC2) BV_FAIL("Source BLOB Mag2.");
}

void bp_source_blob_destroy(bp_source_blob* source) {
  bp_source_blob_check(source);
  bp_retrieve_parsed_destroy(source->parsed);
  signature_destroy(source->hash);
  source->magic1 = 0;
  source->magic2 = 0;
  delete source;
}

const bp_blob_tag* bp_source_blob_get_tag(bp_source_blob* source) {
  bp_source_blob_check(source);
  return bp_retrieve_parsed_get_tag(source->parsed);
}

bool bp_source_blob_same_tag(bp_source_blob* source, const bp_blob_tag* tag) {
  return bp_blob_tag_equal(bp_source_blob_get_tag(source), tag);
}

void bp_source_blob_add_counts(bp_source_blob* source, uint64_t* read, uint64_t* added) {
  bp_source_blob_check(source);
  *read += source->blocklets_read;
  *added += source->blocklets_added;
}

error_stack* bp_source_blob_write_segment(bp_source_blob* source, bv_log* log, bp::SegmentStore* store,
                                          bp_tag_calculator* calculator, uint64_t offset, uint64_t length,
                                          bool allow_corrupt, uint64_t* written, bool* corrupt) {
  bp_source_blob_check(source);
  if (store == nullptr || written == nullptr || corrupt == nullptr) BV_FAIL("NULL argument to segment write.");
  const uint64_t total = bp_retrieve_parsed_get_length(source->parsed);
  // At offset == total the length stays 0, which makes a valid empty segment.
  if (length == 0 && offset < total) length = total - offset;
  *written = length;
  // Compared by subtraction, because offset + length could wrap; total - offset is evaluated once
  // offset <= total is known.
  if (offset > total || length > total - offset)
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "The requested segment is not in the source BLOB. Segment offset is %lu, length is %lu. "
                           "Source BLOB length is %lu.",
                           static_cast<unsigned long>(offset), static_cast<unsigned long>(length),
                           static_cast<unsigned long>(total));
  const uint32_t flags = bp_retrieve_parsed_get_flags(source->parsed);
  if ((flags & (BP_BLOB_FLAG_CANCELLED | BP_BLOB_FLAG_PARTIAL)) != 0) BV_FAIL("Adding cancelled or partial BLOB.");
  if ((flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT) != 0) {
    *corrupt = true;
    if (!allow_corrupt) return errstack_create(BP_ERR_CORRUPT, "Source BLOB is corrupt.");
    BP_LOG(log, BV_LOG_WARNING, "Writing corrupt BLOB %s data to new BLOB.", TagText(source).c_str());
    store->set_flag(BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  }
  for (uint32_t f : {BP_BLOB_FLAG_FILTERED, BP_BLOB_FLAG_SKIPPED_FILTER, BP_BLOB_FLAG_BUDGET_LIMITED})
    if ((flags & f) != 0) store->set_flag(f);
  // Filled in member order. whole also needs a store offset of 0, as at any other start the
  // meta-data records would carry the wrong offsets.
  Segment g{source, log, store, calculator, offset, length, allow_corrupt, false, store->offset(), 0, corrupt};
  g.whole = offset == 0 && length == total && g.start == 0;
  g.running = g.start;
  source->written = 0;
  if (length > 0)
    if (error_stack* e = WriteSegment(g)) return e;
  // The blocklets ran out before the range was covered, though the header's length allowed it.
  if (source->written != length)
    return errstack_create(BP_ERR_CORRUPT, "Did not store correct amount of data into BLOB.");
  bp_statistics_add(source->statistics, log, BP_STAT_BLOB_STITCH_COUNT, 1);
  return nullptr;
}

namespace bp {

error_stack* SourceBlobStitch::stitch(bv_log* log, StitchTarget* target, bp_tag_calculator* calculator,
                                      uint64_t offset, uint64_t length, bool allow_corrupt, uint64_t* stitched,
                                      bool* corrupt) {
  // The target arrives as the base type, while the segment write needs store_by_cluster,
  // store_data and set_flag.
  auto* store = dynamic_cast<SegmentStore*>(target);
  if (store == nullptr) BV_FAIL("A source BLOB writes only into a store of parsed blocklets.");
  return bp_source_blob_write_segment(source_, log, store, calculator, offset, length, allow_corrupt, stitched,
                                      corrupt);
}

}  // namespace bp
