/*
 * Adapts a BLOB to the narrow views that filter and quarantine code work with, by forwarding to
 * the BLOB functions. The views keep a plain pointer and never destroy the BLOB, so it must
 * outlive them. Blocklet lists are fetched on demand, used within one call and destroyed there.
 */
#include "revireraz/lib/blob/bp_blob_ports.h"

#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"

namespace bp {

// Lends the list to the reader for the length of the call. It is destroyed afterwards whether or
// not the reader failed, so the reader must not keep it; the reader's error is passed on
// unchanged.
error_stack* BlobFilterView::read_blocklets(bv_log* log, Reader read, void* context) {
  bp_blob_blocklet_list* list = nullptr;
  error_stack* e = bp_blob_get_all_blocklets(blob_, log, &list);
  if (e != nullptr) return e;
  e = read(context, list);
  bp_blob_blocklet_list_destroy(list);
  return e;
}

// The tag is read once here, with the buffer sized from the BLOB's own tag length; the other
// figures are asked of the BLOB at each call.
BlobQuarantineView::BlobQuarantineView(bp_blob* blob) : blob_(blob) {
  std::vector<uint8_t> bytes(bp_blob_get_tag_length(blob));
  bp_blob_get_tag(blob, bytes.data());
  bp_blob_tag_init(&tag_, bytes.data(), bytes.size());
}

uint32_t BlobQuarantineView::serial() { return bp_blob_get_serial(blob_); }

uint64_t BlobQuarantineView::sequence() { return bp_blob_get_sequence_number(blob_); }

uint32_t BlobQuarantineView::sub_tree() { return bp_blob_get_sub_tree_number(blob_); }

bool BlobQuarantineView::has_blob_references() { return bp_blob_get_blob_reference_count(blob_) > 0; }

error_stack* BlobQuarantineView::dump(bv_log* log, rope** out) {
  bp_blob_blocklet_list* list = nullptr;
  // Fetched before the text and stream exist, so a failure leaves nothing to release and *out
  // untouched.
  error_stack* e = bp_blob_get_all_blocklets(blob_, log, &list);
  if (e != nullptr) return e;
  rope* text = rope_create_from_text(nullptr);
  o_stream* os = os_create();
  os_att_rope(os, text);
  bp_blob_print(blob_, os, 0, 0, 0, 0);
  // One entry record serves the whole loop and is overwritten on each pass.
  bp_blob_blocklet* entry = bp_blob_blocklet_create_for_list(list);
  const uint64_t width = bp_blob_blocklet_list_get_hash_width(list);
  std::vector<uint8_t> hash(width);
  // Two hex digits per byte plus the terminator: a 20-byte hash needs 41.
  std::vector<char> hex(2 * width + 1);
  for (uint64_t i = 0; i < bp_blob_blocklet_list_get_count(list); ++i) {
    bp_blob_blocklet_list_get_entry(list, i, entry);
    bp_blob_blocklet_copy_hash(entry, hash.data(), width);
    bp_tag_bytes_to_hex(hash.data(), width, hex.data());
    os_printf(os, "%lu: offset %lu, size %u, length %u, flags 0x%02X, ", static_cast<unsigned long>(i),
              static_cast<unsigned long>(bp_blob_blocklet_get_offset(entry)), bp_blob_blocklet_get_size(entry),
              bp_blob_blocklet_get_length(entry), bp_blob_blocklet_get_flags(entry));
    // A blocklet is described either by its pattern or by the cluster that holds it, and the flag
    // decides which number is printed.
    if (bp_blob_blocklet_test_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) {
      os_printf(os, "pattern %u", bp_blob_blocklet_get_pattern(entry));
    } else {
      os_printf(os, "cluster %u", bp_blob_blocklet_get_cluster(entry));
    }
    os_printf(os, ", hash %s\n", hex.data());
  }
  bp_blob_blocklet_destroy(entry);
  bp_blob_blocklet_list_destroy(list);
  os_flush(os);
  os_destroy(os);
  *out = text;
  return nullptr;
}

error_stack* BlobQuarantineView::attach_files(QuarantinePort* quarantine, bv_quarantine_event* event, bv_log* log) {
  return bp_blob_quarantine_attach(quarantine, event, blob_, log);
}

}  // namespace bp
