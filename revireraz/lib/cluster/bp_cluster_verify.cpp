// Verification of a cluster body against its header, and the rebuild of a
// header from a body.
//
// A rebuild scans the body for elements in four phases and keeps what it
// finds: forward from the start; from every 0xFFFFFFFF marker (a
// compressed element) past a damaged stretch; from the offsets the old
// header gives inside the stretches no run explained (hints); and backwards
// from the end of each stretch still unexplained, for plain elements that
// end exactly there. The elements found, ordered by offset, become the new
// header; what the old header knew of them (reference counts, flags, input
// lengths) carries over, their bytes move down to close the gaps, and
// referenced blocklets of the old header that were not found become
// placeholders. Corrupt data never stops the process here: it ends as code
// 6, BLOCKLET_CORRUPT flags and placeholders.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_range_list.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/compress_header.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_i.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

namespace {

// Stands where a plain element has its length. Line for line the layout is either four length
// bytes and the data, or this value and a compressed block.
constexpr uint32_t kMarker = 0xFFFFFFFF;
// Trailing bytes of this value count as padding when the body is scanned, and a body that has to
// grow is filled with it, so added bytes are not mistaken for elements.
constexpr uint8_t kPadding = 0xFE;

// Rounds up to a multiple of unit: 1000 with unit 4096 gives 4096, and 4096 stays 4096. A unit of
// 0 means no rounding and also avoids the division by zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return unit == 0 ? value : (value + unit - 1) / unit * unit; }

struct ContextDeleter {
  void operator()(bp_cluster_context* c) const { bp_cluster_context_destroy(c); }
};
using ContextHolder = std::unique_ptr<bp_cluster_context, ContextDeleter>;

struct RangeListDeleter {
  void operator()(bv_range_list* l) const { bv_range_list_destroy(l); }
};

// The state of one header rebuild.
struct Rebuild {
  bp_cluster* cluster = nullptr;
  // Stays alive until the carry-over is done, because hints, reference counts and placeholders are
  // read from it and an aborted rebuild puts it back.
  bp_cluster_header* old_header = nullptr;
  bp_cluster_context* context = nullptr;
  bv_log* log = nullptr;
  bp_statistics_t* stats = nullptr;
  bp_cluster_rebuild_counts* counts = nullptr;
  // Points into the body's own buffer, so the body must not be resized while a scan is running.
  const uint8_t* body = nullptr;

  uint32_t Number() const { return bp_cluster_header_get_number(cluster->header); }
};

// Adds the plain element at bytes (available bytes long) found at body
// offset offset, whose element takes serialised_length bytes of the body.
error_stack* AddPlainElement(Rebuild& r, const uint8_t* bytes, uint64_t available, uint64_t offset,
                             uint32_t serialised_length, uint32_t flags, uint64_t* consumed) {
  *consumed = 0;
  // The smallest element has four length bytes and one data byte.
  if (available < 5) return bp_cluster_corrupt_error("Not enough data for element header", "#400BFE3A");
  uint64_t length = en_get_le(bytes, 4);
  // The sum is taken in 64 bits, so a length near 2^32 cannot wrap and pass. With 104 bytes
  // available the largest accepted length is 100.
  if (length == 0 || length + 4 > available || length > r.cluster->max_blocklet_length)
    return bp_cluster_corrupt_error("Blocklet data not fully contained in body", "#7011AE5A");
  const uint8_t* data = bytes + 4;
  bv_signature* hash = bp_cluster_context_get_hash(r.context);
  signature_reset(hash);
  signature_update(hash, data, length);
  // Zeroed over its full size so that a hash narrower than the maximum leaves defined bytes behind
  // it.
  uint8_t digest[BP_CLUSTER_HASH_MAX] = {};
  std::memcpy(digest, signature_result(hash), signature_width(hash));
  uint64_t input_length = length;
  bp::MetaDataReader* reader = bp_cluster_meta_data_reader();
  // For meta-data the input length comes from the reader and may differ from the length of the
  // data itself. For other blocklets the two are equal.
  if (reader != nullptr && reader->is_blocklet(data, length)) {
    uint64_t meta_input = 0;
    error_stack* e = reader->input_length(data, length, &meta_input);
    // Meta-data the record length field cannot hold is no valid element.
    uint64_t limit = bp_cluster_blocklets_field_widths(r.cluster->settings).input_length >= 4
                         ? 0xffffffffULL
                         : (1ULL << (8 * bp_cluster_blocklets_field_widths(r.cluster->settings).input_length)) - 1;
    // The limit follows the width of the record field: 3 bytes allow up to 16777215, and 4 or more
    // are capped at 2^32 - 1 because the value is narrowed to 32 bits below.
    if (e != nullptr || meta_input > limit) {
      // The reader's own error is dropped for a corruption error. RebuildHeader gives up on other
      // codes, and one unreadable blocklet should not end the whole rebuild.
      if (e != nullptr) errstack_destroy(e);
      return bp_cluster_corrupt_error("Blocklet data not fully contained in body", "#7011AE5A");
    }
    input_length = meta_input;
    flags |= BLOCKLET_META_DATA;
  }
  // The first 8 digest bytes, read as a little-endian number, serve as the key for this test.
  if (!bp_cluster_can_add(r.cluster, en_get_le(digest, 8), 0)) {
    // The warning is written only when the header has no room for one more record. Any other
    // refusal takes the same return without a log line.
    if (!bp_cluster_header_has_room(r.cluster->header, 1, false)) {
      // Two hex digits for each hash byte, so a 16-byte hash needs 32 characters.
      std::string text(2 * signature_width(hash), '0');
      misc_bintohex(digest, signature_width(hash), text.data(), text.size());
      BP_LOG(r.log, LOG_WARNING, "Cluster %u is too full to add blocklet with hash %s.", r.Number(), text.c_str());
    }
    return bp_cluster_corrupt_error("Cluster header is full", "#39A2FFCA");
  }
  // Becomes the reference count of the new record. RebuildHeader replaces it with the old count
  // when the old header knows the hash, so it lasts only for newly added blocklets.
  uint32_t tenure = static_cast<uint32_t>(bp_settings_get_int(r.cluster->settings, 50));
  // The offset and serialised length describe the space taken in the body, while length is that of
  // the plain data. For a compressed element these are unrelated sizes.
  bp_cluster_header_add_blocklet(r.cluster->header, static_cast<uint32_t>(length), static_cast<uint32_t>(input_length),
                                 static_cast<uint32_t>(offset), serialised_length, digest,
                                 flags | BLOCKLET_INDEX_PENDING, tenure);
  *consumed = length + 4;
  return nullptr;
}

// Adds the one element that starts at offset and reports how many body bytes it takes. The caller
// must guarantee at least 4 available bytes. A first word of 100 means a plain element of 104
// bytes; the marker followed by a block of 60 bytes means 64. On an error consumed stays 0.
error_stack* ParseElement(Rebuild& r, uint64_t offset, uint64_t available, uint64_t* consumed) {
  *consumed = 0;
  const uint8_t* element = r.body + offset;
  uint64_t first = en_get_le(element, 4);
  if (first != kMarker) {
    // Tested before first + 4 is narrowed to 32 bits for the call below.
    if (first > r.cluster->max_blocklet_length)
      return bp_cluster_corrupt_error("Not enough data for blocklet data", "#44B4397D");
    return AddPlainElement(r, element, available, offset, static_cast<uint32_t>(first + 4), 0, consumed);
  }
  // ParseRun stops when fewer than 4 bytes are left, so this subtraction does not wrap.
  if (available - 4 < 4) return bp_cluster_corrupt_error("Not enough data for element header", "#111ACBE3");
  const uint8_t* block = element + 4;
  uint64_t uncompressed = 0;
  uint64_t block_size = 0;
  error_stack* e = bv_compress_header_verify(block, available - 4);
  if (e == nullptr) e = bv_compress_header_get_lengths(block, available - 4, &uncompressed, &block_size);
  // A block that claims more than the rest of the body, or more than the
  // longest blocklet, fails the header check like any damaged header.
  if (e == nullptr && (block_size > available - 4 || block_size > r.cluster->max_blocklet_length))
    e = errstack_create(BP_ERR_CORRUPT, "Compressed block does not fit the cluster body.");
  // Whatever code the header check gave, it becomes BP_ERR_CORRUPT here, so a damaged block ends
  // the current run but not the rebuild.
  if (e != nullptr) {
    errstack_add(e, "Internal reference #AA95791D.");
    errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
    errstack_set_code(e, BP_ERR_CORRUPT);
    return e;
  }
  uint64_t size = 0;
  // This error keeps its own code. If it is not BP_ERR_CORRUPT, RebuildHeader stops and restores
  // the old header.
  if (error_stack* d = bp_cluster_header_decompress(r.cluster->header, r.log, r.context, block, block_size, &size))
    return d;
  if (size != uncompressed)
    return bp_cluster_corrupt_error("Compressed block decompressed to another length than its header gives",
                                    "#AA95791E");
  // A decompressed block is itself a plain element, length field included, so AddPlainElement can
  // take it from the context's buffer. The count it returns is in plain bytes and is no use for
  // moving through the body, which advances by block_size + 4.
  uint64_t ignored = 0;
  e = AddPlainElement(r, bp_cluster_context_get_buffer(r.context), size, offset,
                      static_cast<uint32_t>(block_size + 4), BLOCKLET_COMPRESSED, &ignored);
  if (e == nullptr) *consumed = block_size + 4;
  return e;
}

// Parses elements from start while start < end - margin; *stopped receives
// where the run ended (at the failing element on an error).
error_stack* ParseRun(Rebuild& r, uint64_t start, uint64_t end, uint64_t margin, uint64_t* stopped) {
  uint64_t s = start;
  error_stack* e = nullptr;
  // The margin limits where an element may start, not where it may end. With end 100 and margin 10
  // no element starts at 90 or later, but one starting at 80 may reach 100, which matters when its
  // data happens to end in padding bytes.
  while (s + margin < end) {
    // One to three leftover bytes cannot hold a first word. The run ends without an error and the
    // caller sees from the stop position that they remain.
    if (end - s < 4) break;
    uint64_t consumed = 0;
    e = ParseElement(r, s, end - s, &consumed);
    if (e != nullptr) break;
    ++r.counts->found;
    s += consumed;
  }
  *stopped = s;
  return e;
}

// Every range [start, end) of a range list, in order.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(const bv_range_list* list) {
  // The list stores inclusive ends, so 1 is added, in 64 bits so that an end of 0xFFFFFFFF does
  // not wrap to 0.
  std::vector<std::pair<uint64_t, uint64_t>> out;
  bv_range_list_iterator it;
  bv_range_list_iterator_start(list, 0, &it);
  uint32_t first = 0;
  uint32_t last = 0;
  while (bv_range_list_iterator_next(list, &it, &first, &last)) out.emplace_back(first, static_cast<uint64_t>(last) + 1);
  return out;
}

void RemoveRange(bv_range_list* list, uint64_t start, uint64_t end) {
  // An empty range is skipped because its inclusive end would lie before its start.
  if (end > start) bv_range_list_remove(list, static_cast<uint32_t>(start), static_cast<uint32_t>(end - 1));
}

// Walks back from e, trying data lengths k = 1, 2, 3 and so on until the four bytes at e - 4 - k
// hold k. With s = 0 and e = 20, an element of 6 data bytes is found at k = 6, where offset 10
// holds the value 6; the search then restarts with e = 10. Elements added before an error stay in
// the header.
error_stack* BackwardPhase(Rebuild& r, uint64_t s, uint64_t e) {
  // Fewer than 5 bytes cannot hold an element and are passed over without an error. The end may
  // lie before the start when the caller has cut padding off the last range.
  if (e < s || e - s < 5) return nullptr;
  uint64_t k = 1;
  bool last_match = false;
  while (true) {
    // Keeps the search for one element to max_blocklet_length steps, however long the range is.
    if (k > r.cluster->max_blocklet_length)
      return bp_cluster_corrupt_error("Data did not get allocated to a blocklet", "#F27EAD1A");
    if (e < s + 4 + k) {
      // Still set only when k is back at 1 right after a match, so success means fewer than 5
      // bytes are left at the front of the range. Once a longer k has been tried in vain, the rest
      // is reported as unallocated.
      if (last_match) return nullptr;
      return bp_cluster_corrupt_error("Data did not get allocated to a blocklet", "#F27EAD1A");
    }
    uint64_t candidate = e - 4 - k;
    // The shortest length that fits wins, since k grows from 1.
    if (en_get_le(r.body + candidate, 4) == k) {
      uint64_t consumed = 0;
      if (error_stack* err = AddPlainElement(r, r.body + candidate, k + 4, candidate, static_cast<uint32_t>(k + 4), 0,
                                             &consumed))
        return err;
      // The length field was just compared with k, so another count can only be a programming
      // error.
      if (consumed != k + 4) BV_FAIL("Incorrect element length.");
      ++r.counts->found;
      // Set on the scanned header. RebuildHeader copies these bits to the final header, so the
      // mark is not lost when the scanned one is destroyed.
      bp_cluster_header_set_modified(r.cluster->header, BP_CLUSTER_BODY_MODIFIED);
      r.cluster->verified = false;
      r.cluster->written_prefix = 0;
      e = candidate;
      k = 1;
      last_match = true;
    } else {
      ++k;
      last_match = false;
    }
  }
}

// Leaves the error stack to the caller, who still has to destroy it.
std::string ErrorText(error_stack* e) { return errstack_to_text(e, kErrstackSingleLine); }

// Rebuilds the cluster's header from its body. On an error of a code other
// than 6 the old header is back in place and the body untouched.
error_stack* RebuildHeader(bp_cluster* cluster, bv_log* log, bp_statistics_t* stats, bp_cluster_context* context,
                           bp_cluster_rebuild_counts* counts, int64_t reported_old_count) {
  Rebuild r;
  r.cluster = cluster;
  r.old_header = cluster->header;
  r.context = context;
  r.log = log;
  r.stats = stats;
  r.counts = counts;
  uint32_t number = bp_cluster_header_get_number(r.old_header);
  bp_cluster_blocklets* old_blocklets = bp_cluster_header_get_blocklets(r.old_header);
  uint32_t old_count = bp_cluster_blocklets_get_count(old_blocklets);
  bp_cluster_header* scanned = bp_cluster_header_create(number, cluster->settings, cluster->states);
  bp_cluster_blocklets_set_reference_count_override(bp_cluster_header_get_blocklets(scanned),
                                                    bp_cluster_blocklets_get_reference_count_override(old_blocklets));
  // From here on the helpers add to the scanned header, since they reach it through
  // cluster->header. The old one is held only by r.old_header.
  cluster->header = scanned;

  // Nothing beyond the largest body a cluster may have can hold an element.
  uint64_t size = std::min<uint64_t>(bp_cluster_body_get_size(cluster->body), cluster->max_body_size);
  r.body = bp_cluster_body_get_data(cluster->body);
  // Counted but not cut off, because a last element may itself end in such bytes. The scans get
  // the count as their margin.
  uint64_t padding = 0;
  while (padding < size && r.body[size - 1 - padding] == kPadding) ++padding;

  // Gathers the errors of all phases. A corruption error does not stop the scan, and the code of
  // the chain decides afterwards whether the result is kept.
  error_stack* chained = nullptr;
  uint64_t position = 0;
  chained = errstack_chain(chained, ParseRun(r, 0, size, padding, &position));

  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  // Each round looks for the next marker, notes the bytes before it as a gap and parses on from
  // there. If the first run fails at 100 and the next marker is at 180, the gap is [100, 180).
  // Without another marker the gap reaches to the end of the body and the loop ends.
  while (position + padding < size) {
    const void* found = memmem(r.body + position, size - position, "\xFF\xFF\xFF\xFF", 4);
    uint64_t marker = found == nullptr ? size : static_cast<const uint8_t*>(found) - r.body;
    if (marker > position) gaps.emplace_back(position, marker);
    uint64_t stopped = marker;
    chained = errstack_chain(chained, ParseRun(r, marker, size, padding, &stopped));
    // Stepping one byte past the stop keeps a marker whose element failed from being found again,
    // which would loop forever.
    position = stopped + 1;
  }

  std::unique_ptr<bv_range_list, RangeListDeleter> unexplained(bv_range_list_create());
  for (const auto& gap : gaps)
    bv_range_list_add(unexplained.get(), static_cast<uint32_t>(gap.first), static_cast<uint32_t>(gap.second - 1));
  for (const auto& gap : gaps) {
    uint64_t s = gap.first;
    uint64_t e = gap.second;
    // Only the gap that touches the end of the body contains the trailing padding.
    uint64_t margin = e == size ? padding : 0;
    for (uint32_t i = 0; i < old_count && s < e; ++i) {
      uint64_t offset = bp_cluster_blocklets_get_offset(old_blocklets, i);
      uint64_t end = offset + bp_cluster_blocklets_get_serialised_length(old_blocklets, i);
      // Leaving the loop here relies on the old records being ordered by offset.
      if (offset >= e) break;
      // A hint counts only if its whole old extent lies in what is left of the gap.
      if (offset < s || end > e) continue;
      // The run goes on past the hinted element up to the end of the gap, so one good hint can
      // explain several elements.
      uint64_t stopped = offset;
      chained = errstack_chain(chained, ParseRun(r, offset, e, margin, &stopped));
      // In a gap [100, 500) a hint at 200 whose run stops at 320 leaves [100, 200) and [320, 500)
      // for the backward phase. Hints up to and including 320 are then skipped, as they are either
      // explained or already tried.
      if (stopped > offset) RemoveRange(unexplained.get(), offset, stopped);
      s = stopped + 1;
    }
  }

  for (const auto& gap : Ranges(unexplained.get())) {
    // The backward search needs the exact end of an element, so here the padding is cut off
    // instead of being passed as a margin.
    uint64_t e = gap.second == size ? size - padding : gap.second;
    chained = errstack_chain(chained, BackwardPhase(r, gap.first, e));
  }

  // The phases have only read the body so far, so putting the old header back is enough to undo
  // the scan.
  if (chained != nullptr && errstack_code(chained) != BP_ERR_CORRUPT) {
    cluster->header = r.old_header;
    bp_cluster_header_destroy(scanned);
    return chained;
  }

  // The elements in body order make the new header.
  bp_cluster_blocklets* scanned_blocklets = bp_cluster_header_get_blocklets(scanned);
  std::vector<bp_cluster_blocklet_info> found;
  // Records sit in the order the phases found them, so a hinted or backward find comes after later
  // offsets. The sort is needed because closing the gaps below works through ascending offsets.
  for (uint32_t i = 0; i < bp_cluster_blocklets_get_count(scanned_blocklets); ++i)
    found.push_back(bp_cluster_blocklets_get_stored_info(scanned_blocklets, i));
  std::stable_sort(found.begin(), found.end(),
                   [](const bp_cluster_blocklet_info& a, const bp_cluster_blocklet_info& b) { return a.offset < b.offset; });
  bp_cluster_header* header = bp_cluster_header_create(number, cluster->settings, cluster->states);
  bp_cluster_blocklets* blocklets = bp_cluster_header_get_blocklets(header);
  bp_cluster_blocklets_set_reference_count_override(blocklets,
                                                    bp_cluster_blocklets_get_reference_count_override(old_blocklets));
  for (const bp_cluster_blocklet_info& info : found)
    bp_cluster_header_add_blocklet(header, info.length, info.input_length, info.offset, info.serialised_length,
                                   info.hash, info.flags, info.reference_count);
  bp_cluster_header_restore_modified(header, bp_cluster_header_get_modified(scanned));
  cluster->header = header;
  bp_cluster_header_destroy(scanned);

  // What the old header knew carries over.
  std::unique_ptr<bv_bitmap, void (*)(bv_bitmap*)> seen(bv_bitmap_create(old_count == 0 ? 1 : old_count),
                                                        bv_bitmap_destroy);
  uint32_t count = bp_cluster_blocklets_get_count(blocklets);
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(blocklets, i);
    int64_t m = bp_cluster_header_find(r.old_header, info.hash);
    // An unknown hash keeps the record made by the scan, with its initial reference count and
    // BLOCKLET_INDEX_PENDING, and is counted in the statistics if there are any.
    if (m < 0) {
      ++counts->added;
      if (stats != nullptr)
        bp_statistics_add_pair(stats, log, BP_STAT_TENURE_BLOCKLETS, 1, BP_STAT_TENURE_BYTES, info.input_length);
      continue;
    }
    // Marks the old record as found, so that the last loop makes no placeholder for it.
    bv_bitmap_set(seen.get(), static_cast<uint64_t>(m));
    bp_cluster_blocklet_info old = bp_cluster_blocklets_get_stored_info(old_blocklets, static_cast<uint32_t>(m));
    // The old flags are the base, but what the body shows wins: corruption is cleared because the
    // data was just read, and the compression and meta-data bits follow the element found. An old
    // record marked corrupt and incompressible whose element is compressed ends up with
    // BLOCKLET_COMPRESSED alone of those three.
    uint32_t flags = old.flags;
    if (info.flags & BLOCKLET_COMPRESSED)
      flags = (flags & ~(BLOCKLET_CORRUPT | BLOCKLET_SKIP_COMPRESSION | BLOCKLET_INCOMPRESSIBLE)) | BLOCKLET_COMPRESSED;
    else
      flags &= ~(BLOCKLET_CORRUPT | BLOCKLET_COMPRESSED);
    flags = (flags & ~BLOCKLET_META_DATA) | (info.flags & BLOCKLET_META_DATA);
    info.flags = flags;
    info.reference_count = old.reference_count;
    info.input_length = old.input_length;
    bp_cluster_blocklets_set_info(blocklets, i, info);
  }

  // Elements move down to close the gaps between them.
  uint8_t* data = bp_cluster_body_get_data(cluster->body);
  // The next free offset. Elements of 104 bytes at 0 and 50 bytes at 150 end up at 0 and 104, with
  // a body length of 154.
  uint64_t running = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t offset = bp_cluster_blocklets_get_offset(blocklets, i);
    uint32_t serialised = bp_cluster_blocklets_get_serialised_length(blocklets, i);
    // Going back is allowed only for records that take no space. Two elements with data that
    // overlap would mean that the scan explained the same bytes twice.
    if (offset < running) {
      if (serialised != 0)
        BV_FAIL("Illegal serialised offset, serialised offset %u, offset %u.", static_cast<uint32_t>(running),
                static_cast<uint32_t>(offset));
      bp_cluster_blocklets_set_offset(blocklets, i, static_cast<uint32_t>(running));
    } else if (offset > running) {
      // Source and target can overlap, hence memmove. Going upwards, a move overwrites only bytes
      // of elements already moved or of gaps.
      std::memmove(data + running, data + offset, serialised);
      bp_cluster_header_set_modified(header, BP_CLUSTER_BODY_MODIFIED);
      cluster->verified = false;
      cluster->written_prefix = 0;
      bp_cluster_blocklets_set_offset(blocklets, i, static_cast<uint32_t>(running));
    }
    running += serialised;
  }
  cluster->body_length = running;
  bp_cluster_pad_body(cluster);

  // Referenced blocklets whose data is gone stay known as placeholders.
  bool placeholders = false;
  for (uint32_t m = 0; m < old_count; ++m) {
    if (bv_bitmap_test(seen.get(), m)) continue;
    // Counts every old record without data, referenced or not, while a placeholder is made only
    // for those in use.
    ++counts->not_found;
    if (!bp_cluster_header_is_in_use(r.old_header, m)) continue;
    bp_cluster_add_placeholder_record(cluster, log, bp_cluster_blocklets_get_stored_info(old_blocklets, m));
    placeholders = true;
  }
  // Lost referenced data is what a rebuild reports above all else.
  if (placeholders) {
    // The gathered corruption errors are dropped so that the caller sees this one.
    if (chained != nullptr) errstack_destroy(chained);
    chained = bp_cluster_corrupt_error("No data for blocklet", "#D2DC47A0");
  }

  // Has to come before the old header is destroyed on the next line.
  bp_cluster_header_inherit_new_corruption(header, r.old_header);
  bp_cluster_header_destroy(r.old_header);
  bp_cluster_header_set_modified(header, BP_CLUSTER_HEADER_MODIFIED);
  cluster->verified = false;
  // Any corruption error makes the rebuild partial, even if each old record was found again.
  counts->partial = chained != nullptr;
  if (chained != nullptr)
    BP_LOG(log, LOG_WARNING,
           "Cluster header %u was partially reconstructed. Cluster header contains %u blocklets. Cluster body "
           "contains %u blocklets. %u blocklets were added to the header. %u blocklets from the header were not "
           "found in the body.",
           number, static_cast<uint32_t>(reported_old_count < 0 ? old_count : reported_old_count), counts->found,
           counts->added, counts->not_found);
  return chained;
}

// Checks one blocklet of a complete cluster.
error_stack* VerifyBlocklet(bp_cluster* c, bv_log* log, bp_cluster_context* context, uint32_t n, bool decompress) {
  bp_cluster_header* h = c->header;
  bp_cluster_blocklet_info info = bp_cluster_blocklets_get_info(bp_cluster_header_get_blocklets(h), n);
  // Fails without looking at the data, so one flagged blocklet is enough to make VerifyBody
  // rebuild the header.
  if (info.flags & BLOCKLET_CORRUPT) return bp_cluster_corrupt_error("Blocklet marked as corrupt", "#CE231AFE");
  // Widened to 64 bits so that offset plus length cannot wrap and pass the test.
  if (static_cast<uint64_t>(info.offset) + info.serialised_length > c->body_length)
    return bp_cluster_corrupt_error("Not enough data for blocklet", "#80A0DF2C");
  const uint8_t* element = bp_cluster_body_get_data(c->body) + info.offset;
  bv_signature* hash = bp_cluster_context_get_hash(context);
  if (info.flags & BLOCKLET_COMPRESSED) {
    error_stack* e = nullptr;
    // The full check decompresses the element and compares its length field, size and hash. Each
    // step runs only if the one before succeeded.
    if (decompress) {
      uint64_t size = 0;
      e = bp_cluster_header_decompress_element(h, nullptr, context, element, info.serialised_length, &size);
      // Only damage marks the blocklet. A failure with another code says nothing about its data.
      if (e != nullptr && errstack_code(e) == BP_ERR_CORRUPT) bp_cluster_header_change_flags(h, n, BLOCKLET_CORRUPT, true);
      const uint8_t* plain = bp_cluster_context_get_buffer(context);
      if (e == nullptr) e = bp_cluster_check_element_header(plain, info.length);
      if (e == nullptr) e = bp_cluster_header_check_length(h, nullptr, n, info.length, size);
      if (e == nullptr) e = bp_cluster_header_check_hash(h, nullptr, hash, n, plain + 4, info.length, true, false);
    } else {
      if (info.serialised_length < 4) BV_FAIL("Compressed blocklet length is too small.");
      // The cheaper check has the block tested against the plain size, which is the data plus its
      // 4-byte length field. It does not compare the hash.
      e = bp_wrapper_verify_compressed_block(log, element + 4, info.serialised_length - 4,
                                             static_cast<uint64_t>(info.length) + 4);
      if (e != nullptr) {
        errstack_add(e, "Compressed blocklet in cluster %u is corrupt.", bp_cluster_header_get_number(h));
        errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
        errstack_set_code(e, BP_ERR_CORRUPT);
        bp_cluster_header_change_flags(h, n, BLOCKLET_CORRUPT, true);
      }
    }
    // Reached by both checks: whatever the block holds, the element must also begin with the
    // marker.
    if (e == nullptr) e = bp_cluster_check_element_header(element, kMarker);
    return e;
  }
  // Plain blocklets are hashed whether or not decompression was asked for.
  if (error_stack* e = bp_cluster_header_check_hash(h, log, hash, n, element + 4, info.length, false, false)) return e;
  return bp_cluster_check_element_header(element, info.length);
}

error_stack* VerifyBody(bp_cluster* c, bv_log* log, bp_statistics_t* stats, bp_cluster_context* context,
                        bp_cluster_rebuild_counts* counts, bool decompress, bool rebuild, int64_t reported_old_count) {
  // A cluster without its body has nothing to compare, and an analysis context skips the work.
  // Both count as verified.
  if (!c->complete || bp_cluster_context_is_analysis(context)) {
    c->verified = true;
    return nullptr;
  }
  // With rebuild set the blocklet checks are skipped and the header is rebuilt at once. Otherwise
  // the first corrupt blocklet leads to the same rebuild.
  if (!rebuild) {
    error_stack* e = nullptr;
    uint32_t count = bp_cluster_get_blocklet_count(c);
    for (uint32_t i = 0; i < count && e == nullptr; ++i) e = VerifyBlocklet(c, log, context, i, decompress);
    if (e == nullptr) {
      c->verified = true;
      return nullptr;
    }
    // Errors of another kind go back to the caller, with the header left as it is.
    if (errstack_code(e) != BP_ERR_CORRUPT) return e;
    BP_LOG(log, LOG_WARNING, "Cluster %u contains corrupt data. %s", bp_cluster_get_number(c), ErrorText(e).c_str());
    errstack_destroy(e);
  }
  error_stack* e = RebuildHeader(c, log, stats, context, counts, reported_old_count);
  if (e != nullptr && errstack_code(e) != BP_ERR_CORRUPT) return e;
  // Set even when a corruption error is returned, because the new header now describes what the
  // body holds. RebuildHeader cleared it, so it has to be set after that call.
  c->verified = true;
  return e;
}

// Takes the attach back: the body is the caller's again.
void UndoAttach(bp_cluster* c) {
  // The released body is not destroyed here, since on failure the caller still owns it.
  bp_cluster_release_body(c);
  c->stored_body_size = 0;
  c->added_uncompressed = 0;
  c->added_stored = 0;
}

error_stack* AttachBody(bp_cluster* c, bv_log* log, bp_statistics_t* stats, bp_cluster_body* body, bool repair,
                        bp_cluster_rebuild_counts* counts, int64_t reported_old_count) {
  if (c->complete) BV_FAIL("Cluster is already complete.");
  if (c->element_buffer != nullptr) BV_FAIL("Blocklet buffer is already allocated.");
  c->complete = true;
  c->body = body;
  // A body read back is what the file holds; a repair below sets 0.
  c->written_prefix = c->body_length;
  bp_cluster_allocate_element_buffer(c);
  uint64_t size = bp_cluster_body_get_size(body);
  uint64_t expected = c->body_length;
  // The body may have the exact length or be filled up to a transfer unit: for 1000 expected bytes
  // and a unit of 4096, both 1000 and 4096 pass. Nothing in the body is examined in that case.
  if (size == expected || size == RoundUp(expected, c->transfer_size)) return nullptr;
  uint32_t number = bp_cluster_get_number(c);
  if (!repair) {
    UndoAttach(c);
    return bp_cluster_corrupt_error("Body size does not match header body size", "#43DFEB2A");
  }
  if (size < expected) {
    if (error_stack* e = bp_cluster_body_try_resize(stats, log, BP_BODY_REF_ATTACHED, body, expected)) {
      UndoAttach(c);
      return e;
    }
    // Fetches the data pointer again, as resizing may move the buffer. The filled tail then counts
    // as padding in the scan.
    std::memset(bp_cluster_body_get_data(body) + size, kPadding, expected - size);
  }
  BP_LOG(log, LOG_WARNING,
         "Cluster %u contains corrupt data, cluster body size %lu, cluster header expected body size %lu, cluster "
         "header blocklet count %u.",
         number, static_cast<unsigned long>(size), static_cast<unsigned long>(expected),
         bp_cluster_get_blocklet_count(c));
  ContextHolder context(bp_cluster_context_create(c->settings));
  bp_cluster_rebuild_counts local;
  // The header is known not to fit the body, so the rebuild is forced without checking blocklets
  // first.
  error_stack* e = VerifyBody(c, log, stats, context.get(), counts != nullptr ? counts : &local, true, true,
                              reported_old_count);
  if (e != nullptr && errstack_code(e) != BP_ERR_CORRUPT) {
    UndoAttach(c);
    return e;
  }
  // Lost data does not fail a repair. The caller learns of it from counts and from the corrupt
  // blocklets left in the header.
  if (e != nullptr) errstack_destroy(e);
  bp_cluster_check(c, BP_CLUSTER_CHECK_FULL);
  // The rebuild has set a new length, usually shorter after closing gaps, so the buffer is
  // compared with it once more.
  uint64_t length = c->body_length;
  uint64_t held = bp_cluster_body_get_size(c->body);
  if (length != held && RoundUp(length, c->transfer_size) != held) {
    if (error_stack* r = bp_cluster_body_try_resize(stats, log, BP_BODY_REF_SIZED, c->body, length)) {
      UndoAttach(c);
      return r;
    }
    if (held < length) std::memset(bp_cluster_body_get_data(c->body) + held, kPadding, length - held);
  }
  // The repaired cluster differs from what was read, so header and body are both marked and no
  // part of the body counts as written.
  bp_cluster_header_set_modified(c->header,
                                 BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED | BP_CLUSTER_BODY_SHRUNK);
  c->verified = true;
  c->written_prefix = 0;
  uint32_t corrupt = bp_cluster_get_corrupt_count(c);
  if (corrupt != 0)
    BP_LOG(log, LOG_WARNING,
           "Cluster %u has been successfully verified, cluster body size %lu, blocklet count %u. Cluster contains %u "
           "corrupt blocklets.",
           number, static_cast<unsigned long>(bp_cluster_body_get_size(c->body)), bp_cluster_get_blocklet_count(c),
           corrupt);
  else
    BP_LOG(log, LOG_WARNING, "Cluster %u has been successfully verified, cluster body size %lu, blocklet count %u.",
           number, static_cast<unsigned long>(bp_cluster_body_get_size(c->body)), bp_cluster_get_blocklet_count(c));
  return nullptr;
}

}  // namespace

// Expects the data length for a plain element and the marker for a compressed one. At least 4
// bytes must be readable at element.
error_stack* bp_cluster_check_element_header(const uint8_t* element, uint32_t expected) {
  if (en_get_le(element, 4) == expected) return nullptr;
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Corrupt cluster body element header.");
  errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

error_stack* bp_cluster_attach_body(bp_cluster* c, bv_log* log, bp_statistics_t* stats, bp_cluster_body* body,
                                    bool repair, bp_cluster_rebuild_counts* counts) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  // A count of -1 makes the log message use the number of blocklets in the header being replaced.
  return AttachBody(c, log, stats, body, repair, counts, -1);
}

error_stack* bp_cluster_verify_body(bp_cluster* c, bv_log* log, bp_statistics_t* stats, bp_cluster_context* context,
                                    bp_cluster_rebuild_counts* counts, bool decompress, bool rebuild) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_rebuild_counts local;
  return VerifyBody(c, log, stats, context, counts != nullptr ? counts : &local, decompress, rebuild, -1);
}

error_stack* bp_cluster_verify(bp_cluster* c, bv_log* log, bp_cluster_context* context, bool decompress) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (!c->complete) return nullptr;
  ContextHolder temporary;
  // Without a context from the caller a temporary one is made, and the holder frees it on return.
  if (context == nullptr) {
    temporary.reset(bp_cluster_context_create(c->settings));
    context = temporary.get();
  }
  bp_cluster_rebuild_counts local;
  // Passing false for rebuild only means that the blocklets are checked first. Corrupt data still
  // gets the header rebuilt, so this call can change the cluster.
  error_stack* e = VerifyBody(c, log, nullptr, context, &local, decompress, false, -1);
  bp_cluster_check(c, BP_CLUSTER_CHECK_FULL);
  return e;
}

error_stack* bp_cluster_reconstruct_header(bp_cluster* c, bv_log* log, uint32_t number, bp_cluster_body* body,
                                           bp_statistics_t* stats) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (c->complete) bp_cluster_body_destroy(bp_cluster_release_body(c));
  bp_cluster_setup(c, false);
  // Taken before the reset, which is why it is handed down separately. It serves only the log
  // message of a partial rebuild.
  uint32_t old_count = bp_cluster_get_blocklet_count(c);
  bp_cluster_header_reset(c->header, c->states, number);
  bp_cluster_rebuild_counts counts;
  if (error_stack* e = AttachBody(c, log, stats, body, true, &counts, old_count)) {
    // This function owns the body from the start. AttachBody has released it from the cluster on
    // failure, so it is destroyed here exactly once.
    bp_cluster_body_destroy(body);
    return e;
  }
  // A partial rebuild has already logged its own, more detailed message.
  if (!counts.partial)
    BP_LOG(log, LOG_WARNING, "Cluster header %u was reconstructed. Cluster contains %u blocklets.", number,
           counts.found);
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED);
  c->verified = false;
  return nullptr;
}

error_stack* bp_cluster_quarantine_attach(bp_cluster* c, bp::QuarantinePort* quarantine, bv_quarantine_event* event,
                                          bv_log* log, const char* prefix) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  uint32_t number = bp_cluster_get_number(c);
  std::string name = std::string(prefix) + " cluster header " + std::to_string(number);
  uint64_t length = bp_cluster_blocklets_serialised_header_length(c->settings, c->states);
  std::vector<uint8_t> entry(length, 0);
  // The header is written 64 bytes into the entry, and the bytes before it stay zero.
  bp_cluster_serialise_header(c, entry.data() + 64);
  if (error_stack* e = quarantine->attach(event, log, name.c_str(), entry.data(), entry.size())) {
    errstack_add(e, "Error attaching %s to quarantine event.", name.c_str());
    return e;
  }
  // The header is attached first, so a cluster without its body still leaves that entry.
  if (!c->complete) return nullptr;
  name = std::string(prefix) + " cluster body " + std::to_string(number);
  // Done before the pointer and length are read for the call below, so that they describe the
  // padded body.
  bp_cluster_pad_body(c);
  if (error_stack* e =
          quarantine->attach(event, log, name.c_str(), bp_cluster_body_get_data(c->body), c->body_length)) {
    errstack_add(e, "Error attaching %s to quarantine event.", name.c_str());
    return e;
  }
  return nullptr;
}
